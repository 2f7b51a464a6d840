// The wake-up relay of the launcher built as a winelib program
// (tarvo_wine_relay.exe.so): code that Wine loads like a Windows program but
// that may also call Linux, so it stands between a Linux engine, which wakes
// the block's words with the futex, and the unchanged Windows bridge, which
// waits on the block's two named events as it does for a Windows engine.
//   - The engine's wake on inWrite (it wakes that word for every change:
//     input, format, stop, and the room it made in the output ring) sets
//     NAME.in.
//   - The bridge's NAME.out (set after every batch and when it stops
//     serving) wakes the engine's futex on outWrite.
// Where the bridge can wait on the futex itself (see
// hostFutexFromWindowsCode) it relays nothing, and the bridge takes the
// quicker direct path. A wake it cannot pass on costs latency only: both
// sides' waits have deadlines.
#pragma once

#include <string>

namespace tarvo {

// Starts relaying for the block mapped from `blockFile` (the launcher's
// Windows path of the engine's block file) under `blockName`. Returns what
// stopWakeRelay takes, or null when it relays nothing: the direct path
// serves, or it could not (a [TarvoWine] line then says why, and the bridge
// polls every 1 ms as through the PE launcher).
void* startWakeRelay(const std::string& blockFile, const std::string& blockName);

// Ends the relay's threads and releases what startWakeRelay took.
void stopWakeRelay(void* relaying);

}  // namespace tarvo

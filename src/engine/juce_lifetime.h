// JUCE's process-wide singletons (the message manager, plug-in modules):
// the message manager is made on the thread that talks to the plug-ins, and
// everything goes once, at the very end of the process, after every engine
// is destroyed.
#pragma once

#include <cstddef>

namespace tarvo {

// Makes the calling thread JUCE's message thread (where it is not yet),
// the thread whose queue dispatchWaitingMessages empties: call it on the
// thread that loads the plug-ins, before it does.
void becomeMessageThread();

// Runs up to `most` messages waiting for this thread (JUCE's own, and on
// Windows whatever the plug-ins posted to their windows or set a timer
// for), without waiting for any; how many ran. Plug-ins that post their
// loading work, or a timer, to the host's message thread finish it here.
std::size_t dispatchWaitingMessages(std::size_t most);

void shutdownJuce();

}  // namespace tarvo

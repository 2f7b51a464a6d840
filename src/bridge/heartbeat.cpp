#include "bridge/heartbeat.h"

#include "bridge/shared_block.h"
#include "platform/platform.h"

#include <system_error>

namespace tarvo {

namespace {

void beatUntilStopped(std::uint8_t* view)
{
    if (loadWord(view, HeaderWord::running) == 0)
        return;
    while (loadWord(view, HeaderWord::ready) == 1) {
        storeWord(view, HeaderWord::heartbeat, loadWord(view, HeaderWord::heartbeat) + 1);
        sleepMilliseconds(100);
        if (loadWord(view, HeaderWord::running) == 0)
            return;
    }
}

void beat(std::uint8_t* view)
{
    CrashStack crashStack = enterCrashStack();
    beatUntilStopped(view);
    leaveCrashStack(crashStack);
}

}  // namespace

bool startHeartbeat(HeartbeatThread& heartbeat, std::uint8_t* view)
{
    // std::thread reports a refused thread by throwing; that stops here.
    try {
        heartbeat.thread = std::thread(beat, view);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void joinHeartbeat(HeartbeatThread& heartbeat)
{
    if (heartbeat.thread.joinable())
        heartbeat.thread.join();
}

}  // namespace tarvo

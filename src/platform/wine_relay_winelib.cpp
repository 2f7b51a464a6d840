// The wake-up relay (see platform/wine_relay.h); built only as part of the
// winelib launcher, with wineg++.
#ifdef __WINE__

#include "platform/wine_relay.h"

#include "platform/win32_common.h"
#include "protocol/block_access.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarvo {

namespace {

// How long each side of the relay waits before it looks at its stop flag
// again (its stop also wakes it at once).
constexpr long relayCheckNanos = 100000000;

struct WakeRelay {
    std::uint8_t* view = nullptr;
    std::size_t size = 0;
    HANDLE toBridge = nullptr;  // NAME.in
    HANDLE toEngine = nullptr;  // NAME.out
    HANDLE fromEngineThread = nullptr;
    HANDLE fromBridgeThread = nullptr;
    std::atomic<bool> stopping{false};
};

void say(const std::string& blockName, const char* why)
{
    std::fprintf(stderr, "[TarvoWine] wake-ups not relayed for %s (%s): the bridge polls every 1 ms\n",
                 blockName.c_str(), why);
    std::fflush(stderr);
}

long futexWait(std::uint32_t* word, std::uint32_t seen)
{
    const timespec timeout{0, relayCheckNanos};
    return syscall(SYS_futex, word, FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

void futexWake(std::uint32_t* word)
{
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The engine wakes inWrite after every change. The value compared is the one
// last passed on, not a fresh reading: a change made while the previous set
// was on its way ends the next wait at once instead of being slept through.
DWORD WINAPI relayFromEngine(void* argument)
{
    WakeRelay& relay = *static_cast<WakeRelay*>(argument);
    std::uint32_t* const inWrite = wordAddress(relay.view, HeaderWord::inWrite);
    std::uint32_t passedOn = wordRef(relay.view, HeaderWord::inWrite).load(std::memory_order_acquire);
    while (!relay.stopping.load(std::memory_order_acquire)) {
        const long waited = futexWait(inWrite, passedOn);
        const std::uint32_t now = wordRef(relay.view, HeaderWord::inWrite).load(std::memory_order_acquire);
        if (waited == 0 || now != passedOn)
            SetEvent(relay.toBridge);
        passedOn = now;
    }
    return 0;
}

DWORD WINAPI relayFromBridge(void* argument)
{
    WakeRelay& relay = *static_cast<WakeRelay*>(argument);
    std::uint32_t* const outWrite = wordAddress(relay.view, HeaderWord::outWrite);
    while (!relay.stopping.load(std::memory_order_acquire)) {
        if (WaitForSingleObject(relay.toEngine, relayCheckNanos / 1000000) == WAIT_OBJECT_0)
            futexWake(outWrite);
    }
    return 0;
}

// The Linux path of the block's file, through Wine's own drive mapping.
std::string unixPathOf(const std::string& windowsPath)
{
    char* path = wine_get_unix_file_name(wide(wideOf(windowsPath)));
    if (path == nullptr)
        return {};
    std::string text = path;
    HeapFree(GetProcessHeap(), 0, path);
    return text;
}

bool mapBlock(WakeRelay& relay, const std::string& blockFile)
{
    const std::string path = unixPathOf(blockFile);
    if (path.empty())
        return false;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status {};
    void* view = MAP_FAILED;
    if (fstat(fd, &status) == 0 && status.st_size >= static_cast<off_t>(sharedBlockBytes))
        view = mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (view == MAP_FAILED)
        return false;
    relay.view = static_cast<std::uint8_t*>(view);
    relay.size = static_cast<std::size_t>(status.st_size);
    return true;
}

void release(WakeRelay* relay)
{
    for (HANDLE handle : {relay->toEngine, relay->toBridge})
        if (handle != nullptr)
            CloseHandle(handle);
    if (relay->view != nullptr)
        munmap(relay->view, relay->size);
    delete relay;
}

}  // namespace

void* startWakeRelay(const std::string& blockFile, const std::string& blockName)
{
    if (hostFutexFromWindowsCode())
        return nullptr;  // the bridge waits on the futex itself
    auto* relay = new WakeRelay;
    if (!mapBlock(*relay, blockFile)) {
        say(blockName, "the block's file does not map");
        release(relay);
        return nullptr;
    }
    // Auto-reset, not set, as a Windows engine makes them: one wait ended by each set.
    relay->toBridge = CreateEventW(nullptr, FALSE, FALSE, wide(wideOf(blockName + ".in")));
    relay->toEngine = CreateEventW(nullptr, FALSE, FALSE, wide(wideOf(blockName + ".out")));
    if (relay->toBridge == nullptr || relay->toEngine == nullptr) {
        say(blockName, "its events cannot be made");
        release(relay);
        return nullptr;
    }
    relay->fromEngineThread = CreateThread(nullptr, 0, relayFromEngine, relay, 0, nullptr);
    relay->fromBridgeThread = CreateThread(nullptr, 0, relayFromBridge, relay, 0, nullptr);
    if (relay->fromEngineThread == nullptr || relay->fromBridgeThread == nullptr) {
        say(blockName, "its threads cannot start");
        stopWakeRelay(relay);
        return nullptr;
    }
    return relay;
}

void stopWakeRelay(void* relaying)
{
    auto* relay = static_cast<WakeRelay*>(relaying);
    relay->stopping.store(true, std::memory_order_release);
    // Both wake at once: the bridge's event, and the word this side waits on
    // (the bridge has gone; no one else waits there).
    SetEvent(relay->toEngine);
    futexWake(wordAddress(relay->view, HeaderWord::inWrite));
    for (HANDLE thread : {relay->fromBridgeThread, relay->fromEngineThread}) {
        if (thread == nullptr)
            continue;
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    release(relay);
}

}  // namespace tarvo

#endif  // __WINE__

// A VST3 module that never gives a factory: built once per fault, it crashes
// or hangs in GetPluginFactory, the first thing a host calls once the module
// is loaded (and in lv2_descriptor, its LV2 counterpart, in an LV2 bundle). Each load appends a line to the file named by
// TARVO_FAULTY_LOAD_LOG (when set), so a test can tell whether a scan loaded
// it at all.
//
// The helper faults (POSIX only) first start a helper process, as a licence
// checker or a daemon does: it leaves the host's process group (setsid),
// keeps the host's standard output and error open and sleeps five minutes. Its
// pid is appended to TARVO_FAULTY_HELPER_PIDS, so that a test can see it
// outlive the host and end it. Then "helper" gives no factory and
// "helper-hang" hangs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#ifdef _WIN32
#define TARVO_EXPORT extern "C" __declspec(dllexport)
#else
#define TARVO_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

void noteLoad()
{
    if (const char* log = std::getenv("TARVO_FAULTY_LOAD_LOG")) {
        if (std::FILE* file = std::fopen(log, "a")) {
            std::fprintf(file, "%s\n", TARVO_FAULT);
            std::fclose(file);
        }
    }
}

#ifndef _WIN32
void startHelper()
{
    const pid_t helper = fork();
    if (helper == 0) {
        // Only async-signal-safe calls here: the host has threads.
        setsid();
        for (int second = 0; second < 300; ++second)
            sleep(1);
        _exit(0);
    }
    if (const char* pids = std::getenv("TARVO_FAULTY_HELPER_PIDS")) {
        if (std::FILE* file = std::fopen(pids, "a")) {
            std::fprintf(file, "%d\n", static_cast<int>(helper));
            std::fclose(file);
        }
    }
}
#endif

}  // namespace

#ifdef _WIN32
TARVO_EXPORT bool InitDll() { return true; }
TARVO_EXPORT bool ExitDll() { return true; }
#else
TARVO_EXPORT bool ModuleEntry(void*) { return true; }
TARVO_EXPORT bool ModuleExit() { return true; }
#endif

TARVO_EXPORT void* GetPluginFactory()
{
    noteLoad();
    const std::string_view fault = TARVO_FAULT;
#ifndef _WIN32
    if (fault.starts_with("helper"))
        startHelper();
    if (fault == "helper")
        return nullptr;
#endif
    if (fault == "crash") {
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

TARVO_EXPORT const void* lv2_descriptor(unsigned)
{
    return GetPluginFactory();
}

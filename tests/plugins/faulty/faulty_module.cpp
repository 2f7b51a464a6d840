// A VST3 module that never gives a factory: built twice, one crashes and one
// hangs in GetPluginFactory, the first thing a host calls once the module is
// loaded. Each load appends a line to the file named by
// TARVO_FAULTY_LOAD_LOG (when set), so a test can tell whether a scan loaded
// it at all.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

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
    if (fault == "crash") {
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

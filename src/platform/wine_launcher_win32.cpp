// The launcher between a Linux engine and a Windows program under Wine.
#ifdef _WIN32

#include "platform/wine_launcher.h"
#include "platform/win32_common.h"
#include "protocol/bridge_lines.h"

#include <cstdio>
#include <string>

namespace tarvo {

namespace {

// The launcher's own lines; the engine side reads the exception line to
// tell a crash from an exit (Wine hands Linux only the low byte of a code).
void sayLine(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// "[TarvoWine] cannot WHAT PROGRAM (error N)"
void sayCannot(const char* what, const std::string& program, unsigned long error)
{
    sayLine(lines::formatWineLine(std::string("cannot ") + what + " " + program + " (error " + std::to_string(error) + ")"));
}

// CreateProcessW hands down only inheritable handles, so the standard ones are duplicated with
// that flag on. Null means there was nothing to copy or the copy failed; otherwise the caller
// closes the result.
HANDLE inheritableCopy(HANDLE handle)
{
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE
        || !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

// Reads the engine's pipe until it ends, then takes the job down with it.
DWORD WINAPI watchEngine(void* job)
{
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char chunk[256];
    DWORD got = 0;
    // What arrives is thrown away; only the end counts, seen as a failed read or one of zero
    // bytes.
    while (ReadFile(input, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    }
    // The job ends with code 1, the same as the launcher's own, so the result is 1 even if
    // runInJob wakes and returns the program's code before ExitProcess takes effect.
    TerminateJobObject(static_cast<HANDLE>(job), 1);
    ExitProcess(1);
}

// An empty blockFile means a plain run with no mapping and no relay; blockName matters only beside
// a block file.
struct LaunchRequest {
    std::string blockFile;
    std::string program;
    std::vector<std::string> arguments;
    std::string blockName;
};

// With a block file, `--block-file F p.exe --shm B --parent 12` leaves program `p.exe` and
// arguments `--shm B --parent N`, N being the launcher's id. False means there is no program, or a
// block file without a name to map it under.
bool readRequest(const std::vector<std::string>& given, LaunchRequest& request)
{
    std::size_t next = 0;
    // Recognised only in first place; after the program's name the same text is an ordinary
    // argument of the program.
    if (next + 1 < given.size() && given[next] == "--block-file") {
        request.blockFile = given[next + 1];
        next += 2;
    }
    if (next >= given.size())
        return false;
    request.program = given[next++];
    for (; next < given.size(); ++next) {
        // Drops the option together with its value; a `--parent` at the very end has no value and
        // is passed on as it stands.
        if (given[next] == "--parent" && next + 1 < given.size()) {
            ++next;
            continue;
        }
        // Only notes the name: the option is still passed on, and its value follows on the next
        // turn. If `--shm` is repeated, the last one names the block.
        if (given[next] == "--shm" && next + 1 < given.size())
            request.blockName = given[next + 1];
        request.arguments.push_back(given[next]);
    }
    if (request.blockFile.empty())
        return true;
    if (request.blockName.empty())
        return false;
    request.arguments.push_back("--parent");
    request.arguments.push_back(std::to_string(GetCurrentProcessId()));
    return true;
}

// The limit ends every process in the job once its last handle closes, which also covers a
// launcher that dies without cleaning up. The handle is not inheritable, so the program cannot
// keep its own job open.
HANDLE killOnCloseJob()
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// Returns the program's exit code, or 126 when it could not be started or put in the job.
int runInJob(const LaunchRequest& request, HANDLE job)
{
    // The program's name goes first, as its argument zero. The text must be a writable buffer,
    // since CreateProcessW may modify it.
    WideText commandLine;
    appendQuoted(commandLine, wideOf(request.program));
    for (const std::string& argument : request.arguments)
        appendQuoted(commandLine, wideOf(argument));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // The launcher's input is the pipe watchEngine reads, so the program gets none of it.
    startup.hStdInput = nullptr;
    startup.hStdOutput = inheritableCopy(GetStdHandle(STD_OUTPUT_HANDLE));
    startup.hStdError = inheritableCopy(GetStdHandle(STD_ERROR_HANDLE));
    PROCESS_INFORMATION info{};
    // Suspended until it sits in the job, so that nothing it starts escapes.
    const BOOL started = CreateProcessW(wide(wideOf(request.program)), wide(commandLine), nullptr, nullptr, TRUE,
                                        CREATE_SUSPENDED, nullptr, nullptr, &startup, &info);
    // Kept at once, because the CloseHandle calls below may overwrite the last error.
    const DWORD startError = GetLastError();
    for (HANDLE handle : {startup.hStdOutput, startup.hStdError})
        if (handle != nullptr)
            CloseHandle(handle);
    if (!started) {
        sayCannot("start", request.program, startError);
        return 126;
    }
    if (!AssignProcessToJobObject(job, info.hProcess)) {
        sayCannot("hold", request.program + " in a job", GetLastError());
        // Still suspended and outside the job, the program would not be ended by closing the job,
        // so it is ended directly.
        TerminateProcess(info.hProcess, 1);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return 126;
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    // Stands if the exit code cannot be read.
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    // Both top bits set mark an NTSTATUS error: 0xc0000005, an access violation, is reported,
    // while 3 is an ordinary exit.
    if ((code & 0xc0000000u) == 0xc0000000u)
        sayLine(lines::formatWineException(request.program, code));
    return static_cast<int>(code);
}

}  // namespace

int runWineLauncher(const std::vector<std::string>& arguments, const LauncherRelay* relay)
{
    LaunchRequest request;
    if (!readRequest(arguments, request)) {
        std::fprintf(stderr, "usage: tarvo_wine_launcher [--block-file FILE] PROGRAM.exe [ARGUMENT...]"
                             " (with a block file, the program's arguments hold --shm NAME)\n");
        return 1;
    }
    // No dialog and no debugger for a crash: the engine reads the crash line.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);

    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;
    HANDLE controlFile = INVALID_HANDLE_VALUE;
    HANDLE controlMapping = nullptr;
    if (!request.blockFile.empty()) {
        file = CreateFileW(wide(wideOf(request.blockFile)), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            sayCannot("open the block file", request.blockFile, GetLastError());
            return 2;
        }
        // Size zero takes the file's current length. The name lasts only while some handle to the
        // mapping is open, so this one is held until the program has ended.
        mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, wide(wideOf(request.blockName)));
        if (mapping == nullptr) {
            sayCannot("map the block file", request.blockFile, GetLastError());
            CloseHandle(file);
            return 2;
        }
        // The engine's control block, when it made one beside the block: the
        // bridge finds it by its name, as it would on Windows.
        controlFile = CreateFileW(wide(wideOf(request.blockFile + ".ctl")), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        // The control file is optional: without it the launch goes on, and nothing is reported.
        if (controlFile != INVALID_HANDLE_VALUE)
            controlMapping = CreateFileMappingW(controlFile, nullptr, PAGE_READWRITE, 0, 0,
                                                wide(wideOf(request.blockName + ".ctl")));
    }
    // The wake-ups are relayed from before the program starts until after it
    // has ended, so that none of its waits misses one.
    void* relaying = (relay != nullptr && mapping != nullptr) ? relay->start(request.blockFile, request.blockName) : nullptr;
    // Remains the result when the job or the watcher cannot be made; the program is then never
    // started.
    int code = 126;
    HANDLE job = killOnCloseJob();
    if (job == nullptr) {
        sayCannot("make a job for", request.program, GetLastError());
    } else {
        // Started before the program, so that an engine that ends during the launch is noticed
        // too.
        HANDLE watcher = CreateThread(nullptr, 0, watchEngine, job, 0, nullptr);
        if (watcher == nullptr) {
            sayCannot("watch the engine for", request.program, GetLastError());
        } else {
            // Closing the handle does not stop the thread, which goes on reading the pipe while
            // the program runs.
            CloseHandle(watcher);
            code = runInJob(request, job);
        }
        // Ends whatever the program left running in the job. This comes before the relay stops,
        // since stopWakeRelay counts on the bridge being gone.
        CloseHandle(job);
    }
    if (relaying != nullptr)
        relay->stop(relaying);
    if (controlMapping != nullptr)
        CloseHandle(controlMapping);
    if (controlFile != INVALID_HANDLE_VALUE)
        CloseHandle(controlFile);
    if (mapping != nullptr)
        CloseHandle(mapping);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return code;
}

}  // namespace tarvo

#endif  // _WIN32

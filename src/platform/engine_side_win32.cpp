// Win32 side of the engine-side platform calls.
#ifdef _WIN32

#include "platform/engine_side.h"
#include "platform/win32_common.h"

#include <vector>

namespace tarvo {

PlatformMapping createNamedMapping(const std::string& utf8Name, std::size_t size)
{
    PlatformMapping mapping;
    const std::wstring name = wideOf(utf8Name);
    if (name.empty())
        return mapping;
    const auto size64 = static_cast<unsigned long long>(size);
    HANDLE handle = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                       static_cast<DWORD>(size64 >> 32), static_cast<DWORD>(size64 & 0xffffffffu),
                                       name.c_str());
    if (handle == nullptr)
        return mapping;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(handle);
        return mapping;
    }
    return mapAllAccess(handle, size);
}

std::string namedMappingFile(const std::string&)
{
    return {};
}

bool removeNamedMapping(const std::string&)
{
    return true;
}

std::uint32_t currentProcessId()
{
    return static_cast<std::uint32_t>(GetCurrentProcessId());
}

std::uint32_t currentUserId()
{
    return 0;
}

bool fileIdentity(const std::string&, std::uint64_t&, std::uint64_t&)
{
    return false;
}

bool writeNewFile(const std::string& utf8Path, const std::string& bytes)
{
    // On Windows a new file takes its folder's inherited access either way.
    return writeNewPrivateFile(utf8Path, bytes);
}

namespace {

bool writeNewFileFlushed(const std::string& utf8Path, const std::string& bytes, bool durable)
{
    const HANDLE file = CreateFileW(wideOf(utf8Path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)
                    && written == bytes.size() && (!durable || FlushFileBuffers(file));
    CloseHandle(file);
    if (!ok)
        DeleteFileW(wideOf(utf8Path).c_str());
    return ok;
}

}  // namespace

bool writeNewFileToReplace(const std::string& utf8Path, const std::string& bytes, const std::string&)
{
    // The access of a file here is its folder's, inherited, either way.
    return writeNewFileFlushed(utf8Path, bytes, true);
}

void syncFolder(const std::string&) {}

bool writeNewPrivateFile(const std::string& utf8Path, const std::string& bytes)
{
    // CREATE_NEW never opens what exists; the user's temporary folder and
    // its inherited access rights keep it private.
    return writeNewFileFlushed(utf8Path, bytes, false);
}

WakeEvents createWakeEvents(const std::string& utf8BlockName)
{
    // Auto-reset, not set: one wait is ended by each set.
    return wakeEventPair(CreateEventW(nullptr, FALSE, FALSE, wideOf(utf8BlockName + ".in").c_str()),
                         CreateEventW(nullptr, FALSE, FALSE, wideOf(utf8BlockName + ".out").c_str()));
}

bool spawnChild(ChildProcess& child, const std::string& program, const std::vector<std::string>& arguments,
                const SpawnExtras& extras)
{
    // A native bridge needs none of them (see engine_side.h).
    if (!extras.environment.empty() || extras.inputPipe || extras.discardOutput)
        return false;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inheritable, 0))
        return false;
    if (!CreatePipe(&errRead, &errWrite, &inheritable, 0)) {
        CloseHandle(outRead);
        CloseHandle(outWrite);
        return false;
    }
    // Only the child's ends are inherited.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);

    const std::wstring programWide = wideOf(program);
    std::wstring commandLine;
    appendQuoted(commandLine, programWide);
    for (const std::string& argument : arguments)
        appendQuoted(commandLine, wideOf(argument));

    // Only these three handles reach the child, even while another thread
    // of ours starts a child of its own with its own inheritable pipe ends
    // (which would otherwise keep our pipes open until that child ends).
    HANDLE inherited[3] = {outWrite, errWrite, nul};
    const DWORD inheritedCount = nul != INVALID_HANDLE_VALUE ? 3 : 2;
    SIZE_T listBytes = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listBytes);
    std::vector<unsigned char> listStorage(listBytes);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStorage.data());
    const bool haveList = InitializeProcThreadAttributeList(attributes, 1, 0, &listBytes)
        && UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     inheritedCount * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul;
    startup.StartupInfo.hStdOutput = outWrite;
    startup.StartupInfo.hStdError = errWrite;
    startup.lpAttributeList = haveList ? attributes : nullptr;
    PROCESS_INFORMATION info{};
    // Suspended until it sits in its job, so that nothing it starts escapes.
    const BOOL started = CreateProcessW(programWide.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED
                                            | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                        nullptr, nullptr, &startup.StartupInfo, &info);
    if (haveList)
        DeleteProcThreadAttributeList(attributes);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (!started) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        return false;
    }
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)
            || !AssignProcessToJobObject(job, info.hProcess)) {
            // Without the job the child still runs; only its tie to us is lost.
            CloseHandle(job);
            job = nullptr;
        }
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    child.handle = reinterpret_cast<std::intptr_t>(info.hProcess);
    child.pid = static_cast<std::uint32_t>(info.dwProcessId);
    child.outPipe = reinterpret_cast<std::intptr_t>(outRead);
    child.errPipe = reinterpret_cast<std::intptr_t>(errRead);
    child.job = job != nullptr ? reinterpret_cast<std::intptr_t>(job) : -1;
    return true;
}

std::size_t childPipeWaiting(const ChildProcess&, std::intptr_t pipe)
{
    DWORD waiting = 0;
    if (pipe == -1 || !PeekNamedPipe(reinterpret_cast<HANDLE>(pipe), nullptr, 0, nullptr, &waiting, nullptr))
        return 0;
    return waiting;
}

std::ptrdiff_t readChildPipe(const ChildProcess&, std::intptr_t pipe, char* buffer, std::size_t size,
                             std::atomic<std::uint64_t>* taken)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(pipe);
    DWORD got = 0;
    if (taken == nullptr) {
        if (!ReadFile(handle, buffer, static_cast<DWORD>(size), &got, nullptr))
            return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
        return static_cast<std::ptrdiff_t>(got);
    }
    // Counted before they leave the pipe, as on POSIX: whoever sees the pipe
    // empty and `taken` bytes handled knows that nothing is in between. What
    // the pipe holds is counted, then read. With nothing there, the blocking
    // read takes a single byte, counted right after it: the rest of its write
    // (a whole line) stays in the pipe until then, so the pipe is not seen
    // empty in between.
    DWORD waiting = 0;
    if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &waiting, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    const DWORD want = waiting > 0 ? static_cast<DWORD>(std::min<std::size_t>(size, waiting)) : 1;
    if (waiting > 0)
        taken->fetch_add(want);
    const BOOL read = ReadFile(handle, buffer, want, &got, nullptr);
    const DWORD error = read ? ERROR_SUCCESS : GetLastError();
    if (waiting > 0 && got < want)
        taken->fetch_sub(want - got);  // (never: those bytes were there)
    else if (waiting == 0)
        taken->fetch_add(got);
    if (!read)
        return error == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<std::ptrdiff_t>(got);
}

void stopChildReaders(ChildProcess& child)
{
    // Whatever the child started is in its job (nothing breaks away from
    // it) and would end with the job's handle anyway; ending it now closes
    // the pipe ends those processes inherited, and the readers see the end.
    if (child.job != -1)
        TerminateJobObject(reinterpret_cast<HANDLE>(child.job), 1);
    for (const std::intptr_t pipe : {child.outPipe, child.errPipe})
        if (pipe != -1)
            CancelIoEx(reinterpret_cast<HANDLE>(pipe), nullptr);
}

void closeChildPipe(std::intptr_t& pipe)
{
    if (pipe != -1)
        CloseHandle(reinterpret_cast<HANDLE>(pipe));
    pipe = -1;
}

bool waitChild(ChildProcess& child, int timeoutMs, ChildExit& exit)
{
    if (child.handle == -1)
        return false;
    HANDLE process = reinterpret_cast<HANDLE>(child.handle);
    if (WaitForSingleObject(process, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    exit = ChildExit{};
    // An unhandled exception ends the process with its exception code.
    if ((code & 0xc0000000u) == 0xc0000000u) {
        exit.crashed = true;
        exit.signal = static_cast<int>(code);
        exit.exception = code;
    } else {
        exit.exited = true;
        exit.exitCode = static_cast<int>(code);
    }
    CloseHandle(process);
    child.handle = -1;
    return true;
}

void killChild(ChildProcess& child)
{
    if (child.handle != -1)
        TerminateProcess(reinterpret_cast<HANDLE>(child.handle), 1);
}

void interruptChild(ChildProcess& child)
{
    // The child leads a process group of its own (CREATE_NEW_PROCESS_GROUP),
    // which takes Ctrl-Break only.
    if (child.handle != -1)
        GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child.pid);
}

void closeChild(ChildProcess& child)
{
    closeChildPipe(child.inPipe);
    closeChildPipe(child.outPipe);
    closeChildPipe(child.errPipe);
    if (child.job != -1)
        CloseHandle(reinterpret_cast<HANDLE>(child.job));
    child.job = -1;
}

bool standardErrorIsTerminal()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::string currentExecutablePath()
{
    wchar_t path[32768];
    const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
    if (length == 0 || length >= 32768)
        return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(length), utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

namespace {

volatile LONG interruptFlag = 0;

BOOL WINAPI onConsoleEvent(DWORD)
{
    InterlockedExchange(&interruptFlag, 1);
    return TRUE;
}

}  // namespace

void catchInterrupts()
{
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool interruptRequested()
{
    return InterlockedCompareExchange(&interruptFlag, 0, 0) != 0;
}

}  // namespace tarvo

#endif  // _WIN32

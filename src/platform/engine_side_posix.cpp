// POSIX side of the engine-side platform calls.
#ifndef _WIN32

#include "platform/engine_side.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvo {

namespace {

std::string objectNameOf(const std::string& utf8Name)
{
    return (!utf8Name.empty() && utf8Name[0] == '/') ? utf8Name : "/" + utf8Name;
}

}  // namespace

PlatformMapping createNamedMapping(const std::string& utf8Name, std::size_t size)
{
    PlatformMapping mapping;
    const std::string objectName = objectNameOf(utf8Name);
    const int fd = shm_open(objectName.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0)
        return mapping;
    void* view = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0)
        view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        close(fd);
        shm_unlink(objectName.c_str());
        return mapping;
    }
    mapping.handle = fd;
    mapping.view = view;
    mapping.size = size;
    return mapping;
}

bool removeNamedMapping(const std::string& utf8Name)
{
    return shm_unlink(objectNameOf(utf8Name).c_str()) == 0;
}

std::uint32_t currentProcessId()
{
    return static_cast<std::uint32_t>(getpid());
}

bool spawnChild(ChildProcess& child, const std::string& program, const std::vector<std::string>& arguments)
{
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return false;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    // The child starts with default signal handling whatever the caller set up.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    if (result != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return false;
    }
    child.handle = pid;
    child.pid = static_cast<std::uint32_t>(pid);
    child.outPipe = outPipe[0];
    child.errPipe = errPipe[0];
    return true;
}

std::ptrdiff_t readChildPipe(std::intptr_t pipe, char* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t got = read(static_cast<int>(pipe), buffer, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

void closeChildPipe(std::intptr_t& pipe)
{
    if (pipe >= 0)
        close(static_cast<int>(pipe));
    pipe = -1;
}

bool waitChild(ChildProcess& child, int timeoutMs, ChildExit& exit)
{
    if (child.handle < 0)
        return false;
    const std::int64_t deadline = steadyNanos() + static_cast<std::int64_t>(timeoutMs) * 1000000;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(static_cast<pid_t>(child.handle), &status, WNOHANG);
        if (done == static_cast<pid_t>(child.handle)) {
            exit = ChildExit{};
            if (WIFEXITED(status)) {
                exit.exited = true;
                exit.exitCode = WEXITSTATUS(status);
            } else if (WIFSIGNALED(status)) {
                exit.crashed = true;
                exit.signal = WTERMSIG(status);
            }
            child.handle = -1;
            return true;
        }
        if (done < 0 && errno != EINTR)
            return false;
        if (timeoutMs >= 0 && steadyNanos() >= deadline)
            return false;
        sleepMilliseconds(2);
    }
}

void killChild(ChildProcess& child)
{
    if (child.handle > 0)
        kill(static_cast<pid_t>(child.handle), SIGKILL);
}

void closeChild(ChildProcess& child)
{
    closeChildPipe(child.outPipe);
    closeChildPipe(child.errPipe);
}

bool standardErrorIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

namespace {

volatile sig_atomic_t interruptFlag = 0;

void onInterrupt(int)
{
    interruptFlag = 1;
}

}  // namespace

void catchInterrupts()
{
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signalNumber, &action, nullptr);
    // A closed pipe on the other side is an error to report, not a death.
    signal(SIGPIPE, SIG_IGN);
}

bool interruptRequested()
{
    return interruptFlag != 0;
}

}  // namespace tarvo

#endif  // _WIN32

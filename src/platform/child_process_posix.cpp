// POSIX side of the engine's child processes: started (forked on a thread
// of their own, see below), their pipes read, waited for, killed.
#ifndef _WIN32

#include "platform/engine_side.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvo {

namespace {

// Everything the forked child needs, made before the fork: between fork and
// exec the child of a threaded process may only make async-signal-safe calls.
struct SpawnRequest {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int inRead = -1;     // -1: /dev/null
    int outWrite = -1;   // -1 (both): /dev/null
    int errWrite = -1;
    pid_t pid = -1;
    int error = 0;   // errno of a failed fork or exec
    int descriptorLimit = 0;  // for a kernel without close_range
};

[[noreturn]] void runChild(const SpawnRequest& request, pid_t parent, int statusWrite)
{
    // Die with the process that started us, whatever ends it; if it is gone
    // already (between the fork and here), do not run at all.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    // Our own process group: a Ctrl-C at the terminal reaches only the engine.
    setpgid(0, 0);
    // Default handling of what the engine may have changed (Python ignores
    // SIGPIPE, and an ignored signal stays ignored across exec), nothing blocked.
    for (const int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        signal(number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = open("/dev/null", O_RDWR);
    const int input = request.inRead >= 0 ? request.inRead : null;
    const int output = request.outWrite >= 0 ? request.outWrite : null;
    const int errors = request.errWrite >= 0 ? request.errWrite : null;
    if (null < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0
        || dup2(errors, STDERR_FILENO) < 0) {
        const int error = errno;
        (void)!write(statusWrite, &error, sizeof error);
        _exit(127);
    }
    if (null > STDERR_FILENO)
        close(null);
    // Nothing else of the engine's reaches the program (its files, sockets
    // and pipes opened without close-on-exec would live on in every bridge):
    // every descriptor past the standard three closes on exec, the status
    // pipe among them, as it did already.
    if (close_range(STDERR_FILENO + 1, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = STDERR_FILENO + 1; fd < request.descriptorLimit; ++fd)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    execve(request.program, request.argv, request.envp);
    const int error = errno;
    (void)!write(statusWrite, &error, sizeof error);
    _exit(127);
}

void forkChild(SpawnRequest& request)
{
    int status[2] = {-1, -1};
    if (pipe2(status, O_CLOEXEC) != 0) {
        request.error = errno;
        return;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
        runChild(request, parent, status[1]);
    close(status[1]);
    if (pid < 0) {
        request.error = errno;
        close(status[0]);
        return;
    }
    // The status pipe closes on exec: nothing to read means the program runs.
    int error = 0;
    ssize_t got;
    do
        got = read(status[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    close(status[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        int ignored = 0;
        while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        request.error = error != 0 ? error : ECHILD;
        return;
    }
    request.pid = pid;
}

// PR_SET_PDEATHSIG fires when the *thread* that forked ends, not the process:
// a bridge started from a worker thread would be killed with that thread.
// So every child is forked by one thread that lives as long as the process.
// A spawner is never destroyed (its thread may still wait on it while the
// process exits). A process forked from this one (Python's multiprocessing,
// say) has none of its threads: it makes a spawner of its own on first use.
struct Spawner {
    pid_t owner = 0;     // the process whose thread serves it
    std::mutex callers;  // one request at a time
    std::mutex mutex;
    std::condition_variable changed;
    SpawnRequest* request = nullptr;
    bool done = false;
};

std::atomic<Spawner*> currentSpawner{nullptr};

void serveSpawns(Spawner* spawner)
{
    std::unique_lock<std::mutex> lock(spawner->mutex);
    for (;;) {
        spawner->changed.wait(lock, [spawner] { return spawner->request != nullptr && !spawner->done; });
        forkChild(*spawner->request);
        spawner->done = true;
        spawner->changed.notify_all();
    }
}

Spawner& spawner()
{
    const pid_t self = getpid();
    Spawner* current = currentSpawner.load(std::memory_order_acquire);
    while (current == nullptr || current->owner != self) {
        auto* made = new Spawner;
        made->owner = self;
        if (currentSpawner.compare_exchange_strong(current, made, std::memory_order_acq_rel)) {
            std::thread(serveSpawns, made).detach();
            return *made;
        }
        delete made;  // another thread made this process's spawner first
    }
    return *current;
}

void forkOnSpawnerThread(SpawnRequest& request)
{
    Spawner& shared = spawner();
    const std::lock_guard<std::mutex> one(shared.callers);
    std::unique_lock<std::mutex> lock(shared.mutex);
    shared.request = &request;
    shared.done = false;
    shared.changed.notify_all();
    shared.changed.wait(lock, [&shared] { return shared.done; });
    shared.request = nullptr;
}

}  // namespace

namespace {

// The caller's environment with `changes` applied (NAME=VALUE sets, NAME
// alone removes), made before the fork.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    for (const std::string& change : changes) {
        const std::string name = change.substr(0, change.find('='));
        std::erase_if(entries, [&name](const std::string& entry) {
            return entry.compare(0, name.size(), name) == 0 && entry.size() > name.size() && entry[name.size()] == '=';
        });
        if (change.find('=') != std::string::npos)
            entries.push_back(change);
    }
    return entries;
}

void closePair(int (&pair)[2])
{
    for (int& end : pair) {
        if (end >= 0)
            close(end);
        end = -1;
    }
}

}  // namespace

bool spawnChild(ChildProcess& child, const std::string& program, const std::vector<std::string>& arguments,
                const SpawnExtras& extras)
{
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int stopPipe[2] = {-1, -1};
    const bool piped = !extras.discardOutput;
    if ((extras.inputPipe && pipe2(inPipe, O_CLOEXEC) != 0) || (piped && pipe2(outPipe, O_CLOEXEC) != 0)
        || (piped && pipe2(errPipe, O_CLOEXEC) != 0) || (piped && pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)) {
        closePair(inPipe);
        closePair(outPipe);
        closePair(errPipe);
        closePair(stopPipe);
        return false;
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (!extras.environment.empty()) {
        environment = environmentWith(extras.environment);
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
    }

    SpawnRequest request;
    request.program = program.c_str();
    request.argv = argv.data();
    request.envp = envp.empty() ? environ : envp.data();
    request.inRead = inPipe[0];
    request.outWrite = outPipe[1];
    request.errWrite = errPipe[1];
    request.descriptorLimit = static_cast<int>(std::clamp<long>(sysconf(_SC_OPEN_MAX), 1024, 65536));
    forkOnSpawnerThread(request);
    for (int* end : {&inPipe[0], &outPipe[1], &errPipe[1]}) {
        if (*end >= 0)
            close(*end);
        *end = -1;
    }
    if (request.pid <= 0) {
        closePair(inPipe);
        closePair(outPipe);
        closePair(errPipe);
        closePair(stopPipe);
        return false;
    }
    child.handle = request.pid;
    child.pid = static_cast<std::uint32_t>(request.pid);
    child.inPipe = inPipe[1];
    child.outPipe = outPipe[0];
    child.errPipe = errPipe[0];
    child.stopRead = stopPipe[0];
    child.stopWrite = stopPipe[1];
    return true;
}

std::size_t childPipeWaiting(const ChildProcess&, std::intptr_t pipe)
{
    int waiting = 0;
    if (pipe < 0 || ioctl(static_cast<int>(pipe), FIONREAD, &waiting) != 0 || waiting < 0)
        return 0;
    return static_cast<std::size_t>(waiting);
}

std::ptrdiff_t readChildPipe(const ChildProcess& child, std::intptr_t pipe, char* buffer, std::size_t size,
                             std::atomic<std::uint64_t>* taken)
{
    for (;;) {
        pollfd waits[2] = {{static_cast<int>(pipe), POLLIN, 0}, {static_cast<int>(child.stopRead), POLLIN, 0}};
        const int ready = poll(waits, child.stopRead >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        // What the pipe holds comes first, even once the readers are told to stop.
        if (waits[0].revents == 0 && (waits[1].revents & POLLIN) != 0)
            return 0;
        if (taken != nullptr) {
            // Counted before they leave the pipe: whoever sees the pipe empty
            // and `taken` bytes handled knows that nothing is in between.
            const std::size_t waiting = childPipeWaiting(child, pipe);
            if (waiting > 0) {
                size = std::min(size, waiting);
                taken->fetch_add(size);
            }
        }
        const ssize_t got = read(static_cast<int>(pipe), buffer, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

void stopChildReaders(ChildProcess& child)
{
    // The byte is never read: the stop pipe stays readable for both readers.
    if (child.stopWrite >= 0)
        (void)!write(static_cast<int>(child.stopWrite), "x", 1);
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
        if (done < 0 && errno == ECHILD) {
            // Someone else in this process reaped it (SIGCHLD ignored, a
            // framework's waitpid(-1)): it is gone, however it ended.
            exit = ChildExit{};
            exit.unknown = true;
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

void interruptChild(ChildProcess& child)
{
    if (child.handle > 0)
        kill(static_cast<pid_t>(child.handle), SIGINT);
}

void closeChild(ChildProcess& child)
{
    closeChildPipe(child.inPipe);
    closeChildPipe(child.outPipe);
    closeChildPipe(child.errPipe);
    closeChildPipe(child.stopRead);
    closeChildPipe(child.stopWrite);
}

}  // namespace tarvo

#endif  // _WIN32

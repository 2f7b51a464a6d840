// POSIX side of the engine-side platform calls: named mappings, files,
// interrupts. The child processes are in child_process_posix.cpp.
#ifndef _WIN32

#include "platform/engine_side.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::string namedMappingFile(const std::string& utf8Name)
{
    // glibc keeps POSIX shared memory as files in /dev/shm.
    return "/dev/shm" + objectNameOf(utf8Name);
}

std::uint32_t currentProcessId()
{
    return static_cast<std::uint32_t>(getpid());
}

std::uint32_t currentUserId()
{
    return static_cast<std::uint32_t>(getuid());
}

bool fileIdentity(const std::string& utf8Path, std::uint64_t& device, std::uint64_t& inode)
{
    struct stat status {};
    if (stat(utf8Path.c_str(), &status) != 0)
        return false;
    device = static_cast<std::uint64_t>(status.st_dev);
    inode = static_cast<std::uint64_t>(status.st_ino);
    return true;
}

namespace {

// `exactMode` (when not -1) is set as it is, whatever the umask; `durable`
// flushes the file to the disk before it is closed.
bool writeNewFileWithMode(const std::string& utf8Path, const std::string& bytes, mode_t mode, int exactMode = -1,
                          bool durable = false)
{
    const int fd = open(utf8Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t got = write(fd, bytes.data() + written, bytes.size() - written);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            close(fd);
            unlink(utf8Path.c_str());
            return false;
        }
        written += static_cast<std::size_t>(got);
    }
    if ((exactMode >= 0 && fchmod(fd, static_cast<mode_t>(exactMode)) != 0) || (durable && fsync(fd) != 0)) {
        close(fd);
        unlink(utf8Path.c_str());
        return false;
    }
    if (close(fd) != 0) {
        unlink(utf8Path.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool writeNewPrivateFile(const std::string& utf8Path, const std::string& bytes)
{
    return writeNewFileWithMode(utf8Path, bytes, 0600);
}

bool writeNewFile(const std::string& utf8Path, const std::string& bytes)
{
    return writeNewFileWithMode(utf8Path, bytes, 0666);
}

bool writeNewFileToReplace(const std::string& utf8Path, const std::string& bytes, const std::string& utf8Replaced)
{
    struct stat replaced {};
    const bool stands = stat(utf8Replaced.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
    return writeNewFileWithMode(utf8Path, bytes, 0666, stands ? static_cast<int>(replaced.st_mode & 07777) : -1, true);
}

void syncFolder(const std::string& utf8Folder)
{
    const int fd = open(utf8Folder.empty() ? "." : utf8Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

WakeEvents createWakeEvents(const std::string&)
{
    return WakeEvents{};
}

bool standardErrorIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

std::string currentExecutablePath()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    return length > 0 && static_cast<std::size_t>(length) < sizeof path ? std::string(path, static_cast<std::size_t>(length))
                                                                          : std::string();
}

namespace {

// Read by every thread that polls interruptRequested: an atomic, not a
// volatile sig_atomic_t, which is only good for the thread the handler
// interrupted. A lock-free atomic is safe to store from a signal handler.
std::atomic<int> interruptFlag{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onInterrupt(int)
{
    interruptFlag.store(1);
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
    return interruptFlag.load() != 0;
}

}  // namespace tarvo

#endif  // _WIN32

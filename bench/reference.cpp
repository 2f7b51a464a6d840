// The references the bridge's figures are set beside: the machine's own
// futex round trip between two processes, a bare loop of 1 ms sleeps, and
// the CPU clock of a process.
#include "bench.h"

#include "platform/engine_side.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tarvo::bench {

namespace {

// Cannot collide with a ping: rounds are positive ints, so they stay below 0x80000000.
constexpr std::uint32_t pingStop = 0xffffffffu;

// Both processes touch these words at once, so each access goes through an atomic reference. The
// index counts 32-bit words: index 1 is byte 4.
std::atomic_ref<std::uint32_t> wordAt(void* view, int index)
{
    return std::atomic_ref<std::uint32_t>(static_cast<std::uint32_t*>(view)[index]);
}

// Returns only once the word differs from seen. A wait may also end by its 100 ms limit or without
// a change, so the word is loaded again each time; the limit also bounds the delay if a wake is
// missed.
void waitForChange(void* view, int index, std::uint32_t seen)
{
    while (wordAt(view, index).load(std::memory_order_acquire) == seen)
        waitOnSharedWord(&static_cast<std::uint32_t*>(view)[index], seen, steadyNanos() + 100'000'000);
}

// The child's half of futexFloor: word 0 carries the ping, word 1 the answer, which repeats the
// ping's number.
int answerPings(const std::string& name)
{
    PlatformMapping mapping = openNamedMapping(name, 4096);
    if (mapping.view == nullptr)
        return 1;
    // Matches the words' initial zero, so a first ping stored before this process was ready still
    // counts as a change.
    std::uint32_t last = 0;
    for (;;) {
        waitForChange(mapping.view, 0, last);
        last = wordAt(mapping.view, 0).load(std::memory_order_acquire);
        if (last == pingStop)
            break;
        // The answer is stored before the wake; the other way round, the parent could wake, find
        // the old value and sleep again.
        wordAt(mapping.view, 1).store(last, std::memory_order_release);
        wakeSharedWord(&static_cast<std::uint32_t*>(mapping.view)[1]);
    }
    closeNamedMapping(mapping);
    return 0;
}

}  // namespace

// Takes a copy, since it sorts. With 200 values the median is at index 100 and p99 at index 198;
// with none, samples is 0 and no percentile is computed.
Percentiles percentilesOf(std::vector<double> values)
{
    Percentiles result;
    result.samples = values.size();
    if (values.empty())
        return result;
    std::sort(values.begin(), values.end());
    result.median = values[values.size() / 2];
    result.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    return result;
}

// The bench program starts itself with one of these verbs in argv[1], which must be present. The
// sleeploop and spin verbs never return, so their parent has to kill them; an unknown verb, or
// pingpong without a name, gives 64.
int runReferenceChild(int argc, char** argv)
{
    const std::string verb = argv[1];
    if (verb == "pingpong" && argc > 2)
        return answerPings(argv[2]);
    if (verb == "sleeploop") {
        for (;;)
            sleepUntil(steadyNanos() + 1'000'000);
    }
    if (verb == "spin") {
        // Volatile makes each addition a real memory access, so the loop cannot be optimised away.
        volatile std::uint64_t sink = 0;
        for (;;)
            sink = sink + 1;
    }
    return 64;
}

// The process id in the name keeps simultaneous runs apart. If the mapping or the child fails,
// times stays empty and the result has 0 samples.
Percentiles futexFloor(const Settings& settings, int rounds)
{
    const std::string name = "tarvo_bench_pingpong_" + std::to_string(currentProcessId());
    PlatformMapping mapping = createNamedMapping(name, 4096);
    std::vector<double> times;
    ChildProcess child;
    if (mapping.view != nullptr && spawnChild(child, settings.benchPath, {"pingpong", name})) {
        // Starts at 1 because the words start at 0, and a ping of 0 would be no change to the
        // child.
        for (int i = 1; i <= rounds + 100; ++i) {
            const std::int64_t start = steadyNanos();
            wordAt(mapping.view, 0).store(static_cast<std::uint32_t>(i), std::memory_order_release);
            wakeSharedWord(&static_cast<std::uint32_t*>(mapping.view)[0]);
            // Word 1 still holds the previous round's answer: in round 5 this waits while it reads
            // 4, until the child stores 5.
            waitForChange(mapping.view, 1, static_cast<std::uint32_t>(i - 1));
            if (i > 100)  // after a warm-up
                times.push_back(static_cast<double>(steadyNanos() - start) / 1e6);
            sleepUntil(steadyNanos() + 200'000);  // let the other side go back to sleep
        }
        // Ends the child's loop, so that it can exit by itself and be waited for before the
        // mapping goes.
        wordAt(mapping.view, 0).store(pingStop, std::memory_order_release);
        wakeSharedWord(&static_cast<std::uint32_t*>(mapping.view)[0]);
        ChildExit exit;
        waitChild(child, 10000, exit);
        closeChild(child);
    }
    closeNamedMapping(mapping);
    removeNamedMapping(name);
    return percentilesOf(times);
}

// Each deadline is taken afresh after the last sleep, so one late wake does not add to the next.
// Results are in milliseconds.
Percentiles timerLateness(int sleeps)
{
    std::vector<double> late;
    for (int i = 0; i < sleeps; ++i) {
        const std::int64_t deadline = steadyNanos() + 1'000'000;
        sleepUntil(deadline);
        late.push_back(static_cast<double>(steadyNanos() - deadline) / 1e6);
    }
    return percentilesOf(late);
}

double systemCallMicros()
{
    // A futex wake with nobody waiting: the cheapest call the bridge makes.
    std::uint32_t word = 0;
    constexpr int calls = 200000;
    const std::int64_t start = steadyNanos();
    for (int i = 0; i < calls; ++i)
        wakeSharedWord(&word);
    // Nanoseconds per call, then microseconds: 20 ms for the 200000 calls would be 0.1.
    return static_cast<double>(steadyNanos() - start) / calls / 1e3;
}

// Sums the threads alive at the time of the call. Callers use the difference of two readings,
// which holds for threads that live through the whole span.
std::int64_t processCpuNanos(std::uint32_t pid)
{
    // The first field of each thread's schedstat: ns on a CPU, exact.
    std::int64_t total = 0;
    // With the error code, a process that has gone gives an empty listing and a total of 0 instead
    // of an exception.
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat(task.path() / "schedstat");
        std::int64_t onCpu = 0;
        if (stat >> onCpu)
            total += onCpu;
    }
    return total;
}

double cpuOfProcessesNaming(const std::vector<std::string>& texts, double seconds)
{
    std::vector<std::uint32_t> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries of /proc are processes; this also keeps stoul below from throwing
        // on names such as "self".
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Spaces let one text span two arguments, as "--shm " followed by a name does.
        std::replace(line.begin(), line.end(), '\0', ' ');  // the arguments are NUL-separated
        for (const std::string& text : texts)
            if (line.find(text) != std::string::npos) {
                pids.push_back(static_cast<std::uint32_t>(std::stoul(name)));
                // A process that matches several texts is counted once.
                break;
            }
    }
    return cpuOfProcesses(pids, seconds);
}

// The result is in cores: 0.1 s of CPU over 10 s gives 0.01, and two fully busy processes give 2.
// The divisor is the time that really passed, so a late wake does not inflate it. No pids give 0.
double cpuOfProcesses(const std::vector<std::uint32_t>& pids, double seconds)
{
    std::int64_t before = 0;
    for (const std::uint32_t pid : pids)
        before += processCpuNanos(pid);
    const std::int64_t start = steadyNanos();
    sleepUntil(start + static_cast<std::int64_t>(seconds * 1e9));
    std::int64_t after = 0;
    for (const std::uint32_t pid : pids)
        after += processCpuNanos(pid);
    return static_cast<double>(after - before) / static_cast<double>(steadyNanos() - start);
}

double sleepLoopCpu(const Settings& settings, double seconds)
{
    ChildProcess child;
    if (!spawnChild(child, settings.benchPath, {"sleeploop"}))
        return -1.0;
    // Leaves the child's start-up out of the reading.
    sleepMilliseconds(500);
    const std::int64_t before = processCpuNanos(child.pid);
    const std::int64_t start = steadyNanos();
    sleepUntil(start + static_cast<std::int64_t>(seconds * 1e9));
    // Read before the kill, while the child's entry in /proc still exists.
    const double used = static_cast<double>(processCpuNanos(child.pid) - before);
    const double elapsed = static_cast<double>(steadyNanos() - start);
    killChild(child);
    ChildExit exit;
    waitChild(child, 10000, exit);
    closeChild(child);
    return used / elapsed;
}

}  // namespace tarvo::bench

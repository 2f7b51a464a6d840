// The benchmark's pieces: each measures one figure of the bridge beside its
// reference, in one run on one machine.
#pragma once

#include "client/live_chain.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::bench {

struct Settings {
    std::string benchPath;       // this program, started again for reference children
    std::string bridgePath;
    std::string shimPath;        // the allocation-counting preload
    std::string workDir;         // job files
    double roundTripSeconds = 20.0;
    double throughputSeconds = 60.0;   // of audio
    bool busy = false;           // both cores busy with other work during the round trips
};

struct Percentiles {
    double median = 0.0;  // ms
    double p99 = 0.0;     // ms
    std::size_t samples = 0;
};

Percentiles percentilesOf(std::vector<double> values);

// Job files of the two chains every figure uses.
std::string passThroughJob(const Settings& settings);
std::string zamJob(const Settings& settings);

// Reference processes: this program run again with one of these verbs.
//   pingpong NAME   answers futex pings on the named block
//   sleeploop       sleeps 1 ms at a time, for ever
//   spin            burns a core, for ever
int runReferenceChild(int argc, char** argv);

// Round trip of two processes through a shared word, futex to futex.
Percentiles futexFloor(const Settings& settings, int rounds);

// How late a 1 ms sleep of this machine ends, ms.
Percentiles timerLateness(int sleeps);

// One system call on this machine, µs (a futex wake that wakes nobody).
double systemCallMicros();

// CPU time of a process so far, all its threads, in ns (Linux schedstat).
std::int64_t processCpuNanos(std::uint32_t pid);

// CPU of a bare loop of 1 ms sleeps over `seconds`, as a fraction of one core.
double sleepLoopCpu(const Settings& settings, double seconds);

// One block posted every 256/48000 s; time until its output is ready.
// `signalling`: the engine wakes the bridge and waits on outWrite; else it
// polls outWrite every 50 µs, as an engine written from the protocol alone.
Percentiles pacedRoundTrip(const Settings& settings, bool signalling);

// A ready bridge with no input, over `seconds`, as a fraction of one core.
double idleBridgeCpu(const Settings& settings, double seconds);

struct Throughput {
    double inProcessSpeed = 0.0;  // × real time
    double bridgeSpeed = 0.0;     // × real time
    double bridgeCpuPerBlockUs = 0.0;
};
Throughput throughput(const Settings& settings, const std::string& jobPath);

// Heap allocations in the whole bridge process per block, over 10 000 blocks
// after a warm-up (perf lines and the heartbeat included).
double allocationsPerBlock(const Settings& settings, const std::string& jobPath);

// Start of the process to `ready`, median of `starts`, ms.
double startToReady(const Settings& settings, const std::string& jobPath, int starts);

// An engine killed outright: time until its bridge has noticed (and begun
// its shutdown), ms.
double parentGoneExit(const Settings& settings);

// Live chain, driven by the clock at 48 kHz and 128 frames: deadline
// misses per 100 000 blocks over `blocks` blocks after a warm-up.
double liveMissesPer100k(const Settings& settings, const std::string& jobPath, client::LiveMode mode, std::uint64_t blocks);

// The bridge killed as by a crash, `crashes` times: ms until the chain is
// wet again in a fresh bridge.
Percentiles crashToWet(const Settings& settings, const std::string& jobPath, int crashes);

// CPU of the engine process and the bridge together per block, paced at
// 48 kHz and 128 frames: a bare session (push, wait, pop) and a live chain.
struct LiveCpu {
    double bareUs = 0.0;
    double liveUs = 0.0;
};
LiveCpu liveCpuPerBlock(const Settings& settings, const std::string& jobPath, std::uint64_t blocks);

}  // namespace tarvo::bench

// The benchmark's pieces: each measures one figure of the bridge beside its
// reference, in one run on one machine.
#pragma once

#include "client/detail/live_chain.h"
#include "client/detail/live_rack.h"

#include <cstdint>
#include <cstdio>
#include <functional>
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

// One line of the printed table, and the recorder of the JSON figures.
struct Row {
    std::string figure, bridge, reference, ratio, target;
};
using Record = std::function<void(const char*, double)>;

inline std::string number(double value, const char* format = "%.3g")
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

struct Percentiles {
    double median = 0.0;  // ms
    double p99 = 0.0;     // ms
    std::size_t samples = 0;
};

Percentiles percentilesOf(std::vector<double> values);

// Pushes and pops blocks of 256 frames as fast as the rings allow (the
// engine waits on outWrite); `beforePush(n)` runs before block n is posted.
void stream(client::Session& session, std::uint64_t blocks,
            const std::function<void(std::uint64_t)>& beforePush = {});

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

// CPU of the processes `pids` (all their threads) over `seconds`, in cores.
double cpuOfProcesses(const std::vector<std::uint32_t>& pids, double seconds);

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

// A job file in the work folder; its path.
std::string writeJob(const Settings& settings, const char* name, const char* text);

// LV2 beside VST3: the zam chain in each format, and tarvo_scan over every
// LV2 bundle (`--lv2`).
void measureLv2(const Settings& settings, std::vector<Row>& rows, const Record& record);

// Instruments: a song through an LV2 synth by the bridge and in this
// process, and the MIDI events a second the control block carries (`--midi`).
void measureMidi(const Settings& settings, std::vector<Row>& rows, const Record& record);

// Heap allocations in the whole bridge process per block, over 10 000 blocks
// after a warm-up (perf lines and the heartbeat included).
double allocationsPerBlock(const Settings& settings, const std::string& jobPath);

// Start of the process to `ready`, median of `starts`, ms.
double startToReady(const Settings& settings, const std::string& jobPath, int starts);

// An engine killed outright: time until its bridge has noticed (and begun
// its shutdown), ms.
double parentGoneExit(const Settings& settings);

// A live chain's options for the bench: 48 kHz, 128 frames (or
// `periodFrames`), restarts without limit.
client::LiveOptions benchLiveOptions(const Settings& settings, const std::string& jobPath, client::LiveMode mode,
                                     std::uint32_t periodFrames = 128);

// Live chain, driven by the clock at 48 kHz and 128 frames (or
// `periodFrames`): deadline misses per 100 000 blocks over `blocks` blocks
// after a warm-up.
double liveMissesPer100k(const Settings& settings, const std::string& jobPath, client::LiveMode mode, std::uint64_t blocks,
                         std::uint32_t periodFrames = 128);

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

// Many chains at once (`--many`).
// CPU of `count` ready bridges with no input, summed, in cores: opted in to
// the wake-ups (a signalling engine) or polling every 1 ms.
double idleBridgesCpu(const Settings& settings, int count, bool optIn, double seconds);
// CPU of `count` bare loops of 1 ms sleeps, summed, in cores.
double sleepLoopsCpu(const Settings& settings, int count, double seconds);
// The whole machine's CPU with nothing of ours running, in cores.
double machineCpu(double seconds);

struct RackRun {
    double cores = 0.0;                 // this process and every bridge together
    std::uint64_t periodsMissed = 0;    // periods in which some chain missed its deadline
    double periodsMissedPer100k = 0.0;
    double chainMissesPer100k = 0.0;    // per 100 000 chain-blocks
};
// `chains` live chains of the job in one rack, driven by the clock at 48 kHz
// and 128 frames for `periods` periods after a warm-up.
RackRun rackRun(const Settings& settings, const std::string& jobPath, int chains, client::LiveMode mode,
                std::uint64_t periods, const client::RackIsolation& isolation = {});
// Eight chains of `crashingJob` (a plug-in that crashes on a marker sample)
// in one group bridge; the third one's input carries the marker: how long,
// in ms, until the other seven are wet again in a fresh group. One figure
// per try; empty when the rack never got going.
std::vector<double> groupCrashRecoveryMs(const Settings& settings, const std::string& crashingJob, int tries);
// The same chains hosted in this process, one after the other in one
// thread: CPU at real time, in cores. Back to back (`paced` false: the
// chains' work alone), or paced by the clock as an audio callback is (the
// work and the wake-up every period that any host pays).
double inProcessChainsCpu(const std::string& jobPath, int chains, std::uint64_t periods, bool paced = false);
// The machine's own stalls: a thread woken by the clock every period (128
// frames at 48 kHz, or `periodFrames`) with nothing to do, per 100 000
// periods how often it woke later than 60 % of a period (a synchronous
// chain's deadline) after its time.
double clockStallsPer100k(std::uint64_t periods, std::uint32_t periodFrames = 128);

// CPU over `seconds`, in cores, of every process whose command line holds
// one of `texts` when the measure begins (a Wine program's processes name
// its block; Wine's server is "wineserver").
double cpuOfProcessesNaming(const std::vector<std::string>& texts, double seconds);

// The Linux engine with the Windows bridge under Wine beside the Linux bridge.
void measureWine(const Settings& settings, const std::string& windowsBridge, std::vector<Row>& rows, const Record& record);

// Parameters moved while playing: setParameter's cost, the bridge's CPU
// with a change in every block, changes a second carried.
void measureParameters(const Settings& settings, const std::string& zam, std::vector<Row>& rows, const Record& record);

}  // namespace tarvo::bench

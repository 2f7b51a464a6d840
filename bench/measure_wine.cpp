// The Linux engine with the Windows bridge under Wine beside the Linux
// bridge, through each way the Windows bridge is woken: on the host's futex
// itself, through the winelib launcher's relay, and the PE launcher's 1 ms
// polling. Round trips, throughput, an idle bridge's CPU and a synchronous
// live chain's deadline misses, each through the same client code.
#include "bench.h"

#include "client/detail/session.h"
#include "environment_setting.h"

#include <cstdio>
#include <fstream>

namespace tarvo::bench {

namespace {

// The two variables together pick the path, and measureWine also derives each path's record names
// from which of them are null. A new entry therefore needs a combination of its own, or its
// figures are recorded under another path's names.
struct WakePath {
    const char* name;
    const char* relay;  // TARVO_WINE_RELAY (null: unset)
    const char* futex;  // TARVO_WINE_FUTEX
    const char* roundTripTarget;
};

const WakePath wakePaths[] = {
    {"its own futex", nullptr, nullptr, "<= 0.04 / 0.25 ms"},
    {"the relay", nullptr, "0", "<= 0.2 / 1 ms"},
    {"the PE launcher's polling", "0", "0", ""},
};

// The path's environment for the programs started while it lives.
struct PathEnvironment {
    // Both settings last as long as this object, so it has to outlive every bridge start meant for
    // the path.
    explicit PathEnvironment(const WakePath& path) : relay("TARVO_WINE_RELAY", path.relay), futex("TARVO_WINE_FUTEX", path.futex) {}
    testing_support::EnvironmentSetting relay;
    testing_support::EnvironmentSetting futex;
};

// Takes milliseconds, as the round trips are recorded: a median of 0.04 prints as 40 us.
std::string microseconds(const Percentiles& trip)
{
    return number(trip.median * 1000.0) + " / " + number(trip.p99 * 1000.0) + " us";
}

// A ready bridge opted in to the wake-ups, with no input: the CPU of every
// process of it (under Wine: the launcher and the bridge) and, for a Windows
// bridge, of Wine's server, whose events the relay goes through.
double idleOptedInCpu(const Settings& settings, double seconds)
{
    client::Session session;
    // Set before openSession, so the opt-in already stands when the session is set up.
    session.block.signalBridge = true;
    client::SessionOptions options;
    options.bridgePath = settings.bridgePath;
    options.jobPath = passThroughJob(settings);
    options.block.sampleRate = 48000;
    options.block.blockSize = 256;
    options.readyTimeoutMs = 120000;
    // No real CPU share is negative, so -1 marks a session that did not open.
    if (!client::openSession(session, options))
        return -1.0;
    // A second's pause keeps the work of starting up out of the measured span.
    sleepMilliseconds(1000);
    // The mapping's name is on the command line of the session's own processes, which finds the
    // launcher as well as the bridge. It is read after openSession, once the mapping exists.
    std::vector<std::string> texts{"--shm " + session.block.mapping.name};
    // This text is matched across the whole machine, so the figure takes in whatever else Wine's
    // server is doing meanwhile.
    if (session.bridge.underWine)
        texts.push_back("wineserver");
    const double cores = cpuOfProcessesNaming(texts, seconds);
    client::closeSession(session);
    return cores;
}

// Expects the plug-in in a vst3 folder beside the bridge: /b/bridge.exe gives
// /b/vst3/TarvoDpfGain.vst3. The bridge's path needs a '/' for this. The caller removes the job
// file.
std::string windowsGainJob(const Settings& settings, const std::string& windowsBridge)
{
    const std::string folder = windowsBridge.substr(0, windowsBridge.find_last_of('/'));
    const std::string path = settings.workDir + "/wine-gain.json";
    // The stream is a temporary, closed at the end of this statement, so the job is fully written
    // before a bridge opens it.
    std::ofstream(path) << R"({"sample_rate": 48000, "fx_chain": [{"type": "vst3", "path": ")" << folder
                        << R"(/vst3/TarvoDpfGain.vst3", "parameters": {"Gain": 1.5}}]})";
    return path;
}

// Takes cores, where 1.0 is one core kept busy: 0.01 becomes 1 %.
std::string percent(double cores)
{
    return number(cores * 100.0) + " %";
}

}  // namespace

void measureWine(const Settings& settings, const std::string& windowsBridge, std::vector<Row>& rows, const Record& record)
{
    // Only the bridge differs between the two settings, so durations and jobs stay equal on both
    // sides of each comparison.
    Settings wine = settings;
    wine.bridgePath = windowsBridge;
    const std::string pass = passThroughJob(settings);
    const std::string gain = windowsGainJob(settings, windowsBridge);
    constexpr double idleSeconds = 10.0;
    constexpr std::uint32_t livePeriod = 256;
    // The run length sets how finely misses resolve: one miss in 4000 periods counts as 25 per
    // 100k, one in 20000 as 5.
    const std::uint64_t livePeriods = settings.roundTripSeconds >= 20.0 ? 20000 : 4000;

    std::fprintf(stderr, "tarvo_bench: the Linux bridge (round trips %.0f s, throughput %.0f s of audio, idle %.0f s)...\n",
                 settings.roundTripSeconds, settings.throughputSeconds, idleSeconds);
    // The Linux figures are taken once, before any path's environment is set, and serve as the
    // reference for all three paths.
    const Percentiles linuxTrip = pacedRoundTrip(settings, true);
    const Throughput linuxSpeed = throughput(settings, pass);
    const double linuxIdle = idleOptedInCpu(settings, idleSeconds);
    record("linux_round_trip_median_ms", linuxTrip.median);
    record("linux_round_trip_p99_ms", linuxTrip.p99);
    record("linux_throughput_x_realtime", linuxSpeed.bridgeSpeed);
    record("linux_idle_opted_in_cores", linuxIdle);

    std::fprintf(stderr, "tarvo_bench: the machine's own stalls (%llu periods of %u frames)...\n",
                 static_cast<unsigned long long>(livePeriods), livePeriod);
    // Uses the same period count and length as the live runs below, so stalls of the machine can
    // be told from misses of the bridge.
    const double stalls = clockStallsPer100k(livePeriods, livePeriod);
    record("clock_stalls_256_per_100k", stalls);

    // Collected by kind, so that the table shows the three paths next to each other for each
    // measurement.
    std::vector<Row> trips, speeds, idles, misses;
    for (const WakePath& path : wakePaths) {
        // Must stay in scope for the whole pass, since each measurement below starts bridges of
        // its own.
        const PathEnvironment environment(path);
        // Polling sets both variables, so relay has to be tested first; testing futex first would
        // name that path "relay".
        const std::string key = path.relay != nullptr ? "polling" : path.futex != nullptr ? "relay" : "futex";
        std::fprintf(stderr, "tarvo_bench: the Windows bridge under Wine through %s...\n", path.name);
        const Percentiles trip = pacedRoundTrip(wine, true);
        record(("wine_" + key + "_round_trip_median_ms").c_str(), trip.median);
        record(("wine_" + key + "_round_trip_p99_ms").c_str(), trip.p99);
        trips.push_back({std::string("round trip, median / p99: ") + path.name, microseconds(trip), microseconds(linuxTrip),
                         number(trip.median / linuxTrip.median), path.roundTripTarget});

        const Throughput speed = throughput(wine, pass);
        record(("wine_" + key + "_throughput_x_realtime").c_str(), speed.bridgeSpeed);
        // A null relay means the first two paths; polling is reported without a target here and
        // for the idle CPU.
        speeds.push_back({std::string("throughput, pass-through: ") + path.name, number(speed.bridgeSpeed) + "x real time",
                          number(linuxSpeed.bridgeSpeed) + "x real time", number(speed.bridgeSpeed / linuxSpeed.bridgeSpeed),
                          path.relay == nullptr ? ">= 200x" : ""});

        const double idle = idleOptedInCpu(wine, idleSeconds);
        record(("wine_" + key + "_idle_opted_in_cores").c_str(), idle);
        idles.push_back({std::string("idle bridge, opted in (with Wine's server): ") + path.name, percent(idle),
                         percent(linuxIdle), "", path.relay == nullptr ? "<= 1 %" : ""});

        // Runs the gain job rather than the pass-through, so a real plug-in is processed within
        // each deadline.
        const double missed = liveMissesPer100k(wine, gain, client::LiveMode::synchronous, livePeriods, livePeriod);
        record(("wine_" + key + "_live_sync_256_misses_per_100k").c_str(), missed);
        misses.push_back({std::string("live, synchronous, 256 frames, DPF gain: ") + path.name,
                          number(missed) + " misses per 100k", number(stalls) + " stalls per 100k", "", "say it"});
    }
    for (const std::vector<Row>* group : {&trips, &speeds, &idles, &misses})
        rows.insert(rows.end(), group->begin(), group->end());

    std::fprintf(stderr, "tarvo_bench: start to ready, Linux and Wine bridges...\n");
    // Measured after the loop, outside any path's environment and with Wine already used by the
    // runs above.
    const double linuxStart = startToReady(settings, pass, 10);
    const double wineStart = startToReady(wine, pass, 10);
    record("wine_start_to_ready_ms", wineStart);
    record("linux_start_to_ready_ms", linuxStart);
    rows.push_back({"start to ready (Wine already running)", number(wineStart) + " ms", number(linuxStart) + " ms",
                    number(wineStart / linuxStart), ""});
    std::remove(gain.c_str());
}

}  // namespace tarvo::bench

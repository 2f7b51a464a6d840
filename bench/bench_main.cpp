// tarvo_bench: every figure of the bridge beside its reference, in one run.
//   tarvo_bench <tarvo_bridge> <alloc_count_shim.so> [--quick] [--busy] [--many] [--parameters] [--lv2] [--midi] [--wine BRIDGE.exe] [--json FILE]
// (--parameters: only the figures of parameters moved while playing;
//  --lv2: only LV2 beside VST3; --midi: only instruments and MIDI)
// (--many: only the figures of many chains at once: idle bridges, racks;
//  --wine: only the Windows bridge under Wine beside this one)
// Prints one table and writes the same figures as JSON.
#include "bench.h"

#include "engine/juce_lifetime.h"
#include "platform/engine_side.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace tarvo::bench;

// Names the machine for the JSON and the table's footer, e.g. "<model>, 8 cores". The count comes
// from hardware_concurrency, so hardware threads are what it calls cores, and it may be 0 when the
// library can't tell.
std::string machine()
{
    std::ifstream cpu("/proc/cpuinfo");
    std::string line, model = "unknown CPU";
    // Linux repeats the field for every logical processor, so the first match is enough. If the
    // file can't be opened, getline fails at once and "unknown CPU" stays.
    while (std::getline(cpu, line))
        if (line.rfind("model name", 0) == 0) {
            // The field reads "model name", a tab, a colon, a space, then the value, so two
            // characters past the colon's position is where the model begins.
            model = line.substr(line.find(':') + 2);
            break;
        }
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

// Left-aligned columns in the order of Row's fields. A width is a minimum: a longer cell is
// printed whole and pushes the rest of its line to the right, which is why each kind of run passes
// a referenceWidth that suits its own reference texts.
void printTable(const std::vector<Row>& rows, const char* bridgeHeading, int referenceWidth)
{
    // Each %-*s takes two arguments, an int width and then the string. The heading and the rows
    // must keep the same format, or the columns no longer line up.
    std::printf("%-64s %-28s %-*s %-10s %s\n", "figure", bridgeHeading, referenceWidth, "reference", "ratio", "target");
    for (const Row& row : rows)
        std::printf("%-64s %-28s %-*s %-10s %s\n", row.figure.c_str(), row.bridge.c_str(), referenceWidth,
                    row.reference.c_str(), row.ratio.c_str(), row.target.c_str());
}

// Idle bridges by the dozen, and a rack of live chains (`--many`).
void measureMany(const Settings& settings, const std::string& pass, const std::string& zam, std::vector<Row>& rows,
                 const Record& record)
{
    // roundTripSeconds doubles as the switch between a full and a quick run: its default of 20
    // gives 10 s per measure here, and the 4 that --quick sets gives 4 s.
    const double seconds = settings.roundTripSeconds >= 10.0 ? 10.0 : 4.0;
    std::fprintf(stderr, "tarvo_bench: 64 idle bridges...\n");
    // The baseline has to be taken before this function starts any bridge or sleep loop. It is
    // reported beside the other figures and not subtracted from them.
    const double nothing = machineCpu(seconds);
    const double optedIn = idleBridgesCpu(settings, 64, true, seconds);
    const double polling = idleBridgesCpu(settings, 64, false, seconds);
    const double loops = sleepLoopsCpu(settings, 64, seconds);
    // The measures return cores, and times 100 makes that percent of one core: 0.05 cores is 5 %,
    // and a load spread over several cores can exceed 100 %.
    record("idle_64_opted_in_cpu_percent", optedIn * 100);
    record("idle_64_polling_cpu_percent", polling * 100);
    record("idle_64_sleep_loops_cpu_percent", loops * 100);
    record("idle_machine_cpu_percent", nothing * 100);
    rows.push_back({"64 ready bridges, no input: opted in / polling", number(optedIn * 100) + " / " + number(polling * 100) + " %",
                    number(loops * 100) + " % (64 sleep loops); " + number(nothing * 100) + " % (machine, nothing)",
                    number(optedIn / polling), "<= 5 % opted in"});

    // A period is 128 frames at 48 kHz, about 2.67 ms, so 3750 periods last 10 s and 1500 last 4
    // s. That also sets the resolution: one missed period counts as about 26.7 per 100 000 in the
    // full run and 66.7 in the quick one.
    const std::uint64_t periods = settings.roundTripSeconds >= 10.0 ? 3750 : 1500;
    for (const int chains : {16, 32, 64}) {
        std::fprintf(stderr, "tarvo_bench: rack of %d pass-through chains...\n", chains);
        for (const auto mode : {tarvo::client::LiveMode::synchronous, tarvo::client::LiveMode::pipelined}) {
            // Without an isolation argument the rack uses the default RackIsolation, a bridge for
            // each chain. The group bridges further down pass theirs explicitly.
            const RackRun run = rackRun(settings, pass, chains, mode, periods);
            const bool sync = mode == tarvo::client::LiveMode::synchronous;
            // The stem of this run's JSON keys, such as "rack_16_sync" followed by "_cpu_percent".
            // Chain count and mode both have to be in it, or runs of the loop would write the same
            // key twice.
            const std::string key = "rack_" + std::to_string(chains) + (sync ? "_sync" : "_pipelined");
            record((key + "_cpu_percent").c_str(), run.cores * 100);
            record((key + "_periods_missed_per_100k").c_str(), run.periodsMissedPer100k);
            record((key + "_chain_misses_per_100k").c_str(), run.chainMissesPer100k);
            rows.push_back({"rack, " + std::to_string(chains) + " pass-through chains, " + (sync ? "sync" : "pipelined"),
                            number(run.cores * 100) + " % CPU",
                            number(run.periodsMissedPer100k) + " periods / " + number(run.chainMissesPer100k)
                                + " chain blocks missed per 100k",
                            "", ""});
        }
    }
    // What the machine itself does to a thread woken every period.
    const double stalls = clockStallsPer100k(periods);
    // Context for the missed periods above: no chain runs here, so lateness comes from the machine
    // alone. The threshold of 60 % of a 2.67 ms period is 1.6 ms.
    record("clock_stalls_per_100k", stalls);
    rows.push_back({"the machine's own stalls: a bare clock thread late by 60 % of a period",
                    number(stalls) + " per 100k periods", "", "", ""});
    // 64 chains in group bridges, beside the same chains in one thread.
    const double oneThread = inProcessChainsCpu(pass, 64, periods);
    // oneThread is measured back to back, without the clock's wake-ups, and is the reference that
    // both grouping runs below are compared with, so it must be known before that loop.
    record("rack_64_one_thread_cpu_percent", oneThread * 100);
    rows.push_back({"64 pass-through chains in one thread, in-process", number(oneThread * 100) + " % CPU", "", "", ""});
    // One way of sharing bridges, with its texts: `name` goes into the progress line and the
    // table, `key` into the JSON keys, so rewording a name leaves the recorded figures comparable.
    struct Grouping {
        const char* name;
        const char* key;
        tarvo::client::RackIsolation isolation;
        const char* target;
    };
    tarvo::client::RackIsolation together, eights;
    // parseIsolation fills its second argument. Both settings must be parsed before the list below
    // copies them into its Grouping entries, and `together` is used once more for the zam chains.
    tarvo::client::parseIsolation("together", together);
    tarvo::client::parseIsolation("8", eights);
    for (const Grouping& grouping : {Grouping{"together", "together", together, "<= 15 % beyond one thread"},
                                     Grouping{"in groups of 8", "groups_of_8", eights, "<= 30 % beyond one thread"}}) {
        std::fprintf(stderr, "tarvo_bench: rack of 64 pass-through chains %s...\n", grouping.name);
        for (const auto mode : {tarvo::client::LiveMode::synchronous, tarvo::client::LiveMode::pipelined}) {
            const RackRun run = rackRun(settings, pass, 64, mode, periods, grouping.isolation);
            const bool sync = mode == tarvo::client::LiveMode::synchronous;
            const std::string key = std::string("rack_64_") + grouping.key + (sync ? "_sync" : "_pipelined");
            record((key + "_cpu_percent").c_str(), run.cores * 100);
            // A difference in percentage points of one core, not a relative overhead: 0.40 cores
            // against 0.30 in one thread gives 10, although that is a third more work. The table's
            // ratio column shows the same difference.
            record((key + "_beyond_one_thread_percent").c_str(), (run.cores - oneThread) * 100);
            record((key + "_periods_missed_per_100k").c_str(), run.periodsMissedPer100k);
            rows.push_back({"rack, 64 pass-through chains " + std::string(grouping.name) + ", " + (sync ? "sync" : "pipelined"),
                            number(run.cores * 100) + " % CPU, " + number(run.periodsMissedPer100k) + " missed/100k",
                            number(oneThread * 100) + " % (one thread)", "+" + number((run.cores - oneThread) * 100) + " %",
                            grouping.target});
        }
    }
    // As many zam chains as this machine carries in real time in one thread:
    // each in a bridge of its own, and all in one group bridge.
    for (const int chains : {2, 4, 8}) {
        std::fprintf(stderr, "tarvo_bench: rack of %d zam chains...\n", chains);
        // Four runs of the same chains and periods: a bridge per chain, one group bridge,
        // in-process back to back, and in-process woken by the clock. Both racks are pipelined, so
        // the two rows below differ in isolation and not in mode.
        const RackRun run = rackRun(settings, zam, chains, tarvo::client::LiveMode::pipelined, periods);
        const RackRun grouped = rackRun(settings, zam, chains, tarvo::client::LiveMode::pipelined, periods, together);
        const double inProcess = inProcessChainsCpu(zam, chains, periods);
        const double paced = inProcessChainsCpu(zam, chains, periods, true);
        const std::string key = "rack_zam_" + std::to_string(chains);
        record((key + "_in_process_paced_cpu_percent").c_str(), paced * 100);
        record((key + "_cpu_percent").c_str(), run.cores * 100);
        record((key + "_together_cpu_percent").c_str(), grouped.cores * 100);
        record((key + "_in_process_cpu_percent").c_str(), inProcess * 100);
        record((key + "_periods_missed_per_100k").c_str(), run.periodsMissedPer100k);
        record((key + "_together_periods_missed_per_100k").c_str(), grouped.periodsMissedPer100k);
        // The last figure is again a difference in points of one core, unlike the relative
        // overheads of the row that follows.
        rows.push_back({"rack, " + std::to_string(chains) + " zam chains, pipelined",
                        number(run.cores * 100) + " % CPU, " + number(run.periodsMissedPer100k) + " missed/100k",
                        number(inProcess * 100) + " % (in-process, one thread)",
                        "+" + number((run.cores - inProcess) * 100) + " %", ""});
        // Two relative overheads of the group bridge, first against the bare work and then against
        // the same work with a wake-up every period. With 0.55 cores grouped, 0.50 back to back
        // and 0.52 paced, the row reads +10 / +5.77 %.
        rows.push_back({"rack, " + std::to_string(chains) + " zam chains together, pipelined",
                        number(grouped.cores * 100) + " % CPU, " + number(grouped.periodsMissedPer100k) + " missed/100k",
                        number(inProcess * 100) + " % back to back; " + number(paced * 100) + " % paced by the clock",
                        "+" + number((grouped.cores / inProcess - 1.0) * 100) + " / +" +
                            number((grouped.cores / paced - 1.0) * 100) + " %",
                        "overhead <= 10 %"});
    }
#ifdef TARVO_BENCH_CRASH_BUNDLE
    std::fprintf(stderr, "tarvo_bench: a crash in a group of 8...\n");
    const std::string crashing = settings.workDir + "/bench_crashing.json";
    // The temporary stream is closed at the end of this statement, so the job is completely on
    // disk before the rack reads it. The macro must expand to a string literal and goes into the
    // JSON unescaped, so the path must hold no quote or backslash.
    std::ofstream(crashing) << R"({"fx_chain": [{"type": "vst3", "path": ")" << TARVO_BENCH_CRASH_BUNDLE << R"("}]})";
    const std::vector<double> recovery = groupCrashRecoveryMs(settings, crashing, 5);
    // No figures come back when the rack never got going. Then max_element would return end(),
    // which must not be dereferenced, so neither the keys nor the row are written.
    if (!recovery.empty()) {
        const Percentiles spread = percentilesOf(recovery);
        const double worst = *std::max_element(recovery.begin(), recovery.end());
        record("group_crash_recovery_median_ms", spread.median);
        record("group_crash_recovery_max_ms", worst);
        rows.push_back({"crash in a group of 8: the other seven wet again", number(spread.median) + " / " + number(worst) +
                            " ms (median / worst of " + std::to_string(recovery.size()) + ")",
                        "", "", "<= 100 ms"});
    }
#endif
}

}  // namespace

// Runs either as a reference child, as one chosen part, or as the full set of figures. Progress
// goes to stderr and the table to stdout, so the table can be redirected by itself. Apart from the
// child and usage exits, each path ends in finish().
int main(int argc, char** argv)
{
    // This has to come before the argument count is checked: a child started with just "spin" has
    // argc 2 and would otherwise print the usage text and exit.
    if (argc >= 2 && (std::strcmp(argv[1], "pingpong") == 0 || std::strcmp(argv[1], "sleeploop") == 0
                      || std::strcmp(argv[1], "spin") == 0))
        return runReferenceChild(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: tarvo_bench <tarvo_bridge> <alloc_count_shim.so> [--quick] [--busy] [--json FILE]\n");
        return 1;
    }
    Settings settings;
    // The program starts itself again through this path for the reference children, so it is made
    // absolute and no longer depends on the current folder.
    settings.benchPath = std::filesystem::absolute(argv[0]).string();
    settings.bridgePath = argv[1];
    // An absolute path also matters for a preload: the dynamic loader looks up a name without a
    // slash in the library folders, not in the current one.
    settings.shimPath = std::filesystem::absolute(argv[2]).string();
    settings.workDir = std::filesystem::temp_directory_path().string();
    // Relative to the folder the run is started from. An ofstream creates the file but no folders,
    // so the default needs a bench folder there.
    std::string jsonPath = "bench/results.json";
    bool many = false;
    bool parameters = false;
    bool lv2 = false;
    bool midi = false;
    std::string windowsBridge;
    // Options may come in any order after the two paths, and unknown ones are skipped. --wine and
    // --json take the next argument as their value; given last, without one, they have no effect.
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            settings.roundTripSeconds = 4.0;
            settings.throughputSeconds = 10.0;
        } else if (std::strcmp(argv[i], "--busy") == 0) {
            settings.busy = true;
        } else if (std::strcmp(argv[i], "--many") == 0) {
            many = true;
        } else if (std::strcmp(argv[i], "--parameters") == 0) {
            parameters = true;
        } else if (std::strcmp(argv[i], "--lv2") == 0) {
            lv2 = true;
        } else if (std::strcmp(argv[i], "--midi") == 0) {
            midi = true;
        } else if (std::strcmp(argv[i], "--wine") == 0 && i + 1 < argc) {
            windowsBridge = argv[++i];
        } else if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
            jsonPath = argv[++i];
        }
    }
    // The engine's own waits end on time too, as the bridge's do.
    const tarvo::TimerSetting timer = tarvo::raiseTimerResolution();
    // Both job files are written for every kind of run, including the parts that don't use them,
    // and finish() removes both.
    const std::string pass = passThroughJob(settings);
    const std::string zam = zamJob(settings);
    std::vector<Row> rows;
    std::ostringstream json;
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    // Opens the JSON object by hand. The date is UTC, as its Z says, and gmtime's shared buffer
    // has already been copied into `date`.
    json << "{\n  \"machine\": \"" << machine() << "\",\n  \"date\": \"" << date << "\",\n";
    // Each figure ends in a comma, so the object is valid only once a last member without one has
    // been added: endPart does that for a part, the "busy" line for the full run. Values carry the
    // stream's default six significant digits.
    auto record = [&](const char* key, double value) { json << "  \"" << key << "\": " << value << ",\n"; };
    // Shared ending of the part runs and the full run: it deletes the job files, undoes
    // raiseTimerResolution, and shuts JUCE down last. Nothing that needs a job or a plug-in may
    // run after it.
    auto finish = [&] {
        std::remove(pass.c_str());
        std::remove(zam.c_str());
        tarvo::restoreTimerResolution(timer);
        tarvo::shutdownJuce();
    };

    // A run of one part only: its table, its own JSON file.
    auto endPart = [&](const char* key, const char* heading, int referenceWidth) {
        // The part's name doubles as the member without a comma that closes the object, so no
        // record() may follow it.
        json << "  \"" << key << "\": true\n}\n";
        printTable(rows, heading, referenceWidth);
        std::printf("(%s)\n", machine().c_str());
        std::ofstream(jsonPath) << json.str();
        finish();
        return 0;
    };
    // Each part returns, so when several part options are given the first in this order wins:
    // wine, many, parameters, lv2, midi. --quick still shortens the parts that look at its
    // durations.
    if (!windowsBridge.empty()) {
        measureWine(settings, windowsBridge, rows, record);
        return endPart("wine", "Wine bridge", 24);
    }
    if (many) {
        measureMany(settings, pass, zam, rows, record);
        return endPart("many", "bridges", 56);
    }
    if (parameters) {
        measureParameters(settings, zam, rows, record);
        return endPart("parameters", "bridge", 40);
    }
    if (lv2) {
        measureLv2(settings, rows, record);
        return endPart("lv2", "LV2", 24);
    }
    if (midi) {
        measureMidi(settings, rows, record);
        return endPart("midi", "bridge", 32);
    }

    std::fprintf(stderr, "tarvo_bench: futex floor...\n");
    // Measured before the burners start, so with --busy the round trips under load are still
    // divided by the floor of a machine without them.
    const Percentiles floor = futexFloor(settings, 2000);
    record("futex_floor_median_ms", floor.median);
    record("futex_floor_p99_ms", floor.p99);

    std::vector<tarvo::ChildProcess> burners;
    if (settings.busy)
        for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) {
            // The entry is created first and then filled in place by spawnChild. One burner per
            // hardware thread keeps every core occupied; if hardware_concurrency reports 0, none
            // is started.
            burners.emplace_back();
            tarvo::spawnChild(burners.back(), settings.benchPath, {"spin"});
        }
    std::fprintf(stderr, "tarvo_bench: paced round trips (%.0f s each)...\n", settings.roundTripSeconds);
    const Percentiles signalling = pacedRoundTrip(settings, true);
    const Percentiles polling = pacedRoundTrip(settings, false);
    // The burners loop for ever, so they end only by being killed; the wait then collects the exit
    // before the handle is closed. They must be gone before the timer, idle and throughput figures
    // below, which are meant for an unloaded machine.
    for (tarvo::ChildProcess& burner : burners) {
        tarvo::killChild(burner);
        tarvo::ChildExit exit;
        tarvo::waitChild(burner, 10000, exit);
        tarvo::closeChild(burner);
    }
    record("round_trip_signalling_median_ms", signalling.median);
    record("round_trip_signalling_p99_ms", signalling.p99);
    record("round_trip_polling_median_ms", polling.median);
    record("round_trip_polling_p99_ms", polling.p99);
    rows.push_back({"round trip, signalling engine: median", number(signalling.median) + " ms",
                    number(floor.median) + " ms (futex floor)", number(signalling.median / floor.median), "<= 3"});
    rows.push_back({"round trip, signalling engine: p99", number(signalling.p99) + " ms", "", "", "<= 0.25 ms"});
    // 3000 sleeps of 1 ms take at least 3 s. This is the yardstick for the polling engine, whose
    // waits also depend on how late a sleep ends.
    const Percentiles late = timerLateness(3000);
    record("timer_late_median_ms", late.median);
    record("timer_late_p99_ms", late.p99);
    rows.push_back({"round trip, polling engine: median / p99", number(polling.median) + " / " + number(polling.p99) + " ms",
                    "late 1 ms sleep: " + number(late.median) + " / " + number(late.p99) + " ms", "", "<= 0.6 / 1.3 ms"});

    std::fprintf(stderr, "tarvo_bench: idle CPU...\n");
    const double idleSeconds = settings.roundTripSeconds >= 10.0 ? 10.0 : 4.0;
    const double idle = idleBridgeCpu(settings, idleSeconds);
    const double sleepLoop = sleepLoopCpu(settings, idleSeconds);
    record("idle_cpu_percent", idle * 100);
    record("sleep_loop_cpu_percent", sleepLoop * 100);
    // The ratio compares two CPU shares: 0.6 % for the bridge against 0.5 % for the sleep loop is
    // 1.2, just within the target.
    rows.push_back({"CPU of a ready bridge with no input", number(idle * 100) + " %",
                    number(sleepLoop * 100) + " % (1 ms sleep loop)", number(idle / sleepLoop), "<= 1.2"});

    std::fprintf(stderr, "tarvo_bench: throughput...\n");
    const Throughput passThroughput = throughput(settings, pass);
    // The best of three runs of each side: a noisy machine only ever slows one down.
    Throughput zamThroughput;
    // The maxima are kept separately, so the two speeds may come from different runs: in-process
    // 40, 42, 41 and bridge 39, 40, 41 give 41 / 42, about 0.976. bridgeCpuPerBlockUs is not
    // carried over and stays 0 in zamThroughput, so don't report it from there.
    for (int run = 0; run < 3; ++run) {
        const Throughput one = throughput(settings, zam);
        zamThroughput.inProcessSpeed = std::max(zamThroughput.inProcessSpeed, one.inProcessSpeed);
        zamThroughput.bridgeSpeed = std::max(zamThroughput.bridgeSpeed, one.bridgeSpeed);
    }
    record("pass_through_cpu_per_block_us", passThroughput.bridgeCpuPerBlockUs);
    record("pass_through_in_process_speed", passThroughput.inProcessSpeed);
    record("pass_through_bridge_speed", passThroughput.bridgeSpeed);
    record("zam_in_process_speed", zamThroughput.inProcessSpeed);
    record("zam_bridge_speed", zamThroughput.bridgeSpeed);
    const double syscall = systemCallMicros();
    record("system_call_us", syscall);
    // The ratio expresses the bridge's CPU per block in system calls: 1.5 us against 0.5 us per
    // call is 3.
    rows.push_back({"bridge CPU per pass-through block", number(passThroughput.bridgeCpuPerBlockUs) + " us",
                    number(syscall) + " us (one system call)", number(passThroughput.bridgeCpuPerBlockUs / syscall),
                    "<= 2 us"});
    // number()'s default of three significant digits would print a speed of 1234 as 1.23e+03;
    // "%.0f" keeps it readable.
    rows.push_back({"pass-through speed (x real time)", number(passThroughput.bridgeSpeed, "%.0f"),
                    number(passThroughput.inProcessSpeed, "%.0f") + " (in-process)", "", ""});
    rows.push_back({"zam chain speed (x real time)", number(zamThroughput.bridgeSpeed, "%.1f"),
                    number(zamThroughput.inProcessSpeed, "%.1f") + " (in-process)",
                    number(zamThroughput.bridgeSpeed / zamThroughput.inProcessSpeed), ">= 0.97"});

    std::fprintf(stderr, "tarvo_bench: allocations...\n");
    const double passAllocations = allocationsPerBlock(settings, pass);
    const double zamAllocations = allocationsPerBlock(settings, zam);
    record("allocations_per_block_pass_through", passAllocations);
    record("allocations_per_block_zam", zamAllocations);
    rows.push_back({"heap allocations per block, pass-through / zam", number(passAllocations) + " / " + number(zamAllocations),
                    "", "", "0 / 0"});

    std::fprintf(stderr, "tarvo_bench: start to ready...\n");
    const double passStart = startToReady(settings, pass, 7);
    const double zamStart = startToReady(settings, zam, 7);
    record("start_to_ready_pass_through_ms", passStart);
    record("start_to_ready_zam_ms", zamStart);
    rows.push_back({"start -> ready, pass-through / zam (median of 7)", number(passStart) + " / " + number(zamStart) + " ms",
                    "", "", "<= 15 / 40 ms"});

    std::fprintf(stderr, "tarvo_bench: live chain...\n");
    // 20000 blocks of 128 frames take about 53 s and 4000 about 11 s, for each mode and each load.
    // One miss therefore shows as 5 per 100 000 in the full run and 25 in the quick one.
    const std::uint64_t liveBlocks = settings.roundTripSeconds >= 10.0 ? 20000 : 4000;
    // The loaded pass is part of every full run, whether or not --busy was given; that option
    // loads just the round trips, and its burners have ended by now. Each pass stops its own
    // burners before it records anything, so the crash and CPU figures after the loop run without
    // them.
    for (const bool busy : {false, true}) {
        std::vector<tarvo::ChildProcess> spinning;
        if (busy)
            for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) {
                spinning.emplace_back();
                tarvo::spawnChild(spinning.back(), settings.benchPath, {"spin"});
            }
        const double syncMisses = liveMissesPer100k(settings, zam, tarvo::client::LiveMode::synchronous, liveBlocks);
        const double pipelinedMisses = liveMissesPer100k(settings, zam, tarvo::client::LiveMode::pipelined, liveBlocks);
        for (tarvo::ChildProcess& burner : spinning) {
            tarvo::killChild(burner);
            tarvo::ChildExit exit;
            tarvo::waitChild(burner, 10000, exit);
            tarvo::closeChild(burner);
        }
        // The load is part of the key, as both passes write into the same JSON object. Only the
        // unloaded pass has a target in its row.
        record(busy ? "live_sync_misses_per_100k_busy" : "live_sync_misses_per_100k", syncMisses);
        record(busy ? "live_pipelined_misses_per_100k_busy" : "live_pipelined_misses_per_100k", pipelinedMisses);
        rows.push_back({std::string("live zam chain, misses per 100 000 blocks, sync / pipelined") + (busy ? ", cores busy" : ""),
                        number(syncMisses) + " / " + number(pipelinedMisses),
                        "over " + std::to_string(liveBlocks) + " blocks of 128 at 48 kHz", "", busy ? "" : "0 sync"});
    }
    const Percentiles recovery = crashToWet(settings, zam, 10);
    record("live_crash_to_wet_median_ms", recovery.median);
    record("live_crash_to_wet_p99_ms", recovery.p99);
    rows.push_back({"live zam chain, crash -> wet again: median / worst of 10", number(recovery.median) + " / " + number(recovery.p99) + " ms",
                    "", "", "<= 100 ms"});
    // Half the live blocks, so 10000 or 2000. Both results are CPU of engine and bridge together
    // at the same pacing, so their ratio is what a live chain costs over a bare session.
    const LiveCpu liveCpu = liveCpuPerBlock(settings, pass, liveBlocks / 2);
    record("live_cpu_per_block_us", liveCpu.liveUs);
    record("bare_cpu_per_block_us", liveCpu.bareUs);
    rows.push_back({"CPU per block (engine + bridge), live chain", number(liveCpu.liveUs) + " us",
                    number(liveCpu.bareUs) + " us (bare session, same pacing)", number(liveCpu.liveUs / liveCpu.bareUs), ""});

    const double parentGone = parentGoneExit(settings);
    record("parent_killed_noticed_ms", parentGone);
    rows.push_back({"engine killed -> bridge notices", number(parentGone) + " ms", "", "", ""});
    // The last member, without a comma, closes the object, so new figures must be recorded above
    // it. It tells whether the round trips ran under load and says nothing about the live figures,
    // which exist for both cases.
    json << "  \"busy\": " << (settings.busy ? "true" : "false") << "\n}\n";

    printTable(rows, "bridge", 30);
    std::printf("(%s%s)\n", machine().c_str(), settings.busy ? "; round trips with every core busy" : "");
    // The temporary stream writes and closes the file within this statement, replacing the results
    // of an earlier run at the same path.
    std::ofstream(jsonPath) << json.str();
    finish();
    return 0;
}

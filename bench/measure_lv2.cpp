// LV2 beside VST3 (`--lv2`): zam-plugins' chain in each format through the
// bridge, and tarvo_scan over every LV2 bundle the machine has, cold and
// from its cache.
#include "bench.h"

#include "platform/engine_side.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

namespace tarvo::bench {

namespace {

// The best of three: a noisy machine only ever slows a run down.
double bestBridgeSpeed(const Settings& settings, const std::string& job)
{
    double best = 0.0;
    for (int run = 0; run < 3; ++run)
        best = std::max(best, throughput(settings, job).bridgeSpeed);
    return best;
}

// Wall time of one tarvo_scan run over `paths`, in seconds; negative when
// it did not end well (a bundle that fails is a scan that ended well).
double scanSeconds(const std::string& scanner, const std::vector<std::string>& arguments)
{
    ChildProcess scan;
    SpawnExtras quiet;
    quiet.discardOutput = true;  // its table: nobody reads it
    const auto start = std::chrono::steady_clock::now();
    if (!spawnChild(scan, scanner, arguments, quiet))
        return -1.0;
    ChildExit exit;
    const bool ended = waitChild(scan, 600000, exit);
    if (!ended) {
        killChild(scan);
        waitChild(scan, -1, exit);
    }
    closeChild(scan);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ended && (exit.exitCode == 0 || exit.exitCode == 2) ? seconds : -1.0;
}

}  // namespace

void measureLv2(const Settings& settings, std::vector<Row>& rows, const Record& record)
{
    const std::string vst3 = writeJob(settings, "bench_zam_vst3.json",
                                      R"({"fx_chain": [{"type": "vst3", "path": "/usr/lib/vst3/ZamCompX2.vst3"},
                                                       {"type": "vst3", "path": "/usr/lib/vst3/ZaMaximX2.vst3"}]})");
    const std::string lv2 = writeJob(settings, "bench_zam_lv2.json",
                                     R"({"fx_chain": [{"type": "lv2", "path": "urn:zamaudio:ZamCompX2"},
                                                      {"type": "lv2", "path": "urn:zamaudio:ZaMaximX2"}]})");
    std::fprintf(stderr, "tarvo_bench: the zam chain as VST3 and as LV2...\n");
    const double vst3Speed = bestBridgeSpeed(settings, vst3);
    const double lv2Speed = bestBridgeSpeed(settings, lv2);
    record("zam_vst3_bridge_speed", vst3Speed);
    record("zam_lv2_bridge_speed", lv2Speed);
    rows.push_back({"zam chain (ZamCompX2, ZaMaximX2), x real time", number(lv2Speed, "%.1f") + " (LV2)",
                    number(vst3Speed, "%.1f") + " (VST3)", number(lv2Speed / vst3Speed), "say it"});

    // Every LV2 folder's bundles, as a scan without paths finds them.
    const std::string scanner =
        (std::filesystem::path(settings.bridgePath).parent_path() / "tarvo_scan").string();
    const std::string cache = settings.workDir + "/bench_lv2_scan.json";
    std::vector<std::string> arguments;
    for (const char* folder : {"/usr/lib/lv2", "/usr/local/lib/lv2", "/usr/lib/x86_64-linux-gnu/lv2"})
        if (std::filesystem::is_directory(folder))
            arguments.push_back(folder);
    std::size_t bundles = 0;
    for (const std::string& folder : arguments)
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            bundles += entry.path().extension() == ".lv2" ? 1 : 0;
    arguments.insert(arguments.end(), {"--cache", cache, "--jobs", "2", "--json", settings.workDir + "/bench_lv2_scan_out.json"});
    std::filesystem::remove(cache);
    std::fprintf(stderr, "tarvo_bench: tarvo_scan over %zu LV2 bundles, cold and cached...\n", bundles);
    const double cold = scanSeconds(scanner, arguments);
    const double cached = scanSeconds(scanner, arguments);
    std::filesystem::remove(cache);
    std::filesystem::remove(settings.workDir + "/bench_lv2_scan_out.json");
    record("lv2_bundles", static_cast<double>(bundles));
    record("lv2_scan_cold_seconds", cold);
    record("lv2_scan_cached_seconds", cached);
    rows.push_back({"tarvo_scan, " + std::to_string(bundles) + " LV2 bundles, --jobs 2: cold / cached",
                    number(cold) + " / " + number(cached) + " s", "", number(cached / cold), "say it"});
}

}  // namespace tarvo::bench

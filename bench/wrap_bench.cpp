// tarvo_wrap_bench: the LV2 wrapper's figures beside their references.
//   tarvo_wrap_bench <tarvo_wrap> <tarvo_bridge> <tarvo_render> <zam_chain.json> [--quick] [--json FILE]
// 1. A file through ffmpeg's lv2 filter and the wrapped zam chain, against
//    tarvo_render of the same chain (× real time, best of three each).
// 2. One run of the wrapped ZamCompX2 at 64, 128 and 256 frames in a host
//    that runs whole blocks (no gathering), against the bridge's own round
//    trip (processLive on a live chain of the same plug-in and block size):
//    the cost the wrapper adds. Both free-wheel, so that every block is the
//    chain's own (a late block would end its wait at the deadline), and
//    they take turns, the best of five rounds each.
// A program of its own: the test host it uses is built on Debian's lilv,
// which JUCE (in the main benchmark) carries a copy of.
#include "bridge_support.h"
#include "environment_setting.h"
#include "lv2_test_host.h"
#include "ffmpeg_uri.h"

#include "client/live_chain.h"
#include "platform/engine_side.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace tarvo;
using namespace tarvo::testing_support;

struct Figures {
    std::vector<std::pair<std::string, double>> values;
    void record(const std::string& name, double value)
    {
        values.emplace_back(name, value);
    }
};

double secondsOf(const std::function<void()>& work)
{
    const std::int64_t start = steadyNanos();
    work();
    return static_cast<double>(steadyNanos() - start) / 1e9;
}

// The URI tarvo_wrap made, from its line.
std::string wrapped(const std::string& wrap, const std::string& what, const std::string& folder)
{
    const BridgeRun run = runProgram(wrap, {what, "--dir", folder}, 300000);
    std::smatch found;
    const std::regex uri("\\((urn:tarvo:wrap:[0-9a-f]+),");
    if (run.exit.exitCode != 0 || !std::regex_search(run.output, found, uri)) {
        std::fprintf(stderr, "tarvo_wrap_bench: tarvo_wrap %s failed: %s\n", what.c_str(), run.output.c_str());
        std::exit(1);
    }
    return found[1];
}

// Mean microseconds of one run of `frames` through `run`, after a warm-up.
double meanRunMicros(std::uint32_t runs, const std::function<void()>& run)
{
    for (std::uint32_t i = 0; i < 200; ++i)
        run();
    const double seconds = secondsOf([&] {
        for (std::uint32_t i = 0; i < runs; ++i)
            run();
    });
    return seconds * 1e6 / runs;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: tarvo_wrap_bench <tarvo_wrap> <tarvo_bridge> <tarvo_render> <zam_chain.json> "
                             "[--quick] [--json FILE]\n");
        return 1;
    }
    const std::string wrap = argv[1], bridge = argv[2], render = argv[3], zamChain = argv[4];
    bool quick = false;
    std::string jsonPath;
    for (int i = 5; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc)
            jsonPath = argv[++i];
    }
    TempDir dir;
    const std::string folder = (dir.path / "lv2").string();
    const EnvironmentSetting lv2Path("LV2_PATH", folder.c_str());
    Figures figures;

    // 1. A file through ffmpeg and the wrapped chain, against tarvo_render.
    const double fileSeconds = quick ? 10.0 : 60.0;
    const std::string chainUri = wrapped(wrap, zamChain, folder);
    const std::string in = (dir.path / "in.wav").string();
    runProgram("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "anoisesrc=d=" + std::to_string(static_cast<int>(fileSeconds)) + ":c=pink:a=0.3",
                                   "-ac", "2", "-ar", "48000", "-c:a", "pcm_f32le", "-y", in});
    double ffmpegBest = 1e9, renderBest = 1e9;
    for (int round = 0; round < 3; ++round) {
        ffmpegBest = std::min(ffmpegBest, secondsOf([&] {
            const BridgeRun run = runProgram("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-i", in, "-af",
                                                                 "lv2=p=" + ffmpegUri(chainUri), "-c:a", "pcm_f32le",
                                                                 "-y", (dir.path / "ffmpeg.wav").string()}, 600000);
            if (run.exit.exitCode != 0)
                std::fprintf(stderr, "tarvo_wrap_bench: ffmpeg failed\n");
        }));
        renderBest = std::min(renderBest, secondsOf([&] {
            runProgram(render, {zamChain, in, (dir.path / "render.wav").string(), "--quiet", "--bridge", bridge}, 600000);
        }));
    }
    std::printf("%-62s %-14s %-14s %s\n", "figure", "wrapper", "reference", "ratio");
    std::printf("%-62s %-14.1f %-14.1f %.2f\n", "the zam chain over a file, x real time (ffmpeg | tarvo_render)",
                fileSeconds / ffmpegBest, fileSeconds / renderBest, renderBest / ffmpegBest);
    figures.record("file_ffmpeg_wrapped_x_realtime", fileSeconds / ffmpegBest);
    figures.record("file_tarvo_render_x_realtime", fileSeconds / renderBest);

    // 2. One run, against the bridge's own round trip.
    const std::string pluginUri = wrapped(wrap, "/usr/lib/vst3/ZamCompX2.vst3", folder);
    const std::string job = dir.write("comp.json", R"({"fx_chain": [{"type": "vst3", "path": "/usr/lib/vst3/ZamCompX2.vst3"}]})");
    const std::uint32_t runs = quick ? 1000 : 5000;
    for (const std::uint32_t frames : {64u, 128u, 256u}) {
        std::vector<float> left(frames, 0.1f), right(frames, -0.1f), outLeft(frames), outRight(frames);

        Lv2TestHost host;
        HostOffer offer;
        offer.nominalLength = offer.minLength = offer.maxLength = frames;
        offer.fixedLength = true;
        std::string error;
        if (!openHost(host, pluginUri, offer, error)) {
            std::fprintf(stderr, "tarvo_wrap_bench: %s\n", error.c_str());
            return 1;
        }
        activateHost(host);
        setControl(host, "freewheel", 1.0f);
        lilv_instance_connect_port(host.instance, host.ports.at("in_l"), left.data());
        lilv_instance_connect_port(host.instance, host.ports.at("in_r"), right.data());
        lilv_instance_connect_port(host.instance, host.ports.at("out_l"), outLeft.data());
        lilv_instance_connect_port(host.instance, host.ports.at("out_r"), outRight.data());
        client::LiveOptions options;
        options.bridgePath = bridge;
        options.jobPath = job;
        options.blockSize = frames;
        client::LiveChainHandle chain = client::openLiveChain(options, error);
        while (chain != nullptr && client::readLiveStatus(*chain).state != client::LiveState::wet)
            sleepMilliseconds(5);
        client::setLiveFreewheel(*chain, true);
        // In turns, the best of five each: the machine's noise falls on both.
        double wrapper = 1e9, reference = 1e9;
        for (int round = 0; round < 5; ++round) {
            wrapper = std::min(wrapper, meanRunMicros(runs, [&] { lilv_instance_run(host.instance, frames); }));
            reference = std::min(reference, meanRunMicros(runs, [&] {
                client::processLive(*chain, left.data(), right.data(), outLeft.data(), outRight.data(), frames);
            }));
        }
        const client::LiveStatus status = client::readLiveStatus(*chain);
        chain.reset();
        closeHost(host);
        const std::string figure = "one run of " + std::to_string(frames) + " frames, us (wrapper | processLive)";
        std::printf("%-62s %-14.1f %-14.1f %.3f (goal <= 1.2)%s\n", figure.c_str(), wrapper, reference, wrapper / reference,
                    status.fallbackBlocks == 0 ? "" : " (the reference had fallback blocks)");
        figures.record("run_" + std::to_string(frames) + "_wrapper_us", wrapper);
        figures.record("run_" + std::to_string(frames) + "_process_live_us", reference);
    }

    if (!jsonPath.empty()) {
        std::ofstream json(jsonPath);
        json << "{\n";
        for (std::size_t i = 0; i < figures.values.size(); ++i)
            json << "  \"" << figures.values[i].first << "\": " << figures.values[i].second
                 << (i + 1 < figures.values.size() ? ",\n" : "\n");
        json << "}\n";
    }
    return 0;
}

// Throughput of the bridge, side by side with the same chain run in-process:
//   tarvo_bench <tarvo_bridge> [seconds-of-audio]
// For a pass-through job and a zam-plugins chain it prints, per chain, the
// in-process engine's speed, the bridge's round-trip speed and their ratio.
#include "client/tarvo_client.h"
#include "engine/juce_lifetime.h"
#include "engine/tarvo_engine.h"
#include "job/job_settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

constexpr std::uint32_t rate = 48000;
// At 48 kHz one block is 5.33 ms of audio.
constexpr std::uint32_t block = 256;

// Seconds the chain takes in this process. Each call hands over four blocks, so `blocks` has to be
// a multiple of 4: for 10 the loop would process 12 and the time would be too long for the audio
// counted. Main rounds accordingly.
double inProcessSeconds(const std::string& chainText, std::uint64_t blocks)
{
    tarvo::TarvoEngine engine = tarvo::createEngine();
    tarvo::setChain(engine, chainText);
    tarvo::prepare(engine, rate, block);
    std::vector<float> left(4 * block, 0.1f), right(4 * block, -0.1f);
    // Creating the engine, loading the chain and preparing it are left out of the time, as the
    // start of the bridge is in `bridgeSeconds`.
    const std::int64_t start = tarvo::steadyNanos();
    for (std::uint64_t done = 0; done < blocks; done += 4)
        tarvo::process(engine, left.data(), right.data(), 4 * block);
    const double seconds = static_cast<double>(tarvo::steadyNanos() - start) / 1e9;
    tarvo::destroyEngine(engine);
    return seconds;
}

// Seconds for the same audio through a bridge, or -1.0 when the session doesn't open; a measured
// time is not negative, so the caller tests for less than 0.
double bridgeSeconds(const std::string& bridgePath, const std::string& jobPath, std::uint64_t blocks)
{
    using namespace tarvo::client;
    SessionOptions options;
    options.bridgePath = bridgePath;
    options.jobPath = jobPath;
    options.block.sampleRate = rate;
    options.block.blockSize = block;
    Session session;
    if (!openSession(session, options))
        return -1.0;
    std::vector<float> left(block, 0.1f), right(block, -0.1f);
    std::uint64_t sent = 0, received = 0;
    const std::int64_t start = tarvo::steadyNanos();
    // Sending and receiving take turns without waiting for each other: the input is filled while
    // it has room, then every ready block is taken out, so a full output can't hold up the input
    // for good. `received` ends the loop, so blocks still inside the bridge are waited for.
    while (received < blocks) {
        bool moved = false;
        while (sent < blocks && inputRoom(session.block) > 0) {
            // Room is checked just before, as the result of the push is not looked at. The same
            // two buffers take the popped output, so later pushes send processed audio.
            pushBlock(session.block, left.data(), right.data(), block);
            ++sent;
            moved = true;
        }
        while (popBlock(session.block, left.data(), right.data(), block)) {
            ++received;
            moved = true;
        }
        // Reached only when neither direction moved. A longer sleep would be counted as the
        // bridge's time.
        if (!moved)
            tarvo::sleepMilliseconds(0);
    }
    const double seconds = static_cast<double>(tarvo::steadyNanos() - start) / 1e9;
    closeSession(session);
    return seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tarvo_bench <tarvo_bridge> [seconds-of-audio]\n");
        return 1;
    }
    const double audioSeconds = argc > 2 ? std::atof(argv[2]) : 20.0;
    // The cast comes first, so the division by 4 drops the remainder: 20 s are 3750 blocks, which
    // become 3748.
    const auto blocks = static_cast<std::uint64_t>(audioSeconds * rate / block) / 4 * 4;

    struct Chain {
        const char* name;
        const char* job;
    } chains[] = {
        {"pass-through", R"({"fx_chain": []})"},
        {"ZamCompX2+ZaMaximX2", R"({"fx_chain": [{"type": "vst3", "path": "/usr/lib/vst3/ZamCompX2.vst3"},
                                                 {"type": "vst3", "path": "/usr/lib/vst3/ZaMaximX2.vst3"}]})"},
    };
    std::printf("%-22s %14s %14s %8s   (%.0f s of 48 kHz stereo audio, %u-frame blocks)\n", "chain",
                "in-process x", "via bridge x", "ratio", audioSeconds, block);
    for (const Chain& chain : chains) {
        // Both sides get the same chain: the engine as text taken from the job, the bridge by way
        // of this file, which is closed before the session starts and removed once it has ended or
        // failed.
        const std::string jobPath = "/tmp/tarvo_bench_job.json";
        std::ofstream(jobPath) << chain.job;
        const double direct = inProcessSeconds(tarvo::extractChainText(chain.job), blocks);
        const double bridged = bridgeSeconds(argv[1], jobPath, blocks);
        std::remove(jobPath.c_str());
        if (bridged < 0) {
            std::fprintf(stderr, "tarvo_bench: the bridge did not start\n");
            return 1;
        }
        // Speeds are audio time over elapsed time, so their ratio is the times inverted: 20 s done
        // in 0.5 s directly and 0.625 s bridged print 40, 32 and 0.80.
        std::printf("%-22s %14.1f %14.1f %8.2f\n", chain.name, audioSeconds / direct, audioSeconds / bridged,
                    direct / bridged);
    }
    // Once, after the last in-process engine is destroyed.
    tarvo::shutdownJuce();
    return 0;
}

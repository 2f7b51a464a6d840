// tarvo_soak: a long run through the real bridge, checked block by block.
//   tarvo_soak <tarvo_bridge> [blocks per chain, default 1000000]
// Random audio through a pass-through chain and through the zam chain, with
// every ring counter starting just below 2^32 so that all of them wrap: no
// block lost, reordered or altered (pass-through bit for bit; the zam chain
// sample for sample against the same chain run in this process, one block
// at a time as the bridge runs it), every progress value exact, and the
// bridge's resident memory flat after warm-up.
#include "client/detail/session.h"
#include "engine/juce_lifetime.h"
#include "engine/tarvo_engine.h"
#include "job/job_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tarvo;

constexpr std::uint32_t frames = 256;

struct Result {
    std::uint64_t blocks = 0;
    std::uint64_t altered = 0;
    std::uint64_t progressWrong = 0;
    std::uint64_t reportsLost = 0;
    long rssWarmKb = 0;
    long rssEndKb = 0;
    double seconds = 0.0;
    bool ok = false;
};

long residentKb(std::uint32_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// One block of input and what must come back for it.
struct Expected {
    std::vector<float> left, right;
};

Result soak(const std::string& bridgePath, const std::string& jobText, std::uint64_t blocks)
{
    Result result;
    const std::string jobPath = (std::filesystem::temp_directory_path() / "tarvo_soak_job.json").string();
    std::ofstream(jobPath) << jobText;

    // The same chain in this process: the reference.
    TarvoEngine reference = createEngine();
    setChain(reference, extractChainText(jobText));
    prepare(reference, 48000, frames);

    client::SessionOptions options;
    options.bridgePath = bridgePath;
    options.jobPath = jobPath;
    options.block.sampleRate = 48000;
    options.block.blockSize = frames;
    // Halfway through, every counter wraps past 2^32.
    const auto counterStart = static_cast<std::uint32_t>(0x100000000ull - blocks / 2);
    // Resident memory is compared from here on: after 10 000 blocks, or a
    // tenth of a shorter run.
    const std::uint64_t warmUpBlocks = std::max<std::uint64_t>(1, std::min<std::uint64_t>(10000, blocks / 10));
    options.block.counterStart = counterStart;
    client::Session session;
    if (!client::openSession(session, options)) {
        std::fprintf(stderr, "tarvo_soak: the bridge did not start\n");
        return result;
    }
    const std::uint32_t pid = session.bridge.child.pid;

    std::mt19937 random(20261216);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<Expected> inFlight(16);
    std::vector<float> left(frames), right(frames);
    std::uint64_t sent = 0, received = 0, progressSeen = 0;
    const std::int64_t start = steadyNanos();
    // Reports are read after every block taken back, and no more than four
    // blocks are ever in flight: at most four entries wait unread (the ring
    // holds eight, and one eight behind counts as lost).
    auto readReports = [&] {
        ReportEntry entry;
        for (std::uint64_t lostBefore = session.reports.lost;
             client::nextReport(session.block, session.reports, entry); lostBefore = session.reports.lost) {
            // A lost entry (counted as such) still took its place in the count.
            progressSeen += session.reports.lost - lostBefore;
            if (entry.code != progressCode)
                continue;
            ++progressSeen;
            if (static_cast<std::uint32_t>(entry.value) != static_cast<std::uint32_t>(progressSeen * frames))
                ++result.progressWrong;
        }
    };
    while (received < blocks) {
        bool moved = false;
        while (client::popBlock(session.block, left.data(), right.data(), frames)) {
            const Expected& expected = inFlight[received % inFlight.size()];
            if (std::memcmp(left.data(), expected.left.data(), frames * sizeof(float)) != 0
                || std::memcmp(right.data(), expected.right.data(), frames * sizeof(float)) != 0)
                ++result.altered;
            ++received;
            moved = true;
            readReports();
            if (received == warmUpBlocks)
                result.rssWarmKb = residentKb(pid);
            if (received % 100000 == 0)
                std::fprintf(stderr, "tarvo_soak: %llu blocks\n", static_cast<unsigned long long>(received));
        }
        bool posted = false;
        while (sent < blocks && sent - received < inputSlotCount && client::inputRoom(session.block) > 0) {
            Expected& expected = inFlight[sent % inFlight.size()];
            for (std::uint32_t i = 0; i < frames; ++i) {
                left[i] = noise(random);
                right[i] = noise(random);
            }
            client::pushBlock(session.block, left.data(), right.data(), frames, false);
            expected.left = left;
            expected.right = right;
            process(reference, expected.left.data(), expected.right.data(), frames);
            ++sent;
            posted = true;
        }
        if (posted)
            client::wakeBridge(session.block);
        if (!moved && !posted)
            client::waitForOutput(session.block, 100);
    }
    result.seconds = static_cast<double>(steadyNanos() - start) / 1e9;
    sleepMilliseconds(50);
    readReports();
    result.rssEndKb = residentKb(pid);
    result.reportsLost = session.reports.lost;
    result.blocks = received;
    const bool wrapped = loadWord(session.block.mapping.view, HeaderWord::inRead) < counterStart;
    const ChildExit exit = client::closeSession(session);
    destroyEngine(reference);
    std::remove(jobPath.c_str());
    result.ok = wrapped && exit.exited && exit.exitCode == 0 && result.altered == 0 && result.progressWrong == 0
             && result.reportsLost == 0 && progressSeen == blocks
             && result.rssEndKb - result.rssWarmKb <= 1024;
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tarvo_soak <tarvo_bridge> [blocks per chain]\n");
        return 1;
    }
    const std::uint64_t blocks = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    // At least 2, so that the counters, started half the run below 2^32, wrap.
    if (blocks < 2 || blocks > 0x100000000ull) {
        std::fprintf(stderr, "tarvo_soak: blocks per chain must be 2..4294967296\n");
        return 1;
    }
    struct Chain {
        const char* name;
        const char* job;
    } chains[] = {
        {"pass-through", R"({"fx_chain": []})"},
        {"ZamCompX2+ZaMaximX2", R"({"fx_chain": [{"type": "vst3", "path": "/usr/lib/vst3/ZamCompX2.vst3"},
                                                 {"type": "vst3", "path": "/usr/lib/vst3/ZaMaximX2.vst3"}]})"},
    };
    bool allOk = true;
    std::printf("%-22s %10s %8s %10s %8s %12s %12s %9s %s\n", "chain", "blocks", "altered", "progress!", "lost",
                "RSS warm kB", "RSS end kB", "seconds", "verdict");
    for (const Chain& chain : chains) {
        const Result r = soak(argv[1], chain.job, blocks);
        std::printf("%-22s %10llu %8llu %10llu %8llu %12ld %12ld %9.1f %s\n", chain.name,
                    static_cast<unsigned long long>(r.blocks), static_cast<unsigned long long>(r.altered),
                    static_cast<unsigned long long>(r.progressWrong), static_cast<unsigned long long>(r.reportsLost),
                    r.rssWarmKb, r.rssEndKb, r.seconds, r.ok ? "ok" : "FAILED");
        allOk = allOk && r.ok;
    }
    shutdownJuce();
    return allOk ? 0 : 1;
}

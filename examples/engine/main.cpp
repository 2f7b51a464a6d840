// An engine's two ways through a chain with the client library, checked
// against each other:
//   render_tone [TARVO_BRIDGE [JOB.json]]
// - renderOffline: a whole generated tone in, the whole output back,
//   latency compensated;
// - a session: the same tone streamed block by block, as an engine's own
//   loop would, the latency read from the bridge's report.
// Both must give the same samples; through a chain with no plug-in (the
// default job, pass_through.json) they must give the tone itself. Exits 0
// when they do.
#include <client/tarvo_client.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace {

using namespace tarvo::client;

constexpr std::uint32_t sampleRate = 48000;
constexpr std::uint32_t blockSize = 256;
constexpr std::size_t blocks = 375;  // 2 s
constexpr std::size_t frames = blocks * blockSize;

std::vector<float> tone(float hz, float gain)
{
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] = gain * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / sampleRate));
    return samples;
}

// The tone block by block through a session of its own; the output as it
// came, the chain's latency included.
bool streamThroughSession(const SessionOptions& options, const std::vector<float>& left,
                          const std::vector<float>& right, std::vector<float>& outLeft, std::vector<float>& outRight,
                          std::int64_t& latency)
{
    SessionHandle session;
    if (const SessionOpened opened = openSession(session, options); !opened) {
        std::fprintf(stderr, "the session did not open: %s\n", opened.error.c_str());
        return false;
    }
    latency = sessionLatencies(*session).total;
    outLeft.assign(frames, 0.0f);
    outRight.assign(frames, 0.0f);
    std::size_t sent = 0, received = 0;
    while (received < blocks) {
        if (sent < blocks && inputRoom(*session) > 0) {
            pushBlock(*session, left.data() + sent * blockSize, right.data() + sent * blockSize, blockSize);
            ++sent;
        } else if (popBlock(*session, outLeft.data() + received * blockSize, outRight.data() + received * blockSize,
                            blockSize)) {
            ++received;
        } else if (!waitForOutput(*session, 1000) && sent == received) {
            std::fprintf(stderr, "the bridge gave no output\n");
            return false;
        }
    }
    const tarvo::ChildExit exit = closeSession(*session);
    if (!exit.exited || exit.exitCode != 0) {
        std::fprintf(stderr, "the bridge did not end cleanly\n");
        return false;
    }
    return true;
}

float largestDifference(const std::vector<float>& a, std::size_t fromA, const std::vector<float>& b, std::size_t count)
{
    float largest = 0.0f;
    for (std::size_t i = 0; i < count; ++i)
        largest = std::max(largest, std::fabs(a[fromA + i] - b[i]));
    return largest;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string bridge = argc > 1 ? argv[1] : TARVO_BRIDGE_PATH;
    const std::string job = argc > 2 ? argv[2] : std::string(TARVO_EXAMPLES_DIR) + "/pass_through.json";
    const std::vector<float> left = tone(440.0f, 0.5f), right = tone(660.0f, 0.25f);

    OfflineOptions offline;
    offline.bridgePath = bridge;
    offline.jobPath = job;
    offline.sampleRate = sampleRate;
    offline.blockSize = blockSize;
    std::vector<float> renderedLeft, renderedRight;
    const OfflineRender render = renderOffline(offline, left.data(), right.data(), frames, renderedLeft, renderedRight);
    if (render.end != RenderEnd::done) {
        std::fprintf(stderr, "the render failed: %s\n", render.error.c_str());
        return 1;
    }

    SessionOptions streamed;
    streamed.bridgePath = bridge;
    streamed.jobPath = job;
    streamed.offline = true;  // as the render tells the plug-ins
    streamed.block.sampleRate = sampleRate;
    streamed.block.blockSize = blockSize;
    std::vector<float> streamedLeft, streamedRight;
    std::int64_t latency = 0;
    if (!streamThroughSession(streamed, left, right, streamedLeft, streamedRight, latency))
        return 1;

    // Output frame m + latency of the stream carries what frame m of the
    // compensated render does.
    const std::size_t compared = frames - static_cast<std::size_t>(latency);
    const float apart = std::max(largestDifference(streamedLeft, latency, renderedLeft, compared),
                                 largestDifference(streamedRight, latency, renderedRight, compared));
    float peak = 0.0f;
    for (float sample : renderedLeft)
        peak = std::max(peak, std::fabs(sample));
    std::printf("rendered %zu frames through %s: latency %lld, peak %.3f, stream and render apart by %g\n", frames,
                job.c_str(), static_cast<long long>(render.latency), peak, apart);
    if (render.latency != latency || apart != 0.0f || peak < 0.01f) {
        std::fprintf(stderr, "the stream and the render do not agree\n");
        return 1;
    }
    if (job.ends_with("pass_through.json")) {  // the example job with no plug-in
        if (renderedLeft.size() < frames || largestDifference(renderedLeft, 0, left, frames) != 0.0f ||
            largestDifference(renderedRight, 0, right, frames) != 0.0f) {
            std::fprintf(stderr, "a chain with no plug-in changed the tone\n");
            return 1;
        }
        std::printf("no plug-in: the output is the tone itself\n");
    }
    std::printf("ok\n");
    return 0;
}

#include "client/detail/live_chain.h"

#include "client/live_member.h"
#include "client/live_supervisor.h"
#include "protocol/block_signals.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvo::client {

namespace {

// The input kept for the dry fallback: enough for a chain latency of about
// 2.5 s at 48 kHz besides the largest call. A longer latency is kept at
// this length.
constexpr std::size_t historyFrames = std::size_t{1} << 17;
constexpr std::size_t historyMask = historyFrames - 1;
constexpr std::int64_t longestDryDelay = historyFrames - liveMaxCallFrames;

// How often a bridge that cannot wake the engine is looked at.
constexpr std::int64_t outputPollNanos = 1000000;

// Free-wheeling: how often a wait with no deadline looks whether its
// session is still the one playing (the supervisor takes away one whose
// bridge crashed or hung), and whether a bridge got ready.
constexpr std::int64_t freewheelLookNanos = 5000000;
constexpr std::uint32_t startingLookMs = 1;

std::int64_t pipelineLag(const LiveChain& chain, std::uint32_t blockSize)
{
    return pipelineLag(chain.options, blockSize);
}

// The fallback for the block whose first frame is `start` in the engine's
// time: the input `delay` frames earlier, or silence.
void fillFallback(const LiveChain& chain, std::uint64_t start, std::uint32_t frames, float* left, float* right)
{
    if (chain.options.fallback == LiveFallback::silence) {
        std::fill_n(left, frames, 0.0f);
        std::fill_n(right, frames, 0.0f);
        return;
    }
    const std::int64_t delay = std::min<std::int64_t>(chain.dryDelay, longestDryDelay);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const std::int64_t at = static_cast<std::int64_t>(start + i) - delay;
        left[i] = at >= 0 ? chain.historyLeft[static_cast<std::size_t>(at) & historyMask] : 0.0f;
        right[i] = at >= 0 ? chain.historyRight[static_cast<std::size_t>(at) & historyMask] : 0.0f;
    }
}

float fallbackBefore(const LiveChain& chain, std::uint64_t start, const std::vector<float>& history)
{
    if (chain.options.fallback == LiveFallback::silence || start == 0)
        return 0.0f;
    const std::int64_t delay = std::min<std::int64_t>(chain.dryDelay, longestDryDelay);
    const std::int64_t at = static_cast<std::int64_t>(start) - 1 - delay;
    return at >= 0 ? history[static_cast<std::size_t>(at) & historyMask] : 0.0f;
}

// Writes one output block: `wet` (null: the chain gave nothing in time) or
// the fallback, crossfading over the block whenever the source changes. From
// the fallback to the chain both exist: a plain crossfade. From the chain to
// the fallback the chain's block does not exist: the step between the last
// sample given and the fallback fades out over the block instead. Either is
// exact when the two sources agree.
void writeBlock(LiveChain& chain, std::uint64_t start, std::uint32_t frames, const float* wetLeft,
                const float* wetRight, float* outLeft, float* outRight, bool bypassed)
{
    const bool wet = wetLeft != nullptr;
    // The very first block has nothing before it to fade from.
    if (start == 0)
        chain.lastWasWet = wet;
    const float stepLeft = chain.lastOutLeft - fallbackBefore(chain, start, chain.historyLeft);
    const float stepRight = chain.lastOutRight - fallbackBefore(chain, start, chain.historyRight);
    if (!wet || !chain.lastWasWet)
        fillFallback(chain, start, frames, outLeft, outRight);
    const float scale = 1.0f / static_cast<float>(frames);
    if (wet && chain.lastWasWet) {
        std::copy_n(wetLeft, frames, outLeft);
        std::copy_n(wetRight, frames, outRight);
    } else if (wet) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float gain = static_cast<float>(i + 1) * scale;
            outLeft[i] += gain * (wetLeft[i] - outLeft[i]);
            outRight[i] += gain * (wetRight[i] - outRight[i]);
        }
    } else if (chain.lastWasWet) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float keep = 1.0f - static_cast<float>(i + 1) * scale;
            outLeft[i] += keep * stepLeft;
            outRight[i] += keep * stepRight;
        }
    }
    chain.lastWasWet = wet;
    chain.lastOutLeft = outLeft[frames - 1];
    chain.lastOutRight = outRight[frames - 1];
    chain.status.blocks.fetch_add(1, std::memory_order_relaxed);
    if (!wet && !bypassed)
        chain.status.fallbackBlocks.fetch_add(1, std::memory_order_relaxed);
}

// Hands the bridge as many queued blocks as its input ring takes, oldest
// first, and wakes it once for all of them.
void sendQueued(LiveChain& chain, LiveSession& live, bool wake = true)
{
    EngineBlock& block = live.session.block;
    bool sent = false;
    while (chain.queueCount > 0 && inputRoom(block) > 0) {
        const std::size_t slot = chain.queueHead * slotFrames;
        pushBlock(block, chain.queueLeft.data() + slot, chain.queueRight.data() + slot, live.blockSize, false);
        chain.queueHead = (chain.queueHead + 1) % liveQueueBlocks;
        --chain.queueCount;
        ++live.pushed;
        sent = true;
    }
    if (sent && wake)
        wakeBridge(block);
}

// Takes output blocks up to and including block `index` of the session
// (older ones came too late and are dropped), waiting for it until
// `deadline`, and feeding the bridge queued input as its ring makes room.
// True with the block in `left`/`right` when it came in time.
bool takeOutput(LiveChain& chain, LiveSession& live, std::uint64_t index, std::int64_t deadline, float* left,
                float* right)
{
    EngineBlock& block = live.session.block;
    for (;;) {
        while (live.popped <= index) {
            if (!popBlock(block, left, right, live.blockSize))
                break;
            ++live.popped;
        }
        if (live.popped > index)
            return live.popped == index + 1;
        sendQueued(chain, live);
        const std::uint32_t outWrite = loadWord(block.mapping.view, HeaderWord::outWrite);
        if (ringFill(outWrite, loadWord(block.mapping.view, HeaderWord::outRead)) > 0)
            continue;
        const std::int64_t now = steadyNanos();
        if (now >= deadline)
            return false;
        std::int64_t until = deadline;
        if (chain.call.freewheel) {
            // No deadline, but a session the supervisor took away will not
            // answer any more.
            if (!chain.active.plays(&live))
                return false;
            until = std::min(until, now + freewheelLookNanos);
        }
        waitOnOutWrite(block, outWrite, live.pollOutput ? std::min(until, now + outputPollNanos) : until);
    }
}

// Free-wheeling with no bridge serving: waits (bounded) for one starting to
// get ready. Before the call is marked busy, so that the supervisor is never
// kept waiting on it.
void waitForStartingBridge(LiveChain& chain)
{
    const std::int64_t giveUp = steadyNanos() + std::int64_t{chain.options.readyTimeoutMs} * 1000000;
    while (chain.active.plays(nullptr) && !chain.stopping.load()
           && steadyNanos() < giveUp) {
        const auto state = static_cast<LiveState>(chain.status.state.load(std::memory_order_relaxed));
        if (state == LiveState::failed)
            return;
        sleepMilliseconds(startingLookMs);
    }
}

}  // namespace

LiveChain::~LiveChain()
{
    stopping.store(true);
    if (supervisor.joinable())
        supervisor.join();
}

std::int64_t liveDeadlineNanos(const LiveOptions& options, std::uint32_t sampleRate, std::uint32_t blockSize)
{
    if (options.deadlineMicros > 0)
        return options.deadlineMicros * 1000;
    const double blockNanos = 1e9 * blockSize / std::max<std::uint32_t>(sampleRate, 1);
    return static_cast<std::int64_t>(options.deadlineShare * blockNanos);
}

LiveChainHandle openLiveChain(const LiveOptions& options, std::string& error, bool supervised)
{
    if (options.blockSize < 1 || options.blockSize > slotFrames) {
        error = "the block size must be 1..256";
        return nullptr;
    }
    if (options.sampleRate < 8000 || options.sampleRate > 768000) {
        error = "the sample rate must be 8000..768000";
        return nullptr;
    }
    if (options.mode == LiveMode::pipelined && (options.pipelineBlocks < 1 || options.pipelineBlocks > 4)) {
        error = "a pipeline holds 1..4 blocks";
        return nullptr;
    }
    if (options.deadlineMicros < 0 || !(options.deadlineShare > 0.0 && options.deadlineShare <= 1.0)) {
        error = "the deadline must be a share in (0, 1] of a block, or a number of microseconds";
        return nullptr;
    }
    LiveChainHandle chain(new LiveChain());
    chain->options = options;
    chain->blockSize.store(options.blockSize);
    chain->historyLeft.assign(historyFrames, 0.0f);
    chain->historyRight.assign(historyFrames, 0.0f);
    chain->queueLeft.assign(std::size_t{liveQueueBlocks} * slotFrames, 0.0f);
    chain->queueRight.assign(std::size_t{liveQueueBlocks} * slotFrames, 0.0f);
    setUpLiveParameters(chain->parameters);
    if (supervised)
        chain->supervisor = std::thread(superviseLiveChain, std::ref(*chain));
    return chain;
}

LiveChainHandle openLiveChain(const LiveOptions& options, std::string& error)
{
    return openLiveChain(options, error, true);
}

void LiveChainCloser::operator()(LiveChain* chain) const
{
    delete chain;
}

std::int64_t liveClockNanos()
{
    return steadyNanos();
}

LiveStatus readLiveStatus(const LiveChain& chain)
{
    return readLiveStatus(chain.status);
}

void setLiveFreewheel(LiveChain& chain, bool freewheel)
{
    chain.freewheel.store(freewheel, std::memory_order_relaxed);
}

void setLiveBypass(LiveChain& chain, bool bypass)
{
    chain.bypass.store(bypass, std::memory_order_relaxed);
}

void requestLiveFormat(LiveChain& chain, std::uint32_t sampleRate, std::uint32_t blockSize)
{
    blockSize = std::clamp<std::uint32_t>(blockSize, 1, slotFrames);
    chain.blockSize.store(blockSize);
    askForFormat(chain, {sampleRate, blockSize});
}

std::int64_t liveLatency(const LiveChain& chain)
{
    return chain.status.latency.load(std::memory_order_relaxed);
}

bool postLive(LiveChain& chain, const float* inLeft, const float* inRight, std::uint32_t frames, std::int64_t callStart,
              bool ringGroup)
{
    LiveCall& call = chain.call;
    const std::uint32_t blockSize = chain.blockSize.load(std::memory_order_relaxed);
    call = LiveCall{};
    call.frames = frames;
    const bool fits = frames > 0 && frames <= liveMaxCallFrames && frames % blockSize == 0;
    chain.status.callRefused.store(fits ? 0 : 1, std::memory_order_relaxed);
    if (!fits)
        return false;  // the changes wait for the next call that fits
    call.valid = true;
    call.blockSize = blockSize;
    call.blocks = frames / blockSize;
    call.freewheel = chain.freewheel.load(std::memory_order_relaxed);
    call.bypassed = chain.bypass.load(std::memory_order_relaxed);
    if (call.freewheel)
        waitForStartingBridge(chain);

    chain.audioBusy.store(true, std::memory_order_seq_cst);
    LiveSession* live = chain.active.session.load(std::memory_order_seq_cst);
    // A bridge of another block size (a change under way) serves nothing.
    if (live != nullptr && live->blockSize != blockSize)
        live = nullptr;
    call.live = live;
    call.deadline =
        call.freewheel
            ? std::numeric_limits<std::int64_t>::max()
            : callStart + call.blocks * liveDeadlineNanos(chain.options,
                                                          live != nullptr ? live->sampleRate : chain.options.sampleRate,
                                                          blockSize);
    call.lag = live != nullptr ? static_cast<std::uint64_t>(pipelineLag(chain, blockSize) / blockSize) : 0;
    if (live != nullptr)
        chain.dryDelay = live->latency.load(std::memory_order_relaxed) + pipelineLag(chain, blockSize);

    // The input, kept for the dry fallback.
    call.firstFrame = chain.framesIn;
    for (std::uint32_t i = 0; i < frames; ++i) {
        chain.historyLeft[(call.firstFrame + i) & historyMask] = inLeft[i];
        chain.historyRight[(call.firstFrame + i) & historyMask] = inRight[i];
    }
    chain.framesIn += frames;

    // Every block goes to the bridge, in order, none twice and none left
    // out, so the chain hears the input whole: what the input ring cannot
    // take now waits in the chain's own queue for room. Only a bridge so far
    // behind that the queue is full too misses input (`unheardBlocks`).
    if (live != nullptr) {
        if (chain.queueGeneration != live->generation) {
            chain.queueGeneration = live->generation;  // a fresh bridge: what waited was for the old one
            chain.queueCount = 0;
        }
        call.firstIndex = live->pushed + chain.queueCount;
        // Before the blocks they are for, so that the bridge has them when
        // it takes those blocks.
        sendCallChanges(chain, live, call);
        for (; call.accepted < call.blocks && chain.queueCount < liveQueueBlocks; ++call.accepted) {
            const std::size_t slot = (chain.queueHead + chain.queueCount) % liveQueueBlocks * slotFrames;
            std::copy_n(inLeft + call.accepted * blockSize, blockSize, chain.queueLeft.data() + slot);
            std::copy_n(inRight + call.accepted * blockSize, blockSize, chain.queueRight.data() + slot);
            ++chain.queueCount;
        }
        chain.status.unheardBlocks.fetch_add(call.blocks - call.accepted, std::memory_order_relaxed);
        sendQueued(chain, *live, ringGroup || live->session.block.groupView == nullptr);
    } else {
        sendCallChanges(chain, nullptr, call);
    }
    return true;
}

bool collectLive(LiveChain& chain, float* outLeft, float* outRight)
{
    const LiveCall& call = chain.call;
    if (!call.valid) {
        std::fill_n(outLeft, call.frames, 0.0f);
        std::fill_n(outRight, call.frames, 0.0f);
        return false;
    }
    LiveSession* live = call.live;
    float wetLeft[slotFrames];
    float wetRight[slotFrames];
    for (std::uint32_t b = 0; b < call.blocks; ++b) {
        const std::uint64_t start = call.firstFrame + std::uint64_t{b} * call.blockSize;
        float* left = outLeft + b * call.blockSize;
        float* right = outRight + b * call.blockSize;
        bool wet = false;
        if (live != nullptr) {
            sendQueued(chain, *live);  // room may have appeared
            // This output slot carries the session's block `index`: this
            // very block in synchronous mode, the one k blocks before in
            // pipelined mode (none yet while the pipeline fills).
            const std::uint64_t position = call.firstIndex + b;
            if (b < call.accepted && position >= call.lag) {
                wet = takeOutput(chain, *live, position - call.lag, call.deadline, wetLeft, wetRight);
                if (!wet)
                    chain.status.deadlineMisses.fetch_add(1, std::memory_order_relaxed);
            }
        }
        // Bypassed, the block was still taken (the bridge's rings keep
        // moving); the fallback plays in its place.
        const bool heard = wet && !call.bypassed;
        writeBlock(chain, start, call.blockSize, heard ? wetLeft : nullptr, wetRight, left, right, call.bypassed);
    }
    chain.audioBusy.store(false, std::memory_order_release);
    return true;
}

bool processLive(LiveChain& chain, const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                 std::uint32_t frames)
{
    postLive(chain, inLeft, inRight, frames, steadyNanos());
    return collectLive(chain, outLeft, outRight);
}

}  // namespace tarvo::client

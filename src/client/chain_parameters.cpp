/*
 * Carries parameter and MIDI changes from the caller to the bridge serving a chain, and brings
 * back the values the bridge reports. Changes queue in a fixed pending list until sendCallChanges
 * sorts them by frame, turns each frame into a block and an offset, and sends them. Parameter
 * values also go into a fixed lock-free table, which is replayed whenever the session's generation
 * changes. Questions for the plug-ins and the saving of state take a slower path, a blocking
 * request under the session mutex. setUpLiveParameters has to run first, since it allocates the
 * tables and the list.
 */
#include "client/chain_parameters.h"
#include "protocol/midi_record.h"

#include "client/file_replace.h"
#include "client/job_state.h"
#include "client/detail/live_chain.h"
#include "client/utf8_paths.h"
#include "job/job_settings.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace tarvo::client {

namespace {

// Works as a modulo only while the capacity is a power of two; otherwise probing would skip cells.
constexpr std::uint32_t keptMask = keptParameterCapacity - 1;
constexpr int requestTimeoutMs = 5000;

// Slot in the high half, index in the low half, plus one, so that slot 0 index 0 gives 1 and key 0
// stays free to mark an empty cell. Slot 2 index 5 gives 0x200000006.
std::uint64_t keyOf(std::uint32_t slot, std::uint32_t index)
{
    return (std::uint64_t{slot} << 32 | index) + 1;
}

// Multiplying spreads neighbouring keys, and the shift takes the product's upper bits, where that
// spread is best. Without it, consecutive indices would fill one long run and lengthen the
// probing.
std::uint32_t firstProbe(std::uint64_t key)
{
    return static_cast<std::uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & keptMask;
}

// The table's one writer's: the table only grows, so a key found stays there.
void keep(KeptParameters& kept, std::uint64_t key, float value)
{
    std::uint32_t at = firstProbe(key);
    for (std::uint32_t probe = 0; probe < keptParameterCapacity; ++probe, at = (at + 1) & keptMask) {
        const std::uint64_t held = kept.keys[at].load(std::memory_order_relaxed);
        if (held == key) {
            kept.values[at].store(value, std::memory_order_relaxed);
            return;
        }
        if (held == 0) {
            kept.values[at].store(value, std::memory_order_relaxed);
            // The value goes in before the key, and the key is stored with release: a reader that
            // finds the key by an acquire load then also sees a value, never the cell's initial 0.
            kept.keys[at].store(key, std::memory_order_release);
            return;
        }
    }
    // Every cell holds some other key. The value is dropped from the table and counted;
    // setParameter still returns true, as the change itself is queued.
    kept.notKept.fetch_add(1, std::memory_order_relaxed);
}

// Takes no lock and may run beside the writer. The first empty cell ends the search, which is
// sound only because keys are never removed: a removal would cut off the keys that had probed past
// it.
std::optional<float> keptValue(const KeptParameters& kept, std::uint64_t key)
{
    std::uint32_t at = firstProbe(key);
    for (std::uint32_t probe = 0; probe < keptParameterCapacity; ++probe, at = (at + 1) & keptMask) {
        const std::uint64_t held = kept.keys[at].load(std::memory_order_acquire);
        if (held == key)
            return kept.values[at].load(std::memory_order_relaxed);
        if (held == 0)
            return std::nullopt;
    }
    return std::nullopt;
}

void send(LiveChain& chain, LiveSession& live, const ParameterRecord& record)
{
    if (!sendChange(live.session.control, record))
        chain.parameters.refused.fetch_add(1, std::memory_order_relaxed);
}

// One request of the serving bridge, with the session held so that the
// supervisor does not end it meanwhile.
ControlReply ask(LiveChain& chain, ControlRequest kind, std::uint32_t slot, std::uint32_t index, const std::string& text,
                 std::string& error)
{
    // Held until the reply or the timeout, so whatever else needs this mutex may wait for seconds.
    const std::lock_guard<std::mutex> lock(chain.sessionMutex);
    if (!chain.owned) {
        error = "no bridge serves the chain now";
        return ControlReply{};
    }
    Session& session = chain.owned->session;
    const ControlReply reply =
        askBridge(session.control, session.block, kind, slot, index, text, requestTimeoutMs, &chain.retiring);
    if (!reply.answered || reply.status != ControlAnswer::done)
        error = describeReply(reply);
    return reply;
}

bool fine(const ControlReply& reply)
{
    return reply.answered && reply.status == ControlAnswer::done;
}

}  // namespace

// The pending list gets its full size here, so that queuing a change later is a write by index and
// allocates nothing.
void setUpLiveParameters(LiveParameters& parameters)
{
    for (KeptParameters* table : {&parameters.kept, &parameters.shownNow}) {
        table->keys = std::make_unique<std::atomic<std::uint64_t>[]>(keptParameterCapacity);
        table->values = std::make_unique<std::atomic<float>[]>(keptParameterCapacity);
        for (std::uint32_t i = 0; i < keptParameterCapacity; ++i) {
            table->keys[i].store(0);
            table->values[i].store(0.0f);
        }
    }
    parameters.pending.assign(liveChangesPerCall, CallChange{});
}

// Takes no lock over the pending list, so it relies on one caller at a time together with sendMidi
// and sendCallChanges. When the list is full the change is counted as refused and is not kept
// either.
bool setParameter(LiveChain& chain, std::uint32_t slot, std::uint32_t index, float normalised, std::uint32_t frame)
{
    LiveParameters& parameters = chain.parameters;
    if (parameters.pendingCount == liveChangesPerCall) {
        parameters.refused.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    parameters.pending[parameters.pendingCount] = CallChange{slot, index, normalised, frame, parameters.pendingCount};
    ++parameters.pendingCount;
    // Kept as it is: a value the bridge refuses (outside 0..1) is refused
    // again after a restart, and counted there.
    keep(parameters.kept, keyOf(slot, index), normalised);
    return true;
}

bool sendMidi(LiveChain& chain, const std::uint8_t* bytes, std::uint32_t size, std::uint32_t frame)
{
    LiveParameters& parameters = chain.parameters;
    MidiBytes midi;
    // Capped before the narrowing cast, which would otherwise turn a size of 259 into 3; the
    // original size is still tested below, so longer messages are refused.
    midi.size = static_cast<std::uint8_t>(std::min<std::uint32_t>(size, 3));
    for (std::uint32_t i = 0; i < midi.size; ++i)
        midi.bytes[i] = bytes[i];
    const std::uint32_t packed = packMidi(midi);
    if (size > 3 || !unpackMidi(packed, midi) || parameters.pendingCount == liveChangesPerCall) {
        parameters.refused.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Not kept: a fresh bridge starts with no note held.
    parameters.pending[parameters.pendingCount] = CallChange{midiEventSlot, packed, 0.0f, frame, parameters.pendingCount};
    ++parameters.pendingCount;
    return true;
}

void sendCallChanges(LiveChain& chain, LiveSession* live, const LiveCall& call)
{
    LiveParameters& parameters = chain.parameters;
    if (live == nullptr) {
        // No bridge hears this call: its changes live on in the kept values.
        parameters.pendingCount = 0;
        return;
    }
    if (parameters.restoredGeneration != live->generation) {
        // Marked before the sends, so each generation is restored once; a record refused on the
        // way is counted, not tried again.
        parameters.restoredGeneration = live->generation;
        // Before the fresh bridge's first block, every value set so far.
        for (std::uint32_t i = 0; i < keptParameterCapacity; ++i) {
            const std::uint64_t key = parameters.kept.keys[i].load(std::memory_order_relaxed);
            if (key == 0)
                continue;
            ParameterRecord record;
            // Undoes keyOf: 0x200000006 less one splits into slot 2 and index 5.
            record.slot = static_cast<std::uint32_t>((key - 1) >> 32);
            record.index = static_cast<std::uint32_t>((key - 1) & 0xffffffffu);
            record.value = parameters.kept.values[i].load(std::memory_order_relaxed);
            record.block = static_cast<std::uint32_t>(call.firstIndex);
            send(chain, *live, record);
        }
    }
    // In frame order, so that each goes to the bridge no later than a change
    // for a later block (which holds back what follows it in the ring); of
    // those of the same frame, the one set last last, so that it wins.
    // (std::sort sorts in place: no allocation.)
    std::sort(parameters.pending.begin(), parameters.pending.begin() + parameters.pendingCount,
              [](const CallChange& a, const CallChange& b) { return a.frame != b.frame ? a.frame < b.frame : a.order < b.order; });
    for (std::uint32_t i = 0; i < parameters.pendingCount; ++i) {
        const CallChange& change = parameters.pending[i];
        // A frame past the call's end lands on its last frame instead of in a block this call does
        // not have.
        const std::uint32_t frame = std::min(change.frame, call.frames - 1);
        ParameterRecord record;
        record.slot = change.slot;
        record.index = change.index;
        record.value = change.value;
        // With blocks of 512, a call of 1024 frames and firstIndex 10, frame 700 becomes block 11,
        // frame 188; frame 5000 is first cut to 1023 and becomes block 11, frame 511.
        record.block = static_cast<std::uint32_t>(call.firstIndex + frame / call.blockSize);
        record.frame = frame % call.blockSize;
        send(chain, *live, record);
    }
    parameters.pendingCount = 0;
}

// Stores each reported value twice: in the map for liveParameterValue, which locks, and in the
// table for shownParameterValue, which does not. The mutex is taken at the first value only, so a
// call with nothing to read never waits for it.
void takeShownValues(LiveChain& chain, LiveSession& live)
{
    ParameterRecord value;
    std::unique_lock<std::mutex> lock(chain.parameters.shownMutex, std::defer_lock);
    while (nextValue(live.session.control, value)) {
        if (!lock.owns_lock())
            lock.lock();
        chain.parameters.shown[keyOf(value.slot, value.index)] = value.value;
        keep(chain.parameters.shownNow, keyOf(value.slot, value.index), value.value);
    }
}

// Leaves `normalised` untouched when the bridge has reported no value, and does not fall back to
// the value last set.
bool shownParameterValue(const LiveChain& chain, std::uint32_t slot, std::uint32_t index, float& normalised)
{
    const std::optional<float> shown = keptValue(chain.parameters.shownNow, keyOf(slot, index));
    if (shown)
        normalised = *shown;
    return shown.has_value();
}

// What the bridge reported wins over what was set here; the kept value answers only while no
// report has come.
std::optional<float> liveParameterValue(LiveChain& chain, std::uint32_t slot, std::uint32_t index)
{
    {
        const std::lock_guard<std::mutex> lock(chain.parameters.shownMutex);
        const auto found = chain.parameters.shown.find(keyOf(slot, index));
        if (found != chain.parameters.shown.end())
            return found->second;
    }
    return keptValue(chain.parameters.kept, keyOf(slot, index));
}

std::vector<std::pair<std::uint64_t, float>> keptParameterValues(const LiveChain& chain)
{
    std::vector<std::pair<std::uint64_t, float>> values;
    for (std::uint32_t i = 0; i < keptParameterCapacity; ++i) {
        const std::uint64_t key = chain.parameters.kept.keys[i].load(std::memory_order_acquire);
        if (key != 0)
            values.emplace_back(key - 1, chain.parameters.kept.values[i].load(std::memory_order_relaxed));
    }
    // Ordered by slot, then index, since the slot is the high half of the key.
    std::sort(values.begin(), values.end());
    return values;
}

// Blocks for up to the request timeout, besides the wait for the session mutex; on failure the
// reason is in `error`.
std::optional<std::uint32_t> findLiveParameter(LiveChain& chain, std::uint32_t slot, const std::string& name,
                                               std::string& error)
{
    const ControlReply reply = ask(chain, ControlRequest::findParameter, slot, 0, name, error);
    return fine(reply) ? std::optional<std::uint32_t>(reply.index) : std::nullopt;
}

std::optional<float> liveValueForText(LiveChain& chain, std::uint32_t slot, std::uint32_t index,
                                      const std::string& text, std::string& error)
{
    const ControlReply reply = ask(chain, ControlRequest::valueForText, slot, index, text, error);
    return fine(reply) ? std::optional<float>(reply.value) : std::nullopt;
}

std::optional<LiveParameterReading> readLiveParameter(LiveChain& chain, std::uint32_t slot, std::uint32_t index,
                                                      std::string& error)
{
    const ControlReply reply = ask(chain, ControlRequest::readParameter, slot, index, {}, error);
    if (!fine(reply))
        return std::nullopt;
    LiveParameterReading reading;
    reading.index = reply.index;
    reading.value = reply.value;
    // The reply holds name, text and label separated by newlines. For "Gain", "-6.0", "dB" the
    // newlines sit at 4 and 9, so the text is the 4 characters from 5 and the label starts at 10.
    // Parts that are absent leave their fields as they were.
    const std::size_t first = reply.text.find('\n');
    const std::size_t second = first == std::string::npos ? std::string::npos : reply.text.find('\n', first + 1);
    reading.name = reply.text.substr(0, first);
    if (first != std::string::npos)
        reading.text = reply.text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos)
        reading.label = reply.text.substr(second + 1);
    return reading;
}

bool saveJob(LiveChain& chain, const std::string& path, std::string& error)
{
    // The bridge writes the state into a folder of this process's own; it
    // is merged into the engine's own job from there. A bridge that answers
    // after the time given finds that folder gone, and leaves nothing
    // behind anywhere.
    const std::string folder = makePrivateFolder("tarvo_state_");
    if (folder.empty()) {
        error = "cannot make a temporary folder in " + temporaryFolder();
        return false;
    }
    const std::string statePath = utf8Of(pathOfUtf8(folder) / "state.json");
    const ControlReply reply = ask(chain, ControlRequest::saveState, 0, 0, statePath, error);
    // Read before the folder is removed, which happens whether or not the request succeeded.
    const std::string stateText = fine(reply) ? readJobText(statePath) : std::string();
    std::error_code ignored;
    std::filesystem::remove_all(pathOfUtf8(folder), ignored);
    if (!fine(reply))
        return false;
    const std::filesystem::path target = pathOfUtf8(path);
    // A failure here is ignored because the write below then fails and reports it.
    if (target.has_parent_path())
        std::filesystem::create_directories(target.parent_path(), ignored);
    const std::string jobText = readJobText(chain.options.jobPath);
    const std::string saved = jobWithChainState(jobText, stateText, error);
    // An empty result means the merge failed; returning here leaves the target file as it was.
    if (saved.empty())
        return false;
    if (!replaceFileWith(path, saved)) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace tarvo::client

#include "wrap/wrap_instance.h"

#include "client/job_state.h"
#include "client/utf8_paths.h"
#include "job/job_settings.h"
#include "platform/engine_side.h"
#include "platform/platform.h"
#include "protocol/midi_record.h"

#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>

namespace tarvo::wrap {

namespace {

// How often activate and a restore look whether the bridge serves yet.
constexpr std::uint32_t readyLookMs = 2;

// The most frames one call of the chain takes: whole blocks of a direct
// run are cut into calls of at most this many.
constexpr std::uint32_t framesPerCall = 8192;

void say(const WrappedBundle& bundle, const std::string& text)
{
    std::fprintf(stderr, "tarvo_wrap: %s: %s\n", bundle.description.name.c_str(), text.c_str());
    std::fflush(stderr);
}

// MIDI events held back for want of room, at the most.
constexpr std::size_t heldEventCapacity = 1024;

// The bytes of a MIDI channel message the chain takes (two or three, as
// its status says); 0 for anything else (SysEx, system messages).
std::uint32_t messageSize(const std::uint8_t* bytes, std::uint32_t size)
{
    const std::uint8_t wanted = size == 0 ? 0 : channelMessageSize(bytes[0]);
    return wanted != 0 && size >= wanted ? wanted : 0;
}

// What one run hands the chain beside its audio: the controls that
// changed (at the run's first frame) and the MIDI events (at theirs), each
// into the call of the chain that holds its frame, as many as a call has
// room for (a control that does not fit goes with the next run).
struct RunSink {
    WrapInstance& w;
    std::uint32_t base = 0;  // the run frame this cut of the run starts at
    const LV2_Atom_Sequence* sequence = nullptr;
    const LV2_Atom_Event* nextEvent = nullptr;

    bool room() const { return w.callRoom > 0; }

    void sendChangedControls(std::uint32_t blockFrame)
    {
        const std::vector<ControlDescription>& described = w.bundle->description.controls;
        for (std::size_t k = 0; k < w.controls.size() && room(); ++k) {
            if (w.controls[k] == nullptr)
                continue;
            const float value = *w.controls[k];
            if (value == w.lastValues[k] || value != value)
                continue;
            if (!client::setParameter(*w.chain, described[k].slot, described[k].index,
                                      normalisedFor(described[k].map, value), blockFrame))
                return;  // this one, and the rest, with the next run
            w.lastValues[k] = value;
            --w.callRoom;
        }
    }

    // Events held back from a full call, first, as early as they can go.
    void sendHeld(std::uint32_t blockFrame)
    {
        std::size_t sent = 0;
        while (sent < w.heldCount && room()) {
            const WrapInstance::HeldEvent& event = w.held[sent];
            client::sendMidi(*w.chain, event.bytes, event.size, blockFrame);
            --w.callRoom;
            ++sent;
        }
        std::copy(w.held.begin() + static_cast<std::ptrdiff_t>(sent),
                  w.held.begin() + static_cast<std::ptrdiff_t>(w.heldCount), w.held.begin());
        w.heldCount -= sent;
    }

    void hold(const std::uint8_t* bytes, std::uint32_t size)
    {
        if (w.heldCount == w.held.size())
            return;  // more than a call and the held ones can carry: dropped
        WrapInstance::HeldEvent& event = w.held[w.heldCount++];
        std::copy_n(bytes, size, event.bytes);
        event.size = size;
    }

    void piece(std::uint32_t from, std::uint32_t to, std::uint32_t blockFrame)
    {
        const std::uint32_t runFrom = base + from;
        const std::uint32_t runTo = base + to;
        if (w.heldCount > 0)
            sendHeld(blockFrame);
        if (runFrom == 0)
            sendChangedControls(blockFrame);
        if (sequence == nullptr)
            return;
        for (; !lv2_atom_sequence_is_end(&sequence->body, sequence->atom.size, nextEvent);
             nextEvent = lv2_atom_sequence_next(nextEvent)) {
            const std::int64_t at = std::max<std::int64_t>(nextEvent->time.frames, 0);
            if (at >= runTo)
                return;  // a later piece's
            if (nextEvent->body.type != w.midiEvent)
                continue;
            const auto* bytes = static_cast<const std::uint8_t*>(LV2_ATOM_BODY_CONST(&nextEvent->body));
            const std::uint32_t size = messageSize(bytes, nextEvent->body.size);
            if (size == 0)
                continue;
            if (!room()) {
                hold(bytes, size);
                continue;
            }
            const std::uint32_t inPiece = at < runFrom ? 0 : static_cast<std::uint32_t>(at - runFrom);
            client::sendMidi(*w.chain, bytes, size, blockFrame + inPiece);
            --w.callRoom;
        }
    }

    void process(const float* inLeft, const float* inRight, float* outLeft, float* outRight, std::uint32_t frames)
    {
        client::processLive(*w.chain, inLeft, inRight, outLeft, outRight, frames);
        w.callRoom = client::liveChangesPerCall;
    }
};

// Each control's output: the value the plug-in holds now, as its bridge
// last told it (converted only when it changed), else the value sent.
void showValues(WrapInstance& w)
{
    const std::vector<ControlDescription>& described = w.bundle->description.controls;
    for (std::size_t k = 0; k < w.shown.size(); ++k) {
        if (w.shown[k] == nullptr)
            continue;
        float normalised = 0.0f;
        if (!client::shownParameterValue(*w.chain, described[k].slot, described[k].index, normalised)) {
            *w.shown[k] = w.lastValues[k];
            continue;
        }
        if (normalised != w.shownNormalised[k]) {
            w.shownNormalised[k] = normalised;
            w.shownPlain[k] = plainFor(described[k].map, normalised);
        }
        *w.shown[k] = w.shownPlain[k];
    }
}

// Waits until the chain plays the bridge's output or has given up, at most
// as long as a bridge may take to get ready.
void waitForBridge(WrapInstance& w)
{
    const std::int64_t giveUp = steadyNanos() + std::int64_t{w.options.readyTimeoutMs} * 1000000;
    while (steadyNanos() < giveUp) {
        const client::LiveState state = client::readLiveStatus(*w.chain).state;
        if (state == client::LiveState::wet || state == client::LiveState::failed)
            return;
        sleepMilliseconds(readyLookMs);
    }
}

}  // namespace

std::unique_ptr<WrappedBundle> readWrappedBundle(const std::string& folder, std::string& error)
{
    auto bundle = std::make_unique<WrappedBundle>();
    bundle->folder = folder;
    if (!bundle->folder.empty() && bundle->folder.back() != '/')
        bundle->folder += '/';
    const std::string text = readJobText(bundle->folder + "wrap.json");
    if (text.empty()) {
        error = "cannot read " + bundle->folder + "wrap.json";
        return nullptr;
    }
    std::optional<WrapDescription> description = wrapFromJson(text);
    if (!description) {
        error = bundle->folder + "wrap.json is not one tarvo_wrap of this version made: wrap the plug-in again";
        return nullptr;
    }
    bundle->description = std::move(*description);
    return bundle;
}

std::unique_ptr<WrapInstance> openInstance(const WrappedBundle& bundle, double sampleRate,
                                           const LV2_Feature* const* features)
{
    const WrapDescription& description = bundle.description;
    if (!(sampleRate >= 8000.0 && sampleRate <= 768000.0) || sampleRate != static_cast<std::uint32_t>(sampleRate)) {
        say(bundle, "cannot run at " + std::to_string(sampleRate) + " Hz (whole rates from 8000 to 768000 only)");
        return nullptr;
    }
    auto w = std::make_unique<WrapInstance>();
    w->bundle = &bundle;
    w->sampleRate = sampleRate;
    w->layout = portLayout(description.instrument, description.midiInput, description.controls.size());
    w->host = readHostFeatures(features);
    w->plan = planBlocks(w->host);
    if (w->host.map != nullptr)
        w->midiEvent = w->host.map->map(w->host.map->handle, LV2_MIDI__MidiEvent);
    if (description.instrument && w->midiEvent == 0) {
        say(bundle, "an instrument needs the host's urid:map for its MIDI");
        return nullptr;
    }
    std::error_code missing;
    if (!std::filesystem::is_regular_file(client::pathOfUtf8(description.bridge), missing)) {
        say(bundle, "the bridge " + description.bridge + " is not there: wrap the plug-in again with this install's tarvo_wrap");
        return nullptr;
    }
    w->controls.assign(description.controls.size(), nullptr);
    w->shown.assign(description.controls.size(), nullptr);
    w->shownNormalised.assign(description.controls.size(), std::numeric_limits<float>::quiet_NaN());
    w->shownPlain.assign(description.controls.size(), 0.0f);
    for (const ControlDescription& control : description.controls)
        w->lastValues.push_back(control.value);
    w->silence.assign(framesPerCall, 0.0f);
    w->held.assign(heldEventCapacity, {});
    w->callRoom = client::liveChangesPerCall;
    if (!client::makePrivateFolder(w->privateFolder, "tarvo_wrap_")) {
        say(bundle, "cannot make a folder of its own in " + temporaryFolder());
        return nullptr;
    }
    resetReblocker(w->reblocker, w->plan.blockSize, w->plan.direct);

    client::LiveOptions& options = w->options;
    options.bridgePath = description.bridge;
    options.jobPath = bundle.folder + "job.json";
    options.sampleRate = static_cast<std::uint32_t>(sampleRate);
    options.blockSize = w->plan.blockSize;
    options.mode = client::LiveMode::synchronous;
    options.fallback = description.instrument ? client::LiveFallback::silence : client::LiveFallback::dry;
    options.blockPrefix = "tarvo_wrap";
    options.name = description.name;
    const WrappedBundle* named = &bundle;
    options.onEvent = [named](const client::LiveEvent& event) {
        if (event.kind != client::LiveEvent::wet)
            say(*named, std::string(client::liveEventName(event.kind)) + ": " + event.text);
    };
    std::string error;
    w->chain = client::openLiveChain(w->options, error);
    if (w->chain == nullptr) {
        say(bundle, error);
        return nullptr;
    }
    return w;
}

void connectInstancePort(WrapInstance& w, std::uint32_t port, void* data)
{
    const PortLayout& layout = w.layout;
    if (port == layout.inLeft)
        w.inLeft = static_cast<const float*>(data);
    else if (port == layout.inRight)
        w.inRight = static_cast<const float*>(data);
    else if (port == layout.midiIn)
        w.midiIn = static_cast<const LV2_Atom_Sequence*>(data);
    else if (port == layout.outLeft)
        w.outLeft = static_cast<float*>(data);
    else if (port == layout.outRight)
        w.outRight = static_cast<float*>(data);
    else if (port == layout.latency)
        w.latency = static_cast<float*>(data);
    else if (port == layout.enabled)
        w.enabled = static_cast<const float*>(data);
    else if (port == layout.freeWheeling)
        w.freeWheeling = static_cast<const float*>(data);
    else if (port >= layout.firstControl && port < layout.firstShown)
        w.controls[port - layout.firstControl] = static_cast<const float*>(data);
    else if (port >= layout.firstShown && port < layout.count)
        w.shown[port - layout.firstShown] = static_cast<float*>(data);
}

void activateInstance(WrapInstance& w)
{
    waitForBridge(w);
    resetReblocker(w.reblocker, w.plan.blockSize, w.plan.direct);
}

void runInstance(WrapInstance& w, std::uint32_t frames)
{
    if (w.chain == nullptr)
        return;
    const bool instrument = w.bundle->description.instrument;
    if (!w.threadLooked) {
        // A host that tells no block length and runs its plug-ins on a
        // thread of ordinary priority processes files (ffmpeg, lv2apply);
        // one with a real-time audio thread is a live host all the same.
        w.offline = w.plan.offline && !runsAtRealTimePriority();
        w.threadLooked = true;
    }
    const bool freewheel = w.offline || (w.freeWheeling != nullptr && *w.freeWheeling >= 0.5f);
    if (freewheel != w.freewheelSent) {
        client::setLiveFreewheel(*w.chain, freewheel);
        w.freewheelSent = freewheel;
    }
    const bool bypass = w.enabled != nullptr && *w.enabled < 0.5f;
    if (bypass != w.bypassSent) {
        client::setLiveBypass(*w.chain, bypass);
        w.bypassSent = bypass;
    }
    const bool audioThere = w.outLeft != nullptr && w.outRight != nullptr &&
                            (instrument || (w.inLeft != nullptr && w.inRight != nullptr));
    if (frames > 0 && audioThere) {
        if (w.reblocker.direct && frames % w.reblocker.blockSize != 0) {
            // The host promised whole blocks and broke it: gathered from now
            // on, a block later (the latency port says so).
            w.reblocker.direct = false;
            w.reblocker.fill = 0;
        }
        RunSink sink{w};
        if (w.midiIn != nullptr && w.midiEvent != 0) {
            sink.sequence = w.midiIn;
            sink.nextEvent = lv2_atom_sequence_begin(&w.midiIn->body);
        }
        // Cut into calls the chain takes: whole blocks of a direct run, at
        // most framesPerCall (an instrument's silent input is that long)
        // and no more blocks than the chain's queue holds.
        const std::uint32_t blocks = std::min<std::uint32_t>(framesPerCall / w.reblocker.blockSize, client::liveQueueBlocks);
        const std::uint32_t cut = w.reblocker.direct ? blocks * w.reblocker.blockSize : framesPerCall;
        for (std::uint32_t done = 0; done < frames;) {
            const std::uint32_t take = std::min(frames - done, cut);
            sink.base = done;
            runReblocked(w.reblocker, instrument ? w.silence.data() : w.inLeft + done,
                         instrument ? w.silence.data() : w.inRight + done, w.outLeft + done, w.outRight + done, take,
                         sink);
            done += take;
        }
    }
    if (w.latency != nullptr)
        *w.latency = static_cast<float>(reblockDelay(w.reblocker) + client::liveLatency(*w.chain));
    showValues(w);
}

std::string savedJob(WrapInstance& w, std::string& error)
{
    if (w.chain == nullptr)
        return readJobText(w.options.jobPath);
    const std::string path = w.privateFolder.path + "/saved.json";
    if (client::saveJob(*w.chain, path, error)) {
        std::string text = readJobText(path);
        std::error_code ignored;
        std::filesystem::remove(client::pathOfUtf8(path), ignored);
        if (!text.empty())
            return text;
    }
    // No bridge serves now (it restarts): the job it plays, as it was
    // started; the parameters the host holds on its ports go to the chain
    // again when the state is restored (see restoreJob).
    say(*w.bundle, "the plug-in's own state could not be asked for (" + error + "): the job as it was started is saved");
    return readJobText(w.options.jobPath);
}

bool restoreJob(WrapInstance& w, const std::string& savedText, std::string& error)
{
    const std::string jobText = client::jobWithChainState(readJobText(w.bundle->folder + "job.json"), savedText, error);
    if (jobText.empty()) {
        error = "it is no state of this plug-in's chain (" + error + ")";
        return false;
    }
    const std::string path = w.privateFolder.path + "/restored-" + std::to_string(++w.restores) + ".json";
    if (!writeNewPrivateFile(path, jobText)) {
        error = "cannot write " + path;
        return false;
    }
    // The bridge of the state before goes first: one instance, one bridge.
    const std::string before = w.options.jobPath;
    auto play = [&](const std::string& job) {
        w.chain.reset();
        w.options.jobPath = job;
        std::string ignored;
        w.chain = client::openLiveChain(w.options, ignored);
        // Told again to the fresh chain by the next run.
        w.freewheelSent = false;
        w.bypassSent = false;
        w.callRoom = client::liveChangesPerCall;
        w.heldCount = 0;
        if (w.chain != nullptr)
            waitForBridge(w);
        return w.chain != nullptr && client::readLiveStatus(*w.chain).state == client::LiveState::wet;
    };
    std::error_code ignored;
    if (!play(path)) {
        error = "no bridge served with it; the state before plays on";
        play(before);
        std::filesystem::remove(client::pathOfUtf8(path), ignored);
        return false;
    }
    if (before.rfind(w.privateFolder.path, 0) == 0)
        std::filesystem::remove(client::pathOfUtf8(before), ignored);
    // As in a fresh instance: the host's controls that differ from the
    // chain's values as it loaded are sent again (a host restores them
    // beside the state), the rest keep what the state says.
    for (std::size_t k = 0; k < w.lastValues.size(); ++k) {
        w.lastValues[k] = w.bundle->description.controls[k].value;
        w.shownNormalised[k] = std::numeric_limits<float>::quiet_NaN();
    }
    return true;
}

void closeInstance(std::unique_ptr<WrapInstance> instance)
{
    // The chain goes first (its bridge stopped, its supervisor joined), then
    // the folder it may have read its job from.
    instance.reset();
}

}  // namespace tarvo::wrap

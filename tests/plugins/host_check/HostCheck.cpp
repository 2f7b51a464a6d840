// HostCheck: a VST3 effect written on the bare VST3 interfaces (no plug-in
// framework between it and the host), so that it sees exactly what the host
// hands it and does what a strict plug-in may do:
// - it checks every channel pointer of every bus it is given, and aborts on
//   a null one where the channel count says there is a buffer;
// - its latency is known only once it is active: before the first
//   setActive(true) it says 256, and once active the "Lookahead" in
//   milliseconds at the rate it was set up for. Its output is its input
//   delayed by that latency, exactly;
// - a "Lookahead" that changes while it processes is taken up the way the
//   format asks: it calls restartComponent(kLatencyChanged) and reports the
//   new latency at once, but delays by it only from its next activation;
// - "Show" 1..4 makes it output what the host tells it instead of audio, as
//   a level held over each block (see Shown below).
// Stereo main in and out, and a stereo side chain input that is inactive
// until the host activates it. One object is component and controller.
#define INIT_CLASS_IID
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"
#include "pluginterfaces/vst/vstspeaker.h"
#undef INIT_CLASS_IID

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// getClassInfo hands this ID out and createInstance compares against it, so the two must share one
// value or a host could list the class but not create it.
constexpr TUID hostCheckCid = INLINE_UID(0x54617276, 0x6f486f73, 0x74436865, 0x636b3031);
constexpr int32 latencyBeforeActivation = 256;
// Full scale of "Lookahead". latencyFor and both plain/normalised conversions use it, so the
// milliseconds shown and the delay applied stay in step.
constexpr double longestLookaheadMs = 20.0;

// The IDs double as indices: getParameterInfo casts its index to a ParamID. They must run from 0
// without gaps, with parameterCount last.
enum ParamId : ParamID { showId = 0, lookaheadId = 1, parameterCount = 2 };

// What "Show" makes the output carry, left and right, per block.
enum Shown {
    // These values are the steps process() gets from the normalised "Show" times 4, so 0.25 is
    // tempo and 1.0 is barAndMode.
    audio = 0,       // the input, delayed by the active latency
    tempo = 1,       // tempo / 1000 (−1 without one), playing ? 1 : 0
    signature = 2,   // numerator, denominator (−1 without one)
    position = 3,    // projectTimeSamples, projectTimeMusic (−1 without them)
    barAndMode = 4,  // barPositionMusic (−1 without one), processMode of the block
};

// Widens byte by byte, so it suits ASCII text only. It stops at 127 characters to keep the last of
// the 128 places for the terminator.
void copyName(String128 to, const char* from)
{
    int i = 0;
    for (; from[i] != 0 && i < 127; ++i)
        to[i] = static_cast<char16>(from[i]);
    to[i] = 0;
}

// Ends the host process on purpose, after naming the bus on standard error. A channel of -1 means
// that the bus's array of channel pointers is itself null.
[[noreturn]] void nullPointer(const char* what, int32 bus, int32 channel)
{
    std::fprintf(stderr, "HostCheck: null %s channel pointer: bus %d channel %d\n", what, static_cast<int>(bus),
                 static_cast<int>(channel));
    std::fflush(stderr);
    std::abort();
}

void checkBuses(const AudioBusBuffers* buses, int32 count, int32 frames, const char* what)
{
    // A host may call process() with no frames just to pass parameter changes, and then owes no
    // buffers.
    if (frames == 0)
        return;
    for (int32 b = 0; b < count; ++b) {
        // The array has to be checked before the loop below indexes it. A bus with 0 channels may
        // have a null array and passes.
        if (buses[b].numChannels > 0 && buses[b].channelBuffers32 == nullptr)
            nullPointer(what, b, -1);
        for (int32 c = 0; c < buses[b].numChannels; ++c)
            if (buses[b].channelBuffers32[c] == nullptr)
                nullPointer(what, b, c);
    }
}

// Each of the three interfaces derives from FUnknown; the single set of overrides here serves them
// all, so a reference taken through one counts for the whole object.
struct HostCheck final : IComponent, IAudioProcessor, IEditController {
    // Starts at 1 for the creator, which createInstance gives up once the host holds its own
    // reference.
    std::atomic<int32> refs{1};
    // Holds a counted reference, or null before the host sets one and after terminate().
    IComponentHandler* handler = nullptr;
    double sampleRate = 44100.0;
    int32 maxFrames = 1024;
    int32 processMode = kRealtime;
    // Never goes back to false, so deactivating does not bring back the latency of 256.
    bool everActive = false;
    bool sideChainActive = false;
    ParamValue show = 0.0;       // normalised
    ParamValue lookahead = 0.0;  // normalised: × 20 ms
    // What the host is told. It can run ahead of activeDelay, the delay really applied, from a
    // "Lookahead" change until the next activation.
    int32 reportedLatency = latencyBeforeActivation;
    int32 activeDelay = 0;
    // One ring per channel, activeDelay + 1 samples long. They are empty until the first
    // setActive(true), which must therefore come before any audio is processed.
    std::vector<float> history[2];
    std::size_t historyAt = 0;

    // Frames for a normalised "Lookahead" at the current rate, rounded to the nearest: 0.5 at
    // 48000 Hz is 10 ms, so 480 frames.
    int32 latencyFor(ParamValue normalised) const
    {
        return static_cast<int32>(std::lround(normalised * longestLookaheadMs * sampleRate / 1000.0));
    }

    // ---- FUnknown ---------------------------------------------------------
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        // FUnknown is a base three times over, so the cast must pick one. Going through IComponent
        // each time gives a host that compares FUnknown pointers the same identity.
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPluginBase::iid)
            || FUnknownPrivate::iidEqual(iid, IComponent::iid))
            *obj = static_cast<IComponent*>(this);
        else if (FUnknownPrivate::iidEqual(iid, IAudioProcessor::iid))
            *obj = static_cast<IAudioProcessor*>(this);
        else if (FUnknownPrivate::iidEqual(iid, IEditController::iid))
            *obj = static_cast<IEditController*>(this);
        else {
            *obj = nullptr;
            return kNoInterface;
        }
        // The pointer handed out carries its own reference, which the caller has to release. The
        // failing branch above takes none.
        addRef();
        return kResultOk;
    }
    uint32 PLUGIN_API addRef() override { return static_cast<uint32>(++refs); }
    uint32 PLUGIN_API release() override
    {
        // The count is kept in a local because the object may be gone after the delete, and
        // another thread may change refs at any moment.
        const int32 left = --refs;
        if (left == 0)
            delete this;
        return static_cast<uint32>(left);
    }

    // ---- IPluginBase ------------------------------------------------------
    tresult PLUGIN_API initialize(FUnknown*) override { return kResultOk; }
    tresult PLUGIN_API terminate() override
    {
        // Gives back the reference to the handler, so that plug-in and host do not keep each other
        // alive.
        setComponentHandler(nullptr);
        return kResultOk;
    }

    // ---- IComponent -------------------------------------------------------
    tresult PLUGIN_API getControllerClassId(TUID) override { return kResultFalse; }
    tresult PLUGIN_API setIoMode(IoMode) override { return kResultOk; }
    // The one source for the number of buses: getBusInfo and getBusArrangement check their index
    // against it. Only audio buses exist, so other media types get 0.
    int32 PLUGIN_API getBusCount(MediaType type, BusDirection dir) override
    {
        if (type != kAudio)
            return 0;
        return dir == kInput ? 2 : 1;
    }
    tresult PLUGIN_API getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) override
    {
        if (type != kAudio || index < 0 || index >= getBusCount(type, dir))
            return kInvalidArgument;
        bus.mediaType = kAudio;
        bus.direction = dir;
        bus.channelCount = 2;
        const bool sideChain = dir == kInput && index == 1;
        copyName(bus.name, sideChain ? "Side chain" : (dir == kInput ? "Input" : "Output"));
        bus.busType = sideChain ? kAux : kMain;
        // Without kDefaultActive the side chain stays off until the host calls activateBus for it.
        bus.flags = sideChain ? 0 : BusInfo::kDefaultActive;
        return kResultOk;
    }
    tresult PLUGIN_API getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
    tresult PLUGIN_API activateBus(MediaType type, BusDirection dir, int32 index, TBool state) override
    {
        if (type == kAudio && dir == kInput && index == 1)
            sideChainActive = state != 0;
        return kResultOk;
    }
    // Only activation does work; deactivating leaves the latency, the delay and the rings as they
    // were.
    tresult PLUGIN_API setActive(TBool state) override
    {
        if (state) {
            everActive = true;
            // Worked out afresh, since setupProcessing may have changed the rate and setState the
            // "Lookahead" without either touching the reported latency.
            reportedLatency = latencyFor(lookahead);
            activeDelay = reportedLatency;
            // Sized here so that process() need not allocate, and zeroed so that no audio from an
            // earlier run comes out. A delay of 0 still gives a ring of one sample.
            for (std::vector<float>& channel : history)
                channel.assign(static_cast<std::size_t>(activeDelay) + 1, 0.0f);
            historyAt = 0;
        }
        return kResultOk;
    }
    // Restores what getState wrote: two doubles, "Show" then "Lookahead", in the machine's own
    // byte order. A new "Lookahead" is not announced here; the next setActive(true) takes it up.
    tresult PLUGIN_API setState(IBStream* state) override
    {
        double values[2] = {};
        int32 read = 0;
        // A short read fails before either member is touched, so a bad state leaves the old values
        // in place.
        if (state == nullptr || state->read(values, sizeof values, &read) != kResultOk || read != sizeof values)
            return kResultFalse;
        show = std::clamp(values[0], 0.0, 1.0);
        lookahead = std::clamp(values[1], 0.0, 1.0);
        return kResultOk;
    }
    tresult PLUGIN_API getState(IBStream* state) override
    {
        // The order and size must match what setState reads, or saved states no longer load.
        double values[2] = {show, lookahead};
        int32 written = 0;
        // The conditional binds last: both the null check and the write result decide between the
        // two codes.
        return state != nullptr && state->write(values, sizeof values, &written) == kResultOk ? kResultOk : kResultFalse;
    }

    // ---- IAudioProcessor --------------------------------------------------
    tresult PLUGIN_API setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                          int32 numOuts) override
    {
        // The counts are checked before the arrays are indexed. The side chain counts as an input
        // even while it is inactive, so a host must always pass two.
        if (numIns != 2 || numOuts != 1)
            return kResultFalse;
        for (int32 i = 0; i < numIns; ++i)
            if (inputs[i] != SpeakerArr::kStereo)
                return kResultFalse;
        return outputs[0] == SpeakerArr::kStereo ? kResultTrue : kResultFalse;
    }
    tresult PLUGIN_API getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arrangement) override
    {
        if (index < 0 || index >= getBusCount(kAudio, dir))
            return kInvalidArgument;
        arrangement = SpeakerArr::kStereo;
        return kResultOk;
    }
    // Everything here reads and writes channelBuffers32, so 64-bit samples have to be refused.
    tresult PLUGIN_API canProcessSampleSize(int32 size) override { return size == kSample32 ? kResultTrue : kResultFalse; }
    uint32 PLUGIN_API getLatencySamples() override
    {
        // The flag keeps the answer at 256 even if a parameter change has already moved
        // reportedLatency before the first activation.
        return static_cast<uint32>(everActive ? reportedLatency : latencyBeforeActivation);
    }
    // Must come before setActive(true): the rate stored here turns milliseconds into frames there,
    // and nothing is recalculated at this point.
    tresult PLUGIN_API setupProcessing(ProcessSetup& setup) override
    {
        sampleRate = setup.sampleRate;
        maxFrames = setup.maxSamplesPerBlock;
        processMode = setup.processMode;
        return kResultOk;
    }
    tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
    uint32 PLUGIN_API getTailSamples() override { return 0; }

    // Applies a block's changes as a whole before its audio, whatever their offsets within the
    // block.
    void takeParameterChanges(IParameterChanges* changes)
    {
        if (changes == nullptr)
            return;
        for (int32 q = 0; q < changes->getParameterCount(); ++q) {
            IParamValueQueue* queue = changes->getParameterData(q);
            int32 offset = 0;
            ParamValue value = 0.0;
            // Only the last point of a queue counts, as the value the block ends on. Empty or
            // unreadable queues are skipped, and the parameter keeps its value.
            if (queue == nullptr || queue->getPointCount() == 0
                || queue->getPoint(queue->getPointCount() - 1, offset, value) != kResultOk)
                continue;
            if (queue->getParameterId() == showId)
                show = value;
            if (queue->getParameterId() == lookaheadId && value != lookahead) {
                lookahead = value;
                const int32 latency = latencyFor(lookahead);
                // Small moves can round to the same frame count: at 48000 Hz, 0.5 and 0.5002 both
                // give 480, and the host is not asked to restart for nothing.
                if (latency != reportedLatency) {
                    // Stored before the call below, because the host may ask for getLatencySamples
                    // from inside restartComponent.
                    reportedLatency = latency;
                    if (handler != nullptr)
                        handler->restartComponent(kLatencyChanged);
                }
            }
        }
    }

    // Holds one level per channel over the whole block, on the first output bus, which must have
    // two channels.
    void shown(ProcessData& data, float left, float right)
    {
        float* const* out = data.outputs[0].channelBuffers32;
        std::fill_n(out[0], data.numSamples, left);
        std::fill_n(out[1], data.numSamples, right);
    }

    tresult PLUGIN_API process(ProcessData& data) override
    {
        // The pointer checks come before every early return, so they also cover the blocks in
        // which "Show" replaces the audio.
        checkBuses(data.inputs, data.numInputs, data.numSamples, "input");
        checkBuses(data.outputs, data.numOutputs, data.numSamples, "output");
        takeParameterChanges(data.inputParameterChanges);
        // The changes are already taken by now, so a call without frames still sets parameters.
        if (data.numSamples == 0 || data.numOutputs < 1 || data.numInputs < 1)
            return kResultOk;
        const ProcessContext* context = data.processContext;
        // Guards each context field: without a context, or with its flag clear, the field may hold
        // anything and the caller shows its fallback instead.
        const auto has = [context](uint32 flag) { return context != nullptr && (context->state & flag) != 0; };
        // Rounding absorbs inexact values from a host: 0.74 gives 2.96 and so 3, position. These
        // cases return before the ring is written, so it stands still until audio is shown again.
        switch (static_cast<int>(std::lround(show * 4.0))) {
        case tempo:
            shown(data, has(ProcessContext::kTempoValid) ? static_cast<float>(context->tempo / 1000.0) : -1.0f,
                  has(ProcessContext::kPlaying) ? 1.0f : 0.0f);
            return kResultOk;
        case signature:
            shown(data, has(ProcessContext::kTimeSigValid) ? static_cast<float>(context->timeSigNumerator) : -1.0f,
                  has(ProcessContext::kTimeSigValid) ? static_cast<float>(context->timeSigDenominator) : -1.0f);
            return kResultOk;
        case position:
            // projectTimeSamples has no validity flag, so only the context itself is checked. As a
            // float it is exact up to 16777216 samples.
            shown(data, context != nullptr ? static_cast<float>(context->projectTimeSamples) : -1.0f,
                  has(ProcessContext::kProjectTimeMusicValid) ? static_cast<float>(context->projectTimeMusic) : -1.0f);
            return kResultOk;
        case barAndMode:
            // The mode is taken from the block's own data, so a test sees what the host says per
            // block and not what it set up.
            shown(data, has(ProcessContext::kBarPositionValid) ? static_cast<float>(context->barPositionMusic) : -1.0f,
                  static_cast<float>(data.processMode));
            return kResultOk;
        default:
            break;
        }
        // The input, `activeDelay` frames late, through a ring of that length + 1.
        const std::size_t length = history[0].size();
        // With a delay of 2 the ring has 3 slots: frame 0 goes into slot 0, and frame 2 writes
        // slot 2 and reads slot 0, two frames late.
        for (int32 i = 0; i < data.numSamples; ++i) {
            for (int c = 0; c < 2; ++c) {
                // Writing before reading lets a delay of 0 return the same sample, and keeps the
                // input intact when the host uses one buffer for input and output.
                history[c][historyAt] = data.inputs[0].channelBuffers32[c][i];
                data.outputs[0].channelBuffers32[c][i] = history[c][(historyAt + 1) % length];
            }
            // Moves on only after both channels, which share this position.
            historyAt = (historyAt + 1) % length;
        }
        return kResultOk;
    }

    // ---- IEditController --------------------------------------------------
    tresult PLUGIN_API setComponentState(IBStream*) override { return kResultOk; }
    int32 PLUGIN_API getParameterCount() override { return parameterCount; }
    tresult PLUGIN_API getParameterInfo(int32 index, ParameterInfo& info) override
    {
        if (index < 0 || index >= parameterCount)
            return kInvalidArgument;
        // Clearing it all also sets the default value to 0, which matches the initial value of
        // both members.
        info = ParameterInfo{};
        info.id = static_cast<ParamID>(index);
        copyName(info.title, index == showId ? "Show" : "Lookahead");
        copyName(info.shortTitle, index == showId ? "Show" : "Lookahead");
        copyName(info.units, index == showId ? "" : "ms");
        // Four steps mean five values, 0 to 4; a count of 0 means continuous.
        info.stepCount = index == showId ? 4 : 0;
        info.flags = ParameterInfo::kCanAutomate;
        return kResultOk;
    }
    // For "Show" 0.3 becomes 1, the same rounding as in process(); for "Lookahead" 0.25 becomes 5
    // ms.
    ParamValue PLUGIN_API normalizedParamToPlain(ParamID id, ParamValue value) override
    {
        return id == showId ? std::round(value * 4.0) : value * longestLookaheadMs;
    }
    ParamValue PLUGIN_API plainParamToNormalized(ParamID id, ParamValue plain) override
    {
        // Out-of-range input is clamped, so 30 ms becomes 1.0. An ID other than showId is treated
        // as "Lookahead".
        return std::clamp(id == showId ? plain / 4.0 : plain / longestLookaheadMs, 0.0, 1.0);
    }
    tresult PLUGIN_API getParamStringByValue(ParamID id, ParamValue value, String128 text) override
    {
        char line[64];
        std::snprintf(line, sizeof line, "%g", normalizedParamToPlain(id, value));
        copyName(text, line);
        return kResultOk;
    }
    tresult PLUGIN_API getParamValueByString(ParamID id, TChar* text, ParamValue& value) override
    {
        char line[64];
        int i = 0;
        // Narrows to char for strtod, and stops at 63 characters to leave room for the terminator.
        for (; text[i] != 0 && i < 63; ++i)
            line[i] = static_cast<char>(text[i]);
        line[i] = 0;
        char* end = nullptr;
        const double plain = std::strtod(line, &end);
        // No number at the start means failure, with value untouched. Text after a number is
        // ignored, so "10 ms" gives 0.5.
        if (end == line)
            return kResultFalse;
        value = plainParamToNormalized(id, plain);
        return kResultOk;
    }
    ParamValue PLUGIN_API getParamNormalized(ParamID id) override { return id == showId ? show : lookahead; }
    // Stores nothing: values arrive through process() or setState. If "Lookahead" were set here,
    // takeParameterChanges would find it unchanged and never announce the new latency.
    tresult PLUGIN_API setParamNormalized(ParamID, ParamValue) override { return kResultOk; }
    tresult PLUGIN_API setComponentHandler(IComponentHandler* newHandler) override
    {
        // The new handler is referenced before the old one is released, so passing the same one
        // again cannot drop its last reference.
        if (newHandler != nullptr)
            newHandler->addRef();
        if (handler != nullptr)
            handler->release();
        handler = newHandler;
        return kResultOk;
    }
    IPlugView* PLUGIN_API createView(FIDString) override { return nullptr; }
};

// Exists once, in static storage, so its reference counts are constants and nothing ever deletes
// it.
struct Factory final : IPluginFactory {
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPluginFactory::iid)) {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override
    {
        *info = PFactoryInfo("Tarvo", "", "", PFactoryInfo::kNoFlags);
        return kResultOk;
    }
    int32 PLUGIN_API countClasses() override { return 1; }
    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override
    {
        // Has to agree with countClasses: one class, at index 0.
        if (index != 0)
            return kInvalidArgument;
        *info = PClassInfo(hostCheckCid, PClassInfo::kManyInstances, kVstAudioEffectClass, "HostCheck");
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override
    {
        if (!FUnknownPrivate::iidEqual(cid, hostCheckCid)) {
            *obj = nullptr;
            return kNoInterface;
        }
        auto* plugin = new HostCheck;
        const tresult result = plugin->queryInterface(iid, obj);
        // Drops the creator's reference. After a successful query the host's is the only one left;
        // after a failed one this deletes the object, and obj is already null.
        plugin->release();
        return result;
    }
};

Factory factory;

}  // namespace

#if defined(_WIN32)
#define HOST_CHECK_EXPORT extern "C" __declspec(dllexport)
HOST_CHECK_EXPORT bool InitDll() { return true; }
HOST_CHECK_EXPORT bool ExitDll() { return true; }
#else
// extern "C" keeps the names unmangled for the host's lookup, and default visibility exports them
// even in a build that hides symbols.
#define HOST_CHECK_EXPORT extern "C" __attribute__((visibility("default")))
// Nothing to set up or tear down, since the factory is a static object.
HOST_CHECK_EXPORT bool ModuleEntry(void*) { return true; }
HOST_CHECK_EXPORT bool ModuleExit() { return true; }
#endif

HOST_CHECK_EXPORT IPluginFactory* PLUGIN_API GetPluginFactory()
{
    // The same object on every call; it stays valid as long as the module is loaded.
    return &factory;
}

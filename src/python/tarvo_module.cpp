// The Python module `tarvo`: audio through VST3 and LV2 chains in a bridge process of
// its own, so that a plug-in that crashes raises an exception instead of
// taking the interpreter with it. Built on the client library; the GIL is
// released whenever the module waits on a bridge.
#include "binding_support.h"
#include "bridge_binding.h"
#include "client/midi_file_input.h"
#include "client/offline_render.h"
#include "midi/midi_file.h"
#include "program_binding.h"
#include "scan_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using namespace tarvo;
using namespace tarvo::python;

namespace {

// `midi`: None, the path of a MIDI file, or a list of (seconds, bytes).
// The events at the frames of `sampleRate`; `lastSeconds` the song's end.
std::vector<client::MidiAtFrame> midiEventsOf(const py::object& midi, double sampleRate, double& lastSeconds)
{
    std::vector<client::MidiAtFrame> events;
    lastSeconds = 0.0;
    if (midi.is_none())
        return events;
    // This test has to come before the loop below, because a str is itself iterable and would be
    // walked character by character as if each were an event. os.fspath turns a pathlib.Path into
    // its string and leaves a str as it is.
    if (py::isinstance<py::str>(midi) || py::hasattr(midi, "__fspath__")) {
        const std::string path = py::module_::import("os").attr("fspath")(midi).cast<std::string>();
        client::MidiFileInput song;
        std::string error;
        if (!client::readMidiFileInput(path, sampleRate, song, error))
            throw py::value_error("the MIDI file " + path + ": " + error);
        // The song's end comes from the file reader, not from the last event's time as it does for
        // a list.
        lastSeconds = song.seconds;
        events = std::move(song.events);
        return events;
    }
    for (const py::handle& item : midi) {
        // The cast builds a tuple from any iterable, so [0.5, b"..."] is accepted as well as (0.5,
        // b"...").
        const py::tuple pair = py::reinterpret_borrow<py::object>(item).cast<py::tuple>();
        if (pair.size() != 2)
            throw py::value_error("midi events are (seconds, bytes) pairs");
        const double seconds = pair[0].cast<double>();
        // NaN compares false with everything, so the sign test alone would let it through;
        // isfinite stops it and infinity before they reach the frame conversion.
        if (!std::isfinite(seconds) || seconds < 0.0)
            throw py::value_error("a MIDI event's time must be seconds from 0");
        const MidiBytes bytes = midiBytesOf(pair[1]);
        events.push_back(client::MidiAtFrame{midi::frameAt(seconds, sampleRate), {bytes.bytes[0], bytes.bytes[1], bytes.bytes[2]},
                                             bytes.size});
        // The list need not be in time order: times 3.0 then 1.0 still give 3.0. The events
        // themselves are passed on in the order given, as nothing here sorts them.
        lastSeconds = std::max(lastSeconds, seconds);
    }
    return events;
}

// `envelopes`: None, or {(slot, "Name"): values}, one value a frame in the
// parameter's own units.
std::vector<client::ParameterEnvelope> envelopesOf(const py::object& envelopes)
{
    std::vector<client::ParameterEnvelope> read;
    if (envelopes.is_none())
        return read;
    // Checked before the cast, which would otherwise convert a list of pairs into a dict without
    // complaint.
    if (!py::isinstance<py::dict>(envelopes))
        throw py::type_error("envelopes is a dict {(slot, \"Name\"): values}");
    for (const auto& [key, values] : envelopes.cast<py::dict>()) {
        const py::tuple pair = py::reinterpret_borrow<py::object>(key).cast<py::tuple>();
        // The types are tested as well as the size because the conversion to a tuple also splits a
        // string: the key "ab" arrives here as ("a", "b").
        if (pair.size() != 2 || !py::isinstance<py::int_>(pair[0]) || !py::isinstance<py::str>(pair[1]))
            throw py::value_error("an envelope's key is (slot, \"Name\")");
        client::ParameterEnvelope envelope;
        envelope.slot = pair[0].cast<std::uint32_t>();
        envelope.name = pair[1].cast<std::string>();
        // Lists, float32 arrays and strided views are all converted to contiguous doubles here.
        // The copy below depends on that, as it reads from data() straight through to the end.
        const py::array_t<double, py::array::c_style | py::array::forcecast> array =
            py::reinterpret_borrow<py::object>(values);
        if (array.ndim() != 1 || array.size() == 0)
            throw py::value_error("the envelope of (" + std::to_string(envelope.slot) + ", " + envelope.name +
                                  ") is one value a frame: a 1-D array, not empty");
        // The values are copied out of the array, so the render can read them with the GIL
        // released and no Python object involved.
        envelope.values.assign(array.data(), array.data() + array.size());
        read.push_back(std::move(envelope));
    }
    return read;
}

// Turns every Python argument into plain C++ values, renders with the GIL released, then goes back
// to Python for the errors, the warnings and the result. All argument checks come before
// renderOffline, so a bad argument never gets as far as a render.
py::array_t<float> process(const py::object& chain, const py::object& audio, std::uint32_t sampleRate,
                           std::uint32_t blockSize, const std::optional<double>& tail, bool allowMissing,
                           const std::optional<std::string>& bridge, double hangTimeout, bool realtime, double loadTimeout,
                           const py::object& midi, const std::optional<double>& duration, const py::object& envelopes,
                           std::uint32_t envelopeStep)
{
    if (envelopeStep < 1)
        throw py::value_error("envelope_step must be 1 or more");
    checkFormat(sampleRate, blockSize);
    double lastSeconds = 0.0;
    const std::vector<client::MidiAtFrame> events = midiEventsOf(midi, sampleRate, lastSeconds);
    // Tests whether midi was given, not whether it holds events: midi=[] with duration=1.0 is
    // valid and sends one second of silence through the chain.
    if (audio.is_none() && midi.is_none())
        throw py::value_error("process needs audio, midi or both");
    // With no audio the input is silence as long as `duration`, or the song
    // and its tail (2 s unless told, so that the last notes' releases are heard).
    const double tailSeconds = tail.value_or(audio.is_none() && !duration ? 2.0 : 0.0);
    // Without audio this keeps its defaults, not mono and two channels, which is what makes the
    // result (2, frames).
    PlanarAudio input;
    if (!audio.is_none()) {
        input = planarAudio(audio.cast<py::array>());
    } else {
        // For example, a list whose last event is at 3.0 s, with neither duration nor tail given,
        // makes 3 s of silence and a 2 s tail; with duration=4.0 it makes 4 s and no tail. When
        // audio is given, its own length counts and duration is not read.
        const double seconds = duration.value_or(lastSeconds);
        // The bound also covers a length taken from the song: without duration, an event at 90000
        // s is refused here, before the buffers are allocated.
        if (!std::isfinite(seconds) || seconds < 0.0 || seconds > 24 * 3600.0)
            throw py::value_error("duration must be seconds from 0 to 86400");
        input.left.assign(midi::frameAt(seconds, sampleRate), 0.0f);
        input.right = input.left;
    }
    // Must outlive the render: a chain given as a dict exists as a file only while this object
    // does. It also comes before findBridge, which needs the job's path to choose the bridge.
    const JobFile job(chain);
    client::OfflineOptions options;
    options.bridgePath = findBridge(bridge, job.path);
    options.jobPath = job.path;
    options.sampleRate = sampleRate;
    options.blockSize = blockSize;
    options.tailFrames = tailFrames(tailSeconds, sampleRate);
    options.hangTimeoutMs = timeoutMs(hangTimeout, "hang_timeout");
    options.readyTimeoutMs = timeoutMs(loadTimeout, "load_timeout");
    options.allowMissing = allowMissing;
    options.realtime = realtime;
    options.blockPrefix = "tarvo_py";
    options.midi = events;
    options.envelopes = envelopesOf(envelopes);
    options.envelopeStep = envelopeStep;
    SignalCheck interrupted;
    // Captured by reference so that the time of the last poll and the raised flag stay in this one
    // object, which outlives the render call. It is called while the GIL is released and takes it
    // itself when handlers are due.
    options.stopRequested = [&interrupted] { return interrupted(); };

    std::vector<float> left, right;
    client::OfflineRender rendered;
    {
        // Nothing in this scope may touch a Python object. The scope ends before raiseFor and the
        // warnings, which need the GIL back.
        py::gil_scoped_release released;
        rendered = client::renderOffline(options, input.left.data(), input.right.data(), input.left.size(), left, right);
    }
    if (rendered.end != client::RenderEnd::done)
        raiseFor(rendered.end, rendered.error, rendered.crashLine, rendered.exit, rendered.chainProblems);
    std::vector<std::string> warnings;
    for (const client::RenderedShift& shift : rendered.shifts)
        warnings.push_back(client::describeShift(shift, sampleRate, true));
    if (rendered.lateChanges > 0)
        warnings.push_back(client::describeLateChanges(rendered.lateChanges));
    // PyErr_WarnEx returns non-zero when the caller's filters turn warnings into errors. The
    // Python exception is then already set and must be thrown on; the rendered audio is dropped in
    // that case.
    for (const std::string& text : warnings)
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0)
            throw py::error_already_set();
    return shapedLike(input, left, right);
}

}  // namespace

PYBIND11_MODULE(_native, module)
{
    module.doc() = "Audio through VST3 and LV2 effect chains hosted by tarvo_bridge, a process of its own: "
                   "a plug-in that crashes raises BridgeCrashed instead of ending the interpreter.";

    // Static, because the globals below are bare pointers that hold no reference of their own.
    // BridgeError is created first as the base of the other three, so "except BridgeError" catches
    // them all, and "except RuntimeError" does too.
    static py::exception<std::runtime_error> bridgeErrorType(module, "BridgeError", PyExc_RuntimeError);
    static py::exception<std::runtime_error> crashedType(module, "BridgeCrashed", bridgeErrorType.ptr());
    static py::exception<std::runtime_error> timeoutType(module, "BridgeTimeout", bridgeErrorType.ptr());
    static py::exception<std::runtime_error> loadType(module, "PluginLoadError", bridgeErrorType.ptr());
    bridgeError = bridgeErrorType.ptr();
    bridgeCrashed = crashedType.ptr();
    bridgeTimeout = timeoutType.ptr();
    pluginLoadError = loadType.ptr();
    // Takes the pointer by value, so it has to follow the assignments above.
    addScanFunctions(module, pluginLoadError);
    // Shown and pickled as the package's own names.
    for (const char* name : {"BridgeError", "BridgeCrashed", "BridgeTimeout", "PluginLoadError"})
        module.attr(name).attr("__module__") = "tarvo";

    addProgramFunctions(module);

    // The names pair with the parameters of process by position, so both lists must change
    // together. tail_seconds defaults to None rather than 0 so that process can tell "not given"
    // (2 s for a song without duration) from an explicit 0.
    module.def("process", &process, py::arg("chain"), py::arg("audio"), py::arg("sample_rate"),
               py::arg("block_size") = 256, py::arg("tail_seconds") = py::none(), py::arg("allow_missing") = false,
               py::arg("bridge") = py::none(), py::arg("hang_timeout") = 10.0, py::arg("realtime") = false,
               py::arg("load_timeout") = 120.0, py::arg("midi") = py::none(), py::arg("duration") = py::none(),
               py::arg("envelopes") = py::none(), py::arg("envelope_step") = 32,
               "Renders audio ((frames,) or (channels, frames), float32 or float64) through the chain (a job dict "
               "or the path of a job file) and returns a new float32 array of the same shape, the chain's latency "
               "compensated; tail_seconds (0 to 3600) of silence are rendered after it. A bridge that returns no "
               "audio for hang_timeout seconds while blocks are pending, or that is not ready load_timeout "
               "seconds after it started (its plug-ins still loading), is killed (BridgeTimeout). The plug-ins "
               "are told the work is offline (they may render at higher quality), unless realtime is true. midi (the path "
               "of a MIDI file, or a list of (seconds, bytes)) goes to the chain's instruments; audio may then be None, "
               "and the output (2, frames) lasts duration seconds (default: the song's end plus tail_seconds, 2 "
               "unless given). envelopes ({(slot, \"Name\"): values}, one value a frame in the parameter's own "
               "units, the last holding after them) move parameters to the frame: each is read every envelope_step "
               "frames and a change sent where it differs from the last one sent (envelope_step=1 is exact).");

    addBridgeClass(module);
}

/*
 * Stands between Python callers and the C++ client code: it checks and converts arguments on the
 * way in, and shapes audio and failures on the way out. A job becomes a file path through JobFile,
 * and findBridge may read that file to choose a program. planarAudio and shapedLike are a pair,
 * the second using what the first noted about the caller's array. Errors leave through raise or,
 * in midiBytesOf, through pybind11's own value_error. These need the GIL, so code that works with
 * it released keeps its failure and calls raiseFor once the GIL is back.
 */
#include "binding_support.h"

#include "client/bridge_lines.h"
#include "client/wine_bridge.h"
#include "job/job_settings.h"
#include "program_places.h"
#include "protocol/block_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace tarvo::python {

using namespace pybind11::literals;

// These stay null until something outside this file assigns them; raise calls the type it is
// given, so they must be set before a first failure is reported.
PyObject* bridgeError = nullptr;
PyObject* bridgeCrashed = nullptr;
PyObject* bridgeTimeout = nullptr;
PyObject* pluginLoadError = nullptr;

[[noreturn]] void raise(PyObject* type, const std::string& message, const py::dict& attributes)
{
    // Calling the type makes a real instance, so the attributes can be set on it before it is
    // thrown.
    py::object exception = py::reinterpret_borrow<py::object>(type)(message);
    for (const auto& [key, value] : attributes)
        exception.attr(key) = value;
    // error_already_set takes over whatever Python error is pending, so the instance must be made
    // the pending error first.
    PyErr_SetObject(type, exception.ptr());
    throw py::error_already_set();
}

namespace {

// The Windows bridge, run under Wine: $TARVO_WINDOWS_DIR, else the
// package's, its install's, or its build tree's Windows build's.
std::string findWindowsBridge()
{
    const std::string folder = client::findWindowsPrograms(windowsFolders());
    if (folder.empty())
        raise(PyExc_FileNotFoundError, "the Windows bridge (tarvo_bridge.exe beside tarvo_wine_launcher.exe) not found:"
                                       " set TARVO_WINDOWS_DIR to its folder");
    return folder + "/tarvo_bridge.exe";
}

// "[TarvoEngine] slot 1 no VST3 desc: /path" → (1, "/path"); other lines
// (a refused preset, a chain that is not JSON) name a slot or nothing.
py::dict loadErrorAttributes(const std::vector<std::string>& problems)
{
    py::dict attributes;
    // All three attributes exist on the exception whatever the lines say, so a handler can read
    // slot and path without testing for them; None means the first line did not give one.
    attributes["lines"] = problems;
    attributes["slot"] = py::none();
    attributes["path"] = py::none();
    if (!problems.empty()) {
        // Only the first problem fills slot and path; the others are still found in lines.
        const std::string& line = problems.front();
        int slot = -1;
        if (std::sscanf(line.c_str(), "[TarvoEngine] slot %d", &slot) == 1)
            attributes["slot"] = slot;
        if (const std::optional<std::string> path = client::failedPluginPath(line))
            attributes["path"] = *path;
    }
    return attributes;
}

}  // namespace

// The first source that applies wins. An explicit argument is taken without reading the job or
// checking that the program exists, and so is the environment variable. A chain that only Windows
// can load is tested before TARVO_BRIDGE, so that variable cannot steer such a job to another
// bridge.
std::string findBridge(const std::optional<std::string>& given, const std::string& jobPath)
{
    if (given)
        return *given == "wine" ? findWindowsBridge() : *given;
    if (client::chainIsWindowsOnly(readJobText(jobPath)))
        return findWindowsBridge();
    if (const char* fromEnvironment = std::getenv("TARVO_BRIDGE"))
        return fromEnvironment;
    if (const std::optional<std::string> found = programNamed("tarvo_bridge"))
        return *found;
    raise(PyExc_FileNotFoundError, "tarvo_bridge not found: pass bridge=PATH or set TARVO_BRIDGE");
}

JobFile::JobFile(const py::object& chain)
{
    if (py::isinstance<py::dict>(chain)) {
        // The dict is turned into bytes before any file is made, so one that JSON cannot hold
        // raises here and leaves nothing on disk.
        const py::bytes text = py::module_::import("json").attr("dumps")(chain).attr("encode")("utf-8");
        // mkstemp creates the file itself, readable by this user only: a
        // name that someone else made first in the shared temporary
        // folder (a link, say) is never opened in its place.
        const py::tuple made = py::module_::import("tempfile").attr("mkstemp")("prefix"_a = "tarvo_job_",
                                                                               "suffix"_a = ".json");
        path = made[1].cast<std::string>();
        try {
            // The file object owns the descriptor: it is closed on every path.
            py::object file = py::module_::import("os").attr("fdopen")(made[0], "wb");
            file.attr("write")(text);
            file.attr("close")();
        } catch (...) {
            // A constructor that throws gets no destructor call, so the half-made file has to be
            // removed here.
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            throw;
        }
        // Set last, once the file is complete: from here on the destructor removes it. A path
        // given by the caller leaves this false, and that file is never deleted.
        owned = true;
    } else if (py::isinstance<py::str>(chain) || py::hasattr(chain, "__fspath__")) {
        path = py::str(py::module_::import("os").attr("fspath")(chain)).cast<std::string>();
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error))
            raise(PyExc_FileNotFoundError, "no job file " + path);
    } else {
        raise(PyExc_TypeError, "chain must be a job dict or the path of a job file");
    }
}

JobFile::~JobFile()
{
    if (owned) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

PlanarAudio planarAudio(const py::array& audio)
{
    const py::dtype type = audio.dtype();
    // By kind and size, not by identity: an unpickled array (one sent to a
    // worker process, say) carries a dtype equal to float32 but not the same object.
    if (type.kind() != 'f' || (type.itemsize() != 4 && type.itemsize() != 8))
        raise(PyExc_ValueError, "audio must be float32 or float64, not " + type.attr("name").cast<std::string>());
    if (audio.ndim() != 1 && audio.ndim() != 2)
        raise(PyExc_ValueError, "audio must be (frames,) or (channels, frames), not " + std::to_string(audio.ndim()) +
                                    " dimensions");
    PlanarAudio planar;
    planar.mono = audio.ndim() == 1;
    planar.channels = planar.mono ? 1 : audio.shape(0);
    if (planar.channels != 1 && planar.channels != 2)
        raise(PyExc_ValueError, "audio must have 1 or 2 channels, not " + std::to_string(planar.channels));
    const py::ssize_t frames = planar.mono ? audio.shape(0) : audio.shape(1);
    if (frames == 0)
        raise(PyExc_ValueError, "audio is empty");
    // Gives float32 samples in row order without gaps, converting or copying a float64, strided or
    // transposed array. The pointer arithmetic below depends on that layout: with 2 channels of
    // 512 frames, left is data[0..511] and right is data[512..1023].
    const auto asFloat = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(audio);
    const float* data = asFloat.data();
    planar.left.assign(data, data + frames);
    planar.right.assign(planar.channels == 2 ? data + frames : data, planar.channels == 2 ? data + 2 * frames : data + frames);
    return planar;
}

py::array_t<float> shapedLike(const PlanarAudio& input, const std::vector<float>& left, const std::vector<float>& right)
{
    const auto frames = static_cast<py::ssize_t>(left.size());
    if (input.channels == 1) {
        py::array_t<float> out(input.mono ? std::vector<py::ssize_t>{frames} : std::vector<py::ssize_t>{1, frames});
        float* data = out.mutable_data();
        // Equal samples are passed on untouched and others averaged: 0.5 and 0.25 give 0.375.
        // `right` must be as long as `left`, whose size alone sets the length.
        for (py::ssize_t i = 0; i < frames; ++i)
            data[i] = left[static_cast<std::size_t>(i)] == right[static_cast<std::size_t>(i)]
                          ? left[static_cast<std::size_t>(i)]
                          : 0.5f * (left[static_cast<std::size_t>(i)] + right[static_cast<std::size_t>(i)]);
        return out;
    }
    py::array_t<float> out({py::ssize_t{2}, frames});
    std::copy(left.begin(), left.end(), out.mutable_data());
    std::copy(right.begin(), right.end(), out.mutable_data() + frames);
    return out;
}

bool SignalCheck::operator()()
{
    // Once a handler has raised, its exception is pending on this thread; answering from the flag
    // keeps further polls from running handlers on top of it.
    if (raised)
        return true;
    const std::int64_t now = steadyNanos();
    if (now - lastNanos < 20'000'000)
        return false;
    lastNanos = now;
    py::gil_scoped_acquire held;
    // A non-zero result means a handler raised. The exception is left pending on purpose: raiseFor
    // finds it with PyErr_Occurred and throws it.
    raised = PyErr_CheckSignals() != 0;
    return raised;
}

[[noreturn]] void raiseFor(client::RenderEnd end, const std::string& error, const std::string& crashLine,
                           const ChildExit& exit, const std::vector<std::string>& problems)
{
    // Cases without a break are sound because raise does not return. `problems` is used only for a
    // chain that failed to load, and `crashLine` and `exit` only for a crash.
    switch (end) {
    case client::RenderEnd::crashed: {
        py::dict attributes;
        attributes["crash_line"] = crashLine;
        // A Windows bridge's exception code, else the signal.
        attributes["code"] = exit.exception != 0 ? static_cast<long long>(exit.exception) : exit.signal;
        raise(bridgeCrashed, error, attributes);
    }
    case client::RenderEnd::hung:
        raise(bridgeTimeout, error);
    case client::RenderEnd::chainFailed:
        raise(pluginLoadError,
              "the chain did not load as the job asks (allow_missing=True renders anyway)" +
                  (problems.empty() ? std::string() : ": " + problems.front()),
              loadErrorAttributes(problems));
    case client::RenderEnd::interrupted:
        if (PyErr_Occurred() != nullptr)
            throw py::error_already_set();  // the KeyboardInterrupt a signal handler raised
        raise(bridgeError, error);
    default:
        raise(bridgeError, error);
    }
}

std::uint64_t tailFrames(double tailSeconds, std::uint32_t sampleRate)
{
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. At 48000 Hz, 0.5 seconds becomes 24000 frames.
    if (!(tailSeconds >= 0.0 && tailSeconds <= 3600.0))
        raise(PyExc_ValueError, "tail_seconds must be 0 to 3600");
    return static_cast<std::uint64_t>(std::llround(tailSeconds * sampleRate));
}

int timeoutMs(double seconds, const char* name)
{
    // NaN fails this test as well. The upper bound gives 3600000 ms, well inside an int.
    if (!(seconds >= 0.1 && seconds <= 3600.0))
        raise(PyExc_ValueError, std::string(name) + " must be 0.1 to 3600 seconds");
    return static_cast<int>(std::lround(seconds * 1000.0));
}

void checkFormat(std::uint32_t sampleRate, std::uint32_t blockSize)
{
    // Callers divide by the block size, so zero must be stopped here.
    if (blockSize < 1 || blockSize > slotFrames)
        raise(PyExc_ValueError, "block_size must be 1..256");
    if (sampleRate == 0)
        raise(PyExc_ValueError, "sample_rate must be above 0");
}

// A MIDI channel message given as bytes, a bytearray or a sequence of ints.
MidiBytes midiBytesOf(const py::handle& given)
{
    std::vector<int> values;
    if (py::isinstance<py::bytes>(given) || py::isinstance<py::bytearray>(given)) {
        // Going through unsigned char keeps a status byte such as 0x90 at 144; as a signed char it
        // would be negative and refused below.
        for (const char byte : given.cast<std::string>())
            values.push_back(static_cast<unsigned char>(byte));
    } else {
        values = given.cast<std::vector<int>>();
    }
    MidiBytes midi;
    midi.size = static_cast<std::uint8_t>(std::min<std::size_t>(values.size(), 3));
    for (std::size_t i = 0; i < midi.size; ++i)
        midi.bytes[i] = static_cast<std::uint8_t>(values[i] & 0xff);
    // The mask above would turn 256 into 0 and let it pass as data, so a value outside a byte sets
    // the size to 0, which unpackMidi refuses.
    for (const int value : values)
        if (value < 0 || value > 255)
            midi.size = 0;
    // Packing and unpacking applies the same test a record gets in the ring: {0x90, 60, 100}
    // passes, {0x90, 60} fails because that status needs three bytes, and an empty input fails on
    // size 0. Longer input is tested separately, since its first three bytes alone could form a
    // good message.
    if (values.size() > 3 || !unpackMidi(packMidi(midi), midi))
        throw py::value_error("a MIDI event must be one channel message of 2 or 3 bytes (no SysEx)");
    return midi;
}


}  // namespace tarvo::python

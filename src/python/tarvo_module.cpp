// The Python module `tarvo`: audio through VST3 and LV2 chains in a bridge process of
// its own, so that a plug-in that crashes raises an exception instead of
// taking the interpreter with it. Built on the client library; the GIL is
// released whenever the module waits on a bridge.
#include "client/job_state.h"
#include "client/offline_render.h"
#include "client/wine_bridge.h"
#include "job/job_settings.h"
#include "program_binding.h"
#include "program_places.h"
#include "scan_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using namespace tarvo;

namespace {

// The exception types, created when the module is imported.
PyObject* bridgeError = nullptr;
PyObject* bridgeCrashed = nullptr;
PyObject* bridgeTimeout = nullptr;
PyObject* pluginLoadError = nullptr;

// Raises `type` with `message`, and these attributes on the exception.
[[noreturn]] void raise(PyObject* type, const std::string& message, const py::dict& attributes = {})
{
    py::object exception = py::reinterpret_borrow<py::object>(type)(message);
    for (const auto& [key, value] : attributes)
        exception.attr(key) = value;
    PyErr_SetObject(type, exception.ptr());
    throw py::error_already_set();
}

// The Windows bridge, run under Wine: $TARVO_WINDOWS_DIR, else the
// package's, its install's, or its build tree's Windows build's.
std::string findWindowsBridge()
{
    const std::string folder = client::findWindowsPrograms(python::windowsFolders());
    if (folder.empty())
        raise(PyExc_FileNotFoundError, "the Windows bridge (tarvo_bridge.exe beside tarvo_wine_launcher.exe) not found:"
                                       " set TARVO_WINDOWS_DIR to its folder");
    return folder + "/tarvo_bridge.exe";
}

// The bridge program: the `bridge` argument ("wine": the Windows bridge),
// else the Windows bridge for a chain that only it can load, else
// $TARVO_BRIDGE, else the package's, its install's or its build tree's.
std::string findBridge(const std::optional<std::string>& given, const std::string& jobPath)
{
    if (given)
        return *given == "wine" ? findWindowsBridge() : *given;
    if (client::chainIsWindowsOnly(readJobText(jobPath)))
        return findWindowsBridge();
    if (const char* fromEnvironment = std::getenv("TARVO_BRIDGE"))
        return fromEnvironment;
    if (const std::optional<std::string> found = python::programNamed("tarvo_bridge"))
        return *found;
    raise(PyExc_FileNotFoundError, "tarvo_bridge not found: pass bridge=PATH or set TARVO_BRIDGE");
}

// A job given as a dict lives in a file of its own for the life of this
// object; one given as a path is used as it stands.
struct JobFile {
    std::string path;
    bool owned = false;

    explicit JobFile(const py::object& chain)
    {
        if (py::isinstance<py::dict>(chain)) {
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
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
                throw;
            }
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
    ~JobFile()
    {
        if (owned) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
    JobFile(const JobFile&) = delete;
    JobFile& operator=(const JobFile&) = delete;
};

// Audio as the module takes it: (frames,) or (channels, frames), one or two
// channels, float32 or float64, not empty.
struct PlanarAudio {
    bool mono = false;               // (frames,)
    py::ssize_t channels = 2;        // of the array given
    std::vector<float> left, right;  // mono duplicated
};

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
    const auto asFloat = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(audio);
    const float* data = asFloat.data();
    planar.left.assign(data, data + frames);
    planar.right.assign(planar.channels == 2 ? data + frames : data, planar.channels == 2 ? data + 2 * frames : data + frames);
    return planar;
}

// Back to the shape the caller gave: a mono input gets the mean of the two
// channels (its own samples again where the chain left them alone).
py::array_t<float> shapedLike(const PlanarAudio& input, const std::vector<float>& left, const std::vector<float>& right)
{
    const auto frames = static_cast<py::ssize_t>(left.size());
    if (input.channels == 1) {
        py::array_t<float> out(input.mono ? std::vector<py::ssize_t>{frames} : std::vector<py::ssize_t>{1, frames});
        float* data = out.mutable_data();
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

// "[TarvoEngine] slot 1 no VST3 desc: /path" → (1, "/path"); other lines
// (a refused preset, a chain that is not JSON) name a slot or nothing.
py::dict loadErrorAttributes(const std::vector<std::string>& problems)
{
    py::dict attributes;
    attributes["lines"] = problems;
    attributes["slot"] = py::none();
    attributes["path"] = py::none();
    if (!problems.empty()) {
        const std::string& line = problems.front();
        int slot = -1;
        if (std::sscanf(line.c_str(), "[TarvoEngine] slot %d", &slot) == 1)
            attributes["slot"] = slot;
        if (const std::optional<std::string> path = client::failedPluginPath(line))
            attributes["path"] = *path;
    }
    return attributes;
}

// Ctrl-C while a bridge works with the GIL released. Python runs signal
// handlers only when asked: this is polled by the waiting code and, at most
// every 20 ms, takes the GIL and lets the handlers run. One that raised
// (KeyboardInterrupt) ends the wait; its exception is raised once the bridge
// has been stopped and reaped and the block removed.
struct SignalCheck {
    std::int64_t lastNanos = 0;
    bool raised = false;

    bool operator()()
    {
        if (raised)
            return true;
        const std::int64_t now = steadyNanos();
        if (now - lastNanos < 20'000'000)
            return false;
        lastNanos = now;
        py::gil_scoped_acquire held;
        raised = PyErr_CheckSignals() != 0;
        return raised;
    }
};

// The exception for a render or a stream that did not end well.
[[noreturn]] void raiseFor(client::RenderEnd end, const std::string& error, const std::string& crashLine,
                           const ChildExit& exit, const std::vector<std::string>& problems)
{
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

// The same bounds as tarvo_render's --tail, --hang-timeout and --load-timeout.
std::uint64_t tailFrames(double tailSeconds, std::uint32_t sampleRate)
{
    if (!(tailSeconds >= 0.0 && tailSeconds <= 3600.0))
        raise(PyExc_ValueError, "tail_seconds must be 0 to 3600");
    return static_cast<std::uint64_t>(std::llround(tailSeconds * sampleRate));
}

int timeoutMs(double seconds, const char* name)
{
    if (!(seconds >= 0.1 && seconds <= 3600.0))
        raise(PyExc_ValueError, std::string(name) + " must be 0.1 to 3600 seconds");
    return static_cast<int>(std::lround(seconds * 1000.0));
}

void checkFormat(std::uint32_t sampleRate, std::uint32_t blockSize)
{
    if (blockSize < 1 || blockSize > slotFrames)
        raise(PyExc_ValueError, "block_size must be 1..256");
    if (sampleRate == 0)
        raise(PyExc_ValueError, "sample_rate must be above 0");
}

py::array_t<float> process(const py::object& chain, const py::array& audio, std::uint32_t sampleRate,
                           std::uint32_t blockSize, double tailSeconds, bool allowMissing,
                           const std::optional<std::string>& bridge, double hangTimeout, bool realtime, double loadTimeout)
{
    checkFormat(sampleRate, blockSize);
    const PlanarAudio input = planarAudio(audio);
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
    SignalCheck interrupted;
    options.stopRequested = [&interrupted] { return interrupted(); };

    std::vector<float> left, right;
    client::OfflineRender rendered;
    {
        py::gil_scoped_release released;
        rendered = client::renderOffline(options, input.left.data(), input.right.data(), input.left.size(), left, right);
    }
    if (rendered.end != client::RenderEnd::done)
        raiseFor(rendered.end, rendered.error, rendered.crashLine, rendered.exit, rendered.chainProblems);
    for (const client::RenderedShift& shift : rendered.shifts) {
        const std::string text = client::describeShift(shift, sampleRate, true);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0)
            throw py::error_already_set();
    }
    return shapedLike(input, left, right);
}

// A bridge serving one stream: blocks in, the same number of blocks out, in
// order. The latency is the chain's (not compensated: the caller sees it).
// One lock serialises its work: close() from another thread waits for a
// running process(), and two threads never interleave on one ring. The GIL
// is always released before the lock is taken, never the other way round.
class Bridge {
public:
    Bridge(const py::object& chain, std::uint32_t sampleRate, std::uint32_t blockSize, bool allowMissing,
           const std::optional<std::string>& bridge, double hangTimeout, double loadTimeout)
        : job_(chain), blockSize_(blockSize)
    {
        checkFormat(sampleRate, blockSize);
        hangTimeoutMs_ = timeoutMs(hangTimeout, "hang_timeout");
        options_.readyTimeoutMs = timeoutMs(loadTimeout, "load_timeout");
        options_.bridgePath = findBridge(bridge, job_.path);
        options_.jobPath = job_.path;
        options_.blockPrefix = "tarvo_py";
        options_.block.sampleRate = sampleRate;
        options_.block.blockSize = blockSize;
        options_.control = true;  // set_parameter, parameter and save_job
        options_.onLine = [this](const std::string& line) {
            if (const std::optional<client::LatencyShift> shift = lines::readLatencyShift(line)) {
                const std::lock_guard<std::mutex> lock(shiftsMutex_);
                shifts_.push_back(*shift);
            }
        };
        allowMissing_ = allowMissing;
    }

    Bridge& enter()
    {
        Failure failure;
        {
            py::gil_scoped_release released;
            const std::lock_guard<std::mutex> lock(mutex_);
            if (session_)
                return *this;
            // A fresh session each time: nothing of an earlier bridge (its
            // lines, its crash) is seen as this one's.
            auto session = std::make_unique<client::Session>();
            {
                const std::lock_guard<std::mutex> shiftsLock(shiftsMutex_);
                shifts_.clear();
            }
            SignalCheck interrupted;
            client::SessionOptions options = options_;
            options.stopRequested = [&interrupted] { return interrupted(); };
            const client::SessionOpened opened = client::openSession(*session, options);
            if (!opened) {
                failure = Failure{opened.end, opened.error, client::crashLineOf(client::bridgeErrorLines(session->bridge)),
                                  session->bridge.exit, {}};
            } else if (!session->chainProblems.empty() && !allowMissing_) {
                failure = Failure{client::RenderEnd::chainFailed, "", "", {}, session->chainProblems};
                client::closeSession(*session);
            } else {
                session_ = std::move(session);
            }
        }
        if (failure.end != client::RenderEnd::done)
            raiseFor(failure.end, failure.error, failure.crashLine, failure.exit, failure.problems);
        return *this;
    }

    void close()
    {
        py::gil_scoped_release released;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (session_)
            client::closeSession(*session_);
        session_.reset();
    }

    py::array_t<float> process(const py::array& block)
    {
        const PlanarAudio input = planarAudio(block);
        const std::size_t frames = input.left.size();
        if (frames % blockSize_ != 0)
            raise(PyExc_ValueError, "process takes whole blocks: a multiple of " + std::to_string(blockSize_) + " frames");
        std::vector<float> left(frames), right(frames);
        Failure failure;
        bool open = true;
        {
            py::gil_scoped_release released;
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!session_) {
                open = false;
            } else {
                client::StreamWatch watch;
                watch.hangTimeoutMs = hangTimeoutMs_;
                SignalCheck interrupted;
                watch.stopRequested = [&interrupted] { return interrupted(); };
                std::string error;
                const client::RenderEnd end = client::streamBlocks(
                    session_->block, session_->bridge, blockSize_, frames / blockSize_,
                    [&](std::uint64_t index, float* l, float* r) {
                        std::copy_n(input.left.data() + index * blockSize_, blockSize_, l);
                        std::copy_n(input.right.data() + index * blockSize_, blockSize_, r);
                    },
                    [&](std::uint64_t index, const float* l, const float* r) {
                        std::copy_n(l, blockSize_, left.data() + index * blockSize_);
                        std::copy_n(r, blockSize_, right.data() + index * blockSize_);
                    },
                    watch, error);
                if (end != client::RenderEnd::done) {
                    // Blocks may be left half way through the rings: this
                    // bridge is done with, whatever ended the stream.
                    client::closeSession(*session_, end == client::RenderEnd::interrupted ? client::interruptedStopMs
                                                                                           : 10000);
                    failure = Failure{end, error, client::crashLineOf(client::bridgeErrorLines(session_->bridge)),
                                      session_->bridge.exit, {}};
                    session_.reset();
                } else {
                    followLatencyChanges();
                }
            }
        }
        if (!open)
            raise(bridgeError, "the bridge is not open: use it in a with block");
        if (failure.end != client::RenderEnd::done)
            raiseFor(failure.end, failure.error, failure.crashLine, failure.exit, failure.problems);
        return shapedLike(input, left, right);
    }

    std::vector<std::optional<std::int32_t>> latencies()
    {
        py::gil_scoped_release released;
        const std::lock_guard<std::mutex> lock(mutex_);
        return session_ ? session_->latencies.slots : std::vector<std::optional<std::int32_t>>{};
    }

    std::int64_t latency()
    {
        py::gil_scoped_release released;
        const std::lock_guard<std::mutex> lock(mutex_);
        return session_ ? session_->latencies.total : 0;
    }

    // The value in the plug-in's units, from the frame given of the next
    // block that process() hands over.
    void setParameter(std::uint32_t slot, const std::string& name, const py::object& value, std::uint32_t frame)
    {
        if (frame >= blockSize_)
            raise(PyExc_ValueError, "frame must be within a block: 0.." + std::to_string(blockSize_ - 1));
        const std::string text = unitsText(value);
        std::string error;
        {
            py::gil_scoped_release released;
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!session_) {
                error = "the bridge is not open: use it in a with block";
            } else if (const std::optional<client::ControlReply> found = askOpen(ControlRequest::findParameter, slot, 0, name, error)) {
                if (const std::optional<client::ControlReply> normalised =
                        askOpen(ControlRequest::valueForText, slot, found->index, text, error)) {
                    ParameterRecord change;
                    change.slot = slot;
                    change.index = found->index;
                    change.value = normalised->value;
                    change.block = client::headerWord(session_->block, HeaderWord::inWrite);
                    change.frame = frame;
                    if (!client::sendChange(session_->control, change))
                        error = "too many changes waiting for the next block";
                }
            }
        }
        if (!error.empty())
            raise(bridgeError, "set_parameter(" + std::to_string(slot) + ", " + name + "): " + error);
    }

    // The value now, in the plug-in's units: a number when it reads as one.
    py::object parameter(std::uint32_t slot, const std::string& name)
    {
        std::string error;
        std::string text;
        {
            py::gil_scoped_release released;
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!session_)
                error = "the bridge is not open: use it in a with block";
            else if (const std::optional<client::ControlReply> found = askOpen(ControlRequest::findParameter, slot, 0, name, error))
                text = found->text;
        }
        if (!error.empty())
            raise(bridgeError, "parameter(" + std::to_string(slot) + ", " + name + "): " + error);
        try {
            return py::float_(py::module_::import("builtins").attr("float")(text));
        } catch (const py::error_already_set&) {
            return py::str(text);
        }
    }

    // The job with every loaded plug-in's state as it plays now.
    py::object saveJob()
    {
        const std::string folder =
            py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = "tarvo_state_").cast<std::string>();
        const std::string statePath = (std::filesystem::path(folder) / "state.json").string();
        std::string error;
        std::string saved;
        {
            py::gil_scoped_release released;
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!session_)
                error = "the bridge is not open: use it in a with block";
            else if (askOpen(ControlRequest::saveState, 0, 0, statePath, error))
                saved = client::jobWithChainState(readJobText(job_.path), readJobText(statePath), error);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        if (saved.empty())
            raise(bridgeError, "save_job: " + error);
        return py::module_::import("json").attr("loads")(saved);
    }

    ~Bridge()
    {
        py::gil_scoped_release released;
        const std::lock_guard<std::mutex> lock(mutex_);
        session_.reset();  // the session stops its bridge and removes its block
    }

private:
    struct Failure {
        client::RenderEnd end = client::RenderEnd::done;
        std::string error;
        std::string crashLine;
        ChildExit exit;
        std::vector<std::string> problems;
    };

    JobFile job_;
    std::uint32_t blockSize_;
    bool allowMissing_ = false;
    int hangTimeoutMs_ = 10000;
    client::SessionOptions options_;
    std::mutex mutex_;
    // Latency changes the bridge said (on its reader thread), not yet taken
    // into the session's latencies; before the session, which they outlive.
    std::mutex shiftsMutex_;
    std::vector<client::LatencyShift> shifts_;
    std::unique_ptr<client::Session> session_;  // null while closed

    // One request of the open session (with mutex_ held); nothing, with
    // `error`, when it was not answered or the bridge said no.
    std::optional<client::ControlReply> askOpen(ControlRequest kind, std::uint32_t slot, std::uint32_t index,
                                                const std::string& text, std::string& error)
    {
        const client::ControlReply reply =
            client::askBridge(session_->control, session_->block, kind, slot, index, text, hangTimeoutMs_);
        if (reply.answered && reply.status == ControlAnswer::done)
            return reply;
        error = client::describeReply(reply);
        return std::nullopt;
    }

    static std::string unitsText(const py::object& value)
    {
        if (py::isinstance<py::bool_>(value))
            return value.cast<bool>() ? "1" : "0";
        if (py::isinstance<py::str>(value))
            return value.cast<std::string>();
        if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value))
            return py::str(value).cast<std::string>();
        raise(PyExc_TypeError, "a parameter's value is a number, a text, True or False");
    }

    // After a stream: every change said before the blocks it gave back.
    void followLatencyChanges()
    {
        client::syncBridgeLines(session_->bridge, hangTimeoutMs_);
        const std::lock_guard<std::mutex> lock(shiftsMutex_);
        for (const client::LatencyShift& shift : shifts_) {
            client::ChainLatencies& latencies = session_->latencies;
            if (shift.slot < latencies.slots.size())
                latencies.slots[shift.slot] = shift.to;
            latencies.total = shift.chainLatency;
        }
        shifts_.clear();
    }
};

}  // namespace

PYBIND11_MODULE(_native, module)
{
    module.doc() = "Audio through VST3 and LV2 effect chains hosted by tarvo_bridge, a process of its own: "
                   "a plug-in that crashes raises BridgeCrashed instead of ending the interpreter.";

    static py::exception<std::runtime_error> bridgeErrorType(module, "BridgeError", PyExc_RuntimeError);
    static py::exception<std::runtime_error> crashedType(module, "BridgeCrashed", bridgeErrorType.ptr());
    static py::exception<std::runtime_error> timeoutType(module, "BridgeTimeout", bridgeErrorType.ptr());
    static py::exception<std::runtime_error> loadType(module, "PluginLoadError", bridgeErrorType.ptr());
    bridgeError = bridgeErrorType.ptr();
    bridgeCrashed = crashedType.ptr();
    bridgeTimeout = timeoutType.ptr();
    pluginLoadError = loadType.ptr();
    python::addScanFunctions(module, pluginLoadError);
    // Shown and pickled as the package's own names.
    for (const char* name : {"BridgeError", "BridgeCrashed", "BridgeTimeout", "PluginLoadError"})
        module.attr(name).attr("__module__") = "tarvo";

    python::addProgramFunctions(module);

    module.def("process", &process, py::arg("chain"), py::arg("audio"), py::arg("sample_rate"),
               py::arg("block_size") = 256, py::arg("tail_seconds") = 0.0, py::arg("allow_missing") = false,
               py::arg("bridge") = py::none(), py::arg("hang_timeout") = 10.0, py::arg("realtime") = false,
               py::arg("load_timeout") = 120.0,
               "Renders audio ((frames,) or (channels, frames), float32 or float64) through the chain (a job dict "
               "or the path of a job file) and returns a new float32 array of the same shape, the chain's latency "
               "compensated; tail_seconds (0 to 3600) of silence are rendered after it. A bridge that returns no "
               "audio for hang_timeout seconds while blocks are pending, or that is not ready load_timeout "
               "seconds after it started (its plug-ins still loading), is killed (BridgeTimeout). The plug-ins "
               "are told the work is offline (they may render at higher quality), unless realtime is true.");

    py::class_<Bridge>(module, "Bridge", "A bridge serving one stream; use it in a with block.")
        .def(py::init<const py::object&, std::uint32_t, std::uint32_t, bool, const std::optional<std::string>&, double,
                      double>(),
             py::arg("chain"), py::arg("sample_rate"), py::arg("block_size") = 256, py::arg("allow_missing") = false,
             py::arg("bridge") = py::none(), py::arg("hang_timeout") = 10.0, py::arg("load_timeout") = 30.0)
        .def("__enter__", &Bridge::enter, py::return_value_policy::reference)
        .def("__exit__", [](Bridge& bridge, const py::args&) { bridge.close(); })
        .def("close", &Bridge::close)
        .def("process", &Bridge::process, py::arg("block"),
             "Runs whole blocks through the chain and returns them processed, in order.")
        .def_property_readonly("latencies", &Bridge::latencies,
                               "The latency of each chain slot, in samples; None for a slot whose report was lost "
                               "(a chain of more than 8 slots). A plug-in that changes its latency while serving "
                               "is followed after the process() call in which its bridge said so.")
        .def("set_parameter", &Bridge::setParameter, py::arg("slot"), py::arg("name"), py::arg("value"),
             py::arg("frame") = 0,
             "Sets a parameter, named as the plug-in names it, to a value in its units (a number, a text, "
             "True or False), from `frame` of the next block given to process(): sample-accurate.")
        .def("parameter", &Bridge::parameter, py::arg("slot"), py::arg("name"),
             "The parameter's value now, in the plug-in's units: a float when it reads as a number, else its text.")
        .def("save_job", &Bridge::saveJob,
             "The job as a dict, with each loaded plug-in's state as it plays now in its preset_b64 (and its "
             "parameters dropped, the state holding them): rendered, it sounds as this bridge does now.")
        .def_property_readonly("latency", &Bridge::latency,
                               "The chain's total latency, in samples (as it stands after the last process()).");
    module.attr("Bridge").attr("__module__") = "tarvo";
}

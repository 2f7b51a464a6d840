// The Python module `tarvo`: audio through VST3 and LV2 chains in a bridge process of
// its own, so that a plug-in that crashes raises an exception instead of
// taking the interpreter with it. Built on the client library; the GIL is
// released whenever the module waits on a bridge.
#include "binding_support.h"
#include "bridge_binding.h"
#include "client/offline_render.h"
#include "program_binding.h"
#include "scan_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using namespace tarvo;
using namespace tarvo::python;

namespace {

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
    addScanFunctions(module, pluginLoadError);
    // Shown and pickled as the package's own names.
    for (const char* name : {"BridgeError", "BridgeCrashed", "BridgeTimeout", "PluginLoadError"})
        module.attr(name).attr("__module__") = "tarvo";

    addProgramFunctions(module);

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

    addBridgeClass(module);
}

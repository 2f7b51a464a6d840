/*
 * Runs the scanner program and hands its JSON to Python as dicts. scan and plugin_info both turn
 * their paths into strings with pathsOf and go through runScanner, which finds the program, waits
 * for it with runToEnd and parses its standard output. plugin_info then keeps the first entry and
 * turns an empty result or a failed load into an exception, where scan returns the list as it
 * came.
 */
#include "scan_binding.h"

#include "program_binding.h"

#include "client/bridge_lines.h"
#include "client/bridge_process.h"

#include <pybind11/stl.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace tarvo::python {

namespace {

// One path, or a list of them (str or os.PathLike).
std::vector<std::string> pathsOf(const py::object& paths)
{
    std::vector<std::string> list;
    if (paths.is_none())
        return list;
    const py::object fspath = py::module_::import("os").attr("fspath");
    // A str is itself iterable, so a single path must be caught before the loop, which would
    // otherwise take it letter by letter.
    if (py::isinstance<py::str>(paths) || py::hasattr(paths, "__fspath__"))
        return {py::str(fspath(paths)).cast<std::string>()};
    for (const py::handle path : paths)
        list.push_back(py::str(fspath(path)).cast<std::string>());
    return list;
}

// Runs tarvo_scan to its end (see runToEnd).
py::list runScanner(const std::vector<std::string>& paths, bool rescan, const std::optional<std::string>& cache,
                    int jobs, double timeout)
{
    std::vector<std::string> arguments = paths;
    // With one path and the defaults the scanner gets that path, then --json - --jobs 1 --timeout
    // 30.000000.
    arguments.insert(arguments.end(), {"--json", "-", "--jobs", std::to_string(jobs), "--timeout", std::to_string(timeout)});
    if (rescan)
        arguments.push_back("--rescan");
    if (cache)
        arguments.insert(arguments.end(), {"--cache", *cache});

    client::BridgeProcess scanner;
    // No cancel is passed, so runToEnd either returns true or throws, and its result needs no
    // test. A Python signal still ends the wait.
    runToEnd(scanner, findProgram("TARVO_SCAN", "tarvo_scan"), arguments);
    const ChildExit& exit = scanner.exit;
    // Exit codes 0 and 2 both go on to the JSON. Code 1 becomes a ValueError; another code, or an
    // end without an exit of its own, a RuntimeError.
    if (!exit.exited || (exit.exitCode != 0 && exit.exitCode != 2)) {
        std::string said;
        for (const std::string& line : client::bridgeErrorLines(scanner))
            said += (said.empty() ? "" : "; ") + line;
        if (exit.exited && exit.exitCode == 1)
            throw py::value_error("tarvo_scan refused the arguments: " + said);
        throw std::runtime_error("tarvo_scan failed: " + client::describeBridgeEnd(scanner) + (said.empty() ? "" : ": " + said));
    }
    // json.loads accepts bytes and works out the encoding itself, so the output is not decoded
    // here.
    return py::module_::import("json").attr("loads")(py::bytes(client::bridgeOutput(scanner)));
}

}  // namespace

void addScanFunctions(py::module_& module, PyObject* pluginLoadError)
{
    module.def(
        "scan",
        [](const py::object& paths, bool rescan, const std::optional<std::string>& cache, int jobs, double timeout) {
            return runScanner(pathsOf(paths), rescan, cache, jobs, timeout);
        },
        py::arg("paths") = py::none(), py::arg("rescan") = false, py::arg("cache") = py::none(), py::arg("jobs") = 1,
        py::arg("timeout") = 30.0,
        "Scans VST3 and LV2 bundles (paths: bundles, folders and LV2 plug-in URIs; None: the standard folders, "
        "VST3_PATH and the LV2 folders), each in a "
        "process of its own, and returns one dict per plug-in, as tarvo_scan --json writes them; a bundle that "
        "crashed or hung while loading gives a dict with status 'failed' and its reason, and is not loaded again "
        "until rescan=True.");

    // The lambda keeps the bare pointer and no reference of its own, so the exception type must
    // live as long as this function can be called.
    module.def(
        "plugin_info",
        [pluginLoadError](const py::object& path, bool rescan, const std::optional<std::string>& cache) {
            const py::list found = runScanner(pathsOf(path), rescan, cache, 1, 30.0);
            if (found.empty()) {
                PyErr_SetString(PyExc_FileNotFoundError, ("no plug-in bundle at " + pathsOf(path).front()).c_str());
                throw py::error_already_set();
            }
            const py::dict first = found[0];
            if (first["status"].cast<std::string>() != "ok") {
                // The exception is built as an instance first, so that path and reason can be set
                // on it; PyErr_SetObject then makes that same object the pending error.
                py::object error = py::reinterpret_borrow<py::object>(pluginLoadError)(
                    "the plug-in did not load: " + first["reason"].cast<std::string>());
                error.attr("path") = first["path"];
                error.attr("reason") = first["reason"];
                PyErr_SetObject(pluginLoadError, error.ptr());
                throw py::error_already_set();
            }
            return first;
        },
        py::arg("path"), py::arg("rescan") = false, py::arg("cache") = py::none(),
        "The scan's dict of the (first) plug-in in one bundle, or of the LV2 plug-in a URI names: its name, "
        "vendor, latency and parameters (and for LV2 its URI and factory presets); "
        "PluginLoadError when it crashed or hung while loading.");
}

}  // namespace tarvo::python

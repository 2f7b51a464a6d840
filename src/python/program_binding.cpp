/*
 * Finds the package's helper programs and runs them to their end for Python. findProgram turns a
 * name into a path; run_program hands a path and arguments to runToEnd, then builds a dict from
 * the BridgeProcess it filled. The child object belongs to the caller, so its exit, error lines
 * and output can still be read after the wait. The GIL is given up only while waiting, since the
 * signal check and the cancel callable need it.
 */
#include "program_binding.h"

#include "client/bridge_lines.h"
#include "client/wine_bridge.h"
#include "program_places.h"

#include <pybind11/stl.h>

#include <cstdlib>
#include <filesystem>

namespace py = pybind11;

namespace tarvo::python {

namespace {

// How long a cancelled program may take to stop in order.
constexpr int cancelGraceMs = 1000;

}  // namespace

std::string findProgram(const char* variable, const char* name)
{
    // The variable's value is returned as it stands, with no look at the disk, so a wrong path
    // shows only when the program is started.
    if (const char* fromEnvironment = std::getenv(variable))
        return fromEnvironment;
    if (const std::optional<std::string> found = programNamed(name))
        return *found;
    // error_already_set takes over the Python error pending at that moment, so the error must be
    // set before the throw.
    PyErr_SetString(PyExc_FileNotFoundError, (std::string(name) + " not found: set " + variable).c_str());
    throw py::error_already_set();
}

bool runToEnd(client::BridgeProcess& child, const std::string& program, const std::vector<std::string>& arguments,
              const py::object& cancel)
{
    if (!client::startBridge(child, program, arguments))
        throw std::runtime_error("cannot start " + program);
    // Each turn waits at most 50 ms, then looks at signals and at cancel, in that order. The end
    // is tested first: a program that finished during the slice gives true even if cancel would
    // now ask to stop.
    for (;;) {
        bool ended = false;
        {
            py::gil_scoped_release released;
            ended = client::waitBridge(child, 50);
        }
        if (ended)
            return true;
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();  // the owner kills and reaps the child on the way out
        // Called with the GIL held again. An exception from the callable leaves the loop as a
        // signal's does; a None result counts as false and the wait goes on.
        if (!cancel.is_none() && cancel().cast<bool>()) {
            // Asked first, as a Ctrl-C: the program stops its own children
            // and removes its temporary files; killed only if it does not.
            interruptChild(child.child);
            {
                py::gil_scoped_release released;
                if (!client::waitBridge(child, cancelGraceMs))
                    client::killBridge(child);
            }
            return false;
        }
    }
}

void addProgramFunctions(py::module_& module)
{
    module.def(
        "_set_module_folder", [](const std::string& folder) { setModuleFolder(folder); }, py::arg("folder"),
        "The package's own folder, from which its programs are found; called by the package itself.");
    module.def(
        "_program_places",
        [] {
            py::dict places;
            for (const char* name : {"tarvo_bridge", "tarvo_render", "tarvo_scan", "tarvo_edit"}) {
                const std::optional<std::string> found = programNamed(name);
                // Both arms are made py::object because str and None share no C++ type the
                // conditional could take.
                places[name] = found ? py::object(py::str(*found)) : py::object(py::none());
            }
            const std::string windows = client::findWindowsPrograms(windowsFolders());
            places["windows"] = windows.empty() ? py::object(py::none()) : py::object(py::str(windows));
            return places;
        },
        "Where each program the package runs is found, environment variables aside (None: nowhere).");
    module.def(
        "edit_program", [] { return findProgram("TARVO_EDIT", "tarvo_edit"); },
        "The tarvo_edit this package runs: $TARVO_EDIT, else the package's own, else its install's, else its build "
        "tree's.");
    module.def(
        "render_program", [] { return findProgram("TARVO_RENDER", "tarvo_render"); },
        "The tarvo_render this package runs: $TARVO_RENDER, else the package's own, else its install's, else its "
        "build tree's.");
    module.def(
        "run_program",
        [](const std::string& program, const std::vector<std::string>& arguments, const py::object& cancel) {
            client::BridgeProcess child;
            const bool ran = runToEnd(child, program, arguments, cancel);
            py::dict result;
            result["cancelled"] = !ran;
            result["exit_code"] = child.exit.exited ? py::object(py::int_(child.exit.exitCode)) : py::object(py::none());
            result["how"] = client::describeBridgeEnd(child);
            result["lines"] = client::bridgeErrorLines(child);
            // Bytes that are not valid UTF-8 become replacement characters, so odd output from a
            // program does not make the decoding raise once it has run.
            result["output"] = py::bytes(client::bridgeOutput(child)).attr("decode")("utf-8", "replace");
            return result;
        },
        py::arg("program"), py::arg("arguments"), py::arg("cancel") = py::none(),
        "Runs a program to its end, as the bridge is run (it dies with this process); returns its exit code "
        "(None when it did not exit on its own), how it ended in one line, its standard-error lines and its "
        "standard output. ``cancel``, a callable asked every 50 ms, stops the program when it returns true "
        "(a Ctrl-C, then a kill after a second; ``cancelled`` is then True, and the exit code says whether "
        "it still ended on its own).");
}

}  // namespace tarvo::python

#include "program_binding.h"

#include "client/bridge_lines.h"

#include <pybind11/stl.h>

#include <cstdlib>
#include <filesystem>

namespace py = pybind11;

namespace tarvo::python {

namespace {

// How long a cancelled program may take to stop in order.
constexpr int cancelGraceMs = 1000;

std::string& packageFolder()
{
    static std::string folder;
    return folder;
}

}  // namespace

const std::string& packagePrograms()
{
    return packageFolder();
}

std::string findProgram(const char* variable, const char* installed, const char* buildTree, const char* name)
{
    if (const char* fromEnvironment = std::getenv(variable))
        return fromEnvironment;
    const std::string packaged = packagePrograms().empty() ? std::string() : packagePrograms() + "/" + name;
    for (const char* candidate : {packaged.c_str(), installed, buildTree}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error))
            return candidate;
    }
    PyErr_SetString(PyExc_FileNotFoundError, (std::string(name) + " not found: set " + variable).c_str());
    throw py::error_already_set();
}

bool runToEnd(client::BridgeProcess& child, const std::string& program, const std::vector<std::string>& arguments,
              const py::object& cancel)
{
    if (!client::startBridge(child, program, arguments))
        throw std::runtime_error("cannot start " + program);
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
        "_set_package_programs", [](const std::string& folder) { packageFolder() = folder; }, py::arg("folder"),
        "Where the programs that came with the package are (tarvo/bin); called by the package itself.");
    module.def(
        "edit_program",
        [] { return findProgram("TARVO_EDIT", TARVO_INSTALLED_EDIT, TARVO_BUILD_TREE_EDIT, "tarvo_edit"); },
        "The tarvo_edit of this machine: $TARVO_EDIT, else the package's, else the installed one, else the build tree's.");
    module.def(
        "render_program",
        [] { return findProgram("TARVO_RENDER", TARVO_INSTALLED_RENDER, TARVO_BUILD_TREE_RENDER, "tarvo_render"); },
        "The tarvo_render of this machine: $TARVO_RENDER, else the installed one, else the build tree's.");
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

// The module's own child programs (tarvo_scan, tarvo_render): found as the
// bridge is, and run to their end through the client library's process
// owner, so that each dies with this process (on Linux the kernel kills it,
// whichever thread of ours started it) and none outlives an exception.
#pragma once

#include "client/bridge_process.h"

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace tarvo::python {

// $`variable`, else the program `name` where the module finds its programs
// (program_places.h); FileNotFoundError naming `name` when none exists.
std::string findProgram(const char* variable, const char* name);

// Starts `program` and waits for its end with the GIL released; Ctrl-C
// (a Python signal) kills it and raises. `cancel` (None, or a callable
// asked every 50 ms) stops it when it returns true (a Ctrl-C passed on,
// then a kill after a second): then false. RuntimeError when it cannot
// start.
bool runToEnd(client::BridgeProcess& child, const std::string& program, const std::vector<std::string>& arguments,
              const pybind11::object& cancel = pybind11::none());

// tarvo._native.render_program() and tarvo._native.run_program(program,
// arguments), for render_files and its tasks on Dask workers.
void addProgramFunctions(pybind11::module_& module);

}  // namespace tarvo::python

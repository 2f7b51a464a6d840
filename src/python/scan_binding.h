// tarvo.scan and tarvo.plugin_info: the scanner (tarvo_scan, each bundle in
// a child process of its own) seen from Python.
#pragma once

#include <pybind11/pybind11.h>

namespace tarvo::python {

// `pluginLoadError` is the module's PluginLoadError, raised by plugin_info
// for a bundle that fails to load.
void addScanFunctions(pybind11::module_& module, PyObject* pluginLoadError);

}  // namespace tarvo::python

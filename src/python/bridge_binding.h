// tarvo.Bridge: a bridge serving one stream, blocks in and out, with its
// parameters moved and read while it plays and its job saved as it sounds.
#pragma once

#include <pybind11/pybind11.h>

namespace tarvo::python {

void addBridgeClass(pybind11::module_& module);

}  // namespace tarvo::python

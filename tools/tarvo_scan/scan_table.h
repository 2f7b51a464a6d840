// The scan as a table for people: each plug-in with its parameters, each
// failed bundle with its reason.
#pragma once

#include "scan/scan_runner.h"

#include <string>

namespace tarvo::scan {

std::string scanTable(const ScanResult& result);

}  // namespace tarvo::scan

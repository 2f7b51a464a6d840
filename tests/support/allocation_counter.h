// Counts heap allocations made by the calling thread while a scope is open;
// the test binary that links allocation_counter.cpp replaces operator new.
#pragma once

#include <cstddef>

namespace tarvo::testing_support {

void startCountingAllocations();
std::size_t stopCountingAllocations();  // allocations since start, this thread only

}  // namespace tarvo::testing_support

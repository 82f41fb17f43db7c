// Heap allocations made by the calling thread, counted by the global
// operator new of the benchmark binary.
#pragma once

#include <cstdint>

namespace bench {

std::uint64_t Allocations();

}  // namespace bench

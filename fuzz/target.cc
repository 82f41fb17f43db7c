// The libFuzzer entry point of one target, chosen at build time by
// FUZZ_TARGET (a fuzz::Target enumerator).
#include <cstdio>
#include <cstdlib>

#include "fuzz/oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = fuzz::Check(fuzz::Target::FUZZ_TARGET, {data, size});
  if (!failure.empty()) {
    std::fputs(failure.c_str(), stderr);
    std::abort();
  }
  return 0;
}

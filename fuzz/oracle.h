// The fuzz oracles, shared by the libFuzzer entry points and the replay test.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

enum class Target { kHeader, kRequestPhase, kLogPhase, kResponse, kSkipMessage };

inline constexpr Target kTargets[] = {Target::kHeader, Target::kRequestPhase, Target::kLogPhase, Target::kResponse,
                                      Target::kSkipMessage};

// The target's name: the fuzzer's name and its corpus directory.
std::string_view TargetName(Target t);

// Runs one input through every oracle of the target, from a heap copy of
// exactly the input's size, so that reading one byte past it is caught.
// Gives an empty string when every oracle holds, else what went wrong.
// Crashes, leaks and undefined behaviour are left to the sanitizers.
std::string Check(Target t, std::span<const std::uint8_t> input);

}  // namespace fuzz

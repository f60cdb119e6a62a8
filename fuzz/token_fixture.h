// A private directory with a machine id of its own for the token fuzzers, so
// that the key (and a seed file saved with it) is the same on every machine.
#pragma once

#include <cstdint>
#include <string>

namespace zel::fuzz {

inline constexpr const char* kFuzzMachineId = "5f1c0e1d2a3b4c5d6e7f8091a2b3c4d5";
inline constexpr std::uint32_t kFuzzUid = 1000;

// The directory, made on the first call (under TMPDIR or /tmp) and removed
// at exit; holds "machine-id".
const std::string& token_fuzz_directory();

}  // namespace zel::fuzz

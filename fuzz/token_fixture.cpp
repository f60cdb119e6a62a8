/*
 * Creates one scratch directory per process on the first call, puts the fixed machine id in it and
 * registers its removal at exit.
 */
#include "fuzz/token_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zel::fuzz {

const std::string& token_fuzz_directory() {
  static const std::string directory = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zel-token-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::ofstream(pattern + "/machine-id") << kFuzzMachineId << "\n";
    // Static because an atexit handler cannot capture; built before the handler is registered, so
    // destroyed only after it has run.
    static const std::string removed_at_exit = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed_at_exit, ignored);
    });
    return pattern;
  }();
  return directory;
}

}  // namespace zel::fuzz

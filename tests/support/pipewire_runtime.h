// Points this process's PipeWire clients at a runtime folder of the test's
// own, with no daemon socket in it, for as long as the owner lives; the
// variables PipeWire reads get back their old values afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace zel::test {

class EmptyPipewireRuntime {
 public:
  EmptyPipewireRuntime();
  ~EmptyPipewireRuntime();
  EmptyPipewireRuntime(const EmptyPipewireRuntime&) = delete;
  EmptyPipewireRuntime& operator=(const EmptyPipewireRuntime&) = delete;

  // The folder XDG_RUNTIME_DIR names; a test may put a socket of its own there.
  const TempDir& dir() const noexcept { return dir_; }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zel::test

// Points standard error at a temporary file while the object lives, so that
// the event lines a component writes in this process can be read back.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace zel::test {

class CapturedEvents {
 public:
  CapturedEvents();
  ~CapturedEvents();
  CapturedEvents(const CapturedEvents&) = delete;
  CapturedEvents& operator=(const CapturedEvents&) = delete;

  // Gives standard error back before the end of the object's life; what was
  // captured stays readable. Safe twice.
  void restore();

  // Every event line so far; other lines (libav's and PipeWire's own log) are skipped.
  std::vector<nlohmann::json> all() const;
  std::vector<nlohmann::json> named(const std::string& name) const;
  std::size_t count(const std::string& name) const { return named(name).size(); }
  // The first event of that name, or null (whose fields then read as null).
  nlohmann::json first(const std::string& name) const;
  // Events after the first `mark` ones (mark = all().size() taken earlier).
  std::vector<nlohmann::json> since(std::size_t mark) const;
  std::vector<std::string> names() const;

 private:
  UniqueFd saved_;  // the real standard error while captured
  UniqueFd file_;
};

// The events that `body` emits in this process. Captures nest.
std::vector<nlohmann::json> events_of(const std::function<void()>& body);

}  // namespace zel::test

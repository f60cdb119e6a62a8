/*
 * Redirects descriptor 2 itself, so output that bypasses stdio is caught too. The constructor
 * keeps a duplicate of the old descriptor and restore() puts it back, while the file stays open
 * for reading. The lookups build on all(), which parses the whole file again per call.
 */
#include "tests/support/captured_events.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "tests/support/process.h"

namespace zel::test {

CapturedEvents::CapturedEvents() {
  // Text still buffered belongs to the old target and has to leave before the switch.
  std::fflush(stderr);
  saved_.reset(::dup(STDERR_FILENO));
  char name[] = "/tmp/zel-events-XXXXXX";
  // The name is removed right after this; the open descriptor keeps the file alive.
  file_.reset(::mkstemp(name));
  ::unlink(name);
  ::dup2(file_.get(), STDERR_FILENO);
}

CapturedEvents::~CapturedEvents() { restore(); }

void CapturedEvents::restore() {
  if (!saved_) return;
  std::fflush(stderr);
  ::dup2(saved_.get(), STDERR_FILENO);
  saved_.reset();
}

std::vector<nlohmann::json> CapturedEvents::all() const {
  std::fflush(stderr);
  std::string text;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    // Standard error shares this descriptor's file offset, so a plain read would move the place
    // where the next line is written.
    const ssize_t n = ::pread(file_.get(), buffer, sizeof buffer, offset);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  std::vector<nlohmann::json> events;
  for (nlohmann::json& line : parse_events(text)) {
    if (line.contains("event")) events.push_back(std::move(line));
  }
  return events;
}

std::vector<nlohmann::json> CapturedEvents::named(const std::string& name) const {
  std::vector<nlohmann::json> result;
  for (auto& event : all()) {
    if (event["event"] == name) result.push_back(event);
  }
  return result;
}

nlohmann::json CapturedEvents::first(const std::string& name) const {
  auto found = named(name);
  return found.empty() ? nlohmann::json() : found.front();
}

std::vector<nlohmann::json> CapturedEvents::since(std::size_t mark) const {
  auto events = all();
  // A mark beyond the end is clipped and gives an empty list.
  return std::vector<nlohmann::json>(events.begin() + static_cast<std::ptrdiff_t>(std::min(mark, events.size())),
                                     events.end());
}

std::vector<std::string> CapturedEvents::names() const {
  std::vector<std::string> result;
  for (auto& event : all()) result.push_back(event["event"].get<std::string>());
  return result;
}

std::vector<nlohmann::json> events_of(const std::function<void()>& body) {
  CapturedEvents captured;
  body();
  captured.restore();
  return captured.all();
}

}  // namespace zel::test

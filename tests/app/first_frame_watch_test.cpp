// The report of a screen cast that reaches "streaming" and sends no frame,
// on a made-up timeline of the main loop's looks.
#include "app/first_frame_watch.h"

#include <gtest/gtest.h>

#include "tests/support/captured_events.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One call of poll(): `at` is an offset from the start of the case, and `frames` is a running
// total, not the count since the last look.
struct Look {
  std::chrono::milliseconds at;
  const char* state;
  std::uint64_t frames;
};

// In the second case streaming starts at 100 ms, so the look at 5000 ms has waited only 4900 and
// reports nothing; 5100 warns with 5000, 20000 does not repeat it, and 77100 gives 77000.
TEST(FirstFrameWatch, Cases) {
  const struct {
    const char* name;
    std::vector<Look> looks;
    std::vector<std::string> events;  // names, in order
    // Needs one entry per name in `events`: the checks index both by the same i, but only the size
    // of `events` is compared.
    std::vector<std::uint64_t> waited_ms;
  } cases[] = {
      {"a first frame in time: nothing",
       {{0ms, "streaming", 0}, {300ms, "streaming", 1}, {9000ms, "streaming", 200}},
       {},
       {}},
      {"none for 5 s, then one",
       {{0ms, "paused", 0},
        {100ms, "streaming", 0},
        {5000ms, "streaming", 0},
        {5100ms, "streaming", 0},
        {20000ms, "streaming", 0},
        {77100ms, "streaming", 3},
        {80000ms, "streaming", 90}},
       {"capture.no_frames", "capture.first_frame"},
       {5000, 77000}},
      {"never streaming: nothing to say", {{0ms, "paused", 0}, {60000ms, "paused", 0}}, {}, {}},
      {"streaming, then paused without a frame: the wait counts from the first streaming",
       {{0ms, "streaming", 0}, {2000ms, "paused", 0}, {6000ms, "paused", 0}},
       {"capture.no_frames"},
       {6000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedEvents events;
    // A new watch for each case, so no earlier wait or report carries over.
    FirstFrameWatch watch("portal", 42);
    const Clock::time_point start = Clock::now();
    // Times are computed, not slept, so the 80 s case runs at once.
    for (const Look& look : c.looks) watch.poll(start + look.at, look.state, look.frames);
    events.restore();
    const auto all = events.all();
    ASSERT_EQ(all.size(), c.events.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i]["event"], c.events[i]);
      // By position, not name: a case's first event must be the warning.
      EXPECT_EQ(all[i]["level"], i == 0 ? "warn" : "info");
      EXPECT_EQ(all[i]["backend"], "portal");
      EXPECT_EQ(all[i]["node_id"], 42);
      EXPECT_EQ(all[i]["waited_ms"], c.waited_ms[i]);
    }
  }
}

}  // namespace
}  // namespace zel

// The capture run in this process, through the real portal, with settings
// other than the program's: what a supervisor cannot ask for on the command
// line.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "app/capture_run.h"
#include "base/stop_signal.h"
#include "tests/support/captured_events.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

// The program's default period, beyond which a run that ignored its setting
// would show no report at all.
constexpr auto kDefaultStatsPeriod = 5s;

TEST(CaptureRunSettings, StatsComeAtTheGivenPeriod) {
  ASSERT_NE(std::getenv("ZEL_HARNESS_DIR"), nullptr) << "run me under tests/harness/desktop-harness";
  setenv("XDG_CURRENT_DESKTOP", "sway", 1);
  CliOptions options;
  options.backend = Backend::portal;
  CaptureRunSettings settings;
  settings.stats_period = 200ms;

  test::CapturedEvents events;
  // Stops the run after its second report, or once the default period has
  // gone by since streaming began.
  std::thread stopper([&events] {
    const auto give_up_streaming = std::chrono::steady_clock::now() + 60s;
    while (events.count("capture.streaming") == 0 && std::chrono::steady_clock::now() < give_up_streaming) {
      std::this_thread::sleep_for(50ms);
    }
    const auto give_up_stats = std::chrono::steady_clock::now() + kDefaultStatsPeriod - 1s;
    while (events.count("capture.stats") < 2 && std::chrono::steady_clock::now() < give_up_stats) {
      std::this_thread::sleep_for(50ms);
    }
    stop_signal = SIGTERM;
  });
  const ExitStatus status = run_capture(options, settings);
  stopper.join();
  events.restore();
  stop_signal = 0;

  EXPECT_EQ(status, ExitStatus::success) << testing::PrintToString(events.names());
  ASSERT_EQ(events.count("capture.streaming"), 1u);
  const auto stats = events.named("capture.stats");
  ASSERT_GE(stats.size(), 2u) << "reports did not follow the 200 ms period";
  EXPECT_EQ(stats[0].value("state", ""), "streaming");
  EXPECT_EQ(events.count("capture.stopped"), 1u);
}

}  // namespace
}  // namespace zel

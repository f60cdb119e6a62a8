// What the helper says about the rate it delivers: a target rate the pacer
// cannot hold (Mutter, MPEG-TS: the timestamps against the counters and the
// clock), and a screen cast that sends no frame at all until the screen
// changes (the portal on a still sway screen). One binary, one suite per
// stack.
#include <sys/time.h>

#include <cmath>
#include <sstream>
#include <thread>

#include "tests/app/capture_fixture.h"

namespace zel::test {
namespace {

// Video packet timestamps of an MPEG-TS file, in frame periods of `fps`.
std::vector<std::int64_t> video_ticks(const std::string& file, int fps) {
  const auto r = run_process({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts",
                              "-of", "csv=p=0", file});
  std::vector<std::int64_t> ticks;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    ticks.push_back(std::llround(std::stod(line) * fps / 90000.0));
  }
  return ticks;
}

double epoch_now() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

using RateMutter = CaptureTest;

// 1000 frames a second is more than x264 makes of a 1280x720 screen here: the
// pacer falls behind, says so once, and counts every period it leaves empty,
// so that the timestamps (which follow the clock) equal the frames plus the
// counted periods. With audio the clock starts before the first frame, and
// the video track starts the periods counted for that later.
TEST_F(RateMutter, PacerBehindIsCountedAndTheTimestampsKeepToTheClock) {
  constexpr int kFps = 1000;
  make_fifo();
  FifoReader reader(fifo_);
  start({"--fifo", fifo_, "--container", "mpegts", "--fps", std::to_string(kFps), "--audio-source",
         harness_env("ZEL_HARNESS_SPEAKER")},
        {{"XDG_CURRENT_DESKTOP", "GNOME"}});
  expect_event("capture.streaming");
  const auto behind = expect_event("pacer.behind", 10s);
  EXPECT_EQ(behind.value("level", ""), "warn");
  EXPECT_EQ(behind.value("fps_asked", 0u), static_cast<unsigned>(kFps));
  EXPECT_GT(behind.value("fps_achieved", 0.0), 0.0);
  EXPECT_LT(behind.value("fps_achieved", 1e9), 0.99 * kFps);
  EXPECT_GE(behind.value("periods_missed", 0u), 3u);
  EXPECT_GE(behind.value("window_ms", 0u), 1000u);
  expect_event("capture.stats", 15s, 1);  // two reports
  stop_and_expect_clean_exit();
  reader.stop();
  EXPECT_EQ(count_events(child_->events(), "pacer.behind"), 1u) << "one episode, one warning";

  const std::string file = write_temp_file(dir_, "behind.ts", reader.data());
  const auto ticks = video_ticks(file, kFps);
  ASSERT_GT(ticks.size(), 1000u);
  const auto stats = events_named(child_->events(), "capture.stats");
  ASSERT_EQ(stats.size(), 2u);
  const std::uint64_t before_first = stats[0].value("video_periods_before_first_frame", 999u);
  EXPECT_EQ(static_cast<std::int64_t>(before_first), ticks.front()) << "the leading periods are counted";
  EXPECT_LE(before_first, 2u * kFps) << "Mutter sends its first frame at once (about 0.1 s here)";
  for (const auto& s : stats) {
    const std::uint64_t encoded = s.value("frames_encoded", 0u);
    const std::uint64_t missed = s.value("frames_dropped_pacer_behind", 0u);
    EXPECT_GT(missed, 0u) << s.dump();
    // At 1 ms a period even a reader that reads all the time makes a write
    // wait a period now and then: those periods are the output's.
    const std::uint64_t blocked = s.value("frames_dropped_output_blocked", 0u);
    ASSERT_LE(encoded, ticks.size());
    // The encoded frame's timestamp against the periods the counters account
    // for; the counters are read a moment apart, at this rate a few periods
    // (more on a loaded machine), while a miscount would grow by hundreds.
    const auto accounted = static_cast<std::int64_t>(before_first + encoded - 1 + missed + blocked);
    EXPECT_NEAR(static_cast<double>(ticks[encoded - 1]), static_cast<double>(accounted), 20.0) << s.dump();
  }
  // Against the clock: the timestamps advance as fast as the reports' times.
  const double wall = (stats[1].value("ts", 0.0) - stats[0].value("ts", 0.0)) * kFps;
  const auto advanced =
      ticks[stats[1].value("frames_encoded", 0u) - 1] - ticks[stats[0].value("frames_encoded", 0u) - 1];
  EXPECT_NEAR(static_cast<double>(advanced), wall, 0.01 * wall + 5.0);
}

// A rate the pacer holds: no warning, no period missed beyond a stray one,
// and the timestamps run without gaps.
TEST_F(RateMutter, HeldRateSaysNothing) {
  constexpr int kFps = 30;
  make_fifo();
  FifoReader reader(fifo_);
  start({"--fifo", fifo_, "--container", "mpegts", "--fps", std::to_string(kFps), "--width", "640", "--height", "360"},
        {{"XDG_CURRENT_DESKTOP", "GNOME"}});
  expect_event("capture.streaming");
  const auto stats = expect_event("capture.stats", 10s);
  stop_and_expect_clean_exit();
  reader.stop();
  EXPECT_EQ(count_events(child_->events(), "pacer.behind"), 0u) << child_->stderr_text();
  const std::uint64_t missed = stats.value("frames_dropped_pacer_behind", 99u);
  EXPECT_LE(missed, 5u) << "a stray stall at most" << stats.dump();
  EXPECT_EQ(stats.value("video_periods_before_first_frame", 99u), 0u) << "without audio the clock starts at the frame";
  const auto ticks = video_ticks(write_temp_file(dir_, "held.ts", reader.data()), kFps);
  ASSERT_GT(ticks.size(), 100u);
  EXPECT_EQ(ticks.front(), 0);
  EXPECT_NEAR(static_cast<double>(ticks.back()), static_cast<double>(ticks.size() - 1),
              2.0 + static_cast<double>(missed))
      << "gaps in the timestamps";
}

using RatePortal = CaptureTest;

// xdg-desktop-portal-wlr sends frames on damage: on a still sway screen a
// new screen cast gets none. The helper says so after 5 s, goes on, and says
// when the first frame came, after the screen changed.
TEST_F(RatePortal, StillScreenSaysNoFramesThenTheFirstFrame) {
  const std::string harness = harness_env("ZEL_HARNESS");
  ASSERT_EQ(run_process({harness, "motion", "--dir", harness_env("ZEL_HARNESS_DIR"), "stop"}).exit_status, 0);
  // The first cast after the motion client went may still get the damage it
  // left; the later ones get nothing. A cast that gets a frame anyway is
  // stopped and the next one tried.
  nlohmann::json no_frames;
  std::unique_ptr<FifoReader> reader;
  make_fifo();
  for (int attempt = 0; attempt < 4 && !no_frames.is_object(); ++attempt) {
    if (child_) {
      child_->send_signal(SIGTERM);
      EXPECT_EQ(child_->wait(5s), 0) << child_->stderr_text();
    }
    reader.reset();
    reader = std::make_unique<FifoReader>(fifo_);
    start({"--fifo", fifo_}, kOnSway);
    expect_event("capture.streaming");
    no_frames = child_->wait_for_event("capture.no_frames", 8s);
  }
  ASSERT_TRUE(no_frames.is_object()) << child_->stderr_text();
  const auto streaming = find_event(child_->events(), "capture.streaming");
  EXPECT_EQ(no_frames.value("level", ""), "warn");
  EXPECT_EQ(no_frames.value("backend", ""), "portal");
  EXPECT_EQ(no_frames.value("node_id", 0u), streaming.value("node_id", 1u));
  EXPECT_GE(no_frames.value("waited_ms", 0u), 5000u);
  EXPECT_LT(no_frames.value("waited_ms", 0u), 7000u);
  const auto stats = expect_event("capture.stats", 3s);
  EXPECT_EQ(stats.value("frames_received", 1u), 0u);
  EXPECT_EQ(stats.value("frames_encoded", 1u), 0u);
  EXPECT_EQ(stats.value("state", ""), "streaming");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(reader->size(), 0u) << "the reader gets nothing meanwhile";
  EXPECT_EQ(count_events(child_->events(), "capture.first_frame"), 0u);

  const double changed_at = epoch_now();
  ASSERT_EQ(
      run_process({"/usr/bin/swaymsg", "output", "HEADLESS-1", "background", "#ff0000", "solid_color"}).exit_status, 0);
  const auto first = expect_event("capture.first_frame", 10s);
  EXPECT_EQ(first.value("level", ""), "info");
  EXPECT_EQ(first.value("backend", ""), "portal");
  EXPECT_EQ(first.value("node_id", 0u), streaming.value("node_id", 1u));
  EXPECT_GE(first.value("ts", 0.0), changed_at);
  EXPECT_GT(first.value("waited_ms", 0u), no_frames.value("waited_ms", 0u) + 2000u);
  expect_event("capture.stats", 8s, 1);
  const auto later = events_named(child_->events(), "capture.stats").back();
  EXPECT_GT(later.value("frames_received", 0u), 0u);
  EXPECT_GT(later.value("frames_encoded", 0u), 0u) << "the run went on";
  stop_and_expect_clean_exit();
  reader->stop();
  EXPECT_EQ(count_events(child_->events(), "capture.no_frames"), 1u);
  expect_decodable_h264(reader->data(), 1280, 720, false);
}

}  // namespace
}  // namespace zel::test

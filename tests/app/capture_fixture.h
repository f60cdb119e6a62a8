// Runs the capture helper as a supervisor does, inside the desktop that the
// harness started around the test binary.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace zel::test {

using namespace std::chrono_literals;

inline const std::set<std::string> kFixedStatsKeys = {
    "state", "frames_received", "frames_dropped_no_buffer", "frames_dropped_throttle", "keepalive_emitted",
    "motion_frames", "bytes_received", "frames_encoded", "frames_dropped_encode", "frames_dropped_pacer_behind",
    "packets_emitted", "bytes_emitted", "keyframes_emitted",
    // The run's account.
    "frame_periods", "frames_dropped_bad_input"};
inline const std::set<std::string> kFifoStatsKeys = {
    "fifo_bytes_written", "fifo_writes_succeeded", "fifo_writes_failed", "fifo_reopens",
    "frames_dropped_output_blocked",
    // What became of each encoded frame.
    "frames_written", "frames_unwritten_no_reader", "frames_unwritten_stalled_reader", "frames_unwritten_keyframe_wait",
    "frames_unwritten_failed"};

// Counters of frames that reached the encoder or were dropped in the frame
// periods before it; every other frames_dropped_* counts whole frame periods.
inline const std::set<std::string> kNotFramePeriods = {"frames_dropped_no_buffer", "frames_dropped_throttle"};

inline std::uint64_t sum_of_keys(const nlohmann::json& event, const std::string& prefix,
                                 const std::set<std::string>& except = {}) {
  std::uint64_t sum = 0;
  for (const auto& [key, value] : event.items()) {
    if (key.rfind(prefix, 0) == 0 && !except.contains(key)) sum += value.get<std::uint64_t>();
  }
  return sum;
}

// The account of a run (capture.totals) or of the run so far (capture.stats,
// where up to `in_flight` frames may be on their way to the FIFO): every
// frame period is encoded or counted in one period-level frames_dropped_*,
// and every encoded frame was written whole or counted in one
// frames_unwritten_*.
inline void expect_frame_account(const nlohmann::json& counts, int fps, std::uint64_t in_flight = 0) {
  SCOPED_TRACE(counts.dump());
  const std::uint64_t encoded = counts.at("frames_encoded").get<std::uint64_t>();
  const std::uint64_t spent = encoded + sum_of_keys(counts, "frames_dropped_", kNotFramePeriods);
  const auto periods = static_cast<double>(counts.at("frame_periods").get<std::uint64_t>());
  EXPECT_GT(periods, 0);
  // A wait for the output is counted in whole periods, which may be one more
  // or one less than the pacer missed; a double count of a wait (tens of
  // periods) or a wait left out is far beyond this.
  EXPECT_NEAR(static_cast<double>(spent), periods, 3 + periods * 0.02);
  if (counts.contains("run_ms")) {
    EXPECT_LE(periods, counts.at("run_ms").get<double>() * fps / 1000.0 + 2);
  }
  if (!counts.contains("frames_written")) return;
  const std::uint64_t fates =
      counts.at("frames_written").get<std::uint64_t>() + sum_of_keys(counts, "frames_unwritten_");
  if (in_flight == 0) {
    EXPECT_EQ(fates, encoded);
  } else {
    EXPECT_LE(fates, encoded);
    EXPECT_GE(fates + in_flight, encoded);
  }
}

// What a reader that closed by itself holds may end with the delimiter of a
// frame it never read (the raw form): a reader drops it before decoding.
inline std::string without_trailing_delimiter(std::string bytes) {
  static const std::string kDelimiter("\x00\x00\x00\x01\x09\xf0", 6);
  if (bytes.size() >= kDelimiter.size() && bytes.compare(bytes.size() - 6, 6, kDelimiter) == 0)
    bytes.resize(bytes.size() - 6);
  return bytes;
}

inline std::set<std::string> event_fields(const nlohmann::json& event) {
  std::set<std::string> keys;
  for (const auto& [key, value] : event.items()) {
    if (key != "ts" && key != "level" && key != "event") keys.insert(key);
  }
  return keys;
}

inline std::set<std::string> union_of(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// The desktop the portal stack's sway reports, for compositor detection.
inline const Env kOnSway = {{"XDG_CURRENT_DESKTOP", "sway"}};

inline std::string harness_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// SIGKILL to the harness peer `name`, by the PID the harness recorded for it.
inline bool kill_peer(const std::string& name) {
  const std::string suffix = "-" + name + ".json";
  for (const auto& entry : std::filesystem::directory_iterator(harness_env("ZEL_HARNESS_DIR") + "/procs")) {
    const std::string file = entry.path().filename().string();
    if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const nlohmann::json record = nlohmann::json::parse(std::ifstream(entry.path()));
    return ::kill(record.at("pid").get<pid_t>(), SIGKILL) == 0;
  }
  return false;
}

class CaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(harness_env("ZEL_HARNESS_DIR").empty()) << "run me under tests/harness/desktop-harness";
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    fifo_ = temp_.file("video.fifo");
  }
  // The helper goes before its folder does.
  void TearDown() override { child_.reset(); }

  void make_fifo() { ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0); }

  void start(std::vector<std::string> args, Env env = {}) {
    args.insert(args.begin(), program_path());
    env.emplace("QUORVAN_BACKEND", std::nullopt);
    child_ = std::make_unique<ChildProcess>(args, env);
    ASSERT_TRUE(child_->started());
  }

  nlohmann::json expect_event(const std::string& name, std::chrono::milliseconds timeout = 20s, std::size_t skip = 0) {
    nlohmann::json event = child_->wait_for_event(name, timeout, skip);
    EXPECT_TRUE(event.is_object()) << "no " << name << " in:\n" << child_->stderr_text();
    return event;
  }

  // SIGTERM while streaming: an orderly stop with status 0, and the run's
  // account between capture.stopping and capture.stopped.
  void stop_and_expect_clean_exit() {
    child_->send_signal(SIGTERM);
    const int status = child_->wait(5s);
    EXPECT_EQ(status, 0) << child_->stderr_text();
    const auto stopping = find_event(child_->events(), "capture.stopping");
    EXPECT_EQ(stopping.value("signo", 0), 15);
    EXPECT_EQ(stopping.value("reason", ""), "signal");
    EXPECT_EQ(count_events(child_->events(), "capture.stopped"), 1u);
    EXPECT_EQ(find_event(child_->events(), "helper.exiting").value("exit_code", -1), 0);
    expect_totals_in_order();
  }

  // One capture.totals, after capture.stopping and before capture.stopped,
  // with every key of capture.stats; returned for the caller's checks.
  nlohmann::json expect_totals_in_order() {
    const auto events = child_->events();
    std::size_t stopping = events.size(), totals = events.size(), stopped = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
      const std::string name = events[i].value("event", "");
      if (name == "capture.stopping") stopping = i;
      if (name == "capture.totals") totals = i;
      if (name == "capture.stopped") stopped = i;
    }
    EXPECT_EQ(count_events(events, "capture.totals"), 1u) << child_->stderr_text();
    if (totals == events.size()) return nlohmann::json::object();
    EXPECT_LT(stopping, totals);
    EXPECT_LT(totals, stopped);
    const auto& account = events[totals];
    EXPECT_EQ(account.value("level", ""), "info");
    EXPECT_TRUE(account.contains("run_ms"));
    if (const auto stats = find_event(events, "capture.stats"); stats.is_object()) {
      auto keys = event_fields(stats);
      keys.insert("run_ms");
      EXPECT_EQ(event_fields(account), keys);
    }
    return account;
  }

  // Decodes the bytes a reader got: H.264 of the size asked, starting with a
  // keyframe, frames that change (the motion client is drawing).
  void expect_decodable_h264(const std::string& bytes, int width, int height, bool expect_motion = true) {
    const std::string file = write_temp_file(dir_, "out" + std::to_string(++files_) + ".h264", bytes);
    const auto streams = probe_streams(file);
    ASSERT_TRUE(streams.contains("streams") && !streams["streams"].empty()) << streams.dump();
    const auto& video = streams["streams"][0];
    EXPECT_EQ(video.value("codec_name", ""), "h264");
    EXPECT_EQ(video.value("width", 0), width);
    EXPECT_EQ(video.value("height", 0), height);
    EXPECT_NE(video.value("profile", "").find("Baseline"), std::string::npos) << video.dump();
    const auto frames = probe_frames(file);
    ASSERT_TRUE(frames.contains("frames") && frames["frames"].size() >= 5) << frames.dump();
    EXPECT_EQ(frames["frames"][0].value("pict_type", ""), "I");
    const auto errors = run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(errors.err, "") << "decoder complained";
    // GStreamer's parser frames the stream the same way (a reader that left
    // mid-frame may leave one cut access unit at the end).
    EXPECT_NEAR(static_cast<double>(gstreamer_decoded_frames(file, false)),
                static_cast<double>(frames["frames"].size()), 1.0);
    if (expect_motion) {
      const auto gray = decode_gray_frames(file, 64, 36);
      ASSERT_GE(gray.size(), 5u);
      double largest = 0;
      for (std::size_t i = 1; i < gray.size(); ++i) largest = std::max(largest, mean_abs_diff(gray[0], gray[i]));
      EXPECT_GT(largest, 0.5) << "the decoded frames never change";
    }
  }

  TempDir temp_;
  std::string dir_;
  std::string fifo_;
  int files_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace zel::test

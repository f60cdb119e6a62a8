// Capture through the real portal (headless sway + xdg-desktop-portal-wlr).
#include <cmath>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/app/capture_fixture.h"

namespace zel::test {
namespace {

// A file that cannot be opened reads as an empty string, not as an error. The snapshot test relies
// on this while it polls for a file that does not exist yet.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

using PortalCapture = CaptureTest;

// The timestamps (in seconds) of a file's video packets, in file order.
std::vector<double> video_packet_times(const std::string& file) {
  // With csv=p=0 ffprobe prints the bare value without a section name, so each line can go
  // straight to std::stod.
  const auto r = run_process({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "packet=pts_time", "-of", "csv=p=0", file});
  std::vector<double> times;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // std::stod throws on an empty string, so blank lines are passed over.
    if (!line.empty()) times.push_back(std::stod(line));
  }
  return times;
}

// Each timestamp one frame period after the one before: a late pacer may skip
// a tick now and then, but none may stand still or go back.
void expect_one_period_apart(const std::vector<double>& times, double period, const std::string& what) {
  // Besides asking for a sample worth judging, this keeps times.size() - 1 below from wrapping
  // around on an empty list. A failure leaves this helper only; the calling test goes on.
  ASSERT_GE(times.size(), 20u) << what;
  std::size_t one_period = 0;
  for (std::size_t i = 1; i < times.size(); ++i) {
    const double step = times[i] - times[i - 1];
    // The 1e-6 absorbs rounding in the printed decimals. With a period of 0.1 s, a step may lie
    // anywhere from just under 0.1 s to 0.5 s, so up to four ticks in a row may be skipped.
    EXPECT_GE(step, period - 1e-6) << what << ": timestamp " << i << " does not advance";
    EXPECT_LE(step, 5 * period) << what << ": timestamp " << i;
    one_period += std::abs(step - period) < 1e-6;
  }
  // Integer arithmetic: 20 timestamps make 19 steps, and 19 * 9 / 10 is 17, so two of them may be
  // longer than one period.
  EXPECT_GE(one_period, (times.size() - 1) * 9 / 10) << what << ": too few steps of one frame period";
}

TEST_F(PortalCapture, StreamsRawH264IntoTheFifo) {
  make_fifo();
  FifoReader reader(fifo_);
  start({"--fifo", fifo_, "--width", "640", "--height", "360", "--backend", "auto"}, kOnSway);
  const auto resolved = expect_event("capture.backend_resolved");
  EXPECT_EQ(resolved.value("requested", ""), "auto");
  EXPECT_EQ(resolved.value("resolved", ""), "portal");
  EXPECT_EQ(resolved.value("compositor", ""), "sway");
  const auto done = expect_event("capture.handshake_done");
  EXPECT_EQ(done.value("backend", ""), "portal");
  // Descriptors 0 to 2 are the standard streams, so one received for PipeWire starts at 3. The
  // fallback of -1 makes a missing field fail too.
  EXPECT_GE(done.value("pipewire_fd", -1), 3);
  EXPECT_EQ(done.value("streams_count", 0u), 1u);
  EXPECT_TRUE(done.contains("has_restore_token"));
  const auto streaming = expect_event("capture.streaming");
  EXPECT_EQ(streaming.value("backend", ""), "portal");
  EXPECT_EQ(streaming["node_id"], done["node_id"]);

  const auto stats = expect_event("capture.stats", 10s);
  // The sets must be equal, so a field added to the report fails here just as a lost one does,
  // until the key lists are changed with it.
  EXPECT_EQ(event_fields(stats), union_of(kFixedStatsKeys, kFifoStatsKeys));
  EXPECT_EQ(stats.value("state", ""), "streaming");
  EXPECT_GT(stats.value("frames_encoded", 0u), 0u);
  EXPECT_GT(stats.value("fifo_bytes_written", 0u), 0u);
  // The fallback differs from the expected value on purpose: with 0 as the fallback, a report
  // without the field would pass.
  EXPECT_EQ(stats.value("fifo_reopens", 1u), 0u);
  // The last argument is an index counted from 0, so this waits for the second report. The two
  // timestamps must then lie about one default period, 5 s, apart.
  const auto second = expect_event("capture.stats", 10s, 1);
  const double gap = second.value("ts", 0.0) - stats.value("ts", 0.0);
  EXPECT_GT(gap, 4.5);
  EXPECT_LT(gap, 6.5);

  stop_and_expect_clean_exit();
  // The capture ends before the reader does, so nothing is still being written when the collected
  // bytes are decoded.
  reader.stop();
  expect_decodable_h264(reader.data(), 640, 360);
}

TEST_F(PortalCapture, RestoreTokenIsSavedThenOffered) {
  const std::string token_file = dir_ + "/token.json";
  start({"--restore-token-file", token_file}, kOnSway);
  expect_event("capture.streaming");
  const auto saved = expect_event("restore_token.saved", 5s);
  EXPECT_EQ(saved.value("path", ""), token_file);
  EXPECT_EQ(saved.value("compositor", ""), "sway");
  stop_and_expect_clean_exit();
  // The token must not be logged under its own key. The quotes on both sides matter:
  // has_restore_token has no quote before "restore", and event names such as restore_token.saved
  // go on with a dot.
  EXPECT_FALSE(child_->stderr_text().find("\"restore_token\"") != std::string::npos);

  struct stat info {};
  ASSERT_EQ(::stat(token_file.c_str(), &info), 0);
  // The mask drops the file type bits from st_mode. What is left must be read and write for the
  // owner and nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // regex_match has to cover the whole file, so key order, two-space indentation and the lack of a
  // final newline are all part of the format. No other field fits in, which also rules out a
  // plain-text token beside the ciphertext.
  const std::regex layout(
      "\\{\n  \"ciphertext\": \"[A-Za-z0-9+/=]+\",\n  \"compositor\": \"sway\",\n  \"created_at\": [0-9]+,\n"
      "  \"nonce\": \"[A-Za-z0-9+/=]+\",\n  \"version\": 1\n\\}");
  EXPECT_TRUE(std::regex_match(read_file(token_file), layout)) << read_file(token_file);

  // The second run gets the file the first one wrote. The token is followed from loading, through
  // the source selection request, to the finished handshake.
  start({"--restore-token-file", token_file}, kOnSway);
  EXPECT_EQ(expect_event("restore_token.loaded").value("path", ""), token_file);
  EXPECT_TRUE(expect_event("portal.select_sources.start").value("has_restore_token", false));
  EXPECT_TRUE(expect_event("capture.handshake_done").value("has_restore_token", false));
  expect_event("capture.streaming");
  stop_and_expect_clean_exit();
}

TEST_F(PortalCapture, TokenHandlingFollowsTheCompositorAndThePath) {
  // A compositor with broken persistence: nothing saved.
  const std::string token_file = dir_ + "/hypr.json";
  // Only the environment claims to be Hyprland. The backend is named outright, so the test does
  // not depend on what automatic selection makes of that desktop.
  start({"--restore-token-file", token_file, "--backend", "portal"}, {{"XDG_CURRENT_DESKTOP", "Hyprland"}});
  const auto skipped = expect_event("restore_token.skip_save_compositor_unsupported");
  EXPECT_EQ(skipped.value("compositor", ""), "hyprland");
  EXPECT_EQ(skipped.value("reason", ""), "compositor has known broken restore_token persistence");
  expect_event("capture.streaming");
  stop_and_expect_clean_exit();
  EXPECT_FALSE(std::filesystem::exists(token_file));

  // An empty path is no path: nothing loaded, nothing saved.
  start({"--restore-token-file", ""}, kOnSway);
  // The fallback is true, so a missing field fails instead of passing for "no token".
  EXPECT_FALSE(expect_event("portal.select_sources.start").value("has_restore_token", true));
  expect_event("capture.streaming");
  stop_and_expect_clean_exit();
  for (const auto& event : child_->events()) {
    // rfind with position 0 compares at the start of the string only and returns 0 just when the
    // name begins with the prefix. Any other result means the event has nothing to do with the
    // token.
    EXPECT_NE(event.value("event", "").rfind("restore_token.", 0), 0u) << event.dump();
  }
}

TEST_F(PortalCapture, ANewReaderGetsAStreamThatDecodesFromItsFirstByte) {
  make_fifo();
  auto first = std::make_unique<FifoReader>(fifo_, 60000);
  start({"--fifo", fifo_}, kOnSway);
  expect_event("capture.streaming");
  while (!first->finished()) std::this_thread::sleep_for(20ms);
  // Dropping the reader is its departure. With no read end open, a write to the FIFO fails with
  // EPIPE, which is what the next event reports.
  first.reset();
  // The writer notices the departure at its next write; a reader that came
  // back before that would simply go on reading the old stream.
  expect_event("fifo.write_epipe", 10s);
  // The FIFO stays without a reader for a second, well inside the writer's three-second wait;
  // capture_reader_test.cpp covers a return after that wait.
  std::this_thread::sleep_for(1s);
  FifoReader second(fifo_);
  expect_event("fifo.reopened", 5s);
  // Let the stream run for a while after the reconnection.
  const auto stats = expect_event("capture.stats", 12s);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(stats.value("fifo_reopens", 0u), 1u) << stats.dump();
  stop_and_expect_clean_exit();
  second.stop();
  // Only the second reader's bytes are decoded, so nothing the first one received can help the
  // decoder. The size is the program's default, as no width or height was given.
  expect_decodable_h264(second.data(), 1280, 720);
}

TEST_F(PortalCapture, WithoutAFifoPacketsAreOnlyCounted) {
  start({}, kOnSway);
  EXPECT_EQ(expect_event("capture.fifo_disabled").value("reason", ""),
            "no --fifo argument; packets will be logged-only");
  const auto keyframe = expect_event("encoder.keyframe");
  EXPECT_GT(keyframe.value("size", 0u), 0u);
  EXPECT_TRUE(keyframe.contains("pts") && keyframe.contains("dts"));
  const auto stats = expect_event("capture.stats", 10s);
  // The FIFO fields must be absent here, not merely zero: the report has the fixed keys and no
  // others.
  EXPECT_EQ(event_fields(stats), kFixedStatsKeys);
  stop_and_expect_clean_exit();
}

TEST_F(PortalCapture, SnapshotIsAlwaysACompleteJpegOfTheTargetSize) {
  const std::string snapshot = dir_ + "/screen.jpg";
  // A link planted where the temporary file goes is replaced, never written through.
  const std::string victim = write_temp_file(dir_, "victim", "keep me");
  // The victim's content is compared at the end, after several snapshots have gone through the
  // temporary name.
  std::filesystem::create_symlink(victim, snapshot + ".tmp");
  start({"--snapshot-path", snapshot, "--fps", "5", "--width", "320", "--height", "180"}, kOnSway);
  expect_event("capture.streaming");
  std::set<ino_t> versions;
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until) {
    struct stat info {};
    const std::string bytes = read_file(snapshot);
    // A file put in place of another has its own inode, while one rewritten in place would keep
    // the old number. Two different numbers therefore prove a replacement.
    if (::stat(snapshot.c_str(), &info) == 0) versions.insert(info.st_ino);
    // Nothing can be read before the first snapshot exists, so an empty result is not counted as
    // torn.
    if (!bytes.empty()) {
      // Four bytes are the least that hold both markers without overlap, and the check keeps
      // size() - 2 from wrapping around.
      ASSERT_GE(bytes.size(), 4u);
      EXPECT_EQ(bytes.substr(0, 2), "\xff\xd8") << "torn snapshot";
      // A JPEG starts with FF D8 and ends with FF D9, so a half-written file shows up by its
      // missing end marker.
      EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xff\xd9") << "torn snapshot";
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(versions.size(), 2u) << "the snapshot was not replaced";
  stop_and_expect_clean_exit();
  EXPECT_EQ(read_file(victim), "keep me");
  // symlink_status looks at the link itself, so a leftover link would be found even if its target
  // were gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(snapshot + ".tmp")));
  const auto streams = probe_streams(snapshot);
  ASSERT_FALSE(streams["streams"].empty());
  EXPECT_EQ(streams["streams"][0].value("codec_name", ""), "mjpeg");
  EXPECT_EQ(streams["streams"][0].value("width", 0), 320);
  EXPECT_EQ(streams["streams"][0].value("height", 0), 180);
}

TEST_F(PortalCapture, StillScreenKeepsFlowingAtTheTargetRate) {
  const std::string harness = harness_env("ZEL_HARNESS");
  const std::string harness_dir = harness_env("ZEL_HARNESS_DIR");
  ASSERT_EQ(run_process({harness, "motion", "--dir", harness_dir, "stop"}).exit_status, 0);
  // Gives the last drawn changes time to pass before the capture starts, so that they do not count
  // as motion.
  std::this_thread::sleep_for(500ms);
  make_fifo();
  FifoReader reader(fifo_);
  start({"--fifo", fifo_, "--fps", "10"}, kOnSway);
  expect_event("capture.streaming");
  const auto first = expect_event("capture.stats", 10s);
  const auto second = expect_event("capture.stats", 10s, 1);
  stop_and_expect_clean_exit();
  // Motion is started again before the counts are checked, so a failed assertion further down does
  // not leave the screen still for later tests.
  run_process({harness, "motion", "--dir", harness_dir, "start"});
  // At 10 frames a second, the 5 s between two reports call for about 50 repeats, hence 40 to 60
  // below. A count that went down would wrap to a huge number and fail the upper bound.
  const std::uint64_t keepalive = second.value("keepalive_emitted", 0u) - first.value("keepalive_emitted", 0u);
  EXPECT_GE(keepalive, 40u) << second.dump();
  EXPECT_LE(keepalive, 60u) << second.dump();
  EXPECT_EQ(second.value("motion_frames", 0u), first.value("motion_frames", 0u));
  reader.stop();
  expect_decodable_h264(reader.data(), 1280, 720, false);

  // Raw H.264 carries no timestamps (a parser makes them up from the frame
  // rate), so the repeats' own are read where the stream's writer saw them:
  // one keyframe every 2 s, that is every 20 frames, 20 frame periods apart.
  std::vector<double> keyframe_times;
  for (const auto& keyframe : events_named(child_->events(), "encoder.keyframe")) {
    // The event's pts counts frames, so dividing by the 10 frames a second gives seconds: pts 20
    // becomes 2.0.
    keyframe_times.push_back(static_cast<double>(keyframe.value("pts", 0)) / 10.0);
  }
  ASSERT_GE(keyframe_times.size(), 4u);
  for (std::size_t i = 1; i < keyframe_times.size(); ++i) {
    EXPECT_GE(keyframe_times[i] - keyframe_times[i - 1], 2.0 - 1e-6) << "keyframe " << i;
    EXPECT_LE(keyframe_times[i] - keyframe_times[i - 1], 2.5) << "keyframe " << i;
  }
}

// The same in MPEG-TS, where every packet carries its timestamp. The muxer
// raises a timestamp that does not increase by one tick, which would look
// right in the file: its count of corrections must stay 0.
TEST_F(PortalCapture, StillScreenRepeatsInMpegtsAdvanceByOneFramePeriod) {
  const std::string harness = harness_env("ZEL_HARNESS");
  const std::string harness_dir = harness_env("ZEL_HARNESS_DIR");
  make_fifo();
  FifoReader reader(fifo_);
  // Streaming starts on a moving screen: a still one may send nothing at all
  // to a second capture.
  start({"--fifo", fifo_, "--fps", "10", "--container", "mpegts"}, kOnSway);
  expect_event("capture.streaming");
  // A keyframe proves that a picture has reached the encoder, so there is something to repeat once
  // the motion stops.
  expect_event("encoder.keyframe");
  ASSERT_EQ(run_process({harness, "motion", "--dir", harness_dir, "stop"}).exit_status, 0);
  const auto first = expect_event("capture.stats", 10s);
  const auto second = expect_event("capture.stats", 10s, 1);
  stop_and_expect_clean_exit();
  run_process({harness, "motion", "--dir", harness_dir, "start"});
  EXPECT_GE(second.value("keepalive_emitted", 0u) - first.value("keepalive_emitted", 0u), 40u) << second.dump();
  EXPECT_EQ(second.value("mux_corrected_non_monotonic", 1u), 0u) << second.dump();
  reader.stop();
  const std::string file = write_temp_file(dir_, "still.ts", reader.data());
  // The period is 1 / 10 s, matching --fps 10. MPEG-TS counts in 90 kHz ticks, so one period is
  // exactly 9000 ticks and no rounding builds up between steps.
  expect_one_period_apart(video_packet_times(file), 0.1, "MPEG-TS video");
}

}  // namespace
}  // namespace zel::test

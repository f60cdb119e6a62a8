// The end of a screen cast on the desktop's side ends the capture with status
// 7, while a still screen and a resize never do. One binary, one suite per
// stack (tests/app/CMakeLists.txt picks the suite):
//   SourceEndPortal  the real portal: a still screen, a resize, then the
//                    backend killed;
//   SourceEndMutter  real Mutter: a still screen, then its node destroyed;
//   SourceEndClosed  the fake service on PipeWire alone: the portal's and
//                    Mutter's Closed signals, a forged one first.
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/app/capture_fixture.h"
#include "tests/session/session_test_support.h"

namespace zel::test {
namespace {

bool harness_motion(const char* what) {
  return run_process({harness_env("ZEL_HARNESS"), "motion", "--dir", harness_env("ZEL_HARNESS_DIR"), what})
             .exit_status == 0;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class SourceEnd : public CaptureTest {
 protected:
  // A still screen for longer than two stats periods: the run goes on and
  // its stream stays "streaming".
  void expect_still_screen_streams_on() {
    ASSERT_TRUE(harness_motion("stop"));
    const std::size_t reports = count_events(child_->events(), "capture.stats");
    const auto later = expect_event("capture.stats", 15s, reports + 1);
    EXPECT_EQ(later.value("state", ""), "streaming") << later.dump();
    EXPECT_EQ(count_events(child_->events(), "capture.source_ended"), 0u) << child_->stderr_text();
    ASSERT_TRUE(harness_motion("start"));
  }

  // After the end: one capture.source_ended, the orderly stop, status 7, and
  // a reader that saw end of file on a stream that decodes.
  void expect_source_ended(const std::string& backend, const std::string& reason, FifoReader& reader) {
    EXPECT_EQ(child_->wait(10s), 7) << child_->stderr_text();
    const auto events = child_->events();
    ASSERT_EQ(count_events(events, "capture.source_ended"), 1u) << child_->stderr_text();
    const auto ended = find_event(events, "capture.source_ended");
    EXPECT_EQ(ended.value("level", ""), "warn");
    EXPECT_EQ(ended.value("backend", ""), backend);
    EXPECT_EQ(ended.value("reason", ""), reason);
    const auto stopping = find_event(events, "capture.stopping");
    EXPECT_EQ(stopping.value("reason", ""), "source_ended") << stopping.dump();
    EXPECT_FALSE(stopping.contains("signo"));
    EXPECT_EQ(count_events(events, "capture.stopped"), 1u);
    EXPECT_EQ(find_event(events, "helper.exiting").value("exit_code", -1), 7);
    // The run's account comes at this end too, and adds up.
    expect_frame_account(expect_totals_in_order(), 10);
    EXPECT_TRUE(wait_until([&] { return reader.finished(); }, 5s)) << "the reader never saw end of file";
    reader.stop();
    expect_decodable_h264(reader.data(), 640, 360, false);
  }
};

using SourceEndPortal = SourceEnd;
using SourceEndMutter = SourceEnd;

TEST_F(SourceEndPortal, StillScreenAndResizeStreamOnAndTheBackendsDeathEndsTheRun) {
  make_fifo();
  FifoReader reader(fifo_);
  start({"--fifo", fifo_, "--width", "640", "--height", "360"}, kOnSway);
  expect_event("capture.streaming", 30s);
  expect_still_screen_streams_on();

  // A new size is a new format on the same node: seamless.
  ASSERT_EQ(run_process({"/usr/bin/swaymsg", "-q", "output", "HEADLESS-1", "mode", "1920x1080"}).exit_status, 0);
  const auto resized = expect_event("encoder.input_configured", 10s, 1);
  EXPECT_EQ(resized.value("input_width", 0), 1920) << resized.dump();
  const std::size_t reports = count_events(child_->events(), "capture.stats");
  EXPECT_EQ(expect_event("capture.stats", 10s, reports).value("state", ""), "streaming");
  EXPECT_EQ(count_events(child_->events(), "capture.source_ended"), 0u);

  ASSERT_TRUE(kill_peer("xdg-desktop-portal-wlr"));
  expect_source_ended("portal", "node_removed", reader);
}

TEST_F(SourceEndMutter, StillScreenStreamsOnAndARemovedNodeEndsTheRun) {
  make_fifo();
  FifoReader reader(fifo_);
  start({"--fifo", fifo_, "--width", "640", "--height", "360"}, {{"XDG_CURRENT_DESKTOP", "GNOME"}});
  const auto streaming = expect_event("capture.streaming", 30s);
  expect_still_screen_streams_on();

  const auto node = std::to_string(streaming.value("node_id", 0u));
  ASSERT_EQ(run_process({"/usr/bin/pw-cli", "destroy", node}).exit_status, 0);
  expect_source_ended("mutter", "node_removed", reader);
}

// A PipeWire node of the tests' own stands in for the compositor's.
class SourceEndClosed : public SourceEnd {
 protected:
  void SetUp() override {
    SourceEnd::SetUp();
    ASSERT_EQ(fake_.start(), "");
    producer_.emplace(std::vector<std::string>{std::string(ZEL_TEST_BINARY_DIR) + "/tests/video/video_test_producer",
                                               "--size", "640x360", "--rate", "30"},
                      Env{}, ChildOptions{ChildOutput::capture, ChildOutput::inherit, false});
    const auto line = producer_->wait_for_stdout_line(10s);
    ASSERT_TRUE(line && !line->empty());
    node_id_ = static_cast<std::uint32_t>(std::stoul(*line));
  }
  void TearDown() override {
    SourceEnd::TearDown();
    if (producer_) producer_->stop();
  }

  FakeScreenCastBus fake_;
  std::optional<ChildProcess> producer_;
  std::uint32_t node_id_ = 0;
};

TEST_F(SourceEndClosed, TheSessionsClosedSignalEndsTheRunAndAForgedOneDoesNot) {
  const struct {
    const char* backend;
    nlohmann::json behaviour;
    const char* session_event;
    const char* session_field;
    const char* reason;
  } cases[] = {
      {"portal",
       {{"portal", {{"pipewire_remote", "daemon"}, {"Start", {{"streams", {{{"node_id", node_id_}}}}}}}}},
       "portal.session.created",
       "session_handle",
       "portal_session_closed"},
      {"mutter",
       {{"mutter", {{"stream_added", {{"node_id", node_id_}}}}}},
       "mutter.session.created",
       "session_path",
       "mutter_session_closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    fake_.configure(c.behaviour);
    std::filesystem::remove(fifo_);
    make_fifo();
    FifoReader reader(fifo_);
    start({"--fifo", fifo_, "--width", "640", "--height", "360", "--backend", c.backend},
          {{"DBUS_SESSION_BUS_ADDRESS", fake_.address()}});
    const std::string session = expect_event(c.session_event).value(c.session_field, "");
    expect_event("capture.streaming");
    ASSERT_TRUE(wait_until([&] { return reader.size() > 4096; }, 10s)) << child_->stderr_text();

    fake_.emit_closed(session, true);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(count_events(child_->events(), "capture.source_ended"), 0u) << "a forged Closed ended the run";

    fake_.emit_closed(session);
    expect_source_ended(c.backend, c.reason, reader);
    // The session is gone: nothing is sent to close or stop it.
    EXPECT_TRUE(fake_.calls_named("Close").empty());
    EXPECT_TRUE(fake_.calls_named("Stop").empty());
    child_.reset();
  }
}

// A reader that holds the FIFO open and never reads does not hold up the stop
// either: it goes as after a signal, with the same grace.
TEST_F(SourceEndClosed, AReaderThatDoesNotReadDoesNotHoldUpTheStop) {
  fake_.configure({{"mutter", {{"stream_added", {{"node_id", node_id_}}}}}});
  make_fifo();
  const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  start({"--fifo", fifo_, "--width", "640", "--height", "360", "--backend", "mutter", "--bitrate-kbps", "4000"},
        {{"DBUS_SESSION_BUS_ADDRESS", fake_.address()}});
  const std::string session = expect_event("mutter.session.created").value("session_path", "");
  expect_event("capture.streaming");
  // The pipe (64 KiB) is full well before this.
  std::this_thread::sleep_for(3s);
  fake_.emit_closed(session);
  expect_event("capture.source_ended", 5s);
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(child_->wait(5s), 7) << child_->stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 2s);
  EXPECT_EQ(count_events(child_->events(), "capture.stopped"), 1u);
  expect_frame_account(expect_totals_in_order(), 10);
  // What the pipe still holds for the reader ends on a whole access unit.
  std::string held;
  char buffer[65536];
  for (ssize_t n = 0; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
    held.append(buffer, static_cast<std::size_t>(n));
  ::close(reader);
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(without_trailing_delimiter(held).size(), held.size()) << "ends on a lone delimiter";
  const std::string file = write_temp_file(dir_, "held.h264", held);
  EXPECT_EQ(run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}).err, "");
}

// In MPEG-TS form an ended screen cast leaves the reader whole TS packets
// with whole PES packets, the trailer included.
TEST_F(SourceEndClosed, AnMpegtsReaderGetsAWholeStreamAtTheEnd) {
  fake_.configure({{"mutter", {{"stream_added", {{"node_id", node_id_}}}}}});
  make_fifo();
  FifoReader reader(fifo_);
  start({"--fifo", fifo_, "--width", "640", "--height", "360", "--backend", "mutter", "--container", "mpegts"},
        {{"DBUS_SESSION_BUS_ADDRESS", fake_.address()}});
  const std::string session = expect_event("mutter.session.created").value("session_path", "");
  expect_event("capture.streaming");
  ASSERT_TRUE(wait_until([&] { return reader.size() > 20000; }, 10s)) << child_->stderr_text();
  std::this_thread::sleep_for(2s);
  fake_.emit_closed(session);
  EXPECT_EQ(child_->wait(10s), 7) << child_->stderr_text();
  const auto totals = expect_totals_in_order();
  expect_frame_account(totals, 10);
  EXPECT_EQ(totals.value("frames_unwritten_no_reader", 1u) + totals.value("frames_unwritten_stalled_reader", 1u), 0u);
  EXPECT_TRUE(wait_until([&] { return reader.finished(); }, 5s));
  reader.stop();
  const std::string bytes = reader.data();
  EXPECT_EQ(bytes.size() % 188, 0u);
  const std::string file = write_temp_file(dir_, "ended.ts", bytes);
  EXPECT_EQ(run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}).err, "");
  EXPECT_GE(probe_frames(file)["frames"].size(), 10u);
}

}  // namespace
}  // namespace zel::test

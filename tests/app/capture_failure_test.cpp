// Start-up failures of capture mode, inside a desktop that has a session bus
// and PipeWire but no screen-cast service.
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/app/capture_fixture.h"

namespace zel::test {
namespace {

using CaptureFailure = CaptureTest;

// Drives the capture helper into start-up failures and checks its exit status and the event that
// names the cause, in places also that later steps left no event. Each test starts a child through
// the fixture, waits for it to exit and reads its event log. The first three tests pass --fifo;
// the others leave it out, so no wait for a reader comes before the failure they are after. The
// status expected throughout is 4.
bool has_event_with_prefix(const std::vector<nlohmann::json>& events, const std::string& prefix) {
  for (const auto& event : events) {
    // rfind with position 0 can match only at the very start: "portal.start.begin" matches the
    // prefix "portal.", while a name holding it further on gives npos.
    if (event.value("event", "").rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST_F(CaptureFailure, NoReaderWithinTenSecondsFailsBeforeAnyDbusTraffic) {
  start({"--fifo", fifo_});
  expect_event("fifo.waiting_for_reader");
  EXPECT_EQ(child_->wait(20s), 4);
  const auto events = child_->events();
  EXPECT_TRUE(find_event(events, "fifo.open.reader_timeout").is_object()) << child_->stderr_text();
  EXPECT_TRUE(find_event(events, "capture.fifo_open_failed").is_object());
  EXPECT_FALSE(has_event_with_prefix(events, "portal.")) << child_->stderr_text();
  EXPECT_FALSE(has_event_with_prefix(events, "capture.screencast")) << child_->stderr_text();
  EXPECT_EQ(find_event(events, "helper.exiting").value("exit_code", -1), 4);
  struct stat info {};
  // The test did not call make_fifo, so this FIFO is the helper's own work. It outlives the failed
  // run and is open to its owner alone.
  ASSERT_EQ(::stat(fifo_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Whatever sits at the FIFO path, if it is not a FIFO the run ends there,
// with status 4 and the file untouched.
TEST_F(CaptureFailure, APathThatIsNotAFifoEndsTheRunWithStatus4) {
  const std::string real_fifo = dir_ + "/real.fifo";
  ASSERT_EQ(::mkfifo(real_fifo.c_str(), 0600), 0);
  const std::string regular = dir_ + "/regular";
  write_temp_file(dir_, "regular", "keep me");
  const std::string link = dir_ + "/link.fifo";
  std::filesystem::create_symlink(real_fifo, link);
  // The link points to a genuine FIFO, so a check that followed it would accept the path; the
  // helper has to judge the path itself. Each start() replaces child_, which has already been
  // waited for by then.
  for (const std::string& path : {link, regular}) {
    SCOPED_TRACE(path);
    start({"--fifo", path});
    EXPECT_EQ(child_->wait(10s), 4) << child_->stderr_text();
    const auto events = child_->events();
    EXPECT_EQ(find_event(events, "fifo.path_not_fifo").value("path", ""), path) << child_->stderr_text();
    EXPECT_TRUE(find_event(events, "capture.fifo_open_failed").is_object());
    EXPECT_FALSE(find_event(events, "capture.stopping").is_object());
    EXPECT_FALSE(find_event(events, "capture.stopped").is_object());
    EXPECT_EQ(find_event(events, "helper.exiting").value("exit_code", -1), 4);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  std::ifstream in(regular);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST_F(CaptureFailure, SigintDuringTheReaderWaitEndsItPromptly) {
  start({"--fifo", fifo_});
  expect_event("fifo.waiting_for_reader");
  const auto sent = std::chrono::steady_clock::now();
  child_->send_signal(SIGINT);
  EXPECT_EQ(child_->wait(3s), 4);
  // The wait allows 3 s but the run must end in under 2 s. An exit through the ten-second reader
  // timeout would miss both limits, so only the signal can explain a pass.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  EXPECT_TRUE(find_event(child_->events(), "fifo.open.aborted_by_signal").is_object()) << child_->stderr_text();
  EXPECT_TRUE(find_event(child_->events(), "capture.fifo_open_failed").is_object());
}

TEST_F(CaptureFailure, NoPortalOnTheBusFailsWithStatus4) {
  start({"--backend", "portal"});
  EXPECT_EQ(child_->wait(30s), 4) << child_->stderr_text();
  EXPECT_TRUE(find_event(child_->events(), "capture.no_screencast_interface").is_object()) << child_->stderr_text();
  EXPECT_FALSE(find_event(child_->events(), "capture.streaming").is_object());
}

TEST_F(CaptureFailure, NoMutterOnTheBusFailsWithStatus4) {
  start({"--backend", "mutter"});
  EXPECT_EQ(child_->wait(30s), 4) << child_->stderr_text();
  EXPECT_TRUE(find_event(child_->events(), "capture.mutter.no_interface").is_object()) << child_->stderr_text();
}

TEST_F(CaptureFailure, UnknownEncoderFailsWithStatus4) {
  // With no codec of this name to be found, the run stops at encoder set-up and reports both the
  // cause and the step that failed.
  start({"--encoder", "no_such_h264_encoder"});
  EXPECT_EQ(child_->wait(10s), 4);
  const auto events = child_->events();
  EXPECT_TRUE(find_event(events, "encoder.codec_not_found").is_object()) << child_->stderr_text();
  EXPECT_TRUE(find_event(events, "capture.encoder_init_failed").is_object());
}

}  // namespace
}  // namespace zel::test

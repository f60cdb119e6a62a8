// Capture through GNOME's own portal backend (headless Mutter with
// xdg-desktop-portal-gnome), whose source dialog the harness answers through
// the accessibility bus as a user would. Two suites, one stack each
// (tests/app/CMakeLists.txt picks the suite):
//   GnomePortal     the dialog shared, then the restore token that skips it
//                   (raw, then MPEG-TS), the dialog cancelled, and
//                   --backend auto taking Mutter's own interface;
//   GnomePortalEnd  the portal backend killed mid-stream.
#include <chrono>
#include <iostream>

#include "tests/app/capture_fixture.h"

namespace zel::test {
namespace {

// Reads the system clock as seconds since the epoch, so that the result can be subtracted from the
// "ts" of the helper's events; a steady clock has no such common origin.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Fixture behind both suites: the aliases below only give it the two names that the suites are
// picked by. The dialog runs as a second child process beside the helper, so a test has two exits
// to check: child_ for the helper and the returned process for the dialog.
class GnomePortalCapture : public CaptureTest {
 protected:
  // `desktop-harness dialog ACTION`: answers (or watches for) the dialog.
  std::unique_ptr<ChildProcess> dialog(const std::string& action, const std::string& timeout = "20") {
    // Runs concurrently with the test; the caller keeps the pointer and later expects exit status
    // 0, which means the action was carried out.
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{
        harness_env("ZEL_HARNESS"), "dialog", "--dir", harness_env("ZEL_HARNESS_DIR"), "--timeout", timeout, action});
    EXPECT_TRUE(child->started());
    return child;
  }

  // Seconds from the helper's start to capture.streaming, by its own clock.
  double startup_seconds() {
    // Looks only at events already received, whereas the next line waits. Both timestamps come
    // from the helper, so delays in this process don't count: 100.0 and 102.5 give 2.5 s.
    const auto started = find_event(child_->events(), "helper.started");
    const auto streaming = expect_event("capture.streaming", 30s);
    return streaming.value("ts", 0.0) - started.value("ts", 0.0);
  }

  void expect_portal_stream() {
    const auto resolved = expect_event("capture.backend_resolved");
    EXPECT_EQ(resolved.value("resolved", ""), "portal");
    EXPECT_EQ(resolved.value("compositor", ""), "gnome");
    // The long wait covers the time the dialog takes to be answered.
    const auto done = expect_event("capture.handshake_done", 30s);
    EXPECT_EQ(done.value("backend", ""), "portal");
    EXPECT_EQ(done.value("streams_count", 0u), 1u);
  }

  // The moving picture, decoded from MPEG-TS.
  void expect_moving_mpegts(const std::string& bytes) {
    const std::string file = write_temp_file(dir_, "out.ts", bytes);
    const auto streams = probe_streams(file);
    // A fatal failure returns from this function before the indexing below reaches a stream that
    // isn't there.
    ASSERT_TRUE(streams.contains("streams") && streams["streams"].size() == 1u) << streams.dump();
    EXPECT_EQ(streams["streams"][0].value("codec_name", ""), "h264");
    EXPECT_EQ(streams["streams"][0].value("width", 0), 640);
    // Decodes the whole file and throws the pictures away; at this log level stderr holds only
    // errors, so it must stay empty.
    const auto errors = run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(errors.err, "") << "decoder complained";
    // 64x36 keeps the 16:9 shape of 640x360 while making the comparison cheap.
    const auto gray = decode_gray_frames(file, 64, 36);
    ASSERT_GE(gray.size(), 10u);
    double largest = 0;
    // Compares with the first frame rather than the previous one, so slow changes add up:
    // differences of 0.2, 0.4 and 0.9 leave 0.9, which passes.
    for (std::size_t i = 1; i < gray.size(); ++i) largest = std::max(largest, mean_abs_diff(gray[0], gray[i]));
    EXPECT_GT(largest, 0.5) << "the decoded frames never change";
  }
};

using GnomePortal = GnomePortalCapture;
using GnomePortalEnd = GnomePortalCapture;

// Two runs share one token file: the first must save the token before it is stopped, or the second
// has nothing to restore.
TEST_F(GnomePortal, TheSharedDialogStreamsAndItsRestoreTokenSkipsItNextTime) {
  const std::string token_file = dir_ + "/token.json";
  make_fifo();
  {
    // Scoped so that this reader is gone before the second run opens its own; two readers on one
    // FIFO would split the bytes between them.
    FifoReader reader(fifo_);
    start({"--backend", "portal", "--fifo", fifo_, "--width", "640", "--height", "360", "--restore-token-file",
           token_file});
    auto answer = dialog("share");
    expect_portal_stream();
    std::cout << "gnome-portal start-up through the dialog: " << startup_seconds() << " s\n";
    EXPECT_EQ(answer->wait(20s), 0) << answer->stderr_text();
    EXPECT_EQ(expect_event("restore_token.saved", 5s).value("compositor", ""), "gnome");
    // Lets the stream run for a while, so there are pictures to decode after the stop.
    expect_event("capture.stats", 10s);
    stop_and_expect_clean_exit();
    reader.stop();
    expect_decodable_h264(reader.data(), 640, 360);
  }

  // The token restores the monitor without a dialog: nobody answers one, and
  // none appears while the second run starts.
  FifoReader reader(fifo_);
  // Started before the helper so that an early dialog can't slip past; exit status 0 means none
  // showed up in its 4 seconds.
  auto watch = dialog("absent", "4");
  start({"--backend", "portal", "--container", "mpegts", "--fifo", fifo_, "--width", "640", "--height", "360",
         "--restore-token-file", token_file});
  EXPECT_EQ(expect_event("restore_token.loaded").value("path", ""), token_file);
  EXPECT_TRUE(expect_event("portal.select_sources.start").value("has_restore_token", false));
  expect_portal_stream();
  const double with_token = startup_seconds();
  std::cout << "gnome-portal start-up with the restore token: " << with_token << " s\n";
  EXPECT_LT(with_token, 5.0) << "the token did not skip the dialog";
  EXPECT_EQ(watch->wait(20s), 0) << watch->stderr_text();
  expect_event("capture.stats", 10s);
  stop_and_expect_clean_exit();
  reader.stop();
  expect_moving_mpegts(reader.data());
}

TEST_F(GnomePortal, ACancelledDialogEndsTheRunSayingSo) {
  start({"--backend", "portal"});
  auto answer = dialog("cancel");
  // Waiting for the exit first makes the event list final, which matters because find_event and
  // count_events don't wait.
  EXPECT_EQ(child_->wait(30s), 4) << child_->stderr_text();
  EXPECT_EQ(answer->wait(10s), 0) << answer->stderr_text();
  const auto events = child_->events();
  const auto refused = find_event(events, "portal.start.user_cancelled_or_error");
  // The default of 0 differs from the expected 1, so a missing field fails too.
  EXPECT_EQ(refused.value("response_code", 0u), 1u) << child_->stderr_text();
  const auto failed = find_event(events, "capture.start_failed");
  EXPECT_EQ(failed.value("reason", ""), "cancelled") << failed.dump();
  EXPECT_EQ(failed.value("response_code", 0u), 1u) << failed.dump();
  // The portal closed the session with the dialog: nothing failed to close.
  EXPECT_EQ(count_events(events, "portal.session.close_failed"), 0u) << child_->stderr_text();
  EXPECT_EQ(count_events(events, "portal.session.closed_by_portal"), 1u) << child_->stderr_text();
  EXPECT_EQ(find_event(events, "helper.exiting").value("exit_code", -1), 4);
}

TEST_F(GnomePortal, AutoOnGnomeTakesMuttersOwnInterface) {
  // The variable is what the detection must report as its source below.
  start({"--backend", "auto"}, {{"XDG_CURRENT_DESKTOP", "GNOME"}});
  const auto detected = expect_event("compositor.detected");
  EXPECT_EQ(detected.value("type", ""), "gnome");
  EXPECT_EQ(detected.value("detection_source", ""), "env:XDG_CURRENT_DESKTOP");
  EXPECT_TRUE(detected.value("restore_token_persist_supported", false));
  EXPECT_TRUE(detected.value("dma_buf_safe", false));
  EXPECT_EQ(expect_event("capture.backend_resolved").value("resolved", ""), "mutter");
  // No dialog to answer: Mutter's interface shows none.
  EXPECT_EQ(expect_event("capture.streaming", 10s).value("backend", ""), "mutter");
  expect_event("encoder.keyframe", 5s);
  stop_and_expect_clean_exit();
  // Counted after the exit, so it covers the whole run: choosing Mutter must not even connect to
  // the portal.
  EXPECT_EQ(count_events(child_->events(), "portal.bus.connected"), 0u);
}

TEST_F(GnomePortalEnd, TheBackendsDeathEndsTheRunWithStatus7) {
  make_fifo();
  FifoReader reader(fifo_);
  start({"--backend", "portal", "--fifo", fifo_, "--width", "640", "--height", "360"});
  auto answer = dialog("share");
  expect_event("capture.streaming", 30s);
  EXPECT_EQ(answer->wait(20s), 0) << answer->stderr_text();
  expect_event("capture.stats", 10s);

  // Taken before the kill, so the printed delay includes the kill itself: 500.0 to 500.2 prints
  // 0.2. It is reported, not checked against a limit.
  const double killed_at = wall_seconds();
  ASSERT_TRUE(kill_peer("xdg-desktop-portal-gnome"));
  EXPECT_EQ(child_->wait(10s), 7) << child_->stderr_text();
  const auto events = child_->events();
  // Exactly one, so a repeated report fails as well, and the lookup below is sure to find its
  // event.
  ASSERT_EQ(count_events(events, "capture.source_ended"), 1u) << child_->stderr_text();
  const auto ended = find_event(events, "capture.source_ended");
  EXPECT_EQ(ended.value("backend", ""), "portal");
  EXPECT_EQ(ended.value("reason", ""), "node_removed");
  std::cout << "gnome-portal backend killed -> capture.source_ended: " << ended.value("ts", 0.0) - killed_at << " s\n";
  EXPECT_EQ(find_event(events, "capture.stopping").value("reason", ""), "source_ended");
  EXPECT_EQ(find_event(events, "helper.exiting").value("exit_code", -1), 7);
  reader.stop();
  // What was written before the backend died must still decode as a proper stream.
  expect_decodable_h264(reader.data(), 640, 360);
}

}  // namespace
}  // namespace zel::test

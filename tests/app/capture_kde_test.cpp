// Capture through KDE Plasma's portal (headless KWin + xdg-desktop-portal-kde),
// with the source dialog answered by the harness's kde-dialog. KWin's virtual
// output sends no frame for a screen stream (its output never reports a
// painted frame), so a monitor capture here is proven up to "streaming".
// One binary, one suite per ctest entry (tests/app/CMakeLists.txt):
//   KdeCapture       the dialog, the restore token, --backend auto, cancel;
//   KdeBackendDeath  xdg-desktop-portal-kde killed mid-stream;
//   KdeNoFrames      the warning of a stream that delivers nothing;
//   KdeCancelReason  the reason a cancelled dialog gives.
#include <iostream>
#include <thread>

#include "tests/app/capture_fixture.h"

namespace zel::test {
namespace {

const Env kOnKde = {{"XDG_CURRENT_DESKTOP", "KDE"}};

class KdeCaptureTest : public CaptureTest {
 protected:
  // kde-dialog with `args`, running beside the helper.
  static std::unique_ptr<ChildProcess> answer_dialog(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(ZEL_TEST_SOURCE_DIR) + "/tests/harness/kde-dialog");
    auto dialog = std::make_unique<ChildProcess>(args, Env{}, ChildOptions{ChildOutput::discard, ChildOutput::capture});
    EXPECT_TRUE(dialog->started());
    return dialog;
  }

  // Seconds from the helper's first event to `event`, by their timestamps.
  double seconds_since_start(const nlohmann::json& event) {
    const auto started = find_event(child_->events(), "helper.started");
    return event.value("ts", 0.0) - started.value("ts", 0.0);
  }

  // A monitor capture through the portal, shared in the dialog, up to
  // "streaming"; the streaming event.
  nlohmann::json start_shared_capture(std::vector<std::string> args) {
    auto dialog = answer_dialog({"share"});
    start(std::move(args), kOnKde);
    const auto streaming = expect_event("capture.streaming", 30s);
    EXPECT_EQ(dialog->wait(10s), 0) << dialog->stderr_text();
    return streaming;
  }
};

using KdeCapture = KdeCaptureTest;
using KdeBackendDeath = KdeCaptureTest;
using KdeNoFrames = KdeCaptureTest;
using KdeCancelReason = KdeCaptureTest;

TEST_F(KdeCapture, AutoPicksThePortalAndTheStoredTokenSkipsTheDialog) {
  const std::string token_file = dir_ + "/token.json";
  auto dialog = answer_dialog({"share"});
  start({"--backend", "auto", "--restore-token-file", token_file}, kOnKde);
  const auto streaming = expect_event("capture.streaming", 30s);
  ASSERT_TRUE(streaming.is_object()) << "kde-dialog: " << dialog->stderr_text();
  EXPECT_EQ(dialog->wait(10s), 0) << dialog->stderr_text();
  const auto events = child_->events();
  const auto detected = find_event(events, "compositor.detected");
  EXPECT_EQ(detected.value("type", ""), "kde");
  EXPECT_EQ(detected.value("xdg_current_desktop", ""), "KDE");
  EXPECT_EQ(detected.value("detection_source", ""), "env:XDG_CURRENT_DESKTOP");
  EXPECT_FALSE(detected.value("dma_buf_safe", true));
  EXPECT_TRUE(detected.value("restore_token_persist_supported", false));
  const auto resolved = find_event(events, "capture.backend_resolved");
  EXPECT_EQ(resolved.value("requested", ""), "auto");
  EXPECT_EQ(resolved.value("resolved", ""), "portal");
  EXPECT_EQ(resolved.value("compositor", ""), "kde");
  const auto done = find_event(events, "capture.handshake_done");
  EXPECT_EQ(done.value("backend", ""), "portal");
  EXPECT_EQ(done.value("streams_count", 0u), 1u);
  EXPECT_GE(done.value("pipewire_fd", -1), 3);
  EXPECT_EQ(streaming.value("backend", ""), "portal");
  EXPECT_EQ(streaming["node_id"], done["node_id"]);
  const auto saved = expect_event("restore_token.saved", 5s);
  EXPECT_EQ(saved.value("compositor", ""), "kde");
  const double with_dialog = seconds_since_start(streaming);
  stop_and_expect_clean_exit();

  // With the token no dialog comes: kde-dialog waits for one in vain (and
  // would cancel it, failing the run, if it came).
  auto no_dialog = answer_dialog({"cancel", "--timeout", "5"});
  start({"--backend", "auto", "--restore-token-file", token_file}, kOnKde);
  EXPECT_EQ(expect_event("restore_token.loaded").value("path", ""), token_file);
  EXPECT_TRUE(expect_event("portal.select_sources.start").value("has_restore_token", false));
  const auto restored = expect_event("capture.streaming", 10s);
  EXPECT_TRUE(find_event(child_->events(), "capture.handshake_done").value("has_restore_token", false));
  const double with_token = seconds_since_start(restored);
  EXPECT_EQ(no_dialog->wait(10s), 3) << "a dialog came: " << no_dialog->stderr_text();
  stop_and_expect_clean_exit();
  std::cout << "KDE start to streaming: " << with_dialog << " s with the dialog, " << with_token
            << " s with the restore token" << std::endl;
}

TEST_F(KdeCapture, CancelledDialogEndsWithStatus4) {
  auto dialog = answer_dialog({"cancel"});
  start({"--backend", "portal"}, kOnKde);
  EXPECT_EQ(child_->wait(30s), 4) << child_->stderr_text();
  EXPECT_EQ(dialog->wait(10s), 0) << dialog->stderr_text();
  const auto events = child_->events();
  ASSERT_EQ(count_events(events, "capture.start_failed"), 1u) << child_->stderr_text();
  EXPECT_EQ(find_event(events, "capture.start_failed").value("level", ""), "error");
  EXPECT_EQ(count_events(events, "capture.streaming"), 0u);
  EXPECT_EQ(find_event(events, "helper.exiting").value("exit_code", -1), 4);
}

TEST_F(KdeBackendDeath, PortalBackendKilledMidStreamEndsWithStatus7) {
  ASSERT_TRUE(start_shared_capture({"--backend", "portal"}).is_object());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_events(child_->events(), "capture.source_ended"), 0u);
  const double killed_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(kill_peer("xdg-desktop-portal-kde"));
  EXPECT_EQ(child_->wait(10s), 7) << child_->stderr_text();
  const auto events = child_->events();
  ASSERT_EQ(count_events(events, "capture.source_ended"), 1u) << child_->stderr_text();
  const auto ended = find_event(events, "capture.source_ended");
  EXPECT_EQ(ended.value("level", ""), "warn");
  EXPECT_EQ(ended.value("backend", ""), "portal");
  EXPECT_EQ(ended.value("reason", ""), "node_removed");
  const auto stopping = find_event(events, "capture.stopping");
  EXPECT_EQ(stopping.value("reason", ""), "source_ended") << stopping.dump();
  EXPECT_EQ(count_events(events, "capture.stopped"), 1u);
  EXPECT_EQ(find_event(events, "helper.exiting").value("exit_code", -1), 7);
  std::cout << "KDE backend killed to capture.source_ended: " << ended.value("ts", 0.0) - killed_at << " s"
            << std::endl;
}

// Needs the capture.no_frames warning.
TEST_F(KdeNoFrames, MonitorStreamWithoutFramesIsReportedOnce) {
  const auto streaming = start_shared_capture({"--backend", "portal"});
  ASSERT_TRUE(streaming.is_object());
  const auto warning = expect_event("capture.no_frames", 15s);
  ASSERT_TRUE(warning.is_object());
  EXPECT_EQ(warning.value("level", ""), "warn");
  EXPECT_EQ(warning.value("backend", ""), "portal");
  EXPECT_EQ(warning["node_id"], streaming["node_id"]);
  EXPECT_GE(warning.value("waited_ms", 0), 5000);
  EXPECT_GE(warning.value("ts", 0.0) - streaming.value("ts", 0.0), 4.9);
  const auto stats = expect_event("capture.stats", 10s);
  ASSERT_TRUE(stats.is_object());
  EXPECT_EQ(stats.value("frames_received", 1u), 0u) << "KWin's virtual output sent a frame after all";
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(count_events(child_->events(), "capture.no_frames"), 1u) << "said once, not again and again";
  stop_and_expect_clean_exit();
}

TEST_F(KdeCancelReason, CancelledDialogSaysCancelled) {
  auto dialog = answer_dialog({"cancel"});
  start({"--backend", "portal"}, kOnKde);
  EXPECT_EQ(child_->wait(30s), 4) << child_->stderr_text();
  EXPECT_EQ(dialog->wait(10s), 0) << dialog->stderr_text();
  const auto failed = find_event(child_->events(), "capture.start_failed");
  EXPECT_EQ(failed.value("reason", ""), "cancelled");
  EXPECT_EQ(failed.value("response_code", 0u), 1u);
}

}  // namespace
}  // namespace zel::test

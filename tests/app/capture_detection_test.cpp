// Compositor detection by process scan (XDG_CURRENT_DESKTOP unset) with real
// compositors: on the mutter stack a second one, a headless KWin of the same
// user on a Wayland socket of its own, runs beside Mutter. Each helper must
// count only the compositor of its own Wayland socket, and none of another
// user's.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "tests/app/capture_fixture.h"

namespace zel::test {
namespace {

constexpr const char* kKwinSocket = "wayland-zel-kde";
constexpr uid_t kOtherUid = 4243;

class Detection : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    // /usr/bin/kwin_wayland carries a file capability that exec refuses in
    // a container; a copy has none and keeps the name the scan looks for.
    const std::string kwin = dir_ + "/kwin_wayland";
    std::filesystem::copy_file("/usr/bin/kwin_wayland", kwin);
    const std::string socket = harness_env("XDG_RUNTIME_DIR") + "/" + kKwinSocket;
    kwin_.emplace(
        std::vector<std::string>{kwin, "--virtual", "--width", "640", "--height", "360", "--socket", kKwinSocket},
        Env{{"QT_QPA_PLATFORM", "offscreen"}, {"KWIN_COMPOSE", "Q"}, {"WAYLAND_DISPLAY", std::nullopt}},
        ChildOptions{ChildOutput::discard, ChildOutput::discard, false});
    ASSERT_TRUE(kwin_->started());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    struct stat info {};
    while (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "KWin made no socket " << socket;
      std::this_thread::sleep_for(50ms);
    }
  }
  void TearDown() override {
    CaptureTest::TearDown();
    if (kwin_) kwin_->stop();
  }

  nlohmann::json detected() {
    const auto event = expect_event("compositor.detected");
    EXPECT_EQ(event.value("xdg_current_desktop", "?"), "") << event.dump();
    return event;
  }

  std::optional<ChildProcess> kwin_;
};

TEST_F(Detection, EachHelperCountsTheCompositorOfItsOwnWaylandSocket) {
  // Mutter comes first in the scan's order; on KWin's socket it is not ours.
  start({"--backend", "auto"}, {{"XDG_CURRENT_DESKTOP", std::nullopt}, {"WAYLAND_DISPLAY", kKwinSocket}});
  auto event = detected();
  EXPECT_EQ(event.value("type", ""), "kde") << child_->stderr_text();
  EXPECT_EQ(event.value("detection_source", ""), "pgrep:kwin_wayland");
  EXPECT_FALSE(event.value("dma_buf_safe", true));
  EXPECT_TRUE(event.value("restore_token_persist_supported", false));
  EXPECT_EQ(expect_event("capture.backend_resolved").value("resolved", ""), "portal");
  // This stack has no portal.
  EXPECT_EQ(child_->wait(20s), 4) << child_->stderr_text();

  // The same, by the socket's absolute path.
  start({"--backend", "auto"}, {{"XDG_CURRENT_DESKTOP", std::nullopt},
                                {"WAYLAND_DISPLAY", harness_env("XDG_RUNTIME_DIR") + "/" + kKwinSocket}});
  EXPECT_EQ(detected().value("detection_source", ""), "pgrep:kwin_wayland") << child_->stderr_text();
  EXPECT_EQ(child_->wait(20s), 4) << child_->stderr_text();

  // On Mutter's socket (the stack's own WAYLAND_DISPLAY): Mutter, and it streams.
  start({"--backend", "auto"}, {{"XDG_CURRENT_DESKTOP", std::nullopt}});
  event = detected();
  EXPECT_EQ(event.value("type", ""), "gnome") << child_->stderr_text();
  EXPECT_EQ(event.value("detection_source", ""), "pgrep:mutter");
  EXPECT_EQ(expect_event("capture.backend_resolved").value("resolved", ""), "mutter");
  expect_event("capture.streaming");
  stop_and_expect_clean_exit();

  // A socket no compositor serves: none of them.
  start({"--backend", "auto"}, {{"XDG_CURRENT_DESKTOP", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-nobody"}});
  event = detected();
  EXPECT_EQ(event.value("type", ""), "unknown") << child_->stderr_text();
  EXPECT_EQ(event.value("detection_source", ""), "none");
  EXPECT_EQ(child_->wait(20s), 4) << child_->stderr_text();
}

TEST_F(Detection, AnotherUsersCompositorIsNotCounted) {
  ASSERT_NE(::getuid(), kOtherUid);
  // The same helper, run by another uid on Mutter's socket: Mutter and KWin
  // run as this test's uid, so neither is that user's compositor.
  const std::string id = std::to_string(kOtherUid);
  child_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", program_path(),
                               "--backend", "auto"},
      Env{{"XDG_CURRENT_DESKTOP", std::nullopt},
          {"QUORVAN_BACKEND", std::nullopt},
          {"WAYLAND_DISPLAY", harness_env("XDG_RUNTIME_DIR") + "/" + harness_env("WAYLAND_DISPLAY")}});
  ASSERT_TRUE(child_->started());
  const auto event = detected();
  EXPECT_EQ(event.value("type", ""), "unknown") << child_->stderr_text();
  EXPECT_EQ(event.value("detection_source", ""), "none");
  // That user cannot reach this session's bus either.
  EXPECT_EQ(child_->wait(20s), 4) << child_->stderr_text();
}

}  // namespace
}  // namespace zel::test

// Capture through the real headless Mutter's own ScreenCast service.
#include <fstream>
#include <iterator>

#include "tests/app/capture_fixture.h"

namespace zel::test {
namespace {

using MutterCapture = CaptureTest;

// The child's events are checked from backend choice to the first stats report, then its loaded
// libraries while it still runs, and the bytes the reader collected once both have stopped.
TEST_F(MutterCapture, StreamsFromGnomeWithoutADialog) {
  make_fifo();
  FifoReader reader(fifo_);
  start({"--fifo", fifo_}, {{"XDG_CURRENT_DESKTOP", "GNOME"}});
  const auto resolved = expect_event("capture.backend_resolved");
  EXPECT_EQ(resolved.value("resolved", ""), "mutter");
  EXPECT_EQ(resolved.value("compositor", ""), "gnome");
  EXPECT_EQ(expect_event("capture.mutter.version").value("version", 0), 4);
  const auto params = expect_event("capture.mutter.stream_params");
  EXPECT_EQ(params.value("size_w", 0u), 1280u);
  EXPECT_EQ(params.value("size_h", 0u), 720u);
  EXPECT_EQ(params.value("output", ""), "Meta-0");
  const auto done = expect_event("capture.handshake_done");
  EXPECT_EQ(done.value("backend", ""), "mutter");
  // rfind with position 0 can only match at the start, so 0 means the path has this prefix and
  // npos that it does not.
  EXPECT_EQ(done.value("session_path", "").rfind("/org/gnome/Mutter/ScreenCast/Session/", 0), 0u);
  EXPECT_EQ(done.value("stream_path", "").rfind("/org/gnome/Mutter/ScreenCast/Stream/", 0), 0u);
  EXPECT_GT(done.value("node_id", 0u), 0u);
  EXPECT_EQ(expect_event("capture.streaming").value("backend", ""), "mutter");
  const auto stats = expect_event("capture.stats", 10s);
  // The sets must be equal: a field added to the report fails here just as a missing one does.
  EXPECT_EQ(event_fields(stats), union_of(kFixedStatsKeys, kFifoStatsKeys));
  EXPECT_GT(stats.value("frames_encoded", 0u), 0u);
  // A raw run without a snapshot loads neither libavcodec nor libavformat,
  // nor the libraries they pull in.
  std::ifstream maps_file("/proc/" + std::to_string(child_->pid()) + "/maps");
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string maps((std::istreambuf_iterator<char>(maps_file)), std::istreambuf_iterator<char>());
  // Also guards the two checks below: an unreadable maps file gives an empty string, which would
  // satisfy them but fails here.
  EXPECT_NE(maps.find("libx264.so"), std::string::npos);
  EXPECT_EQ(maps.find("libavcodec.so"), std::string::npos);
  EXPECT_EQ(maps.find("libavformat.so"), std::string::npos);
  stop_and_expect_clean_exit();
  reader.stop();
  expect_decodable_h264(reader.data(), 1280, 720);
}

// The desktop variable names sway, so resolving to mutter shows that the explicit option outweighs
// it.
TEST_F(MutterCapture, ExplicitBackendWithModeRequest) {
  // Mutter 43 ignores the mode on a virtual monitor; the run still streams.
  start({"--backend", "mutter", "--fps", "5"}, {{"XDG_CURRENT_DESKTOP", "sway"}, {"QUORVAN_MUTTER_MODES_ENABLE", "1"}});
  EXPECT_EQ(expect_event("capture.backend_resolved").value("resolved", ""), "mutter");
  expect_event("capture.streaming");
  expect_event("encoder.keyframe", 5s);
  stop_and_expect_clean_exit();
}

}  // namespace
}  // namespace zel::test

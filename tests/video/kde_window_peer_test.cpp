// The consumer on KWin's own buffers: a window screen cast that the test opens
// through xdg-desktop-portal-kde (source type 2, the harness's kde-dialog
// picks the motion window in the dialog) is handed to the consumer by node
// and PipeWire descriptor, as the helper does with a portal stream. KWin's
// virtual output sends nothing for a screen, but a window stream delivers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session/portal_client.h"
#include "tests/support/captured_events.h"
#include "tests/support/child_process.h"
#include "tests/support/process.h"
#include "video/pipewire_consumer.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kPortalSourceWindow = 2;
constexpr std::uint32_t kPortalCursorMetadata = 4;
constexpr std::uint32_t kBGRx = 8;
constexpr std::uint32_t kBGRA = 12;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The left edge of the motion client's orange block on the middle row, or -1
// when that row shows no such block: the picture is the window's own.
int block_left_edge(const std::uint8_t* bytes, std::size_t size, std::size_t stride, const VideoFormat& format) {
  const std::size_t row = format.height / 2;
  if ((row + 1) * stride > size) return -1;
  const std::uint8_t* line = bytes + row * stride;
  for (std::uint32_t x = 0; x < format.width; ++x) {
    const std::uint8_t b = line[x * 4], g = line[x * 4 + 1], r = line[x * 4 + 2];
    if (r > 200 && g > 100 && g < 180 && b < 60) return static_cast<int>(x);
  }
  return -1;
}

struct Picture {
  VideoFormat format;
  std::size_t size = 0;
  std::size_t stride = 0;
  int block_x = -1;
};

class Pictures {
 public:
  FrameCallback callback() {
    return [this](const void* data, std::size_t size, std::size_t stride, const VideoFormat& format) {
      Picture p{format, size, stride, -1};
      if (data != nullptr && size != 0 && stride >= std::size_t{format.width} * 4) {
        p.block_x = block_left_edge(static_cast<const std::uint8_t*>(data), size, stride, format);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      pictures_.push_back(p);
    };
  }
  std::vector<Picture> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pictures_;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pictures_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Picture> pictures_;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Moves the pointer back and forth over the window: KWin then sends buffers
// that carry only the cursor's metadata, with a chunk size of 0.
void wiggle_pointer(const std::string& click_tool, int moves) {
  for (int i = 0; i < moves; ++i) {
    const std::string x = std::to_string(300 + (i % 2) * 400);
    test::run_process({click_tool, "--move", x, "500"});
  }
}

TEST(KdeWindowStream, ConsumerDecodesKWinsWindowBuffersAndSkipsCursorOnlyOnes) {
  const std::string click_tool = env_or_empty("ZEL_HARNESS_CLICK");
  ASSERT_FALSE(click_tool.empty()) << "run me under desktop-harness --stack kde";
  test::CapturedEvents events;

  // kde-dialog gives up on a dialog after 20 s: Start need not wait longer.
  PortalTimeouts timeouts;
  timeouts.interactive_ms = 30000;
  PortalClient portal(timeouts);
  ASSERT_TRUE(portal.connect());
  ASSERT_TRUE(portal.create_session());
  ASSERT_TRUE(portal.select_sources(kPortalSourceWindow, kPortalCursorMetadata, 0, std::nullopt));
  test::ChildProcess dialog(
      {std::string(ZEL_TEST_SOURCE_DIR) + "/tests/harness/kde-dialog", "share", "--source", "window"}, {},
      {test::ChildOutput::discard, test::ChildOutput::capture, false});
  ASSERT_TRUE(dialog.started());
  StartResult started;
  ASSERT_TRUE(portal.start(started)) << dialog.stderr_text();
  EXPECT_EQ(dialog.wait(10s), 0) << dialog.stderr_text();
  ASSERT_EQ(started.streams.size(), 1u);
  EXPECT_EQ(started.streams[0].source_type, kPortalSourceWindow);
  UniqueFd remote = portal.open_pipewire_remote();
  ASSERT_TRUE(remote);

  // Direct and unthrottled: every buffer with a picture is delivered, so what
  // was received and not delivered is exactly what carried none.
  GateSettings direct;
  direct.keepalive_enabled = false;
  direct.throttle_enabled = false;
  Pictures pictures;
  PipewireConsumer consumer(direct);
  consumer.set_target_fps(30);
  consumer.set_frame_callback(pictures.callback());
  ASSERT_TRUE(consumer.connect_fd(std::move(remote), started.streams[0].node_id));
  ASSERT_TRUE(eventually([&] { return pictures.count() >= 5; }, 10s))
      << pictures.count() << " pictures, state " << consumer.state_name();

  const ConsumerStats before = consumer.stats();
  const std::size_t delivered_before = pictures.count();
  const auto measured_from = std::chrono::steady_clock::now();
  wiggle_pointer(click_tool, 12);
  std::this_thread::sleep_for(500ms);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - measured_from).count();
  const ConsumerStats after = consumer.stats();
  const std::size_t delivered = pictures.count() - delivered_before;
  consumer.stop();

  const std::uint64_t received = after.frames_received - before.frames_received;
  const std::uint64_t pictureless = received - delivered;
  std::cout << "KWin window stream: " << delivered << " pictures and " << pictureless << " cursor-only buffers in "
            << seconds << " s" << std::endl;
  EXPECT_GE(delivered, 10u);
  EXPECT_GT(pictureless, 0u) << "the pointer moved, yet KWin sent no cursor-only buffer";
  EXPECT_EQ(after.bytes_received - before.bytes_received, [&] {
    std::uint64_t bytes = 0;
    const auto all = pictures.all();
    for (std::size_t i = delivered_before; i < all.size(); ++i) bytes += all[i].size;
    return bytes;
  }()) << "the cursor-only buffers bring no bytes";
  EXPECT_LE(after.motion_frames - before.motion_frames, delivered) << "a cursor-only buffer counted as motion";

  std::set<int> block_positions;
  for (const Picture& p : pictures.all()) {
    EXPECT_TRUE(p.format.spa_format == kBGRA || p.format.spa_format == kBGRx) << p.format.spa_format;
    EXPECT_EQ(p.format.width, 1280u);
    EXPECT_EQ(p.format.height, 720u);
    EXPECT_GE(p.stride, 1280u * 4);
    EXPECT_EQ(p.size, p.stride * 720);
    EXPECT_GE(p.block_x, 0) << "the motion window's block is not in the picture";
    block_positions.insert(p.block_x);
  }
  EXPECT_GE(block_positions.size(), 5u) << "the block does not move";
  EXPECT_EQ(events.named("pipewire.format.negotiated").size(), 1u);
}

}  // namespace
}  // namespace zel

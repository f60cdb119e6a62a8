// The consumer on the compositors' own screen-cast nodes: how many buffers
// each negotiates with it, whether it holds or copies frames because of that,
// and that the compositor sends at most the target rate while the pacer
// hands on exactly that (also across a resize of the portal's output). One binary; the
// ctest entries run the Mutter suite on the mutter stack and the portal suite
// on the portal stack.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "session/mutter_client.h"
#include "session/portal_client.h"
#include "tests/support/captured_events.h"
#include "video/pipewire_consumer.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Counts what reaches the frame callback and whether each frame's block is as
// large as its rows need.
struct FrameCheck {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> short_frames{0};
  std::atomic<std::uint32_t> last_width{0};

  FrameCallback callback() {
    return [this](const void* data, std::size_t size, std::size_t stride, const VideoFormat& format) {
      const bool whole = data != nullptr && format.width != 0 && stride >= std::size_t{format.width} * 4 &&
                         size >= stride * format.height;
      if (!whole) ++short_frames;
      last_width = format.width;
      ++frames;
    };
  }
};

// Frames received from the compositor and delivered by the pacer over
// `span` once the stream is up.
struct Rates {
  double received = 0;
  double delivered = 0;
};
Rates rates_over(const PipewireConsumer& consumer, const FrameCheck& check, std::chrono::milliseconds span) {
  const std::uint64_t received = consumer.stats().frames_received;
  const std::uint64_t delivered = check.frames.load();
  std::this_thread::sleep_for(span);
  const double seconds = std::chrono::duration<double>(span).count();
  return {static_cast<double>(consumer.stats().frames_received - received) / seconds,
          static_cast<double>(check.frames.load() - delivered) / seconds};
}

// The compositor is asked for no more frames than the target rate; the motion
// client redraws at 30 Hz on a 60 Hz monitor, so without the ask it sends
// about 30 a second at any target. The pacer keeps the output at the target.
void expect_rates_follow_the_target(const Rates& rates, int fps) {
  EXPECT_LE(rates.received, 1.3 * fps) << "the compositor sends no more than asked for";
  EXPECT_GE(rates.received, 0.6 * fps) << "nor much fewer";
  EXPECT_GE(rates.delivered, 0.9 * fps);
  EXPECT_LE(rates.delivered, 1.1 * fps);
}

constexpr int kTargets[] = {10, 30};

TEST(ScreencastBuffersMutter, ManyBuffersAreHeldAndTheRateFollowsTheTarget) {
  for (const int fps : kTargets) {
    SCOPED_TRACE(std::to_string(fps) + " fps");
    test::CapturedEvents events;
    MutterClient mutter;
    ASSERT_TRUE(mutter.connect());
    ASSERT_TRUE(mutter.create_session());
    const std::optional<std::string> connector = mutter.first_connector();
    ASSERT_TRUE(connector.has_value());
    ASSERT_TRUE(mutter.record_monitor(*connector, kMutterCursorEmbedded, true, 0, 0, 0));
    std::uint32_t node_id = 0;
    ASSERT_TRUE(mutter.start(node_id));

    FrameCheck check;
    PipewireConsumer consumer(GateSettings{});
    consumer.set_target_fps(fps);
    consumer.set_frame_callback(check.callback());
    ASSERT_TRUE(consumer.connect_default(node_id));
    ASSERT_TRUE(eventually([&] { return check.frames.load() >= 2; }));
    const Rates rates = rates_over(consumer, check, 3s);

    EXPECT_GE(consumer.buffer_count(), PipewireConsumer::kMinBuffersToHold) << "Mutter offers up to 16";
    EXPECT_LE(consumer.buffer_count(), 4u) << "no more than the consumer asks for";
    EXPECT_TRUE(consumer.holds_buffers());
    expect_rates_follow_the_target(rates, fps);
    EXPECT_GT(consumer.stats().motion_frames, 0u) << "the picture moves";
    consumer.stop();
    EXPECT_EQ(check.short_frames.load(), 0u);
    EXPECT_EQ(events.first("pipewire.format.negotiated")["max_framerate"], std::to_string(fps) + "/1");
    mutter.stop();
  }
}

TEST(ScreencastBuffersPortal, BufferCountDecidesTheRateFollowsTheTargetAndAResizeGoesThrough) {
  for (const int fps : kTargets) {
    SCOPED_TRACE(std::to_string(fps) + " fps");
    test::CapturedEvents events;
    PortalClient portal;
    ASSERT_TRUE(portal.connect());
    ASSERT_TRUE(portal.create_session());
    ASSERT_TRUE(
        portal.select_sources(kPortalSourceMonitor, kPortalCursorEmbedded, kPortalPersistUntilRevoked, std::nullopt));
    StartResult result;
    ASSERT_TRUE(portal.start(result));
    ASSERT_FALSE(result.streams.empty());
    UniqueFd fd = portal.open_pipewire_remote();
    ASSERT_TRUE(fd);

    FrameCheck check;
    PipewireConsumer consumer(GateSettings{});
    consumer.set_target_fps(fps);
    consumer.set_frame_callback(check.callback());
    ASSERT_TRUE(consumer.connect_fd(std::move(fd), result.streams[0].node_id));
    ASSERT_TRUE(eventually([&] { return check.frames.load() >= 2; }));
    const Rates rates = rates_over(consumer, check, 3s);

    // xdg-desktop-portal-wlr prefers 2 buffers but accepts up to 32: asked for
    // 2 to 4 it gives 4, enough to hold. (The copy on 2 buffers is covered with
    // the tests' own producer.)
    const std::uint32_t buffers = consumer.buffer_count();
    EXPECT_GE(buffers, 2u);
    EXPECT_LE(buffers, 4u);
    EXPECT_EQ(consumer.holds_buffers(), buffers >= PipewireConsumer::kMinBuffersToHold);
    expect_rates_follow_the_target(rates, fps);
    EXPECT_EQ(events.first("pipewire.format.negotiated")["max_framerate"], std::to_string(fps) + "/1");

    // The output changes size mid-stream; the portal renegotiates at the new
    // size, still at the target rate.
    const bool grow = fps == kTargets[0];
    const std::string mode = grow ? "1920x1080" : "1280x720";
    ASSERT_EQ(std::system(("swaymsg -q output HEADLESS-1 mode " + mode).c_str()), 0);
    const std::uint32_t width = grow ? 1920 : 1280;
    ASSERT_TRUE(eventually([&] { return check.last_width.load() == width; }));
    const std::uint64_t after_resize = check.frames.load();
    ASSERT_TRUE(eventually([&] { return check.frames.load() >= after_resize + 10; }));
    EXPECT_EQ(consumer.current_format().height, grow ? 1080u : 720u);
    EXPECT_EQ(consumer.buffer_count(), buffers) << "the same count at the new size";
    expect_rates_follow_the_target(rates_over(consumer, check, 2s), fps);
    consumer.stop();
    EXPECT_EQ(check.short_frames.load(), 0u);
    const auto negotiated = events.named("pipewire.format.negotiated");
    ASSERT_GE(negotiated.size(), 2u);
    EXPECT_EQ(negotiated.back()["max_framerate"], std::to_string(fps) + "/1") << "kept across the resize";
  }
}

}  // namespace
}  // namespace zel

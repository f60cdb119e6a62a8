// The consumer against a real PipeWire daemon with WirePlumber and the tests'
// own video source node (video_test_producer), in each mode of the frame
// gate: paced (the default), direct with the throttle, and direct without it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/video/test_pattern.h"
#include "tests/video/test_support.h"
#include "video/pipewire_consumer.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using test::CapturedEvents;

constexpr std::uint32_t kBGRx = 8;
constexpr std::uint32_t kRGBA = 11;
constexpr std::uint32_t kBGRA = 12;
constexpr std::uint32_t kNV12 = 23;
// Must equal the node.name the consumer registers. With another name the checks that its node has
// gone would pass without testing anything.
constexpr const char* kConsumerNode = "quorvan-screencam-consumer";

// A running video_test_producer; stopped with SIGTERM when it goes.
class Producer {
 public:
  // Blocks for up to 10 seconds until the producer prints its node id. If no line comes, the id
  // stays 0 and ok() is false, so callers check ok() before they use the node.
  explicit Producer(const std::vector<std::string>& args) : process_(producer_argv(args), {}, kProducerOutput) {
    // The node id line, once the node can be linked to.
    const std::optional<std::string> line = process_.wait_for_stdout_line(10s);
    if (line && !line->empty()) node_id_ = static_cast<std::uint32_t>(std::stoul(*line));
  }
  ~Producer() { process_.stop(); }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  bool ok() const { return node_id_ != 0; }
  std::uint32_t node_id() const { return node_id_; }

 private:
  static constexpr test::ChildOptions kProducerOutput{test::ChildOutput::capture, test::ChildOutput::inherit, false};
  static std::vector<std::string> producer_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {std::string(ZEL_TEST_BINARY_DIR) + "/tests/video/video_test_producer"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  test::ChildProcess process_;
  std::uint32_t node_id_ = 0;
};

// What a test needs to know about one callback. The pixels themselves are not kept: the picture is
// checked while the callback still has the data, and first_byte is enough to tell source frames
// apart later.
struct Delivery {
  std::chrono::steady_clock::time_point at;
  VideoFormat format;
  std::size_t size = 0;
  std::size_t stride = 0;
  bool pattern_ok = false;
  std::uint8_t first_byte = 0;
  std::string thread;
};

// Records what reaches the frame callback and checks each frame's picture.
class Recorder {
 public:
  FrameCallback callback() {
    // The callback keeps a pointer to the recorder, so the recorder has to outlive the consumer
    // that calls it.
    return [this](const void* data, std::size_t size, std::size_t stride, const VideoFormat& format) {
      Delivery d;
      // Taken before the pattern check, which walks over the whole picture and would otherwise add
      // its own time to the measured spacing.
      d.at = std::chrono::steady_clock::now();
      d.format = format;
      d.size = size;
      d.stride = stride;
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      // A frame delivered without a format has a width of 0 and counts as bad here, rather than
      // matching a pattern of no bytes.
      d.pattern_ok =
          format.width != 0 &&
          test::matches_pattern(bytes, size, stride, test::visible_row_bytes(format.spa_format, format.width),
                                test::block_rows(format.spa_format, format.height));
      d.first_byte = size > 0 ? bytes[0] : 0;
      // Linux limits thread names to 15 characters and a terminating null. That is why the tests
      // look for "zel-pipewire-lo", which is exactly 15 long.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      d.thread = name;
      std::function<void(std::size_t)> hook;
      std::size_t index = 0;
      {
        // The lock covers just the list and a copy of the hook. The hook runs after it is
        // released, so it can sleep or call the recorder without blocking a waiting test or
        // deadlocking.
        std::lock_guard<std::mutex> lock(mutex_);
        deliveries_.push_back(d);
        index = deliveries_.size();
        hook = hook_;
      }
      changed_.notify_all();
      if (hook) hook(index);
    };
  }

  // Runs on the delivering thread after the n-th delivery (1-based).
  void set_hook(std::function<void(std::size_t)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

  // Counts from the recorder's creation, not from the call, so a count already reached, or 0,
  // returns at once.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return deliveries_.size() >= count; });
  }
  // Looks through all deliveries so far, also those made before the call. `match` runs with the
  // mutex held, so it must not call the recorder's own methods.
  bool wait_for(const std::function<bool(const Delivery&)>& match, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return std::any_of(deliveries_.begin(), deliveries_.end(), match); });
  }
  // Returns a copy, so a test can walk through it while the consumer goes on delivering.
  std::vector<Delivery> deliveries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
  std::function<void(std::size_t)> hook_;
};

// The nodes in the daemon's registry, as pw-dump lists them.
std::vector<nlohmann::json> registry_nodes() {
  std::vector<nlohmann::json> nodes;
  FILE* pipe = popen("pw-dump 2>/dev/null", "r");
  if (pipe == nullptr) return nodes;
  std::string text;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  // With exceptions turned off, empty or broken output parses to a discarded value. That is not an
  // array, so the result is an empty list of nodes.
  const nlohmann::json dump = nlohmann::json::parse(text, nullptr, false);
  if (!dump.is_array()) return nodes;
  for (const auto& object : dump) {
    if (object.value("type", "") == "PipeWire:Interface:Node" && object["info"].is_object()) {
      nodes.push_back(object["info"]);
    }
  }
  return nodes;
}

// Gives a null JSON value when the node is not listed, which consumer_node_listed() and the
// is_object() checks rely on. The props are tested first because value() throws on anything but an
// object.
nlohmann::json consumer_node() {
  for (const auto& info : registry_nodes()) {
    if (info["props"].is_object() && info["props"].value("node.name", "") == kConsumerNode) return info;
  }
  return nullptr;
}

bool consumer_node_listed() { return !consumer_node().is_null(); }

// The condition is tried at least once, then every 50 ms. The time limit is looked at between
// tries, so a slow condition, such as one that runs pw-dump, can take longer than the timeout.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool has_thread(const std::string& name) {
  const auto names = test::thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A unix socket connected to the daemon, as the portal would hand one out.
int connect_to_daemon() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/pipewire-0", runtime);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The gate's modes, as a consumer is built with them.
GateSettings direct(bool throttled) {
  GateSettings settings;
  settings.keepalive_enabled = false;
  settings.throttle_enabled = throttled;
  return settings;
}
const GateSettings kPaced{};
const GateSettings kDirectThrottled = direct(true);
const GateSettings kDirectUnthrottled = direct(false);

// What most cases set up: a producer started with `producer_args`, and a
// consumer at `fps` in the given mode that records into `recorder`. Set other
// callbacks on `consumer` before start().
struct Linked {
  // The producer's constructor has already waited for its node id when the consumer is built. The
  // rate and the callback are set here, before start() connects.
  Linked(const std::vector<std::string>& producer_args, const GateSettings& settings, int fps = 10)
      : producer(producer_args), consumer(settings) {
    consumer.set_target_fps(fps);
    consumer.set_frame_callback(recorder.callback());
  }

  // Links the consumer to the producer's node and waits for `frames` deliveries.
  ::testing::AssertionResult start(std::size_t frames) {
    if (!producer.ok()) return ::testing::AssertionFailure() << "the producer did not start";
    if (!consumer.connect_default(producer.node_id())) return ::testing::AssertionFailure() << "connect refused";
    if (!recorder.wait_for_count(frames)) {
      return ::testing::AssertionFailure()
             << recorder.count() << " of " << frames << " frames, state " << consumer.state_name();
    }
    return ::testing::AssertionSuccess();
  }

  // Destroyed in reverse: the consumer stops before what it calls goes.
  Producer producer;
  Recorder recorder;
  PipewireConsumer consumer;
};

// ---- paced mode (the default) ----

TEST(Paced, FormatsArriveWithTheirSizeStrideAndBytes) {
  const struct {
    const char* name;
    std::uint32_t spa;
    std::uint32_t pad;
  } cases[] = {{"BGRx", kBGRx, 0}, {"BGRA", kBGRA, 64}, {"RGBA", kRGBA, 0}, {"NV12", kNV12, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before the consumer, because the events checked below are already sent while start()
    // connects and negotiates.
    CapturedEvents capture;
    Linked linked({"--format", c.name, "--size", "1920x1080", "--rate", "30", "--pad", std::to_string(c.pad)}, kPaced);
    ASSERT_TRUE(linked.start(3));
    PipewireConsumer& consumer = linked.consumer;
    EXPECT_EQ(consumer.state_name(), "streaming");
    consumer.stop();

    // The padding belongs to the stride and so to the size: BGRA has 1920 * 4 + 64 = 7744 bytes a
    // row and 7744 * 1080 = 8363520 in all. The consumer must pass on the producer's stride, not
    // one worked out from the width.
    const std::size_t stride = test::visible_row_bytes(c.spa, 1920) + c.pad;
    for (const Delivery& d : linked.recorder.deliveries()) {
      EXPECT_EQ(d.format.spa_format, c.spa);
      EXPECT_EQ(d.format.width, 1920u);
      EXPECT_EQ(d.format.height, 1080u);
      EXPECT_EQ(d.stride, stride);
      EXPECT_EQ(d.size, stride * test::block_rows(c.spa, 1080));
      EXPECT_TRUE(d.pattern_ok);
      // In paced mode the callback runs on the pacer's own thread and not on PipeWire's loop
      // thread.
      EXPECT_EQ(d.thread, "zel-pacer");
    }
    // Read after stop(): the last negotiated format stays available.
    const VideoFormat format = consumer.current_format();
    EXPECT_EQ(format.spa_format, c.spa);
    EXPECT_EQ(format.framerate_num, 0u) << "the source's variable rate";
    EXPECT_EQ(format.framerate_den, 1u);

    const auto negotiated = capture.named("pipewire.format.negotiated");
    ASSERT_EQ(negotiated.size(), 1u);
    EXPECT_EQ(negotiated[0]["format"], c.name);
    EXPECT_EQ(negotiated[0]["spa_format"], c.spa);
    EXPECT_EQ(negotiated[0]["width"], 1920);
    EXPECT_EQ(negotiated[0]["height"], 1080);
    EXPECT_EQ(negotiated[0]["framerate"], "0/1");
    EXPECT_EQ(negotiated[0]["max_framerate"], "10/1") << "the offered maximum, agreed";
    const auto requested = capture.named("pipewire.stream.connect_default_requested");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0]["node_id"], linked.producer.node_id());
    EXPECT_EQ(requested[0]["flags"], 5);
    const auto pacer = capture.named("pacer.enabled");
    ASSERT_EQ(pacer.size(), 1u);
    EXPECT_EQ(pacer[0]["target_fps"], 10);
  }
}

TEST(Paced, SizeChangeMidStreamIsANewFormat) {
  CapturedEvents capture;
  Linked linked(
      {"--format", "BGRx", "--size", "1920x1080", "--rate", "30", "--resize-after", "15", "--resize", "1280x1024"},
      kPaced);
  ASSERT_TRUE(linked.start(1));
  Recorder& recorder = linked.recorder;
  ASSERT_TRUE(recorder.wait_for([](const Delivery& d) { return d.format.width == 1280; }));
  // The first new-size delivery has been seen; three more are awaited so that the checks below
  // cover several frames after the change.
  const std::size_t seen = recorder.count();
  ASSERT_TRUE(recorder.wait_for_count(seen + 3));
  linked.consumer.stop();

  const auto deliveries = recorder.deliveries();
  EXPECT_EQ(deliveries.front().format.width, 1920u);
  // Stays true from the first 1280-wide delivery on, so a single old-size frame after it fails the
  // test. Stride and size are worked out from each delivery's own format, which catches a new
  // format paired with an old buffer.
  bool resized = false;
  for (const Delivery& d : deliveries) {
    resized = resized || d.format.width == 1280;
    if (resized) {
      EXPECT_EQ(d.format.width, 1280u) << "no old-size frame after the change";
      EXPECT_EQ(d.format.height, 1024u);
    }
    const std::size_t stride = std::size_t{d.format.width} * 4;
    EXPECT_EQ(d.stride, stride);
    EXPECT_EQ(d.size, stride * d.format.height);
    EXPECT_TRUE(d.pattern_ok);
  }
  EXPECT_EQ(linked.consumer.current_format().width, 1280u);

  const auto negotiated = capture.named("pipewire.format.negotiated");
  ASSERT_GE(negotiated.size(), 2u);
  EXPECT_EQ(negotiated.front()["width"], 1920);
  EXPECT_EQ(negotiated.back()["width"], 1280);
  EXPECT_EQ(negotiated.back()["height"], 1024);
}

TEST(Paced, FastSourceIsPacedToTheTargetRate) {
  CapturedEvents capture;
  Linked linked({"--format", "BGRA", "--size", "640x360", "--rate", "60"}, kPaced);
  ASSERT_TRUE(linked.start(1));
  PipewireConsumer& consumer = linked.consumer;
  Recorder& recorder = linked.recorder;
  // The test compares two snapshots, so the start-up before the first delivery does not count
  // towards the rate.
  const ConsumerStats before = consumer.stats();
  const std::size_t delivered_before = recorder.count();
  std::this_thread::sleep_for(3s);
  const ConsumerStats after = consumer.stats();
  const std::size_t delivered = recorder.count() - delivered_before;
  consumer.stop();

  // 3 seconds at 10 frames a second are 30 deliveries, with 10 % allowed either way.
  EXPECT_GE(delivered, 27u);
  EXPECT_LE(delivered, 33u);
  EXPECT_GE(after.frames_received - before.frames_received, 120u) << "the source sends about 180";
  EXPECT_EQ(after.frames_dropped_throttle, 0u);
  // Both counters are read after stop(), when neither can still grow. The name says keepalive, but
  // the counter takes in every paced delivery, new frames as well as repeats.
  EXPECT_EQ(consumer.stats().keepalive_emitted, recorder.count());
  EXPECT_GT(after.motion_frames, after.frames_received / 2) << "every source frame differs from the last";
  EXPECT_EQ(after.bytes_received, after.frames_received * 640u * 360u * 4u);

  // Each tick hands on the newest frame, so consecutive deliveries differ.
  const auto deliveries = recorder.deliveries();
  // The first byte moves by 37 (mod 256) from one source frame to the next. With about 6 source
  // frames to a delivery it moves by 222, so equal neighbours mean the same frame was delivered
  // twice.
  std::size_t repeats = 0;
  for (std::size_t i = 1; i < deliveries.size(); ++i)
    repeats += deliveries[i].first_byte == deliveries[i - 1].first_byte;
  EXPECT_LE(repeats, 2u);

  // One batch event per 30 received frames.
  const auto batches = capture.named("pipewire.frame.batch");
  const std::uint64_t received = consumer.stats().frames_received;
  // Whole-number division: 95 received frames would give 3 events, sent at 30, 60 and 90.
  EXPECT_EQ(batches.size(), received / 30);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    EXPECT_EQ(batches[i]["frames_received"], (i + 1) * 30);
    EXPECT_EQ(batches[i]["last_frame_size"], 640 * 360 * 4);
    EXPECT_EQ(batches[i]["last_frame_stride"], 640 * 4);
    EXPECT_EQ(batches[i]["format"], "BGRA");
    EXPECT_EQ(batches[i]["width"], 640);
    EXPECT_EQ(batches[i]["height"], 360);
  }
}

// The tests' producer agrees on the consumer's maximum rate but sends at its
// own 60 frames a second, or offers a fixed maximum of 60 that only the
// consumer's second format (without a maximum) matches: either way the
// output stays at the target rate.
TEST(Paced, ProducerIgnoringTheMaximumIsStillPacedToTheTarget) {
  // max_framerate is what the negotiation should settle on: the target rate when the producer
  // accepts the consumer's maximum, and 60/1 when its own fixed maximum forces the second offer.
  const struct {
    int fps;
    bool fixed_max;
    const char* max_framerate;
  } cases[] = {{10, false, "10/1"}, {30, false, "30/1"}, {10, true, "60/1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fps) + (c.fixed_max ? " fps, fixed maximum" : " fps"));
    CapturedEvents capture;
    std::vector<std::string> args = {"--format", "BGRx", "--size", "640x360", "--rate", "60"};
    if (c.fixed_max) args.push_back("--fixed-max");
    Linked linked(args, kPaced, c.fps);
    ASSERT_TRUE(linked.start(1));
    const ConsumerStats before = linked.consumer.stats();
    const std::size_t delivered_before = linked.recorder.count();
    std::this_thread::sleep_for(3s);
    const ConsumerStats after = linked.consumer.stats();
    const std::size_t delivered = linked.recorder.count() - delivered_before;
    linked.consumer.stop();

    const auto negotiated = capture.named("pipewire.format.negotiated");
    ASSERT_EQ(negotiated.size(), 1u);
    EXPECT_EQ(negotiated[0]["max_framerate"], c.max_framerate);
    EXPECT_GE(after.frames_received - before.frames_received, 120u) << "the source sends about 180";
    // The same 10 % either way, scaled with the rate: 27 to 33 deliveries at 10 frames a second,
    // 81 to 99 at 30.
    EXPECT_GE(delivered, static_cast<std::size_t>(c.fps * 3 * 9 / 10));
    EXPECT_LE(delivered, static_cast<std::size_t>(c.fps * 3 * 11 / 10));
    EXPECT_EQ(linked.consumer.stats().keepalive_emitted, linked.recorder.count());
  }
}

// The producer's frame number (mod 256) from a frame's first byte, which is
// frame * 37 mod 256; 37 * 173 = 1 mod 256.
unsigned frame_number(std::uint8_t first_byte) { return (first_byte * 173u) & 0xffu; }

TEST(Paced, BufferCountDecidesBetweenHoldingAndCopying) {
  // Three buffers are the smallest count at which the consumer keeps the producer's buffers; with
  // two it copies instead. A null entry leaves out the option, and the producer's range then
  // settles on 4.
  const struct {
    const char* offered;
    std::uint32_t count;
    bool held;
  } cases[] = {{nullptr, 4, true}, {"3", 3, true}, {"2", 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered == nullptr ? "a range from 2 to 16" : c.offered);
    std::vector<std::string> args = {"--format", "BGRx", "--size", "640x360", "--rate", "60"};
    if (c.offered != nullptr) args.insert(args.end(), {"--buffers", c.offered});
    CapturedEvents quiet;
    Linked linked(args, kPaced);
    ASSERT_TRUE(linked.start(2));
    PipewireConsumer& consumer = linked.consumer;
    const std::uint64_t before = consumer.stats().frames_received;
    std::this_thread::sleep_for(2s);
    const std::uint64_t received = consumer.stats().frames_received - before;

    // Checked before stop(), which returns the buffers and brings the count down to 0.
    EXPECT_EQ(consumer.buffer_count(), c.count);
    EXPECT_EQ(consumer.holds_buffers(), c.held);
    EXPECT_GE(received, 80u) << "the source sends about 120; what the consumer keeps must not starve it";
    consumer.stop();
    EXPECT_EQ(consumer.buffer_count(), 0u) << "every buffer went back with the stream";
    for (const Delivery& d : linked.recorder.deliveries()) EXPECT_TRUE(d.pattern_ok);
  }
}

// A slow source and a fast pacer: every source frame must reach the callback
// whole, also the ones around a change of size while the pacer holds buffers.
TEST(Paced, HeldFramesSurviveAResizeWithoutLossOrDamage) {
  // Both ways of repeating are run. Without a repeat callback the same frame goes to the frame
  // callback again, which reads the held buffer once more; with one, the frame callback sees new
  // frames alone.
  for (const bool with_repeat : {false, true}) {
    SCOPED_TRACE(with_repeat ? "with a repeat callback" : "without a repeat callback");
    CapturedEvents quiet;
    Linked linked(
        {"--format", "BGRx", "--size", "1920x1080", "--rate", "5", "--resize-after", "5", "--resize", "1280x720"},
        kPaced, 30);
    PipewireConsumer& consumer = linked.consumer;
    // Atomic because the consumer counts it up on its own thread while the test thread reads it.
    std::atomic<std::size_t> repeats{0};
    if (with_repeat) consumer.set_repeat_callback([&repeats] { ++repeats; });
    ASSERT_TRUE(linked.start(1));
    // At 5 frames a second frame 10 comes after about 2 seconds, some five frames past the change
    // of size.
    ASSERT_TRUE(linked.recorder.wait_for(
        [](const Delivery& d) { return d.format.width == 1280 && frame_number(d.first_byte) >= 10; }, 15s));
    // Has to be asked while the stream is still running, since stop() gives the buffers back.
    const bool held = consumer.holds_buffers();
    consumer.stop();
    const std::uint64_t received = consumer.stats().frames_received;

    EXPECT_TRUE(held);
    const auto deliveries = linked.recorder.deliveries();
    ASSERT_FALSE(deliveries.empty());
    EXPECT_EQ(deliveries.front().format.width, 1920u);
    bool resized = false;
    std::size_t fresh = 0;
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
      const Delivery& d = deliveries[i];
      EXPECT_TRUE(d.pattern_ok) << "delivery " << i;
      EXPECT_EQ(d.size, std::size_t{d.format.width} * 4 * d.format.height) << "delivery " << i;
      resized = resized || d.format.width == 1280;
      if (resized) {
        EXPECT_EQ(d.format.width, 1280u) << "delivery " << i << ": no old-size frame after the change";
      }
      const unsigned number = frame_number(d.first_byte);
      // A different number from the delivery before marks a new frame. The run ends not long after
      // frame 10, far from 256, so the numbers do not wrap and must rise.
      if (i == 0 || number != frame_number(deliveries[i - 1].first_byte)) {
        if (i > 0) {
          EXPECT_GT(number, frame_number(deliveries[i - 1].first_byte)) << "delivery " << i;
        }
        ++fresh;
      }
    }
    // Every frame that reached the consumer is delivered, but for one that
    // may have come in just before stop. (The frame the producer draws while
    // its format changes is sometimes dropped inside PipeWire and never
    // arrives, so the numbers may skip there.)
    EXPECT_GE(fresh, 10u);
    // Together the two bounds allow fresh to equal received or to be one less: nothing is made up,
    // and at most the last frame before stop() is missing.
    EXPECT_LE(fresh, received);
    EXPECT_GE(fresh + 1, received) << "a received frame was lost";
    if (with_repeat) {
      EXPECT_EQ(fresh, deliveries.size()) << "a repeat goes to the repeat callback, not the frame callback";
      EXPECT_GT(repeats.load(), 10u) << "the pacer runs six times the source's rate";
    }
  }
}

TEST(Paced, StillSourceRepeatsThroughTheRepeatCallback) {
  CapturedEvents quiet;
  Linked linked({"--format", "BGRx", "--size", "640x480", "--rate", "30", "--frames", "1"}, kPaced, 20);
  PipewireConsumer& consumer = linked.consumer;
  std::atomic<std::uint64_t> repeats{0};
  consumer.set_repeat_callback([&repeats] { ++repeats; });
  ASSERT_TRUE(linked.start(1));
  ASSERT_TRUE(eventually([&] { return repeats.load() >= 10; }));
  consumer.stop();

  // With a repeat callback set, the repeats do not pass through the frame callback, so the
  // recorder keeps its single entry however long the run lasts.
  EXPECT_EQ(linked.recorder.count(), 1u) << "the one frame is delivered once, then only repeated";
  EXPECT_TRUE(linked.recorder.deliveries().front().pattern_ok);
  EXPECT_EQ(consumer.stats().keepalive_emitted, 1 + repeats.load()) << "repeats count as deliveries";
}

// Consumer after consumer on one fast source, each stopped while frames flow
// and buffers are held: every held buffer must go back to the producer, or
// the next consumer gets none; and stop must not race the loop thread.
TEST(Paced, StopWhileFramesFlowGivesEveryBufferBack) {
  // One producer serves all the rounds. A buffer kept back in one round would therefore be missing
  // in the next, whose wait for 20 frames would then time out.
  Producer producer({"--format", "BGRx", "--size", "320x240", "--rate", "200"});
  ASSERT_TRUE(producer.ok());
  CapturedEvents quiet;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Recorder recorder;
    PipewireConsumer consumer(kPaced);
    // Half the source's rate, so new frames keep replacing waiting ones and buffers are in use
    // whenever stop() comes.
    consumer.set_target_fps(100);
    consumer.set_frame_callback(recorder.callback());
    ASSERT_TRUE(consumer.connect_default(producer.node_id()));
    ASSERT_TRUE(eventually([&] { return consumer.stats().frames_received >= 20; }, 10s))
        << consumer.stats().frames_received << " frames, state " << consumer.state_name();
    consumer.stop();
    // A second stop() must do nothing, as must the destructor that follows it.
    consumer.stop();
  }
}

TEST(Paced, StillSourceIsRepeatedAtTheTargetRate) {
  Linked linked({"--format", "BGRx", "--size", "1920x1080", "--rate", "30", "--frames", "1"}, kPaced);
  ASSERT_TRUE(linked.start(1));
  PipewireConsumer& consumer = linked.consumer;
  // Lets the first repeat pass, which follows the frame at a distance of its own, before the
  // steady rate is measured.
  std::this_thread::sleep_for(200ms);
  const std::uint64_t before = consumer.stats().keepalive_emitted;
  std::this_thread::sleep_for(2s);
  const ConsumerStats after = consumer.stats();
  consumer.stop();

  // 2 seconds at 10 frames a second are 20 repeats, with 3 allowed either way.
  EXPECT_GE(after.keepalive_emitted - before, 17u);
  EXPECT_LE(after.keepalive_emitted - before, 23u);
  EXPECT_EQ(after.frames_received, 1u);
  // Repeats are not checked for motion, and the one received frame had nothing to be compared
  // with.
  EXPECT_EQ(after.motion_frames, 0u);
  const auto deliveries = linked.recorder.deliveries();
  for (const Delivery& d : deliveries) {
    EXPECT_TRUE(d.pattern_ok);
    EXPECT_EQ(d.first_byte, deliveries.front().first_byte) << "the same frame again";
  }
}

// Sources slower than, at and faster than the target rate: the output keeps
// the target rate, every new frame of a source that is not faster is handed
// on (a frame is delivered when it arrives, so none is overtaken by the
// next), and repeats fill only what the source leaves open.
TEST(Paced, OutputRateHoldsWhateverTheSourceRate) {
  // The shares follow from the rates: at 4 frames a second about 6 of 10 deliveries are repeats,
  // at 8 about 2 of 10. The limits of 0.5 and 0.1 lie a little below that.
  const struct {
    const char* rate;
    bool every_frame;         // each source frame reaches the callback
    double min_repeat_share;  // of the deliveries; 0: none repeats the one before
  } cases[] = {
      {"4", true, 0.5},
      {"8", true, 0.1},
      {"10", true, 0},
      {"25", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("source at ") + c.rate + " fps, target 10");
    Linked linked({"--format", "BGRx", "--size", "640x360", "--rate", c.rate}, kPaced);
    ASSERT_TRUE(linked.start(3));
    const std::size_t before = linked.recorder.count();
    std::this_thread::sleep_for(3s);
    const std::size_t delivered = linked.recorder.count() - before;
    linked.consumer.stop();
    EXPECT_GE(delivered, 26u);
    EXPECT_LE(delivered, 33u);

    const auto deliveries = linked.recorder.deliveries();
    std::size_t repeats = 0;
    std::size_t skipped = 0;
    // Leaves out the first few deliveries, made while the stream was starting up.
    for (std::size_t i = 4; i < deliveries.size(); ++i) {
      // Frames advanced since the delivery before: 0 is a repeat, 1 the next frame, more means
      // some were passed over. Adding 256 before the mask handles the wrap: from 255 to 1 gives 1
      // + 256 - 255 = 2.
      const unsigned step =
          (frame_number(deliveries[i].first_byte) + 256 - frame_number(deliveries[i - 1].first_byte)) & 0xffu;
      repeats += step == 0;
      skipped += step > 1;
    }
    // A loaded machine may delay a frame or the pacer now and then.
    if (c.every_frame) {
      EXPECT_LE(skipped, 2u);
    }
    if (c.min_repeat_share == 0) {
      EXPECT_LE(repeats, 2u);
    } else {
      EXPECT_GE(static_cast<double>(repeats), c.min_repeat_share * static_cast<double>(deliveries.size()))
          << "repeats fill the gaps";
    }
  }
}

TEST(Paced, LatePacerDoesNotCatchUpInABurst) {
  Linked linked({"--format", "BGRx", "--size", "640x480", "--rate", "30"}, kPaced);
  // Written by the hook on the pacer's thread and read here after stop() has ended that thread, so
  // it needs no lock.
  std::chrono::steady_clock::time_point stall_end{};
  // The hook runs inside the frame callback, so its sleep holds up the pacer itself. The fifth
  // delivery was stamped before the sleep and therefore falls outside the window counted below.
  linked.recorder.set_hook([&stall_end](std::size_t n) {
    if (n != 5) return;
    std::this_thread::sleep_for(550ms);  // more than five periods
    stall_end = std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(linked.start(12));
  linked.consumer.stop();

  const auto deliveries = linked.recorder.deliveries();
  const std::size_t soon_after =
      static_cast<std::size_t>(std::count_if(deliveries.begin(), deliveries.end(), [&](const Delivery& d) {
        return d.at > stall_end && d.at <= stall_end + 250ms;
      }));
  // One tick right away and then one per period (about 3); catching up on
  // the missed ticks would give about 7.
  EXPECT_GE(soon_after, 2u);
  EXPECT_LE(soon_after, 4u);
}

TEST(Paced, StopAndDestructionReleaseEverything) {
  Producer producer({"--format", "BGRx", "--size", "640x480", "--rate", "30"});
  ASSERT_TRUE(producer.ok());
  {
    CapturedEvents quiet;
    PipewireConsumer warm_up(kPaced);  // process-wide PipeWire set-up happens once
    ASSERT_TRUE(warm_up.connect_default(producer.node_id()));
  }
  // The daemon drops the node a little after the consumer has gone. Without this wait the
  // warm-up's node could be taken for the one under test.
  ASSERT_TRUE(eventually([] { return !consumer_node_listed(); }));
  // The baseline is taken with the producer running and the warm-up over, so whatever is above it
  // later belongs to the consumer under test.
  const int fds = test::open_descriptors();
  const int threads = test::thread_count();

  for (const bool explicit_stop : {true, false}) {
    SCOPED_TRACE(explicit_stop ? "stop" : "destructor");
    {
      Recorder recorder;
      PipewireConsumer consumer(kPaced);
      consumer.set_frame_callback(recorder.callback());
      {
        CapturedEvents quiet;
        ASSERT_TRUE(consumer.connect_default(producer.node_id()));
        ASSERT_TRUE(recorder.wait_for_count(2));
      }
      EXPECT_EQ(consumer.state_name(), "streaming");
      EXPECT_TRUE(consumer_node_listed());
      EXPECT_TRUE(has_thread("zel-pacer"));
      EXPECT_TRUE(has_thread("zel-pipewire-lo"));
      if (explicit_stop) {
        consumer.stop();
        // Compared at once, without eventually(): stop() must have closed its descriptors and
        // ended its threads by the time it returns.
        EXPECT_EQ(test::open_descriptors(), fds);
        EXPECT_EQ(test::thread_count(), threads);
        const std::size_t delivered = recorder.count();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(recorder.count(), delivered) << "nothing is delivered after stop";
        consumer.stop();
      }
    }
    EXPECT_EQ(test::open_descriptors(), fds);
    EXPECT_EQ(test::thread_count(), threads);
    EXPECT_FALSE(has_thread("zel-pacer"));
    // The daemon removes the node on its own time, so this is polled, unlike the descriptors and
    // threads of this process.
    EXPECT_TRUE(eventually([] { return !consumer_node_listed(); })) << "the stream's node is gone";
  }
}

TEST(Paced, StreamPropertiesAndOfferedFormatWithFpsBelowOne) {
  CapturedEvents capture;
  Linked linked({"--format", "BGRx", "--size", "320x240", "--rate", "30"}, kPaced, 0);
  ASSERT_TRUE(linked.start(1));
  const nlohmann::json node = consumer_node();
  ASSERT_TRUE(node.is_object());
  EXPECT_EQ(node["props"]["media.type"], "Video");
  EXPECT_EQ(node["props"]["media.category"], "Capture");
  EXPECT_EQ(node["props"]["media.role"], "Screen");
  // First with the maximum frame rate, then the same without it for a
  // producer whose fixed maximum lies above the target.
  const nlohmann::json offered = node["params"]["EnumFormat"];
  // The order matters, as the offer with a maximum has to come first to be preferred. Both carry
  // the raised rate of 1/1, while framerate still starts at 0/1, which lets a source with a
  // variable rate match.
  ASSERT_EQ(offered.size(), 2u);
  nlohmann::json without_max = nlohmann::json::parse(R"({"mediaType": "video", "mediaSubtype": "raw",
      "format": {"default": "BGRA", "alt1": "BGRA", "alt2": "RGBA", "alt3": "BGRx", "alt4": "NV12"},
      "size": {"default": {"width": 1280, "height": 720}, "min": {"width": 1, "height": 1},
               "max": {"width": 4096, "height": 4096}},
      "framerate": {"default": {"num": 1, "denom": 1}, "min": {"num": 0, "denom": 1},
                    "max": {"num": 1, "denom": 1}}})");
  nlohmann::json with_max = without_max;
  with_max["maxFramerate"] = nlohmann::json::parse(R"({"default": {"num": 1, "denom": 1},
      "min": {"num": 1, "denom": 1}, "max": {"num": 1, "denom": 1}})");
  EXPECT_EQ(offered[0], with_max);
  EXPECT_EQ(offered[1], without_max);
  const auto pacer = capture.named("pacer.enabled");
  ASSERT_EQ(pacer.size(), 1u);
  EXPECT_EQ(pacer[0]["target_fps"], 1) << "0 frames a second becomes 1";
}

TEST(Paced, SecondConnectIsRefusedAndLeavesTheFirst) {
  CapturedEvents capture;
  Linked linked({"--format", "BGRx", "--size", "640x480", "--rate", "30"}, kPaced);
  ASSERT_TRUE(linked.start(2));
  PipewireConsumer& consumer = linked.consumer;
  const int fds = test::open_descriptors();
  EXPECT_FALSE(consumer.connect_default(linked.producer.node_id()));
  // A real connection to the daemon, so that the refusal can come from the existing stream alone
  // and not from a bad descriptor.
  const int refused_fd = connect_to_daemon();
  ASSERT_GE(refused_fd, 0);
  // The consumer owns the descriptor from this call on, whether it accepts it or not, so refusing
  // it has to close it.
  EXPECT_FALSE(consumer.connect_fd(UniqueFd(refused_fd), linked.producer.node_id()));
  EXPECT_FALSE(test::descriptor_open(refused_fd)) << "a refused descriptor is closed, not leaked";
  EXPECT_EQ(test::open_descriptors(), fds);
  const std::uint64_t received = consumer.stats().frames_received;
  // More than five further frames show that the refused calls did not disturb the running stream.
  EXPECT_TRUE(eventually([&] { return consumer.stats().frames_received > received + 5; }));
  EXPECT_EQ(capture.named("pipewire.connect_default.already_connected").size(), 1u);
  EXPECT_EQ(capture.named("pipewire.connect.already_connected").size(), 1u);
}

TEST(Paced, ConnectsOverAHandedOverDescriptor) {
  Producer producer({"--format", "BGRA", "--size", "800x600", "--rate", "30"});
  ASSERT_TRUE(producer.ok());
  for (const bool explicit_stop : {true, false}) {
    SCOPED_TRACE(explicit_stop ? "stop" : "destructor");
    // A new socket for each round, because the consumer takes the descriptor over and closes it in
    // the end.
    const int fd = connect_to_daemon();
    ASSERT_GE(fd, 0);
    CapturedEvents capture;
    Recorder recorder;
    {
      PipewireConsumer consumer(kPaced);
      consumer.set_frame_callback(recorder.callback());
      ASSERT_TRUE(consumer.connect_fd(UniqueFd(fd), producer.node_id()));
      ASSERT_TRUE(recorder.wait_for_count(2));
      EXPECT_TRUE(recorder.deliveries().back().pattern_ok);
      EXPECT_EQ(capture.named("pipewire.stream.connect_requested").size(), 1u);
      EXPECT_TRUE(test::descriptor_open(fd)) << "PipeWire's core holds it";
      if (explicit_stop) consumer.stop();
    }
    EXPECT_FALSE(test::descriptor_open(fd)) << "the descriptor goes with the consumer";
  }
}

TEST(Paced, NoCommonFormatDeliversNothing) {
  CapturedEvents quiet;
  // RGBx is not among the four formats the consumer offers: BGRA, RGBA, BGRx and NV12. The
  // connection request itself is still accepted, so start(0) succeeds and the failure shows in the
  // stream's state.
  Linked linked({"--format", "RGBx", "--size", "640x480", "--rate", "30"}, kPaced);
  ASSERT_TRUE(linked.start(0));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(linked.recorder.count(), 0u);
  EXPECT_EQ(linked.consumer.stats().frames_received, 0u);
  EXPECT_EQ(linked.consumer.current_format().width, 0u);
  EXPECT_NE(linked.consumer.state_name(), "streaming");
}

TEST(Paced, ChunkLargerThanTheBufferIsCutToTheBuffer) {
  CapturedEvents quiet;
  // The chunk claims 100000000 bytes while the buffer holds 640 * 480 * 4 = 1228800. Trusting the
  // claim would read far past the mapped memory.
  Linked linked({"--format", "BGRx", "--size", "640x480", "--rate", "30", "--chunk-size", "100000000"}, kPaced);
  ASSERT_TRUE(linked.start(2));
  linked.consumer.stop();
  for (const Delivery& d : linked.recorder.deliveries()) {
    EXPECT_EQ(d.size, 640u * 480u * 4u);
    EXPECT_TRUE(d.pattern_ok);
  }
}

TEST(Paced, EmptyChunksAreNotPaced) {
  CapturedEvents quiet;
  Linked linked({"--format", "BGRx", "--size", "640x480", "--rate", "30", "--chunk-size", "0"}, kPaced);
  ASSERT_TRUE(linked.start(0));
  PipewireConsumer& consumer = linked.consumer;
  // Empty chunks still count as received frames, which is how the test knows that they arrived.
  // None reaches the pacer, so it has nothing to deliver or to repeat.
  ASSERT_TRUE(eventually([&] { return consumer.stats().frames_received >= 10; }));
  consumer.stop();
  EXPECT_EQ(linked.recorder.count(), 0u);
  EXPECT_EQ(consumer.stats().keepalive_emitted, 0u);
  EXPECT_EQ(consumer.stats().bytes_received, 0u);
}

// ---- direct mode: keepalive off, throttle on ----

TEST(DirectThrottled, DeliversAtMostOncePerPeriodOnThePipewireThread) {
  CapturedEvents capture;
  Linked linked({"--format", "BGRA", "--size", "1920x1080", "--rate", "33", "--pad", "64"}, kDirectThrottled);
  ASSERT_TRUE(linked.start(1));
  PipewireConsumer& consumer = linked.consumer;
  Recorder& recorder = linked.recorder;
  EXPECT_FALSE(has_thread("zel-pacer"));
  // Only the offer without a maximum: a producer held to one period would
  // lose every other frame to the throttle.
  const nlohmann::json node = consumer_node();
  ASSERT_TRUE(node.is_object());
  ASSERT_EQ(node["params"]["EnumFormat"].size(), 1u);
  EXPECT_FALSE(node["params"]["EnumFormat"][0].contains("maxFramerate"));
  const ConsumerStats before = consumer.stats();
  const std::size_t delivered_before = recorder.count();
  std::this_thread::sleep_for(3s);
  consumer.stop();
  // Taken after stop(), so that deliveries and drops add up exactly to the frames received.
  const ConsumerStats after = consumer.stats();
  const std::size_t delivered = recorder.count() - delivered_before;

  // At 33 frames a second the frames come about 30 ms apart, and the fourth after a delivery, at
  // about 121 ms, is the first past the 100 ms period. That makes about 8 deliveries a second, or
  // 25 in 3 seconds.
  EXPECT_GE(delivered, 20u);
  EXPECT_LE(delivered, 31u);
  EXPECT_GT(after.frames_dropped_throttle - before.frames_dropped_throttle, 30u) << "about 2 of 3 are dropped";
  EXPECT_EQ(recorder.count() + after.frames_dropped_throttle, after.frames_received);
  EXPECT_EQ(after.keepalive_emitted, 0u);
  EXPECT_TRUE(capture.named("pacer.enabled").empty());
  for (const Delivery& d : recorder.deliveries()) {
    // Without a pacer the callback runs on PipeWire's loop thread, so a slow callback holds up the
    // stream itself.
    EXPECT_EQ(d.thread, "zel-pipewire-lo");
    EXPECT_EQ(d.stride, 1920u * 4u + 64u);
    EXPECT_EQ(d.size, (1920u * 4u + 64u) * 1080u);
    EXPECT_TRUE(d.pattern_ok) << "read from the mapped buffer itself";
  }
}

TEST(DirectThrottled, FirstFrameIsDeliveredAndNotRepeated) {
  CapturedEvents quiet;
  Linked linked({"--format", "NV12", "--size", "1920x1080", "--rate", "30", "--frames", "1"}, kDirectThrottled);
  ASSERT_TRUE(linked.start(1));
  // Ten periods, time enough for a repeat to show if direct mode made any.
  std::this_thread::sleep_for(1s);
  linked.consumer.stop();
  EXPECT_EQ(linked.recorder.count(), 1u);
  EXPECT_TRUE(linked.recorder.deliveries().front().pattern_ok);
  EXPECT_EQ(linked.consumer.stats().frames_dropped_throttle, 0u);
  EXPECT_EQ(linked.consumer.stats().keepalive_emitted, 0u);
}

// ---- direct mode without the throttle ----

TEST(DirectUnthrottled, EmptyChunksAreNeitherDeliveredNorMotion) {
  CapturedEvents quiet;
  Linked linked({"--format", "BGRx", "--size", "640x480", "--rate", "30", "--chunk-size", "0"}, kDirectUnthrottled);
  ASSERT_TRUE(linked.start(0));
  PipewireConsumer& consumer = linked.consumer;
  ASSERT_TRUE(eventually([&] { return consumer.stats().frames_received >= 10; }));
  consumer.stop();
  EXPECT_EQ(linked.recorder.count(), 0u);
  EXPECT_EQ(consumer.stats().motion_frames, 0u);
}

TEST(DirectUnthrottled, DeliversEveryFrame) {
  CapturedEvents quiet;
  Linked linked({"--format", "BGRx", "--size", "1280x720", "--rate", "33"}, kDirectUnthrottled);
  ASSERT_TRUE(linked.start(1));
  std::this_thread::sleep_for(2s);
  linked.consumer.stop();
  const ConsumerStats stats = linked.consumer.stats();
  // The target of 10 frames a second set by Linked would give about 20 here, so 45 shows that the
  // rate is not applied.
  EXPECT_GE(linked.recorder.count(), 45u) << "about 66 in two seconds, far above the target rate";
  EXPECT_EQ(linked.recorder.count(), stats.frames_received);
  EXPECT_EQ(stats.frames_dropped_throttle, 0u);
  // Motion is counted in direct mode too, not just when frames are paced.
  EXPECT_GT(stats.motion_frames, 0u);
}

}  // namespace
}  // namespace zel

// The consumer without a PipeWire daemon: lifecycle, failed connects and the
// release of everything a failed connect created.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "tests/support/pipewire_runtime.h"
#include "tests/video/test_support.h"
#include "video/pipewire_consumer.h"

namespace zel {
namespace {

using test::CapturedEvents;

// Runs the consumer against a runtime with no daemon and checks what connects and stops leave
// behind. The suite setup makes one throwaway connect first, so process-wide PipeWire state
// already exists when a test takes its baseline of descriptors or threads. Tests then build a
// consumer in an inner scope, drive it to a failed, refused or accepted connect, and compare the
// counts after stop or destruction. Captured events tell apart failures that all return false.
class NoDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = new test::EmptyPipewireRuntime;
    // The first connect initialises PipeWire for the process; do it before
    // any test counts descriptors or threads.
    PipewireConsumer warm_up(GateSettings{});
    CapturedEvents quiet;
    (void)warm_up.connect_default(40);
  }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }

 private:
  static inline test::EmptyPipewireRuntime* runtime_ = nullptr;
};

TEST_F(NoDaemon, NeverConnectedConsumerIsInert) {
  PipewireConsumer consumer(GateSettings{});
  consumer.stop();
  consumer.stop();
  const ConsumerStats stats = consumer.stats();
  // The counters are summed, so one comparison covers all six: a single nonzero counter makes the
  // total nonzero.
  EXPECT_EQ(stats.frames_received + stats.frames_dropped_no_buffer + stats.frames_dropped_throttle +
                stats.bytes_received + stats.keepalive_emitted + stats.motion_frames,
            0u);
  const VideoFormat format = consumer.current_format();
  EXPECT_EQ(format.spa_format, 0u);
  EXPECT_EQ(format.width, 0u);
  EXPECT_EQ(format.height, 0u);
  EXPECT_EQ(format.framerate_num, 0u);
  // The denominator starts at 1, so the unset rate reads as 0/1 and dividing by it stays defined.
  EXPECT_EQ(format.framerate_den, 1u);
  EXPECT_EQ(consumer.state_name(), "unconnected");
}

TEST_F(NoDaemon, ConnectDefaultFailsAndStopReleasesTheLoopAndPacer) {
  const int fds = test::open_descriptors();
  const int threads = test::thread_count();
  {
    PipewireConsumer consumer(GateSettings{});
    CapturedEvents capture;
    EXPECT_FALSE(consumer.connect_default(40));
    // A failed connect still uses up the consumer: this call and the next are turned away as
    // already connected, which is why only one core failure is logged below.
    EXPECT_FALSE(consumer.connect_default(40));
    EXPECT_FALSE(consumer.connect_fd(UniqueFd(), 40));
    const auto failed = capture.named("pipewire.core.connect_default_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["level"], "error");
    EXPECT_EQ(failed[0]["hint"], "is pipewire-server running? check $XDG_RUNTIME_DIR/pipewire-0");
    EXPECT_EQ(capture.named("pipewire.connect_default.already_connected").size(), 1u);
    EXPECT_EQ(capture.named("pipewire.connect.already_connected").size(), 1u);
    EXPECT_TRUE(capture.named("pipewire.global_init").empty()) << "initialised once per process";
    capture.restore();
    consumer.stop();
    // Threads must be gone after stop itself, while the consumer still exists; descriptors are
    // compared only after its destructor.
    EXPECT_EQ(test::thread_count(), threads);
    consumer.stop();
  }
  EXPECT_EQ(test::open_descriptors(), fds);
  EXPECT_EQ(test::thread_count(), threads);
}

TEST_F(NoDaemon, BadDescriptorIsReported) {
  PipewireConsumer consumer(GateSettings{});
  CapturedEvents capture;
  // On a fresh consumer the empty descriptor gets as far as the core connect, so the event carries
  // -1 instead of a refusal.
  EXPECT_FALSE(consumer.connect_fd(UniqueFd(), 40));
  const auto connect_failed = capture.named("pipewire.core.connect_fd_failed");
  ASSERT_EQ(connect_failed.size(), 1u);
  EXPECT_EQ(connect_failed[0]["fd"], -1);
}

// A socket whose far end is gone: the core connect is accepted (PipeWire
// notices the dead peer later and closes it), so the descriptor goes with
// PipeWire's core; a refused connect closes it at once.
TEST_F(NoDaemon, HandedDescriptorIsClosedWithTheConsumerOrWhenRefused) {
  const int fds = test::open_descriptors();
  const auto dead_socket = [] {
    int pair[2];
    // EXPECT rather than ASSERT, because ASSERT returns void and this lambda returns an int.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    close(pair[1]);
    return pair[0];
  };
  for (const bool explicit_stop : {true, false}) {
    SCOPED_TRACE(explicit_stop ? "stop" : "destructor");
    // The plain number is kept because UniqueFd takes ownership, and the check after the scope
    // still needs it.
    const int fd = dead_socket();
    {
      PipewireConsumer consumer(GateSettings{});
      CapturedEvents quiet;
      EXPECT_TRUE(consumer.connect_fd(UniqueFd(fd), 40));
      if (explicit_stop) consumer.stop();
    }
    EXPECT_FALSE(test::descriptor_open(fd));
    EXPECT_EQ(test::open_descriptors(), fds);
  }

  {
    PipewireConsumer consumer(GateSettings{});
    CapturedEvents capture;
    ASSERT_TRUE(consumer.connect_fd(UniqueFd(dead_socket()), 40));
    const int refused = dead_socket();
    EXPECT_FALSE(consumer.connect_fd(UniqueFd(refused), 40));
    EXPECT_EQ(capture.named("pipewire.connect.already_connected").size(), 1u);
    // Checked while the consumer is still connected, so the closing cannot be credited to stop or
    // the destructor.
    EXPECT_FALSE(test::descriptor_open(refused)) << "a refused descriptor is not leaked";
    consumer.stop();
  }
  EXPECT_EQ(test::open_descriptors(), fds);
}

}  // namespace
}  // namespace zel

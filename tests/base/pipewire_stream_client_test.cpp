// The shared PipeWire stream client without a daemon: state names, and that
// every step it took is undone by stop, however far a connect got.
#include "base/pipewire_stream_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/pipewire_runtime.h"

namespace zel {
namespace {

TEST(StreamStateName, IsPipewiresNameAndUnknownOutsideItsRange) {
  const struct {
    int state;
    const char* name;
  } cases[] = {{-1, "error"},    {0, "unconnected"}, {1, "connecting"}, {2, "paused"},
               {3, "streaming"}, {-2, "unknown"},    {4, "unknown"},    {1000, "unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(stream_state_name(c.state), c.name) << "state " << c.state;
}

// Nothing reacts to a stream that is never created.
class NoEvents final : public PipewireStreamEvents {
 public:
  void on_state_changed(int, int, const char*) override {}
  void on_param_changed(std::uint32_t, const spa_pod*) override {}
  void on_process() override {}
};

int count_entries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}
int thread_count() { return count_entries("/proc/self/task"); }
int descriptor_count() { return count_entries("/proc/self/fd"); }

class NoDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = new test::EmptyPipewireRuntime;
    // PipeWire's process-wide set-up, and the threads a sanitizer starts
    // with the first thread, before any test counts threads or descriptors.
    NoEvents events;
    PipewireStreamClient warm_up(events);
    ASSERT_TRUE(warm_up.create_loop("zel-test-loop"));
    ASSERT_EQ(warm_up.start_loop(), 0);
  }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }

 private:
  static inline test::EmptyPipewireRuntime* runtime_ = nullptr;
};

TEST_F(NoDaemon, StopIsSafeTwiceAndWithoutAConnect) {
  NoEvents events;
  PipewireStreamClient client(events);
  client.stop();
  client.stop();
  EXPECT_FALSE(client.has_loop());
  EXPECT_EQ(client.stream(), nullptr);
}

TEST_F(NoDaemon, StopUndoesEveryStepAConnectTook) {
  const int threads = thread_count();
  const int descriptors = descriptor_count();
  NoEvents events;
  PipewireStreamClient client(events);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first connect" : "after a stop");
    ASSERT_TRUE(client.create_loop("zel-test-loop"));
    ASSERT_EQ(client.start_loop(), 0);
    EXPECT_TRUE(client.loop_started());
    EXPECT_EQ(thread_count(), threads + 1);
    {
      LoopLock lock(client.loop());
      ASSERT_TRUE(client.create_context(nullptr));
      EXPECT_FALSE(client.connect_core()) << "no daemon to connect to";
    }
    EXPECT_TRUE(client.has_loop()) << "a failed connect leaves its loop until stop";
    client.stop();
    EXPECT_FALSE(client.has_loop());
    EXPECT_FALSE(client.loop_started());
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(descriptor_count(), descriptors);
    client.stop();
  }
}

TEST_F(NoDaemon, HandedDescriptorGoesToTheCoreOrIsClosed) {
  const int descriptors = descriptor_count();
  NoEvents events;
  PipewireStreamClient client(events);
  ASSERT_TRUE(client.create_loop("zel-test-loop"));
  ASSERT_EQ(client.start_loop(), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  {
    LoopLock lock(client.loop());
    ASSERT_TRUE(client.create_context(nullptr));
    EXPECT_FALSE(client.connect_core(UniqueFd())) << "no descriptor";
    // A socket whose far end is open: PipeWire takes it and waits for the daemon.
    ASSERT_TRUE(client.connect_core(UniqueFd(pair[0])));
    EXPECT_NE(client.core(), nullptr);
  }
  EXPECT_NE(fcntl(pair[0], F_GETFD), -1) << "held by the core";
  client.stop();
  EXPECT_EQ(fcntl(pair[0], F_GETFD), -1) << "closed with the core";
  close(pair[1]);
  EXPECT_EQ(descriptor_count(), descriptors);
}

// Work the loop thread has queued or is running when stop is called must
// never meet a destroyed stream: stop ends the loop first. The stream's own
// destroy signals a task on the loop; the loop must be gone by then, so the
// task never runs. Deterministic: with the stream destroyed while the loop
// still ran, the task runs once the loop lock is free again, before stop
// returns.
class LoopWork {
 public:
  // Runs on the loop thread with the loop lock held, like every event.
  static int busy(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data) {
    auto& self = *static_cast<LoopWork*>(data);
    self.busy_started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (self.stream_destroyed) self.ran_on_destroyed_stream = true;
    self.busy_finished = true;
    return 0;
  }
  static void after_destroy(void* data, std::uint64_t) {
    auto& self = *static_cast<LoopWork*>(data);
    self.ran_on_destroyed_stream = true;
  }
  static void destroyed(void* data) {
    auto& self = *static_cast<LoopWork*>(data);
    self.stream_destroyed = true;
    // The loop may already be stopped: then nothing ever dispatches this.
    pw_loop_signal_event(self.loop, self.after_destroy_source);
  }

  pw_loop* loop = nullptr;
  spa_source* after_destroy_source = nullptr;
  std::atomic<bool> busy_started{false};
  std::atomic<bool> busy_finished{false};
  std::atomic<bool> stream_destroyed{false};
  std::atomic<bool> ran_on_destroyed_stream{false};
};

TEST_F(NoDaemon, StopEndsTheLoopBeforeTheStreamGoesEvenWhileTheLoopIsBusy) {
  // Declared before the client, so that they outlive its stop on every path.
  LoopWork work;
  pw_stream_events watch{};
  watch.version = PW_VERSION_STREAM_EVENTS;
  watch.destroy = &LoopWork::destroyed;
  spa_hook watch_hook{};
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const UniqueFd daemon_end(pair[1]);
  NoEvents events;
  PipewireStreamClient client(events);
  ASSERT_TRUE(client.create_loop("zel-test-loop"));
  ASSERT_EQ(client.start_loop(), 0);
  {
    LoopLock lock(client.loop());
    work.loop = pw_thread_loop_get_loop(client.loop());
    // Owned by the loop: destroyed with it.
    work.after_destroy_source = pw_loop_add_event(work.loop, &LoopWork::after_destroy, &work);
    ASSERT_NE(work.after_destroy_source, nullptr);
    ASSERT_TRUE(client.create_context(nullptr));
    // A daemon that never answers: the stream exists and is connecting.
    ASSERT_TRUE(client.connect_core(UniqueFd(pair[0])));
    ASSERT_TRUE(client.create_stream("zel-test-stream", nullptr));
    pw_stream_add_listener(client.stream(), &watch_hook, &watch, &work);
    ASSERT_EQ(client.connect_stream(PW_ID_ANY, 0, nullptr, 0), 0);
    pw_loop_invoke(work.loop, &LoopWork::busy, 0, nullptr, 0, false, &work);
  }
  while (!work.busy_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  client.stop();
  EXPECT_TRUE(work.busy_finished) << "stop returned while its loop still ran";
  EXPECT_TRUE(work.stream_destroyed);
  EXPECT_FALSE(work.ran_on_destroyed_stream) << "the loop ran work after its stream was destroyed";
}

}  // namespace
}  // namespace zel

// The shared PipeWire stream client without a daemon: state names, and that
// every step it took is undone by stop, however far a connect got.
#include "base/pipewire_stream_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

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

}  // namespace
}  // namespace zel

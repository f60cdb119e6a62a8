// The termination request crosses threads: the handler stores it on
// whichever thread the signal interrupts, and waits on other threads (the
// FIFO writer's, inside the pacer and the audio loop) poll it. The
// thread-sanitizer pass of scripts/test.sh is what sees a racy store here.
#include "base/stop_signal.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "app/entry.h"

namespace zel {
namespace {

TEST(StopSignal, AHandlerOnOneThreadStopsAWaitOnAnother) {
  struct sigaction action {};
  action.sa_handler = handle_termination_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

  int seen = 0;
  std::thread waiter([&seen] {
    while (!stop_requested()) std::this_thread::yield();
    seen = stop_signal;
  });
  ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR2), 0);
  waiter.join();
  EXPECT_EQ(seen, SIGUSR2);

  stop_signal = 0;  // never reset in the program; tests share the process
  sigaction(SIGUSR2, &previous, nullptr);
}

}  // namespace
}  // namespace zel

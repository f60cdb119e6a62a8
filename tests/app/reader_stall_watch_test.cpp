// The stalled-reader report against a real FIFO: a reader that holds the
// pipe open and does not read, then reads again or leaves.
#include "app/reader_stall_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "output/fifo_writer.h"
#include "tests/support/captured_events.h"
#include "tests/support/temp_dir.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ReaderStallWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // as the program does at start-up
    ASSERT_TRUE(writer_.ensure_fifo(0600));
    // Non-blocking, so that holding the read end needs no thread.
    reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0);
    ASSERT_TRUE(writer_.open(10, 0600));
    // A producer that writes a packet every 5 ms, as the encoder does.
    producer_ = std::thread([this] {
      const std::string packet(4096, 'x');
      while (!done_) {
        (void)writer_.write(packet.data(), packet.size());
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  void TearDown() override {
    done_ = true;
    writer_.close();  // wakes a write that waits for room
    producer_.join();
    if (reader_ >= 0) ::close(reader_);
  }

  // Polls as the main loop does, for `span`; drains the pipe while `reading`.
  void run_for(std::chrono::milliseconds span, bool reading) {
    const auto until = Clock::now() + span;
    char buffer[65536];
    while (Clock::now() < until) {
      if (reading) {
        while (::read(reader_, buffer, sizeof buffer) > 0) {
        }
      }
      watch_.poll(Clock::now());
      std::this_thread::sleep_for(20ms);
    }
  }

  test::CapturedEvents events_;
  test::TempDir dir_;
  std::string path_ = dir_.file("video.fifo");
  FifoWriter writer_{path_, {.reopen_wait = std::chrono::seconds(0)}};
  std::atomic<std::uint64_t> frames_lost_{5};
  std::atomic<std::uint64_t> audio_lost_{100};
  ReaderStallWatch watch_{writer_, path_, [this](auto) {
                            return OutputLosses{frames_lost_.load(), audio_lost_.load()};
                          }};
  int reader_ = -1;
  std::atomic<bool> done_{false};
  std::thread producer_;
};

TEST_F(ReaderStallWatchTest, APauseIsReportedOnceAndTheResumeTellsWhatItCost) {
  run_for(1500ms, true);
  EXPECT_EQ(events_.count("fifo.reader_stalled"), 0u) << "a reader that reads is not stalled";

  const auto paused = Clock::now();
  run_for(2500ms, false);
  const auto stalled = events_.named("fifo.reader_stalled");
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(stalled[0]["level"], "warn");
  EXPECT_EQ(stalled[0]["path"], path_);
  EXPECT_GE(stalled[0]["waited_ms"].get<std::uint64_t>(), 1000u);
  EXPECT_LT(stalled[0]["waited_ms"].get<std::uint64_t>(), 1300u);
  EXPECT_EQ(events_.count("fifo.reader_resumed"), 0u);

  frames_lost_ += 25;  // what the producers count while they wait
  audio_lost_ += 120000;
  const auto resumed_at = Clock::now();
  run_for(600ms, true);
  const auto resumed = events_.named("fifo.reader_resumed");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["level"], "info");
  EXPECT_EQ(resumed[0]["path"], path_);
  const auto stalled_ms = resumed[0]["stalled_ms"].get<std::uint64_t>();
  const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(resumed_at - paused).count() + 100;
  EXPECT_GT(stalled_ms, 2000u);
  EXPECT_LE(stalled_ms, static_cast<std::uint64_t>(longest));
  EXPECT_EQ(resumed[0]["frames_dropped_output_blocked"], 25u);
  EXPECT_EQ(resumed[0]["audio_samples_lost"], 120000u);
  EXPECT_EQ(events_.count("fifo.reader_stalled"), 1u);
}

TEST_F(ReaderStallWatchTest, AReaderThatLeavesDuringAStallDoesNotResume) {
  run_for(1500ms, false);
  ASSERT_EQ(events_.count("fifo.reader_stalled"), 1u);
  ::close(reader_);
  reader_ = -1;
  run_for(800ms, false);
  EXPECT_GE(events_.count("fifo.write_epipe"), 1u);
  EXPECT_EQ(events_.count("fifo.reader_resumed"), 0u);
  EXPECT_EQ(events_.count("fifo.reader_stalled"), 1u);
}

TEST(FramePeriodsWaited, CountsWholePeriodsOnly) {
  struct Case {
    std::chrono::nanoseconds waited;
    int fps;
    std::uint64_t frames;
  };
  const Case cases[] = {
      {0ms, 10, 0}, {99ms, 10, 0}, {100ms, 10, 1}, {3050ms, 10, 30}, {1s, 30, 30}, {5s, 0, 0}, {-1ms, 10, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_periods_waited(c.waited, c.fps), c.frames) << c.waited.count();
}

// A wait for the output counts its whole frame periods while it goes on, so
// that a report in the middle of a long one already shows them.
TEST(OutputWaitPeriods, AWaitCountsItsPeriodsAsTheyPass) {
  using namespace std::chrono_literals;
  OutputWaitPeriods waits(10);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waits.count(start), 0u);
  waits.begin(start);
  EXPECT_EQ(waits.count(start + 99ms), 0u);
  EXPECT_EQ(waits.count(start + 2550ms), 25u);
  // At a time before the wait began (a report of the stall's start): nothing of it.
  EXPECT_EQ(waits.count(start - 1s), 0u);
  waits.end(start + 3050ms);
  EXPECT_EQ(waits.count(start + 10s), 30u);
  waits.begin(start + 4s);
  waits.end(start + 4s + 50ms);  // shorter than a period: a normal write
  EXPECT_EQ(waits.count(start + 10s), 30u);
}

}  // namespace
}  // namespace zel

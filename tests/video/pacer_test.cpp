// The pacer: its schedule and rate watch on made-up timelines, and the
// thread itself with a receiver of the test's own and stand-in buffers (the
// pacer never reads a buffer, only the frame's bytes).
#include "video/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/video/test_support.h"

namespace zel {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(Pacing, LatePacerSkipsAheadInsteadOfCatchingUp) {
  const SteadyTime d{std::chrono::seconds(1000)};
  const nanoseconds period = milliseconds(100);
  const struct {
    const char* name;
    SteadyTime now;
    SteadyTime next;
  } cases[] = {
      {"on time", d + milliseconds(1), d + period},
      {"late by less than a period", d + milliseconds(90), d + period},
      {"exactly at the next tick", d + period, d + period},
      {"late by more than a period", d + milliseconds(350), d + milliseconds(450)},
  };
  for (const auto& c : cases) EXPECT_EQ(advance_deadline(d, c.now, period), c.next) << c.name;
}

// The pacer's decisions replayed on a made-up timeline: frames arrive at the
// given times, a new frame wakes the pacer, and every delivery happens
// exactly when it is due.
struct PacedDelivery {
  SteadyTime at;
  int frame;  // index into the arrivals
  bool fresh;
};

std::vector<PacedDelivery> replay(const std::vector<SteadyTime>& arrivals, SteadyTime start, SteadyTime end,
                                  nanoseconds period) {
  PacerSchedule schedule(period, start);
  std::vector<PacedDelivery> out;
  SteadyTime now = start;
  int pending = -1;
  std::size_t next_arrival = 0;
  int last_frame = -1;
  for (;;) {
    const SteadyTime due = std::max(now, schedule.due(pending >= 0));
    if (next_arrival < arrivals.size() && arrivals[next_arrival] <= due) {
      // The newest frame replaces one still waiting.
      now = std::max(now, arrivals[next_arrival]);
      pending = static_cast<int>(next_arrival++);
      continue;
    }
    if (due > end) return out;
    now = due;
    if (pending >= 0) {
      out.push_back({now, pending, true});
      schedule.delivered(now);
      last_frame = pending;
      pending = -1;
    } else if (last_frame >= 0) {
      out.push_back({now, last_frame, false});
      schedule.delivered(now);
    } else {
      schedule.idle(now);
    }
  }
}

std::vector<SteadyTime> every(SteadyTime first, nanoseconds interval, int count, nanoseconds jitter = {}) {
  std::vector<SteadyTime> times;
  for (int i = 0; i < count; ++i) times.push_back(first + i * interval + (i % 2 == 0 ? jitter : -jitter));
  return times;
}

nanoseconds closest_spacing(const std::vector<PacedDelivery>& deliveries) {
  nanoseconds closest = nanoseconds::max();
  for (std::size_t i = 1; i < deliveries.size(); ++i)
    closest = std::min(closest, deliveries[i].at - deliveries[i - 1].at);
  return closest;
}

TEST(PacerSchedule, NewFramesGoOutWhenTheyArriveAndTheRateHolds) {
  const SteadyTime start{std::chrono::seconds(1000)};
  const nanoseconds period = milliseconds(100);
  const SteadyTime end = start + std::chrono::seconds(10);
  const struct {
    const char* name;
    std::vector<SteadyTime> arrivals;
    long fresh;            // deliveries of a new frame; -1: every delivery
    nanoseconds max_hold;  // the longest a new frame waits after it came
  } cases[] = {
      // A compositor held to the target rate, a little slow: every frame goes
      // out, and once its phase drifts past a slot's end, one repeat fills
      // that slot and the next frame waits at most half a period.
      {"source a little slower than the target rate", every(start + milliseconds(37), milliseconds(102), 97), 97,
       period / 2},
      // Uneven: each frame goes out the moment it comes, nothing is repeated.
      {"source at the target rate, uneven", every(start + milliseconds(37), period, 100, milliseconds(8)), -1,
       nanoseconds(0)},
      // Faster: one new frame per slot, the newest at the slot's start.
      {"source at 2.5 times the rate", every(start + milliseconds(37), milliseconds(40), 250), -1, milliseconds(40)},
      // Slower: every frame is handed on, repeats fill the rest.
      {"source at 80 % of the rate", every(start + milliseconds(37), milliseconds(125), 80), 80, period / 2},
      {"source at a quarter of the rate", every(start + milliseconds(37), milliseconds(400), 25), 25, period / 2},
      {"one frame, then a still screen", {start + milliseconds(37)}, 1, nanoseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto deliveries = replay(c.arrivals, start, end, period);
    ASSERT_FALSE(deliveries.empty());
    EXPECT_EQ(deliveries.front().at, c.arrivals.front()) << "the first frame waits for no tick";
    EXPECT_GE(closest_spacing(deliveries), period / 2);
    // One delivery per period from the first frame on: the target rate.
    const double seconds = std::chrono::duration<double>(end - deliveries.front().at).count();
    EXPECT_NEAR(static_cast<double>(deliveries.size()), seconds * 10, 2.0);
    const auto fresh = std::count_if(deliveries.begin(), deliveries.end(), [](const auto& d) { return d.fresh; });
    EXPECT_EQ(fresh, c.fresh < 0 ? static_cast<long>(deliveries.size()) : c.fresh);
    for (const auto& d : deliveries) {
      if (d.fresh) {
        EXPECT_LE(d.at - c.arrivals[static_cast<std::size_t>(d.frame)], c.max_hold) << "frame " << d.frame;
      }
    }
  }
}

TEST(PacerSchedule, StillScreenIsRepeatedOnePeriodApart) {
  const SteadyTime start{std::chrono::seconds(1000)};
  const nanoseconds period = milliseconds(100);
  const auto deliveries = replay({start + milliseconds(37)}, start, start + std::chrono::seconds(2), period);
  ASSERT_GE(deliveries.size(), 19u);
  for (std::size_t i = 2; i < deliveries.size(); ++i) {
    EXPECT_FALSE(deliveries[i].fresh);
    EXPECT_EQ(deliveries[i].at - deliveries[i - 1].at, period) << "repeat " << i;
  }
}

TEST(PacerSchedule, OneDeliveryASlotAndALatePacerKeepsItsGrid) {
  const SteadyTime start{std::chrono::seconds(1000)};
  const nanoseconds period = milliseconds(100);
  PacerSchedule schedule(period, start);
  EXPECT_EQ(schedule.due(false), start + period) << "nothing delivered yet";
  EXPECT_EQ(schedule.due(true), start) << "a first frame goes at once";
  EXPECT_EQ(schedule.delivered(start + milliseconds(10)), 0u);
  EXPECT_EQ(schedule.due(true), start + period) << "the slot had its delivery: the next frame waits for the next one";
  EXPECT_EQ(schedule.due(false), start + 2 * period) << "a repeat at the next slot's end";
  EXPECT_EQ(schedule.delivered(start + 2 * period), 0u);  // that repeat
  EXPECT_EQ(schedule.due(true), start + 2 * period + period / 2) << "half a period after the repeat";
  // A repeat a little late still fills its slot: the next one is due on the
  // grid, not a period after the late one.
  EXPECT_EQ(schedule.delivered(start + 3 * period + milliseconds(3)), 0u);
  EXPECT_EQ(schedule.due(false), start + 4 * period);
  // Late by most of a period: still its slot, but never two deliveries closer
  // than half a period.
  EXPECT_EQ(schedule.delivered(start + 4 * period + milliseconds(90)), 0u);
  EXPECT_EQ(schedule.due(false), start + 4 * period + milliseconds(140));
  EXPECT_EQ(schedule.delivered(start + 4 * period + milliseconds(140)), 0u);
  // Far too late: the slots passed over are counted, the grid stays, no burst.
  const SteadyTime late = start + milliseconds(1050);
  EXPECT_EQ(schedule.delivered(late), 5u) << "the slots ending at 600 to 1000 ms got nothing";
  EXPECT_EQ(schedule.due(false), start + milliseconds(1200));
  EXPECT_EQ(schedule.due(true), start + milliseconds(1100)) << "the next slot, not a past one";
}

TEST(PacerSchedule, MissedSlotsAndDeliveriesAddUpToTheElapsedPeriods) {
  // A receiver that takes 1.3 periods a frame, with a new frame always
  // waiting: the pacer delivers back to back and counts what it misses.
  const SteadyTime start{std::chrono::seconds(1000)};
  const nanoseconds period = milliseconds(1);
  PacerSchedule schedule(period, start);
  SteadyTime now = start;
  std::uint64_t deliveries = 0;
  std::uint64_t missed = 0;
  while (now < start + std::chrono::seconds(1)) {
    now = std::max(now, schedule.due(true));
    missed += schedule.delivered(now);
    ++deliveries;
    now += microseconds(1300);
  }
  const auto elapsed = (now - start) / period;
  EXPECT_NEAR(static_cast<double>(deliveries), 1000 / 1.3, 2.0);
  EXPECT_NEAR(static_cast<double>(deliveries + missed), static_cast<double>(elapsed), 2.0);
}

TEST(PacerSchedule, SlotsBeforeTheFirstFrameAreNotMissed) {
  const SteadyTime start{std::chrono::seconds(1000)};
  const nanoseconds period = milliseconds(100);
  PacerSchedule schedule(period, start);
  for (int i = 1; i <= 30; ++i) schedule.idle(start + i * period + milliseconds(1));
  const SteadyTime first = start + milliseconds(3050);
  EXPECT_EQ(schedule.delivered(first), 0u);
  EXPECT_LE(schedule.due(false), first + 2 * period);
  EXPECT_EQ(schedule.delivered(schedule.due(false)), 0u);
}

TEST(PacerRateWatch, OneWarningAnEpisodeAndItsEnd) {
  const SteadyTime start{std::chrono::seconds(1000)};
  PacerRateWatch watch(100);
  SteadyTime now = start;
  std::vector<std::string> verdicts;
  const auto run = [&](int periods, int miss_every) {
    for (int i = 0; i < periods; ++i) {
      now += milliseconds(10);
      const bool miss = miss_every > 0 && i % miss_every == 0;
      if (miss) now += milliseconds(10);
      const auto v = watch.delivered(now, miss ? 1 : 0);
      if (v.behind) {
        verdicts.push_back("behind " + std::to_string(v.behind->periods_missed));
        EXPECT_LT(v.behind->fps_achieved, 100.0);
        EXPECT_GT(v.behind->fps_achieved, 50.0);
      }
      if (v.caught_up) verdicts.push_back("caught_up " + std::to_string(v.caught_up->periods_missed));
    }
  };
  // The first frames set the encoder up: five periods lost to that, and to
  // nothing after, are counted by the caller but no episode.
  (void)watch.delivered(now, 0);
  now += milliseconds(60);
  (void)watch.delivered(now, 5);
  run(300, 0);  // held: nothing
  EXPECT_TRUE(verdicts.empty());
  run(100, 50);  // two missed periods in a second, a stray stall: not an episode
  EXPECT_TRUE(verdicts.empty());
  run(300, 5);  // a fifth of the periods missed, for three seconds
  run(300, 0);  // held again
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_EQ(verdicts[0].rfind("behind ", 0), 0u) << verdicts[0];
  EXPECT_EQ(verdicts[1].rfind("caught_up ", 0), 0u) << verdicts[1];
  EXPECT_FALSE(watch.behind());
  run(300, 4);
  EXPECT_EQ(verdicts.size(), 3u) << "a new episode, a new warning";
  EXPECT_TRUE(watch.behind());
}

// Frames as the receiver saw them, and the buffers handed back.
class Receiver {
 public:
  Receiver() {
    receiver.frame = [this](const void* data, std::size_t size, std::size_t, const VideoFormat&) {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      frames_.emplace_back(bytes, bytes + size);
    };
  }
  void with_repeats() {
    receiver.repeat = [this] { ++repeats; };
  }
  std::size_t frame_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  std::vector<std::vector<std::uint8_t>> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

  FrameReceiver receiver;
  std::atomic<int> repeats{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> frames_;
};

// A pacer whose buffers go back to a list, as the stream would queue them.
struct PacerWithStream {
  explicit PacerWithStream(const FrameReceiver& receiver)
      : pacer(receiver, [this] {
          std::lock_guard<std::mutex> lock(stream_lock);
          for (pw_buffer* buffer : pacer.take_buffers_to_return()) returned.push_back(buffer);
          ++return_calls;
        }) {}
  std::vector<pw_buffer*> returned_buffers() {
    std::lock_guard<std::mutex> lock(stream_lock);
    return returned;
  }
  bool offer(pw_buffer* buffer, const std::vector<std::uint8_t>& bytes, Pacer::Replaced& replaced) {
    std::lock_guard<std::mutex> lock(stream_lock);
    return pacer.offer(buffer, bytes.data(), bytes.size(), 4, format, replaced);
  }
  bool offer(pw_buffer* buffer, const std::vector<std::uint8_t>& bytes) {
    Pacer::Replaced replaced;
    return offer(buffer, bytes, replaced);
  }

  std::mutex stream_lock;
  std::vector<pw_buffer*> returned;
  std::atomic<int> return_calls{0};
  VideoFormat format{};
  Pacer pacer;
};

// Stand-ins for the stream's buffers: only their addresses are used.
struct FakeBuffers {
  pw_buffer* operator[](std::size_t i) { return reinterpret_cast<pw_buffer*>(&slots[i]); }
  long slots[4] = {};
};

template <typename Predicate>
bool wait_for(Predicate done, milliseconds timeout = milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

TEST(Pacer, FirstFrameGoesAtOnceAndIsRepeatedWithoutARepeatCallback) {
  Receiver seen;
  PacerWithStream paced(seen.receiver);
  test::CapturedEvents capture;
  ASSERT_TRUE(paced.pacer.start(5));
  std::vector<std::uint8_t> bytes(64, 7);
  const auto offered = std::chrono::steady_clock::now();
  EXPECT_FALSE(paced.offer(nullptr, bytes)) << "a copy keeps no buffer";
  ASSERT_TRUE(wait_for([&] { return seen.frame_count() >= 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - offered, milliseconds(100)) << "waits for no tick of 200 ms";
  std::fill(bytes.begin(), bytes.end(), 9);  // the caller's memory is not read again
  ASSERT_TRUE(wait_for([&] { return seen.frame_count() >= 4; }));
  paced.pacer.stop();
  const auto frames = seen.frames();
  for (const auto& frame : frames) EXPECT_EQ(frame, std::vector<std::uint8_t>(64, 7));
  EXPECT_EQ(paced.pacer.deliveries(), frames.size()) << "repeats count as deliveries";
  EXPECT_EQ(seen.repeats, 0);
  const auto enabled = capture.named("pacer.enabled");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0]["target_fps"], 5);
}

TEST(Pacer, HeldBufferGoesBackOnceDeliveredAndRepeatsNeedNoPixels) {
  Receiver seen;
  seen.with_repeats();
  PacerWithStream paced(seen.receiver);
  FakeBuffers buffers;
  ASSERT_TRUE(paced.pacer.start(50));
  const std::vector<std::uint8_t> bytes(64, 3);
  EXPECT_TRUE(paced.offer(buffers[0], bytes)) << "the buffer is held";
  ASSERT_TRUE(wait_for([&] { return paced.returned_buffers().size() == 1; }));
  EXPECT_EQ(paced.returned_buffers()[0], buffers[0]);
  ASSERT_TRUE(wait_for([&] { return seen.repeats >= 3; }));
  EXPECT_EQ(seen.frame_count(), 1u) << "the repeat callback stands in for the same frame";
  paced.pacer.stop();
  EXPECT_TRUE(paced.pacer.release_held_buffers().empty());
  EXPECT_EQ(paced.pacer.deliveries(), 1u + static_cast<std::uint64_t>(seen.repeats.load()));
}

TEST(Pacer, DeliveredBufferBecomesACopyWhenRepeatsNeedItsPixels) {
  Receiver seen;
  PacerWithStream paced(seen.receiver);
  FakeBuffers buffers;
  ASSERT_TRUE(paced.pacer.start(50));
  std::vector<std::uint8_t> bytes(64, 5);
  EXPECT_TRUE(paced.offer(buffers[1], bytes));
  ASSERT_TRUE(wait_for([&] { return paced.returned_buffers().size() == 1; }));
  std::fill(bytes.begin(), bytes.end(), 6);  // the producer draws into it again
  const std::size_t before = seen.frame_count();
  ASSERT_TRUE(wait_for([&] { return seen.frame_count() >= before + 2; }));
  paced.pacer.stop();
  for (const auto& frame : seen.frames()) EXPECT_EQ(frame, std::vector<std::uint8_t>(64, 5));
}

TEST(Pacer, OfferHandsBackWhatANewerFrameReplaced) {
  Receiver seen;
  seen.with_repeats();
  PacerWithStream paced(seen.receiver);
  FakeBuffers buffers;
  const std::vector<std::uint8_t> bytes(64, 1);
  // Not started: nothing is delivered, so the second frame overtakes the first.
  Pacer::Replaced replaced;
  EXPECT_TRUE(paced.offer(buffers[0], bytes, replaced));
  EXPECT_EQ(replaced.overtaken, nullptr);
  EXPECT_TRUE(paced.offer(buffers[1], bytes, replaced));
  EXPECT_EQ(replaced.overtaken, buffers[0]);
  EXPECT_TRUE(replaced.delivered.empty());
  EXPECT_FALSE(paced.offer(nullptr, bytes, replaced)) << "a copy";
  EXPECT_EQ(replaced.overtaken, buffers[1]);
  EXPECT_TRUE(paced.pacer.release_held_buffers().empty()) << "the copy holds none";
  EXPECT_TRUE(paced.offer(buffers[2], bytes, replaced));
  EXPECT_EQ(replaced.overtaken, nullptr);
  EXPECT_EQ(paced.pacer.release_held_buffers(), std::vector<pw_buffer*>{buffers[2]});
  EXPECT_TRUE(paced.pacer.release_held_buffers().empty()) << "safe twice";

  // Once one was delivered, the next offer hands it back if the pacer has not.
  paced.pacer.stop();
  ASSERT_TRUE(paced.pacer.start(50));
  EXPECT_TRUE(paced.offer(buffers[3], bytes, replaced));
  ASSERT_TRUE(wait_for([&] { return seen.frame_count() == 1; }));
  paced.pacer.stop();
  const auto returned = paced.returned_buffers();
  EXPECT_EQ(returned, std::vector<pw_buffer*>{buffers[3]});
}

TEST(Pacer, ForgottenBufferBecomesACopyAndIsNotHandedBack) {
  Receiver seen;
  PacerWithStream paced(seen.receiver);
  FakeBuffers buffers;
  std::vector<std::uint8_t> bytes(64, 11);
  EXPECT_TRUE(paced.offer(buffers[0], bytes));
  paced.pacer.forget_buffer(buffers[0]);
  std::fill(bytes.begin(), bytes.end(), 12);  // its memory went with it
  EXPECT_TRUE(paced.pacer.release_held_buffers().empty());
  ASSERT_TRUE(paced.pacer.start(50));
  ASSERT_TRUE(wait_for([&] { return seen.frame_count() >= 2; }));
  paced.pacer.stop();
  for (const auto& frame : seen.frames()) EXPECT_EQ(frame, std::vector<std::uint8_t>(64, 11));
  EXPECT_TRUE(paced.returned_buffers().empty());
}

TEST(Pacer, EmptyFrameIsNoPicture) {
  Receiver seen;
  PacerWithStream paced(seen.receiver);
  FakeBuffers buffers;
  ASSERT_TRUE(paced.pacer.start(100));
  EXPECT_FALSE(paced.offer(buffers[0], {})) << "the caller keeps the buffer";
  std::this_thread::sleep_for(milliseconds(60));
  paced.pacer.stop();
  EXPECT_EQ(seen.frame_count(), 0u);
  EXPECT_EQ(paced.pacer.deliveries(), 0u);
  EXPECT_TRUE(paced.pacer.release_held_buffers().empty());
}

TEST(Pacer, FailingReceiverIsNotCountedAndTheFrameIsTriedAgain) {
  std::atomic<int> calls{0};
  FrameReceiver receiver;
  receiver.frame = [&](const void*, std::size_t, std::size_t, const VideoFormat&) {
    if (++calls <= 2) throw std::runtime_error("encoder busy");
  };
  std::atomic<int> repeats{0};
  receiver.repeat = [&] {
    if (calls < 3) ADD_FAILURE() << "no repeat of a frame that never went out";
    ++repeats;
  };
  PacerWithStream paced(receiver);
  ASSERT_TRUE(paced.pacer.start(100));
  EXPECT_FALSE(paced.offer(nullptr, std::vector<std::uint8_t>(16, 1)));
  ASSERT_TRUE(wait_for([&] { return repeats >= 2; }));
  paced.pacer.stop();
  EXPECT_EQ(calls, 3) << "tried again until it went out, then repeated";
  EXPECT_EQ(paced.pacer.deliveries(), 1u + static_cast<std::uint64_t>(repeats.load()));
}

TEST(Pacer, StopIsSafeTwiceAndWithoutStartAndEndsTheThread) {
  // Counted by name: a sanitizer's runtime may start threads of its own.
  const auto pacer_threads = [] {
    const auto names = test::thread_names();
    return std::count(names.begin(), names.end(), "zel-pacer");
  };
  Receiver seen;
  {
    PacerWithStream paced(seen.receiver);
    paced.pacer.stop();
    paced.pacer.stop();
  }
  EXPECT_EQ(pacer_threads(), 0);
  {
    PacerWithStream paced(seen.receiver);
    ASSERT_TRUE(paced.pacer.start(10));
    EXPECT_TRUE(wait_for([&] { return pacer_threads() == 1; })) << "the thread names itself";
    const auto asked = std::chrono::steady_clock::now();
    paced.pacer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, milliseconds(50)) << "stop wakes the wait";
    EXPECT_EQ(pacer_threads(), 0);
    paced.pacer.stop();
  }
  {
    PacerWithStream paced(seen.receiver);
    ASSERT_TRUE(paced.pacer.start(10));
    EXPECT_TRUE(wait_for([&] { return pacer_threads() == 1; }));
  }  // the destructor stops it
  EXPECT_EQ(pacer_threads(), 0);
}

// A receiver that takes six periods over one frame: the pacer misses those
// periods unless the receiver says it counted them as its own loss.
TEST(Pacer, PeriodsTheReceiverCountedAreNotMissedTwice) {
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "the receiver counts them" : "the pacer counts them");
    std::atomic<int> calls{0};
    std::atomic<std::uint64_t> losses{0};
    FrameReceiver receiver;
    receiver.frame = [&](const void*, std::size_t, std::size_t, const VideoFormat&) {
      if (++calls == 3) {
        std::this_thread::sleep_for(milliseconds(300));
        if (counted) losses = 6;
      }
    };
    receiver.losses = [&] { return losses.load(); };
    PacerWithStream paced(receiver);
    ASSERT_TRUE(paced.pacer.start(20));
    EXPECT_FALSE(paced.offer(nullptr, std::vector<std::uint8_t>(16, 1)));
    ASSERT_TRUE(wait_for([&] { return calls >= 8; }));
    paced.pacer.stop();
    if (counted) {
      EXPECT_LE(paced.pacer.periods_missed(), 1u);
    } else {
      EXPECT_GE(paced.pacer.periods_missed(), 4u);
    }
  }
}

}  // namespace
}  // namespace zel

// Hands frames to a receiver at the target frame rate from a thread of its
// own: a fresh frame as it arrives, at most one a period, the last frame
// again in a period without one (see PacerSchedule), and the count of the
// periods it could not fill (see PacerRateWatch).
//
// The stream side offers it frames: a buffer of the stream kept dequeued, or
// a copy the pacer makes. It never touches the stream itself; buffers it is
// done with wait until the stream side takes them back under the stream's
// lock (return_buffers, take_buffers_to_return).
//
//   Pacer pacer(receiver, [&] { StreamLock lock; for (b : pacer.take_buffers_to_return()) queue(b); });
//   pacer.start(fps);
//   ... pacer.offer(buffer_or_null, data, size, stride, format, replaced) on the stream's thread ...
//   pacer.stop();
//   ... queue each of pacer.release_held_buffers() under the stream's lock ...
//
// Failures are reported as events and by false results; nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "video/frame_gate.h"
#include "video/video_format.h"

struct pw_buffer;

namespace zel {

// The pacer's next tick after the one due at `deadline`: one period on, or,
// when `now` is already past that, one period after `now`, so that a late
// pacer never delivers a burst of frames to catch up.
SteadyTime advance_deadline(SteadyTime deadline, SteadyTime now, std::chrono::nanoseconds period) noexcept;

// When the pacer delivers. The output has one delivery per period, on a
// grid of slots one period long. Within its slot a new frame goes on as soon
// as it arrives, but not sooner than half a period after the delivery
// before; a slot that gets none ends with the last frame again. A screen-cast
// compositor held to the target rate sends about one frame a period, at a
// phase of its own and a little slower or faster than the pacer's clock:
// held to a whole period after the last delivery, such a source would lock
// to the grid and each of its frames could wait up to a period, or the output
// would fall to the source's rate.
//
// The grid never moves: a delivery up to one period after the end of its slot
// (a repeat a wake-up late, an encode that took a little long) still fills
// that slot, so small delays do not add up to a lower rate. A delivery later
// than that fills the slot it falls in, and its own slot and those passed
// over went without a delivery: delivered() counts them. Slots before the
// first delivery (no frame yet) are never counted.
class PacerSchedule {
 public:
  PacerSchedule(std::chrono::nanoseconds period, SteadyTime start) noexcept
      : period_(period), slot_end_(start + period) {}

  // With a new frame waiting: from when it may go (at once when that has
  // passed). With none: when the last frame is repeated.
  SteadyTime due(bool fresh_waiting) const noexcept;

  // A delivery (a new frame or a repeat) was made at `now`. Returns the slots
  // that passed without one since the delivery before.
  std::uint64_t delivered(SteadyTime now) noexcept;
  // A slot ended with nothing to deliver (no frame so far).
  void idle(SteadyTime now) noexcept;

 private:
  std::chrono::nanoseconds period_;
  SteadyTime slot_end_;  // of the slot of the last delivery once slot_used_
  bool slot_used_ = false;
  bool delivered_once_ = false;
  SteadyTime earliest_{};  // no delivery before this
};

// Whether the pacer holds its rate, judged by windows of at least one second
// from one second after the first delivery on (the first frames pay for the
// encoder's set-up once, which is no sign of a rate it cannot hold). A window
// in which more than 2 % of the periods (and at least three) went without a
// delivery through the pacer's own lateness starts an episode of falling
// behind; a stray stall of a period or two does not. The first window after
// it with none ends the episode.
class PacerRateWatch {
 public:
  static constexpr std::chrono::seconds kWindow{1};
  static constexpr std::chrono::seconds kWarmUp{1};

  struct Behind {
    double fps_achieved = 0;           // deliveries per second in the window
    std::uint64_t periods_missed = 0;  // in the window
    std::chrono::milliseconds window{0};
  };
  struct CaughtUp {
    std::chrono::milliseconds behind_for{0};  // from the episode's first window to the end of its last
    std::uint64_t periods_missed = 0;         // in the whole episode
  };
  struct Verdict {
    std::optional<Behind> behind;       // an episode begins
    std::optional<CaughtUp> caught_up;  // the episode ended
  };

  explicit PacerRateWatch(int fps) noexcept : fps_(fps < 1 ? 1 : fps) {}

  // A delivery at `now`, after `missed` slots that the pacer itself left
  // without one (periods a receiver counted as its own loss excluded).
  Verdict delivered(SteadyTime now, std::uint64_t missed) noexcept;
  bool behind() const noexcept { return episode_start_.has_value(); }

 private:
  int fps_;
  std::optional<SteadyTime> warm_up_end_;
  std::optional<SteadyTime> window_start_;
  std::uint64_t window_deliveries_ = 0;
  std::uint64_t window_missed_ = 0;
  std::optional<SteadyTime> episode_start_;
  std::uint64_t episode_missed_ = 0;
};

// Where the frames go; the same for direct delivery on the stream's thread.
struct FrameReceiver {
  // Must not keep `data` after it returns; what it throws is discarded.
  FrameCallback frame;
  // Optional. When the pacer hands on the frame it delivered last again,
  // unchanged (a keepalive), it calls this instead of `frame`, so that the
  // receiver can reuse what it made of that frame. Without one `frame` gets
  // the same frame again.
  std::function<void()> repeat;
  // Optional. The receiver's own running count of frame periods it lost
  // while a delivery to it waited (for its output): the pacer leaves those
  // out of periods_missed(), so that no period is counted twice. Called on
  // the pacer's thread after each delivery, with no lock held.
  std::function<std::uint64_t()> losses;
};

class Pacer {
 public:
  // `receiver` is read by the pacer's thread and must outlive the pacer.
  // `return_buffers` runs on the pacer's thread, with none of the pacer's
  // locks held, whenever buffers are waiting to go back to the stream: it
  // takes the stream's lock and queues take_buffers_to_return().
  Pacer(const FrameReceiver& receiver, std::function<void()> return_buffers);
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Starts the thread that delivers at `fps` (below 1: 1). False after
  // pacer.start_failed. Not while it runs.
  bool start(int fps);
  // Wakes and joins the thread; no delivery follows. Safe twice and without a
  // start. Must not be called from the receiver.
  void stop();

  // On the stream's thread, with its lock held: makes this frame the newest.
  // With `buffer` set the pacer holds that buffer until it is delivered;
  // without, it copies `data`. A frame without bytes is no picture and is
  // refused, as is one it has no memory to copy: the last frame goes on.
  // True when it keeps `buffer`. `replaced` gets the buffers to queue again:
  // those it has delivered, and one a newer frame overtook before delivery
  // (never read in full: only the motion detector sampled it).
  struct Replaced {
    std::vector<pw_buffer*> delivered;
    pw_buffer* overtaken = nullptr;
  };
  bool offer(pw_buffer* buffer, const void* data, std::size_t size, std::size_t stride, const VideoFormat& format,
             Replaced& replaced);
  // On the stream's thread, with its lock held, before the buffer's memory
  // goes: a frame still held in it becomes a copy, once the pacer is done
  // reading it.
  void forget_buffer(pw_buffer* buffer);
  // With the stream's lock held (see return_buffers): the buffers the pacer
  // is done with, now the caller's.
  std::vector<pw_buffer*> take_buffers_to_return();
  // After stop, with the stream's lock held: every buffer the pacer still
  // holds, now the caller's. Frames copied stay.
  std::vector<pw_buffer*> release_held_buffers();

  // Deliveries made, repeats included.
  std::uint64_t deliveries() const noexcept { return deliveries_.load(); }
  // Frame periods it left without a delivery because it ran late (see
  // PacerSchedule), beside those the receiver counts itself.
  std::uint64_t periods_missed() const noexcept { return periods_missed_.load(); }

 private:
  // A frame in the slot is either a buffer kept dequeued (`buffer` set) or a
  // copy in `bytes`; `data` is null when there is none.
  struct SlotFrame {
    pw_buffer* buffer = nullptr;
    std::vector<std::uint8_t> bytes;
    const void* data = nullptr;
    std::size_t size = 0;
    std::size_t stride = 0;
    VideoFormat format;
  };

  void run(int fps);
  // One delivery; false when there was nothing to deliver (no frame yet).
  bool tick();
  void release_delivered_buffer();
  void report_rate(const PacerRateWatch::Verdict& verdict, unsigned fps_asked);

  const FrameReceiver& receiver_;
  const std::function<void()> return_buffers_;

  // Lock order: stream lock, delivery mutex, slot mutex. The pacer holds the
  // delivery mutex while it reads `delivered_`, so whoever takes a buffer
  // away from it (forget_buffer) waits for the receiver to return.
  std::mutex delivery_mutex_;
  std::mutex slot_mutex_;
  SlotFrame pending_;                      // newest frame, not yet delivered
  std::condition_variable frame_arrived_;  // with slot_mutex_: wakes the pacer for pending_ or stop
  SlotFrame delivered_;                    // delivered last; the pacer repeats it
  std::vector<pw_buffer*> to_return_;      // held buffers a newer frame replaced
  std::vector<std::uint8_t> copy_spare_;   // stream's thread: the next copy goes here
  bool delivered_ok_ = false;              // pacer thread: the last delivery returned
  std::thread thread_;
  std::atomic<bool> stop_requested_{false};

  std::atomic<std::uint64_t> deliveries_{0};
  std::atomic<std::uint64_t> periods_missed_{0};
};

}  // namespace zel

#include "video/pacer.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "log/event_log.h"

namespace zel {

SteadyTime advance_deadline(SteadyTime deadline, SteadyTime now, std::chrono::nanoseconds period) noexcept {
  const SteadyTime next = deadline + period;
  return now > next ? now + period : next;
}

SteadyTime PacerSchedule::due(bool fresh_waiting) const noexcept {
  // Once this slot has had its delivery, the next slot is the one in question.
  const SteadyTime end = slot_used_ ? slot_end_ + period_ : slot_end_;
  if (!fresh_waiting) return std::max(end, earliest_);
  return std::max(end - period_, earliest_);
}

std::uint64_t PacerSchedule::delivered(SteadyTime now) noexcept {
  std::uint64_t missed = 0;
  if (slot_used_) slot_end_ += period_;
  if (!delivered_once_) {
    if (now > slot_end_) slot_end_ = now;
  } else if (now > slot_end_ + period_) {
    // Whole periods on, to the slot that `now` falls in: its own slot and
    // those after it went empty. The next slot starts after `now`, so no
    // burst follows to fill the past ones.
    const auto periods = static_cast<std::uint64_t>((now - slot_end_ - std::chrono::nanoseconds(1)) / period_) + 1;
    slot_end_ += static_cast<std::int64_t>(periods) * period_;
    missed = periods;
  }
  slot_used_ = true;
  delivered_once_ = true;
  earliest_ = now + period_ / 2;
  return missed;
}

void PacerSchedule::idle(SteadyTime now) noexcept {
  if (slot_used_) slot_end_ += period_;
  if (now > slot_end_) slot_end_ = now;
  slot_used_ = true;
}

PacerRateWatch::Verdict PacerRateWatch::delivered(SteadyTime now, std::uint64_t missed) noexcept {
  Verdict verdict;
  if (!warm_up_end_) {
    warm_up_end_ = now + kWarmUp;
    return verdict;
  }
  if (now < *warm_up_end_) return verdict;
  if (!window_start_) {
    window_start_ = now;
    window_deliveries_ = 0;
    window_missed_ = 0;
    return verdict;
  }
  ++window_deliveries_;
  window_missed_ += missed;
  const auto length = now - *window_start_;
  if (length < kWindow) return verdict;

  const auto periods = static_cast<std::uint64_t>(std::chrono::duration<double>(length).count() * fps_);
  const bool lagging = window_missed_ >= 3 && window_missed_ * 50 > periods;
  const auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(length);
  if (!episode_start_ && lagging) {
    episode_start_ = *window_start_;
    episode_missed_ = window_missed_;
    verdict.behind = Behind{static_cast<double>(window_deliveries_) / std::chrono::duration<double>(length).count(),
                            window_missed_, window_ms};
  } else if (episode_start_ && window_missed_ == 0) {
    verdict.caught_up = CaughtUp{
        std::chrono::duration_cast<std::chrono::milliseconds>(*window_start_ - *episode_start_), episode_missed_};
    episode_start_.reset();
  } else if (episode_start_) {
    episode_missed_ += window_missed_;
  }
  window_start_ = now;
  window_deliveries_ = 0;
  window_missed_ = 0;
  return verdict;
}

Pacer::Pacer(const FrameReceiver& receiver, std::function<void()> return_buffers)
    : receiver_(receiver), return_buffers_(std::move(return_buffers)) {}

Pacer::~Pacer() { stop(); }

bool Pacer::start(int fps) {
  stop_requested_ = false;
  try {
    thread_ = std::thread(&Pacer::run, this, fps < 1 ? 1 : fps);
  } catch (const std::system_error& error) {
    log_event(LogLevel::error, "pacer.start_failed", {{"errno", error.code().value()}});
    return false;
  }
  return true;
}

void Pacer::stop() {
  {
    // Under the slot mutex, so that the pacer cannot miss the wake-up between
    // its check and its wait.
    std::lock_guard<std::mutex> slot(slot_mutex_);
    stop_requested_ = true;
  }
  frame_arrived_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Pacer::offer(pw_buffer* buffer, const void* data, std::size_t size, std::size_t stride, const VideoFormat& format,
                  Replaced& replaced) {
  // A buffer without bytes (an empty chunk) carries no picture; the pacer
  // goes on with the last real frame rather than hand on an empty one that a
  // receiver would read stride x height bytes from.
  if (size == 0) return false;
  const bool hold = buffer != nullptr;
  if (!hold) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    try {
      copy_spare_.assign(bytes, bytes + size);
    } catch (...) {
      return false;  // keep pacing the previous frame
    }
  }
  {
    std::lock_guard<std::mutex> lock(slot_mutex_);
    replaced.delivered.swap(to_return_);
    replaced.overtaken = pending_.buffer;
    if (hold) {
      pending_.buffer = buffer;
      pending_.data = data;
    } else {
      pending_.buffer = nullptr;
      pending_.bytes.swap(copy_spare_);
      pending_.data = pending_.bytes.data();
    }
    pending_.size = size;
    pending_.stride = stride;
    pending_.format = format;
  }
  frame_arrived_.notify_one();
  return hold;
}

void Pacer::forget_buffer(pw_buffer* buffer) {
  std::lock_guard<std::mutex> delivery(delivery_mutex_);
  std::lock_guard<std::mutex> slot(slot_mutex_);
  for (SlotFrame* frame : {&pending_, &delivered_}) {
    if (frame->buffer != buffer) continue;
    frame->buffer = nullptr;
    try {
      const auto* bytes = static_cast<const std::uint8_t*>(frame->data);
      frame->bytes.assign(bytes, bytes + frame->size);
      frame->data = frame->bytes.data();
    } catch (...) {
      frame->data = nullptr;
    }
  }
  to_return_.erase(std::remove(to_return_.begin(), to_return_.end(), buffer), to_return_.end());
}

std::vector<pw_buffer*> Pacer::take_buffers_to_return() {
  std::vector<pw_buffer*> buffers;
  std::lock_guard<std::mutex> slot(slot_mutex_);
  buffers.swap(to_return_);
  return buffers;
}

std::vector<pw_buffer*> Pacer::release_held_buffers() {
  std::lock_guard<std::mutex> delivery(delivery_mutex_);
  std::lock_guard<std::mutex> slot(slot_mutex_);
  for (SlotFrame* frame : {&pending_, &delivered_}) {
    if (frame->buffer == nullptr) continue;
    to_return_.push_back(frame->buffer);
    frame->buffer = nullptr;
    frame->data = nullptr;
  }
  std::vector<pw_buffer*> buffers;
  buffers.swap(to_return_);
  return buffers;
}

// See PacerSchedule for when deliveries happen, and PacerRateWatch for when
// the pacer reports that it cannot hold the rate.
void Pacer::run(int fps) {
  pthread_setname_np(pthread_self(), "zel-pacer");
  const std::chrono::nanoseconds period = frame_period(fps);
  const auto fps_asked = static_cast<unsigned>(fps);
  log_event(LogLevel::info, "pacer.enabled", {{"target_fps", fps_asked}});

  PacerSchedule schedule(period, std::chrono::steady_clock::now());
  PacerRateWatch rate(fps);
  // Periods the receiver has counted as its own and the schedule has not yet
  // shown as missed slots.
  std::uint64_t receiver_credit = 0;
  std::uint64_t receiver_seen = receiver_.losses ? receiver_.losses() : 0;
  std::unique_lock<std::mutex> slot(slot_mutex_);
  while (!stop_requested_) {
    // A new frame wakes the pacer (offer), so that it goes out when it
    // arrives rather than at the next tick of a clock of the pacer's own;
    // stop wakes it too.
    const SteadyTime due = schedule.due(pending_.data != nullptr);
    if (std::chrono::steady_clock::now() < due) {
      frame_arrived_.wait_until(slot, due);
      continue;
    }
    slot.unlock();
    const SteadyTime at = std::chrono::steady_clock::now();
    const bool delivered = tick();
    if (delivered) {
      std::uint64_t missed = schedule.delivered(at);
      const std::uint64_t excused = std::min(missed, receiver_credit);
      receiver_credit -= excused;
      missed -= excused;
      periods_missed_ += missed;
      report_rate(rate.delivered(at, missed), fps_asked);
      if (receiver_.losses) {
        const std::uint64_t losses = receiver_.losses();
        receiver_credit += losses - receiver_seen;
        receiver_seen = losses;
      }
    } else {
      schedule.idle(at);
    }
    slot.lock();
  }
}

void Pacer::report_rate(const PacerRateWatch::Verdict& verdict, unsigned fps_asked) {
  if (verdict.behind) {
    log_event(LogLevel::warn, "pacer.behind",
              {{"fps_asked", fps_asked},
               {"fps_achieved", std::round(verdict.behind->fps_achieved * 10) / 10},
               {"periods_missed", verdict.behind->periods_missed},
               {"window_ms", static_cast<std::uint64_t>(verdict.behind->window.count())},
               {"frames_dropped_pacer_behind", periods_missed_.load()}});
  }
  if (verdict.caught_up) {
    log_event(LogLevel::info, "pacer.caught_up",
              {{"fps_asked", fps_asked},
               {"behind_ms", static_cast<std::uint64_t>(verdict.caught_up->behind_for.count())},
               {"periods_missed", verdict.caught_up->periods_missed},
               {"frames_dropped_pacer_behind", periods_missed_.load()}});
  }
}

// One delivery: the newest frame when one came since the last delivery
// (taken by swapping, not copying), else the last one again.
bool Pacer::tick() {
  bool give_back = false;
  bool delivered = false;
  {
    std::lock_guard<std::mutex> delivery(delivery_mutex_);
    bool fresh = false;
    {
      std::lock_guard<std::mutex> slot(slot_mutex_);
      if (pending_.data != nullptr) {
        if (delivered_.buffer != nullptr) to_return_.push_back(delivered_.buffer);
        std::swap(delivered_, pending_);
        pending_.buffer = nullptr;
        pending_.data = nullptr;
        fresh = true;
      }
    }
    const bool repeat = !fresh && delivered_ok_ && receiver_.repeat;
    if (receiver_.frame && (repeat || delivered_.data != nullptr)) {
      delivered = true;  // its turn is taken even when the receiver fails
      try {
        if (repeat) {
          receiver_.repeat();
        } else {
          receiver_.frame(delivered_.data, delivered_.size, delivered_.stride, delivered_.format);
        }
        delivered_ok_ = true;
        ++deliveries_;
      } catch (...) {
        delivered_ok_ = false;  // not counted as delivered; its pixels stay for the next tick
      }
    }
    if (fresh && delivered_ok_) release_delivered_buffer();
    std::lock_guard<std::mutex> slot(slot_mutex_);
    give_back = !to_return_.empty();
  }
  if (give_back && return_buffers_) return_buffers_();
  return delivered;
}

// A held buffer the pacer has delivered goes back to the producer at once:
// kept until the next frame, it and the next frame's buffer would leave the
// producer too few to draw into, and frames would be lost. Repeats need no
// pixels when a repeat callback is set; otherwise the frame becomes a copy
// (the only copy it gets).
void Pacer::release_delivered_buffer() {
  std::lock_guard<std::mutex> slot(slot_mutex_);
  if (delivered_.buffer == nullptr) return;
  to_return_.push_back(delivered_.buffer);
  delivered_.buffer = nullptr;
  if (receiver_.repeat) {
    delivered_.data = nullptr;
    return;
  }
  try {
    const auto* bytes = static_cast<const std::uint8_t*>(delivered_.data);
    delivered_.bytes.assign(bytes, bytes + delivered_.size);
    delivered_.data = delivered_.bytes.data();
  } catch (...) {
    delivered_.data = nullptr;
  }
}

}  // namespace zel

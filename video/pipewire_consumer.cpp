#include "video/pipewire_consumer.h"

#include <pipewire/pipewire.h>
#include <pthread.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>

#include "log/event_log.h"

namespace zel {
namespace {

constexpr const char* kStreamName = "quorvan-screencam-consumer";
constexpr std::uint32_t kConnectFlags = PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS;  // 5

// Once per process, before the first connect goes on.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_pipewire();
    log_event(LogLevel::info, "pipewire.global_init", {{"pipewire_version", pw_get_library_version()}});
  });
}

// The EnumFormats the consumer offers, in order of preference: BGRA
// (default), BGRA, RGBA, BGRx, NV12; any size up to 4096x4096; a frame rate
// from 0/1 (variable) to fps/1. The first also asks for a maximum frame rate
// of fps/1 (from 1/1): a screen-cast producer that reads it (Mutter,
// xdg-desktop-portal-wlr) then draws and copies only the frames the pacer
// hands on, instead of every frame of the monitor's refresh. The second
// leaves the maximum out, for a producer that offers a fixed maximum above
// fps, which the first does not intersect with.
const spa_pod* build_enum_format(spa_pod_builder& b, int fps, bool with_max_framerate) {
  const auto rate = static_cast<std::uint32_t>(fps);
  spa_pod_frame object{};
  spa_pod_frame choice{};
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);

  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
  for (const spa_video_format format : {SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA,
                                        SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_NV12}) {
    spa_pod_builder_id(&b, format);
  }
  spa_pod_builder_pop(&b, &choice);

  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_rectangle(&b, 1280, 720);
  spa_pod_builder_rectangle(&b, 1, 1);
  spa_pod_builder_rectangle(&b, 4096, 4096);
  spa_pod_builder_pop(&b, &choice);

  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_fraction(&b, rate, 1);
  spa_pod_builder_fraction(&b, 0, 1);
  spa_pod_builder_fraction(&b, rate, 1);
  spa_pod_builder_pop(&b, &choice);

  if (with_max_framerate) {
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_maxFramerate, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(&b, rate, 1);
    spa_pod_builder_fraction(&b, 1, 1);
    spa_pod_builder_fraction(&b, rate, 1);
    spa_pod_builder_pop(&b, &choice);
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// Asks for few buffers. A compositor left to itself allocates up to 16 full
// frames, and mapping them all costs the helper 16 frames of memory; the pacer
// needs one to hold, the producer one to draw into and one in flight.
constexpr int kBuffersWanted = 4;
constexpr int kBuffersMin = 2;

const spa_pod* build_buffers_param(spa_pod_builder& b) {
  spa_pod_frame object{};
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_add(&b, SPA_PARAM_BUFFERS_buffers,
                      SPA_POD_CHOICE_RANGE_Int(kBuffersWanted, kBuffersMin, kBuffersWanted), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// Drops this process's pages of a buffer that was read in full (converted or
// copied) and is going back to the producer. A memfd block stays mapped for
// the stream's life, and every page read would otherwise stay in our RSS:
// all the negotiated buffers together, 32 MB at 1080p with four. The memfd
// keeps its contents, and a later read maps the pages again. Only MemFd
// blocks, which PipeWire maps shared: on memory of our own this would discard
// it. The range is rounded inward, so no page outside the block is touched.
void drop_buffer_pages(const pw_buffer* buffer) noexcept {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const spa_buffer* spa = buffer->buffer;
  if (spa == nullptr || spa->datas == nullptr) return;
  for (std::uint32_t i = 0; i < spa->n_datas; ++i) {
    const spa_data& block = spa->datas[i];
    if (block.type != SPA_DATA_MemFd || block.data == nullptr) continue;
    const auto start = reinterpret_cast<std::uintptr_t>(block.data);
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + block.maxsize) & ~(page - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
  }
}

}  // namespace

PipewireConsumer::PipewireConsumer(const GateSettings& settings) : settings_(settings), motion_(settings.motion) {}

PipewireConsumer::~PipewireConsumer() {
  stop();
  pending_ = {};
  delivered_ = {};
  copy_spare_ = {};
  callback_ = nullptr;
  repeat_callback_ = nullptr;
  receiver_losses_ = nullptr;
}

void PipewireConsumer::set_target_fps(int fps) { target_fps_ = fps <= 0 ? 1 : fps; }

void PipewireConsumer::set_frame_callback(FrameCallback callback) { callback_ = std::move(callback); }

void PipewireConsumer::set_repeat_callback(std::function<void()> callback) { repeat_callback_ = std::move(callback); }

void PipewireConsumer::set_receiver_losses(std::function<std::uint64_t()> losses) {
  receiver_losses_ = std::move(losses);
}

bool PipewireConsumer::connect_fd(UniqueFd fd, std::uint32_t node_id) {
  if (client_.has_loop()) {
    log_event(LogLevel::error, "pipewire.connect.already_connected");
    return false;
  }
  global_init();
  if (!start_loop()) return false;

  LoopLock lock(client_.loop());
  if (!create_context()) return false;
  const int handed_fd = fd.get();
  if (!client_.connect_core(std::move(fd))) {
    lock.unlock();
    log_event(LogLevel::error, "pipewire.core.connect_fd_failed", {{"fd", handed_fd}});
    return false;
  }
  const bool ok = connect_stream(node_id);
  lock.unlock();
  if (ok)
    log_event(LogLevel::info, "pipewire.stream.connect_requested", {{"node_id", node_id}, {"flags", kConnectFlags}});
  return ok;
}

bool PipewireConsumer::connect_default(std::uint32_t node_id) {
  if (client_.has_loop()) {
    log_event(LogLevel::error, "pipewire.connect_default.already_connected");
    return false;
  }
  global_init();
  if (!start_loop()) return false;

  LoopLock lock(client_.loop());
  if (!create_context()) return false;
  if (!client_.connect_core()) {
    lock.unlock();
    log_event(LogLevel::error, "pipewire.core.connect_default_failed",
              {{"hint", "is pipewire-server running? check $XDG_RUNTIME_DIR/pipewire-0"}});
    return false;
  }
  const bool ok = connect_stream(node_id);
  lock.unlock();
  if (ok) {
    log_event(LogLevel::info, "pipewire.stream.connect_default_requested",
              {{"node_id", node_id}, {"flags", kConnectFlags}});
  }
  return ok;
}

bool PipewireConsumer::start_loop() {
  if (!client_.create_loop("zel-pipewire-loop")) {
    log_event(LogLevel::error, "pipewire.thread_loop.new_failed");
    return false;
  }
  const int result = client_.start_loop();
  if (result < 0) {
    log_event(LogLevel::error, "pipewire.thread_loop.start_failed", {{"errno", -result}});
    return false;
  }
  stop_requested_ = false;
  if (settings_.keepalive_enabled) {
    try {
      pacer_ = std::thread(&PipewireConsumer::pacer_loop, this);
    } catch (const std::system_error& error) {
      log_event(LogLevel::error, "pacer.start_failed", {{"errno", error.code().value()}});
      return false;
    }
  }
  return true;
}

bool PipewireConsumer::create_context() {
  // PipeWire locks mapped buffers into memory by default, which makes every
  // page of every negotiated buffer resident (VmLck = all of them, 32 MB at
  // 1080p with four) whether we read it or not. The process handler runs on
  // an ordinary loop thread, where a page fault costs nothing that matters.
  if (!client_.create_context(pw_properties_new("mem.allow-mlock", "false", nullptr))) {
    log_event(LogLevel::error, "pipewire.context.new_failed");
    return false;
  }
  return true;
}

// Called with the loop lock held; logs its own failures.
bool PipewireConsumer::connect_stream(std::uint32_t node_id) {
  if (!node_watch_.start(client_.core(), node_id)) {
    log_event(LogLevel::warn, "pipewire.node_watch_failed", {{"node_id", node_id}});
  }
  pw_properties* props = pw_properties_new("media.type", "Video", "media.category", "Capture", "media.role", "Screen",
                                           "node.name", kStreamName, nullptr);
  if (!client_.create_stream(kStreamName, props)) {
    log_event(LogLevel::error, "pipewire.stream.new_failed");
    return false;
  }

  std::uint8_t pod_buffer[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, pod_buffer, sizeof pod_buffer);
  // Direct delivery with the throttle keeps a frame only a whole period after
  // the last: from a producer held to that maximum, frames arrive a little
  // under a period apart as often as not, and every other one would be
  // dropped. That mode asks for no maximum.
  const bool ask_for_max = settings_.keepalive_enabled || !settings_.throttle_enabled;
  const spa_pod* params[2] = {build_enum_format(builder, target_fps_, true),
                              build_enum_format(builder, target_fps_, false)};
  const std::uint32_t first = ask_for_max ? 0 : 1;
  const int result = client_.connect_stream(node_id, kConnectFlags, params + first, 2 - first);
  if (result < 0) {
    log_event(LogLevel::error, "pipewire.stream.connect_failed", {{"errno", -result}, {"node_id", node_id}});
    return false;
  }
  return true;
}

void PipewireConsumer::stop() {
  {
    // Under the slot mutex, so that the pacer cannot miss the wake-up between
    // its check and its wait.
    std::lock_guard<std::mutex> slot(slot_mutex_);
    stop_requested_ = true;
  }
  frame_arrived_.notify_all();
  if (pacer_.joinable()) pacer_.join();
  // Held buffers go back first: a producer that serves the next consumer
  // with the same buffers would otherwise have lost them.
  if (client_.loop_started()) {
    LoopLock lock(client_.loop());
    give_back_held_buffers();
    node_watch_.stop();
  }
  client_.stop();
}

// With the loop lock held (or the loop stopped) and the pacer joined.
void PipewireConsumer::give_back_held_buffers() {
  std::lock_guard<std::mutex> delivery(delivery_mutex_);
  std::lock_guard<std::mutex> slot(slot_mutex_);
  for (SlotFrame* frame : {&pending_, &delivered_}) {
    if (frame->buffer == nullptr) continue;
    to_return_.push_back(frame->buffer);
    frame->buffer = nullptr;
    frame->data = nullptr;
  }
  if (client_.stream() != nullptr) {
    for (pw_buffer* buffer : to_return_) queue_buffer(buffer);
  }
  to_return_.clear();
}

// With the loop lock held, for a buffer read in full: its pages go.
void PipewireConsumer::queue_buffer(pw_buffer* buffer) noexcept {
  drop_buffer_pages(buffer);
  pw_stream_queue_buffer(client_.stream(), buffer);
}

ConsumerStats PipewireConsumer::stats() const {
  ConsumerStats s;
  s.frames_received = frames_received_.load();
  s.frames_dropped_no_buffer = frames_dropped_no_buffer_.load();
  s.frames_dropped_throttle = frames_dropped_throttle_.load();
  s.bytes_received = bytes_received_.load();
  s.keepalive_emitted = keepalive_emitted_.load();
  s.motion_frames = motion_frames_.load();
  s.frames_dropped_pacer_behind = frames_dropped_pacer_behind_.load();
  return s;
}

VideoFormat PipewireConsumer::current_format() const {
  std::lock_guard<std::mutex> lock(format_mutex_);
  return format_;
}

std::string PipewireConsumer::state_name() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_name_;
}

void PipewireConsumer::on_state_changed(int old_state, int new_state, const char* error) {
  const char* new_name = stream_state_name(new_state);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_name_ = new_name;
  }
  LogFields fields = {{"old", stream_state_name(old_state)}, {"new", new_name}};
  if (error != nullptr) fields["error"] = error;
  log_event(new_state == PW_STREAM_STATE_ERROR ? LogLevel::error : LogLevel::info, "pipewire.stream.state_changed",
            fields);
}

void PipewireConsumer::on_param_changed(std::uint32_t id, const spa_pod* param) {
  if (id != SPA_PARAM_Format || param == nullptr) return;
  std::uint32_t media_type = 0;
  std::uint32_t media_subtype = 0;
  if (!spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Format) ||
      spa_format_parse(param, &media_type, &media_subtype) < 0) {
    log_event(LogLevel::warn, "pipewire.format.parse_failed");
    return;
  }
  if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) {
    log_event(LogLevel::warn, "pipewire.format.unexpected_media",
              {{"media_type", media_type}, {"media_subtype", media_subtype}});
    return;
  }
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) {
    log_event(LogLevel::warn, "pipewire.format.raw_parse_failed");
    return;
  }
  VideoFormat format;
  format.spa_format = static_cast<std::uint32_t>(info.format);
  format.width = info.size.width;
  format.height = info.size.height;
  format.framerate_num = info.framerate.num;
  format.framerate_den = info.framerate.denom == 0 ? 1 : info.framerate.denom;
  // The agreed maximum: fps/1 or the producer's lower one, the producer's own
  // when the second offer matched, 0/1 when neither side names one. Agreeing
  // is not keeping to it: the pacer holds the target rate either way, with
  // repeats or by passing over surplus frames.
  const std::uint32_t max_num = info.max_framerate.num;
  const std::uint32_t max_den = info.max_framerate.denom == 0 ? 1 : info.max_framerate.denom;
  {
    std::lock_guard<std::mutex> lock(format_mutex_);
    format_ = format;
  }
  std::uint8_t pod_buffer[256];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, pod_buffer, sizeof pod_buffer);
  const spa_pod* params[1] = {build_buffers_param(builder)};
  pw_stream_update_params(client_.stream(), params, 1);
  log_event(LogLevel::info, "pipewire.format.negotiated",
            {{"format", video_format_name(format.spa_format)},
             {"spa_format", format.spa_format},
             {"width", format.width},
             {"height", format.height},
             {"framerate", std::to_string(format.framerate_num) + "/" + std::to_string(format.framerate_den)},
             {"max_framerate", std::to_string(max_num) + "/" + std::to_string(max_den)}});
}

void PipewireConsumer::on_add_buffer(pw_buffer* /*buffer*/) { ++buffer_count_; }

// The buffer's memory goes away when this returns: a frame still held in it
// becomes a copy, after the pacer is done reading it.
void PipewireConsumer::on_remove_buffer(pw_buffer* buffer) {
  --buffer_count_;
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

void PipewireConsumer::on_process() {
  pw_stream* stream = client_.stream();
  // Once stop began nothing may be delivered.
  if (stream == nullptr || stop_requested_) return;
  pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
  if (buffer == nullptr) {
    ++frames_dropped_no_buffer_;
    return;
  }
  spa_buffer* spa = buffer->buffer;
  if (spa == nullptr || spa->n_datas == 0 || spa->datas == nullptr || spa->datas[0].data == nullptr) {
    pw_stream_queue_buffer(stream, buffer);
    return;
  }
  const spa_data& block = spa->datas[0];
  // The chunk comes from the producer: never read past the mapped block.
  const std::size_t size = block.chunk == nullptr ? 0 : std::min(block.chunk->size, block.maxsize);
  const std::size_t stride =
      block.chunk == nullptr ? 0 : static_cast<std::size_t>(static_cast<std::int64_t>(block.chunk->stride));
  const std::uint64_t received = ++frames_received_;
  const std::uint64_t bytes = bytes_received_ += size;

  const SteadyTime now = std::chrono::steady_clock::now();
  VideoFormat format;
  {
    std::lock_guard<std::mutex> lock(format_mutex_);
    format = format_;
  }
  const bool held = gate_frame(buffer, block.data, size, stride, format, now);

  if (received % 30 == 0) {
    log_event(LogLevel::info, "pipewire.frame.batch",
              {{"frames_received", received},
               {"bytes_received", bytes},
               {"frames_dropped_no_buffer", frames_dropped_no_buffer_.load()},
               {"last_frame_size", size},
               {"last_frame_stride", static_cast<std::uint64_t>(stride)},
               {"format", video_format_name(format.spa_format)},
               {"width", format.width},
               {"height", format.height}});
  }
  if (!held) queue_buffer(buffer);
}

bool PipewireConsumer::gate_frame(pw_buffer* buffer, const void* data, std::size_t size, std::size_t stride,
                                  const VideoFormat& format, SteadyTime now) {
  // An empty chunk carries no picture (KWin sends one with the cursor's
  // metadata when only the pointer moved): nothing to compare or hand on.
  if (size == 0) return false;
  try {
    if (motion_.detect_motion(data, size, stride, format)) ++motion_frames_;
  } catch (...) {
    // Out of memory for the grid: this frame is simply not compared.
  }

  if (settings_.keepalive_enabled) return store_frame(buffer, data, size, stride, format);

  if (!callback_) return false;
  if (throttle_drops(settings_.throttle_enabled, last_delivery_, now, frame_period(target_fps_))) {
    ++frames_dropped_throttle_;
    return false;
  }
  deliver(data, size, stride, format);
  last_delivery_ = now;
  return false;
}

// Makes the frame the slot's newest: the buffer itself when the stream has
// buffers to spare, a copy otherwise (on two buffers, holding one would halve
// the frames the producer can send).
bool PipewireConsumer::store_frame(pw_buffer* buffer, const void* data, std::size_t size, std::size_t stride,
                                   const VideoFormat& format) {
  // A buffer without bytes (an empty chunk) carries no picture; the pacer
  // goes on with the last real frame rather than hand on an empty one that a
  // receiver would read stride x height bytes from.
  if (size == 0) return false;
  const bool hold = holds_buffers();
  if (!hold) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    try {
      copy_spare_.assign(bytes, bytes + size);
    } catch (...) {
      return false;  // keep pacing the previous frame
    }
  }

  std::vector<pw_buffer*> replaced;
  pw_buffer* overtaken = nullptr;  // never delivered, so only the motion detector sampled it
  {
    std::lock_guard<std::mutex> lock(slot_mutex_);
    replaced.swap(to_return_);
    overtaken = pending_.buffer;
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
  // On the loop thread with the loop lock held: PipeWire's queue wants one
  // writer at a time.
  for (pw_buffer* old : replaced) queue_buffer(old);
  // Its sampled pages stay: the detector reads the same ones again in the
  // buffer's next frame, and faulting them in on every frame (the kernel maps
  // 64 KB around each) cost more CPU than the few MB they take.
  if (overtaken != nullptr) pw_stream_queue_buffer(client_.stream(), overtaken);
  return hold;
}

void PipewireConsumer::deliver(const void* data, std::size_t size, std::size_t stride,
                               const VideoFormat& format) noexcept {
  try {
    callback_(data, size, stride, format);
  } catch (...) {
    // The receiver's failure is its own; the stream goes on.
  }
}

// See PacerSchedule for when deliveries happen, and PacerRateWatch for when
// the pacer reports that it cannot hold the rate.
void PipewireConsumer::pacer_loop() {
  pthread_setname_np(pthread_self(), "zel-pacer");
  const std::chrono::nanoseconds period = frame_period(target_fps_);
  const auto fps_asked = static_cast<unsigned>(target_fps_);
  log_event(LogLevel::info, "pacer.enabled", {{"target_fps", fps_asked}});

  PacerSchedule schedule(period, std::chrono::steady_clock::now());
  PacerRateWatch rate(target_fps_);
  // Periods the receiver has counted as its own and the schedule has not yet
  // shown as missed slots.
  std::uint64_t receiver_credit = 0;
  std::uint64_t receiver_seen = receiver_losses_ ? receiver_losses_() : 0;
  std::unique_lock<std::mutex> slot(slot_mutex_);
  while (!stop_requested_) {
    // A new frame wakes the pacer (store_frame), so that it goes out when it
    // arrives rather than at the next tick of a clock of the pacer's own;
    // stop wakes it too.
    const SteadyTime due = schedule.due(pending_.data != nullptr);
    if (std::chrono::steady_clock::now() < due) {
      frame_arrived_.wait_until(slot, due);
      continue;
    }
    slot.unlock();
    const SteadyTime at = std::chrono::steady_clock::now();
    const bool delivered = pacer_tick();
    if (delivered) {
      std::uint64_t missed = schedule.delivered(at);
      const std::uint64_t excused = std::min(missed, receiver_credit);
      receiver_credit -= excused;
      missed -= excused;
      frames_dropped_pacer_behind_ += missed;
      report_rate(rate.delivered(at, missed), fps_asked);
      if (receiver_losses_) {
        const std::uint64_t losses = receiver_losses_();
        receiver_credit += losses - receiver_seen;
        receiver_seen = losses;
      }
    } else {
      schedule.idle(at);
    }
    slot.lock();
  }
}

void PipewireConsumer::report_rate(const PacerRateWatch::Verdict& verdict, unsigned fps_asked) {
  if (verdict.behind) {
    log_event(LogLevel::warn, "pacer.behind",
              {{"fps_asked", fps_asked},
               {"fps_achieved", std::round(verdict.behind->fps_achieved * 10) / 10},
               {"periods_missed", verdict.behind->periods_missed},
               {"window_ms", static_cast<std::uint64_t>(verdict.behind->window.count())},
               {"frames_dropped_pacer_behind", frames_dropped_pacer_behind_.load()}});
  }
  if (verdict.caught_up) {
    log_event(LogLevel::info, "pacer.caught_up",
              {{"fps_asked", fps_asked},
               {"behind_ms", static_cast<std::uint64_t>(verdict.caught_up->behind_for.count())},
               {"periods_missed", verdict.caught_up->periods_missed},
               {"frames_dropped_pacer_behind", frames_dropped_pacer_behind_.load()}});
  }
}

// One delivery: the newest frame when one came since the last delivery
// (taken by swapping, not copying), else the last one again.
bool PipewireConsumer::pacer_tick() {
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
    const bool repeat = !fresh && delivered_ok_ && repeat_callback_;
    if (callback_ && (repeat || delivered_.data != nullptr)) {
      delivered = true;  // its turn is taken even when the callback fails
      try {
        if (repeat) {
          repeat_callback_();
        } else {
          callback_(delivered_.data, delivered_.size, delivered_.stride, delivered_.format);
        }
        delivered_ok_ = true;
        ++keepalive_emitted_;
      } catch (...) {
        delivered_ok_ = false;  // not counted as delivered; its pixels stay for the next tick
      }
    }
    if (fresh && delivered_ok_) release_delivered_buffer();
    std::lock_guard<std::mutex> slot(slot_mutex_);
    give_back = !to_return_.empty();
  }
  if (give_back) return_replaced_buffers();
  return delivered;
}

// A held buffer the pacer has delivered goes back to the producer at once:
// kept until the next frame, it and the next frame's buffer would leave the
// producer too few to draw into, and frames would be lost. Repeats need no
// pixels when a repeat callback is set; otherwise the frame becomes a copy
// (the only copy it gets).
void PipewireConsumer::release_delivered_buffer() {
  std::lock_guard<std::mutex> slot(slot_mutex_);
  if (delivered_.buffer == nullptr) return;
  to_return_.push_back(delivered_.buffer);
  delivered_.buffer = nullptr;
  if (repeat_callback_) {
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

// Buffers go back to the stream from the loop's side of its queue, so the
// pacer takes the loop lock for it, and none of its own.
void PipewireConsumer::return_replaced_buffers() {
  LoopLock lock(client_.loop());
  std::lock_guard<std::mutex> slot(slot_mutex_);
  if (client_.stream() != nullptr) {
    for (pw_buffer* buffer : to_return_) queue_buffer(buffer);
  }
  to_return_.clear();
}

}  // namespace zel

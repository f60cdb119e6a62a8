#include "audio/audio_capture.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "audio/pcm_samples.h"
#include "log/event_log.h"

namespace zel {
namespace {

constexpr std::uint32_t kMaxPositionedChannels = SPA_AUDIO_MAX_CHANNELS;  // 64
constexpr std::size_t kBytesPerSample = sizeof(std::int16_t);
// How often the silence fill and the source's state are looked at.
constexpr std::chrono::milliseconds kFillTick{10};
// A node's links go before the node itself: a loss is named this long after
// it began, when the registry has said whether the node went too.
constexpr std::chrono::milliseconds kLossSettle{50};
// Frames of silence handed over in one callback.
constexpr std::size_t kSilenceFrames = 1024;

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point from, Clock::time_point to) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

// Members are destroyed in reverse order, which would take pcm_callback_ and the counters away
// before client_. Stopping here first ends the loop thread while everything its handlers use is
// still alive.
AudioCapture::~AudioCapture() {
  stop();
  pcm_callback_ = nullptr;
}

void AudioCapture::set_pcm_callback(PcmCallback callback) { pcm_callback_ = std::move(callback); }

bool AudioCapture::connect(const AudioCaptureConfig& config) {
  if (client_.has_loop()) {
    log_event(LogLevel::error, "audio.connect.already_connected");
    return false;
  }
  target_ = config.target;
  rate_ = config.rate < 1 ? 48000 : config.rate;
  channels_ = config.channels < 1 ? 2 : config.channels;

  if (!client_.create_loop("zel-audio-loop")) {
    log_event(LogLevel::error, "audio.thread_loop.new_failed");
    return false;
  }
  const int started = client_.start_loop();
  if (started < 0) {
    log_event(LogLevel::error, "audio.thread_loop.start_failed", {{"errno", -started}});
    return false;
  }

  LoopLock lock(client_.loop());
  if (!client_.create_context(nullptr)) {
    lock.unlock();
    log_event(LogLevel::error, "audio.context.new_failed");
    return false;
  }
  if (!client_.connect_core()) {
    lock.unlock();
    log_event(LogLevel::error, "audio.core.connect_failed",
              {{"hint", "is pipewire-server running? check $XDG_RUNTIME_DIR/pipewire-0"}});
    return false;
  }
  resolved_target_.clear();
  capture_sink_ = false;
  std::optional<AudioTarget> target = resolver_.resolve(target_, client_.loop(), client_.core());
  if (!target) return false;
  resolved_target_ = std::move(target->node);
  capture_sink_ = target->capture_sink;

  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Production",
                        PW_KEY_NODE_NAME, kAudioStreamName, nullptr);
  if (props != nullptr && !resolved_target_.empty()) {
    pw_properties_set(props, PW_KEY_TARGET_OBJECT, resolved_target_.c_str());
  }
  if (props != nullptr && capture_sink_) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  // node.dont-reconnect stays unset: with it WirePlumber destroys the
  // stream's node when the target leaves, so it could never come back, and
  // refuses a move. The fallback it links to instead is never recorded (see
  // evaluate_source).
  if (!client_.create_stream(kAudioStreamName, props)) {
    lock.unlock();
    log_event(LogLevel::error, "audio.stream.new_failed");
    return false;
  }
  phase_ = SourcePhase::waiting;
  stream_failed_ = false;
  moved_reported_ = false;
  last_samples_at_ = {};
  // Without the watch the capture records whatever it is linked to, as it
  // did before it had one.
  (void)source_watch_.start(client_.core(), [this] { evaluate_source(Clock::now()); });
  silence_.assign(kSilenceFrames * static_cast<std::size_t>(channels_), 0);
  pw_loop* loop = pw_thread_loop_get_loop(client_.loop());
  fill_timer_ = pw_loop_add_timer(loop, &AudioCapture::on_fill_tick, this);
  if (fill_timer_ != nullptr) {
    timespec period{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kFillTick).count()};
    pw_loop_update_timer(loop, fill_timer_, &period, &period, false);
  }

  std::uint8_t pod_buffer[1024];
  const spa_pod* params[1] = {build_format(pod_buffer, sizeof pod_buffer)};
  // Without PW_STREAM_FLAG_RT_PROCESS the process handler runs on the loop
  // thread, where the callback may lock and block.
  const std::uint32_t flags = PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS;
  const int result = params[0] == nullptr ? -ENOSPC : client_.connect_stream(PW_ID_ANY, flags, params, 1);
  lock.unlock();

  if (result < 0) {
    log_event(LogLevel::error, "audio.stream.connect_failed", {{"errno", -result}, {"target", target_}});
    return false;
  }
  log_event(LogLevel::info, "audio.stream.connect_requested",
            {{"node", resolved_target_.empty() ? std::string("<default>") : resolved_target_},
             {"capture_sink", capture_sink_},
             {"rate", rate_},
             {"channels", channels_}});
  return true;
}

// Builds the pod inside the caller's buffer and returns a pointer into it, so the result lives no
// longer than that buffer. The push and the pop must pair up, because the pop completes the
// object's size.
const spa_pod* AudioCapture::build_format(std::uint8_t* buffer, std::size_t size) const {
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, static_cast<std::uint32_t>(size));
  spa_pod_frame object{};
  spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_audio), SPA_FORMAT_mediaSubtype,
                      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_AUDIO_format, SPA_POD_Id(SPA_AUDIO_FORMAT_S16_LE),
                      SPA_FORMAT_AUDIO_rate, SPA_POD_Int(rate_), SPA_FORMAT_AUDIO_channels, SPA_POD_Int(channels_), 0);
  const auto channel_count = static_cast<std::uint32_t>(channels_);
  // The position array has room for 64 entries, 256 bytes. With more channels the property is left
  // out and the format carries only the channel count.
  if (channel_count <= kMaxPositionedChannels) {
    std::uint32_t positions[kMaxPositionedChannels] = {};  // all SPA_AUDIO_CHANNEL_UNKNOWN
    spa_pod_builder_prop(&builder, SPA_FORMAT_AUDIO_position, 0);
    spa_pod_builder_array(&builder, sizeof(std::uint32_t), SPA_TYPE_Id, channel_count, positions);
  }
  // A builder that ran out of room returns no pod.
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

void AudioCapture::stop() {
  if (client_.has_loop()) {
    LoopLock lock(client_.loop());
    release_source_watch();
  }
  client_.stop();
  streaming_ = false;
}

void AudioCapture::release_source_watch() noexcept {
  if (fill_timer_ != nullptr) {
    pw_loop_destroy_source(pw_thread_loop_get_loop(client_.loop()), fill_timer_);
    fill_timer_ = nullptr;
  }
  source_watch_.stop();
}

void AudioCapture::counters(AudioCaptureCounters& out) const {
  out.buffers_received = buffers_received_.load();
  out.samples_received = samples_received_.load();
  out.process_without_buffer = process_without_buffer_.load();
  out.buffers_empty = buffers_empty_.load();
  out.samples_clipped = samples_clipped_.load();
  out.samples_filled = samples_filled_.load();
}

void AudioCapture::on_state_changed(int old_state, int new_state, const char* error) {
  streaming_ = new_state == PW_STREAM_STATE_STREAMING;
  if (new_state == PW_STREAM_STATE_ERROR) {
    log_event(LogLevel::error, "audio.stream_error", {{"message", error == nullptr ? "" : error}, {"target", target_}});
    stream_failed_ = true;
    evaluate_source(Clock::now());
    return;
  }
  log_event(LogLevel::info, "audio.stream_state",
            {{"from", stream_state_name(old_state)}, {"to", stream_state_name(new_state)}});
}

// A null param means the format was cleared; it is ignored like other param ids, so the last
// negotiated values stay.
void AudioCapture::on_param_changed(std::uint32_t id, const spa_pod* param) {
  if (id != SPA_PARAM_Format || param == nullptr) return;
  std::uint32_t media_type = 0;
  std::uint32_t media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
  if (media_type != SPA_MEDIA_TYPE_audio || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
  spa_audio_info_raw info{};
  if (spa_format_audio_raw_parse(param, &info) < 0 || info.channels > kMaxPositionedChannels) return;
  // The sample format is reported, not checked: only S16LE is offered.
  negotiated_rate_ = static_cast<int>(info.rate);
  negotiated_channels_ = static_cast<int>(info.channels);
  log_event(LogLevel::info, "audio.format_negotiated",
            {{"rate", static_cast<int>(info.rate)},
             {"channels", static_cast<int>(info.channels)},
             {"format", static_cast<int>(info.format)}});
}

void AudioCapture::on_process() {
  pw_stream* stream = client_.stream();
  if (stream == nullptr) return;
  pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
  if (buffer == nullptr) {
    ++process_without_buffer_;
    return;
  }
  const spa_buffer* spa = buffer->buffer;
  if (spa == nullptr || spa->n_datas == 0 || spa->datas == nullptr || spa->datas[0].data == nullptr ||
      spa->datas[0].chunk == nullptr) {
    ++buffers_empty_;
    pw_stream_queue_buffer(stream, buffer);
    return;
  }
  const spa_data& block = spa->datas[0];
  const int negotiated = negotiated_channels_.load();
  const int channels = negotiated >= 1 ? negotiated : channels_;
  const std::size_t frame_bytes = static_cast<std::size_t>(channels) * kBytesPerSample;
  // The chunk comes from the peer: never read past the mapped block.
  const std::size_t offset = std::min<std::size_t>(block.chunk->offset, block.maxsize);
  const std::size_t size = std::min<std::size_t>(block.chunk->size, block.maxsize - offset);
  if (size < frame_bytes) {
    if (size == 0) ++buffers_empty_;
    pw_stream_queue_buffer(stream, buffer);
    return;
  }
  if (phase_ == SourcePhase::waiting) evaluate_source(Clock::now());
  // Samples of another node than the one asked for never reach the track.
  if (!pcm_callback_ || phase_ != SourcePhase::recording) {
    pw_stream_queue_buffer(stream, buffer);
    return;
  }
  last_samples_at_ = Clock::now();
  const auto* samples = reinterpret_cast<const std::int16_t*>(static_cast<const std::uint8_t*>(block.data) + offset);
  const std::size_t frames = size / frame_bytes;
  ++buffers_received_;
  samples_received_ += frames;
  const std::uint64_t clipped = count_clipped_samples(samples, frames * static_cast<std::size_t>(channels));
  if (clipped != 0) samples_clipped_ += clipped;
  try {
    pcm_callback_(samples, frames, channels);
  } catch (...) {
    // The callback's own failure; the stream goes on.
  }
  pw_stream_queue_buffer(stream, buffer);
}

// A session manager relinks in steps (the old link goes, a new one comes),
// and a node's links go before the node: the phase follows every step, the
// events wait until the step means something.
void AudioCapture::evaluate_source(Clock::time_point now) {
  std::optional<AudioSourceNode> source;
  bool asked = false;
  if (stream_failed_) {
    asked = false;
  } else if (!source_watch_.watching()) {
    asked = true;
  } else {
    pw_stream* stream = client_.stream();
    const std::uint32_t own = stream == nullptr ? SPA_ID_INVALID : pw_stream_get_node_id(stream);
    if (own != SPA_ID_INVALID) source = source_watch_.linked_into(own);
    asked = source && (resolved_target_.empty() || source->name == resolved_target_);
  }

  switch (phase_) {
    case SourcePhase::waiting:
      if (asked) {
        remember_source(source);
        phase_ = SourcePhase::recording;
      } else if (source) {
        // Linked elsewhere from the start: silence from now on, and nothing
        // was lost that could be reported.
        begin_outage(now);
        lost_reported_ = true;
        report_moved(*source);
      }
      return;
    case SourcePhase::recording:
      if (asked) {
        remember_source(source);
        return;
      }
      begin_outage(now);
      break;
    case SourcePhase::lost: break;
  }

  const bool foreign = source && !asked;
  if (!lost_reported_ && (stream_failed_ || asked || foreign || now - lost_at_ >= kLossSettle)) report_lost();
  if (foreign && (!moved_reported_ || moved_reported_id_ != source->id)) report_moved(*source);
  if (asked) {
    report_restored(now);
    remember_source(source);
    phase_ = SourcePhase::recording;
    moved_reported_ = false;
  }
}

void AudioCapture::begin_outage(Clock::time_point now) {
  phase_ = SourcePhase::lost;
  lost_at_ = now;
  fill_origin_ = last_samples_at_ == Clock::time_point{} ? now : last_samples_at_;
  fill_cursor_ = 0;
  outage_filled_ = 0;
  lost_reported_ = false;
  moved_reported_ = false;
}

void AudioCapture::remember_source(const std::optional<AudioSourceNode>& source) {
  if (!source) {
    if (recorded_node_name_.empty()) recorded_node_name_ = resolved_target_;
    return;
  }
  if (recorded_node_id_ == source->id && recorded_node_name_ == source->name) return;
  recorded_node_id_ = source->id;
  recorded_node_name_.assign(source->name);
}

void AudioCapture::report_lost() {
  lost_reported_ = true;
  const char* reason = "link_gone";
  if (stream_failed_) {
    reason = "stream_error";
  } else if (source_watch_.watching() && !source_watch_.has_node(recorded_node_id_)) {
    reason = "node_removed";
  }
  log_event(
      LogLevel::warn, "audio.source_lost",
      {{"target", target_}, {"node_id", recorded_node_id_}, {"node_name", recorded_node_name_}, {"reason", reason}});
}

void AudioCapture::report_moved(const AudioSourceNode& source) {
  moved_reported_ = true;
  moved_reported_id_ = source.id;
  log_event(LogLevel::warn, "audio.source_moved",
            {{"target", target_},
             {"asked_node_id", recorded_node_id_},
             {"asked_node_name", resolved_target_},
             {"node_id", source.id},
             {"node_name", std::string(source.name)},
             {"following", false}});
}

void AudioCapture::report_restored(Clock::time_point now) {
  fill_silence(now);
  pw_stream* stream = client_.stream();
  const std::uint32_t own = stream == nullptr ? SPA_ID_INVALID : pw_stream_get_node_id(stream);
  const std::optional<AudioSourceNode> source = source_watch_.linked_into(own);
  log_event(LogLevel::info, "audio.source_restored",
            {{"target", target_},
             {"node_id", source ? source->id : recorded_node_id_},
             {"node_name", source ? std::string(source->name) : recorded_node_name_},
             {"gone_ms", elapsed_ms(fill_origin_, now)},
             {"samples_filled", outage_filled_}});
}

// Silence for the real time since the last samples, on the time the loop
// sees. A loop that was blocked (a reader that stalled the output) comes
// back with more due than one tick's worth: that stretch is left out, as the
// stall leaves out the samples it held up, and the encoder's timeline counts
// the gap. Filling it would hand the reader old silence all at once.
void AudioCapture::fill_silence(Clock::time_point now) {
  if (!pcm_callback_ || silence_.empty()) return;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - fill_origin_).count();
  if (micros <= 0) return;
  const auto due = static_cast<std::uint64_t>(micros) * static_cast<std::uint64_t>(rate_) / 1000000u;
  if (due <= fill_cursor_) return;
  std::uint64_t missing = due - fill_cursor_;
  fill_cursor_ = due;
  // A tick late by more than the encoder's tolerance (100 ms) is a stall.
  if (missing > static_cast<std::uint64_t>(rate_) / 10u) return;
  while (missing > 0) {
    const std::size_t frames = static_cast<std::size_t>(std::min<std::uint64_t>(missing, kSilenceFrames));
    try {
      pcm_callback_(silence_.data(), frames, channels_);
    } catch (...) {
      // The callback's own failure; the fill goes on.
    }
    missing -= frames;
    outage_filled_ += frames;
    samples_filled_ += frames;
  }
}

void AudioCapture::on_fill_tick(void* data, std::uint64_t /*expirations*/) {
  auto* self = static_cast<AudioCapture*>(data);
  if (self->phase_ != SourcePhase::lost) return;
  const Clock::time_point now = Clock::now();
  self->evaluate_source(now);
  if (self->phase_ == SourcePhase::lost) self->fill_silence(now);
}

}  // namespace zel

#include "audio/audio_capture.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <utility>

#include "audio/pcm_samples.h"
#include "log/event_log.h"

namespace zel {
namespace {

constexpr std::uint32_t kMaxPositionedChannels = SPA_AUDIO_MAX_CHANNELS;  // 64
constexpr std::size_t kBytesPerSample = sizeof(std::int16_t);

}  // namespace

// PipeWire keeps pointers to the events table and the hook until the stream
// is gone, so both live on the heap, owned by the capture.
struct AudioCapture::StreamListener {
  pw_stream_events events{};
  spa_hook hook{};
};

// Trampolines from PipeWire's C callbacks into the capture.
struct AudioStreamHandlers {
  static void state_changed(void* data, pw_stream_state old_state, pw_stream_state new_state, const char* error) {
    static_cast<AudioCapture*>(data)->on_state_changed(old_state, new_state, error);
  }
  static void param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    static_cast<AudioCapture*>(data)->on_param_changed(id, param);
  }
  static void process(void* data) { static_cast<AudioCapture*>(data)->on_process(); }
};

void AudioCapture::ListenerDeleter::operator()(StreamListener* listener) const { delete listener; }

AudioCapture::~AudioCapture() {
  stop();
  listener_.reset();
  pcm_callback_ = nullptr;
}

void AudioCapture::set_pcm_callback(PcmCallback callback) { pcm_callback_ = std::move(callback); }

bool AudioCapture::connect(const AudioCaptureConfig& config) {
  if (thread_loop_) {
    log_event(LogLevel::error, "audio.connect.already_connected");
    return false;
  }
  stopping_ = false;
  target_ = config.target;
  rate_ = config.rate < 1 ? 48000 : config.rate;
  channels_ = config.channels < 1 ? 2 : config.channels;

  pw_init(nullptr, nullptr);
  thread_loop_.reset(pw_thread_loop_new("zel-audio-loop", nullptr));
  if (!thread_loop_) {
    log_event(LogLevel::error, "audio.thread_loop.new_failed");
    return false;
  }
  const int started = pw_thread_loop_start(thread_loop_.get());
  if (started < 0) {
    log_event(LogLevel::error, "audio.thread_loop.start_failed", {{"errno", -started}});
    return false;
  }
  loop_started_ = true;

  LoopLock lock(thread_loop_.get());
  context_.reset(pw_context_new(pw_thread_loop_get_loop(thread_loop_.get()), nullptr, 0));
  if (!context_) {
    lock.unlock();
    log_event(LogLevel::error, "audio.context.new_failed");
    return false;
  }
  core_.reset(pw_context_connect(context_.get(), nullptr, 0));
  if (!core_) {
    lock.unlock();
    log_event(LogLevel::error, "audio.core.connect_failed",
              {{"hint", "is pipewire-server running? check $XDG_RUNTIME_DIR/pipewire-0"}});
    return false;
  }
  if (!resolve_target()) return false;

  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_NAME, kAudioStreamName,
                                           nullptr);
  if (props != nullptr && !resolved_target_.empty()) {
    pw_properties_set(props, PW_KEY_TARGET_OBJECT, resolved_target_.c_str());
  }
  if (props != nullptr && capture_sink_) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  stream_.reset(pw_stream_new(core_.get(), kAudioStreamName, props));  // takes props, even on failure
  if (!stream_) {
    lock.unlock();
    log_event(LogLevel::error, "audio.stream.new_failed");
    return false;
  }

  listener_.reset(new StreamListener);
  listener_->events.version = 2;
  listener_->events.state_changed = &AudioStreamHandlers::state_changed;
  listener_->events.param_changed = &AudioStreamHandlers::param_changed;
  listener_->events.process = &AudioStreamHandlers::process;
  pw_stream_add_listener(stream_.get(), &listener_->hook, &listener_->events, this);

  std::uint8_t pod_buffer[1024];
  const spa_pod* params[1] = {build_format(pod_buffer, sizeof pod_buffer)};
  // Without PW_STREAM_FLAG_RT_PROCESS the process handler runs on the loop
  // thread, where the callback may lock and block.
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  const int result = params[0] == nullptr
                         ? -ENOSPC
                         : pw_stream_connect(stream_.get(), PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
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

const spa_pod* AudioCapture::build_format(std::uint8_t* buffer, std::size_t size) const {
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, static_cast<std::uint32_t>(size));
  spa_pod_frame object{};
  spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&builder,
                      SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_audio),
                      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                      SPA_FORMAT_AUDIO_format, SPA_POD_Id(SPA_AUDIO_FORMAT_S16_LE),
                      SPA_FORMAT_AUDIO_rate, SPA_POD_Int(rate_),
                      SPA_FORMAT_AUDIO_channels, SPA_POD_Int(channels_), 0);
  const auto channel_count = static_cast<std::uint32_t>(channels_);
  if (channel_count <= kMaxPositionedChannels) {
    std::uint32_t positions[kMaxPositionedChannels] = {};  // all SPA_AUDIO_CHANNEL_UNKNOWN
    spa_pod_builder_prop(&builder, SPA_FORMAT_AUDIO_position, 0);
    spa_pod_builder_array(&builder, sizeof(std::uint32_t), SPA_TYPE_Id, channel_count, positions);
  }
  // A builder that ran out of room returns no pod.
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

void AudioCapture::stop() {
  // The loop thread first: a process call it has already queued would
  // otherwise run on a stream destroyed under it. Once it is joined (or if
  // it never ran) nothing else touches these. PipeWire may still run such a
  // call on this thread while the stream disconnects: it finds stopping_ set.
  stopping_ = true;
  if (thread_loop_ && loop_started_) {
    pw_thread_loop_stop(thread_loop_.get());
    loop_started_ = false;
  }
  if (stream_) pw_stream_disconnect(stream_.get());
  stream_.reset();
  core_.reset();
  context_.reset();
  thread_loop_.reset();
  listener_.reset();
  streaming_ = false;
}

void AudioCapture::counters(AudioCaptureCounters& out) const {
  out.buffers_received = buffers_received_.load();
  out.samples_received = samples_received_.load();
  out.process_without_buffer = process_without_buffer_.load();
  out.buffers_empty = buffers_empty_.load();
  out.samples_clipped = samples_clipped_.load();
}

void AudioCapture::on_state_changed(int old_state, int new_state, const char* error) {
  state_ = new_state;
  streaming_ = new_state == PW_STREAM_STATE_STREAMING;
  if (new_state == PW_STREAM_STATE_ERROR) {
    log_event(LogLevel::error, "audio.stream_error",
              {{"message", error == nullptr ? "" : error}, {"target", target_}});
    return;
  }
  log_event(LogLevel::info, "audio.stream_state",
            {{"from", pipewire_stream_state_name(old_state)}, {"to", pipewire_stream_state_name(new_state)}});
}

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
  pw_stream* stream = stream_.get();
  if (stream == nullptr || stopping_) return;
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
  if (!pcm_callback_) {
    pw_stream_queue_buffer(stream, buffer);
    return;
  }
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

}  // namespace zel

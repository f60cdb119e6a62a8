/*
 * Sets up a PipeWire capture stream on the caller's thread and consumes it on a loop thread.
 * connect goes through client_ for loop, context, core and stream, with resolver_ turning the
 * requested name into a node before the stream exists. From then on the loop thread runs the
 * handlers: on_param_changed stores the negotiated format, and on_process uses it to cut a buffer
 * into frames for the callback. Counters, format and streaming state cross threads as atomics,
 * while target_, channels_ and pcm_callback_ are plain members that must be set before the loop
 * thread reads them. stop joins that thread before the PipeWire objects go.
 */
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
  // Written before the loop thread starts and left alone while a loop exists, so the handlers can
  // read target_ and channels_ without a lock.
  target_ = config.target;
  rate_ = config.rate < 1 ? 48000 : config.rate;
  channels_ = config.channels < 1 ? 2 : config.channels;

  if (!client_.create_loop("zel-audio-loop")) {
    log_event(LogLevel::error, "audio.thread_loop.new_failed");
    return false;
  }
  // The loop must already run when the target is resolved below: the resolver sleeps until the
  // loop thread delivers the daemon's answer.
  const int started = client_.start_loop();
  if (started < 0) {
    log_event(LogLevel::error, "audio.thread_loop.start_failed", {{"errno", -started}});
    return false;
  }

  // From here on the loop thread is live, so context, core and stream are touched only under its
  // lock. A return without an explicit unlock relies on the guard's destructor.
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
  // Cleared before the lookup, so that a name which fails to resolve does not leave the node of an
  // earlier connect in place.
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
  // The new stream takes ownership of props, so they are not freed here on either outcome.
  if (!client_.create_stream(kAudioStreamName, props)) {
    lock.unlock();
    log_event(LogLevel::error, "audio.stream.new_failed");
    return false;
  }

  // The format pod is built in place and params[0] points into this array, so the array has to
  // stay in scope until connect_stream has returned.
  std::uint8_t pod_buffer[1024];
  const spa_pod* params[1] = {build_format(pod_buffer, sizeof pod_buffer)};
  // Without PW_STREAM_FLAG_RT_PROCESS the process handler runs on the loop
  // thread, where the callback may lock and block.
  const std::uint32_t flags = PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS;
  // A format that did not fit the buffer is turned into -ENOSPC and shares the error path of a
  // refused connect.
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
  client_.stop();
  streaming_ = false;
}

// The loads are separate, so the result is not one snapshot: on_process raises buffers_received_
// before samples_received_, and a read in between sees a buffer whose frames are not yet added.
void AudioCapture::counters(AudioCaptureCounters& out) const {
  out.buffers_received = buffers_received_.load();
  out.samples_received = samples_received_.load();
  out.process_without_buffer = process_without_buffer_.load();
  out.buffers_empty = buffers_empty_.load();
  out.samples_clipped = samples_clipped_.load();
}

// Runs on the loop thread, and also on the thread calling stop, when the stream is disconnected
// there. Any state other than STREAMING, errors included, clears the flag.
void AudioCapture::on_state_changed(int old_state, int new_state, const char* error) {
  streaming_ = new_state == PW_STREAM_STATE_STREAMING;
  if (new_state == PW_STREAM_STATE_ERROR) {
    log_event(LogLevel::error, "audio.stream_error", {{"message", error == nullptr ? "" : error}, {"target", target_}});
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

// Takes one buffer per call. Once dequeued, it has to be queued again on every path, or the stream
// would run out of buffers.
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
  // Until a format has been stored the negotiated count is 0, and the requested count stands in.
  // The result is at least 1, which keeps the division by frame_bytes valid.
  const int channels = negotiated >= 1 ? negotiated : channels_;
  const std::size_t frame_bytes = static_cast<std::size_t>(channels) * kBytesPerSample;
  // The chunk comes from the peer: never read past the mapped block.
  const std::size_t offset = std::min<std::size_t>(block.chunk->offset, block.maxsize);
  // The offset is clamped first, so this subtraction cannot wrap. With maxsize 4096, offset 4000
  // and chunk size 200, 96 bytes remain, or 24 stereo frames.
  const std::size_t size = std::min<std::size_t>(block.chunk->size, block.maxsize - offset);
  // Less than one frame is dropped; only a size of exactly 0 counts as an empty buffer.
  if (size < frame_bytes) {
    if (size == 0) ++buffers_empty_;
    pw_stream_queue_buffer(stream, buffer);
    return;
  }
  // Checked ahead of the counters, so buffers nobody receives are not counted as received.
  if (!pcm_callback_) {
    pw_stream_queue_buffer(stream, buffer);
    return;
  }
  const auto* samples = reinterpret_cast<const std::int16_t*>(static_cast<const std::uint8_t*>(block.data) + offset);
  // Rounds down: 4098 bytes of stereo give 1024 frames, and the last 2 bytes are not passed on.
  const std::size_t frames = size / frame_bytes;
  ++buffers_received_;
  samples_received_ += frames;
  const std::uint64_t clipped = count_clipped_samples(samples, frames * static_cast<std::size_t>(channels));
  if (clipped != 0) samples_clipped_ += clipped;
  // The caller is PipeWire's C code, which an exception must not unwind through. Catching it here
  // also ensures that the buffer is queued again below.
  try {
    pcm_callback_(samples, frames, channels);
  } catch (...) {
    // The callback's own failure; the stream goes on.
  }
  // Only after the callback, since samples points into this buffer and PipeWire may refill it once
  // it is queued.
  pw_stream_queue_buffer(stream, buffer);
}

}  // namespace zel

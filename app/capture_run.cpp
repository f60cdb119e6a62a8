#include "app/capture_run.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "app/audio_overload.h"
#include "app/capture_session.h"
#include "app/first_frame_watch.h"
#include "app/reader_stall_watch.h"
#include "audio/aac_encoder.h"
#include "audio/audio_capture.h"
#include "base/stop_signal.h"
#include "encode/h264_encoder.h"
#include "encode/media_clock.h"
#include "encode/snapshot_schedule.h"
#include "log/event_log.h"
#include "output/access_unit_framing.h"
#include "output/fifo_writer.h"
#include "output/ts_muxer.h"
#include "session/compositor.h"
#include "session/mutter_client.h"
#include "session/portal_client.h"
#include "video/pipewire_consumer.h"

namespace zel {
namespace {

constexpr int kFifoReaderTimeoutSec = 10;
// Owner only: the pipe carries the picture of the user's screen and, with audio, its sound.
constexpr mode_t kFifoMode = 0600;

// Raw form: each access unit's delimiter goes out at the end of the one
// before (see AccessUnitFraming). Touched only by the video packet callback,
// under the encoder's mutex, and by the shutdown before the last packet.
struct RawFraming {
  AccessUnitFraming framing;
  bool delimiter_sent = false;  // the FIFO's reader got the one the last write ended with
  bool closing = false;         // the next packet ends the stream
  // A write that ends with a delimiter leaves room in the pipe for the frame
  // that completes it at the stop, even when the reader stops reading: a
  // repeat, as large as a keyframe at worst.
  std::size_t largest_keyframe = 0;
  std::size_t room_for_closing() const noexcept { return largest_keyframe + 4096; }
};

// Steady-clock nanoseconds of the first frame the pacer delivered (0 until
// then), and of the stop of the frame source.
struct FramePeriodSpan {
  std::atomic<std::int64_t> first_ns{0};
  std::atomic<std::int64_t> end_ns{0};

  static std::int64_t ns(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  }
  void note_delivery() {
    if (first_ns.load(std::memory_order_relaxed) != 0) return;
    std::int64_t none = 0;
    first_ns.compare_exchange_strong(none, ns(std::chrono::steady_clock::now()));
  }
  // Periods begun from the first frame up to now or the stop.
  std::uint64_t periods(int fps) const {
    const std::int64_t first = first_ns.load();
    if (first == 0) return 0;
    const std::int64_t end = end_ns.load();
    const std::int64_t until = end != 0 ? end : ns(std::chrono::steady_clock::now());
    return until < first ? 1 : frame_periods_waited(std::chrono::nanoseconds(until - first), fps) + 1;
  }
};

// The objects of one run, destroyed in the order the pipeline needs:
// consumer first (no more frames), then the session, then the outputs and
// the audio chain, the video encoder last.
struct CapturePipeline {
  MediaClock clock;
  std::unique_ptr<H264Encoder> encoder;
  std::unique_ptr<FifoWriter> fifo;
  std::unique_ptr<AacEncoder> aac;
  std::unique_ptr<TsMuxer> muxer;
  std::unique_ptr<AudioCapture> audio;
  std::unique_ptr<PortalClient> portal;
  std::unique_ptr<MutterClient> mutter;
  std::unique_ptr<PipewireConsumer> consumer;
  SnapshotSchedule snapshot_schedule{1};
  int fps = 1;
  // Frames the pacer could not encode while a video write waited for the
  // output (a full pipe, or the wait for a new reader).
  std::unique_ptr<OutputWaitPeriods> output_waits;
  // Deliveries the encoder was not given: a frame without a size, or one
  // whose input format the encoder refused.
  std::atomic<std::uint64_t> frames_dropped_bad_input{0};
  // Frames the stop adds: the one that completes the raw stream's last
  // access unit, and the one that makes the video track end with the audio.
  std::atomic<std::uint64_t> closing_frames{0};
  FramePeriodSpan period_span;
  // What became of every encoded frame on its way to the FIFO.
  FrameWriteCounters frame_writes;
  // The media clock's ticks before the first video frame: with audio the
  // clock starts before the screen cast has sent anything, and the video
  // track begins that many frame periods into the stream. -1 before it.
  std::atomic<std::int64_t> first_video_pts{-1};
  RawFraming raw_framing;

  ~CapturePipeline() {
    // A start-up failure after the audio capture connected leaves its loop
    // thread pushing packets into the muxer: stop it before the muxer goes.
    if (audio) audio->stop();
    // The frame callbacks hold a raw pointer to the encoder, so their source goes first.
    consumer.reset();
    mutter.reset();
    portal.reset();
    // Goes before the FIFO and the AAC encoder, since it was given pointers into both.
    muxer.reset();
    // Its PCM callback points at the AAC encoder, which therefore has to outlive it.
    audio.reset();
    aac.reset();
    fifo.reset();
    // Last, because the reopen hooks of the FIFO and the muxer call request_keyframe on it.
    encoder.reset();
  }
};

// Audio the muxer dropped while no reader was there is as lost as a gap.
std::uint64_t muxer_audio_samples_dropped(const CapturePipeline& pipeline) {
  if (pipeline.muxer == nullptr) return 0;
  MuxCounters mux;
  pipeline.muxer->counters(mux);
  return mux.audio_samples_dropped;
}

// capture.stats while streaming, or with the run's length the account of
// the whole run, capture.totals: the same counters, read now.
void report_counters(const CapturePipeline& pipeline, AudioOverloadCheck* overload,
                     std::optional<std::chrono::steady_clock::duration> run) {
  const ConsumerStats video = pipeline.consumer->stats();
  const EncoderStats encoded = pipeline.encoder->stats();
  LogFields fields = {
      {"state", pipeline.consumer->state_name()},
      {"frames_received", video.frames_received},
      {"frames_dropped_no_buffer", video.frames_dropped_no_buffer},
      {"frames_dropped_throttle", video.frames_dropped_throttle},
      {"keepalive_emitted", video.keepalive_emitted},
      {"motion_frames", video.motion_frames},
      {"bytes_received", video.bytes_received},
      {"frames_encoded", encoded.frames_encoded},
      {"frames_dropped_encode", encoded.frames_dropped_encode},
      {"frames_dropped_pacer_behind", video.frames_dropped_pacer_behind},
      {"packets_emitted", encoded.packets_emitted},
      {"bytes_emitted", encoded.bytes_emitted},
      {"keyframes_emitted", encoded.keyframes_emitted},
      {"frame_periods", pipeline.period_span.periods(pipeline.fps) + pipeline.closing_frames.load()},
      {"frames_dropped_bad_input", pipeline.frames_dropped_bad_input.load()},
  };
  if (pipeline.fifo != nullptr) {
    FifoCounters counters;
    pipeline.fifo->counters(counters);
    fields["fifo_bytes_written"] = counters.bytes_written;
    fields["fifo_writes_succeeded"] = counters.writes_succeeded;
    fields["fifo_writes_failed"] = counters.writes_failed;
    fields["fifo_reopens"] = counters.reopens;
    fields["frames_dropped_output_blocked"] = pipeline.output_waits->count(std::chrono::steady_clock::now());
    const FrameWriteCounters& frames = pipeline.frame_writes;
    fields["frames_written"] = frames.written.load();
    fields["frames_unwritten_no_reader"] = frames.no_reader.load();
    fields["frames_unwritten_stalled_reader"] = frames.stalled_reader.load();
    fields["frames_unwritten_keyframe_wait"] = frames.keyframe_wait.load();
    fields["frames_unwritten_failed"] = frames.failed.load();
  }
  if (pipeline.audio != nullptr && pipeline.aac != nullptr) {
    AudioCaptureCounters captured;
    pipeline.audio->counters(captured);
    fields["audio_buffers_received"] = captured.buffers_received;
    fields["audio_samples_received"] = captured.samples_received;
    fields["audio_samples_clipped"] = captured.samples_clipped;
    AacEncoderCounters aac;
    pipeline.aac->counters(aac);
    fields["audio_packets_emitted"] = aac.packets_emitted;
    fields["audio_bytes_emitted"] = aac.bytes_emitted;
    fields["audio_pts_resyncs"] = aac.pts_resyncs;
    fields["audio_samples_lost"] =
        aac.samples_skipped + captured.samples_filled + muxer_audio_samples_dropped(pipeline);
  }
  if (pipeline.muxer != nullptr) {
    MuxCounters mux;
    pipeline.muxer->counters(mux);
    fields["mux_video_packets"] = mux.video_packets;
    fields["mux_audio_packets"] = mux.audio_packets;
    fields["mux_bytes_written"] = mux.bytes_written;
    fields["mux_write_errors"] = mux.write_errors;
    fields["mux_corrected_non_monotonic"] = mux.corrected_non_monotonic;
    fields["mux_reopens"] = mux.reopens;
    const std::int64_t first_pts = pipeline.first_video_pts.load();
    fields["video_periods_before_first_frame"] = static_cast<std::uint64_t>(first_pts > 0 ? first_pts : 0);
  }
  if (!run) {
    if (overload != nullptr && fields.contains("audio_samples_received")) {
      const auto received = fields.at("audio_samples_received").get<std::uint64_t>();
      const auto clipped = fields.at("audio_samples_clipped").get<std::uint64_t>();
      if (const auto loud = overload->update(received, clipped)) {
        log_event(LogLevel::warn, "audio.input_overloaded",
                  {{"clipped_samples", loud->clipped_samples},
                   {"total_samples", loud->total_samples},
                   {"percent", loud->percent},
                   {"hint", "уровень входа слишком высок — уменьшить чувствительность"}});
      }
    }
    log_event(LogLevel::info, "capture.stats", fields);
    return;
  }
  fields["run_ms"] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*run).count());
  log_event(LogLevel::info, "capture.totals", fields);
}

// Which of the three signs of an ended screen cast came, if any: the portal's
// or Mutter's Closed signal on the session, or the stream's node removed.
const char* source_end_reason(CapturePipeline& pipeline) {
  // The order settles which reason is reported when several signs come together: a closed session
  // is named before a removed node.
  if (pipeline.portal && pipeline.portal->session_closed()) return "portal_session_closed";
  if (pipeline.mutter && pipeline.mutter->session_closed()) return "mutter_session_closed";
  if (pipeline.consumer->node_removed()) return "node_removed";
  return nullptr;
}

OutputLosses output_losses(const CapturePipeline& pipeline, std::chrono::steady_clock::time_point at) {
  OutputLosses losses;
  losses.frames_dropped_output_blocked = pipeline.output_waits->count(at);
  if (pipeline.aac != nullptr) {
    AacEncoderCounters aac;
    pipeline.aac->counters(aac);
    AudioCaptureCounters captured;
    if (pipeline.audio != nullptr) pipeline.audio->counters(captured);
    // The silence written while the node was gone is as lost as a gap.
    losses.audio_samples_lost = aac.samples_skipped + captured.samples_filled + muxer_audio_samples_dropped(pipeline);
  }
  return losses;
}

// Returns the reason when the screen cast ended, nullptr after a
// termination signal.
const char* run_main_loop(CapturePipeline& pipeline, const CliOptions& options, std::chrono::milliseconds stats_period,
                          FirstFrameWatch& first_frame) {
  AudioOverloadCheck overload;
  std::optional<ReaderStallWatch> stall_watch;
  if (pipeline.fifo != nullptr) {
    stall_watch.emplace(*pipeline.fifo, options.fifo.value_or(""),
                        [&pipeline](std::chrono::steady_clock::time_point at) { return output_losses(pipeline, at); });
  }
  auto last_report = std::chrono::steady_clock::now();
  while (!stop_requested()) {
    // One sleep; a signal cuts it short and the loop looks at the flag again.
    const timespec pause{0, 100 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
    if (stop_requested()) break;
    if (const char* reason = source_end_reason(pipeline)) return reason;
    const auto now = std::chrono::steady_clock::now();
    if (stall_watch) stall_watch->poll(now);
    first_frame.poll(now, pipeline.consumer->state_name(), pipeline.consumer->stats().frames_received);
    if (now - last_report <= stats_period) continue;
    report_counters(pipeline, &overload, std::nullopt);
    last_report = now;
  }
  return nullptr;
}

PacketCallback make_video_packet_callback(CapturePipeline& pipeline, const CliOptions& options) {
  FifoWriter* fifo = pipeline.fifo.get();
  TsMuxer* muxer = pipeline.muxer.get();
  H264Encoder* encoder = pipeline.encoder.get();
  SnapshotSchedule* schedule = &pipeline.snapshot_schedule;
  OutputWaitPeriods* waits = pipeline.output_waits.get();
  FrameWriteCounters* frames = &pipeline.frame_writes;
  const std::string snapshot_path = options.snapshot_path.value_or("");
  RawFraming* raw = &pipeline.raw_framing;
  std::atomic<std::int64_t>* first_pts = &pipeline.first_video_pts;
  return [fifo, muxer, encoder, schedule, waits, frames, snapshot_path, raw, first_pts](
             const unsigned char* data, std::size_t size, std::int64_t pts, std::int64_t dts, bool keyframe) {
    if (first_pts->load(std::memory_order_relaxed) < 0) first_pts->store(pts);
    // The pacer delivers nothing while this thread waits: each frame
    // period of the wait is a frame never encoded.
    if (waits != nullptr) waits->begin(std::chrono::steady_clock::now());
    if (muxer != nullptr) {
      (void)muxer->write_video(data, size, pts, dts, keyframe);
    } else if (fifo != nullptr) {
      if (keyframe) raw->largest_keyframe = std::max(raw->largest_keyframe, size);
      // A failed write is one the reader did not get whole (it left, or a
      // new one came during it): the next reader has no delimiter yet.
      const std::span<const std::uint8_t> bytes = raw->framing.frame(data, size, !raw->delimiter_sent, raw->closing);
      const WriteOutcome outcome =
          fifo->write_whole(bytes.data(), bytes.size(), raw->closing ? 0 : raw->room_for_closing());
      frames->count(outcome, 1);
      // A reader that did not read still holds the delimiter the last write
      // ended with: the closing frame completes it (a decoder takes the
      // frame dropped here as lost and shows the one before).
      if (outcome != WriteOutcome::stalled_reader) {
        raw->delimiter_sent = outcome == WriteOutcome::written && !raw->closing;
      }
    }
    if (waits != nullptr) waits->end(std::chrono::steady_clock::now());
    if (!snapshot_path.empty() && schedule->due_on_packet()) (void)encoder->write_snapshot(snapshot_path);
    if (keyframe) {
      log_event(LogLevel::info, "encoder.keyframe",
                {{"size", static_cast<std::uint64_t>(size)}, {"pts", pts}, {"dts", dts}});
    }
  };
}

// With both stopped, the tracks end up to a video frame period apart: the
// last frame's period may end before the stop or after it. One more copy of
// the last picture covers audio that ran longer; silence up to the video's
// end covers audio that ran shorter. The two then end within one AAC frame.
void end_tracks_together(CapturePipeline& pipeline, int fps) {
  if (fps < 1) return;
  const std::int64_t rate = pipeline.aac->sample_rate();
  std::optional<std::int64_t> video_end = pipeline.encoder->end_pts();
  const std::optional<std::int64_t> audio_end = pipeline.aac->end_pts();
  if (!video_end || !audio_end) return;
  if (*audio_end - *video_end * rate / fps > pipeline.aac->frame_size()) {
    // A frame the stop adds, as the raw form's closing frame is.
    pipeline.closing_frames.fetch_add(1);
    if (pipeline.encoder->encode_repeat()) video_end = pipeline.encoder->end_pts();
  }
  if (video_end) (void)pipeline.aac->pad_to(*video_end * rate / fps);
}

// Audio encoder, muxer and audio capture (steps that fail with
// audio_or_muxer_setup_failed).
bool set_up_audio_and_muxer(CapturePipeline& pipeline, const CliOptions& options) {
  const bool with_audio = options.audio_source || options.audio_mic;
  if (with_audio) {
    if (options.audio_source && options.audio_mic) {
      log_event(LogLevel::warn, "capture.audio_two_sources_unsupported",
                {{"using", *options.audio_source}, {"ignored", *options.audio_mic}});
    }
    pipeline.aac = std::make_unique<AacEncoder>();
    AacEncoderConfig aac_config;
    aac_config.sample_rate = 48000;
    aac_config.channels = 1;
    aac_config.bitrate_kbps = options.audio_bitrate_kbps;
    if (!pipeline.aac->init(aac_config, &pipeline.clock)) {
      log_event(LogLevel::error, "capture.audio_encoder_init_failed");
      return false;
    }
  }

  if (options.container == "mpegts") {
    pipeline.muxer = std::make_unique<TsMuxer>();
    TsMuxerConfig mux_config;
    mux_config.fifo = pipeline.fifo.get();
    mux_config.frames = &pipeline.frame_writes;
    mux_config.fps = options.fps;
    mux_config.width = options.width;
    mux_config.height = options.height;
    if (pipeline.aac) {
      mux_config.audio_sample_rate = pipeline.aac->sample_rate();
      mux_config.audio_channels = pipeline.aac->channels();
      mux_config.audio_extradata = pipeline.aac->extradata();
      mux_config.audio_extradata_size = pipeline.aac->extradata_size();
    } else {
      mux_config.audio_sample_rate = 0;
      mux_config.audio_channels = 1;
    }
    H264Encoder* encoder = pipeline.encoder.get();
    pipeline.muxer->set_on_reopened([encoder] { encoder->request_keyframe(); });
    if (!pipeline.muxer->open(mux_config)) {
      log_event(LogLevel::error, "capture.muxer_open_failed");
      return false;
    }
    if (pipeline.aac) {
      TsMuxer* muxer = pipeline.muxer.get();
      pipeline.aac->set_packet_callback(
          [muxer](const std::uint8_t* data, std::size_t size, std::int64_t pts, std::int64_t duration) {
            (void)muxer->write_audio(data, size, pts, duration);
          });
    }
  }

  if (with_audio) {
    pipeline.audio = std::make_unique<AudioCapture>();
    AacEncoder* aac = pipeline.aac.get();
    pipeline.audio->set_pcm_callback([aac](const std::int16_t* samples, std::size_t frames, int channels) {
      (void)aac->push_pcm(samples, frames, channels);
    });
    // Audio sets the origin both encoders count from.
    pipeline.clock.start();
    AudioCaptureConfig capture_config;
    capture_config.target = options.audio_source ? *options.audio_source : *options.audio_mic;
    capture_config.rate = 48000;
    capture_config.channels = 2;
    if (!pipeline.audio->connect(capture_config)) {
      log_event(LogLevel::error, "capture.audio_capture_failed", {{"target", capture_config.target}});
      return false;
    }
  }
  return true;
}

// The video encoder: the outputs get its packets, the stream gives it frames.
bool open_video_encoder(CapturePipeline& pipeline, const CliOptions& options) {
  pipeline.snapshot_schedule = SnapshotSchedule(options.fps);
  pipeline.fps = options.fps;
  pipeline.output_waits = std::make_unique<OutputWaitPeriods>(options.fps);
  pipeline.encoder = std::make_unique<H264Encoder>();
  pipeline.encoder->set_media_clock(&pipeline.clock);
  EncoderConfig encoder_config;
  encoder_config.width = options.width;
  encoder_config.height = options.height;
  encoder_config.fps = options.fps;
  encoder_config.bitrate_kbps = options.bitrate_kbps;
  encoder_config.encoder_name = options.encoder.value_or("libx264");
  if (!pipeline.encoder->init(encoder_config)) {
    log_event(LogLevel::error, "capture.encoder_init_failed");
    return false;
  }
  return true;
}

// The FIFO, once a reader has it open (none without --fifo).
bool open_output(CapturePipeline& pipeline, const CliOptions& options) {
  if (!options.fifo || options.fifo->empty()) {
    log_event(LogLevel::info, "capture.fifo_disabled", {{"reason", "no --fifo argument; packets will be logged-only"}});
    return true;
  }
  pipeline.fifo = std::make_unique<FifoWriter>(*options.fifo);
  if (!pipeline.fifo->open(kFifoReaderTimeoutSec, kFifoMode)) {
    log_event(LogLevel::error, "capture.fifo_open_failed");
    return false;
  }
  H264Encoder* encoder = pipeline.encoder.get();
  pipeline.fifo->set_on_reopen([encoder] { encoder->request_keyframe(); });
  return true;
}

// The screen-cast session with the chosen backend.
std::optional<StreamSource> start_session(CapturePipeline& pipeline, const CliOptions& options, Backend backend,
                                          const CompositorInfo& compositor) {
  if (backend == Backend::mutter) {
    pipeline.mutter = std::make_unique<MutterClient>();
    return mutter_handshake(*pipeline.mutter, options);
  }
  pipeline.portal = std::make_unique<PortalClient>();
  return portal_handshake(*pipeline.portal, options, compositor);
}

// The video consumer on the session's node, its frames going to the encoder.
bool start_stream(CapturePipeline& pipeline, const CliOptions& options, StreamSource& source) {
  pipeline.consumer = std::make_unique<PipewireConsumer>(gate_settings());
  pipeline.consumer->set_target_fps(options.fps);
  H264Encoder* encoder = pipeline.encoder.get();
  FramePeriodSpan* span = &pipeline.period_span;
  std::atomic<std::uint64_t>* bad_input = &pipeline.frames_dropped_bad_input;
  pipeline.consumer->set_frame_callback([encoder, span, bad_input](const void* data, std::size_t size,
                                                                   std::size_t stride, const VideoFormat& format) {
    span->note_delivery();
    if (format.width != 0 && format.height != 0 &&
        encoder->configure_input(format.spa_format, static_cast<int>(format.width), static_cast<int>(format.height))) {
      (void)encoder->encode(data, size, stride);
    } else {
      bad_input->fetch_add(1);
    }
  });
  // A keepalive repeat reuses the picture the encoder converted last.
  pipeline.consumer->set_repeat_callback([encoder, span] {
    span->note_delivery();
    (void)encoder->encode_repeat();
  });
  // The periods a blocked write cost are counted there, not as the pacer's.
  OutputWaitPeriods* waits = pipeline.output_waits.get();
  pipeline.consumer->set_receiver_losses([waits] { return waits->count(std::chrono::steady_clock::now()); });
  const bool connected = source.pipewire_fd
                             ? pipeline.consumer->connect_fd(std::move(source.pipewire_fd), source.node_id)
                             : pipeline.consumer->connect_default(source.node_id);
  if (!connected) {
    log_event(LogLevel::error, "capture.pipewire_connect_failed", {{"node_id", source.node_id}});
    return false;
  }
  return true;
}

// The orderly stop, after capture.stopping: no new frame first, then the
// frames the stop adds, the audio, the encoders' last packets and the outputs.
void stop_in_order(CapturePipeline& pipeline, const CliOptions& options) {
  pipeline.consumer->stop();
  pipeline.period_span.end_ns.store(FramePeriodSpan::ns(std::chrono::steady_clock::now()));
  if (pipeline.raw_framing.delimiter_sent) {
    // The raw stream ends with the delimiter of an access unit that never
    // came: one more copy of the last picture completes it.
    pipeline.raw_framing.closing = true;
    pipeline.closing_frames.fetch_add(1);
    (void)pipeline.encoder->encode_repeat();
  }
  // Audio stops before the video's last frame is known, so that the two
  // tracks can be made to end together.
  if (pipeline.audio) pipeline.audio->stop();
  if (pipeline.aac) end_tracks_together(pipeline, options.fps);
  pipeline.encoder->flush();
  if (pipeline.aac) pipeline.aac->flush();
  if (pipeline.muxer) pipeline.muxer->close();
  if (pipeline.fifo) pipeline.fifo->close();
}

}  // namespace

ExitStatus run_capture(const CliOptions& options, const CaptureRunSettings& settings) {
  const auto run_started = std::chrono::steady_clock::now();
  log_event(LogLevel::info, "capture.start",
            {{"version", kProgramVersion},
             {"width", options.width},
             {"height", options.height},
             {"fps", options.fps},
             {"bitrate_kbps", options.bitrate_kbps},
             {"fifo", options.fifo.value_or("")},
             {"encoder", options.encoder.value_or("auto")}});

  const CompositorInfo compositor = detect_compositor();
  const Backend backend = resolve_backend(options.backend, compositor);
  log_event(LogLevel::info, "capture.backend_resolved",
            {{"requested", std::string(backend_name(options.backend))},
             {"resolved", std::string(backend_name(backend))},
             {"compositor", compositor_name(compositor.type)}});

  // Start-up: the encoder, the FIFO (its reader awaited), audio and the
  // muxer, the encoder's packets wired to them, the session, and last the
  // stream, so that no frame comes before all it goes through exists. A
  // failure returns at once; the pipeline's destructor releases what was
  // made, in its own order.
  CapturePipeline pipeline;
  if (!open_video_encoder(pipeline, options)) return ExitStatus::capture_start_failed;
  if (!open_output(pipeline, options)) return ExitStatus::capture_start_failed;
  if (!set_up_audio_and_muxer(pipeline, options)) return ExitStatus::audio_or_muxer_setup_failed;
  pipeline.encoder->set_packet_callback(make_video_packet_callback(pipeline, options));
  std::optional<StreamSource> source = start_session(pipeline, options, backend, compositor);
  if (!source) return ExitStatus::capture_start_failed;
  if (!start_stream(pipeline, options, *source)) return ExitStatus::capture_start_failed;

  const std::string backend_word(backend_name(backend));
  log_event(LogLevel::info, "capture.streaming", {{"node_id", source->node_id}, {"backend", backend_word}});
  FirstFrameWatch first_frame(backend_word, source->node_id);
  const char* source_ended = run_main_loop(pipeline, options, settings.stats_period, first_frame);

  if (source_ended != nullptr) {
    request_stop();
    log_event(LogLevel::warn, "capture.source_ended", {{"backend", backend_word}, {"reason", source_ended}});
    log_event(LogLevel::info, "capture.stopping", {{"reason", "source_ended"}});
  } else {
    log_event(LogLevel::info, "capture.stopping", {{"reason", "signal"}, {"signo", static_cast<int>(stop_signal)}});
  }
  stop_in_order(pipeline, options);
  report_counters(pipeline, nullptr, std::chrono::steady_clock::now() - run_started);
  log_event(LogLevel::info, "capture.stopped");
  return source_ended != nullptr ? ExitStatus::screencast_ended : ExitStatus::success;
}

}  // namespace zel

// MPEG-TS with AAC audio through the real portal, with the harness's virtual
// speaker (1 kHz tone) and microphone (440 Hz tone).
#include <cmath>
#include <sstream>
#include <thread>

#include "tests/app/capture_fixture.h"

namespace zel::test {
namespace {

const std::set<std::string> kAudioStatsKeys = {
    "audio_buffers_received", "audio_samples_received", "audio_samples_clipped", "audio_packets_emitted",
    "audio_bytes_emitted",    "audio_pts_resyncs",      "audio_samples_lost"};
const std::set<std::string> kMuxStatsKeys = {"mux_video_packets",
                                             "mux_audio_packets",
                                             "mux_bytes_written",
                                             "mux_write_errors",
                                             "mux_corrected_non_monotonic",
                                             "mux_reopens",
                                             "video_periods_before_first_frame"};

// Both fields stay 0 when the track is too short to measure.
struct Tone {
  double frequency = 0;
  double rms = 0;  // of full scale
};

// The decoded audio track's dominant frequency (by zero crossings) and level.
Tone analyse_audio(const std::string& file) {
  const auto r = run_process(
      {"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-map", "0:a", "-f", "s16le", "-ac", "1", "-ar", "48000", "-"});
  const std::size_t count = r.out.size() / 2;
  Tone tone;
  if (count < 48000) return tone;
  const auto* samples = reinterpret_cast<const std::int16_t*>(r.out.data());
  // Skip the encoder's priming and the first half second.
  const std::size_t begin = 24000;
  // The frequency is measured between the first and the last crossing: the
  // track may end on the silence that pads it to the video's end.
  std::size_t crossings = 0;
  std::size_t first_crossing = 0;
  std::size_t last_crossing = 0;
  double energy = 0;
  for (std::size_t i = begin + 1; i < count; ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) {
      if (crossings == 0) first_crossing = i;
      last_crossing = i;
      ++crossings;
    }
    energy += static_cast<double>(samples[i]) * samples[i];
  }
  if (crossings > 1) {
    const double seconds = static_cast<double>(last_crossing - first_crossing) / 48000.0;
    tone.frequency = static_cast<double>(crossings - 1) / 2.0 / seconds;
  }
  tone.rms = std::sqrt(energy / static_cast<double>(count - begin)) / 32768.0;
  return tone;
}

struct PacketTimes {
  double first = -1;
  double second = -1;
  double last = -1;
  std::size_t count = 0;
};

PacketTimes packet_times(const std::string& file, const char* stream) {
  const auto r = run_process({"/usr/bin/ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                              "packet=pts_time", "-of", "csv=p=0", file});
  PacketTimes times;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const double t = std::stod(line);
    if (times.first < 0) {
      times.first = t;
    } else if (times.second < 0) {
      times.second = t;
    }
    times.last = t;
    ++times.count;
  }
  return times;
}

class MpegtsCapture : public CaptureTest {
 protected:
  void expect_av_streams(const std::string& file) {
    const auto streams = probe_streams(file);
    // A failed ASSERT leaves only this helper, not the test that called it; it keeps the indexing
    // below inside the array.
    ASSERT_EQ(streams["streams"].size(), 2u) << streams.dump();
    EXPECT_EQ(streams["streams"][0].value("codec_name", ""), "h264");
    EXPECT_EQ(streams["streams"][1].value("codec_name", ""), "aac");
    EXPECT_EQ(streams["streams"][1].value("sample_rate", ""), "48000");
    EXPECT_EQ(streams["streams"][1].value("channels", 0), 1);
  }
};

TEST_F(MpegtsCapture, SpeakerToneTravelsBesideTheVideoWithoutDrift) {
  make_fifo();
  FifoReader reader(fifo_);
  start({"--container", "mpegts", "--fifo", fifo_, "--audio-source", harness_env("ZEL_HARNESS_SPEAKER") + ".monitor"},
        kOnSway);
  const auto resolved = expect_event("audio.target_resolved");
  EXPECT_EQ(resolved.value("node", ""), harness_env("ZEL_HARNESS_SPEAKER"));
  EXPECT_TRUE(resolved.value("capture_sink", false));
  expect_event("capture.streaming");
  const auto stats = expect_event("capture.stats", 10s);
  EXPECT_EQ(event_fields(stats),
            union_of(union_of(union_of(kFixedStatsKeys, kFifoStatsKeys), kAudioStatsKeys), kMuxStatsKeys));
  EXPECT_EQ(event_fields(stats).size(), 39u);
  EXPECT_GT(stats.value("audio_packets_emitted", 0u), 0u);
  EXPECT_EQ(stats.value("mux_write_errors", 1u), 0u);
  // A minute of capture: audio and video must not drift apart. Video is
  // stamped from the clock; audio follows its sample count, which must keep
  // pace with the clock (never so far behind that the timeline had to jump,
  // never ahead by more than its tolerance).
  const auto last_stats = expect_event("capture.stats", 70s, 11);
  EXPECT_EQ(last_stats.value("audio_pts_resyncs", 1u), 0u) << last_stats.dump();
  EXPECT_EQ(last_stats.value("audio_samples_lost", 1u), 0u) << last_stats.dump();
  EXPECT_EQ(last_stats.value("frames_dropped_output_blocked", 1u), 0u) << "the reader reads all the time";
  const double wall = last_stats.value("ts", 0.0) - stats.value("ts", 0.0);
  const double sampled =
      static_cast<double>(last_stats.value("audio_samples_received", 0u) - stats.value("audio_samples_received", 0u)) /
      48000.0;
  EXPECT_GT(wall, 55.0);
  EXPECT_NEAR(sampled, wall, 0.1);
  stop_and_expect_clean_exit();
  reader.stop();

  const std::string file = write_temp_file(dir_, "av.ts", reader.data());
  expect_av_streams(file);
  const Tone tone = analyse_audio(file);
  EXPECT_NEAR(tone.frequency, 1000.0, 20.0);
  EXPECT_GT(tone.rms, 0.1);
  const PacketTimes video = packet_times(file, "v:0");
  const PacketTimes audio = packet_times(file, "a:0");
  // Both tracks are stamped on one clock, started just before the audio
  // stream connects: audio begins near 0, video once the screen-cast
  // handshake is done. Each first timestamp matches the moment it was taken.
  const double origin = find_event(child_->events(), "audio.stream.connect_requested").value("ts", 0.0);
  double audio_started = 0;
  for (const auto& event : child_->events()) {
    if (event.value("event", "") == "audio.stream_state" && event.value("to", "") == "streaming") {
      audio_started = event.value("ts", 0.0);
      break;
    }
  }
  ASSERT_GT(audio_started, 0.0);
  EXPECT_NEAR(audio.first, audio_started - origin, 0.1);
  const auto first_keyframe = find_event(child_->events(), "encoder.keyframe");
  const double keyframe_seconds = static_cast<double>(first_keyframe.value("pts", 0)) / 10.0;
  EXPECT_NEAR(keyframe_seconds, first_keyframe.value("ts", 0.0) - origin, 0.1 + 0.1);
  EXPECT_NEAR(video.first, keyframe_seconds, 1e-6);
  EXPECT_GT(video.last - video.first, 55.0);
  // In the file, audio timestamps follow the samples without gaps or jumps.
  // From the second packet on: the muxer starts a first packet that the
  // encoder's priming delay put before 0 at 0 instead.
  const double audio_span = audio.last - audio.second;
  EXPECT_NEAR(audio_span, static_cast<double>(audio.count - 2) * 1024.0 / 48000.0, 0.01);
  EXPECT_EQ(run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}).err, "");
}

TEST_F(MpegtsCapture, MicrophoneAndTheChoiceBetweenTwoSources) {
  const struct {
    std::vector<std::string> audio_args;
    double frequency;
    bool warned;
  } cases[] = {
      {{"--audio-mic", harness_env("ZEL_HARNESS_MIC")}, 440.0, false},
      {{"--audio-source", harness_env("ZEL_HARNESS_SPEAKER") + ".monitor", "--audio-mic",
        harness_env("ZEL_HARNESS_MIC")},
       1000.0,
       true},
  };
  for (const auto& c : cases) {
    // The FIFO of the round before is still there, and mkfifo fails on a path that exists.
    std::filesystem::remove(fifo_);
    make_fifo();
    FifoReader reader(fifo_);
    std::vector<std::string> args = {"--container", "mpegts", "--fifo", fifo_};
    args.insert(args.end(), c.audio_args.begin(), c.audio_args.end());
    start(args, kOnSway);
    if (c.warned) {
      const auto warning = expect_event("capture.audio_two_sources_unsupported");
      // Index 1 is the value of --audio-source and index 3 that of --audio-mic. Only the case with
      // warned set has four arguments, so index 3 must stay inside this branch.
      EXPECT_EQ(warning.value("using", ""), c.audio_args[1]);
      EXPECT_EQ(warning.value("ignored", ""), c.audio_args[3]);
    }
    expect_event("capture.streaming");
    std::this_thread::sleep_for(3s);
    stop_and_expect_clean_exit();
    reader.stop();
    const std::string file = write_temp_file(dir_, "mic.ts", reader.data());
    expect_av_streams(file);
    EXPECT_NEAR(analyse_audio(file).frequency, c.frequency, 15.0);
  }
}

TEST_F(MpegtsCapture, SinkNamedWithoutMonitorSuffixIsCapturedWithAWarning) {
  start({"--container", "mpegts", "--fifo", fifo_, "--audio-source", harness_env("ZEL_HARNESS_SPEAKER")}, kOnSway);
  // No reader yet: the audio set-up comes after the FIFO, so open one.
  FifoReader reader(fifo_);
  expect_event("audio.sink_without_monitor_suffix");
  EXPECT_FALSE(expect_event("audio.target_resolved").value("capture_sink", true));
  // The stream asks for the sink node itself, not its monitor; PipeWire
  // links it to the default source instead (the microphone), which is not
  // what was asked for: the helper says so and records silence.
  const auto connect = expect_event("audio.stream.connect_requested");
  EXPECT_EQ(connect.value("node", ""), harness_env("ZEL_HARNESS_SPEAKER"));
  EXPECT_FALSE(connect.value("capture_sink", true));
  const auto moved = expect_event("audio.source_moved");
  EXPECT_EQ(moved.value("asked_node_name", ""), harness_env("ZEL_HARNESS_SPEAKER"));
  EXPECT_NE(moved.value("node_name", ""), harness_env("ZEL_HARNESS_SPEAKER"));
  expect_event("capture.streaming");
  std::this_thread::sleep_for(3s);
  stop_and_expect_clean_exit();
  reader.stop();
  expect_av_streams(write_temp_file(dir_, "sink.ts", reader.data()));
}

TEST_F(MpegtsCapture, BadAudioTargetsFailWithStatus3) {
  // The strings are owned here because some targets are built from temporaries; a const char*
  // would dangle.
  const struct {
    std::string target;
    std::string event;
  } cases[] = {
      {"no_such_node", "audio.target_not_found"},
      {harness_env("ZEL_HARNESS_MIC") + ".monitor", "audio.target_not_a_sink"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(fifo_);
    make_fifo();
    FifoReader reader(fifo_);
    start({"--container", "mpegts", "--fifo", fifo_, "--audio-source", c.target}, kOnSway);
    EXPECT_EQ(child_->wait(20s), 3) << child_->stderr_text();
    const auto failure = find_event(child_->events(), c.event);
    ASSERT_TRUE(failure.is_object()) << child_->stderr_text();
    EXPECT_EQ(failure.value("requested", ""), c.target);
    // The two failures carry different details: an unknown name comes with the list of nodes to
    // choose from, a node of the wrong kind with its media class.
    if (c.event == "audio.target_not_found") {
      const std::string available = failure.value("available", "");
      const std::string mic = harness_env("ZEL_HARNESS_MIC") + " (Audio/Source)";
      const std::string speaker = harness_env("ZEL_HARNESS_SPEAKER") + " (Audio/Sink)";
      EXPECT_NE(available.find(mic), std::string::npos) << available;
      EXPECT_NE(available.find(speaker), std::string::npos) << available;
      // This needs harness names in which the microphone sorts before the speaker.
      EXPECT_LT(available.find(mic), available.find(speaker)) << "names in ascending order";
    } else {
      EXPECT_EQ(failure.value("media_class", ""), "Audio/Source");
    }
    EXPECT_EQ(find_event(child_->events(), "capture.audio_capture_failed").value("target", ""), c.target);
    EXPECT_FALSE(find_event(child_->events(), "capture.streaming").is_object());
  }
}

TEST_F(MpegtsCapture, ANewReaderGetsFreshProgramTablesAndAKeyframe) {
  make_fifo();
  auto first = std::make_unique<FifoReader>(fifo_, 100000);
  start({"--container", "mpegts", "--fifo", fifo_, "--audio-source", harness_env("ZEL_HARNESS_SPEAKER") + ".monitor"},
        kOnSway);
  expect_event("capture.streaming");
  while (!first->finished()) std::this_thread::sleep_for(20ms);
  first.reset();
  expect_event("fifo.write_epipe", 10s);
  std::this_thread::sleep_for(500ms);
  FifoReader second(fifo_);
  expect_event("mux.reopened", 10s);
  expect_event("encoder.force_keyframe", 5s);
  std::this_thread::sleep_for(3s);
  // What one reader change costs in the counters, as the README tells it.
  const auto stats = expect_event("capture.stats", 10s, count_events(child_->events(), "capture.stats"));
  EXPECT_EQ(stats.value("mux_write_errors", 0u), 1u) << stats.dump();
  EXPECT_EQ(stats.value("fifo_writes_failed", 0u), 1u) << stats.dump();
  EXPECT_EQ(stats.value("mux_reopens", 0u), 1u) << stats.dump();
  stop_and_expect_clean_exit();
  second.stop();
  const auto events = child_->events();
  EXPECT_EQ(count_events(events, "fifo.write_failed"), 0u);
  EXPECT_EQ(count_events(events, "mux.write_frame_failed"), 1u);
  EXPECT_EQ(count_events(events, "mux.reopened"), 1u);
  expect_frame_account(find_event(events, "capture.totals"), 10);
  EXPECT_EQ(count_events(events, "mux.opened"), 2u);
  const std::string file = write_temp_file(dir_, "second.ts", second.data());
  expect_av_streams(file);
  const auto frames = probe_frames(file);
  ASSERT_FALSE(frames["frames"].empty());
  EXPECT_EQ(frames["frames"][0].value("pict_type", ""), "I");
  EXPECT_EQ(run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}).err, "");
}

// The audio capture is already feeding the muxer when the screen-cast
// handshake fails (no Mutter on this desktop): the run must still end with
// status 4 after taking the pipeline apart, not crash in a destroyed muxer.
TEST_F(MpegtsCapture, HandshakeFailureWhileAudioFlowsEndsWithStatus4) {
  // How far the audio has got when the handshake fails depends on timing, so one good run proves
  // little.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    std::filesystem::remove(fifo_);
    make_fifo();
    FifoReader reader(fifo_);
    start({"--backend", "mutter", "--container", "mpegts", "--fifo", fifo_, "--audio-source",
           harness_env("ZEL_HARNESS_SPEAKER") + ".monitor"});
    EXPECT_EQ(child_->wait(20s), 4) << child_->stderr_text();
    const auto events = child_->events();
    // Shows that the audio set-up had come as far as connecting, without which the run would not
    // test the teardown.
    EXPECT_TRUE(find_event(events, "audio.stream.connect_requested").is_object()) << child_->stderr_text();
    EXPECT_TRUE(find_event(events, "capture.mutter.no_interface").is_object()) << child_->stderr_text();
    EXPECT_EQ(find_event(events, "helper.exiting").value("exit_code", -1), 4);
    reader.stop();
  }
}

TEST_F(MpegtsCapture, MpegtsWithoutAFifoFailsWithStatus3) {
  // The container is asked for without --fifo, and the muxer refuses to open. The status is 3, as
  // for a bad audio target, not the 4 of a failed handshake.
  start({"--container", "mpegts"}, kOnSway);
  EXPECT_EQ(child_->wait(10s), 3);
  EXPECT_TRUE(find_event(child_->events(), "mux.no_fifo").is_object()) << child_->stderr_text();
  EXPECT_TRUE(find_event(child_->events(), "capture.muxer_open_failed").is_object());
  EXPECT_EQ(find_event(child_->events(), "helper.exiting").value("exit_code", -1), 3);
}

}  // namespace
}  // namespace zel::test

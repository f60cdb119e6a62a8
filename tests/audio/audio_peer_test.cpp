// The audio library against a real PipeWire with WirePlumber and the
// harness's fixtures: the speaker zel_speaker (an Audio/Sink playing 1 kHz)
// and the microphone zel_mic (an Audio/Source with 440 Hz).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/aac_encoder.h"
#include "audio/audio_capture.h"
#include "tests/audio/audio_test_support.h"
#include "tests/encode/test_support.h"
#include "tests/support/process.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using test::CapturedEvents;
using test::TempDir;

// Connects real capture streams to the harness's fixtures and follows the sound from target lookup
// through PCM callbacks to encoded AAC, first inside the test process and then through the
// program's audio-probe self-test. Callbacks arrive while the test thread waits, so the tests
// collect into recorders or atomics, poll with a limit, and stop the capture before they read
// final totals. The fixtures are shared, so a test that silences the speaker has to start it
// again. This string is the device list that the not-found events must show.
constexpr const char* kAvailable = "zel_mic (Audio/Source), zel_speaker (Audio/Sink)";

// Constructing a std::string from a null pointer is undefined, so an unset variable becomes an
// empty string and simply fails the comparison that uses it.
std::string harness_env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Properties of our capture stream's node as the daemon shows them, once it
// is there; null when it did not appear.
nlohmann::json capture_node_props(std::chrono::milliseconds timeout = 5000ms) {
  // The limit is checked between rounds only, so a slow pw-dump can make the wait somewhat longer
  // than the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // With exceptions turned off, output that is not valid JSON gives a discarded value. That is
    // not an array, so the loop just tries again.
    const auto dump = nlohmann::json::parse(test::run_process({"/usr/bin/pw-dump"}).out, nullptr, false);
    if (dump.is_array()) {
      for (const auto& object : dump) {
        // The dump also lists objects without info or props; the empty defaults let them pass
        // through to the name check, where they do not match.
        const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
        if (props.value("node.name", "") == kAudioStreamName) return props;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

TEST(AudioTargets, AreCheckedAgainstTheRegistry) {
  ASSERT_EQ(harness_env("ZEL_HARNESS_SPEAKER"), "zel_speaker") << "run me under desktop-harness --audio";
  struct Case {
    std::string target;
    bool accepted;
    std::string failure;  // the error event of a refused target
    std::string node;     // resolved node of an accepted one ("" = default)
    bool capture_sink;
    bool warns;  // audio.sink_without_monitor_suffix
  };
  // The suffix is taken off before the lookup: "zel_mic.monitor" finds zel_mic, which is a source
  // and has no monitor to record. "zel_speaker" without the suffix is accepted but warned about,
  // and capture_sink stays false. An empty target leaves the choice of node to PipeWire.
  const Case cases[] = {
      {"zel_nonexistent", false, "audio.target_not_found", "", false, false},
      {"zel_tone", false, "audio.target_not_found", "", false, false},  // a playback stream, not a device
      {".monitor", false, "audio.target_not_found", "", false, false},  // the suffix alone is a name
      {"zel_mic.monitor", false, "audio.target_not_a_sink", "", false, false},
      {"zel_speaker.monitor", true, "", "zel_speaker", true, false},
      {"zel_speaker", true, "", "zel_speaker", false, true},
      {"zel_mic", true, "", "zel_mic", false, false},
      {"", true, "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("target \"" + c.target + "\"");
    CapturedEvents events;
    AudioCapture capture;
    // The refusal is already known when connect() returns, so the events can be checked straight
    // away without waiting.
    ASSERT_EQ(capture.connect({c.target, 48000, 2}), c.accepted);
    EXPECT_EQ(events.count("audio.sink_without_monitor_suffix"), c.warns ? 1u : 0u);
    if (!c.accepted) {
      const auto failure = events.first(c.failure);
      EXPECT_EQ(failure["level"], "error");
      EXPECT_EQ(failure["requested"], c.target);
      if (c.failure == "audio.target_not_found") {
        // Nothing is stripped in the three not-found rows. In particular ".monitor" stays whole
        // and does not shrink to an empty name, which would have meant the default node.
        EXPECT_EQ(failure["resolved_to"], c.target);
        EXPECT_EQ(failure["available"], kAvailable);
        EXPECT_EQ(failure["hint"],
                  "имя ноды берётся из `pw-cli ls Node`; суффикс .monitor существует только в pulse-слое и "
                  "разворачивается в ноду Audio/Sink + capture_sink");
      } else {
        EXPECT_EQ(failure["media_class"], "Audio/Source");
      }
      // A refused target must fail before a stream is asked for, or PipeWire might link the
      // capture to some other node.
      EXPECT_EQ(events.count("audio.target_resolved"), 0u);
      EXPECT_EQ(events.count("audio.stream.connect_requested"), 0u);
      // stop() has to be harmless after a connect() that failed.
      capture.stop();
      continue;
    }
    if (c.warns) {
      EXPECT_EQ(events.first("audio.sink_without_monitor_suffix")["hint"],
                "для записи звука с динамиков добавьте суффикс .monitor");
    }
    EXPECT_EQ(capture.resolved_target(), c.node);
    EXPECT_EQ(capture.capture_sink(), c.capture_sink);
    const auto resolved = events.first("audio.target_resolved");
    if (c.target.empty()) {
      EXPECT_TRUE(resolved.is_null());  // the default node: nothing to look up
    } else {
      EXPECT_EQ(resolved["requested"], c.target);
      EXPECT_EQ(resolved["node"], c.node);
      EXPECT_EQ(resolved["capture_sink"], c.capture_sink);
      EXPECT_EQ(resolved["media_class"], c.node == "zel_mic" ? "Audio/Source" : "Audio/Sink");
    }
    const auto requested = events.first("audio.stream.connect_requested");
    // The event spells the default out as "<default>", while resolved_target() reports it as an
    // empty string.
    EXPECT_EQ(requested["node"], c.target.empty() ? "<default>" : c.node);
    EXPECT_EQ(requested["capture_sink"], c.capture_sink);

    // What the stream asks PipeWire for.
    const auto props = capture_node_props();
    ASSERT_TRUE(props.is_object());
    // A missing property reads as "", so for the default node this also accepts a stream that sets
    // no target at all.
    EXPECT_EQ(props.value("target.object", ""), c.node);
    // Only the presence of the key is compared: a plain capture has to leave the property out, not
    // set it to false.
    EXPECT_EQ(props.contains("stream.capture.sink"), c.capture_sink);
    EXPECT_EQ(props.value("media.category", ""), "Capture");
    EXPECT_EQ(props.value("media.role", ""), "Production");
    // The streams of all rows carry the same node name and the lookup returns the first match, so
    // this one must be gone before the next row connects.
    capture.stop();
  }
}

TEST(AudioCapture, RecordsTheSpeakersMonitorAndTheMicrophone) {
  struct Case {
    std::string target;
    double frequency;
  };
  for (const Case& c : {Case{"zel_speaker.monitor", 1000.0}, Case{"zel_mic", 440.0}}) {
    SCOPED_TRACE(c.target);
    CapturedEvents events;
    // Declared before the capture, so it is destroyed after it; the callback holds a reference to
    // the recorder.
    test::PcmRecorder recorder(96000);
    AudioCapture capture;
    capture.set_pcm_callback([&recorder](const std::int16_t* samples, std::size_t frames, int channels) {
      recorder.add(samples, frames, channels);
    });
    ASSERT_TRUE(capture.connect({c.target, 48000, 2}));
    ASSERT_TRUE(recorder.wait_for_signal(48000, 10s));
    EXPECT_TRUE(capture.streaming());
    EXPECT_EQ(capture.negotiated_rate(), 48000);
    EXPECT_EQ(capture.negotiated_channels(), 2);
    const auto negotiated = events.first("audio.format_negotiated");
    EXPECT_EQ(negotiated["format"], 259);  // S16LE
    capture.stop();

    EXPECT_EQ(recorder.channels(), 2);
    // The tolerance is two percent, so 980 to 1020 Hz for the speaker and about 431 to 449 Hz for
    // the microphone. Recording the wrong fixture cannot pass.
    EXPECT_NEAR(test::estimate_frequency(recorder.mono()), c.frequency, c.frequency * 0.02);
    std::int32_t peak = 0;
    // The sample is widened first because the magnitude of -32768 is 32768, which does not fit in
    // 16 bits.
    for (const std::int16_t s : recorder.mono()) peak = std::max(peak, std::abs(static_cast<std::int32_t>(s)));
    EXPECT_GT(peak, 8000);  // the fixtures play at half scale
    AudioCaptureCounters counters;
    // Read after stop(), when no further buffer can move the totals away from what the recorder
    // holds.
    capture.counters(counters);
    EXPECT_GT(counters.buffers_received, 0u);
    EXPECT_GE(counters.samples_received, recorder.mono().size());
    EXPECT_EQ(counters.samples_clipped, 0u);
    EXPECT_FALSE(capture.streaming());
    EXPECT_GE(events.count("audio.stream_state"), 3u);  // connecting, paused, streaming, ...
    EXPECT_EQ(events.count("audio.stream_error"), 0u);
  }
}

TEST(AudioCapture, CountsFullScaleSamplesAsClipped) {
  // A source of our own playing 32767, -32768, 32766, -32767 in turn (the
  // same in both channels): half of its samples are at full scale, the
  // other half one step short of it.
  TempDir dir;
  std::string pcm;
  // Ten seconds at 48 kHz. Each turn appends one stereo frame, the same two-byte value twice, so
  // the file has 480000 * 4 = 1920000 bytes.
  for (int i = 0; i < 48000 * 10; ++i) {
    static const std::int16_t pattern[4] = {32767, -32768, 32766, -32767};
    const std::int16_t value = pattern[i % 4];
    pcm.append(reinterpret_cast<const char*>(&value), 2).append(reinterpret_cast<const char*>(&value), 2);
  }
  const std::string file = dir.file("full-scale.raw");
  test::write_file(file, pcm);
  // exec makes the child pw-cat itself and not a shell that waits for it. Target 0 keeps the
  // stream from being linked to a device, and the properties turn it into a source that the
  // capture can find by name.
  test::Child source(
      "exec pw-cat -p --target 0 --rate 48000 --channels 2 --format s16 "
      "-P '{ media.class=Audio/Source node.name=zel_test_full_scale priority.session=100 }' - < " +
      file);
  bool present = false;
  // The node appears some time after the process starts, and connecting earlier would be refused
  // as not found. The colon in the search ends the node name, since pw-link prints ports as
  // node:port.
  for (int i = 0; i < 100 && !present; ++i) {
    present = test::run_process({"/usr/bin/pw-link", "-o"}).out.find("zel_test_full_scale:") != std::string::npos;
    if (!present) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(present);

  test::PcmRecorder recorder(48000);
  AudioCapture capture;
  capture.set_pcm_callback([&recorder](const std::int16_t* samples, std::size_t frames, int channels) {
    recorder.add(samples, frames, channels);
  });
  ASSERT_TRUE(capture.connect({"zel_test_full_scale", 48000, 2}));
  ASSERT_TRUE(recorder.wait_for_signal(24000, 10s));
  capture.stop();
  AudioCaptureCounters counters;
  capture.counters(counters);
  EXPECT_GT(recorder.full_scale(), 24000u);
  EXPECT_GT(recorder.near_full_scale(), 24000u);  // received, and not counted
  // Exact equality needs the capture to be stopped first. It also fixes the limits: counting 32766
  // or -32767 as clipped would double the total.
  EXPECT_EQ(counters.samples_clipped, recorder.full_scale());
}

TEST(AacEncoder, EncodesTheCapturedToneWithContinuousTimestamps) {
  MediaClock clock;
  AacEncoder encoder;
  // The encoder is mono while the capture below delivers stereo, so push_pcm() has to mix the
  // channels down using the count it is given.
  ASSERT_TRUE(encoder.init({48000, 1, 64}, &clock));
  std::string adts;
  std::vector<std::int64_t> pts;
  std::vector<std::int64_t> durations;
  encoder.set_packet_callback([&](const std::uint8_t* data, std::size_t size, std::int64_t p, std::int64_t d) {
    // The encoder's packets carry no headers of their own; the ADTS framing built from its
    // extradata lets ffprobe and ffmpeg read the result as a plain .aac file.
    adts += test::adts_frame(encoder.extradata(), data, size);
    pts.push_back(p);
    durations.push_back(d);
  });
  AudioCapture capture;
  std::atomic<std::uint64_t> frames_in{0};
  capture.set_pcm_callback([&](const std::int16_t* samples, std::size_t frames, int channels) {
    frames_in += frames;
    encoder.push_pcm(samples, frames, channels);
  });
  clock.start();  // as a capture run does, just before the audio connects
  ASSERT_TRUE(capture.connect({"zel_speaker.monitor", 48000, 2}));
  // Waits for two seconds of sound, 96000 frames, and gives up after about five seconds. The
  // assertion on samples_pushed then reports the shortfall.
  for (int i = 0; i < 100 && frames_in.load() < 2 * 48000; ++i) std::this_thread::sleep_for(50ms);
  // The capture stops before the flush so that no callback can push samples into an encoder that
  // is being drained, or touch the vectors while they are read.
  capture.stop();
  encoder.flush();

  AacEncoderCounters counters;
  encoder.counters(counters);
  EXPECT_GE(counters.samples_pushed, 2u * 48000u);
  EXPECT_EQ(counters.pts_resyncs, 0u);
  // 96000 samples make 93 full packets of 1024, so 90 leaves a small margin.
  ASSERT_GT(pts.size(), 90u);
  for (std::size_t i = 1; i < pts.size(); ++i) {
    // Timestamps count samples, and an AAC frame holds 1024 of them, so any other step is a gap or
    // an overlap. The last packet's duration is not checked.
    ASSERT_EQ(pts[i] - pts[i - 1], 1024) << "packet " << i;
    ASSERT_EQ(durations[i - 1], 1024) << "packet " << i;
  }
  // The first frame is stamped with the clock: a little after its start
  // (the packets are moved back by the codec's one-frame priming delay).
  EXPECT_GE(pts.front() + 1024, 0);
  // 48000 ticks are one second, the most the first sound may lag behind the start of the clock.
  EXPECT_LT(pts.front() + 1024, 48000);

  TempDir dir;
  const std::string file = dir.file("speaker.aac");
  test::write_file(file, adts);
  const auto streams = test::ffprobe(file, "-show_streams", "stream=codec_name,channels,sample_rate");
  ASSERT_TRUE(streams.contains("streams")) << streams.dump();
  EXPECT_EQ(streams["streams"][0]["codec_name"], "aac");
  EXPECT_EQ(streams["streams"][0]["channels"], 1);
  EXPECT_EQ(streams["streams"][0]["sample_rate"], "48000");
  const auto decoded =
      test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "s16le", "-ac", "1", "-"});
  ASSERT_EQ(decoded.exit_status, 0) << decoded.err;
  // Two bytes per sample. The bytes are copied into the vector because a char buffer may not be
  // read through an int16_t pointer.
  std::vector<std::int16_t> mono(decoded.out.size() / 2);
  std::memcpy(mono.data(), decoded.out.data(), mono.size() * 2);
  EXPECT_NEAR(test::estimate_frequency(mono), 1000.0, 20.0);
}

// For /proc/self/fd the count includes the descriptor that the iterator itself has open. It does
// so every time, so two counts can still be compared.
std::size_t entries(const char* dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

// The kernel lists each thread of the process under task and keeps its name in comm. A thread that
// ends during the walk leaves an unreadable file and an empty name, which does not match.
bool has_thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) return true;
  }
  return false;
}

TEST(AudioCapture, StopReleasesItsThreadAndDescriptors) {
  // A failed ASSERT inside the lambda leaves only the lambda, not the test that calls it.
  const auto cycle = [](bool check_running) {
    AudioCapture capture;
    std::atomic<std::uint64_t> frames{0};
    capture.set_pcm_callback([&frames](const std::int16_t*, std::size_t n, int) { frames += n; });
    ASSERT_TRUE(capture.connect({"zel_speaker.monitor", 48000, 2}));
    for (int i = 0; i < 100 && frames.load() == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GT(frames.load(), 0u);
    if (check_running) {
      EXPECT_TRUE(has_thread_named("zel-audio-loop"));
    }
    capture.stop();
    // The second call checks that stopping twice does no harm.
    capture.stop();
  };
  cycle(false);  // PipeWire's process-wide set-up stays after the first use
  const std::size_t threads = entries("/proc/self/task");
  const std::size_t descriptors = entries("/proc/self/fd");
  cycle(true);
  EXPECT_FALSE(has_thread_named("zel-audio-loop"));
  // Equal counts mean that stop() has waited for the thread to end and has closed what the second
  // cycle opened.
  EXPECT_EQ(entries("/proc/self/task"), threads);
  EXPECT_EQ(entries("/proc/self/fd"), descriptors);
}

// Stop while buffers flow: the stream must not be destroyed while the loop
// thread still has work queued for it (a sanitizer build reports the use
// after free that this once caused).
TEST(AudioCapture, StopWhileBuffersFlowIsClean) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    AudioCapture capture;
    std::atomic<std::uint64_t> buffers{0};
    capture.set_pcm_callback([&buffers](const std::int16_t*, std::size_t, int) { ++buffers; });
    ASSERT_TRUE(capture.connect({"zel_speaker.monitor", 48000, 2}));
    // Waits at most about two seconds for the third buffer, so that stop() lands in the middle of
    // a running stream and not during its set-up. The rounds repeat because the timing differs
    // each time.
    for (int i = 0; i < 200 && buffers.load() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(buffers.load(), 3u);
    capture.stop();
  }
}

test::ProcessResult run_audio_probe(const std::string& target) {
  return test::run_process(
      {test::program_path(), "--container", "mpegts", "--self-test", "audio-probe", "--audio-source", target},
      {.env = {}, .timeout = std::chrono::seconds(30)});
}

// Runs the harness's own tone command. The ASSERT returns from this helper only, so the calling
// test goes on but is marked as failed.
void set_tone(const std::string& action) {
  const auto result =
      test::run_process({harness_env("ZEL_HARNESS"), "tone", "--dir", harness_env("ZEL_HARNESS_DIR"), action});
  ASSERT_EQ(result.exit_status, 0) << result.err;
}

TEST(AudioProbeSelfTest, HearsTheToneAndPassesInSilence) {
  struct Case {
    bool tone;
    bool signal;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.tone ? "tone" : "silence");
    if (!c.tone) set_tone("stop");
    const auto result = run_audio_probe("zel_speaker.monitor");
    // Started again before anything is asserted: a failed ASSERT below would leave the test with
    // the speaker silent, and later tests need the tone.
    if (!c.tone) set_tone("start");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const auto events = test::parse_events(result.err);
    const auto passed = test::find_event(events, "self_test.audio_probe.passed");
    ASSERT_FALSE(passed.is_null()) << result.err;
    EXPECT_EQ(passed["signal"], c.signal);
    EXPECT_EQ(passed["target"], "zel_speaker.monitor");
    // At 48 kHz these bounds are 4 and 6 seconds of sound. They hold in silence too, since a
    // silent sink still delivers buffers.
    EXPECT_GE(passed["samples_per_channel"].get<std::uint64_t>(), 192000u);
    EXPECT_LE(passed["samples_per_channel"].get<std::uint64_t>(), 288000u);
    EXPECT_GT(passed["packets"].get<std::uint64_t>(), 0u);
    EXPECT_GT(passed["buffers"].get<std::uint64_t>(), 0u);
    if (c.signal) {
      EXPECT_GT(passed["peak"].get<std::uint32_t>(), 8000u);
      // The encoded size is bounded only for the tone, because silence can compress to very
      // little.
      EXPECT_GE(passed["encoded_bytes"].get<std::uint64_t>(), 20000u);
      EXPECT_LE(passed["encoded_bytes"].get<std::uint64_t>(), 80000u);
    } else {
      // Silence need not be exact zeros; a small peak is accepted, far below the 8000 that the
      // tone has to exceed.
      EXPECT_LE(passed["peak"].get<std::uint32_t>(), 199u);
    }
    EXPECT_EQ(test::find_event(events, "helper.exiting")["exit_code"], 0);
  }
}

TEST(AudioProbeSelfTest, AnUnknownNodeFailsWithStatus6) {
  const auto result = run_audio_probe("zel_nonexistent.monitor");
  EXPECT_EQ(result.exit_status, 6) << result.err;
  const auto events = test::parse_events(result.err);
  EXPECT_EQ(test::find_event(events, "audio.target_not_found")["available"], kAvailable);
  // The failure is reported twice, by the library with the devices it found and by the self-test
  // with the target as given, suffix included.
  EXPECT_EQ(test::find_event(events, "self_test.audio_probe.connect_failed")["target"], "zel_nonexistent.monitor");
}

}  // namespace
}  // namespace zel

// The audio library without a PipeWire daemon: PCM arithmetic, the name
// rules, the AAC encoder (decoded back with ffmpeg), the capture's failure
// paths against no daemon and against one that never answers, and the
// audio-probe self-test with no PipeWire reachable.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/aac_encoder.h"
#include "audio/audio_capture.h"
#include "audio/audio_target_resolver.h"
#include "audio/pcm_samples.h"
#include "base/unique_fd.h"
#include "tests/audio/audio_test_support.h"
#include "tests/encode/test_support.h"
#include "tests/support/pipewire_runtime.h"
#include "tests/support/process.h"

namespace zel {
namespace {

using test::CapturedEvents;
using test::TempDir;

// Only the two end values 32767 and -32768 count; their neighbours 32766 and -32767 do not. The
// result counts samples, not frames: ten frames of two clipped channels give 20. An empty input
// gives 0.
TEST(PcmSamples, CountsOnlyFullScaleSamplesAsClipped) {
  struct Case {
    std::vector<std::int16_t> samples;
    std::uint64_t clipped;
  };
  std::vector<std::int16_t> ten_clipped_frames;
  for (int i = 0; i < 10; ++i) ten_clipped_frames.insert(ten_clipped_frames.end(), {32767, -32768});
  const Case cases[] = {
      {ten_clipped_frames, 20},
      {{32766, -32767, 0, 1, -1}, 0},
      {{32767, 32766, -32768, -32767, 32767}, 3},
      {{}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_clipped_samples(c.samples.data(), c.samples.size()), c.clipped) << c.samples.size();
  }
}

// The channels of a frame are summed as integers and divided only in float, so halves survive:
// 32767 + -32768 is -1, averaged to -0.5, then scaled by 1/32768. An integer average would lose
// that half. With three channels, 100 + 200 + 300 gives 200.
TEST(PcmSamples, DownmixAveragesIntegerSumsInFloat) {
  struct Case {
    std::vector<std::int16_t> samples;
    int channels;
    std::vector<float> mono;
  };
  const Case cases[] = {
      {{32767, -32768}, 2, {-0.5f / 32768.0f}},
      {{100, 200, 300, -300, -300, -300}, 3, {200.0f / 32768.0f, -300.0f / 32768.0f}},
      {{-32768, -32768}, 2, {-1.0f}},
      {{16384, -16384}, 0, {0.5f, -0.5f}},  // channels below 1: one channel
      {{16384, -16384}, -2, {0.5f, -0.5f}},
  };
  for (const Case& c : cases) {
    std::vector<float> mono = {7.0f};  // appended after what is there
    // The function takes frames, not samples, so the test needs the same rule for channel counts
    // below 1. Dividing by 0, or by -2 turned into a huge unsigned number, would not give the two
    // frames these rows hold.
    const std::size_t stride = c.channels < 1 ? 1 : static_cast<std::size_t>(c.channels);
    append_mono_downmix(c.samples.data(), c.samples.size() / stride, c.channels, mono);
    // One more than expected because of the 7.0 already in the vector. This must be an ASSERT: the
    // loop below reads mono[i + 1] and would run past the end of a shorter result.
    ASSERT_EQ(mono.size(), c.mono.size() + 1);
    for (std::size_t i = 0; i < c.mono.size(); ++i) EXPECT_FLOAT_EQ(mono[i + 1], c.mono[i]) << c.channels;
  }
}

// The match is case-sensitive and takes off one suffix at most, so a doubled suffix leaves a node
// that still ends in .monitor. The bare suffix stays whole, since stripping it would leave no node
// name.
TEST(TargetNames, MonitorSuffixIsStrippedOnlyFromLongerNames) {
  struct Case {
    std::string target;
    std::string node;
    bool capture_sink;
  };
  const Case cases[] = {
      {"spk1.monitor", "spk1", true},
      {"x.monitor", "x", true},
      {".monitor", ".monitor", false},
      {"spk1.Monitor", "spk1.Monitor", false},
      {"spk1.monitor.monitor", "spk1.monitor", true},
      {"mic1", "mic1", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    const MonitorSplit split = split_monitor_suffix(c.target);
    EXPECT_EQ(split.node, c.node) << c.target;
    EXPECT_EQ(split.capture_sink, c.capture_sink) << c.target;
  }
}

// The order of the list passed in does not matter. Upper case sorts before lower case because
// bytes are compared: B is 0x42, a is 0x61.
TEST(TargetNames, AvailableNodesAreListedInByteOrder) {
  EXPECT_EQ(describe_audio_nodes({{"spk1", "Audio/Sink"}, {"mic1", "Audio/Source"}}),
            "mic1 (Audio/Source), spk1 (Audio/Sink)");
  EXPECT_EQ(describe_audio_nodes({{"b", "Audio/Sink"}, {"B", "Audio/Sink"}, {"a", "Audio/Source"}}),
            "B (Audio/Sink), a (Audio/Source), b (Audio/Sink)");
  EXPECT_EQ(describe_audio_nodes({}), "");
}

// ------------------------------------------------------------- AAC encoder

struct Packet {
  std::string data;
  // Counted in samples, not milliseconds: at 48000 Hz one second is 48000 ticks and one AAC frame
  // lasts 1024.
  std::int64_t pts;
  std::int64_t duration;
};

// Shared set-up of the encoder tests: a clock already running, an encoder, and a list that gathers
// each packet the callback hands out. Members are destroyed in reverse order, so the clock
// outlives the encoder that was given its address.
class AacEncoderTest : public ::testing::Test {
 protected:
  // A clock that started one second ago: 48000 ticks now.
  void SetUp() override { clock_.start_at(std::chrono::steady_clock::now() - std::chrono::seconds(1)); }

  // Installs the callback even when init fails; the caller judges the returned value. The callback
  // copies the packet bytes into a string, so tests can read them long after it has returned.
  bool init(AacEncoderConfig config = {48000, 1, 64}) {
    const bool ok = encoder_.init(config, &clock_);
    encoder_.set_packet_callback(
        [this](const std::uint8_t* data, std::size_t size, std::int64_t pts, std::int64_t duration) {
          packets_.push_back({std::string(reinterpret_cast<const char*>(data), size), pts, duration});
        });
    return ok;
  }
  // Each call starts the sine at phase zero, so blocks join without a break only if they hold
  // whole periods. At 1000 Hz a period is 48 samples: 960 frames fit exactly 20, while 1000 frames
  // do not fit. A failed ASSERT here leaves only this helper, not the calling test.
  void push_sine(std::size_t frames, int channels = 2) {
    const auto pcm = test::sine_pcm(1000.0, frames, channels);
    ASSERT_TRUE(encoder_.push_pcm(pcm.data(), frames, channels));
  }
  AacEncoderCounters counters() const {
    AacEncoderCounters c;
    encoder_.counters(c);
    return c;
  }

  MediaClock clock_;
  AacEncoder encoder_;
  std::vector<Packet> packets_;
};

TEST_F(AacEncoderTest, InitReportsTheMonoAudioSpecificConfig) {
  CapturedEvents events;
  EXPECT_EQ(encoder_.extradata(), nullptr);
  EXPECT_EQ(encoder_.extradata_size(), 0);
  ASSERT_TRUE(init({0, 0, 64}));                         // defaults: 48000 Hz, one channel
  // A second init reports success but ignores its different settings; the rate and channel checks
  // below would show 44100 and 2 otherwise.
  EXPECT_TRUE(encoder_.init({44100, 2, 128}, &clock_));  // already initialised: unchanged
  EXPECT_EQ(encoder_.sample_rate(), 48000);
  EXPECT_EQ(encoder_.channels(), 1);
  ASSERT_GE(encoder_.extradata_size(), 2);
  // AAC LC (2), 48000 Hz (index 3), one channel.
  EXPECT_EQ(encoder_.extradata()[0], 0x11);
  // The two bytes 0x11 0x88 are the bits 00010 0011 0001 000: five for the object type, four for
  // the frequency index, four for the channels, and three zero bits.
  EXPECT_EQ(encoder_.extradata()[1], 0x88);
  const auto initialized = events.first("audio.encoder.initialized");
  EXPECT_EQ(events.count("audio.encoder.initialized"), 1u);
  EXPECT_EQ(initialized["codec"], "aac");
  EXPECT_EQ(initialized["sample_rate"], 48000);
  EXPECT_EQ(initialized["channels"], 1);
  EXPECT_EQ(initialized["bitrate_kbps"], 64);
  EXPECT_EQ(initialized["frame_size"], 1024);
  EXPECT_EQ(initialized["extradata_size"], encoder_.extradata_size());
}

// Covers each refusal in turn: no init yet, init without a clock, then a null pointer and zero
// frames on a working encoder. None of the refused pushes may show up in the counters.
TEST_F(AacEncoderTest, WithoutClockOrInitNothingIsAccepted) {
  CapturedEvents events;
  const std::int16_t samples[4] = {1, 2, 3, 4};
  EXPECT_FALSE(encoder_.push_pcm(samples, 2, 2));  // before init
  EXPECT_FALSE(encoder_.init({48000, 1, 64}, nullptr));
  EXPECT_EQ(events.count("audio.encoder.no_clock"), 1u);
  EXPECT_FALSE(encoder_.push_pcm(samples, 2, 2));
  // Flush has no encoder to drain at this point and must simply return.
  encoder_.flush();
  // The init that failed for want of a clock must leave the encoder able to be initialised later.
  ASSERT_TRUE(init());
  EXPECT_FALSE(encoder_.push_pcm(nullptr, 2, 2));
  EXPECT_FALSE(encoder_.push_pcm(samples, 0, 2));
  const AacEncoderCounters c = counters();
  EXPECT_EQ(c.samples_pushed, 0u);
  EXPECT_EQ(c.frames_encoded, 0u);
  EXPECT_EQ(c.packets_emitted, 0u);
}

TEST_F(AacEncoderTest, CollectsSamplesUntilAWholeFrame) {
  ASSERT_TRUE(init());
  push_sine(1000);
  EXPECT_EQ(encoder_.pending_samples(), 1000u);
  EXPECT_EQ(counters().frames_encoded, 0u);
  push_sine(1000);
  // Each stereo frame becomes one mono sample, so 2000 are collected in all; one frame takes 1024
  // and 976 remain.
  EXPECT_EQ(encoder_.pending_samples(), 976u);
  EXPECT_EQ(counters().frames_encoded, 1u);
  EXPECT_EQ(counters().samples_pushed, 2000u);  // frames, before the downmix

  // Channels 0 or below count as one: 48 mono samples complete the next frame.
  const auto mono = test::sine_pcm(1000.0, 48, 1);
  // 976 + 48 = 1024 fills the frame exactly, so nothing is left pending.
  ASSERT_TRUE(encoder_.push_pcm(mono.data(), 48, 0));
  EXPECT_EQ(encoder_.pending_samples(), 0u);
  EXPECT_EQ(counters().frames_encoded, 2u);
}

TEST_F(AacEncoderTest, TimestampsFollowTheSampleCountFromTheClock) {
  ASSERT_TRUE(init());
  push_sine(20 * 1024);  // 427 ms of audio at once: the clock is behind, never a jump
  // Brings out the packets the codec still holds; the packet and byte totals below are compared
  // after that.
  encoder_.flush();
  const AacEncoderCounters c = counters();
  EXPECT_EQ(c.pts_resyncs, 0u);
  ASSERT_GE(packets_.size(), 20u);
  // libavcodec moves the packets back by the encoder's priming delay (one
  // frame); the first frame itself took the clock's count, about 48000.
  EXPECT_GE(packets_.front().pts + 1024, 48000);
  // The extra 4800 samples allow 100 ms between the start of the clock in SetUp and the first
  // push.
  EXPECT_LT(packets_.front().pts + 1024, 48000 + 4800);
  // Neighbouring packets must be exactly one frame apart, whatever the clock did meanwhile. The
  // duration is checked for the earlier packet of each pair, so that of the last packet is not
  // tested.
  for (std::size_t i = 1; i < packets_.size(); ++i) {
    EXPECT_EQ(packets_[i].pts - packets_[i - 1].pts, 1024) << i;
    EXPECT_EQ(packets_[i - 1].duration, 1024) << i;
  }
  EXPECT_EQ(c.packets_emitted, packets_.size());
  std::uint64_t bytes = 0;
  for (const Packet& p : packets_) bytes += p.data.size();
  EXPECT_EQ(c.bytes_emitted, bytes);
}

// 300 ms are 14400 samples. The 2048 pushed before the sleep cover part of them, and what remains
// is still well above the 4800 samples, or 100 ms, that the test asks for beyond a normal step.
TEST_F(AacEncoderTest, AGapLongerThanTheToleranceJumpsToTheClock) {
  ASSERT_TRUE(init());
  push_sine(2 * 1024);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the clock runs ahead by ~14000 samples
  push_sine(3 * 1024);
  encoder_.flush();
  EXPECT_EQ(counters().pts_resyncs, 1u);
  ASSERT_GE(packets_.size(), 5u);
  std::int64_t jump = 0;
  // Looks for the largest step between neighbours, because the packet at which the timestamps jump
  // need not have a fixed index. Without a resync each step would be 1024.
  for (std::size_t i = 1; i < packets_.size(); ++i) jump = std::max(jump, packets_[i].pts - packets_[i - 1].pts);
  EXPECT_GT(jump, 1024 + 4800);
  // What the jump left out of the track is what counts as lost.
  EXPECT_EQ(counters().samples_skipped, static_cast<std::uint64_t>(jump - 1024));
}

TEST_F(AacEncoderTest, FlushPadsTheLastFrameAndDrains) {
  ASSERT_TRUE(init());
  push_sine(300);
  encoder_.flush();
  EXPECT_EQ(encoder_.pending_samples(), 0u);
  // 300 samples are less than a frame, so this one frame exists only because flush filled up the
  // rest of the 1024.
  EXPECT_EQ(counters().frames_encoded, 1u);
  EXPECT_GE(counters().packets_emitted, 1u);  // the delayed packets came out

  // Three whole frames leave nothing pending, which separates the two jobs of flush: no further
  // frame is encoded, yet packets still come out. This encoder has no callback, so the counters
  // alone show it.
  AacEncoder second;
  ASSERT_TRUE(second.init({48000, 1, 64}, &clock_));
  const auto pcm = test::sine_pcm(1000.0, 3 * 1024, 2);
  ASSERT_TRUE(second.push_pcm(pcm.data(), 3 * 1024, 2));
  AacEncoderCounters before;
  second.counters(before);
  second.flush();  // nothing pending: only drains
  AacEncoderCounters after;
  second.counters(after);
  EXPECT_EQ(after.frames_encoded, before.frames_encoded);
  EXPECT_GT(after.packets_emitted, before.packets_emitted);
}

// The end of the track at shutdown: silence up to a given end, never past
// it, never before the first frame, and at most a second of it.
TEST_F(AacEncoderTest, PadToEndsTheTrackWhereItIsAsked) {
  ASSERT_TRUE(init());
  EXPECT_FALSE(encoder_.end_pts());
  EXPECT_EQ(encoder_.pad_to(100000), 0);  // nothing encoded yet
  push_sine(1500);                        // one frame encoded, 476 pending
  const std::optional<std::int64_t> end = encoder_.end_pts();
  ASSERT_TRUE(end);
  EXPECT_EQ(encoder_.pad_to(*end - 10), 0);  // the track already reaches that far
  EXPECT_EQ(encoder_.pad_to(*end + 3000), 3000);
  EXPECT_EQ(encoder_.end_pts(), *end + 3000);
  EXPECT_EQ(counters().frames_encoded, 4u);  // 1500 + 3000 samples: four frames, 404 pending
  EXPECT_EQ(encoder_.pad_to(*end + 3000 + 10 * 48000), 48000);
}

TEST_F(AacEncoderTest, PacketsDecodeBackToTheTone) {
  ASSERT_TRUE(init());
  // Blocks of 960 do not line up with frames of 1024, so most frames are put together from two
  // pushes.
  for (int block = 0; block < 50; ++block) push_sine(960);  // one second in 20 ms blocks
  encoder_.flush();
  ASSERT_FALSE(packets_.empty());

  TempDir dir;
  std::string adts;
  // Raw AAC packets carry no length or format of their own. The header built from the encoder's
  // extradata lets ffmpeg find each packet, so this also checks that the extradata matches the
  // stream.
  for (const Packet& p : packets_) {
    adts += test::adts_frame(encoder_.extradata(), reinterpret_cast<const std::uint8_t*>(p.data.data()), p.data.size());
  }
  const std::string file = dir.file("tone.aac");
  test::write_file(file, adts);
  const auto streams = test::ffprobe(file, "-show_streams", "stream=codec_name,channels,sample_rate");
  ASSERT_TRUE(streams.contains("streams")) << streams.dump();
  EXPECT_EQ(streams["streams"][0]["codec_name"], "aac");
  EXPECT_EQ(streams["streams"][0]["channels"], 1);
  // ffprobe prints the sample rate as a JSON string but the channel count as a number.
  EXPECT_EQ(streams["streams"][0]["sample_rate"], "48000");

  const auto decoded =
      test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "s16le", "-ac", "1", "-"});
  ASSERT_EQ(decoded.exit_status, 0) << decoded.err;
  // s16le is two bytes per sample; the copy assumes a little-endian host.
  std::vector<std::int16_t> mono(decoded.out.size() / 2);
  std::memcpy(mono.data(), decoded.out.data(), mono.size() * 2);
  // 48000 samples fill 46.875 frames, so flush makes it 47 frames, or 48128 samples.
  EXPECT_GE(mono.size(), 48000u);
  // The period is 48 samples. One sample more would read as about 980 Hz, so the 10 Hz tolerance
  // notices an error of less than one sample.
  EXPECT_NEAR(test::estimate_frequency(mono), 1000.0, 10.0);
}

// ------------------------------------------- capture without a working daemon

// Points PipeWire's client at a runtime directory of the test's own.
class AudioWithoutDaemon : public ::testing::Test {
 protected:
  // A PipeWire socket that takes connections (the kernel queues them) and
  // never says a word: a daemon that hangs.
  void listen_without_answering() {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The socket name a PipeWire client looks for by default in its runtime directory.
    const std::string path = runtime_.dir().file("pipewire-0");
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // Bind fails if the path already exists, so a test can call this helper once.
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_.get(), 8), 0);
  }

  // Declared before the listener, so it is destroyed after the listening socket has been closed.
  test::EmptyPipewireRuntime runtime_;
  UniqueFd listener_;
};

TEST_F(AudioWithoutDaemon, NoDaemonFailsTheConnectAndStopIsSafe) {
  CapturedEvents events;
  AudioCapture capture;
  EXPECT_FALSE(capture.connect({"zel_speaker.monitor", 48000, 2}));
  const auto failed = events.first("audio.core.connect_failed");
  EXPECT_EQ(failed["level"], "error");
  EXPECT_EQ(failed["hint"], "is pipewire-server running? check $XDG_RUNTIME_DIR/pipewire-0");
  EXPECT_FALSE(capture.connect({"zel_speaker.monitor", 48000, 2}));  // the loop of the failed connect is still there
  EXPECT_EQ(events.count("audio.connect.already_connected"), 1u);
  capture.stop();
  capture.stop();
  // The new attempt fails on the missing daemon, not on a leftover loop: the already_connected
  // count stays at 1 while connect_failed rises to 2. No stop follows, so the destructor has to
  // deal with this failed connect.
  EXPECT_FALSE(capture.connect({"", 48000, 2}));  // after stop it may try again
  EXPECT_EQ(events.count("audio.connect.already_connected"), 1u);
  EXPECT_EQ(events.count("audio.core.connect_failed"), 2u);
  AudioCapture never_connected;
  never_connected.stop();
}

TEST_F(AudioWithoutDaemon, ADaemonThatNeverAnswersTimesTheScanOut) {
  listen_without_answering();
  // The program waits five seconds; a second shows the same here.
  EXPECT_EQ(AudioTargetResolver::kDefaultScanTimeout, std::chrono::seconds(5));
  CapturedEvents events;
  AudioCapture capture(std::chrono::seconds(1));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(capture.connect({"zel_speaker.monitor", 48000, 2}));
  // Shows that connect really waited for the answer instead of failing at once; 100 ms are left as
  // slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  const auto timeout = events.first("audio.registry.scan_timeout");
  EXPECT_EQ(timeout["level"], "error");
  EXPECT_EQ(timeout["seconds"], 1);
  EXPECT_EQ(timeout["hint"], "pipewire не ответил на core_sync");
  // Silence must be reported as a timeout, not as a missing target, and no stream may be requested
  // after it.
  EXPECT_EQ(events.count("audio.target_not_found"), 0u);
  EXPECT_EQ(events.count("audio.stream.connect_requested"), 0u);
  capture.stop();

  // No target: no scan, so the silent daemon does not matter.
  AudioCapture default_node;
  // Success means only that the request was sent, since this daemon never answers. The zeros for
  // rate and channels turn into 48000 and 2 in the event below.
  EXPECT_TRUE(default_node.connect({"", 0, 0}));
  const auto requested = events.first("audio.stream.connect_requested");
  EXPECT_EQ(requested["node"], "<default>");
  EXPECT_EQ(requested["capture_sink"], false);
  EXPECT_EQ(requested["rate"], 48000);
  EXPECT_EQ(requested["channels"], 2);
  // Still the one timeout of the first capture; both captures report into the same event list.
  EXPECT_EQ(events.count("audio.registry.scan_timeout"), 1u);
  EXPECT_EQ(events.count("audio.target_resolved"), 0u);
  default_node.stop();
  default_node.stop();
}

TEST_F(AudioWithoutDaemon, AudioProbeWithoutPipewireFailsWithStatus6) {
  const auto result =
      test::run_process({test::program_path(), "--container", "mpegts", "--self-test", "audio-probe", "--audio-source",
                         "zel_speaker.monitor"},
                        {.env = {{"XDG_RUNTIME_DIR", runtime_.dir().path()}}, .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(result.exit_status, 6) << result.err;
  const auto events = test::parse_events(result.err);
  EXPECT_EQ(test::count_events(events, "audio.core.connect_failed"), 1u) << result.err;
  const auto failed = test::find_event(events, "self_test.audio_probe.connect_failed");
  ASSERT_FALSE(failed.is_null()) << result.err;
  EXPECT_EQ(failed["target"], "zel_speaker.monitor");
  EXPECT_EQ(test::find_event(events, "helper.exiting")["exit_code"], 6);
}

}  // namespace
}  // namespace zel

// The MPEG-TS muxer on a real FIFO with real readers, fed with real H.264
// and AAC packets; what comes out is judged by ffprobe and ffmpeg.
#include "output/ts_muxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "encode/h264_encoder.h"
#include "output/fifo_writer.h"
#include "tests/encode/synthetic_frames.h"
#include "tests/encode/test_support.h"
#include "tests/output/ts_aac_packets.h"
#include "tests/support/media.h"

namespace zel {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 10;
constexpr int kSampleRate = 48000;

struct VideoPacket {
  std::string bytes;
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  bool keyframe = false;
};

template <typename Predicate>
bool wait_until(Predicate done, std::chrono::seconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

const std::uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// An H.264 encoder fed with frames that alternate between two pictures, so
// every P frame carries real data.
class VideoSource {
 public:
  explicit VideoSource(int fps = kFps) {
    EncoderConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.fps = fps;
    ok_ = encoder_.init(config) && encoder_.configure_input(test::kBgrx, 640, 480);
  }
  bool ok() const { return ok_; }
  H264Encoder& encoder() { return encoder_; }
  void encode_next() {
    const std::string& frame = frames_[count_++ % 2];
    encoder_.encode(frame.data(), frame.size(), 640 * 4);
  }
  std::vector<VideoPacket> packets(int count) {
    std::vector<VideoPacket> result;
    encoder_.set_packet_callback(
        [&](const unsigned char* data, std::size_t size, std::int64_t pts, std::int64_t dts, bool keyframe) {
          result.push_back({std::string(reinterpret_cast<const char*>(data), size), pts, dts, keyframe});
        });
    for (int i = 0; i < count; ++i) encode_next();
    encoder_.flush();
    encoder_.set_packet_callback(nullptr);
    return result;
  }

 private:
  H264Encoder encoder_;
  bool ok_ = false;
  int count_ = 0;
  const std::string frames_[2] = {test::make_frame(test::kBgrx, 640, 480, 640 * 4, test::kPrimaries),
                                  test::make_frame(test::kBgrx, 640, 480, 640 * 4, test::kSecondaries)};
};

// A FIFO with a reader thread and an open writer.
class FifoOutput {
 public:
  explicit FifoOutput(std::size_t close_after_bytes = 0, FifoReaderWaits waits = {})
      : reader_(std::make_unique<test::FifoReader>(path_, close_after_bytes)), writer_(path_, waits) {
    std::signal(SIGPIPE, SIG_IGN);
  }
  bool open() { return writer_.open(10, 0600); }
  FifoWriter& writer() { return writer_; }
  test::FifoReader& reader() { return *reader_; }
  const std::string& path() const { return path_; }
  void replace_reader() { reader_ = std::make_unique<test::FifoReader>(path_); }

  // Closes the writer; everything the current reader received.
  std::string finish() {
    writer_.close();
    wait_until([&] { return reader_->finished(); });
    reader_->stop();
    return reader_->data();
  }

 private:
  test::TempDir dir_;
  std::string path_ = dir_.file("out.fifo");
  std::unique_ptr<test::FifoReader> reader_;
  FifoWriter writer_;
};

TsMuxerConfig config_for(FifoWriter* fifo, const test::ToneAacEncoder* audio, int fps = kFps) {
  TsMuxerConfig config;
  config.fifo = fifo;
  config.fps = fps;
  config.width = kWidth;
  config.height = kHeight;
  if (audio != nullptr) {
    config.audio_sample_rate = kSampleRate;
    config.audio_channels = 1;
    config.audio_extradata = audio->extradata();
    config.audio_extradata_size = audio->extradata_size();
  }
  return config;
}

MuxCounters counters_of(const TsMuxer& muxer) {
  MuxCounters counters;
  muxer.counters(counters);
  return counters;
}

// Per stream index, the packets ffprobe sees (pts and dts in 1/90000 s).
std::vector<std::vector<nlohmann::json>> probe_packets(const std::string& file) {
  const auto probed = test::ffprobe(file, "-show_packets", "packet=stream_index,pts,dts,flags")["packets"];
  std::vector<std::vector<nlohmann::json>> by_stream(2);
  for (const auto& packet : probed) by_stream.at(packet["stream_index"].get<std::size_t>()).push_back(packet);
  return by_stream;
}

// The PES_packet_length of every video PES packet in an MPEG-TS byte stream.
std::vector<unsigned> video_pes_lengths(const std::string& ts) {
  std::vector<unsigned> lengths;
  for (std::size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(ts.data() + at);
    const bool unit_start = (p[1] & 0x40) != 0;
    std::size_t payload = 4;
    if ((p[3] & 0x20) != 0) payload += 1 + p[4];  // adaptation field
    if (!unit_start || (p[3] & 0x10) == 0 || payload + 6 > 188) continue;
    const std::uint8_t* pes = p + payload;
    if (pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[3] & 0xf0) == 0xe0) {
      lengths.push_back(static_cast<unsigned>(pes[4] << 8 | pes[5]));
    }
  }
  return lengths;
}

// What ffmpeg complains about while decoding every stream of the file.
std::string decode_errors(const std::string& file) {
  return test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"}).err;
}

TEST(TsMuxer, RefusesToOpenWithoutFifoWriter) {
  test::CapturedEvents events;
  TsMuxer muxer;
  EXPECT_FALSE(muxer.open(TsMuxerConfig{}));
  const auto no_fifo = events.first("mux.no_fifo");
  EXPECT_EQ(no_fifo["level"], "error");
  EXPECT_EQ(no_fifo.size(), 3u) << no_fifo.dump();  // ts, level, event: no fields
  EXPECT_EQ(events.count("mux.opened"), 0u);

  const std::uint8_t byte = 0;
  EXPECT_FALSE(muxer.write_video(&byte, 1, 0, 0, true));
  EXPECT_FALSE(muxer.write_audio(&byte, 1, 0, 1024));
  muxer.close();
  muxer.close();
  const MuxCounters counters = counters_of(muxer);
  EXPECT_EQ(counters.video_packets + counters.audio_packets + counters.bytes_written + counters.write_errors +
                counters.reopens,
            0u);
}

// Video alone, or video with audio written from a thread of its own as the
// audio capture does.
class TsMuxerLayout : public ::testing::TestWithParam<bool> {};

TEST_P(TsMuxerLayout, ReaderSeesTheConfiguredStreams) {
  const bool with_audio = GetParam();
  test::CapturedEvents events;
  VideoSource video;
  ASSERT_TRUE(video.ok());
  const auto video_packets = video.packets(20);
  ASSERT_EQ(video_packets.size(), 20u);

  test::ToneAacEncoder aac(kSampleRate);
  ASSERT_TRUE(aac.ok());
  // Stamp the samples so that the first AAC packet (which leads its frame by
  // the encoder delay) starts at the first video frame's instant.
  const std::int64_t first_video_sample = video_packets.front().pts * kSampleRate / kFps;
  const auto audio_packets = aac.encode(first_video_sample + aac.delay(), 90);
  ASSERT_EQ(audio_packets.front().pts, first_video_sample);

  FifoOutput out;
  ASSERT_TRUE(out.open());
  TsMuxer muxer;
  ASSERT_TRUE(muxer.open(config_for(&out.writer(), with_audio ? &aac : nullptr)));
  // A second open keeps the first configuration.
  EXPECT_TRUE(muxer.open(TsMuxerConfig{}));
  EXPECT_EQ(events.count("mux.opened"), 1u);
  const auto opened = events.first("mux.opened");
  EXPECT_EQ(opened["container"], "mpegts");
  EXPECT_EQ(opened["video_fps"], kFps);
  EXPECT_EQ(opened["audio"], with_audio);
  EXPECT_EQ(opened["audio_sample_rate"], with_audio ? kSampleRate : 0);
  EXPECT_EQ(opened["audio_extradata_size"], with_audio ? aac.extradata_size() : 0);

  std::thread audio_thread([&] {
    for (const auto& packet : audio_packets) {
      const bool written = muxer.write_audio(bytes_of(packet.bytes), packet.bytes.size(), packet.pts, packet.duration);
      EXPECT_EQ(written, with_audio);
    }
  });
  for (const auto& packet : video_packets) {
    EXPECT_TRUE(
        muxer.write_video(bytes_of(packet.bytes), packet.bytes.size(), packet.pts, packet.dts, packet.keyframe));
  }
  audio_thread.join();
  muxer.close();
  muxer.close();

  const MuxCounters counters = counters_of(muxer);
  EXPECT_EQ(counters.video_packets, 20u);
  EXPECT_EQ(counters.audio_packets, with_audio ? audio_packets.size() : 0u);
  EXPECT_EQ(counters.write_errors, 0u);
  EXPECT_EQ(counters.corrected_non_monotonic, 0u);
  EXPECT_EQ(events.count("mux.write_trailer_failed"), 0u);

  test::TempDir files;
  const std::string bytes = out.finish();
  // Each video PES packet says how long it is, so that a demuxer can hand it
  // on with its last byte instead of waiting for the next one.
  const auto lengths = video_pes_lengths(bytes);
  EXPECT_EQ(lengths.size(), 20u);
  EXPECT_EQ(std::count(lengths.begin(), lengths.end(), 0u), 0);
  const std::string file = test::write_temp_file(files.path(), "layout.ts", bytes);
  const auto streams = test::probe_streams(file)["streams"];
  ASSERT_EQ(streams.size(), with_audio ? 2u : 1u) << streams.dump();
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[0]["width"], kWidth);
  EXPECT_EQ(streams[0]["height"], kHeight);
  if (with_audio) {
    EXPECT_EQ(streams[1]["codec_name"], "aac");
    EXPECT_EQ(streams[1]["sample_rate"], "48000");
    EXPECT_EQ(streams[1]["channels"], 1);
  }
  EXPECT_EQ(decode_errors(file), "");
  EXPECT_EQ(test::decode_rgb_frames(file, kWidth, kHeight).size(), 20u);
  EXPECT_EQ(test::gstreamer_decoded_frames(file, true), 20);

  if (with_audio) {
    const auto packets = probe_packets(file);
    ASSERT_FALSE(packets[0].empty());
    ASSERT_FALSE(packets[1].empty());
    // Both time bases land on the same 90 kHz clock.
    EXPECT_NEAR(packets[0].front()["pts"].get<double>(), packets[1].front()["pts"].get<double>(), 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, TsMuxerLayout, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "VideoAndAudio" : "VideoOnly";
                         });

TEST(TsMuxer, AudioWithoutExtradataStillOpens) {
  test::CapturedEvents events;
  FifoOutput out;
  ASSERT_TRUE(out.open());
  TsMuxerConfig config = config_for(&out.writer(), nullptr);
  config.audio_sample_rate = kSampleRate;
  TsMuxer muxer;
  EXPECT_TRUE(muxer.open(config));
  const auto warning = events.first("mux.audio_without_extradata");
  EXPECT_EQ(warning["level"], "warn");
  EXPECT_EQ(warning["hint"], "дорожка AAC без AudioSpecificConfig не декодируется");
  EXPECT_EQ(events.first("mux.opened")["audio_extradata_size"], 0);
}

TEST(TsMuxer, RaisesVideoTimestampsThatDoNotIncrease) {
  test::CapturedEvents events;
  VideoSource video;
  ASSERT_TRUE(video.ok());
  auto packets = video.packets(7);
  ASSERT_EQ(packets.size(), 7u);

  struct Case {
    std::int64_t pts, dts;                    // given to write_video
    std::int64_t expected_pts, expected_dts;  // written
  };
  const Case cases[] = {
      {1, 1, 1, 1},
      {2, 2, 2, 2},
      {3, 2, 3, 3},               // same dts as before: + 1
      {3, 3, 4, 4},               // compared with the repaired 3; pts follows the dts
      {6, AV_NOPTS_VALUE, 6, 6},  // no dts: the pts stands in
      {5, 5, 7, 7},               // backwards: the last + 1, pts raised to it
      {8, 8, 8, 8},
  };

  FifoOutput out;
  ASSERT_TRUE(out.open());
  TsMuxer muxer;
  ASSERT_TRUE(muxer.open(config_for(&out.writer(), nullptr)));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_TRUE(muxer.write_video(bytes_of(packets[i].bytes), packets[i].bytes.size(), cases[i].pts, cases[i].dts,
                                  packets[i].keyframe));
  }
  muxer.close();
  EXPECT_EQ(counters_of(muxer).corrected_non_monotonic, 3u);
  EXPECT_EQ(counters_of(muxer).video_packets, 7u);

  test::TempDir files;
  const std::string file = test::write_temp_file(files.path(), "repaired.ts", out.finish());
  const auto probed = probe_packets(file)[0];
  ASSERT_EQ(probed.size(), 7u);
  const std::int64_t ticks_per_frame = 90000 / kFps;
  const std::int64_t pts_origin = probed[0]["pts"].get<std::int64_t>() - cases[0].expected_pts * ticks_per_frame;
  const std::int64_t dts_origin = probed[0]["dts"].get<std::int64_t>() - cases[0].expected_dts * ticks_per_frame;
  for (std::size_t i = 0; i < probed.size(); ++i) {
    EXPECT_EQ(probed[i]["pts"].get<std::int64_t>() - pts_origin, cases[i].expected_pts * ticks_per_frame) << i;
    EXPECT_EQ(probed[i]["dts"].get<std::int64_t>() - dts_origin, cases[i].expected_dts * ticks_per_frame) << i;
  }
  EXPECT_EQ(decode_errors(file), "");
}

// The first reader leaves mid-stream and a second one arrives while the FIFO
// writer waits for it: after one reported run of failed writes the muxer
// rebuilds its context, and the second reader's bytes form a stream of their
// own from the first byte on. At 30 fps with the audio slightly ahead, some
// packets of the dead context only enter libavformat's interleaving queue:
// they must still count as failures, or the run never reaches the rebuild.
TEST(TsMuxer, RebuildsTheStreamForANewReader) {
  constexpr int fps = 30;
  test::CapturedEvents events;
  test::TempDir files;
  const std::size_t descriptors_before = test::open_descriptor_count();
  std::string received;
  int reopened_calls = 0;
  MuxCounters counters;
  FrameWriteCounters fates;
  std::uint64_t frames_given = 0;
  std::uint64_t audio_samples_refused = 0;
  {
    VideoSource video(fps);
    ASSERT_TRUE(video.ok());
    test::ToneAacEncoder aac(kSampleRate);
    ASSERT_TRUE(aac.ok());
    const auto audio_packets = aac.encode(kSampleRate / fps + aac.delay(), 48000 * 40 / 1024);

    FifoOutput out(20000);
    ASSERT_TRUE(out.open());
    TsMuxer muxer;
    H264Encoder& encoder = video.encoder();
    out.writer().set_on_reopen([&] { encoder.request_keyframe(); });
    std::uint64_t video_packets_at_rebuild = 0;
    muxer.set_on_reopened([&] {
      ++reopened_calls;
      video_packets_at_rebuild = counters_of(muxer).video_packets;
      encoder.request_keyframe();
    });
    TsMuxerConfig config = config_for(&out.writer(), &aac, fps);
    config.frames = &fates;
    ASSERT_TRUE(muxer.open(config));
    encoder.set_packet_callback(
        [&](const unsigned char* data, std::size_t size, std::int64_t pts, std::int64_t dts, bool keyframe) {
          ++frames_given;
          muxer.write_video(data, size, pts, dts, keyframe);
        });

    // The second reader comes once the writer has met the broken pipe and waits.
    std::thread supervisor([&] {
      wait_until([&] { return out.reader().finished(); });
      wait_until([&] {
        FifoCounters fifo;
        out.writer().counters(fifo);
        return fifo.writes_failed > 0;
      });
      out.replace_reader();
    });

    std::size_t next_audio = 0;
    for (int frame = 0; frame < 300; ++frame) {
      video.encode_next();
      // Audio up to a little past this frame, in between the video as it would come.
      const std::int64_t until = (frame + 1) * kSampleRate / fps + 800;
      while (next_audio < audio_packets.size() && audio_packets[next_audio].pts < until) {
        const auto& packet = audio_packets[next_audio++];
        if (!muxer.write_audio(bytes_of(packet.bytes), packet.bytes.size(), packet.pts, packet.duration)) {
          audio_samples_refused += static_cast<std::uint64_t>(packet.duration);
        }
      }
      if (reopened_calls > 0 && counters_of(muxer).video_packets >= video_packets_at_rebuild + 20) break;
    }
    supervisor.join();
    encoder.flush();
    muxer.close();
    counters = counters_of(muxer);
    received = out.finish();
  }
  EXPECT_EQ(test::open_descriptor_count(), descriptors_before);

  EXPECT_EQ(reopened_calls, 1);
  EXPECT_EQ(counters.reopens, 1u);
  EXPECT_EQ(events.count("mux.write_frame_failed"), 1u);
  const auto failed = events.first("mux.write_frame_failed");
  EXPECT_EQ(failed["level"], "error");
  EXPECT_EQ(failed["hint"], "читатель FIFO отпал? контекст будет пересоздан");
  EXPECT_TRUE(failed["averror"].is_string());
  // One output write that the old reader did not get; the next packet
  // already goes to a context of its own.
  EXPECT_EQ(counters.write_errors, 1u);
  // Every frame is counted once: written whole to one of the readers, or
  // dropped with the output the first one missed, or left out until the
  // second one's first keyframe.
  EXPECT_EQ(fates.written + fates.no_reader + fates.keyframe_wait + fates.stalled_reader + fates.failed, frames_given);
  EXPECT_GE(fates.no_reader, 1u);
  EXPECT_EQ(fates.stalled_reader + fates.failed, 0u);
  // Audio refused between the readers, if any, is counted sample for sample.
  EXPECT_EQ(counters.audio_samples_dropped, audio_samples_refused);
  EXPECT_EQ(events.count("mux.opened"), 2u);
  EXPECT_EQ(events.count("mux.reopened"), 1u);
  EXPECT_EQ(events.first("mux.reopened")["hint"], "читатель FIFO переподключился");
  EXPECT_EQ(events.count("fifo.reopened"), 1u);

  // The second reader's first bytes are fresh service and program tables
  // (SDT, PAT, PMT), not the middle of the old stream.
  ASSERT_GE(received.size(), 3 * 188u);
  std::vector<int> first_pids;
  for (std::size_t at = 0; at < 3 * 188; at += 188) {
    EXPECT_EQ(static_cast<unsigned char>(received[at]), 0x47) << at;
    first_pids.push_back(((static_cast<unsigned char>(received[at + 1]) & 0x1f) << 8) |
                         static_cast<unsigned char>(received[at + 2]));
  }
  EXPECT_EQ(first_pids, (std::vector<int>{0x11, 0x00, 0x1000}));

  const std::string file = test::write_temp_file(files.path(), "second.ts", received);
  const auto streams = test::probe_streams(file)["streams"];
  ASSERT_EQ(streams.size(), 2u) << streams.dump();
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[1]["codec_name"], "aac");
  // The packet that triggered the rebuild may be a P frame; it is held back,
  // so the new stream decodes cleanly from the keyframe the rebuild asked for.
  EXPECT_EQ(decode_errors(file), "");
  const auto frames = test::probe_frames(file)["frames"];
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0]["key_frame"], 1);
  EXPECT_EQ(frames[0]["pict_type"], "I");
  const auto decoded = test::decode_rgb_frames(file, kWidth, kHeight).size();
  EXPECT_GE(decoded, 19u);
  EXPECT_GE(fates.written, decoded);
}

// The AAC encoder's first packet leads the clock's origin by a few samples
// when audio starts quickly: the stream's timestamps must still be the
// clock's, not shifted by that amount to make the audio non-negative.
TEST(TsMuxer, AudioStampedBeforeTheOriginLeavesTheVideoOnTheClock) {
  VideoSource video;
  ASSERT_TRUE(video.ok());
  const auto packets = video.packets(5);
  test::ToneAacEncoder aac(kSampleRate);
  ASSERT_TRUE(aac.ok());
  const auto audio = aac.encode(aac.delay() - 33, 10);  // the first packet at -33
  ASSERT_EQ(audio.front().pts, -33);
  FifoOutput out;
  ASSERT_TRUE(out.open());
  TsMuxer muxer;
  ASSERT_TRUE(muxer.open(config_for(&out.writer(), &aac)));
  std::size_t next_audio = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::int64_t now = static_cast<std::int64_t>(i + 1) * kSampleRate / kFps;
    while (next_audio < audio.size() && audio[next_audio].pts < now) {
      const auto& packet = audio[next_audio++];
      EXPECT_TRUE(muxer.write_audio(bytes_of(packet.bytes), packet.bytes.size(), packet.pts, packet.duration));
    }
    const auto stamp = static_cast<std::int64_t>(i + 1);
    EXPECT_TRUE(
        muxer.write_video(bytes_of(packets[i].bytes), packets[i].bytes.size(), stamp, stamp, packets[i].keyframe));
  }
  muxer.close();
  test::TempDir files;
  const std::string file = test::write_temp_file(files.path(), "early.ts", out.finish());
  const auto probed = probe_packets(file);
  ASSERT_EQ(probed[0].size(), packets.size());
  ASSERT_FALSE(probed[1].empty());
  const std::int64_t ticks_per_frame = 90000 / kFps;
  // One origin for both: the earliest audio packet at 0, the video where the clock put it.
  const std::int64_t origin = probed[1][0]["pts"].get<std::int64_t>();
  for (std::size_t i = 0; i < probed[0].size(); ++i) {
    EXPECT_EQ(probed[0][i]["pts"].get<std::int64_t>() - origin, static_cast<std::int64_t>(i + 1) * ticks_per_frame)
        << i;
  }
  EXPECT_EQ(probed[1][1]["pts"].get<std::int64_t>() - origin, (1024 - 33) * 90000 / kSampleRate);
  EXPECT_EQ(decode_errors(file), "");
}

// Nothing can follow a packet stamped with the largest timestamp: later
// packets that do not increase are dropped rather than stamped past it.
TEST(TsMuxer, TimestampRepairStopsAtTheLargestTimestamp) {
  test::CapturedEvents events;
  VideoSource video;
  ASSERT_TRUE(video.ok());
  const auto packets = video.packets(4);
  ASSERT_EQ(packets.size(), 4u);
  FifoOutput out;
  ASSERT_TRUE(out.open());
  TsMuxer muxer;
  ASSERT_TRUE(muxer.open(config_for(&out.writer(), nullptr)));
  const std::int64_t dts[] = {INT64_MAX - 1, INT64_MAX - 1, INT64_MAX, 5};
  (void)muxer.write_video(bytes_of(packets[0].bytes), packets[0].bytes.size(), dts[0], dts[0], true);
  (void)muxer.write_video(bytes_of(packets[1].bytes), packets[1].bytes.size(), dts[1], dts[1],
                          false);  // raised to INT64_MAX
  EXPECT_FALSE(muxer.write_video(bytes_of(packets[2].bytes), packets[2].bytes.size(), dts[2], dts[2], false));
  EXPECT_FALSE(muxer.write_video(bytes_of(packets[3].bytes), packets[3].bytes.size(), dts[3], dts[3], false));
  EXPECT_EQ(counters_of(muxer).corrected_non_monotonic, 1u);
  muxer.close();
  (void)out.finish();
}

// The reader leaves and comes back only after the FIFO writer's reconnection
// wait: no rebuild for nobody in between, then a stream for the late reader
// that decodes from its first byte.
TEST(TsMuxer, AReaderLaterThanTheReconnectionWaitGetsAFreshStream) {
  constexpr int fps = 30;
  test::CapturedEvents events;
  VideoSource video(fps);
  ASSERT_TRUE(video.ok());
  // The reader comes back only after the reconnection wait: a short one.
  FifoOutput out(20000, FifoReaderWaits{.reopen_wait = std::chrono::seconds(1)});
  ASSERT_TRUE(out.open());
  TsMuxer muxer;
  H264Encoder& encoder = video.encoder();
  out.writer().set_on_reopen([&] { encoder.request_keyframe(); });
  muxer.set_on_reopened([&] { encoder.request_keyframe(); });
  ASSERT_TRUE(muxer.open(config_for(&out.writer(), nullptr, fps)));
  encoder.set_packet_callback([&](const unsigned char* data, std::size_t size, std::int64_t pts, std::int64_t dts,
                                  bool keyframe) { muxer.write_video(data, size, pts, dts, keyframe); });
  auto encode_for = [&](std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      video.encode_next();
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 / fps));
    }
  };

  ASSERT_TRUE(wait_until(
      [&] {
        encode_for(std::chrono::milliseconds(100));
        return events.count("fifo.reopen_failed") > 0;
      },
      std::chrono::seconds(30)));
  const std::size_t mark = events.all().size();
  encode_for(std::chrono::seconds(2));
  EXPECT_TRUE(events.since(mark).empty()) << "rebuilds or retries while nobody reads";
  EXPECT_EQ(counters_of(muxer).reopens, 0u);

  out.replace_reader();
  ASSERT_TRUE(wait_until([&] {
    encode_for(std::chrono::milliseconds(100));
    return counters_of(muxer).reopens > 0;
  }));
  encode_for(std::chrono::seconds(1));
  encoder.flush();
  muxer.close();
  const std::string received = out.finish();

  EXPECT_EQ(counters_of(muxer).reopens, 1u);
  EXPECT_EQ(events.count("fifo.reopened"), 1u);
  EXPECT_EQ(events.count("mux.reopened"), 1u);
  test::TempDir files;
  const std::string file = test::write_temp_file(files.path(), "late.ts", received);
  EXPECT_EQ(decode_errors(file), "");
  const auto frames = test::probe_frames(file)["frames"];
  ASSERT_GE(frames.size(), 10u);
  EXPECT_EQ(frames[0]["pict_type"], "I");
}

// While no reader is there, audio goes nowhere: every packet is refused and
// its samples are counted as dropped.
TEST(TsMuxer, AudioWhileNoReaderIsThereIsCountedSampleForSample) {
  constexpr int fps = 30;
  test::CapturedEvents events;
  VideoSource video(fps);
  ASSERT_TRUE(video.ok());
  test::ToneAacEncoder aac(kSampleRate);
  ASSERT_TRUE(aac.ok());
  const auto audio_packets = aac.encode(kSampleRate + aac.delay(), 48000 * 2 / 1024);
  ASSERT_FALSE(audio_packets.empty());
  FifoOutput out(20000, FifoReaderWaits{.reopen_wait = std::chrono::seconds(1)});
  ASSERT_TRUE(out.open());
  TsMuxer muxer;
  ASSERT_TRUE(muxer.open(config_for(&out.writer(), &aac, fps)));
  video.encoder().set_packet_callback([&](const unsigned char* data, std::size_t size, std::int64_t pts,
                                          std::int64_t dts,
                                          bool keyframe) { muxer.write_video(data, size, pts, dts, keyframe); });
  ASSERT_TRUE(wait_until(
      [&] {
        video.encode_next();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / fps));
        return events.count("fifo.reopen_failed") > 0;
      },
      std::chrono::seconds(30)));
  const std::uint64_t dropped_before = counters_of(muxer).audio_samples_dropped;

  std::uint64_t given = 0;
  std::uint64_t refused = 0;
  for (const auto& packet : audio_packets) {
    given += static_cast<std::uint64_t>(packet.duration);
    if (!muxer.write_audio(bytes_of(packet.bytes), packet.bytes.size(), packet.pts, packet.duration)) {
      refused += static_cast<std::uint64_t>(packet.duration);
    }
  }
  EXPECT_EQ(refused, given);
  EXPECT_EQ(counters_of(muxer).audio_samples_dropped - dropped_before, given);
  muxer.close();
  (void)out.finish();
}

// Where each video packet of the stream ends up relative to the writing: for
// the k-th video packet of the output, how much stream time (seconds) the
// writer had put in when the packet's first transport packet reached the
// FIFO writer. `progress` holds, after each video write, the muxer's
// bytes_written and the time of that video packet.
struct WriteProgress {
  std::uint64_t bytes = 0;
  double video_time = 0;
};

std::vector<double> video_delays(const std::string& file, const std::vector<WriteProgress>& progress, int fps) {
  const auto probed = test::ffprobe(file, "-show_packets", "packet=stream_index,pos")["packets"];
  std::vector<double> delays;
  for (const auto& packet : probed) {
    if (packet["stream_index"] != 0) continue;
    const double time = static_cast<double>(delays.size()) / fps;
    const auto out = std::stoull(packet["pos"].get<std::string>()) + 188;
    const auto reached =
        std::find_if(progress.begin(), progress.end(), [&](const WriteProgress& p) { return p.bytes >= out; });
    delays.push_back(reached == progress.end() ? INFINITY : reached->video_time - time);
  }
  return delays;
}

// The audio source goes silent after three seconds while the picture goes
// on: libavformat's interleaver must not hold the video back waiting for
// audio (its default would be ten seconds). Also shows what interleaving
// costs while both flow.
TEST(TsMuxer, VideoDoesNotWaitLongForAudioThatStopped) {
  constexpr int fps = 30;
  constexpr double kAudioStops = 3.0;
  test::CapturedEvents events;
  VideoSource video(fps);
  ASSERT_TRUE(video.ok());
  const auto video_packets = video.packets(6 * fps);
  ASSERT_EQ(video_packets.size(), 6u * fps);
  test::ToneAacEncoder aac(kSampleRate);
  ASSERT_TRUE(aac.ok());
  const auto audio_packets = aac.encode(aac.delay(), static_cast<int>(kAudioStops * kSampleRate / 1024));

  FifoOutput out;
  ASSERT_TRUE(out.open());
  TsMuxer muxer;
  ASSERT_TRUE(muxer.open(config_for(&out.writer(), &aac, fps)));
  std::vector<WriteProgress> progress;
  std::size_t next_audio = 0;
  for (const VideoPacket& packet : video_packets) {
    // The audio packets delivered by this frame's time, on the pessimistic
    // assumption that a packet stamped p is out only once the samples of the
    // frame after it are in (bench/mux_interleave_latency.py measures the
    // real captures).
    const std::int64_t now = packet.dts * kSampleRate / fps;
    while (next_audio < audio_packets.size() && audio_packets[next_audio].pts + 3 * 1024 <= now) {
      const auto& audio = audio_packets[next_audio++];
      EXPECT_TRUE(muxer.write_audio(bytes_of(audio.bytes), audio.bytes.size(), audio.pts, audio.duration));
    }
    EXPECT_TRUE(
        muxer.write_video(bytes_of(packet.bytes), packet.bytes.size(), packet.pts, packet.dts, packet.keyframe));
    progress.push_back({counters_of(muxer).bytes_written, static_cast<double>(packet.dts) / fps});
  }
  muxer.close();
  test::TempDir files;
  const std::string file = test::write_temp_file(files.path(), "silent.ts", out.finish());
  EXPECT_EQ(decode_errors(file), "");
  const std::vector<double> delays = video_delays(file, progress, fps);
  ASSERT_EQ(delays.size(), video_packets.size());

  double worst_while_both = 0, sum_while_both = 0, worst_after = 0;
  int while_both = 0;
  for (std::size_t k = 0; k < delays.size(); ++k) {
    const double time = static_cast<double>(k) / fps;
    if (time >= 0.5 && time < kAudioStops - 0.5) {
      worst_while_both = std::max(worst_while_both, delays[k]);
      sum_while_both += delays[k];
      ++while_both;
    } else if (time >= kAudioStops && time < 5.0) {
      worst_after = std::max(worst_after, delays[k]);
    }
  }
  std::printf(
      "interleaving delay of video, in stream time: while audio flows %.3f s mean, %.3f s worst; "
      "after audio stopped %.3f s worst\n",
      sum_while_both / while_both, worst_while_both, worst_after);
  EXPECT_LE(worst_after, 0.5 + 3.0 / fps);
}

}  // namespace
}  // namespace zel

// MPEG-TS with audio through the real portal when every audio node of the
// desktop disappears mid-capture and never comes back: the picture must keep
// flowing into the FIFO, and the audio track goes on with silence to the
// end. A binary of its own, because the desktop it runs in has no audio left
// afterwards.
#include <thread>

#include "tests/app/audio_track.h"
#include "tests/app/capture_fixture.h"

namespace zel::test {
namespace {

// Removes every sink and source, so that PipeWire has nothing to move the
// capture stream to (it would otherwise relink it to another node).
void destroy_audio_nodes() {
  const auto dump = run_process({"/usr/bin/pw-dump"});
  ASSERT_EQ(dump.exit_status, 0) << dump.err;
  int destroyed = 0;
  for (const auto& object : nlohmann::json::parse(dump.out)) {
    const auto& props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
    const std::string media_class = props.value("media.class", "");
    if (media_class != "Audio/Sink" && media_class != "Audio/Source") continue;
    EXPECT_EQ(run_process({"/usr/bin/pw-cli", "destroy", std::to_string(object["id"].get<int>())}).exit_status, 0);
    ++destroyed;
  }
  EXPECT_GT(destroyed, 0);
}

bool audio_paused_after_streaming(const std::vector<nlohmann::json>& events) {
  for (const auto& event : events) {
    if (event.value("event", "") == "audio.stream_state" && event.value("from", "") == "streaming") return true;
  }
  return false;
}

class AudioLossCapture : public CaptureTest {};

TEST_F(AudioLossCapture, VideoKeepsFlowingWhenTheAudioNodesVanish) {
  const std::string target = harness_env("ZEL_HARNESS_SPEAKER") + ".monitor";
  make_fifo();
  FifoReader reader(fifo_);
  start({"--container", "mpegts", "--fifo", fifo_, "--audio-source", target}, kOnSway);
  expect_event("capture.streaming");
  const auto stats = expect_event("capture.stats", 10s);
  EXPECT_GT(stats.value("audio_packets_emitted", 0u), 0u);

  const auto destroyed_at = std::chrono::system_clock::now();
  destroy_audio_nodes();
  const auto lost = expect_event("audio.source_lost", 5s);
  EXPECT_EQ(lost.value("target", ""), target);
  EXPECT_EQ(lost.value("reason", ""), "node_removed");
  EXPECT_LT(lost.value("ts", 0.0) - std::chrono::duration<double>(destroyed_at.time_since_epoch()).count(), 1.0);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!audio_paused_after_streaming(child_->events()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(audio_paused_after_streaming(child_->events())) << child_->stderr_text();
  // Without audio the interleaver holds video back for at most half a
  // second; windows of two seconds leave room for a busy machine.
  std::size_t before = reader.size();
  for (int window = 0; window < 3; ++window) {
    std::this_thread::sleep_for(2s);
    const std::size_t now = reader.size();
    EXPECT_GT(now, before) << "the FIFO got nothing for two seconds (window " << window << ")";
    before = now;
  }
  const auto later = expect_event("capture.stats", 10s, count_events(child_->events(), "capture.stats"));
  EXPECT_EQ(later.value("mux_write_errors", 1u), 0u) << later.dump();
  // Until the end the silence is counted as it is written: the whole outage.
  const double outage = later.value("ts", 0.0) - lost.value("ts", 0.0);
  EXPECT_NEAR(static_cast<double>(later.value("audio_samples_lost", 0u)) / 48000.0, outage, 0.2) << later.dump();
  EXPECT_EQ(later.value("audio_pts_resyncs", 1u), 0u) << later.dump();
  stop_and_expect_clean_exit();
  reader.stop();
  const auto events = child_->events();
  EXPECT_EQ(count_events(events, "audio.source_lost"), 1u);
  EXPECT_EQ(count_events(events, "audio.source_restored"), 0u);
  std::printf("destroyed -> source_lost %.3f s; capture.stats %.1f s into the outage: audio_samples_lost %llu\n",
              lost.value("ts", 0.0) - std::chrono::duration<double>(destroyed_at.time_since_epoch()).count(), outage,
              static_cast<unsigned long long>(later.value("audio_samples_lost", 0u)));

  const std::string file = write_temp_file(dir_, "av.ts", reader.data());
  EXPECT_EQ(run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}).err, "");
  // Silence to the end, without a jump, as long as the video.
  const TrackTimes audio = track_times(file, "a:0");
  const TrackTimes video = track_times(file, "v:0");
  EXPECT_LE(audio.max_step, 1024.0 / 48000.0 + 1e-3);
  EXPECT_NEAR(audio.end, video.end, 0.04);
  const double origin = find_event(events, "audio.stream.connect_requested").value("ts", 0.0);
  const double gone_at = lost.value("ts", 0.0) - origin - audio.first;
  EXPECT_LT(tone_between(decode_audio(file), gone_at + 0.3, audio.end - audio.first).rms, 0.001);
  std::printf("audio pts steps up to %.6f s; ends: audio %.3f s, video %.3f s\n", audio.max_step, audio.end, video.end);
}

}  // namespace
}  // namespace zel::test

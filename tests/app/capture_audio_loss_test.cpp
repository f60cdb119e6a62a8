// MPEG-TS with audio through the real portal when every audio node of the
// desktop disappears mid-capture: the audio stream pauses for good, and the
// picture must keep flowing into the FIFO. A binary of its own, because the
// desktop it runs in has no audio left afterwards.
#include <thread>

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
  make_fifo();
  FifoReader reader(fifo_);
  start({"--container", "mpegts", "--fifo", fifo_, "--audio-source", harness_env("ZEL_HARNESS_SPEAKER") + ".monitor"},
        kOnSway);
  expect_event("capture.streaming");
  const auto stats = expect_event("capture.stats", 10s);
  EXPECT_GT(stats.value("audio_packets_emitted", 0u), 0u);

  destroy_audio_nodes();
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
  const auto later = expect_event("capture.stats", 10s, 1);
  EXPECT_EQ(later.value("mux_write_errors", 1u), 0u) << later.dump();
  stop_and_expect_clean_exit();
  reader.stop();

  const std::string file = write_temp_file(dir_, "av.ts", reader.data());
  EXPECT_EQ(run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}).err, "");
}

}  // namespace
}  // namespace zel::test

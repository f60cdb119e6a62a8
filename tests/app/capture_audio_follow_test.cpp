// MPEG-TS with the speaker's monitor through the real portal, while the
// speaker leaves and comes back (a headset unplugged and plugged in again),
// and while the session manager moves the audio stream to another sink. The
// audio track must stay continuous and hold only the asked node's sound.
#include <memory>
#include <thread>

#include "tests/app/audio_track.h"
#include "tests/app/capture_fixture.h"

namespace zel::test {
namespace {

constexpr double kAacFrame = 1024.0 / 48000.0;
constexpr const char* kStreamNode = "quorvan-screencam-audio";
constexpr const char* kOtherSink = "zel_other";

double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// A null sink as the harness makes its speaker.
void create_sink(const std::string& name, int priority) {
  const std::string props = "{ factory.name=support.null-audio-sink node.name=" + name +
                            " media.class=Audio/Sink object.linger=true audio.position=[FL FR] audio.rate=48000"
                            " priority.session=" +
                            std::to_string(priority) + " priority.driver=" + std::to_string(priority) + " }";
  const auto created = run_process({"/usr/bin/pw-cli", "create-node", "adapter", props});
  ASSERT_EQ(created.exit_status, 0) << created.err;
}

void destroy_node(std::uint32_t id) {
  EXPECT_EQ(run_process({"/usr/bin/pw-cli", "destroy", std::to_string(id)}).exit_status, 0);
}

// The harness's tone goes where the speaker goes: WirePlumber moves it to
// another sink while the speaker is away, and back later.
bool tone_reaches(const std::string& sink) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    const auto links = run_process({"/usr/bin/pw-link", "-l"});
    if (links.out.find("zel_tone:output_FL\n  |-> " + sink + ":playback_FL") != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void set_stream_target(std::uint32_t stream, const std::string& sink) {
  const auto set =
      run_process({"/usr/bin/pw-metadata", "-n", "default", std::to_string(stream), "target.object", sink});
  ASSERT_EQ(set.exit_status, 0) << set.err;
}

// A second sink that plays a 500 Hz tone, so that recording it would show.
class OtherSinkWithTone {
 public:
  explicit OtherSinkWithTone(const std::string& wav) {
    create_sink(kOtherSink, 1000);
    const auto made = run_process({"/usr/bin/sox", "-q", "-n", "-r", "48000", "-b", "16", "-c", "2", wav, "synth", "60",
                                   "sine", "500", "vol", "0.5"});
    EXPECT_EQ(made.exit_status, 0) << made.err;
    tone_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/pw-cat", "-p", "--target", kOtherSink, wav});
    id_ = pipewire_node_id(kOtherSink);
  }
  ~OtherSinkWithTone() {
    tone_->stop();
    if (id_) destroy_node(*id_);
  }
  OtherSinkWithTone(const OtherSinkWithTone&) = delete;
  OtherSinkWithTone& operator=(const OtherSinkWithTone&) = delete;
  std::optional<std::uint32_t> id() const { return id_; }

 private:
  std::unique_ptr<ChildProcess> tone_;
  std::optional<std::uint32_t> id_;
};

class AudioFollowCapture : public CaptureTest {
 protected:
  // An MPEG-TS capture of the speaker's monitor, read from its FIFO, once it
  // streams and has reported once.
  std::unique_ptr<FifoReader> start_recording(const std::string& speaker) {
    make_fifo();
    auto reader = std::make_unique<FifoReader>(fifo_);
    start({"--container", "mpegts", "--fifo", fifo_, "--audio-source", speaker + ".monitor"}, kOnSway);
    expect_event("capture.streaming");
    expect_event("capture.stats", 10s);
    return reader;
  }

  // The next capture.stats at least `after` seconds after the event `since`.
  nlohmann::json stats_after(const nlohmann::json& since, double after) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto stats = expect_event("capture.stats", 10s, count_events(child_->events(), "capture.stats"));
      if (!stats.is_object() || stats.value("ts", 0.0) - since.value("ts", 0.0) >= after) return stats;
    }
    return nlohmann::json();
  }

  // Where an event's moment lies in the decoded audio track: the media clock
  // starts just before the audio stream connects.
  double track_position(const nlohmann::json& event, const TrackTimes& audio) {
    const double origin = find_event(child_->events(), "audio.stream.connect_requested").value("ts", 0.0);
    return event.value("ts", 0.0) - origin - audio.first;
  }

  // What the helper said about its audio node, for a failure's message.
  std::string source_events() const {
    std::string text;
    for (const auto& event : child_->events()) {
      if (event.value("event", "").starts_with("audio.source_")) text += event.dump() + "\n";
    }
    return text;
  }

  // One continuous track, as long as the video, decodable without a word.
  void expect_continuous_tracks(const std::string& file, const TrackTimes& audio) {
    const TrackTimes video = track_times(file, "v:0");
    EXPECT_LE(audio.max_step, kAacFrame + 1e-3) << "a jump in the audio pts";
    EXPECT_GE(audio.min_step, kAacFrame - 1e-3);
    EXPECT_NEAR(audio.end, video.end, 0.04) << "audio ends at " << audio.end << " s, video at " << video.end << " s";
    EXPECT_EQ(run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}).err, "");
    std::printf("audio %zu packets, pts steps %.6f..%.6f s; ends: audio %.3f s, video %.3f s\n", audio.packets,
                audio.min_step, audio.max_step, audio.end, video.end);
  }
};

TEST_F(AudioFollowCapture, SpeakerThatLeavesAndComesBackIsFilledWithSilenceAndRecordedAgain) {
  const std::string speaker = harness_env("ZEL_HARNESS_SPEAKER");
  const auto reader = start_recording(speaker);
  const auto sink = pipewire_node_id(speaker);
  ASSERT_TRUE(sink);

  const double destroyed_at = wall_now();
  destroy_node(*sink);
  const auto lost = expect_event("audio.source_lost", 5s);
  ASSERT_TRUE(lost.is_object());
  EXPECT_LT(lost.value("ts", 0.0) - destroyed_at, 1.0);
  EXPECT_EQ(lost.value("target", ""), speaker + ".monitor");
  EXPECT_EQ(lost.value("node_id", 0u), *sink);
  EXPECT_EQ(lost.value("node_name", ""), speaker);
  EXPECT_EQ(lost.value("reason", ""), "node_removed");
  EXPECT_EQ(lost.value("level", ""), "warn");

  // The silence is counted as it is written, not when the node returns.
  const auto during = stats_after(lost, 1.0);
  ASSERT_TRUE(during.is_object());
  const double lost_for = during.value("ts", 0.0) - lost.value("ts", 0.0);
  EXPECT_NEAR(static_cast<double>(during.value("audio_samples_lost", 0u)) / 48000.0, lost_for, 0.2) << during.dump();
  EXPECT_GT(during.value("mux_video_packets", 0u), 0u);

  const double created_at = wall_now();
  create_sink(speaker, 2000);
  const auto restored = expect_event("audio.source_restored", 5s);
  ASSERT_TRUE(restored.is_object());
  EXPECT_LT(restored.value("ts", 0.0) - created_at, 1.0);
  EXPECT_EQ(restored.value("target", ""), speaker + ".monitor");
  EXPECT_EQ(restored.value("node_name", ""), speaker);
  EXPECT_EQ(restored.value("node_id", 0u), pipewire_node_id(speaker).value_or(0));
  const double gone = static_cast<double>(restored.value("gone_ms", 0u)) / 1000.0;
  EXPECT_NEAR(gone, restored.value("ts", 0.0) - lost.value("ts", 0.0), 0.2);
  const auto filled = restored.value("samples_filled", 0u);
  EXPECT_NEAR(static_cast<double>(filled) / 48000.0, gone, 0.05);

  EXPECT_TRUE(tone_reaches(speaker));
  const auto after = stats_after(restored, 2.0);
  ASSERT_TRUE(after.is_object());
  EXPECT_GE(after.value("audio_samples_lost", 0u), filled) << after.dump();
  EXPECT_LE(after.value("audio_samples_lost", 0u), filled + 4800u) << after.dump();
  EXPECT_EQ(after.value("audio_pts_resyncs", 1u), 0u) << after.dump();
  EXPECT_EQ(after.value("mux_write_errors", 1u), 0u) << after.dump();
  stop_and_expect_clean_exit();
  reader->stop();
  std::printf(
      "destroyed -> source_lost %.3f s; created -> source_restored %.3f s; gone_ms %llu, samples_filled "
      "%llu; audio_samples_lost %llu in the stats %.1f s into the outage, %llu after\n",
      lost.value("ts", 0.0) - destroyed_at, restored.value("ts", 0.0) - created_at,
      static_cast<unsigned long long>(restored.value("gone_ms", 0u)), static_cast<unsigned long long>(filled),
      static_cast<unsigned long long>(during.value("audio_samples_lost", 0u)), lost_for,
      static_cast<unsigned long long>(after.value("audio_samples_lost", 0u)));

  const std::string file = write_temp_file(dir_, "follow.ts", reader->data());
  const TrackTimes audio = track_times(file, "a:0");
  expect_continuous_tracks(file, audio);
  const auto samples = decode_audio(file);
  const double gone_at = track_position(lost, audio);
  const double back_at = track_position(restored, audio);
  const Tone before = tone_between(samples, gone_at - 2.0, gone_at - 0.3);
  const Tone outage = tone_between(samples, gone_at + 0.3, back_at - 0.3);
  const double end = audio.end - audio.first;
  const Tone back = tone_between(samples, std::max(back_at + 0.5, end - 1.5), end - 0.2);
  EXPECT_NEAR(before.frequency, 1000.0, 20.0);
  EXPECT_LT(outage.rms, 0.001) << "the outage is silence";
  EXPECT_NEAR(back.frequency, 1000.0, 20.0) << "the tone is back";
  EXPECT_GT(back.rms, 0.1);
}

TEST_F(AudioFollowCapture, AStreamMovedToAnotherSinkRecordsSilenceUntilItIsBack) {
  const std::string speaker = harness_env("ZEL_HARNESS_SPEAKER");
  const OtherSinkWithTone other_sink(temp_.file("other.wav"));
  const auto other = other_sink.id();
  const auto asked = pipewire_node_id(speaker);
  ASSERT_TRUE(other && asked);

  const auto reader = start_recording(speaker);
  const auto stream = pipewire_node_id(kStreamNode);
  ASSERT_TRUE(stream);

  const double moved_at = wall_now();
  set_stream_target(*stream, kOtherSink);
  const auto lost = expect_event("audio.source_lost", 5s);
  const auto moved = expect_event("audio.source_moved", 5s);
  ASSERT_TRUE(lost.is_object() && moved.is_object());
  EXPECT_EQ(lost.value("reason", ""), "link_gone");
  EXPECT_EQ(lost.value("node_id", 0u), *asked);
  EXPECT_LT(moved.value("ts", 0.0) - moved_at, 1.0);
  EXPECT_EQ(moved.value("level", ""), "warn");
  EXPECT_EQ(moved.value("target", ""), speaker + ".monitor");
  EXPECT_EQ(moved.value("asked_node_id", 0u), *asked);
  EXPECT_EQ(moved.value("asked_node_name", ""), speaker);
  EXPECT_EQ(moved.value("node_id", 0u), *other);
  EXPECT_EQ(moved.value("node_name", ""), kOtherSink);
  EXPECT_FALSE(moved.value("following", true));
  std::this_thread::sleep_for(3s);

  const double back_at_wall = wall_now();
  set_stream_target(*stream, speaker);
  const auto restored = expect_event("audio.source_restored", 5s);
  ASSERT_TRUE(restored.is_object());
  EXPECT_LT(restored.value("ts", 0.0) - back_at_wall, 1.0);
  EXPECT_EQ(restored.value("node_id", 0u), *asked);
  std::this_thread::sleep_for(3s);
  stop_and_expect_clean_exit();
  reader->stop();
  std::printf("moved -> source_moved %.3f s; moved back -> source_restored %.3f s; samples_filled %llu\n",
              moved.value("ts", 0.0) - moved_at, restored.value("ts", 0.0) - back_at_wall,
              static_cast<unsigned long long>(restored.value("samples_filled", 0u)));

  const std::string file = write_temp_file(dir_, "moved.ts", reader->data());
  const TrackTimes audio = track_times(file, "a:0");
  expect_continuous_tracks(file, audio);
  const auto samples = decode_audio(file);
  const double away = track_position(moved, audio);
  const double back = track_position(restored, audio);
  EXPECT_LT(tone_between(samples, away + 0.3, back - 0.3).rms, 0.001) << "the other sink's tone was recorded";
  const Tone tone = tone_between(samples, back + 0.5, back + 2.0);
  EXPECT_NEAR(tone.frequency, 1000.0, 20.0);
  EXPECT_GT(tone.rms, 0.1);
}

// The speaker leaves while another sink is there: WirePlumber links the
// stream to that sink at once, and back to the speaker when it returns. The
// other sink's tone must never reach the track.
TEST_F(AudioFollowCapture, TheSessionManagersFallbackIsNotRecorded) {
  const std::string speaker = harness_env("ZEL_HARNESS_SPEAKER");
  const OtherSinkWithTone other_sink(temp_.file("other.wav"));
  ASSERT_TRUE(other_sink.id());
  const auto reader = start_recording(speaker);
  const auto sink = pipewire_node_id(speaker);
  ASSERT_TRUE(sink);

  destroy_node(*sink);
  const auto lost = expect_event("audio.source_lost", 5s);
  const auto moved = expect_event("audio.source_moved", 5s);
  ASSERT_TRUE(lost.is_object() && moved.is_object());
  EXPECT_EQ(lost.value("reason", ""), "node_removed");
  EXPECT_EQ(moved.value("node_id", 0u), *other_sink.id());
  EXPECT_EQ(moved.value("asked_node_id", 0u), *sink);
  std::this_thread::sleep_for(3s);
  create_sink(speaker, 2000);
  const auto restored = expect_event("audio.source_restored", 5s);
  ASSERT_TRUE(restored.is_object());
  EXPECT_EQ(restored.value("node_name", ""), speaker);
  // The tone itself comes back to the speaker when WirePlumber gets to it.
  EXPECT_TRUE(tone_reaches(speaker));
  std::this_thread::sleep_for(2s);
  stop_and_expect_clean_exit();
  reader->stop();

  const std::string file = write_temp_file(dir_, "fallback.ts", reader->data());
  const TrackTimes audio = track_times(file, "a:0");
  expect_continuous_tracks(file, audio);
  const auto samples = decode_audio(file);
  const double away = track_position(lost, audio);
  const double back = track_position(restored, audio);
  const double end = audio.end - audio.first;
  EXPECT_LT(tone_between(samples, away + 0.3, back - 0.3).rms, 0.001) << "the fallback sink's tone was recorded";
  // WirePlumber moves the harness's tone back from the other sink in its own
  // time, and it may skip while it does: the speaker's 1 kHz is what counts,
  // not the other sink's 500 Hz or silence.
  const Tone tone = tone_between(samples, end - 1.5, end - 0.2);
  EXPECT_NEAR(tone.frequency, 1000.0, 100.0) << source_events();
  EXPECT_GT(tone.rms, 0.1);
}

}  // namespace
}  // namespace zel::test

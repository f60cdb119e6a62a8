// When and how frames reach the reader, through real headless Mutter, which
// sends a frame as soon as the screen changes (xdg-desktop-portal-wlr sends
// its frames on a clock of its own, which hides when the pacer sends them).
// On a still screen a change goes out when it arrives, but not sooner than
// half a period after the frame before; repeats cost a few dozen bytes; each
// write of the raw form ends with the next frame's delimiter. A new MPEG-TS
// reader gets a keyframe at once, in PES packets that carry their length. A
// second reader stall reports what it cost by itself.
#include <signal.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/app/capture_fixture.h"

namespace zel::test {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

const Env kOnGnome = {{"XDG_CURRENT_DESKTOP", "GNOME"}};

double seconds_between(SteadyTime from, SteadyTime to) { return std::chrono::duration<double>(to - from).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The raw stream's access units, each from its delimiter to the next one.
struct AccessUnit {
  std::size_t begin = 0;
  std::size_t delimiter_end = 0;  // just after the delimiter NAL unit (start code, type, one byte)
  std::size_t end = 0;
  bool keyframe = false;
};

std::vector<AccessUnit> access_units(const std::string& bytes) {
  std::vector<std::size_t> starts;  // of each NAL unit's 3-byte start code
  for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) starts.push_back(i);
  }
  std::vector<AccessUnit> units;
  for (const std::size_t start : starts) {
    const int type = static_cast<unsigned char>(bytes[start + 3]) & 0x1f;
    if (type == 9) {
      const std::size_t begin = start > 0 && bytes[start - 1] == 0 ? start - 1 : start;
      if (!units.empty()) units.back().end = begin;
      units.push_back({begin, start + 5, bytes.size(), false});
    } else if (type == 5 && !units.empty()) {
      units.back().keyframe = true;
    }
  }
  return units;
}

// When the reader had the byte at `offset`.
std::optional<SteadyTime> read_at(const std::vector<FifoReader::Chunk>& chunks, std::size_t offset) {
  for (const auto& chunk : chunks) {
    if (chunk.end > offset) return chunk.at;
  }
  return std::nullopt;
}

// A video PES packet of an MPEG-TS stream: the length its header declares
// and the bytes it carries, header included.
struct Pes {
  std::size_t declared = 0;
  std::size_t carried = 0;
};

// Every video PES packet but the last, which the reader may have cut.
std::vector<Pes> video_pes_packets(const std::string& ts) {
  const auto byte = [&ts](std::size_t i) { return static_cast<unsigned char>(ts[i]); };
  std::size_t offset = 0;
  while (offset + 2 * 188 < ts.size() && !(byte(offset) == 0x47 && byte(offset + 188) == 0x47)) ++offset;
  std::map<int, Pes> open;  // by PID
  std::vector<Pes> done;
  for (; offset + 188 <= ts.size(); offset += 188) {
    if (byte(offset) != 0x47) break;
    const int pid = ((byte(offset + 1) & 0x1f) << 8) | byte(offset + 2);
    const bool unit_start = (byte(offset + 1) & 0x40) != 0;
    const int adaptation = (byte(offset + 3) >> 4) & 3;
    std::size_t payload = offset + 4;
    if (adaptation & 2) payload += 1 + byte(offset + 4);
    if ((adaptation & 1) == 0 || payload >= offset + 188) continue;
    const std::size_t size = offset + 188 - payload;
    if (unit_start) {
      const bool video_pes = size >= 6 && byte(payload) == 0 && byte(payload + 1) == 0 && byte(payload + 2) == 1 &&
                             (byte(payload + 3) & 0xf0) == 0xe0;
      const auto previous = open.find(pid);
      if (previous != open.end()) {
        done.push_back(previous->second);
        open.erase(previous);
      }
      if (video_pes) open[pid] = {static_cast<std::size_t>((byte(payload + 4) << 8) | byte(payload + 5)), size};
    } else if (const auto current = open.find(pid); current != open.end()) {
      current->second.carried += size;
    }
  }
  return done;
}

void expect_pes_lengths(const std::string& ts, const std::string& what) {
  const auto packets = video_pes_packets(ts);
  EXPECT_GE(packets.size(), 5u) << what;
  std::string wrong;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const Pes& pes = packets[i];
    // Only a packet too large for the field may leave it 0.
    const std::size_t expected = pes.carried - 6 <= 65535 ? pes.carried - 6 : 0;
    if (pes.declared != expected) {
      wrong += " " + std::to_string(i) + " (" + std::to_string(pes.declared) + " for " +
               std::to_string(pes.carried - 6) + ")";
    }
  }
  EXPECT_EQ(wrong, "") << what << ": video PES packets whose length field is wrong";
}

double event_time(const nlohmann::json& event) { return event.value("ts", 0.0); }

class DeliveryCapture : public CaptureTest {};

class StillScreenCapture : public DeliveryCapture {
 protected:
  void SetUp() override {
    DeliveryCapture::SetUp();
    if (HasFatalFailure()) return;
    const auto stopped =
        run_process({harness_env("ZEL_HARNESS"), "motion", "--dir", harness_env("ZEL_HARNESS_DIR"), "stop"});
    ASSERT_EQ(stopped.exit_status, 0) << stopped.err;
    noise_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(ZEL_TEST_SOURCE_DIR) + "/tests/app/noise-client"},
        Env{{"GDK_BACKEND", "wayland"}}, ChildOptions{.out = ChildOutput::capture});
    ASSERT_TRUE(painted(1, 20s)) << noise_->stderr_text();
    std::this_thread::sleep_for(500ms);  // until Mutter shows it
  }
  void TearDown() override {
    DeliveryCapture::TearDown();
    noise_.reset();
    run_process({harness_env("ZEL_HARNESS"), "motion", "--dir", harness_env("ZEL_HARNESS_DIR"), "start"});
  }

  // Waits for the client's `count`-th "painted" line; its time.
  std::optional<SteadyTime> painted(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream lines(noise_->stdout_text());
      std::string word, shade;
      double at = 0;
      std::size_t seen = 0;
      while (lines >> word >> shade >> at) {
        if (++seen == count) {
          return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::duration<double>(at)));
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::unique_ptr<ChildProcess> noise_;
};

// When the reader next gets something after `after`.
std::optional<SteadyTime> next_read(const FifoReader& reader, SteadyTime after, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& chunk : reader.chunks()) {
      if (chunk.at > after) return chunk.at;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// At 1 fps on a still screen the pacer repeats the picture once a second.
// The test changes the screen 0.1 s after a repeat (the change must wait
// for the half-period floor, 0.5 s after the repeat, and go then, not at
// the next repeat's tick) and 0.55 s after one (it goes when it arrives).
// Between the changes every repeat costs a few dozen bytes, and every write
// ends with the delimiter of the frame after it.
TEST_F(StillScreenCapture, ChangesGoOutOnArrivalAfterTheFloorAndRepeatsCostAFewBytes) {
  make_fifo();
  FifoReader reader(fifo_);
  start({"--fps", "1", "--width", "640", "--height", "360", "--fifo", fifo_}, kOnGnome);
  expect_event("capture.streaming");
  std::this_thread::sleep_for(2500ms);

  constexpr int kChanges = 6;
  std::vector<SteadyTime> paints;
  for (int i = 0; i < kChanges; ++i) {
    const auto tick = next_read(reader, std::chrono::steady_clock::now(), 3s);
    ASSERT_TRUE(tick) << "no repeat on the still screen\n" << child_->stderr_text();
    std::this_thread::sleep_until(*tick + (i % 2 == 0 ? 100ms : 550ms));
    noise_->send_signal(SIGUSR1);
    const auto paint = painted(static_cast<std::size_t>(i) + 2, 5s);
    ASSERT_TRUE(paint) << noise_->stderr_text();
    paints.push_back(*paint);
    std::this_thread::sleep_until(*paint + 1200ms);
  }
  stop_and_expect_clean_exit();
  reader.stop();

  const std::string bytes = reader.data();
  const auto chunks = reader.chunks();
  const auto units = access_units(bytes);
  const std::string file = write_temp_file(dir_, "still.h264", bytes);
  const auto frames = decode_gray_frames(file, 16, 9);
  ASSERT_EQ(frames.size(), units.size()) << "one decoded frame per access unit";
  ASSERT_GE(units.size(), 10u);
  std::vector<bool> bright;
  for (const std::string& frame : frames) {
    double sum = 0;
    for (const char c : frame) sum += static_cast<unsigned char>(c);
    bright.push_back(sum / static_cast<double>(frame.size()) > 128);
  }
  EXPECT_FALSE(bright[0]);

  // The changes as the reader got them: the access unit whose shade differs
  // from the one before, and that one before, the last delivery ahead of it.
  std::vector<double> after_repeat, after_paint;
  std::size_t change = 0;
  std::size_t largest_repeat = 0;
  for (std::size_t k = 1; k < units.size(); ++k) {
    const auto written = read_at(chunks, units[k].end - 1);
    ASSERT_TRUE(written);
    if (bright[k] == bright[k - 1]) {
      // A repeat, or a keyframe that a still screen shows until the next one.
      if (!units[k].keyframe) largest_repeat = std::max(largest_repeat, units[k].end - units[k].begin);
      continue;
    }
    ASSERT_LT(change, paints.size()) << "more changes than the client painted";
    const auto before = read_at(chunks, units[k - 1].end - 1);
    const double since_repeat = seconds_between(*before, *written);
    const double since_paint = seconds_between(paints[change], *written);
    std::printf("change %zu (%s): written %.3f s after the delivery before it, %.3f s after the paint\n", change,
                change % 2 == 0 ? "early" : "late", since_repeat, since_paint);
    (change % 2 == 0 ? after_repeat : after_paint).push_back(change % 2 == 0 ? since_repeat : since_paint);
    ++change;
  }
  EXPECT_EQ(change, paints.size()) << "every change reached the reader";
  // Skipped macroblocks only, however much detail the picture has.
  std::printf("largest repeat: %zu bytes\n", largest_repeat);
  EXPECT_LE(largest_repeat, 64u);
  // Early in a slot: held to half a period after the repeat, then sent
  // (the next repeat's tick would be a whole period after it).
  EXPECT_GE(median(after_repeat), 0.4);
  EXPECT_LE(median(after_repeat), 0.75);
  // Past the floor: out as soon as the compositor has it (the next tick
  // would be about 0.45 s after the paint).
  EXPECT_LE(median(after_paint), 0.3);

  // Each delimiter but the first ends a read: the write before it carried
  // it, so that a parser closes that frame at once.
  std::string misplaced;
  for (std::size_t k = 1; k < units.size(); ++k) {
    const bool ends_a_read = std::any_of(chunks.begin(), chunks.end(), [&](const FifoReader::Chunk& chunk) {
      return chunk.end == units[k].delimiter_end;
    });
    if (!ends_a_read) misplaced += " " + std::to_string(k);
  }
  EXPECT_EQ(misplaced, "") << "access units whose delimiter does not end the write before them";
  EXPECT_EQ(units[0].begin, 0u) << "the stream starts with a delimiter";
}

// Readers come and go on an MPEG-TS stream (video only, so that the muxer's
// five failed writes after a reader change are video frames): each new
// reader gets a keyframe within a few frame periods of the muxer's rebuild,
// not at the end of the GOP, and a stream that decodes from its first byte
// whose video PES packets carry their length.
TEST_F(DeliveryCapture, EveryNewMpegtsReaderStartsOnAKeyframeAtOnce) {
  make_fifo();
  auto reader = std::make_unique<FifoReader>(fifo_);
  start({"--container", "mpegts", "--width", "640", "--height", "360", "--fifo", fifo_}, kOnGnome);
  expect_event("capture.streaming");
  std::this_thread::sleep_for(1500ms);
  constexpr std::size_t kChanges = 3;
  std::vector<std::string> streams;
  for (std::size_t round = 0; round < kChanges; ++round) {
    reader.reset();
    expect_event("fifo.write_epipe", 10s, round);
    std::this_thread::sleep_for(300ms);
    reader = std::make_unique<FifoReader>(fifo_);
    expect_event("mux.reopened", 10s, round);
    // Past the GOP's end, so that a reader that waited for it would have
    // had its keyframe too.
    std::this_thread::sleep_for(2500ms);
    streams.push_back(reader->data());
  }
  stop_and_expect_clean_exit();
  reader->stop();

  const auto events = child_->events();
  std::size_t reopens = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].value("event", "") != "mux.reopened") continue;
    ++reopens;
    const auto keyframe =
        std::find_if(events.begin() + static_cast<std::ptrdiff_t>(i), events.end(),
                     [](const nlohmann::json& e) { return e.value("event", "") == "encoder.keyframe"; });
    ASSERT_NE(keyframe, events.end()) << "no keyframe after reader change " << reopens;
    const double delay = event_time(*keyframe) - event_time(events[i]);
    std::printf("reader change %zu: keyframe %.3f s after the rebuild\n", reopens, delay);
    // Ten frames a second: a few periods, where the GOP's end is up to 2 s.
    EXPECT_LT(delay, 0.6) << "reader change " << reopens;
  }
  EXPECT_EQ(reopens, kChanges);
  for (std::size_t round = 0; round < streams.size(); ++round) {
    const std::string what = "reader " + std::to_string(round + 2);
    const std::string file = write_temp_file(dir_, "reader" + std::to_string(round) + ".ts", streams[round]);
    const auto frames = probe_frames(file);
    ASSERT_GE(frames["frames"].size(), 10u) << what;
    EXPECT_EQ(frames["frames"][0].value("pict_type", ""), "I") << what;
    EXPECT_EQ(run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}).err, "") << what;
    expect_pes_lengths(streams[round], what);
  }
}

// Two reader stalls in one MPEG-TS capture with audio: the second one's
// fifo.reader_resumed counts the audio that stall lost, not the run's total,
// which capture.stats carries; the audio timestamps still only go forward.
TEST_F(DeliveryCapture, ASecondStallReportsItsOwnAudioLoss) {
  make_fifo();
  FifoReader reader(fifo_);
  start({"--container", "mpegts", "--fifo", fifo_, "--audio-source", harness_env("ZEL_HARNESS_SPEAKER") + ".monitor"},
        kOnGnome);
  expect_event("capture.streaming");
  std::vector<nlohmann::json> resumed;
  for (std::size_t stall = 0; stall < 2; ++stall) {
    std::this_thread::sleep_for(1s);
    reader.pause(true);
    expect_event("fifo.reader_stalled", 20s, stall);
    std::this_thread::sleep_for(1500ms);
    reader.pause(false);
    resumed.push_back(expect_event("fifo.reader_resumed", 5s, stall));
  }
  const auto stats = expect_event("capture.stats", 10s, count_events(child_->events(), "capture.stats"));
  stop_and_expect_clean_exit();
  reader.stop();

  std::uint64_t lost = 0;
  for (const auto& event : resumed) {
    ASSERT_TRUE(event.contains("audio_samples_lost")) << event.dump();
    const auto samples = event.value("audio_samples_lost", 0u);
    const auto stalled_ms = event.value("stalled_ms", 0u);
    EXPECT_NEAR(static_cast<double>(samples), stalled_ms * 48.0, stalled_ms * 48.0 * 0.25) << event.dump();
    std::printf("stall: %llu ms, %llu audio samples lost\n", static_cast<unsigned long long>(stalled_ms),
                static_cast<unsigned long long>(samples));
    lost += samples;
  }
  EXPECT_GE(stats.value("audio_samples_lost", 0u), lost) << stats.dump();

  const std::string file = write_temp_file(dir_, "stalled.ts", reader.data());
  const auto packets = run_process({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                    "packet=dts", "-of", "csv=p=0", file});
  std::istringstream lines(packets.out);
  long long last = -1, count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line == "N/A") continue;
    const long long dts = std::stoll(line);
    EXPECT_GT(dts, last) << "audio packet " << count;
    last = dts;
    ++count;
  }
  EXPECT_GT(count, 100);
  EXPECT_EQ(run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}).err, "");
}

}  // namespace
}  // namespace zel::test

// How a capture treats its FIFO reader and its audio source through the real
// portal: a reader that stops reading, one that comes back late, and an audio
// node that disappears mid-capture.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/app/capture_fixture.h"

namespace zel::test {
namespace {

struct Form {
  const char* name;
  std::vector<std::string> args;
};

const Form kForms[] = {
    {"raw", {"--container", "raw"}},
    {"mpegts", {"--container", "mpegts", "--audio-source", harness_env("ZEL_HARNESS_SPEAKER") + ".monitor"}},
};

std::vector<std::string> with_fifo(std::vector<std::string> args, const std::string& fifo) {
  args.insert(args.end(), {"--fifo", fifo});
  return args;
}

std::size_t position_of(const std::vector<nlohmann::json>& events, const std::string& name) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].value("event", "") == name) return i;
  }
  return events.size();
}

class ReaderCapture : public CaptureTest {
 protected:
  // ffmpeg has nothing to say about the bytes a reader got: they end on a
  // whole frame.
  void expect_whole_stream(const std::string& bytes, bool mpegts, const std::string& name) {
    ASSERT_FALSE(bytes.empty());
    const std::string file = write_temp_file(dir_, name + (mpegts ? ".ts" : ".h264"), bytes);
    EXPECT_EQ(run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}).err, "") << name;
    if (mpegts) {
      EXPECT_EQ(bytes.size() % 188, 0u) << name;
    } else {
      EXPECT_EQ(without_trailing_delimiter(bytes).size(), bytes.size()) << name << ": ends on a lone delimiter";
    }
  }

  void expect_decodable_ts(const std::string& bytes) {
    const std::string file = write_temp_file(dir_, "late.ts", bytes);
    const auto streams = probe_streams(file);
    ASSERT_EQ(streams["streams"].size(), 2u) << streams.dump();
    EXPECT_EQ(streams["streams"][0].value("codec_name", ""), "h264");
    EXPECT_EQ(streams["streams"][1].value("codec_name", ""), "aac");
    const auto frames = probe_frames(file);
    ASSERT_GE(frames["frames"].size(), 5u);
    EXPECT_EQ(frames["frames"][0].value("pict_type", ""), "I");
    EXPECT_EQ(run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}).err, "");
    EXPECT_GE(gstreamer_decoded_frames(file, true), 5);
  }
};

// The reader holds the FIFO open and never reads: the pipe fills, the
// producers wait, and SIGTERM must still stop the run in order.
TEST_F(ReaderCapture, StopsInOrderWhileTheReaderDoesNotRead) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    std::filesystem::remove(fifo_);
    make_fifo();
    // Non-blocking, so that holding the read end needs no thread.
    const int stalled = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(stalled, 0);
    start(with_fifo(form.args, fifo_), kOnSway);
    expect_event("capture.streaming");
    const auto stats = expect_event("capture.stats", 10s);
    EXPECT_GT(stats.value("fifo_bytes_written", 0u), 0u);
    const auto asked = std::chrono::steady_clock::now();
    stop_and_expect_clean_exit();
    std::printf("%s: stopped %.2f s after SIGTERM\n", form.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    const auto events = child_->events();
    EXPECT_LT(position_of(events, "capture.stopping"), position_of(events, "capture.stopped"));
    EXPECT_EQ(count_events(events, "fifo.write_abandoned"), 1u) << child_->stderr_text();
    EXPECT_EQ(count_events(events, "mux.reopened"), 0u);  // no fresh tables for a run that ends
    // The frames that waited for the reader at the stop are in the account.
    const auto totals = find_event(events, "capture.totals");
    expect_frame_account(totals, 10);
    EXPECT_GE(totals.value("frames_unwritten_stalled_reader", 0u), 1u) << totals.dump();
    std::printf("%s: %s\n", form.name, totals.dump().c_str());
    // What the pipe still holds for the reader ends on a whole frame.
    std::string held;
    char buffer[65536];
    for (ssize_t n = 0; (n = ::read(stalled, buffer, sizeof buffer)) > 0;)
      held.append(buffer, static_cast<std::size_t>(n));
    ::close(stalled);
    expect_whole_stream(held, std::string(form.name) == "mpegts", std::string("stalled-stop-") + form.name);
  }
}

// The reader leaves and comes back well after the writer's three-second
// wait: it gets a stream that decodes from its first byte, and nothing is
// rebuilt or reported over and over while nobody reads.
TEST_F(ReaderCapture, AReaderThatComesBackLateGetsADecodableStream) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const bool mpegts = std::string(form.name) == "mpegts";
    std::filesystem::remove(fifo_);
    make_fifo();
    auto first = std::make_unique<FifoReader>(fifo_, 60000);
    start(with_fifo(form.args, fifo_), kOnSway);
    expect_event("capture.streaming");
    while (!first->finished()) std::this_thread::sleep_for(20ms);
    first.reset();
    expect_event("fifo.reopen_failed", 15s);
    // The frames lost while nobody reads are in the next report.
    const auto during = expect_event("capture.stats", 10s, count_events(child_->events(), "capture.stats"));
    EXPECT_GE(during.value("frames_unwritten_no_reader", 0u) + during.value("frames_dropped_output_blocked", 0u), 20u)
        << during.dump();
    expect_frame_account(during, 10, 6);
    std::this_thread::sleep_for(2s);
    FifoReader second(fifo_);
    expect_event("fifo.reopened", 10s);
    if (mpegts) expect_event("mux.reopened", 10s);
    std::this_thread::sleep_for(3s);
    stop_and_expect_clean_exit();
    second.stop();

    const auto events = child_->events();
    EXPECT_EQ(count_events(events, "fifo.reopened"), 1u);
    EXPECT_EQ(count_events(events, "fifo.waiting_for_reader"), 1u);  // the three-second wait only
    const auto totals = find_event(events, "capture.totals");
    expect_frame_account(totals, 10);
    // The three-second wait in the write, then the frames encoded for nobody.
    EXPECT_GE(totals.value("frames_dropped_output_blocked", 0u), 25u) << totals.dump();
    EXPECT_GE(totals.value("frames_unwritten_no_reader", 0u), 5u) << totals.dump();
    std::printf("%s: during the wait %s\n%s: %s\n", form.name, during.dump().c_str(), form.name, totals.dump().c_str());
    expect_whole_stream(second.data(), mpegts, std::string("second-") + form.name);
    if (mpegts) {
      EXPECT_EQ(count_events(events, "mux.opened"), 2u);
      EXPECT_EQ(count_events(events, "mux.write_frame_failed"), 1u);
      expect_decodable_ts(second.data());
    } else {
      expect_decodable_h264(second.data(), 1280, 720);
    }
  }
}

// The largest step between consecutive packet timestamps of one stream, in
// seconds: the gap a stall left in that track.
double largest_pts_step(const std::string& file, const char* stream) {
  const auto result = run_process({"/usr/bin/ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                   "packet=pts_time", "-of", "json", file});
  const auto packets = nlohmann::json::parse(result.out, nullptr, false).value("packets", nlohmann::json::array());
  double largest = 0, last = -1;
  for (const auto& packet : packets) {
    const double pts = std::stod(packet.value("pts_time", "0"));
    if (last >= 0) largest = std::max(largest, pts - last);
    last = pts;
  }
  return largest;
}

// The reader pauses until the helper says it stalled and two seconds more:
// the helper says when it reads again and what the pause cost, and counts
// the same in capture.stats; the stream stays decodable, with the gap the
// counts describe.
TEST_F(ReaderCapture, APausedReaderIsReportedAndWhatItCostIsCounted) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const bool mpegts = std::string(form.name) == "mpegts";
    std::filesystem::remove(fifo_);
    make_fifo();
    FifoReader reader(fifo_);
    start(with_fifo(form.args, fifo_), kOnSway);
    expect_event("capture.streaming");
    std::this_thread::sleep_for(2s);
    reader.pause(true);
    // The pipe takes its 64 KiB first: at a still screen's few kilobytes a
    // second that is several seconds before anything waits. The reader stays
    // away until the helper has called it stalled, and two seconds more.
    const auto stalled = expect_event("fifo.reader_stalled", 20s);
    std::this_thread::sleep_for(2s);
    reader.pause(false);
    const auto resumed = expect_event("fifo.reader_resumed", 5s);
    const auto stats = expect_event("capture.stats", 10s, count_events(child_->events(), "capture.stats"));
    stop_and_expect_clean_exit();
    reader.stop();

    EXPECT_EQ(stalled.value("level", ""), "warn");
    EXPECT_EQ(stalled.value("path", ""), fifo_);
    EXPECT_GE(stalled.value("waited_ms", 0u), 1000u);
    EXPECT_EQ(resumed.value("level", ""), "info");
    EXPECT_EQ(resumed.value("path", ""), fifo_);
    const auto stalled_ms = resumed.value("stalled_ms", 0u);
    // A second before the report, two after it, and the poll's slack.
    EXPECT_GE(stalled_ms, 2500u);
    EXPECT_LT(stalled_ms, 4500u);
    // Ten frames a second are due; a frame or two of slack for the
    // interleaver and the writes around the pause.
    const auto frames = resumed.value("frames_dropped_output_blocked", 0u);
    EXPECT_NEAR(static_cast<double>(frames), stalled_ms / 100.0, 3.0) << resumed.dump();
    EXPECT_GE(stats.value("frames_dropped_output_blocked", 0u), frames) << stats.dump();
    const auto events = child_->events();
    EXPECT_EQ(count_events(events, "fifo.reader_stalled"), 1u);
    EXPECT_EQ(count_events(events, "fifo.reader_resumed"), 1u);
    expect_frame_account(find_event(events, "capture.totals"), 10);
    std::printf("%s: stalled_ms %llu, frames not encoded %llu", form.name, static_cast<unsigned long long>(stalled_ms),
                static_cast<unsigned long long>(frames));

    const std::string file = write_temp_file(dir_, std::string("paused.") + (mpegts ? "ts" : "h264"), reader.data());
    EXPECT_EQ(run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}).err, "");
    if (!mpegts) {
      expect_decodable_h264(reader.data(), 1280, 720);
      std::printf("\n");
      continue;
    }
    ASSERT_TRUE(resumed.contains("audio_samples_lost")) << resumed.dump();
    const auto samples = resumed.value("audio_samples_lost", 0u);
    EXPECT_NEAR(static_cast<double>(samples), stalled_ms * 48.0, stalled_ms * 48.0 * 0.25) << resumed.dump();
    EXPECT_GE(stats.value("audio_samples_lost", 0u), samples) << stats.dump();
    // The gaps in the two tracks are what the counts say.
    const double video_gap = largest_pts_step(file, "v:0");
    const double audio_gap = largest_pts_step(file, "a:0");
    EXPECT_NEAR(video_gap, (static_cast<double>(frames) + 1) / 10.0, 0.35);
    EXPECT_NEAR(audio_gap, (static_cast<double>(samples) + 1024) / 48000.0, 0.1);
    std::printf(", audio samples lost %llu; gaps in the file: video %.2f s, audio %.2f s\n",
                static_cast<unsigned long long>(samples), video_gap, audio_gap);
  }
}

// A reader that stalls and then closes without reading on, as a supervisor
// that gives up on it would: what it read ends on a whole frame (in the raw
// form, but for the delimiter of the frame it did not wait for), the next
// reader gets a whole stream, and the account holds.
TEST_F(ReaderCapture, AStalledReaderThatClosesHoldsWholeFrames) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const bool mpegts = std::string(form.name) == "mpegts";
    std::filesystem::remove(fifo_);
    make_fifo();
    auto first = std::make_unique<FifoReader>(fifo_);
    start(with_fifo(form.args, fifo_), kOnSway);
    expect_event("capture.streaming");
    std::this_thread::sleep_for(2s);
    first->pause(true);
    expect_event("fifo.reader_stalled", 20s);
    first->stop();
    expect_event("fifo.write_epipe", 5s);
    FifoReader second(fifo_);
    expect_event("fifo.reopened", 10s);
    std::this_thread::sleep_for(3s);
    stop_and_expect_clean_exit();
    second.stop();
    expect_whole_stream(without_trailing_delimiter(first->data()), mpegts, std::string("closed-") + form.name);
    expect_whole_stream(second.data(), mpegts, std::string("after-") + form.name);
    const auto totals = find_event(child_->events(), "capture.totals");
    expect_frame_account(totals, 10);
    std::printf("%s: %s\n", form.name, totals.dump().c_str());
  }
}

}  // namespace
}  // namespace zel::test

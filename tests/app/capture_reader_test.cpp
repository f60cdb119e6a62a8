// How a capture treats its FIFO reader and its audio source through the real
// portal: a reader that stops reading, one that comes back late, and an audio
// node that disappears mid-capture.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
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
    ::close(stalled);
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
    std::this_thread::sleep_for(2s);  // back about five seconds after leaving
    FifoReader second(fifo_);
    expect_event("fifo.reopened", 10s);
    if (mpegts) expect_event("mux.reopened", 10s);
    std::this_thread::sleep_for(3s);
    stop_and_expect_clean_exit();
    second.stop();

    const auto events = child_->events();
    EXPECT_EQ(count_events(events, "fifo.reopened"), 1u);
    EXPECT_EQ(count_events(events, "fifo.waiting_for_reader"), 1u);  // the three-second wait only
    if (mpegts) {
      EXPECT_EQ(count_events(events, "mux.opened"), 2u);
      EXPECT_EQ(count_events(events, "mux.write_frame_failed"), 1u);
      expect_decodable_ts(second.data());
    } else {
      expect_decodable_h264(second.data(), 1280, 720);
    }
  }
}

}  // namespace
}  // namespace zel::test

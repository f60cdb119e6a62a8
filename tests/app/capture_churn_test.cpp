// One MPEG-TS capture with audio through the real portal while its readers
// come and go and then the portal's backend dies, which ends the run. scripts/test.sh runs this
// binary a second time from the thread-sanitizer build (label tsan-peer), so
// every wait here allows for a helper that runs several times slower.
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/app/capture_fixture.h"

namespace zel::test {
namespace {

bool grows_past(const FifoReader& reader, std::size_t bytes, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (reader.size() < bytes) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class ChurnCapture : public CaptureTest {};

TEST_F(ChurnCapture, EveryReaderIsServedAndTheBackendsDeathEndsTheRunInOrder) {
  make_fifo();
  auto reader = std::make_unique<FifoReader>(fifo_);
  start({"--container", "mpegts", "--fifo", fifo_, "--width", "640", "--height", "360", "--audio-source",
         harness_env("ZEL_HARNESS_SPEAKER") + ".monitor"},
        kOnSway);
  expect_event("capture.streaming", 60s);

  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(grows_past(*reader, 64 * 1024, 30s)) << child_->stderr_text();
    reader.reset();  // the supervisor goes away...
    expect_event("fifo.write_epipe", 30s, round);
    std::this_thread::sleep_for(300ms);
    reader = std::make_unique<FifoReader>(fifo_);  // ...and is back well within the reconnect wait
    expect_event("mux.reopened", 30s, round);
  }
  ASSERT_TRUE(grows_past(*reader, 64 * 1024, 30s));

  // The backend's node goes with it: the run stops in order with status 7
  // and the reader sees end of file after a complete stream.
  ASSERT_TRUE(kill_peer("xdg-desktop-portal-wlr"));
  EXPECT_EQ(child_->wait(60s), 7) << child_->stderr_text();
  EXPECT_EQ(find_event(child_->events(), "capture.source_ended").value("reason", ""), "node_removed");
  EXPECT_EQ(count_events(child_->events(), "capture.stopped"), 1u);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!reader->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(reader->finished()) << "the reader never saw end of file";
  reader->stop();
  EXPECT_EQ(child_->stderr_text().find("ThreadSanitizer"), std::string::npos) << child_->stderr_text();

  // The last reader came in after a rebuild: its stream decodes from its
  // first byte and carries both tracks.
  const std::string file = write_temp_file(dir_, "last.ts", reader->data());
  const auto streams = probe_streams(file);
  ASSERT_EQ(streams["streams"].size(), 2u) << streams.dump();
  EXPECT_EQ(streams["streams"][0].value("codec_name", ""), "h264");
  EXPECT_EQ(streams["streams"][1].value("codec_name", ""), "aac");
  const auto frames = probe_frames(file);
  ASSERT_FALSE(frames["frames"].empty());
  EXPECT_EQ(frames["frames"][0].value("pict_type", ""), "I");
  EXPECT_EQ(count_events(child_->events(), "mux.reopened"), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace zel::test

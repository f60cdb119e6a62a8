// examples/low_delay_reader on the helper's own encoder output, raw and in
// MPEG-TS: each frame must come out of the reader decoded before the next
// one is written, which a reader that waits for the next frame's first bytes
// (libavformat's H.264 parser on MPEG-TS) cannot do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "encode/h264_encoder.h"
#include "output/access_unit_framing.h"
#include "output/fifo_writer.h"
#include "output/ts_muxer.h"
#include "tests/encode/synthetic_frames.h"
#include "tests/encode/test_support.h"

namespace zel {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kFps = 10;
constexpr int kFrames = 24;  // more than one GOP (2 s): a keyframe mid-stream too

const std::string kReader = ZEL_TEST_BINARY_DIR "/examples/low_delay_reader";

std::size_t lines_in(const std::string& text) {
  std::size_t count = 0;
  for (char c : text) count += c == '\n';
  return count;
}

template <typename Predicate>
bool wait_until(Predicate done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The luma of each "frame=N pts=P luma=L" line.
std::vector<double> lumas_of(const std::string& text) {
  std::vector<double> lumas;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" luma=");
    if (line.rfind("frame=", 0) == 0 && at != std::string::npos) lumas.push_back(std::stod(line.substr(at + 6)));
  }
  return lumas;
}

class LowDelayReader : public ::testing::TestWithParam<std::string> {};

TEST_P(LowDelayReader, DecodesEachFrameBeforeTheNextIsWritten) {
  const std::string container = GetParam();
  std::signal(SIGPIPE, SIG_IGN);
  test::CapturedEvents events;
  test::TempDir dir;
  const std::string fifo_path = dir.file("screen.fifo");
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);

  test::ChildOptions options;
  options.out = test::ChildOutput::capture;
  test::ChildProcess reader({kReader, "--format", container == "mpegts" ? "mpegts" : "h264", fifo_path}, {}, options);
  ASSERT_TRUE(reader.started());
  FifoWriter fifo(fifo_path);
  ASSERT_TRUE(fifo.open(10, 0600));

  EncoderConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.fps = kFps;
  H264Encoder encoder;
  ASSERT_TRUE(encoder.init(config));
  TsMuxer muxer;
  if (container == "mpegts") {
    TsMuxerConfig mux_config;
    mux_config.fifo = &fifo;
    mux_config.fps = kFps;
    mux_config.width = kWidth;
    mux_config.height = kHeight;
    ASSERT_TRUE(muxer.open(mux_config));
  }
  AccessUnitFraming framing;
  int packets = 0;
  encoder.set_packet_callback(
      [&](const unsigned char* data, std::size_t size, std::int64_t pts, std::int64_t dts, bool keyframe) {
        if (container == "mpegts") {
          EXPECT_TRUE(muxer.write_video(data, size, pts, dts, keyframe));
        } else {
          // The helper's last write ends on its picture, with no delimiter after it.
          const auto bytes = framing.frame(data, size, packets == 0, packets == kFrames - 1);
          EXPECT_TRUE(fifo.write(bytes.data(), bytes.size()));
        }
        ++packets;
      });

  const std::string pictures[2] = {test::make_frame(test::kBgrx, kWidth, kHeight, kWidth * 4, test::kPrimaries),
                                   test::make_frame(test::kBgrx, kWidth, kHeight, kWidth * 4, test::kSecondaries)};
  for (int i = 0; i < kFrames; ++i) {
    const std::string& picture = pictures[i % 2];
    ASSERT_TRUE(encoder.configure_input(test::kBgrx, kWidth, kHeight));
    ASSERT_TRUE(encoder.encode(picture.data(), picture.size(), kWidth * 4));
    ASSERT_EQ(packets, i + 1) << "the encoder held frame " << i << " back";
    // The raw stream's last frame has no delimiter after it: the end of the
    // stream ends it.
    if (container == "raw" && i == kFrames - 1) break;
    // The bound only keeps a broken reader from hanging the test: a reader
    // that waits for the next frame never gets there, however long it waits.
    ASSERT_TRUE(wait_until([&] { return lines_in(reader.stdout_text()) >= static_cast<std::size_t>(i + 1); },
                           std::chrono::seconds(10)))
        << "frame " << i << " was not decoded before the next one was written; reader said: " << reader.stderr_text();
  }
  if (container == "mpegts") muxer.close();
  fifo.close();
  EXPECT_EQ(reader.wait(std::chrono::seconds(10)), 0) << reader.stderr_text();

  const std::vector<double> lumas = lumas_of(reader.stdout_text());
  ASSERT_EQ(lumas.size(), static_cast<std::size_t>(kFrames)) << reader.stdout_text();
  // The two pictures alternate, so the reader put each frame out in order
  // and whole, not a stale or half-decoded one.
  for (int i = 1; i < kFrames; ++i) {
    EXPECT_GT(std::abs(lumas[i] - lumas[i - 1]), 8.0) << "frames " << i - 1 << " and " << i;
  }
  EXPECT_NE(reader.stderr_text().find(std::to_string(kFrames) + " frames decoded, 0 decode errors"), std::string::npos)
      << reader.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Forms, LowDelayReader, ::testing::Values("raw", "mpegts"));

}  // namespace
}  // namespace zel

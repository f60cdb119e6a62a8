// The raw output path end to end: encoder packets into the FIFO, a reader
// that leaves, and a new reader that must be able to decode from its first byte.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <thread>

#include "encode/h264_encoder.h"
#include "output/fifo_writer.h"
#include "tests/encode/synthetic_frames.h"
#include "tests/encode/test_support.h"

namespace zel {
namespace {

TEST(FifoEncoder, ReconnectingReaderGetsADecodableStream) {
  std::signal(SIGPIPE, SIG_IGN);
  test::CapturedEvents events;
  test::TempDir dir;
  const std::string fifo_path = dir.file("video.fifo");
  const std::string second_file = dir.file("second.h264");

  H264Encoder encoder;
  ASSERT_TRUE(encoder.init(EncoderConfig{}));
  FifoWriter writer(fifo_path);

  // The readers open the FIFO by name, so it must exist before they start.
  ASSERT_TRUE(writer.ensure_fifo(0600));
  // The first reader takes part of the stream and leaves; the second comes
  // once the writer has noticed and waits for it.
  auto first = std::make_unique<test::Child>("exec head -c 20000 '" + fifo_path + "' > /dev/null");
  std::unique_ptr<test::Child> second;
  std::thread supervisor([&] {
    first->wait();
    second = std::make_unique<test::Child>("sleep 1; exec cat '" + fifo_path + "' > '" + second_file + "'");
  });

  ASSERT_TRUE(writer.open(10, 0600));
  int reopen_calls = 0;
  writer.set_on_reopen([&] {
    ++reopen_calls;
    encoder.request_keyframe();
  });
  int delivered_after_reopen = 0;
  encoder.set_packet_callback([&](const unsigned char* data, std::size_t size, std::int64_t, std::int64_t, bool) {
    FifoCounters counters;
    writer.counters(counters);
    const bool reopened_before = counters.reopens > 0;
    if (writer.write(data, size) && reopened_before) ++delivered_after_reopen;
  });

  // Every frame differs from the one before, so P frames carry real data.
  const std::string frames[2] = {test::make_frame(test::kBgrx, 1920, 1080, 1920 * 4, test::kPrimaries),
                                 test::make_frame(test::kBgrx, 1920, 1080, 1920 * 4, test::kSecondaries)};
  // Paced like a real source, so the first reader has read its share and
  // left while frames still come, however slowly the readers start.
  for (int i = 0; i < 3000 && delivered_after_reopen < 25; ++i) {
    const std::string& frame = frames[i % 2];
    ASSERT_TRUE(encoder.configure_input(test::kBgrx, 1920, 1080));
    encoder.encode(frame.data(), frame.size(), 1920 * 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  encoder.flush();
  writer.close();
  supervisor.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(), 0);

  EXPECT_EQ(reopen_calls, 1);
  EXPECT_EQ(events.count("fifo.write_epipe"), 1u);
  EXPECT_EQ(events.count("fifo.reopened"), 1u);
  EXPECT_EQ(events.count("encoder.force_keyframe"), 1u);
  ASSERT_EQ(delivered_after_reopen, 25);

  std::string errors;
  const auto decoded = test::decode_rgb_frames(second_file, 1280, 720, &errors);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(decoded.size(), 25u);
  const auto probed = test::ffprobe(second_file, "-show_frames", "frame=key_frame,pict_type")["frames"];
  ASSERT_FALSE(probed.empty());
  EXPECT_EQ(probed[0]["key_frame"], 1);
  EXPECT_EQ(probed[0]["pict_type"], "I");
}

}  // namespace
}  // namespace zel

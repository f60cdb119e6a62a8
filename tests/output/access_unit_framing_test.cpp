// The raw stream's framing: each access unit's delimiter moves to the end of
// the one before. Checked on made-up packets and on a real encoder's stream,
// which ffmpeg and GStreamer must decode whole, from the start and for a
// reader that joins at a keyframe.
#include "output/access_unit_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encode/h264_encoder.h"
#include "tests/encode/synthetic_frames.h"
#include "tests/encode/test_support.h"
#include "tests/support/media.h"

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kAud4 = {0, 0, 0, 1, 0x09, 0x10};
const Bytes kAud3 = {0, 0, 1, 0x09, 0x30};
const Bytes kSlice = {0, 0, 0, 1, 0x41, 0x9a, 0x22};
const Bytes kTrailer(std::begin(AccessUnitFraming::kDelimiter), std::end(AccessUnitFraming::kDelimiter));

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(AccessUnitFraming, MovesTheDelimiterToTheEndOfThePacketBefore) {
  struct Case {
    const char* name;
    Bytes packet;
    bool reader_is_new;
    bool ends_stream;
    Bytes expected;
  };
  const Case cases[] = {
      {"first packet keeps its delimiter", join({kAud4, kSlice}), true, false, join({kAud4, kSlice, kTrailer})},
      {"later packets drop it", join({kAud4, kSlice}), false, false, join({kSlice, kTrailer})},
      {"three-byte start code", join({kAud3, kSlice}), false, false, join({kSlice, kTrailer})},
      {"no delimiter to drop", kSlice, false, false, join({kSlice, kTrailer})},
      {"the last packet ends on its picture", join({kAud4, kSlice}), false, true, kSlice},
      {"a cut-off delimiter stays", Bytes{0, 0, 0, 1, 0x09}, false, false,
       Bytes{0, 0, 0, 1, 0x09, 0, 0, 0, 1, 9, 0xf0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessUnitFraming framing;
    const auto out = framing.frame(c.packet.data(), c.packet.size(), c.reader_is_new, c.ends_stream);
    EXPECT_EQ(Bytes(out.begin(), out.end()), c.expected);
  }
}

// Access unit delimiters in a file, as ffmpeg's header trace counts them.
std::size_t delimiters_in(const std::string& file) {
  const auto result = test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "trace", "-f", "h264", "-i", file, "-c",
                                         "copy", "-bsf:v", "trace_headers", "-f", "null", "-"});
  std::size_t count = 0;
  for (std::size_t at = 0; (at = result.err.find("Access Unit Delimiter", at)) != std::string::npos; ++at) ++count;
  return count;
}

TEST(AccessUnitFraming, EncoderStreamDecodesWholeFromTheStartAndAfterAReaderSwap) {
  test::CapturedEvents events;
  test::TempDir dir;
  EncoderConfig config;
  config.width = 320;
  config.height = 180;
  H264Encoder encoder;
  ASSERT_TRUE(encoder.init(config));

  // Two readers: the first gets frames 0-29, the second joins at the
  // keyframe asked for at frame 30, as after a FIFO reconnection.
  constexpr int kFrames = 45;
  constexpr int kSwapAt = 30;
  std::string first, second;
  AccessUnitFraming framing;
  int packet = 0;
  encoder.set_packet_callback([&](const unsigned char* data, std::size_t size, std::int64_t, std::int64_t, bool) {
    const bool swap = packet == kSwapAt;
    const bool last = packet == kFrames - 1;
    const auto bytes = framing.frame(data, size, packet == 0 || swap, last || packet == kSwapAt - 1);
    (packet < kSwapAt ? first : second).append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ++packet;
  });
  const std::string frames[2] = {test::make_frame(test::kBgrx, 320, 180, 320 * 4, test::kPrimaries),
                                 test::make_frame(test::kBgrx, 320, 180, 320 * 4, test::kSecondaries)};
  for (int i = 0; i < kFrames; ++i) {
    if (i == kSwapAt) encoder.request_keyframe();
    ASSERT_TRUE(encoder.configure_input(test::kBgrx, 320, 180));
    ASSERT_TRUE(encoder.encode(frames[i % 2].data(), frames[i % 2].size(), 320 * 4));
  }
  encoder.flush();
  ASSERT_EQ(packet, kFrames);

  for (const auto& [name, bytes, count] :
       {std::tuple{"first.h264", first, kSwapAt}, std::tuple{"second.h264", second, kFrames - kSwapAt}}) {
    SCOPED_TRACE(name);
    const std::string file = dir.file(name);
    test::write_file(file, bytes);
    std::string errors;
    EXPECT_EQ(test::decode_rgb_frames(file, 320, 180, &errors).size(), static_cast<std::size_t>(count));
    EXPECT_EQ(errors, "");
    EXPECT_EQ(delimiters_in(file), static_cast<std::size_t>(count));  // one in front of each access unit
    const auto probed = test::ffprobe(file, "-show_frames", "frame=pict_type")["frames"];
    ASSERT_FALSE(probed.empty());
    EXPECT_EQ(probed[0]["pict_type"], "I");
    EXPECT_EQ(test::gstreamer_decoded_frames(file, false), count);
  }
}

}  // namespace
}  // namespace zel

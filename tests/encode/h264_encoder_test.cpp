/*
 * Feeds synthetic frames to the H.264 encoder and judges what comes out: the packets handed to its
 * callback, the events it logs, its counters and the JPEG snapshots it writes. Most checks join
 * the packets into one Annex-B file and let ffprobe or ffmpeg read it back, so a picture counts as
 * right only when a separate decoder shows it. The fixture holds one encoder with the default
 * configuration, while the cases that need another size, rate or codec build their own. The call
 * order is init, packet callback, configure_input, then encode or encode_repeat, and flush at the
 * end where delayed packets would matter.
 */
#include "encode/h264_encoder.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "encode/media_clock.h"
#include "encode/snapshot_schedule.h"
#include "tests/encode/synthetic_frames.h"
#include "tests/encode/test_support.h"

namespace zel {
namespace {

using test::Quadrants;

// Source and target have the same shape, 1.5 to 1 in both directions. The fixture never passes the
// target size to the encoder, so these two target values must stay equal to the size in a default
// EncoderConfig.
constexpr int kSourceWidth = 1920;
constexpr int kSourceHeight = 1080;
constexpr int kTargetWidth = 1280;
constexpr int kTargetHeight = 720;

// One callback call, with the bytes copied so that they can be examined long after the call has
// returned.
struct Packet {
  std::int64_t pts;
  std::int64_t dts;
  bool keyframe;
  std::string bytes;
};

// NAL unit types of an Annex-B packet, in order.
std::vector<int> nal_types(const std::string& bytes) {
  // Looks for the start code 00 00 01. A four-byte start code matches too, at its last three
  // bytes. The loop bound keeps the header byte behind the code inside the string, so an empty or
  // cut-off packet just gives fewer types.
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      // The type is the low five bits of the header byte: 0x67 gives 7, 0x65 gives 5. The skip
      // lands on that header byte and the loop's own step then passes it.
      types.push_back(bytes[i + 3] & 0x1f);
      i += 3;
    }
  }
  return types;
}

// The settings x264 reports in the SEI of its first keyframe ("options: cabac=0 ref=1 ...").
std::map<std::string, std::string> x264_options(const std::string& bytes) {
  std::map<std::string, std::string> options;
  // Without the text the map stays empty, and callers report each setting they look up as missing.
  const std::size_t start = bytes.find("options: ");
  if (start == std::string::npos) return options;
  // The 9 is the length of "options: ", and the text runs up to the next zero byte. If there is
  // none, the huge count that results is cut by substr to the end of the packet.
  std::istringstream words(bytes.substr(start + 9, bytes.find('\0', start) - start - 9));
  for (std::string word; words >> word;) {
    // Splits at the first equals sign, so "keyint=20" becomes keyint and 20. Words without one are
    // passed over.
    const std::size_t equals = word.find('=');
    if (equals != std::string::npos) options[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return options;
}

// The encoder is ready before each test body starts, but has no input configured yet: a test calls
// configure_input itself or leaves it to feed.
class EncoderTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on an encoder that
  // did not open.
  void SetUp() override { ASSERT_TRUE(start(EncoderConfig{})); }

  bool start(const EncoderConfig& config) {
    if (!encoder.init(config)) return false;
    encoder.set_packet_callback(
        [this](const unsigned char* data, std::size_t size, std::int64_t pts, std::int64_t dts, bool keyframe) {
          // Stored before on_packet runs, so inside that hook packets.size() is the 1-based number
          // of the packet just delivered. The snapshot tests count on this order.
          packets.push_back({pts, dts, keyframe, std::string(reinterpret_cast<const char*>(data), size)});
          if (on_packet) on_packet();
        });
    return true;
  }

  // Encodes `count` frames of one source format; false at the first refusal.
  bool feed(std::uint32_t spa_format, int width, int height, std::size_t stride, const Quadrants& colours, int count) {
    // The picture is built once and sent count times; only the encoder's own state changes between
    // the calls.
    const std::string frame = test::make_frame(spa_format, width, height, stride, colours);
    for (int i = 0; i < count; ++i) {
      // Called before each frame, also when nothing has changed. Repeating the same input must
      // neither rebuild the scaler nor log again, which the tests that count
      // encoder.input_configured events would notice.
      if (!encoder.configure_input(spa_format, width, height)) return false;
      if (!encoder.encode(frame.data(), frame.size(), stride)) return false;
    }
    return true;
  }
  bool feed_bgrx(int count, const Quadrants& colours = test::kPrimaries) {
    return feed(test::kBgrx, kSourceWidth, kSourceHeight, kSourceWidth * 4, colours, count);
  }

  // Rewrites the same file with the packets received so far and returns its path. Call it again
  // after feeding more frames; an earlier path then shows the new content.
  std::string save_stream() {
    std::string stream;
    for (const Packet& packet : packets) stream += packet.bytes;
    const std::string path = dir.file("out.h264");
    test::write_file(path, stream);
    return path;
  }

  nlohmann::json probe_frames() {
    return test::ffprobe(save_stream(), "-show_frames", "frame=key_frame,pict_type,width,height")["frames"];
  }

  test::CapturedEvents events;  // first member: sees every event of the test
  test::TempDir dir;
  // Declared after events and dir, so it is destroyed before them: what it logs on the way out is
  // still captured, and the folder still exists.
  H264Encoder encoder;
  std::vector<Packet> packets;
  std::function<void()> on_packet;
};

// Compares the four quadrants of a decoded target-size picture. The tolerance of 24 leaves room
// for the rounding of the colour conversion and the loss in coding, yet swapped red and blue would
// fall far outside it.
void expect_colours(const std::string& rgb, const Quadrants& expected) {
  const Quadrants seen = test::sample_quadrants(rgb, kTargetWidth, kTargetHeight);
  for (std::size_t q = 0; q < 4; ++q) {
    EXPECT_TRUE(test::close_to(seen[q], expected[q], 24))
        << "quadrant " << q << ": seen " << test::describe(seen) << " expected " << test::describe(expected);
  }
}

// row_padding is the number of bytes added to the smallest possible row, and libav_name is the
// pixel format name expected in the event.
struct FormatCase {
  std::uint32_t spa_format;
  const char* libav_name;
  std::size_t row_padding;
};

class EncoderFormatTest : public EncoderTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(EncoderFormatTest, ScalesToTargetWithTheRightColours) {
  const FormatCase& c = GetParam();
  // A BGRx row of 1920 pixels takes 7680 bytes, so a padding of 256 gives a stride of 7936. Code
  // that worked out rows from the width instead of the stride would shear the picture and miss the
  // colours.
  const std::size_t stride = test::min_stride(c.spa_format, kSourceWidth) + c.row_padding;
  ASSERT_TRUE(feed(c.spa_format, kSourceWidth, kSourceHeight, stride, test::kPrimaries, 3));

  std::string errors;
  const auto frames = test::decode_rgb_frames(save_stream(), kTargetWidth, kTargetHeight, &errors);
  EXPECT_EQ(errors, "");
  ASSERT_EQ(frames.size(), 3u);
  // The last of the three pictures is a predicted one, so this covers the colours after prediction
  // as well as after conversion.
  expect_colours(frames.back(), test::kPrimaries);

  const auto configured = events.named("encoder.input_configured");
  // Three frames mean three configure_input calls, but just the first one sets anything up.
  ASSERT_EQ(configured.size(), 1u);
  EXPECT_EQ(configured[0]["input_format"], c.libav_name);
  EXPECT_EQ(configured[0]["input_width"], kSourceWidth);
  EXPECT_EQ(configured[0]["input_height"], kSourceHeight);
  EXPECT_EQ(configured[0]["target_width"], kTargetWidth);
  EXPECT_EQ(configured[0]["target_height"], kTargetHeight);
  EXPECT_EQ(configured[0]["scaler"], "bilinear");
}

// The 4-byte RGB layouts, NV12, YUY2 and I420 are run through the same test, several of them both
// with tight rows and with padded ones.
INSTANTIATE_TEST_SUITE_P(Formats, EncoderFormatTest,
                         ::testing::Values(FormatCase{test::kBgrx, "bgr0", 0}, FormatCase{test::kBgrx, "bgr0", 256},
                                           FormatCase{test::kBgra, "bgra", 0}, FormatCase{test::kBgra, "bgra", 64},
                                           FormatCase{test::kRgba, "rgba", 0}, FormatCase{test::kRgba, "rgba", 64},
                                           FormatCase{test::kRgbx, "rgb0", 64}, FormatCase{test::kNv12, "nv12", 0},
                                           FormatCase{test::kNv12, "nv12", 128}, FormatCase{test::kYuy2, "yuyv422", 64},
                                           FormatCase{test::kI420, "yuv420p", 128}));

TEST_F(EncoderTest, BaselineStreamWithHeadersBeforeEveryKeyframe) {
  // With a keyframe every 20 frames, 45 frames hold keyframes at 0, 20 and 40, so two full groups
  // and the start of a third are seen.
  ASSERT_TRUE(feed_bgrx(45));

  const auto initialized = events.named("encoder.initialized");
  ASSERT_EQ(initialized.size(), 1u);
  EXPECT_EQ(initialized[0]["encoder"], "libx264");
  // 20 frames at 10 fps put a keyframe in the stream every two seconds.
  EXPECT_EQ(initialized[0]["gop_size"], 20);
  EXPECT_EQ(initialized[0]["fps"], 10);
  EXPECT_EQ(initialized[0]["bitrate_kbps"], 1200);
  EXPECT_EQ(initialized[0]["preset"], "ultrafast");
  EXPECT_EQ(initialized[0]["tune"], "zerolatency");

  const auto frames = probe_frames();
  ASSERT_EQ(frames.size(), 45u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool expect_key = i % 20 == 0;
    EXPECT_EQ(frames[i]["key_frame"], expect_key ? 1 : 0) << "frame " << i;
    EXPECT_EQ(frames[i]["pict_type"], expect_key ? "I" : "P") << "frame " << i;
    EXPECT_EQ(frames[i]["width"], kTargetWidth);
    EXPECT_EQ(frames[i]["height"], kTargetHeight);
  }
  const auto streams =
      test::ffprobe(save_stream(), "-show_streams",
                    "stream=profile,level,color_range,color_space,color_primaries,color_transfer")["streams"];
  ASSERT_EQ(streams.size(), 1u);
  // Searched for rather than compared, because ffprobe may say "Constrained Baseline".
  EXPECT_NE(streams[0]["profile"].get<std::string>().find("Baseline"), std::string::npos) << streams[0];
  // ffprobe gives the level times ten, so 31 is level 3.1.
  EXPECT_EQ(streams[0]["level"], 31);
  // The sequence header says what the conversion made: BT.601 limited range.
  EXPECT_EQ(streams[0].value("color_range", ""), "tv");
  EXPECT_EQ(streams[0].value("color_space", ""), "smpte170m");
  EXPECT_EQ(streams[0].value("color_primaries", ""), "bt709");
  EXPECT_EQ(streams[0].value("color_transfer", ""), "bt709");

  // Low delay; the configured bit rate with a one-second buffer, a floor
  // under the quantiser, and no filler.
  ASSERT_FALSE(packets.empty());
  const auto options = x264_options(packets[0].bytes);
  for (const auto& [name, value] : std::map<std::string, std::string>{{"keyint", "20"},
                                                                      {"keyint_min", "10"},
                                                                      {"scenecut", "0"},
                                                                      {"bframes", "0"},
                                                                      {"ref", "1"},
                                                                      {"rc", "cbr"},
                                                                      {"bitrate", "1200"},
                                                                      {"qpmin", "18"},
                                                                      {"vbv_maxrate", "1200"},
                                                                      {"vbv_bufsize", "1200"},
                                                                      {"filler", "0"}}) {
    // A setting x264 did not report shows up as "(missing)" in the failure text; a bare at() would
    // throw and end the test at that point.
    EXPECT_EQ(options.count(name) ? options.at(name) : "(missing)", value) << name;
  }

  ASSERT_EQ(packets.size(), 45u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // The H.264 types met here are 9 for the access unit delimiter, 7 and 8 for the sequence and
    // picture parameter sets, 6 for SEI, 5 for an IDR slice and 1 for any other slice.
    const std::vector<int> types = nal_types(packets[i].bytes);
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[0], 9) << "access unit delimiter first, packet " << i;
    EXPECT_EQ(packets[i].keyframe, i % 20 == 0) << "packet " << i;
    if (packets[i].keyframe) {
      // AUD, SPS, PPS, then (after an optional SEI) the IDR slice.
      ASSERT_GE(types.size(), 4u);
      // The parameter sets are repeated at each keyframe, so a viewer who joins at packet 20 or 40
      // can start decoding there.
      EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), (std::vector<int>{9, 7, 8})) << "packet " << i;
      const auto idr = std::find(types.begin(), types.end(), 5);
      EXPECT_NE(idr, types.end()) << "packet " << i;
      // Between the parameter sets and the IDR slice nothing but SEI may stand. With no SEI the
      // range is empty and the check holds.
      EXPECT_TRUE(std::all_of(types.begin() + 3, idr, [](int type) { return type == 6; })) << "packet " << i;
    } else {
      EXPECT_EQ(types[1], 1) << "packet " << i;
    }
  }

  const EncoderStats stats = encoder.stats();
  EXPECT_EQ(stats.frames_encoded, 45u);
  EXPECT_EQ(stats.frames_dropped_encode, 0u);
  EXPECT_EQ(stats.packets_emitted, 45u);
  EXPECT_EQ(stats.keyframes_emitted, 3u);
  // The file on disk was written by save_stream from the same packets, so its size is the sum of
  // the packets' sizes.
  EXPECT_EQ(stats.bytes_emitted, test::read_file(dir.file("out.h264")).size());
}

TEST_F(EncoderTest, TimestampsCountUpWithoutAClock) {
  ASSERT_TRUE(feed_bgrx(5));
  ASSERT_EQ(packets.size(), 5u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Without a media clock the count begins at 1, not 0. With no B-frames in the stream, decoding
    // order is display order and dts equals pts.
    EXPECT_EQ(packets[i].pts, static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(packets[i].dts, packets[i].pts);
  }
}

TEST_F(EncoderTest, TimestampsFollowTheMediaClockAndNeverRepeat) {
  MediaClock clock;
  // A clock that began five seconds ago stands at tick 50 at ten ticks a second. The check below
  // asks for at least 50, since some time passes before the first frame is encoded.
  clock.start_at(std::chrono::steady_clock::now() - std::chrono::seconds(5));
  encoder.set_media_clock(&clock);
  ASSERT_TRUE(feed_bgrx(3));  // within one clock period: the tick, then +1, +1
  // 1100 ms are eleven ticks, more than the two numbers the burst ran ahead, so the clock leads
  // again. Asking for just 10 leaves one tick of slack.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(feed_bgrx(1));  // the clock ran ahead: its tick, leaving a gap

  ASSERT_EQ(packets.size(), 4u);
  EXPECT_GE(packets[0].pts, 50);
  EXPECT_EQ(packets[1].pts, packets[0].pts + 1);
  EXPECT_EQ(packets[2].pts, packets[0].pts + 2);
  EXPECT_GE(packets[3].pts, packets[0].pts + 10);
  for (const Packet& packet : packets) EXPECT_EQ(packet.dts, packet.pts);
}

TEST_F(EncoderTest, FirstFramesOfAFreshClockGetDistinctTimestamps) {
  MediaClock clock;
  encoder.set_media_clock(&clock);
  ASSERT_TRUE(feed_bgrx(3));
  // Nothing here starts the clock, so encoding the first frame must have done it. That frame gets
  // 0, unlike the count without a clock, and the next two are pushed on to 1 and 2 even if the
  // clock has not moved.
  EXPECT_TRUE(clock.started());
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].pts, 0);
  EXPECT_EQ(packets[1].pts, 1);
  EXPECT_EQ(packets[2].pts, 2);
}

TEST_F(EncoderTest, SizeChangeDrainsAndReconfigures) {
  ASSERT_TRUE(feed_bgrx(10, test::kPrimaries));
  std::size_t packets_before_new_scaler = 0;
  // Changes the size on its own, before any new frame, so that the packet count read next shows
  // the old input's ten frames came out first. The feed that follows names the same size again and
  // adds no event.
  ASSERT_TRUE(encoder.configure_input(test::kBgrx, 1280, 1024));
  packets_before_new_scaler = packets.size();
  ASSERT_TRUE(feed(test::kBgrx, 1280, 1024, 1280 * 4 + 64, test::kSecondaries, 10));
  ASSERT_TRUE(feed_bgrx(5, test::kPrimaries));

  EXPECT_EQ(packets_before_new_scaler, 10u);
  const auto configured = events.named("encoder.input_configured");
  ASSERT_EQ(configured.size(), 3u);
  EXPECT_EQ(configured[0]["input_width"], 1920);
  EXPECT_EQ(configured[1]["input_width"], 1280);
  EXPECT_EQ(configured[1]["input_height"], 1024);
  EXPECT_EQ(configured[2]["input_width"], 1920);

  std::string errors;
  const auto frames = test::decode_rgb_frames(save_stream(), kTargetWidth, kTargetHeight, &errors);
  EXPECT_EQ(errors, "");
  // 10, 10 and 5 frames went in; 25 decoded pictures show that neither change of input lost one.
  // Pictures 9, 19 and 24 are the last of each run.
  ASSERT_EQ(frames.size(), 25u);
  expect_colours(frames[9], test::kPrimaries);
  expect_colours(frames[19], test::kSecondaries);
  expect_colours(frames[24], test::kPrimaries);
  // Timestamps go on across a new input: restarting the count with the scaler would fail here.
  for (std::size_t i = 1; i < packets.size(); ++i) EXPECT_GT(packets[i].pts, packets[i - 1].pts);
  EXPECT_EQ(encoder.stats().frames_dropped_encode, 0u);
}

TEST_F(EncoderTest, KeyframeRequestsFromAnotherThreadForceOneIPicture) {
  ASSERT_TRUE(feed_bgrx(5));
  std::thread requester([this] {
    // Three requests made before the next frame have to merge into one keyframe. The thread is
    // joined before feeding goes on, so it is always frame 5 that takes them.
    for (int i = 0; i < 3; ++i) encoder.request_keyframe();
  });
  requester.join();
  ASSERT_TRUE(feed_bgrx(10));

  const auto frames = probe_frames();
  ASSERT_EQ(frames.size(), 15u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The regular keyframe interval is 20, so none falls due in these 15 frames beyond the first,
    // and the one at 5 can come from the requests alone.
    EXPECT_EQ(frames[i]["pict_type"], (i == 0 || i == 5) ? "I" : "P") << "frame " << i;
  }
  EXPECT_EQ(events.count("encoder.force_keyframe"), 1u);
  EXPECT_EQ(encoder.stats().keyframes_emitted, 2u);
}

TEST_F(EncoderTest, RefusedInputsAreCountedOrReported) {
  H264Encoder uninitialized;
  EXPECT_FALSE(uninitialized.configure_input(test::kBgrx, 1920, 1080));
  EXPECT_EQ(events.count("encoder.configure_input.not_initialized"), 1u);

  EXPECT_FALSE(encoder.configure_input(test::kBgrx, 0, 720));
  const auto bad_size = events.named("encoder.configure_input.bad_size");
  ASSERT_EQ(bad_size.size(), 1u);
  EXPECT_EQ(bad_size[0]["width"], 0);
  EXPECT_EQ(bad_size[0]["height"], 720);

  const std::string frame = test::make_frame(test::kBgrx, 64, 64, 256, test::kPrimaries);
  EXPECT_FALSE(encoder.encode(frame.data(), frame.size(), 256));  // no scaler yet
  // A frame that arrives before any input is configured counts as dropped, whereas a refused
  // configure_input changes no frame counter.
  EXPECT_EQ(encoder.stats().frames_dropped_encode, 1u);

  ASSERT_TRUE(encoder.configure_input(test::kBgrx, 64, 64));
  // The refusal must come before the working scaler is touched: the next encode still uses the
  // 64x64 input set up just above.
  EXPECT_FALSE(encoder.configure_input(5, 64, 64));
  const auto unsupported = events.named("encoder.configure_input.unsupported_format");
  ASSERT_EQ(unsupported.size(), 1u);
  EXPECT_EQ(unsupported[0]["spa_format"], 5);
  EXPECT_TRUE(encoder.encode(frame.data(), frame.size(), 256));  // the previous scaler still serves

  // A chunk shorter than its rows claim is not read past its end.
  EXPECT_FALSE(encoder.encode(frame.data(), frame.size() - 1, 256));
  EXPECT_EQ(events.count("encoder.frame_too_small"), 1u);

  const EncoderStats stats = encoder.stats();
  EXPECT_EQ(stats.frames_encoded, 1u);
  // The two drops are the frame without a scaler and the short one.
  EXPECT_EQ(stats.frames_dropped_encode, 2u);
}

// `size` bytes that end where an unreadable page begins: a read past them faults.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t size) : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
    // Rounds up to whole pages, with at least one. With 4096-byte pages a size of 100 gives a span
    // of 4096, and a size of 0 also gets one page.
    span_ = std::max<std::size_t>(1, (size + page_ - 1) / page_) * page_;
    // One page more than the span is mapped, to become the unreadable one.
    void* mapping = ::mmap(nullptr, span_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // On failure data() stays null, which the caller has to check.
    if (mapping == MAP_FAILED) return;
    base_ = static_cast<std::uint8_t*>(mapping);
    ::mprotect(base_ + span_, page_, PROT_NONE);
    // The data is pushed against the end of the readable span: 100 bytes in a 4096-byte page start
    // at offset 3996. The start is therefore seldom aligned, and a read before the data would not
    // fault.
    data_ = base_ + span_ - size;
    std::memset(data_, 0x80, size);
  }
  ~GuardedBuffer() {
    // Unmaps the guard page together with the data, so the length must match the one given to
    // mmap.
    if (base_ != nullptr) ::munmap(base_, span_ + page_);
  }
  // A copy would unmap the same pages a second time.
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  std::uint8_t* data() const { return data_; }

 private:
  std::size_t page_;
  std::size_t span_ = 0;
  std::uint8_t* base_ = nullptr;
  std::uint8_t* data_ = nullptr;
};

// The smallest frame of each layout the consumer hands over: tight rows (I420
// rows even, so that its chroma stride is half of it), and the bytes up to the
// last pixel, without the padding of a last row.
struct TightFrame {
  std::size_t stride;
  std::size_t size;
};

TightFrame tight_frame(std::uint32_t spa_format, int width, int height) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  // Chroma is halved in both directions and rounded up, so an odd last column or row still has its
  // own sample.
  const std::size_t chroma_width = (w + 1) / 2;
  const std::size_t chroma_rows = (h + 1) / 2;
  switch (spa_format) {
    // For 3x3 this is 9 bytes of luma, one full chroma row of 3 and a last one of 4, 16 in all.
    // With an odd width the last U and V pair reaches one byte beyond the stride, so multiplying
    // rows by stride would come out too small.
    case test::kNv12: return {w, w * h + (chroma_rows - 1) * w + chroma_width * 2};
    case test::kI420: {
      // For 3x3 the stride is 4 and the chroma stride 2: 12 bytes of luma, 4 for the whole U
      // plane, then 2 for the first V row and 2 for the last, 20 in all.
      const std::size_t stride = (w + 1) / 2 * 2;
      const std::size_t chroma_stride = stride / 2;
      return {stride, stride * h + chroma_stride * chroma_rows + (chroma_rows - 1) * chroma_stride + chroma_width};
    }
    // Two pixels share four bytes, so a row of 3 pixels takes 8 bytes, as much as one of 4.
    case test::kYuy2: return {chroma_width * 4, (h - 1) * chroma_width * 4 + chroma_width * 4};
    default: return {w * 4, (h - 1) * w * 4 + w * 4};
  }
}

// Every byte the converter reads lies inside the frame it was given: libyuv,
// and libswscale (which reads up to 32 bytes past a source's last row) alike.
TEST(EncoderIntake, ReadsNothingPastTheEndOfATightFrame) {
  test::CapturedEvents events;
  H264Encoder encoder;
  EncoderConfig config;
  // The output size is fixed while the input runs from 1x1 to 1919x241, so both enlarging and
  // shrinking read from the guarded buffers.
  config.width = 320;
  config.height = 240;
  ASSERT_TRUE(encoder.init(config));
  std::size_t cases = 0;
  for (const std::uint32_t format :
       {test::kBgrx, test::kBgra, test::kRgbx, test::kRgba, test::kNv12, test::kYuy2, test::kI420}) {
    // The odd widths hit the rounding of the chroma size, and the small ones are shorter than a
    // vector register, where code that reads whole registers would run over the end.
    for (const int width : {1, 2, 3, 5, 7, 1919}) {
      for (const int height : {1, 2, 3, 241}) {
        const TightFrame tight = tight_frame(format, width, height);
        const GuardedBuffer frame(tight.size);
        // Without this check a failed mapping would look like an encoder fault in the next lines.
        ASSERT_NE(frame.data(), nullptr);
        ASSERT_TRUE(encoder.configure_input(format, width, height));
        EXPECT_TRUE(encoder.encode(frame.data(), tight.size, tight.stride))
            << "format " << format << ", " << width << "x" << height;
        // One byte less has to be refused, which pins the encoder's size check to the exact
        // minimum. A limit set too high would fail the encode above, one set too low would fail
        // here.
        EXPECT_FALSE(encoder.encode(frame.data(), tight.size - 1, tight.stride))
            << "format " << format << ", " << width << "x" << height;
        ++cases;
      }
    }
  }
  const EncoderStats stats = encoder.stats();
  // Each of the 7 x 6 x 4 = 168 combinations adds one encoded frame and one refused frame, so all
  // three counts equal the number of cases.
  EXPECT_EQ(stats.frames_encoded, cases);
  EXPECT_EQ(stats.frames_dropped_encode, cases);
  EXPECT_EQ(events.count("encoder.frame_too_small"), cases);
}

// stride is what the encoder is given, and stride_reported what its event should show. They differ
// in type because a negative stride reaches the encoder as a huge unsigned number.
struct RefusedFrameCase {
  const char* what;
  std::size_t size;
  std::size_t stride;
  std::int64_t stride_reported;
};

// Frames whose size does not cover their rows, or whose stride cannot be a
// row's length, are refused before anything is read or computed from them.
TEST(EncoderIntake, FramesThatDoNotCoverTheirRowsAreRefused) {
  constexpr std::size_t kStride = 1920 * 4;
  // 4096 bytes do not even hold one row of 7680, and 1080 rows need 8,294,400. The guard page
  // turns a read past the buffer into a crash instead of a silent pass.
  const GuardedBuffer page(4096);
  // A stride of 0 is reported as 7680, the tight row for this width. The negative one wraps to
  // 2^64 - 7680 on the way in and has to come back as -7680 in the event.
  for (const RefusedFrameCase& c :
       {RefusedFrameCase{"an empty chunk with a stride", 0, kStride, static_cast<std::int64_t>(kStride)},
        RefusedFrameCase{"an empty chunk without a stride", 0, 0, static_cast<std::int64_t>(kStride)},
        RefusedFrameCase{"a chunk of one page", 4096, kStride, static_cast<std::int64_t>(kStride)},
        RefusedFrameCase{"a negative stride", 4096, static_cast<std::size_t>(std::int64_t{-7680}), -7680},
        RefusedFrameCase{"a stride beyond INT_MAX", 4096, std::size_t{INT_MAX} + 1, std::int64_t{INT_MAX} + 1}}) {
    test::CapturedEvents events;
    H264Encoder encoder;
    ASSERT_TRUE(encoder.init(EncoderConfig{}));
    ASSERT_TRUE(encoder.configure_input(test::kBgrx, 1920, 1080));
    EXPECT_FALSE(encoder.encode(page.data(), c.size, c.stride)) << c.what;
    const auto refused = events.named("encoder.frame_too_small");
    ASSERT_EQ(refused.size(), 1u) << c.what;
    EXPECT_EQ(refused[0]["size"], c.size) << c.what;
    EXPECT_EQ(refused[0]["stride"], c.stride_reported) << c.what;
    EXPECT_EQ(encoder.stats().frames_dropped_encode, 1u) << c.what;
    EXPECT_EQ(encoder.stats().frames_encoded, 0u) << c.what;
  }
}

// Frame rates whose GOP overflows an int, or whose period is below 1 ns, or
// that are not rates at all, fail init with the codec's own failure event.
TEST(EncoderInit, FrameRatesThatCannotWorkAreRefused) {
  struct Case {
    int fps;
    int gop_seconds;
  };
  // The GOP is fps times seconds. 1,073,741,824 x 2 is one more than INT_MAX, and 800,000,000 x 3
  // is too large though x 2 would fit. 1,000,000,001 x 2 does fit, but a frame period of 1 ns no
  // longer does.
  for (const Case& c : {Case{0, 2}, Case{-10, 2}, Case{1'000'000'001, 2}, Case{1'073'741'824, 2}, Case{INT_MAX, 2},
                        Case{800'000'000, 3}}) {
    test::CapturedEvents events;
    H264Encoder encoder;
    EncoderConfig config;
    config.fps = c.fps;
    config.gop_seconds = c.gop_seconds;
    EXPECT_FALSE(encoder.init(config)) << "fps " << c.fps;
    EXPECT_FALSE(encoder.initialized());
    const auto failed = events.named("encoder.open_failed");
    ASSERT_EQ(failed.size(), 1u) << "fps " << c.fps;
    EXPECT_EQ(failed[0]["level"], "error");
    // The event carries the positive errno value, with the libav text for the same error beside
    // it.
    EXPECT_EQ(failed[0]["errno"], EINVAL);
    EXPECT_EQ(failed[0]["av_error"], "Invalid argument");
    EXPECT_EQ(failed[0]["encoder"], "libx264");
    EXPECT_EQ(events.count("encoder.initialized"), 0u);
  }
}

// x264's own account of its threads, in the SEI of the first keyframe.
// 0 means no cap; below it there is no rate to give the codec.
TEST(EncoderInit, ANegativeBitRateIsRefused) {
  test::CapturedEvents events;
  H264Encoder encoder;
  EncoderConfig config;
  config.bitrate_kbps = -1;
  EXPECT_FALSE(encoder.init(config));
  const auto failed = events.named("encoder.open_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["errno"], EINVAL);
  EXPECT_EQ(events.count("encoder.initialized"), 0u);
}

TEST(EncoderInit, OneX264ThreadUpTo1440pUnlessConfiguredAndSlicesForMore) {
  struct Case {
    int width;
    int height;
    int threads;
    const char* expected;
  };
  // A thread count of 0 leaves the choice to the encoder: one thread up to 2560x1440 and two at
  // 3840x2160. A count that is set, like the 3 at 1280x720, is taken as it is.
  for (const Case& c :
       {Case{1280, 720, 0, "1"}, Case{2560, 1440, 0, "1"}, Case{3840, 2160, 0, "2"}, Case{1280, 720, 3, "3"}}) {
    test::CapturedEvents events;
    H264Encoder encoder;
    EncoderConfig config;
    config.width = c.width;
    config.height = c.height;
    config.threads = c.threads;
    ASSERT_TRUE(encoder.init(config));
    std::string first_packet;
    encoder.set_packet_callback([&](const unsigned char* data, std::size_t size, std::int64_t, std::int64_t, bool) {
      // Just the first packet is kept, because x264 writes its settings there.
      if (first_packet.empty()) first_packet.assign(reinterpret_cast<const char*>(data), size);
    });
    const std::string frame = test::make_frame(test::kBgrx, 640, 360, 640 * 4, test::kPrimaries);
    ASSERT_TRUE(encoder.configure_input(test::kBgrx, 640, 360));
    ASSERT_TRUE(encoder.encode(frame.data(), frame.size(), 640 * 4));
    // Threads share each frame's slices: its packet comes out of the call
    // that took it, never a frame period later.
    EXPECT_FALSE(first_packet.empty()) << c.width << "x" << c.height << ", threads " << c.threads;
    // Flushed after the check above, not before: a packet held back by the codec would come out
    // here and hide the delay.
    encoder.flush();
    const auto options = x264_options(first_packet);
    EXPECT_EQ(options.count("threads") ? options.at("threads") : "(missing)", c.expected)
        << c.width << "x" << c.height << ", threads " << c.threads;
    // With one thread there is nothing to slice and x264 reports 0; with more it must report 1, as
    // frame threading would hold packets back.
    EXPECT_EQ(options.count("sliced_threads") ? options.at("sliced_threads") : "(missing)",
              std::string(c.expected) == "1" ? "0" : "1");
  }
}

struct InitCase {
  const char* encoder_name;
  const char* event;
  const char* level;
};

TEST(EncoderInit, FailuresNameTheStep) {
  // The first name is unknown to libavcodec. The second is found, but libx264rgb takes RGB pixel
  // formats alone, so it fails one step later, when it is opened.
  for (const InitCase& c : {InitCase{"no-such-encoder", "encoder.codec_not_found", "error"},
                            InitCase{"libx264rgb", "encoder.open_failed", "error"}}) {
    test::CapturedEvents events;
    H264Encoder encoder;
    EncoderConfig config;
    config.encoder_name = c.encoder_name;
    EXPECT_FALSE(encoder.init(config)) << c.encoder_name;
    EXPECT_FALSE(encoder.initialized());
    const auto failed = events.named(c.event);
    ASSERT_EQ(failed.size(), 1u) << c.encoder_name;
    EXPECT_EQ(failed[0]["level"], c.level);
    EXPECT_EQ(events.count("encoder.initialized"), 0u);
  }
  test::CapturedEvents events;
  H264Encoder encoder;
  EncoderConfig config;
  config.encoder_name = "no-such-encoder";
  ASSERT_FALSE(encoder.init(config));
  EXPECT_EQ(events.named("encoder.codec_not_found")[0]["name"], "no-such-encoder");
  // The failed init must leave no half-built state that blocks the next one. A further init on a
  // running encoder also returns true, but changes nothing and logs a warning, hence exactly one
  // such event.
  EXPECT_TRUE(encoder.init(EncoderConfig{}));  // a failed init may be retried
  EXPECT_TRUE(encoder.init(EncoderConfig{}));
  const auto twice = events.named("encoder.init.already_initialized");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0]["level"], "warn");
}

TEST_F(EncoderTest, FlushAndDestructionReleaseEverything) {
  const std::size_t descriptors_before = test::open_descriptor_count();
  {
    H264Encoder other;
    ASSERT_TRUE(other.init(EncoderConfig{}));
    const std::string frame = test::make_frame(test::kBgrx, 640, 480, 640 * 4, test::kPrimaries);
    ASSERT_TRUE(other.configure_input(test::kBgrx, 640, 480));
    ASSERT_TRUE(other.encode(frame.data(), frame.size(), 640 * 4));
    ASSERT_TRUE(other.write_snapshot(dir.file("snap.jpg")));
    other.flush();
    // The second flush meets an encoder that is already drained and must do no harm.
    other.flush();
  }
  // Counted after the inner scope has closed, so the encoder's destructor has run and the
  // snapshot's file must be closed too.
  EXPECT_EQ(test::open_descriptor_count(), descriptors_before);
}

// A keepalive repeat encodes the picture already converted: the source buffer
// is not read again (here it has changed meanwhile), timestamps go on, and
// keyframe requests, counters and snapshots behave as for any frame.
TEST_F(EncoderTest, RepeatsEncodeTheConvertedPictureAgainWithoutConverting) {
  MediaClock clock;
  encoder.set_media_clock(&clock);
  const std::size_t events_before = events.all().size();
  EXPECT_FALSE(encoder.encode_repeat());  // nothing converted yet
  // A repeat with nothing to repeat is counted as a drop but logs no event, so a pacer that calls
  // early does not fill the log.
  EXPECT_EQ(events.all().size(), events_before);
  EXPECT_EQ(encoder.stats().frames_dropped_encode, 1u);

  const std::size_t stride = kSourceWidth * 4;
  std::string source = test::make_frame(test::kBgrx, kSourceWidth, kSourceHeight, stride, test::kPrimaries);
  ASSERT_TRUE(encoder.configure_input(test::kBgrx, kSourceWidth, kSourceHeight));
  ASSERT_TRUE(encoder.encode(source.data(), source.size(), stride));
  // Overwrites the source after it was encoded. If a repeat read the caller's buffer again, or
  // kept a pointer to it, the second set of colours would show in the decoded pictures.
  source = test::make_frame(test::kBgrx, kSourceWidth, kSourceHeight, stride, test::kSecondaries);

  const std::string snapshot = dir.file("screen.jpg");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(encoder.encode_repeat());
  encoder.request_keyframe();
  // Set for the last repeat alone, which shows that a snapshot can be taken from a picture that
  // was not converted for that packet.
  on_packet = [&] { encoder.write_snapshot(snapshot); };
  ASSERT_TRUE(encoder.encode_repeat());
  on_packet = nullptr;

  EXPECT_EQ(encoder.frames_converted(), 1u);
  const EncoderStats stats = encoder.stats();
  // One converted frame, four repeats and the forced one make six. The keyframes are the first and
  // the forced one, as the regular one at 20 is not reached.
  EXPECT_EQ(stats.frames_encoded, 6u);
  EXPECT_EQ(stats.packets_emitted, 6u);
  EXPECT_EQ(stats.keyframes_emitted, 2u);
  EXPECT_EQ(events.count("encoder.force_keyframe"), 1u);
  ASSERT_EQ(packets.size(), 6u);
  for (std::size_t i = 1; i < packets.size(); ++i) EXPECT_GT(packets[i].pts, packets[i - 1].pts) << "packet " << i;
  EXPECT_TRUE(packets[5].keyframe);

  std::string errors;
  const auto frames = test::decode_rgb_frames(save_stream(), kTargetWidth, kTargetHeight, &errors);
  EXPECT_EQ(errors, "");
  ASSERT_EQ(frames.size(), 6u);
  for (const std::string& frame : frames) expect_colours(frame, test::kPrimaries);
  const auto shown = test::decode_rgb_frames(snapshot, kTargetWidth, kTargetHeight, &errors);
  ASSERT_EQ(shown.size(), 1u) << errors;
  expect_colours(shown[0], test::kPrimaries);

  // A new input leaves nothing to repeat until its first frame is converted.
  ASSERT_TRUE(encoder.configure_input(test::kBgrx, 1280, 1024));
  EXPECT_FALSE(encoder.encode_repeat());
  EXPECT_EQ(encoder.stats().frames_encoded, 6u);
  // The second drop is the repeat just refused; the first came from the repeat at the very start.
  EXPECT_EQ(encoder.stats().frames_dropped_encode, 2u);
}

// A still screen: the pacer repeats one picture. Repeats are skipped
// frames of a few bytes; keyframes among them, at the end of a GOP or
// forced, keep the quality of the first.
TEST_F(EncoderTest, RepeatsOfAStillPictureCostAlmostNothing) {
  const std::string noise = [] {
    std::string frame(std::size_t{kSourceWidth} * kSourceHeight * 4, '\0');
    std::uint32_t seed = 7;
    for (char& byte : frame) {
      // A generator with a fixed seed that wraps at 32 bits, so each run sees the same picture.
      // The top byte is used because the low bits of such a generator repeat after a few steps.
      seed = seed * 1664525u + 1013904223u;
      byte = static_cast<char>((seed >> 24) & 0x3f);  // fine detail that a refinement could still improve
    }
    return frame;
  }();
  ASSERT_TRUE(encoder.configure_input(test::kBgrx, kSourceWidth, kSourceHeight));
  ASSERT_TRUE(encoder.encode(noise.data(), noise.size(), kSourceWidth * 4));
  for (int i = 1; i < 50; ++i) {
    // The forced keyframe restarts the interval: the next regular one would be frame 50, just past
    // the end, and not frame 40. That leaves 0, 20 and 30.
    if (i == 30) encoder.request_keyframe();
    ASSERT_TRUE(encoder.encode_repeat());
  }
  ASSERT_EQ(packets.size(), 50u);
  const std::set<std::size_t> keyframes = {0, 20, 30};
  for (std::size_t i = 1; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].keyframe, keyframes.count(i) == 1) << "packet " << i;
    if (packets[i].keyframe) {
      // Rate control could be tempted to starve a keyframe in the middle of tiny packets, and
      // viewers would see the still picture turn blurred. Half the size of the first is the lower
      // limit.
      EXPECT_GE(packets[i].bytes.size(), packets[0].bytes.size() / 2) << "keyframe " << i;
    } else {
      EXPECT_LE(packets[i].bytes.size(), 64u) << "repeat " << i;
    }
  }
  const auto frames = probe_frames();
  ASSERT_EQ(frames.size(), 50u);
  // Decodes the whole stream into nothing; any complaint from the decoder ends up on stderr.
  const auto errors = test::run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", save_stream(), "-f", "null", "-"});
  EXPECT_EQ(errors.err, "");
}

// Moving pictures with repeats between them, across scheduled and forced
// keyframes. Written without the codec, a repeat decodes to exactly the
// picture before it; the codec's own pictures are renumbered past the
// repeats, so every reference picture's frame_num follows the one before
// (0 at an IDR), and each decodes as it does when the codec writes the
// repeats itself.
TEST(EncoderRepeats, RepeatsWrittenWithoutTheCodecDecodeToThePictureBefore) {
  test::TempDir dir;
  const auto moving_frame = [](int step) {
    std::string frame(std::size_t{kSourceWidth} * kSourceHeight * 4, '\0');
    for (int y = 0; y < kSourceHeight; ++y) {
      for (int x = 0; x < kSourceWidth; ++x) {
        // The three channels move at different speeds with the step, so consecutive source
        // pictures differ everywhere. The fourth byte is unused in BGRx and stays 0.
        char* pixel = &frame[(std::size_t(y) * kSourceWidth + std::size_t(x)) * 4];
        pixel[0] = static_cast<char>((x + 9 * step) & 0xff);
        pixel[1] = static_cast<char>((y * 2 + 5 * step) & 0xff);
        pixel[2] = static_cast<char>(((x ^ y) + 3 * step) & 0xff);
      }
    }
    return frame;
  };
  std::vector<std::string> sources;
  for (int step = 0; step < 12; ++step) sources.push_back(moving_frame(step));
  // true: a repeat; 42 frames at 5 fps, a keyframe due every 10.
  std::vector<bool> repeats;
  // Gives 26 repeats and 16 new pictures, in runs of uneven length: 0 is new, 1 and 2 repeat, 3
  // and 4 are new, 5 to 7 repeat. The keyframes at 27 and 37 fall on repeats, those at 0, 10 and
  // 17 on new pictures.
  for (int i = 0; i < 42; ++i) repeats.push_back(i % 4 != 0 && i % 7 != 3);

  // Encodes the same sequence with the given settings, collects its packets and returns the path
  // of the stream. It uses EXPECT throughout, because ASSERT needs a function that returns
  // nothing.
  const auto run = [&](bool without_codec, std::vector<std::string>* packet_bytes, int bitrate_kbps = 1200) {
    EncoderConfig config;
    config.bitrate_kbps = bitrate_kbps;
    config.fps = 5;
    config.gop_seconds = 2;
    config.repeats_without_codec = without_codec;
    H264Encoder encoder;
    EXPECT_TRUE(encoder.init(config));
    std::string stream;
    encoder.set_packet_callback([&](const unsigned char* data, std::size_t size, std::int64_t, std::int64_t, bool) {
      stream.append(reinterpret_cast<const char*>(data), size);
      packet_bytes->emplace_back(reinterpret_cast<const char*>(data), size);
    });
    EXPECT_TRUE(encoder.configure_input(test::kBgrx, kSourceWidth, kSourceHeight));
    std::size_t next_source = 0;
    for (std::size_t i = 0; i < repeats.size(); ++i) {
      if (i == 17) encoder.request_keyframe();
      if (repeats[i]) {
        EXPECT_TRUE(encoder.encode_repeat()) << i;
      } else {
        // The 16 new pictures use up the 12 sources and begin again with the first.
        const std::string& frame = sources[next_source++ % sources.size()];
        EXPECT_TRUE(encoder.encode(frame.data(), frame.size(), kSourceWidth * 4)) << i;
      }
    }
    encoder.flush();
    EXPECT_EQ(encoder.stats().frames_encoded, repeats.size());
    // The bit rate is part of the name, so the two runs in which the codec writes the repeats do
    // not overwrite each other.
    const std::string path = dir.file(std::to_string(bitrate_kbps) + (without_codec ? "own.h264" : "codec.h264"));
    test::write_file(path, stream);
    return path;
  };
  std::vector<std::string> own_packets;
  std::vector<std::string> codec_packets;
  const std::string own = run(true, &own_packets);
  const std::string by_codec = run(false, &codec_packets);
  std::vector<std::string> fine_packets;
  // At 50,000 kbps coding loss is small, so this run stands in for the true pictures when the
  // other two are measured.
  const std::string fine = run(false, &fine_packets, 50000);

  ASSERT_EQ(own_packets.size(), repeats.size());
  for (std::size_t i = 0; i < repeats.size(); ++i) {
    // The slice is the last NAL unit of a packet, so its type tells whether the picture is an IDR.
    const bool keyframe = nal_types(own_packets[i]).back() == 5;
    // A GOP is 5 fps x 2 s = 10 frames. The request at 17 restarts the count, so the keyframes are
    // 0, 10, 17, 27 and 37, and 20 is not one.
    EXPECT_EQ(keyframe, i == 0 || i == 10 || (i >= 17 && i % 10 == 7)) << "packet " << i;
    if (repeats[i] && !keyframe) {
      EXPECT_LE(own_packets[i].size(), 24u) << "repeat " << i;
    }
  }

  // Every slice as the bitstream tracer reads it: nal_unit_type, then frame_num.
  const auto traced = test::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "info", "-i", own, "-c", "copy", "-bsf:v",
                                         "trace_headers", "-f", "null", "-"});
  std::vector<std::pair<int, int>> slices;  // nal_unit_type, frame_num
  int nal_type = -1;
  int log2_max_frame_num = 0;
  std::istringstream lines(traced.err);
  for (std::string line; std::getline(lines, line);) {
    // Each traced field ends in "= value", so the last equals sign on the line is the one to read
    // from.
    const std::size_t equals = line.rfind("= ");
    if (equals == std::string::npos) continue;
    const int value = std::atoi(line.c_str() + equals + 2);
    // The spaces around the names matter: without them "frame_num" would also match
    // log2_max_frame_num_minus4. The unit type is remembered because it is traced before the
    // slice's frame_num.
    if (line.find(" nal_unit_type ") != std::string::npos) nal_type = value;
    if (line.find(" log2_max_frame_num_minus4 ") != std::string::npos) log2_max_frame_num = value + 4;
    if (line.find(" frame_num ") != std::string::npos) slices.emplace_back(nal_type, value);
  }
  // One slice per picture; otherwise the index into slices would no longer be the picture's
  // number.
  ASSERT_EQ(slices.size(), repeats.size()) << traced.err.substr(0, 400);
  ASSERT_GT(log2_max_frame_num, 0);
  for (std::size_t i = 0; i < slices.size(); ++i) {
    // The number wraps at two to the power read from the stream: with 4 bits, 15 is followed by 0.
    // Picture 0 is an IDR, so the entry before it is not looked up.
    const int expected = slices[i].first == 5 ? 0 : (slices[i - 1].second + 1) % (1 << log2_max_frame_num);
    EXPECT_EQ(slices[i].second, expected) << "picture " << i;
  }

  std::string errors;
  const auto decoded = test::decode_rgb_frames(own, kTargetWidth, kTargetHeight, &errors);
  EXPECT_EQ(errors, "");
  const auto by_codec_decoded = test::decode_rgb_frames(by_codec, kTargetWidth, kTargetHeight, &errors);
  const auto truth = test::decode_rgb_frames(fine, kTargetWidth, kTargetHeight, &errors);
  ASSERT_EQ(decoded.size(), repeats.size());
  ASSERT_EQ(by_codec_decoded.size(), repeats.size());
  ASSERT_EQ(truth.size(), repeats.size());
  const auto mean_error = [](const std::string& a, const std::string& b) {
    double sum = 0;
    // Goes through uint8_t because char may be signed: 200 would otherwise count as -56 and
    // distort the difference.
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(std::uint8_t(a[i])) - int(std::uint8_t(b[i])));
    return sum / double(a.size());
  };
  double own_error = 0;
  double codec_error = 0;
  for (std::size_t i = 1; i < decoded.size(); ++i) {
    // Leaves out repeats that became keyframes, here 27 and 37, since these are coded afresh and
    // may differ slightly. The test for i below 17 keeps repeat 7 in, which also ends in 7 but is
    // no keyframe.
    if (repeats[i] && i != 10 && (i < 17 || i % 10 != 7)) {
      EXPECT_TRUE(decoded[i] == decoded[i - 1]) << "repeat " << i;
    }
    own_error += mean_error(decoded[i], truth[i]);
    codec_error += mean_error(by_codec_decoded[i], truth[i]);
  }
  // As close to the picture as when the codec writes the repeats itself
  // (its rate control then sees every frame).
  EXPECT_LT(own_error, codec_error * 1.1) << own_error << " against " << codec_error;
}

// A screen of noise wants far more than the cap. The rate-control buffer
// holds one second at the bit rate and starts 90 % full: no second of the
// stream carries more than the buffer and a second's rate, and the whole
// no more than the rate for its length plus that first fill. At 1280x720
// even the largest quantiser a stream can carry is too many bits for noise:
// only x264's quantisers beyond it keep the cap there.
TEST(EncoderRateControl, BusyPicturesStayUnderTheCap) {
  for (const auto& [width, height] : {std::pair{640, 360}, std::pair{1280, 720}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    test::CapturedEvents events;
    H264Encoder encoder;
    EncoderConfig config;
    config.width = width;
    config.height = height;
    config.bitrate_kbps = 1000;
    ASSERT_TRUE(encoder.init(config));
    std::vector<std::size_t> sizes;
    encoder.set_packet_callback(
        [&](const unsigned char*, std::size_t size, std::int64_t, std::int64_t, bool) { sizes.push_back(size); });
    std::string frame(static_cast<std::size_t>(width) * height * 4, '\0');
    std::uint32_t seed = 12345;
    ASSERT_TRUE(encoder.configure_input(test::kBgrx, width, height));
    constexpr int kFrames = 60;  // six seconds at 10 fps
    for (int i = 0; i < kFrames; ++i) {
      // Fresh noise for each frame, so prediction from the previous picture saves almost nothing
      // and the rate control is under pressure the whole time.
      for (char& byte : frame) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
      }
      ASSERT_TRUE(encoder.encode(frame.data(), frame.size(), static_cast<std::size_t>(width) * 4));
    }
    encoder.flush();
    ASSERT_EQ(sizes.size(), std::size_t{kFrames});
    // 1000 kbit/s are 125,000 bytes a second.
    const std::size_t cap_bytes = 1000 * 1000 / 8;  // one second at the bit rate, and the buffer
    // Slides a window of ten frames along the stream one frame at a time, so a burst across two
    // whole seconds is caught too. Each window may hold 250,000 bytes.
    for (std::size_t end = 10; end <= sizes.size(); ++end) {
      std::size_t second = 0;
      for (std::size_t i = end - 10; i < end; ++i) second += sizes[i];
      EXPECT_LE(second, 2 * cap_bytes) << "the second ending at frame " << end;
    }
    std::size_t total = 0;
    for (std::size_t size : sizes) total += size;
    // Six seconds at the rate plus the first fill of 90 % make 862,500 bytes. The lower limit is
    // 600,000, so a rate control that stays under the cap by wasting the rate fails as well.
    EXPECT_LE(total, 6 * cap_bytes + cap_bytes * 9 / 10);
    EXPECT_GE(total, 6 * cap_bytes * 8 / 10) << "noise should use the whole rate";
  }
}

// --- JPEG snapshots ---

TEST(SnapshotSchedule, FirstPacketThenEveryIntervalMinusOne) {
  struct Case {
    int interval;
    std::vector<int> due;  // 1-based packet numbers among the first 30
  };
  std::vector<int> every(30);
  for (int i = 0; i < 30; ++i) every[static_cast<std::size_t>(i)] = i + 1;
  // After packet 1 the distance is the interval less one: 10 gives steps of 9 and 5 gives steps of
  // 4. Intervals of 2, 1 and 0 all end up at each packet, so 0 must not divide by zero or switch
  // snapshots off.
  for (const Case& c : {Case{10, {1, 10, 19, 28}}, Case{1, every}, Case{2, every}, Case{0, every},
                        Case{5, {1, 5, 9, 13, 17, 21, 25, 29}}}) {
    SnapshotSchedule schedule(c.interval);
    std::vector<int> due;
    for (int packet = 1; packet <= 30; ++packet) {
      if (schedule.due_on_packet()) due.push_back(packet);
    }
    EXPECT_EQ(due, c.due) << "interval " << c.interval;
  }
}

TEST_F(EncoderTest, SnapshotsAreReplacedAtTheScheduledPackets) {
  const std::string path = dir.file("screen.jpg");
  SnapshotSchedule schedule(10);
  std::vector<int> replaced_at;
  ino_t last_inode = 0;
  on_packet = [&] {
    if (schedule.due_on_packet()) encoder.write_snapshot(path);
    struct stat info {};
    // A snapshot that replaces the file brings a new inode. The new file is made while the old one
    // still exists, so two neighbours cannot share a number, and a file rewritten in place would
    // go unnoticed here.
    if (::stat(path.c_str(), &info) == 0 && info.st_ino != last_inode) {
      last_inode = info.st_ino;
      replaced_at.push_back(static_cast<int>(packets.size()));
    }
  };
  ASSERT_TRUE(feed_bgrx(30));

  // The same packets as the schedule gives for an interval of 10, now seen on disk through the
  // encoder.
  EXPECT_EQ(replaced_at, (std::vector<int>{1, 10, 19, 28}));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  const auto ready = events.named("encoder.jpeg.ready");
  // Four snapshots were written, but the event is logged once.
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["width"], kTargetWidth);
  EXPECT_EQ(ready[0]["height"], kTargetHeight);

  const auto streams = test::ffprobe(path, "-show_streams", "stream=codec_name,width,height")["streams"];
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["codec_name"], "mjpeg");
  EXPECT_EQ(streams[0]["width"], kTargetWidth);
  EXPECT_EQ(streams[0]["height"], kTargetHeight);
}

TEST_F(EncoderTest, PollingReaderOnlyEverSeesCompleteSnapshots) {
  const std::string path = dir.file("screen.jpg");
  // Replaces the file at each of the 40 packets, giving the reader many chances to catch a
  // half-written one.
  on_packet = [&] { encoder.write_snapshot(path); };
  std::atomic<bool> done{false};
  int complete = 0;
  int partial = 0;
  std::thread reader([&] {
    while (!done.load()) {
      const std::string bytes = test::read_file(path);
      if (bytes.empty()) continue;  // not written yet
      // A JPEG starts with FF D8 and ends with FF D9. A file cut short lacks the end marker, so
      // both ends are compared.
      const bool whole = bytes.size() > 4 && bytes.compare(0, 2, "\xff\xd8") == 0 &&
                         bytes.compare(bytes.size() - 2, 2, "\xff\xd9") == 0;
      ++(whole ? complete : partial);
    }
  });
  ASSERT_TRUE(feed_bgrx(20, test::kPrimaries));
  ASSERT_TRUE(feed_bgrx(20, test::kSecondaries));
  // Must be set before the join, since the reader loops until it sees it.
  done = true;
  reader.join();

  EXPECT_EQ(partial, 0);
  EXPECT_GT(complete, 0);
  std::string errors;
  const auto frames = test::decode_rgb_frames(path, kTargetWidth, kTargetHeight, &errors);
  EXPECT_EQ(errors, "");
  ASSERT_EQ(frames.size(), 1u);
  // The snapshot shows the frame just encoded: the last one, not an earlier one.
  const Quadrants seen = test::sample_quadrants(frames[0], kTargetWidth, kTargetHeight);
  // White and dark grey in the lower quadrants belong to the second set of colours, fed last. The
  // tolerance is twice that for the stream, as the JPEG adds its own loss.
  EXPECT_TRUE(test::close_to(seen[2], {255, 255, 255}, 48)) << test::describe(seen);
  EXPECT_TRUE(test::close_to(seen[3], {40, 40, 40}, 48)) << test::describe(seen);
}

TEST_F(EncoderTest, SnapshotIntoAMissingFolderFailsQuietly) {
  const std::string path = dir.file("missing/screen.jpg");
  int failures = 0;
  on_packet = [&] { failures += encoder.write_snapshot(path) ? 0 : 1; };
  ASSERT_TRUE(feed_bgrx(12));

  // Each attempt returns false, so the caller learns of it, while the stream below still has its
  // 12 pictures and no frame counts as dropped.
  EXPECT_EQ(failures, 12);
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
  // The event comes once even though no file was ever written, so it must not be read as proof
  // that a snapshot exists.
  EXPECT_EQ(events.count("encoder.jpeg.ready"), 1u);
  std::string errors;
  EXPECT_EQ(test::decode_rgb_frames(save_stream(), kTargetWidth, kTargetHeight, &errors).size(), 12u);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(encoder.stats().frames_dropped_encode, 0u);
}

}  // namespace
}  // namespace zel

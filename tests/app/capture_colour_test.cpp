// Colours through real headless Mutter: a still screen of flat patches,
// captured to H.264 and to MPEG-TS with a snapshot; the stream says how its
// pixels are coded, a decoder that follows it shows the patches as drawn,
// and the snapshot holds true black and white.
#include <array>
#include <cmath>
#include <thread>

#include "tests/app/capture_fixture.h"

namespace zel::test {
namespace {

// Gamma-coded channels on the 0 to 255 scale, held as doubles so that patch means keep their
// fractions.
struct Rgb {
  double r, g, b;
};

// The patches of tests/app/patch-client, four across and two down.
constexpr std::array<Rgb, 8> kPatches = {{{0, 0, 0},
                                          {255, 255, 255},
                                          {128, 128, 128},
                                          {255, 0, 0},
                                          {0, 255, 0},
                                          {0, 0, 255},
                                          {255, 140, 0},
                                          {224, 172, 105}}};

// Converts sRGB to CIELAB by way of linear light and XYZ relative to the D65 white. White (255,
// 255, 255) becomes linear 1, 1, 1, then x, y and z of about 1, and so L 100 with a and b near 0.
std::array<double, 3> lab(Rgb c) {
  const auto linear = [](double v) {
    v /= 255;
    // The sRGB curve: a straight segment near black, a power above it. A channel of 128 is 0.502
    // and comes out as about 0.216.
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  const double r = linear(c.r), g = linear(c.g), b = linear(c.b);
  const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
  // Below the threshold a straight line replaces the cube root, which is infinitely steep at 0.
  // Black gives f(0) = 16/116, so its L is exactly 0 up to rounding.
  const auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
  return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

// CIE76.
double delta_e(Rgb a, Rgb b) {
  // Euclidean distance in Lab, the same in either order. Black against white is about 100, which
  // gives the limit of 2 in expect_patches its scale.
  const auto p = lab(a), q = lab(b);
  return std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]));
}

// Mean colour of the middle half of each patch of a packed RGB24 picture.
std::array<Rgb, 8> sample_patches(const std::string& rgb, int width, int height) {
  std::array<Rgb, 8> seen{};
  for (int i = 0; i < 8; ++i) {
    // Multiplying before dividing makes neighbouring patches share their edges. At 1280x720, patch
    // 5 covers columns 320 to 639 and rows 360 to 719.
    const int x0 = width * (i % 4) / 4, x1 = width * (i % 4 + 1) / 4;
    const int y0 = height * (i / 4) / 2, y1 = height * (i / 4 + 1) / 2;
    double sum[3] = {0, 0, 0};
    int count = 0;
    // A quarter is cut from each side so that colours bleeding across patch borders stay out of
    // the mean. Patch 0 at 1280x720 is sampled over x 80 to 239 and y 90 to 269.
    for (int y = y0 + (y1 - y0) / 4; y < y1 - (y1 - y0) / 4; ++y) {
      for (int x = x0 + (x1 - x0) / 4; x < x1 - (x1 - x0) / 4; ++x) {
        const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 3;
        // Plain char may be signed; without the cast a byte of 255 would count as -1.
        for (int c = 0; c < 3; ++c) sum[c] += static_cast<unsigned char>(rgb[at + c]);
        ++count;
      }
    }
    seen[i] = {sum[0] / count, sum[1] / count, sum[2] / count};
  }
  return seen;
}

std::string describe(const std::array<Rgb, 8>& seen) {
  std::string text;
  for (const Rgb& c : seen) {
    text += std::to_string(std::lround(c.r)) + "," + std::to_string(std::lround(c.g)) + "," +
            std::to_string(std::lround(c.b)) + " ";
  }
  return text;
}

void expect_patches(const std::array<Rgb, 8>& seen, const std::string& what) {
  for (std::size_t i = 0; i < kPatches.size(); ++i) {
    // A non-fatal check, so one run reports each patch that is off, along with all eight measured
    // colours.
    EXPECT_LE(delta_e(seen[i], kPatches[i]), 2.0) << what << ", patch " << i << ": " << describe(seen);
  }
}

// The last frame of `file` as RGB24, converted by the matrix and range its
// stream names (ffmpeg's scaler told them explicitly).
std::string decode_by_tags(const std::string& file, const nlohmann::json& video, int width, int height) {
  // For the tags these tests expect, this gives
  // "scale=in_color_matrix=smpte170m:in_range=tv,format=rgb24".
  const std::string filter = "scale=in_color_matrix=" + video.value("color_space", "unknown") +
                             ":in_range=" + video.value("color_range", "unknown") + ",format=rgb24";
  const auto decoded =
      run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file, "-vf", filter, "-f", "rawvideo", "-"});
  // Raw frames follow each other without headers, so the last one is simply the final width *
  // height * 3 bytes, 2764800 at 1280x720. The size passed in must therefore be the stream's real
  // one.
  const std::size_t frame_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
  // Less than one frame, as after a failed decode, yields an empty string, which the callers
  // assert against.
  if (decoded.out.size() < frame_bytes) return {};
  return decoded.out.substr(decoded.out.size() - frame_bytes);
}

// Replaces the harness's moving picture with the still patch window for the length of each test,
// and puts the motion back afterwards.
class ColourCapture : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    const auto stopped =
        run_process({harness_env("ZEL_HARNESS"), "motion", "--dir", harness_env("ZEL_HARNESS_DIR"), "stop"});
    ASSERT_EQ(stopped.exit_status, 0) << stopped.err;
    patches_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(ZEL_TEST_SOURCE_DIR) + "/tests/app/patch-client"},
        Env{{"GDK_BACKEND", "wayland"}}, ChildOptions{.out = ChildOutput::capture});
    // The client reports on stdout when it has painted; no line within 20 seconds, or one without
    // "drawn", fails the setup.
    const auto drawn = patches_->wait_for_stdout_line(20s);
    ASSERT_TRUE(drawn && drawn->find("drawn") != std::string::npos) << patches_->stderr_text();
    std::this_thread::sleep_for(500ms);  // until Mutter shows it
  }
  void TearDown() override {
    CaptureTest::TearDown();
    // googletest runs TearDown even when SetUp failed fatally, so patches_ may still be null here;
    // reset() accepts that.
    patches_.reset();
    run_process({harness_env("ZEL_HARNESS"), "motion", "--dir", harness_env("ZEL_HARNESS_DIR"), "start"});
  }

  // A few seconds of the still screen; the reader's bytes.
  std::string capture(std::vector<std::string> args) {
    // The FIFO has to exist before the reader opens it, and the reader is in place before the
    // capture starts. It is stopped only after the child's exit has been checked, and its bytes
    // are taken last.
    make_fifo();
    FifoReader reader(fifo_);
    args.insert(args.end(), {"--fifo", fifo_});
    start(args, {{"XDG_CURRENT_DESKTOP", "GNOME"}});
    expect_event("capture.streaming");
    std::this_thread::sleep_for(3s);
    stop_and_expect_clean_exit();
    reader.stop();
    return reader.data();
  }

  std::unique_ptr<ChildProcess> patches_;
};

TEST_F(ColourCapture, H264SaysHowItIsCodedAndSnapshotIsFullRange) {
  const std::string snapshot = dir_ + "/screen.jpg";
  // capture() runs to completion before the file is written, so the stream and the snapshot come
  // from the same run.
  const std::string file = write_temp_file(dir_, "out.h264", capture({"--snapshot-path", snapshot}));
  const auto streams = probe_streams(file);
  ASSERT_TRUE(streams.contains("streams") && !streams["streams"].empty()) << streams.dump();
  const auto& video = streams["streams"][0];
  // Limited range puts black at luma 16 and white at 235. The matrix is the BT.601 one while
  // primaries and transfer are BT.709, so a decoder that assumed BT.709 throughout would shift the
  // colours.
  EXPECT_EQ(video.value("color_range", ""), "tv") << video.dump();
  EXPECT_EQ(video.value("color_space", ""), "smpte170m");
  EXPECT_EQ(video.value("color_primaries", ""), "bt709");
  EXPECT_EQ(video.value("color_transfer", ""), "bt709");
  const std::string last = decode_by_tags(file, video, 1280, 720);
  ASSERT_FALSE(last.empty());
  expect_patches(sample_patches(last, 1280, 720), "H.264");

  // A JPEG decoder reads full range; the snapshot must hold it.
  const auto jpeg = run_process(
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", snapshot, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  // Exactly one picture of this size; sample_patches indexes by width and height and does no
  // bounds check of its own.
  ASSERT_EQ(jpeg.out.size(), std::size_t{1280} * 720 * 3) << jpeg.err;
  const auto shown = sample_patches(jpeg.out, 1280, 720);
  // Patches 0 and 1 are black and white. Limited-range levels stored unexpanded would show up as
  // about 16 and 235 and miss both bounds.
  EXPECT_LE(std::max({shown[0].r, shown[0].g, shown[0].b}), 2.0) << describe(shown);
  EXPECT_GE(std::min({shown[1].r, shown[1].g, shown[1].b}), 253.0) << describe(shown);
  expect_patches(shown, "snapshot");
}

TEST_F(ColourCapture, MpegtsCarriesTheSameTags) {
  const std::string file =
      write_temp_file(dir_, "out.ts",
                      capture({"--container", "mpegts", "--width", "640", "--height", "360", "--audio-source",
                               harness_env("ZEL_HARNESS_SPEAKER") + ".monitor"}));
  const auto streams = probe_streams(file);
  ASSERT_TRUE(streams.contains("streams") && !streams["streams"].empty()) << streams.dump();
  nlohmann::json video;
  // The file also has an audio track, so the video is picked by type, not by position. If there is
  // none, the value stays null and the is_object check stops the test.
  for (const auto& stream : streams["streams"]) {
    if (stream.value("codec_type", "") == "video") video = stream;
  }
  ASSERT_TRUE(video.is_object()) << streams.dump();
  EXPECT_EQ(video.value("color_range", ""), "tv") << video.dump();
  EXPECT_EQ(video.value("color_space", ""), "smpte170m");
  EXPECT_EQ(video.value("color_primaries", ""), "bt709");
  EXPECT_EQ(video.value("color_transfer", ""), "bt709");
  const std::string last = decode_by_tags(file, video, 640, 360);
  ASSERT_FALSE(last.empty());
  expect_patches(sample_patches(last, 640, 360), "MPEG-TS");
}

}  // namespace
}  // namespace zel::test

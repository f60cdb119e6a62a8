// The H.264 encoder alone on recorded frames, for rate-control figures that
// compare builds on the very same pictures:
//
//   rate_control_bench --source FILE --size WxH [--fps N] [--bitrate KBPS]
//                      [--repeats N] [--repeat-gap-ms MS] [--min-quantiser Q]
//                      [--input WxH] --out OUT.h264
//
// FILE holds packed BGRx frames of WxH back to back (a screen recorded at
// the frame rate, see rate-control-psnr.sh), or of the --input size, which
// is then scaled to WxH (see scaling.sh). Every frame is converted and
// encoded at WxH as the helper does; then the last one is repeated N times
// (encode_repeat, as the pacer does on a still screen). Printed: bytes per
// second and the busiest second (any `fps` consecutive packets) of the
// recorded part, CPU ms per frame, and bytes and CPU ms per repeat. The
// stream goes to OUT, recorded part first (for a PSNR against FILE).
// --repeat-gap-ms sleeps that long before each repeat, as the pacer does
// between frames: the encoder then starts each one with the caches other
// work left it, as in the helper (try 100 at 10 fps).
// --min-quantiser sets the quantiser floor of a build that has one.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "encode/h264_encoder.h"

namespace {

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string source;
  std::string out;
  int width = 0;
  int height = 0;
  int input_width = 0;
  int input_height = 0;
  int fps = 10;
  int bitrate = 1200;
  int repeats = 0;
  int repeat_gap_ms = 0;
  std::string min_quantiser;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--source") source = value;
    if (option == "--out") out = value;
    if (option == "--size") std::sscanf(value, "%dx%d", &width, &height);
    if (option == "--input") std::sscanf(value, "%dx%d", &input_width, &input_height);
    if (option == "--fps") fps = std::atoi(value);
    if (option == "--bitrate") bitrate = std::atoi(value);
    if (option == "--repeats") repeats = std::atoi(value);
    if (option == "--repeat-gap-ms") repeat_gap_ms = std::atoi(value);
    if (option == "--min-quantiser") min_quantiser = value;
  }
  if (source.empty() || out.empty() || width < 2 || height < 2 || fps < 1) {
    std::fprintf(stderr,
                 "usage: %s --source FILE --size WxH [--fps N] [--bitrate KBPS] [--repeats N]"
                 " [--repeat-gap-ms MS] [--input WxH] --out FILE\n",
                 argv[0]);
    return 2;
  }

  zel::EncoderConfig config;
  config.width = width;
  config.height = height;
  config.fps = fps;
  config.bitrate_kbps = bitrate;
#ifdef ZEL_ENCODER_HAS_MIN_QUANTISER
  if (!min_quantiser.empty()) config.min_quantiser = std::atoi(min_quantiser.c_str());
#else
  if (!min_quantiser.empty()) std::fprintf(stderr, "this build has no quantiser floor; --min-quantiser ignored\n");
#endif
  zel::H264Encoder encoder;
  if (!encoder.init(config)) return 1;
  std::ofstream stream(out, std::ios::binary);
  std::vector<std::size_t> sizes;
  encoder.set_packet_callback([&](const unsigned char* data, std::size_t size, std::int64_t, std::int64_t, bool) {
    sizes.push_back(size);
    stream.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  });

  if (input_width < 2 || input_height < 2) {
    input_width = width;
    input_height = height;
  }
  const std::size_t stride = static_cast<std::size_t>(input_width) * 4;
  const std::size_t frame_bytes = stride * static_cast<std::size_t>(input_height);
  std::vector<char> frame(frame_bytes);
  std::ifstream in(source, std::ios::binary);
  if (!encoder.configure_input(8 /* BGRx */, input_width, input_height)) return 1;
  int frames = 0;
  const double busy_start = thread_cpu_ms();
  while (in.read(frame.data(), static_cast<std::streamsize>(frame_bytes))) {
    if (!encoder.encode(frame.data(), frame_bytes, stride)) return 1;
    ++frames;
  }
  const double busy_ms = thread_cpu_ms() - busy_start;
  if (frames == 0) return 1;
  const std::size_t busy_packets = sizes.size();
  std::size_t busy_bytes = 0;
  std::size_t busiest = 0;
  for (std::size_t i = 0; i < busy_packets; ++i) {
    busy_bytes += sizes[i];
    if (i + 1 >= static_cast<std::size_t>(fps)) {
      std::size_t second = 0;
      for (std::size_t j = i + 1 - static_cast<std::size_t>(fps); j <= i; ++j) second += sizes[j];
      busiest = std::max(busiest, second);
    }
  }
  std::printf("frames=%d bytes_per_s=%.0f max_bytes_any_second=%zu cap=%d cpu_ms_per_frame=%.2f\n", frames,
              static_cast<double>(busy_bytes) * fps / frames, busiest, bitrate * 125, busy_ms / frames);

  if (repeats > 0) {
    double still_ms = 0;
    for (int i = 0; i < repeats; ++i) {
      if (repeat_gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(repeat_gap_ms));
      const double start = thread_cpu_ms();
      encoder.encode_repeat();
      still_ms += thread_cpu_ms() - start;
    }
    std::size_t still_bytes = 0;
    for (std::size_t i = busy_packets; i < sizes.size(); ++i) still_bytes += sizes[i];
    std::printf("repeats=%d bytes_per_s=%.0f bytes_per_repeat=%.0f cpu_ms_per_repeat=%.3f\n", repeats,
                static_cast<double>(still_bytes) * fps / repeats, static_cast<double>(still_bytes) / repeats,
                still_ms / repeats);
  }
  encoder.flush();
  return 0;
}

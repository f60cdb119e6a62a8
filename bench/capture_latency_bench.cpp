// Latency of the real frame path: PipewireConsumer -> H264Encoder ->
// FifoWriter, timed inside this process from the moment a frame reaches the
// frame callback to the moment its packet's write into the FIFO returned.
//
//   capture_latency_bench --node ID --fifo PATH [--width W] [--height H]
//                         [--fps N] [--seconds S]
//
// In direct mode (QUORVAN_KEEPALIVE_DISABLE=1) the frame callback runs in the
// stream's process handler right after the buffer is dequeued, so the figure
// is dequeue -> FIFO write. In paced mode it is pacer tick -> FIFO write (the
// wait in the slot, up to one period, is not in it). Something must read the
// FIFO. Prints one line of figures on standard output; events go to standard
// error.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encode/h264_encoder.h"
#include "encode/media_clock.h"
#include "output/fifo_writer.h"
#include "video/pipewire_consumer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  unsigned node = 0;
  std::string fifo;
  int width = 1280;
  int height = 720;
  int fps = 10;
  int seconds = 20;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--node")
      o.node = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    else if (name == "--fifo")
      o.fifo = value;
    else if (name == "--width")
      o.width = std::atoi(value);
    else if (name == "--height")
      o.height = std::atoi(value);
    else if (name == "--fps")
      o.fps = std::atoi(value);
    else if (name == "--seconds")
      o.seconds = std::atoi(value);
    else
      return false;
  }
  return o.node != 0 && !o.fifo.empty() && o.width > 0 && o.height > 0 && o.fps > 0 && o.seconds > 0;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: capture_latency_bench --node ID --fifo PATH [--width W] [--height H] [--fps N] "
                 "[--seconds S]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  zel::MediaClock clock;
  zel::H264Encoder encoder;
  encoder.set_media_clock(&clock);
  zel::EncoderConfig config;
  config.width = options.width;
  config.height = options.height;
  config.fps = options.fps;
  if (!encoder.init(config)) return 1;
  zel::FifoWriter fifo(options.fifo);
  if (!fifo.open(10, 0600)) return 1;

  // Written and read only on the delivering thread (the encoder calls the
  // packet callback inside encode).
  Clock::time_point frame_start{};
  std::mutex samples_mutex;
  std::vector<double> samples_ms;
  encoder.set_packet_callback([&](const unsigned char* data, std::size_t size, std::int64_t, std::int64_t, bool) {
    if (!fifo.write(data, size)) return;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - frame_start).count();
    std::lock_guard<std::mutex> lock(samples_mutex);
    samples_ms.push_back(ms);
  });

  zel::PipewireConsumer consumer(zel::gate_settings());
  consumer.set_target_fps(options.fps);
  consumer.set_frame_callback([&](const void* data, std::size_t size, std::size_t stride,
                                  const zel::VideoFormat& format) {
    if (format.width == 0 || format.height == 0) return;
    frame_start = Clock::now();
    if (encoder.configure_input(format.spa_format, static_cast<int>(format.width), static_cast<int>(format.height))) {
      (void)encoder.encode(data, size, stride);
    }
  });
  consumer.set_repeat_callback([&] {
    frame_start = Clock::now();
    (void)encoder.encode_repeat();
  });
  clock.start();
  if (!consumer.connect_default(options.node)) return 1;

  // The first seconds include the link-up and the encoder's first keyframe.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  {
    std::lock_guard<std::mutex> lock(samples_mutex);
    samples_ms.clear();
  }
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  consumer.stop();
  encoder.flush();
  fifo.close();

  std::vector<double> samples;
  {
    std::lock_guard<std::mutex> lock(samples_mutex);
    samples = samples_ms;
  }
  const zel::ConsumerStats stats = consumer.stats();
  std::printf(
      "latency_packets=%zu latency_median_ms=%.2f latency_p95_ms=%.2f frames_received=%llu "
      "delivered=%llu\n",
      samples.size(), percentile(samples, 0.5), percentile(samples, 0.95),
      static_cast<unsigned long long>(stats.frames_received), static_cast<unsigned long long>(stats.keepalive_emitted));
  return samples.empty() ? 1 : 0;
}

// Time from a change on the screen to the frame that shows it, at the frame
// callback: watches one pixel of the left half of the picture (which
// bench/glass-flip-client.py flips between black and white) in the frames the
// consumer delivers, and prints "<steady_clock seconds> <0|1>" on standard
// output for every delivered frame whose colour differs from the last one.
// bench/capture-glass.sh pairs these with the client's paint times.
//
//   glass_latency_bench --node ID [--fps N] [--seconds S]
//
// Events go to standard error.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "video/pipewire_consumer.h"

int main(int argc, char** argv) {
  unsigned node = 0;
  int fps = 10;
  int seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--node")
      node = static_cast<unsigned>(value);
    else if (name == "--fps")
      fps = value;
    else if (name == "--seconds")
      seconds = value;
  }
  if (node == 0 || fps <= 0 || seconds <= 0) {
    std::fprintf(stderr, "usage: glass_latency_bench --node ID [--fps N] [--seconds S]\n");
    return 2;
  }

  int last = -1;  // delivering thread only
  zel::PipewireConsumer consumer(zel::gate_settings());
  consumer.set_target_fps(fps);
  consumer.set_frame_callback(
      [&](const void* data, std::size_t size, std::size_t stride, const zel::VideoFormat& format) {
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        if (format.width == 0 || data == nullptr) return;
        const std::size_t offset = (format.height / 2) * stride + (format.width / 4) * 4;
        if (offset + 4 > size) return;
        const int green = static_cast<const unsigned char*>(data)[offset + 1];
        const int colour = green > 128 ? 1 : 0;
        if (colour != last) std::printf("%.6f %d\n", now, colour);
        std::fflush(stdout);
        last = colour;
      });
  if (!consumer.connect_default(node)) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const zel::ConsumerStats stats = consumer.stats();
  consumer.stop();
  std::fprintf(stderr, "frames_received=%llu delivered=%llu\n", static_cast<unsigned long long>(stats.frames_received),
               static_cast<unsigned long long>(stats.keepalive_emitted));
  return 0;
}

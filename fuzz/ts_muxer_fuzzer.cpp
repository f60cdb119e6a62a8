// The MPEG-TS muxer's timestamp repair on packet sequences with any
// timestamps, video and audio interleaved, into a real FIFO that a reader
// thread drains. The muxer must never hand libavformat a timestamp it
// refuses, whatever order the producers deliver them in.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_input.h"
#include "log/event_log.h"
#include "output/fifo_writer.h"
#include "output/ts_muxer.h"

using zel::fuzz::check;

namespace {

// One FIFO for the whole run, with a reader that throws everything away.
// Deliberately never destroyed: the reader thread lives until the process ends.
zel::FifoWriter* g_fifo = nullptr;

void drain(std::string path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::vector<char> buffer(1 << 16);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
}

struct AudioShape {
  int sample_rate;
  int channels;
  std::array<std::uint8_t, 2> config;  // AAC-LC AudioSpecificConfig
};
constexpr std::array<AudioShape, 3> kAudioShapes = {{
    {48000, 2, {0x11, 0x90}},
    {48000, 1, {0x11, 0x88}},
    {44100, 2, {0x12, 0x10}},
}};

// An access unit delimiter: what every packet of the encoder starts with.
constexpr std::array<std::uint8_t, 6> kVideoPrefix = {0, 0, 0, 1, 0x09, 0x10};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zel::set_log_level(zel::LogLevel::error);
  const char* base = std::getenv("TMPDIR");
  std::string directory = std::string(base && *base ? base : "/tmp") + "/zel-mux-fuzz-XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) std::abort();
  const std::string path = directory + "/out.ts";
  g_fifo = new zel::FifoWriter(path);
  if (!g_fifo->ensure_fifo(0600)) std::abort();
  std::thread(drain, path).detach();
  if (!g_fifo->open(10, 0600)) std::abort();
  // Both ends are open and the reader never leaves, so the writer never
  // reopens the path: remove it now, and nothing is left behind even when
  // a crash ends the run.
  ::unlink(path.c_str());
  ::rmdir(directory.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zel::fuzz::FuzzInput input(data, size);
  const std::uint8_t flags = input.u8();
  zel::TsMuxerConfig config;
  config.fifo = g_fifo;
  config.fps = 1 + input.u8() % 120;
  const AudioShape& audio = kAudioShapes[input.u8() % kAudioShapes.size()];
  if ((flags & 1) != 0) {
    config.audio_sample_rate = audio.sample_rate;
    config.audio_channels = audio.channels;
    config.audio_extradata = audio.config.data();
    config.audio_extradata_size = static_cast<int>(audio.config.size());
  }

  zel::TsMuxer muxer;
  check(muxer.open(config));

  // Timestamps in the range a capture can reach (years of frames or
  // samples); the encoder and the AAC encoder always give pts == dts.
  bool encoder_like = true;
  const std::uint8_t packets = input.u8() % 64;
  for (std::uint8_t i = 0; i < packets && !input.empty(); ++i) {
    const std::uint8_t kind = input.u8();
    std::string payload = input.text(32);
    std::int64_t pts = input.integer<std::int64_t>();
    const std::uint8_t shape = input.u8();
    if ((shape & 1) != 0) pts %= std::int64_t{1} << 40;
    if (pts < 0 && (shape & 2) != 0) pts = pts == INT64_MIN ? INT64_MAX : -pts;
    std::int64_t dts = pts;
    if ((shape & 4) != 0) dts = AV_NOPTS_VALUE;
    if ((shape & 8) != 0) {
      dts = input.integer<std::int64_t>();
      encoder_like = false;
    }
    if ((shape & 1) == 0 || pts < 0) encoder_like = false;

    if ((kind & 1) == 0) {
      payload.insert(0, reinterpret_cast<const char*>(kVideoPrefix.data()), kVideoPrefix.size());
      muxer.write_video(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), pts, dts,
                        (kind & 2) != 0);
    } else {
      // Refused for what they are: no audio stream, or a packet too short to
      // be AAC (the AAC encoder's shortest frames are several bytes).
      if (config.audio_sample_rate == 0 || payload.size() < 2) encoder_like = false;
      const std::int64_t duration = (kind & 2) != 0 ? 1024 : input.integer<std::int64_t>();
      if (duration != 1024) encoder_like = false;
      muxer.write_audio(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), pts, duration);
    }
  }
  muxer.close();

  zel::MuxCounters counters;
  muxer.counters(counters);
  if (encoder_like) check(counters.write_errors == 0);
  return 0;
}

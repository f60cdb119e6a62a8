// The H.264 encoder's frame intake: any format code, size, stride and chunk
// size, as a PipeWire buffer may describe them, into configure_input and
// encode at a small target size. Each frame's bytes end right before an
// unreadable page, so a read past the chunk crashes here even inside
// libswscale or libyuv, which the sanitizers do not see into.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/video_formats.h"
#include "encode/h264_encoder.h"
#include "fuzz/fuzz_input.h"
#include "log/event_log.h"

namespace {

using zel::kSpaBgra;
using zel::kSpaBgrx;
using zel::kSpaI420;
using zel::kSpaNv12;
using zel::kSpaRgba;
using zel::kSpaRgbx;
using zel::kSpaYuy2;

// The SPA codes the encoder knows, then some it must refuse.
constexpr std::array<std::uint32_t, 10> kFormats = {kSpaI420, kSpaYuy2, kSpaRgbx, kSpaBgrx, kSpaRgba,
                                                    kSpaBgra, kSpaNv12, 0,        3,        24};

zel::H264Encoder* g_encoder = nullptr;

// `size` bytes that end where an inaccessible page begins.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    data_pages_ = (size + page - 1) / page * page;
    length_ = data_pages_ + page;
    void* map = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) std::abort();
    base_ = static_cast<std::uint8_t*>(map);
    if (::mprotect(base_ + data_pages_, page, PROT_NONE) != 0) std::abort();
    data_ = base_ + data_pages_ - size;
  }
  ~GuardedBuffer() { ::munmap(base_, length_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  std::uint8_t* data() const noexcept { return data_; }

 private:
  std::uint8_t* base_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::size_t data_pages_ = 0;
  std::size_t length_ = 0;
};

std::size_t packed_row_bytes(std::uint32_t format, int width) {
  const auto w = static_cast<std::size_t>(width);
  switch (format) {
    case kSpaI420:
    case kSpaNv12: return w;
    case kSpaYuy2: return (w + 1) / 2 * 4;
    default: return w * 4;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zel::set_log_level(zel::LogLevel::error);
  g_encoder = new zel::H264Encoder();  // lives for the whole run
  zel::EncoderConfig config;
  config.width = 32;
  config.height = 24;
  config.fps = 10;
  config.bitrate_kbps = 100;
  if (!g_encoder->init(config)) std::abort();
  g_encoder->set_packet_callback([](const unsigned char* data, std::size_t size, std::int64_t, std::int64_t, bool) {
    // Touch every byte the callback is promised.
    volatile unsigned char sink = 0;
    for (std::size_t i = 0; i < size; ++i) sink = static_cast<unsigned char>(sink ^ data[i]);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zel::fuzz::FuzzInput input(data, size);
  const std::uint8_t frames = 1 + input.u8() % 4;
  for (std::uint8_t i = 0; i < frames; ++i) {
    const std::uint8_t format_choice = input.u8();
    const std::uint32_t format =
        format_choice < 200 ? kFormats[format_choice % kFormats.size()] : input.integer<std::uint32_t>();
    const int width = input.u8() % 97;  // 0 must be refused
    const int height = input.u8() % 65;

    const std::size_t packed = packed_row_bytes(format, width);
    std::size_t stride = 0;
    switch (input.u8() % 5) {
      case 0: stride = 0; break;  // "no stride": rows packed
      case 1: stride = packed; break;
      case 2: stride = packed + input.u8(); break;
      case 3: stride = input.integer<std::uint32_t>(); break;
      default: stride = static_cast<std::size_t>(static_cast<std::int64_t>(input.integer<std::int32_t>())); break;
    }
    const std::size_t row = stride != 0 && stride < (1u << 16) ? stride : packed;
    const auto rows = static_cast<std::size_t>(height);
    std::size_t chunk = 0;
    switch (input.u8() % 5) {
      case 0: chunk = 0; break;  // an empty chunk
      case 1: chunk = row * rows; break;
      case 2: chunk = row * rows * 3 / 2; break;  // with the chroma of 4:2:0
      case 3: chunk = row * rows * 2; break;
      default: chunk = input.integer<std::uint16_t>(); break;
    }
    if (static_cast<std::int8_t>(input.u8()) < 0) {  // just short
      const std::size_t cut = 1 + input.u8() % 64;
      chunk = chunk > cut ? chunk - cut : 0;
    }
    if (chunk > (std::size_t{1} << 20)) chunk = std::size_t{1} << 20;

    GuardedBuffer buffer(chunk);
    const std::string pattern = input.text(64);
    for (std::size_t b = 0; b < chunk; ++b) {
      buffer.data()[b] =
          pattern.empty() ? static_cast<std::uint8_t>(b) : static_cast<std::uint8_t>(pattern[b % pattern.size()]);
    }
    if (g_encoder->configure_input(format, width, height)) (void)g_encoder->encode(buffer.data(), chunk, stride);
  }
  return 0;
}

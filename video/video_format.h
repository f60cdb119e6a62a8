// The negotiated raw video format and the callback that receives frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/video_formats.h"

namespace zel {

struct VideoFormat {
  std::uint32_t spa_format = 0;  // enum spa_video_format
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t framerate_num = 0;
  std::uint32_t framerate_den = 1;  // 1 when PipeWire reports 0
};

// data: first byte of the frame's first data block (NV12: chroma follows at
// stride * height); size and stride from the buffer's chunk (0 without one).
using FrameCallback =
    std::function<void(const void* data, std::size_t size, std::size_t stride, const VideoFormat& format)>;

// "I420", "YUY2", "RGBx", "BGRx", "RGBA", "BGRA", "NV12", or "other".
inline std::string_view video_format_name(std::uint32_t spa_format) noexcept {
  const RawVideoFormat* format = find_raw_video_format(spa_format);
  return format != nullptr ? format->name : "other";
}

}  // namespace zel

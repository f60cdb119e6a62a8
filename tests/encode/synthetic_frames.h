// Raw frames of known content, in the layouts PipeWire hands over: four
// coloured quadrants, optional row padding filled with junk, NV12 chroma
// after the luma plane.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/video_formats.h"

namespace zel::test {

struct Rgb {
  int r, g, b;
};

// Top-left, top-right, bottom-left, bottom-right. No two share a channel
// pattern, so a swap of R and B or a misplaced plane changes a quadrant.
using Quadrants = std::array<Rgb, 4>;
inline constexpr Quadrants kPrimaries = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}}};
inline constexpr Quadrants kSecondaries = {{{255, 0, 255}, {0, 255, 255}, {255, 255, 255}, {40, 40, 40}}};

inline Rgb quadrant_colour(const Quadrants& colours, int x, int y, int width, int height) {
  return colours[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
}

// BT.601 limited range, as libswscale assumes for unlabelled YUV.
inline std::uint8_t luma(Rgb c) { return static_cast<std::uint8_t>(16.5 + 0.257 * c.r + 0.504 * c.g + 0.098 * c.b); }
inline std::uint8_t chroma_u(Rgb c) {
  return static_cast<std::uint8_t>(128.5 - 0.148 * c.r - 0.291 * c.g + 0.439 * c.b);
}
inline std::uint8_t chroma_v(Rgb c) {
  return static_cast<std::uint8_t>(128.5 + 0.439 * c.r - 0.368 * c.g - 0.071 * c.b);
}

// SPA codes of the layouts below.
enum SpaFormat : std::uint32_t {
  kI420 = kSpaI420,
  kYuy2 = kSpaYuy2,
  kRgbx = kSpaRgbx,
  kBgrx = kSpaBgrx,
  kRgba = kSpaRgba,
  kBgra = kSpaBgra,
  kNv12 = kSpaNv12,
};

inline std::size_t min_stride(std::uint32_t spa_format, int width) {
  switch (spa_format) {
    case kNv12:
    case kI420: return static_cast<std::size_t>(width);
    case kYuy2: return static_cast<std::size_t>(width) * 2;
    default: return static_cast<std::size_t>(width) * 4;
  }
}

// One frame of `spa_format` with rows `stride` bytes apart (width and height even).
inline std::string make_frame(std::uint32_t spa_format, int width, int height, std::size_t stride,
                              const Quadrants& colours) {
  const auto h = static_cast<std::size_t>(height);
  std::size_t total = stride * h;
  if (spa_format == kNv12) total += stride * h / 2;
  if (spa_format == kI420) total += stride * h / 2;
  std::string frame(total, '\x5a');  // junk that shows if padding is ever read as pixels
  auto* bytes = reinterpret_cast<std::uint8_t*>(frame.data());
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = bytes + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const Rgb c = quadrant_colour(colours, x, y, width, height);
      const auto px = static_cast<std::size_t>(x);
      switch (spa_format) {
        case kBgrx:
        case kBgra:
          row[px * 4] = static_cast<std::uint8_t>(c.b);
          row[px * 4 + 1] = static_cast<std::uint8_t>(c.g);
          row[px * 4 + 2] = static_cast<std::uint8_t>(c.r);
          row[px * 4 + 3] = 255;
          break;
        case kRgbx:
        case kRgba:
          row[px * 4] = static_cast<std::uint8_t>(c.r);
          row[px * 4 + 1] = static_cast<std::uint8_t>(c.g);
          row[px * 4 + 2] = static_cast<std::uint8_t>(c.b);
          row[px * 4 + 3] = 255;
          break;
        case kYuy2:
          row[px * 2] = luma(c);
          row[px * 2 + 1] = (x % 2 == 0) ? chroma_u(c) : chroma_v(c);
          break;
        default: row[px] = luma(c); break;  // NV12, I420 luma
      }
    }
  }
  if (spa_format == kNv12 || spa_format == kI420) {
    const std::size_t chroma_stride = spa_format == kNv12 ? stride : stride / 2;
    std::uint8_t* u_plane = bytes + stride * h;
    std::uint8_t* v_plane = u_plane + chroma_stride * h / 2;
    for (int y = 0; y < height / 2; ++y) {
      for (int x = 0; x < width / 2; ++x) {
        const Rgb c = quadrant_colour(colours, x * 2, y * 2, width, height);
        const std::size_t row = static_cast<std::size_t>(y) * chroma_stride;
        const auto px = static_cast<std::size_t>(x);
        if (spa_format == kNv12) {
          u_plane[row + px * 2] = chroma_u(c);
          u_plane[row + px * 2 + 1] = chroma_v(c);
        } else {
          u_plane[row + px] = chroma_u(c);
          v_plane[row + px] = chroma_v(c);
        }
      }
    }
  }
  return frame;
}

// Colour at the centre of each quadrant of a decoded RGB24 frame.
inline Quadrants sample_quadrants(const std::string& rgb, int width, int height) {
  Quadrants result{};
  for (int q = 0; q < 4; ++q) {
    const int x = (q % 2 == 0 ? width / 4 : width * 3 / 4);
    const int y = (q < 2 ? height / 4 : height * 3 / 4);
    const std::size_t at =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    result[static_cast<std::size_t>(q)] = {static_cast<std::uint8_t>(rgb[at]), static_cast<std::uint8_t>(rgb[at + 1]),
                                           static_cast<std::uint8_t>(rgb[at + 2])};
  }
  return result;
}

inline bool close_to(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline std::string describe(const Quadrants& q) {
  std::string text;
  for (const Rgb& c : q)
    text += "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ") ";
  return text;
}

}  // namespace zel::test

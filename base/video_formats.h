// The raw video formats the program takes from PipeWire, in one table: SPA's
// code for each (enum spa_video_format), the libav pixel format the encoder
// reads it as, and the name the events give it. Only libav's enum header is
// included; video_formats.cpp checks the codes against SPA's own headers, so
// a code that changes there stops the build.
#pragma once

#include <cstdint>
#include <string_view>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace zel {

inline constexpr std::uint32_t kSpaI420 = 2;
inline constexpr std::uint32_t kSpaYuy2 = 4;
inline constexpr std::uint32_t kSpaRgbx = 7;
inline constexpr std::uint32_t kSpaBgrx = 8;
inline constexpr std::uint32_t kSpaRgba = 11;
inline constexpr std::uint32_t kSpaBgra = 12;
inline constexpr std::uint32_t kSpaNv12 = 23;

struct RawVideoFormat {
  std::uint32_t spa_code;
  AVPixelFormat pixel_format;
  std::string_view name;
};

// RGBx and BGRx carry a padding byte where RGBA and BGRA carry alpha: libav's
// RGB0 and BGR0.
inline constexpr RawVideoFormat kRawVideoFormats[] = {
    {kSpaI420, AV_PIX_FMT_YUV420P, "I420"}, {kSpaYuy2, AV_PIX_FMT_YUYV422, "YUY2"}, {kSpaRgbx, AV_PIX_FMT_RGB0, "RGBx"},
    {kSpaBgrx, AV_PIX_FMT_BGR0, "BGRx"},    {kSpaRgba, AV_PIX_FMT_RGBA, "RGBA"},    {kSpaBgra, AV_PIX_FMT_BGRA, "BGRA"},
    {kSpaNv12, AV_PIX_FMT_NV12, "NV12"},
};

// The entry for an SPA code; nullptr for a format the program does not take.
constexpr const RawVideoFormat* find_raw_video_format(std::uint32_t spa_code) noexcept {
  for (const RawVideoFormat& format : kRawVideoFormats) {
    if (format.spa_code == spa_code) return &format;
  }
  return nullptr;
}

}  // namespace zel

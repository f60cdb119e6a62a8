// Holds the table's SPA codes to SPA's headers, which the table itself does
// not include: PipeWire hands the codes over as plain numbers.
#include "base/video_formats.h"

#include <spa/param/video/raw.h>

namespace zel {

static_assert(kSpaI420 == SPA_VIDEO_FORMAT_I420);
static_assert(kSpaYuy2 == SPA_VIDEO_FORMAT_YUY2);
static_assert(kSpaRgbx == SPA_VIDEO_FORMAT_RGBx);
static_assert(kSpaBgrx == SPA_VIDEO_FORMAT_BGRx);
static_assert(kSpaRgba == SPA_VIDEO_FORMAT_RGBA);
static_assert(kSpaBgra == SPA_VIDEO_FORMAT_BGRA);
static_assert(kSpaNv12 == SPA_VIDEO_FORMAT_NV12);

namespace {

constexpr bool codes_unique() {
  for (const RawVideoFormat& a : kRawVideoFormats) {
    if (find_raw_video_format(a.spa_code) != &a) return false;
  }
  return true;
}

}  // namespace

static_assert(codes_unique(), "each SPA code has one entry");

}  // namespace zel

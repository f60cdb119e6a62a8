#include "encode/output_size.h"

#include <climits>
#include <cstdint>

namespace zel {

const char* output_size_problem(int width, int height) noexcept {
  if (width < 2 || height < 2 || width > kMaxOutputSide || height > kMaxOutputSide) {
    return "width and height must each be from 2 to 16384";
  }
  // 4:2:0 chroma has one sample per 2x2 block.
  if (width % 2 != 0 || height % 2 != 0) return "width and height must be even";
  // libavcodec's own picture size limit (av_image_check_size).
  const std::int64_t padded = 8LL * (width + 128) * (height + 128);
  if (padded >= INT_MAX) return "8 x (width + 128) x (height + 128) must stay below 2147483647";
  return nullptr;
}

}  // namespace zel

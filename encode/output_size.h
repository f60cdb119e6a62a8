// The output sizes the H.264 encoder can be opened with, checked before the
// codec is: libx264 through libavcodec otherwise fails with no more than
// "Generic error in an external library".
#pragma once

namespace zel {

// libx264 takes 2 to 16384 pixels each way.
inline constexpr int kMaxOutputSide = 16384;

// The rule that `width` x `height` breaks, as a fixed text for the event;
// nullptr when the size can be encoded.
const char* output_size_problem(int width, int height) noexcept;

}  // namespace zel

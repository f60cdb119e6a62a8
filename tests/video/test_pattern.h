// The picture the test producer draws and the check the tests run on what the
// consumer hands them. Every visible byte of row r, column byte c in frame n is
// (c*7 + r*13 + n*37) mod 256; the padding at the end of each row is 0xEE.
// Consecutive frames differ by 37 in every byte, which is motion for the
// detector's default threshold of 24.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::test {

inline constexpr std::uint8_t kPadByte = 0xEE;

inline std::uint8_t pattern_byte(std::size_t row, std::size_t column, std::uint32_t frame) {
  return static_cast<std::uint8_t>((column * 7 + row * 13 + frame * 37) & 0xffu);
}

// Bytes per pixel row of plane 0, and the rows of the whole block (NV12: luma
// and the interleaved chroma plane, which shares the luma stride).
inline std::size_t visible_row_bytes(std::uint32_t spa_format, std::uint32_t width) {
  return spa_format == 23 ? width : std::size_t{width} * 4;
}
inline std::size_t block_rows(std::uint32_t spa_format, std::uint32_t height) {
  return spa_format == 23 ? std::size_t{height} + (height + 1) / 2 : height;
}

inline void draw_pattern(std::uint8_t* block, std::size_t stride, std::size_t row_bytes, std::size_t rows,
                         std::uint32_t frame) {
  for (std::size_t r = 0; r < rows; ++r) {
    std::uint8_t* line = block + r * stride;
    for (std::size_t c = 0; c < row_bytes; ++c) line[c] = pattern_byte(r, c, frame);
    for (std::size_t c = row_bytes; c < stride; ++c) line[c] = kPadByte;
  }
}

// True when the block holds one whole frame of the pattern (any frame number).
inline bool matches_pattern(const std::uint8_t* block, std::size_t size, std::size_t stride, std::size_t row_bytes,
                            std::size_t rows) {
  if (block == nullptr || stride < row_bytes || size < stride * rows) return false;
  const std::uint8_t base = block[0];
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* line = block + r * stride;
    for (std::size_t c = 0; c < row_bytes; ++c) {
      if (line[c] != static_cast<std::uint8_t>(base + pattern_byte(r, c, 0))) return false;
    }
    for (std::size_t c = row_bytes; c < stride; ++c) {
      if (line[c] != kPadByte) return false;
    }
  }
  return true;
}

}  // namespace zel::test

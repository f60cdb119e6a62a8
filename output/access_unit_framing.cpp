#include "output/access_unit_framing.h"

namespace zel {

std::size_t AccessUnitFraming::leading_delimiter_size(const std::uint8_t* data, std::size_t size) noexcept {
  if (data == nullptr) return 0;
  std::size_t start_code = 0;
  if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
    start_code = 4;
  } else if (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
    start_code = 3;
  } else {
    return 0;
  }
  // NAL type 9 and one byte: primary_pic_type, then the stop bit.
  if (size < start_code + 2 || (data[start_code] & 0x1f) != 9) return 0;
  if ((data[start_code + 1] & 0x1f) != 0x10) return 0;
  return start_code + 2;
}

std::span<const std::uint8_t> AccessUnitFraming::frame(const std::uint8_t* data, std::size_t size, bool reader_is_new,
                                                       bool ends_stream) {
  if (data == nullptr || size == 0) return {};
  const std::size_t skip = reader_is_new ? 0 : leading_delimiter_size(data, size);
  if (ends_stream) return {data + skip, size - skip};
  try {
    bytes_.assign(data + skip, data + size);
    bytes_.insert(bytes_.end(), std::begin(kDelimiter), std::end(kDelimiter));
  } catch (...) {
    // Out of memory: this access unit goes out without its end marked; the
    // next one still begins with the delimiter it needs.
    return {data, size};
  }
  return {bytes_.data(), bytes_.size()};
}

}  // namespace zel

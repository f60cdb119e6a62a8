// Ends each H.264 access unit in the bytes that carry it. The encoder opens
// every access unit with a delimiter, so a reader's parser learns that a
// frame is complete only when the next frame's first bytes arrive, one frame
// period later. This moves each delimiter to the end of the access unit
// before it: a packet goes out without its own delimiter (the previous write
// ended with it) and with one for the next access unit appended, so the
// parser closes the frame as soon as its last byte is read. The stream keeps
// one delimiter in front of every access unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zel {

class AccessUnitFraming {
 public:
  // The bytes to write for one Annex-B packet; valid until the next call.
  // `reader_is_new` when they go to a reader that did not get the previous
  // packet's trailing delimiter (the first packet, the first one after a
  // reconnection): the packet then keeps its own. `ends_stream` for the last
  // packet, which gets none, so that the stream ends on a whole access unit.
  std::span<const std::uint8_t> frame(const std::uint8_t* data, std::size_t size, bool reader_is_new,
                                      bool ends_stream = false);

  // An access unit delimiter that allows any slice type, as libavformat
  // writes it.
  static constexpr std::uint8_t kDelimiter[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xf0};

  // The length of the delimiter NAL unit (start code included) that `data`
  // begins with, or 0.
  static std::size_t leading_delimiter_size(const std::uint8_t* data, std::size_t size) noexcept;

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace zel

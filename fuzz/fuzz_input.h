// Reads a fuzz input front to back as small typed fields, so that seed
// files can be written by hand (see corpus/README.md). Past the end every
// field reads as zero or empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace zel::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

  bool empty() const noexcept { return offset_ >= size_; }
  std::size_t remaining() const noexcept { return size_ - offset_; }

  std::uint8_t u8() noexcept { return offset_ < size_ ? data_[offset_++] : 0; }

  // Little-endian, as the seed files are written.
  template <typename T>
  T integer() noexcept {
    T value{};
    const std::size_t n = sizeof(T) < remaining() ? sizeof(T) : remaining();
    unsigned char bytes[sizeof(T)] = {};
    if (n > 0) std::memcpy(bytes, data_ + offset_, n);
    offset_ += n;
    for (std::size_t i = sizeof(T); i-- > 0;)
      value = static_cast<T>((static_cast<std::uint64_t>(value) << 8) | bytes[i]);
    return value;
  }

  // A length byte (capped at `max_length`), then that many bytes.
  std::string text(std::size_t max_length = 255) {
    std::size_t length = u8();
    if (length > max_length) length = max_length;
    return bytes(length);
  }

  std::string bytes(std::size_t length) {
    if (length > remaining()) length = remaining();
    std::string out(reinterpret_cast<const char*>(data_ + offset_), length);
    offset_ += length;
    return out;
  }

  std::string rest() { return bytes(remaining()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

}  // namespace zel::fuzz

/*
 * Builds a D-Bus message from fuzz input: a text becomes the body signature, the signature is
 * walked type by type while values are drawn from the same input, and the result is sealed and
 * rewound for reading. append_value opens a container and calls append_members to fill it, which
 * calls append_value again for each type inside. The first refusal, by these helpers or by sd-bus,
 * ends the walk and makes build_message return null. The bus and the cookie counter are shared by
 * the whole process without a lock.
 */
#include "fuzz/dbus_message_builder.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace zel::fuzz {
namespace {

// Variants draw their own signature from the input, so the outer signature does not bound the
// nesting. Depths 0 to 12 are accepted.
constexpr int kMaxDepth = 12;
constexpr std::uint8_t kMaxArrayLength = 8;

// Variant contents worth reaching often: the shapes the readers expect and
// their near misses. Any other byte reads the signature from the input.
constexpr std::array<const char*, 14> kVariantShapes = {
    "u", "i", "s", "o", "b", "(ii)", "(uu)", "a{sv}", "a(ua{sv})", "(ua{sv})", "a(ii)", "x", "as", "v",
};

// Length of the single complete type starting at `pos`, 0 when there is none.
std::size_t complete_type_length(std::string_view signature, std::size_t pos) {
  // For "a{sv}u" at 0 the braces measure 4 and the array 5, so the next type starts at 5. Only the
  // shape is checked: a dict entry outside an array or with three members passes here and is left
  // to sd-bus.
  if (pos >= signature.size()) return 0;
  const char c = signature[pos];
  if (c == 'a') {
    const std::size_t element = complete_type_length(signature, pos + 1);
    return element == 0 ? 0 : element + 1;
  }
  if (c == '(' || c == '{') {
    const char close = c == '(' ? ')' : '}';
    std::size_t end = pos + 1;
    while (end < signature.size() && signature[end] != close) {
      const std::size_t member = complete_type_length(signature, end);
      if (member == 0) return 0;
      end += member;
    }
    // Either the closing bracket is missing or the brackets are empty, which D-Bus does not allow.
    if (end >= signature.size() || end == pos + 1) return 0;
    return end - pos + 1;
  }
  return std::string_view("ybnqiuxtdsogv").find(c) != std::string_view::npos ? 1 : 0;
}

// Any bytes, made into the valid UTF-8 without NULs that sd-bus insists on.
std::string utf8_text(FuzzInput& input) {
  std::string text = input.text(64);
  for (char& c : text) {
    // Seven-bit bytes are valid UTF-8 on their own. Both 0x00 and 0x80 end up as NUL here, so the
    // replacement has to follow the mask.
    c = static_cast<char>(c & 0x7f);
    if (c == 0) c = '?';
  }
  return text;
}

// Keeps to the D-Bus path rules: a leading slash, no empty element, no trailing slash except in
// "/" itself. A byte divisible by 8 starts a new element unless one has just started, when it
// becomes a character instead: bytes 1, 8, 16 give "/b/q".
std::string object_path(FuzzInput& input) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  const std::string raw = input.text(48);
  std::string path = "/";
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte % 8 == 0 && path.back() != '/') {
      path += '/';
    } else {
      path += kAlphabet[byte % kAlphabet.size()];
    }
  }
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string variant_signature(FuzzInput& input) {
  const std::uint8_t choice = input.u8();
  if (choice < kVariantShapes.size()) return kVariantShapes[choice];
  return input.text(16);
}

bool append_value(sd_bus_message* m, std::string_view signature, std::size_t& pos, FuzzInput& input, int depth);

// Empty contents succeed at once, so an empty signature makes a message with an empty body.
bool append_members(sd_bus_message* m, std::string_view contents, FuzzInput& input, int depth) {
  std::size_t pos = 0;
  while (pos < contents.size()) {
    if (!append_value(m, contents, pos, input, depth)) return false;
  }
  return true;
}

bool append_basic(sd_bus_message* m, char type, FuzzInput& input) {
  switch (type) {
    case 'y': {
      const std::uint8_t v = input.u8();
      return sd_bus_message_append_basic(m, type, &v) >= 0;
    }
    case 'b': {
      // sd-bus reads a boolean through an int pointer, so a single byte would be too small.
      const int v = input.u8() & 1;
      return sd_bus_message_append_basic(m, type, &v) >= 0;
    }
    case 'n': {
      const auto v = input.integer<std::int16_t>();
      return sd_bus_message_append_basic(m, type, &v) >= 0;
    }
    case 'q': {
      const auto v = input.integer<std::uint16_t>();
      return sd_bus_message_append_basic(m, type, &v) >= 0;
    }
    case 'i': {
      const auto v = input.integer<std::int32_t>();
      return sd_bus_message_append_basic(m, type, &v) >= 0;
    }
    case 'u': {
      const auto v = input.integer<std::uint32_t>();
      return sd_bus_message_append_basic(m, type, &v) >= 0;
    }
    case 'x': {
      const auto v = input.integer<std::int64_t>();
      return sd_bus_message_append_basic(m, type, &v) >= 0;
    }
    case 't': {
      const auto v = input.integer<std::uint64_t>();
      return sd_bus_message_append_basic(m, type, &v) >= 0;
    }
    case 'd': {
      const auto bits = input.integer<std::uint64_t>();
      double v = 0;
      // Copying the bits lets the input reach NaNs, infinities and denormals.
      std::memcpy(&v, &bits, sizeof v);
      return sd_bus_message_append_basic(m, type, &v) >= 0;
    }
    case 's': {
      const std::string v = utf8_text(input);
      return sd_bus_message_append_basic(m, type, v.c_str()) >= 0;
    }
    case 'o': {
      const std::string v = object_path(input);
      return sd_bus_message_append_basic(m, type, v.c_str()) >= 0;
    }
    case 'g': {
      const std::string v = input.text(16);
      return sd_bus_message_append_basic(m, type, v.c_str()) >= 0;
    }
    default: return false;
  }
}

bool append_value(sd_bus_message* m, std::string_view signature, std::size_t& pos, FuzzInput& input, int depth) {
  const std::size_t length = complete_type_length(signature, pos);
  if (length == 0 || depth > kMaxDepth) return false;
  const std::string_view type = signature.substr(pos, length);
  // pos moves on before anything is appended, so the loop in append_members always advances or
  // stops.
  pos += length;

  switch (type.front()) {
    case 'a': {
      // The copy supplies the terminating NUL that the C call needs and a view into the signature
      // lacks.
      const std::string element(type.substr(1));
      if (sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, element.c_str()) < 0) return false;
      // Modulo 9 gives 0 to 8 elements: a byte of 20 makes 2.
      const std::uint8_t count = input.u8() % (kMaxArrayLength + 1);
      for (std::uint8_t i = 0; i < count; ++i) {
        if (!append_members(m, element, input, depth + 1)) return false;
      }
      return sd_bus_message_close_container(m) >= 0;
    }
    case '(':
    case '{': {
      // sd-bus wants the contents without their brackets: "(ii)" is opened with "ii".
      const std::string contents(type.substr(1, type.size() - 2));
      const char container = type.front() == '(' ? SD_BUS_TYPE_STRUCT : SD_BUS_TYPE_DICT_ENTRY;
      if (sd_bus_message_open_container(m, container, contents.c_str()) < 0) return false;
      if (!append_members(m, contents, input, depth + 1)) return false;
      return sd_bus_message_close_container(m) >= 0;
    }
    case 'v': {
      const std::string contents = variant_signature(input);
      // Refuses a text with more than one type: "ii" measures 1 against a size of 2.
      if (complete_type_length(contents, 0) != contents.size()) return false;
      if (sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, contents.c_str()) < 0) return false;
      if (!append_members(m, contents, input, depth + 1)) return false;
      return sd_bus_message_close_container(m) >= 0;
    }
    default: return append_basic(m, type.front(), input);
  }
}

}  // namespace

// The initialiser runs once and later calls return the same bus. A setup failure aborts, since no
// input could cause it.
sd_bus* message_factory_bus() {
  static sd_bus* const bus = [] {
    // Messages can be made on a bus once it has started; a socket pair whose
    // other end nobody reads is enough, and nothing is ever sent.
    int fds[2] = {-1, -1};
    sd_bus* made = nullptr;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 || sd_bus_new(&made) < 0 ||
        sd_bus_set_fd(made, fds[0], fds[0]) < 0 || sd_bus_start(made) < 0) {
      std::abort();
    }
    return made;
  }();
  return bus;
}

MessagePtr build_message(FuzzInput& input) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_signal(message_factory_bus(), &raw, "/org/example/fuzz", "org.example.Fuzz", "Reply") < 0) {
    std::abort();
  }
  MessagePtr message(raw);
  const std::string signature = input.text(64);
  if (!append_members(message.get(), signature, input, 0)) return nullptr;
  // Incremented before use, so the first cookie is 1; D-Bus reserves serial 0 as invalid.
  static std::uint64_t cookie = 0;
  if (sd_bus_message_seal(message.get(), ++cookie, 0) < 0) return nullptr;
  // Reading needs a sealed message, so this comes after the seal. The 1 rewinds to the start of
  // the whole body, not just of the current container.
  if (sd_bus_message_rewind(message.get(), 1) < 0) return nullptr;
  return message;
}

}  // namespace zel::fuzz

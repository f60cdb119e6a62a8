/*
 * Encrypts a token with libsodium's secretbox into a JSON file and reads it back, using a key that
 * is derived anew for each call and is not kept in the file. Saving derives the key, encrypts
 * under a fresh random nonce and hands the JSON text to an atomic file replacement. Loading goes
 * the other way and checks file size, member types, version and decoded lengths before it
 * decrypts. Both start with sodium_ready, because libsodium has to be initialised before its other
 * functions are used. The log receives the token's length, not its text.
 */
#include "token/restore_token_store.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/safe_file.h"
#include "log/event_log.h"

namespace zel {
namespace {

constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;  // 24
// The ciphertext is longer than the token by this much, because secretbox stores its
// authentication tag with the encrypted bytes.
constexpr std::size_t kTagBytes = crypto_secretbox_MACBYTES;      // 16
// A token file is a few hundred bytes; anything much larger is not one, and
// a device such as /dev/zero at the path must not be read without end.
constexpr std::size_t kMaxFileBytes = 4096;

// Wipes the key however the scope is left.
struct KeyWiper {
  // Being a reference, this needs the wiper declared after the key: locals are destroyed in
  // reverse order, so the array still exists when it is wiped.
  RestoreTokenStore::Key& key;
  ~KeyWiper() { sodium_memzero(key.data(), key.size()); }
};

std::string to_base64(const unsigned char* data, std::size_t size) {
  // The capacity includes a terminating NUL, which the resize below cuts off: 24 nonce bytes give
  // a capacity of 33 and a text of 32 characters.
  const std::size_t capacity = sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL);
  std::string text(capacity, '\0');
  sodium_bin2base64(text.data(), capacity, data, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

// Characters after the encoded data are ignored, as by any lenient reader.
std::optional<std::vector<unsigned char>> from_base64(const std::string& text) {
  // An upper bound, trimmed to the real length after decoding: 32 characters reserve 27 bytes for
  // a 24-byte nonce. The extra 3 cover an incomplete last group of four.
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// A member of the wrong JSON type makes the file unusable, like a missing one.
bool has_type(const nlohmann::json& doc, const char* key, bool (nlohmann::json::*is)() const noexcept) {
  // An absent member passes, so callers must handle absence themselves: load refuses a file
  // without version, nonce or ciphertext, but does without the other two.
  const auto it = doc.find(key);
  return it == doc.end() || ((*it).*is)();
}

}  // namespace

RestoreTokenStore::RestoreTokenStore(std::string machine_id_path, std::uint32_t uid)
    : machine_id_path_(std::move(machine_id_path)), uid_(uid) {}

std::uint32_t RestoreTokenStore::current_uid() { return static_cast<std::uint32_t>(::getuid()); }

bool RestoreTokenStore::sodium_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure. That result stays for the life of the process and is logged once.
    ready = sodium_init() >= 0;
    if (!ready) log_event(LogLevel::error, "restore_token.sodium_init_failed");
  });
  return ready;
}

bool RestoreTokenStore::derive_key(Key& key) const {
  std::ifstream machine_id(machine_id_path_);
  if (!machine_id.is_open()) {
    log_event(LogLevel::error, "restore_token.machine_id_unreadable");
    return false;
  }
  std::string line;
  std::getline(machine_id, line);
  if (line.empty()) {
    log_event(LogLevel::error, "restore_token.machine_id_empty");
    return false;
  }
  // The separator keeps identities apart: without it, "abc1" with uid 0 and "abc" with uid 10
  // would both hash "abc10". Any change to this text or to the hash makes existing token files
  // undecryptable.
  const std::string material = line + "\n" + std::to_string(uid_);
  if (crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(material.data()),
                         material.size(), nullptr, 0) != 0) {
    log_event(LogLevel::error, "restore_token.derive_key_failed");
    return false;
  }
  return true;
}

bool RestoreTokenStore::save(const std::string& path, const std::string& token, const std::string& compositor) const {
  if (!sodium_ready()) return false;
  if (token.empty()) {
    log_event(LogLevel::warn, "restore_token.save.empty_token");
    return false;
  }

  std::array<unsigned char, kNonceBytes> nonce{};
  std::vector<unsigned char> ciphertext(token.size() + kTagBytes);
  {
    // The inner scope ends the key's life, wipe included, before the JSON and file work starts.
    Key key{};
    KeyWiper wiper{key};
    if (!derive_key(key)) return false;
    // Each save on the same machine and uid uses the same key, and secretbox must not see one
    // nonce twice under one key. 24 random bytes make a repeat negligible.
    randombytes_buf(nonce.data(), nonce.size());
    if (crypto_secretbox_easy(ciphertext.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                              nonce.data(), key.data()) != 0) {
      log_event(LogLevel::error, "restore_token.encrypt_failed");
      return false;
    }
  }

  nlohmann::json doc = nlohmann::json::object();
  // load accepts no other version, so the two must change together.
  doc["version"] = 1;
  // The compositor and the creation time are stored unencrypted; load only reports them in its log
  // event.
  doc["compositor"] = compositor;
  doc["nonce"] = to_base64(nonce.data(), nonce.size());
  doc["ciphertext"] = to_base64(ciphertext.data(), ciphertext.size());
  doc["created_at"] = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::string text;
  try {
    text = doc.dump(2);
  } catch (...) {
    // A compositor name that is not UTF-8 cannot be stored as JSON text.
    log_event(LogLevel::error, "restore_token.encrypt_failed");
    return false;
  }

  const ReplaceResult replaced = replace_file_atomically(path, text, {.mode = 0600, .sync = true});
  // Every failed step returns from inside the switch, so the "saved" event is reached only when
  // the replacement reported no failure.
  switch (replaced.failed_step) {
    case ReplaceStep::none: break;
    case ReplaceStep::create_temporary:
      log_event(
          LogLevel::error, "restore_token.save.open_tmp_failed",
          {{"path", replaced.temporary_path}, {"errno", replaced.error}, {"strerror", std::strerror(replaced.error)}});
      return false;
    case ReplaceStep::write:
      log_event(LogLevel::error, "restore_token.save.write_failed", {{"errno", replaced.error}});
      return false;
    case ReplaceStep::rename:
      // Also when something other than a regular file sits at the path:
      // a device node or FIFO there is never replaced.
      log_event(LogLevel::error, "restore_token.save.rename_failed",
                {{"from", replaced.temporary_path}, {"to", path}, {"errno", replaced.error}});
      return false;
  }
  log_event(LogLevel::info, "restore_token.saved",
            {{"path", path}, {"compositor", compositor}, {"token_len", static_cast<std::uint64_t>(token.size())}});
  return true;
}

std::optional<std::string> RestoreTokenStore::load(const std::string& path) const {
  if (!sodium_ready()) return std::nullopt;

  const FileContents file = read_small_file(path, kMaxFileBytes);
  // A first run has no file yet, so this is logged as info and not as a warning.
  if (file.status == ReadStatus::open_failed) {
    log_event(LogLevel::info, "restore_token.no_existing_file", {{"path", path}});
    return std::nullopt;
  }
  // Doubles as the flag: it stays empty when the file was read, and any text in it ends the load.
  std::string unreadable;
  switch (file.status) {
    case ReadStatus::not_regular: unreadable = "not a regular file"; break;
    case ReadStatus::too_large: unreadable = "larger than " + std::to_string(kMaxFileBytes) + " bytes"; break;
    case ReadStatus::read_failed: unreadable = std::string("read error: ") + std::strerror(file.error); break;
    default: break;
  }
  if (!unreadable.empty()) {
    log_event(LogLevel::warn, "restore_token.json_parse_failed", {{"path", path}, {"error", unreadable}});
    return std::nullopt;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(file.bytes);
  } catch (const std::exception& e) {
    log_event(LogLevel::warn, "restore_token.json_parse_failed", {{"path", path}, {"error", e.what()}});
    return std::nullopt;
  }

  using J = nlohmann::json;
  // These checks must stay ahead of the get and value calls below, which throw when a member has
  // another type.
  if (!doc.is_object() || !has_type(doc, "nonce", &J::is_string) || !has_type(doc, "ciphertext", &J::is_string) ||
      !has_type(doc, "compositor", &J::is_string) || !has_type(doc, "version", &J::is_number) ||
      !has_type(doc, "created_at", &J::is_number)) {
    log_event(LogLevel::warn, "restore_token.json_parse_failed",
              {{"path", path}, {"error", "token file is not an object of the expected member types"}});
    return std::nullopt;
  }

  const auto version = doc.find("version");
  // Compared as a double, so both 1 and 1.0 are accepted.
  if (version == doc.end() || version->get<double>() != 1.0) {
    int reported = -1;
    if (version != doc.end()) {
      const double value = version->get<double>();
      // Converting a double that int cannot hold is undefined, hence the range test first: 1e300
      // is reported as -1, just like a missing version.
      reported = value >= INT_MIN && value <= INT_MAX ? static_cast<int>(value) : -1;
    }
    log_event(LogLevel::warn, "restore_token.unsupported_version", {{"version", reported}});
    return std::nullopt;
  }
  if (!doc.contains("nonce") || !doc.contains("ciphertext")) {
    log_event(LogLevel::warn, "restore_token.missing_fields", {{"path", path}});
    return std::nullopt;
  }
  const auto nonce = from_base64(doc["nonce"].get<std::string>());
  // secretbox takes the nonce as a bare pointer and reads exactly 24 bytes, so a shorter one would
  // be read past its end.
  if (!nonce || nonce->size() != kNonceBytes) {
    log_event(LogLevel::warn, "restore_token.nonce_decode_failed");
    return std::nullopt;
  }
  const auto ciphertext = from_base64(doc["ciphertext"].get<std::string>());
  // Keeps the subtraction for the token's size from wrapping around: 15 bytes are refused, while
  // 52 bytes leave room for a 36-byte token.
  if (!ciphertext || ciphertext->size() < kTagBytes) {
    log_event(LogLevel::warn, "restore_token.ciphertext_decode_failed");
    return std::nullopt;
  }

  std::string token(ciphertext->size() - kTagBytes, '\0');
  {
    Key key{};
    KeyWiper wiper{key};
    if (!derive_key(key)) return std::nullopt;
    // The tag is verified before anything is decrypted, so another machine id, another uid or
    // altered data all end here, with no partial token returned.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(token.data()), ciphertext->data(),
                                   ciphertext->size(), nonce->data(), key.data()) != 0) {
      log_event(LogLevel::warn, "restore_token.decrypt_failed",
                {{"path", path}, {"hint", "machine-id/uid mismatch or tampered file"}});
      return std::nullopt;
    }
  }

  const std::string compositor = doc.value("compositor", std::string("unknown"));
  std::int32_t created_at = 0;
  if (doc.contains("created_at")) {
    const double value = doc["created_at"].get<double>();
    // Only for the log: a time outside 32 bits, such as 2147483648, is shown as 0 and the token is
    // still returned.
    created_at = value >= INT32_MIN && value <= INT32_MAX ? static_cast<std::int32_t>(value) : 0;
  }
  log_event(LogLevel::info, "restore_token.loaded",
            {{"path", path},
             {"token_len", static_cast<std::uint64_t>(token.size())},
             {"compositor", compositor},
             {"created_at", created_at}});
  return token;
}

}  // namespace zel

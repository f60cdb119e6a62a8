// Keeps the portal's restore token between runs in a small JSON file,
// encrypted with a key derived from the machine identity and the user id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zel {

class RestoreTokenStore {
 public:
  static constexpr const char* kMachineIdPath = "/etc/machine-id";
  using Key = std::array<unsigned char, 32>;

  // `machine_id_path` and `uid` feed the key; tests pass other identities.
  explicit RestoreTokenStore(std::string machine_id_path = kMachineIdPath, std::uint32_t uid = current_uid());

  // Encrypts `token` into `path` (through path + ".tmp" and a rename).
  bool save(const std::string& path, const std::string& token, const std::string& compositor) const;

  // The token stored at `path`; empty when there is no usable file.
  std::optional<std::string> load(const std::string& path) const;

  bool derive_key(Key& key) const;

  // Runs sodium_init once per process; false when it failed.
  static bool sodium_ready();

 private:
  static std::uint32_t current_uid();

  std::string machine_id_path_;
  std::uint32_t uid_;
};

}  // namespace zel

// save then load: any token comes back byte for byte, the file is private
// and no temporary file stays behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/token_fixture.h"
#include "log/event_log.h"
#include "token/restore_token_store.h"

using zel::fuzz::check;
using zel::fuzz::valid_utf8;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zel::set_log_level(zel::LogLevel::error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zel::fuzz::FuzzInput input(data, size);
  // One length byte, then the name; whatever is left is the token, so the bytes 02 61 62 63 give
  // "ab" and "c".
  const std::string compositor = input.text();
  const std::string token = input.rest();

  const std::string& directory = zel::fuzz::token_fuzz_directory();
  const std::string path = directory + "/token.json";
  ::unlink(path.c_str());
  const zel::RestoreTokenStore store(directory + "/machine-id", zel::fuzz::kFuzzUid);
  const bool saved = store.save(path, token, compositor);
  // Checked before the result of save is looked at: a refused save must leave no temporary file
  // either.
  check(::access((path + ".tmp").c_str(), F_OK) != 0);
  // An empty token or a compositor name that is not UTF-8 must be refused; the token itself may
  // hold any bytes.
  if (token.empty() || !valid_utf8(compositor)) {
    check(!saved);
    return 0;
  }
  check(saved);
  struct stat info {};
  check(::stat(path.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600);
  const std::optional<std::string> loaded = store.load(path);
  check(loaded.has_value() && *loaded == token);

  // Another identity must not read it.
  const zel::RestoreTokenStore stranger(directory + "/machine-id", zel::fuzz::kFuzzUid + 1);
  // Same machine-id file, but uid 1001 instead of 1000: the uid alone must make load return
  // nothing.
  check(!stranger.load(path).has_value());
  return 0;
}

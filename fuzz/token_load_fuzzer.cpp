// The token file loader on any file content. The seeds include files saved
// with the fixture's key, so mutations reach decryption and the fields after it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/token_fixture.h"
#include "log/event_log.h"
#include "token/restore_token_store.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zel::set_log_level(zel::LogLevel::error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& directory = zel::fuzz::token_fuzz_directory();
  const std::string path = directory + "/token.json";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  const zel::RestoreTokenStore store(directory + "/machine-id", zel::fuzz::kFuzzUid);
  (void)store.load(path);
  return 0;
}

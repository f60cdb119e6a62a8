/*
 * Makes the folder with mkdtemp and removes it in the destructor, where the error_code overload
 * reports failures without throwing.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace zel::test {

TempDir::TempDir() {
  char pattern[] = "/tmp/zel-test-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace zel::test

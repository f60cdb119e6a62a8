// Opening, reading and replacing files at paths that someone else may have
// planted something at: a symbolic link is never followed, a file of another
// type (a FIFO, a device, a directory) is never read or written, and a file is
// only ever replaced whole, through a temporary file and a rename.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace zel {

enum class FileType { regular, fifo };

struct OpenedFile {
  UniqueFd fd;            // open on success; O_NONBLOCK is still set
  int error = 0;          // errno of the failed open or fstat
  mode_t found_mode = 0;  // st_mode of what was there when it had another type

  bool ok() const noexcept { return static_cast<bool>(fd); }
  bool wrong_type() const noexcept { return !fd && error == 0; }
};

// Opens `path` with `access` (O_RDONLY, O_WRONLY, ...) plus O_NOFOLLOW,
// O_NONBLOCK, O_NOCTTY and O_CLOEXEC, and keeps the descriptor only if it
// refers to a file of `type`. A symbolic link fails with ELOOP. O_NONBLOCK
// keeps the open itself from hanging on a FIFO or device that was planted
// there; the caller clears it when it wants blocking I/O.
OpenedFile open_file_of_type(const std::string& path, int access, FileType type);

enum class ReadStatus { ok, open_failed, not_regular, too_large, read_failed };

struct FileContents {
  ReadStatus status = ReadStatus::open_failed;
  std::string bytes;
  int error = 0;  // errno for open_failed and read_failed
};

// The whole content of the regular file at `path`, if it holds at most
// `max_size` bytes. Never reads more than max_size + 1 bytes.
FileContents read_small_file(const std::string& path, std::size_t max_size);

enum class ReplaceStep { none, create_temporary, write, rename };

struct ReplaceResult {
  ReplaceStep failed_step = ReplaceStep::none;
  int error = 0;  // errno of the failed step; EEXIST when the target is not a regular file
  std::string temporary_path;

  bool ok() const noexcept { return failed_step == ReplaceStep::none; }
};

struct ReplaceOptions {
  mode_t mode = 0600;  // of the new file, less the umask
  bool sync = true;    // fsync before the rename, for files that must survive a crash
};

// Writes `bytes` to path + ".tmp", created afresh (a leftover file or link of
// that name is removed, never written through), and renames it over `path`
// unless `path` holds something other than a regular file. On failure the
// temporary file is removed and whatever was at `path` stays as it was.
ReplaceResult replace_file_atomically(const std::string& path, std::string_view bytes, ReplaceOptions options = {});

}  // namespace zel

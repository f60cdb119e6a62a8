#include "base/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zel {

namespace {

bool has_type(mode_t mode, FileType type) { return type == FileType::regular ? S_ISREG(mode) : S_ISFIFO(mode); }

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Where rename may go: nothing there yet, or a regular file it replaces.
int check_rename_target(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? 0 : errno;
  return S_ISREG(info.st_mode) ? 0 : EEXIST;
}

}  // namespace

OpenedFile open_file_of_type(const std::string& path, int access, FileType type) {
  OpenedFile result;
  UniqueFd fd(::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    result.error = errno;
    return result;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    result.error = errno;
    return result;
  }
  if (!has_type(info.st_mode, type)) {
    result.found_mode = info.st_mode;
    return result;
  }
  result.fd = std::move(fd);
  return result;
}

FileContents read_small_file(const std::string& path, std::size_t max_size) {
  FileContents contents;
  OpenedFile file = open_file_of_type(path, O_RDONLY, FileType::regular);
  if (file.wrong_type()) {
    contents.status = ReadStatus::not_regular;
    return contents;
  }
  if (!file.ok()) {
    contents.status = ReadStatus::open_failed;
    contents.error = file.error;
    return contents;
  }
  // One byte more than allowed tells a file at the limit from a larger one.
  std::string bytes(max_size + 1, '\0');
  std::size_t length = 0;
  while (length < bytes.size()) {
    const ssize_t n = ::read(file.fd.get(), bytes.data() + length, bytes.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      contents.status = ReadStatus::read_failed;
      contents.error = errno;
      return contents;
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (length > max_size) {
    contents.status = ReadStatus::too_large;
    return contents;
  }
  bytes.resize(length);
  contents.status = ReadStatus::ok;
  contents.bytes = std::move(bytes);
  return contents;
}

ReplaceResult replace_file_atomically(const std::string& path, std::string_view bytes, ReplaceOptions options) {
  ReplaceResult result;
  result.temporary_path = path + ".tmp";
  const std::string& temporary = result.temporary_path;
  auto fail = [&result](ReplaceStep step, int error) {
    result.failed_step = step;
    result.error = error;
    return result;
  };

  // A leftover temporary file (perhaps with wider permissions, perhaps a
  // planted link) is never reused: remove it and create ours exclusively.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return fail(ReplaceStep::create_temporary, errno);
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
  if (!fd) return fail(ReplaceStep::create_temporary, errno);

  if (const int error = write_all(fd.get(), bytes); error != 0) {
    fd.reset();
    ::unlink(temporary.c_str());
    return fail(ReplaceStep::write, error);
  }
  if (options.sync) (void)::fsync(fd.get());
  if (::close(fd.release()) != 0 && errno != EINTR) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail(ReplaceStep::write, error);
  }

  // The check and the rename are two steps, but rename never writes through
  // what it replaces: the worst a race can do is replace that one name.
  int error = check_rename_target(path);
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return fail(ReplaceStep::rename, error);
  }
  return result;
}

}  // namespace zel

/*
 * Opens, reads and replaces files where something unexpected sits at the path: a symlink, FIFO,
 * device, directory or leftover temporary file. Each test builds its own paths in a temporary
 * directory, calls the file functions on them, and compares the reported status, step or errno.
 * The tests of replacement also look at the disk afterwards, because a refused or failed call must
 * leave the old target as it was and no temporary file behind.
 */
#include "base/safe_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <csignal>
#include <filesystem>

#include "tests/encode/test_support.h"

namespace zel {
namespace {

namespace fs = std::filesystem;

class SafeFileTest : public ::testing::Test {
 protected:
  // Fixes the process-wide umask, so that the exact permission checks do not depend on the
  // environment the tests were started from.
  void SetUp() override { ::umask(022); }
  mode_t mode_of(const std::string& file) {
    // lstat describes a link itself, so a link in place of a regular file is noticed.
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
    return info.st_mode;
  }

  // Must stay the first member: the paths below are initialised from it.
  test::TempDir dir;
  std::string path = dir.file("file");
  std::string victim = dir.file("victim");
  std::string fifo = dir.file("fifo");
};

TEST_F(SafeFileTest, OpenKeepsOnlyTheExpectedTypeAndNeverFollowsLinks) {
  test::write_file(path, "x");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(path, dir.file("link-to-file"));
  fs::create_symlink(fifo, dir.file("link-to-fifo"));

  EXPECT_TRUE(open_file_of_type(path, O_RDONLY, FileType::regular).ok());
  // A FIFO without a reader opens for reading at once thanks to O_NONBLOCK.
  const OpenedFile fifo_as_file = open_file_of_type(fifo, O_RDONLY, FileType::regular);
  EXPECT_TRUE(fifo_as_file.wrong_type());
  EXPECT_TRUE(S_ISFIFO(fifo_as_file.found_mode));
  const OpenedFile file_as_fifo = open_file_of_type(path, O_WRONLY, FileType::fifo);
  EXPECT_TRUE(file_as_fifo.wrong_type());
  EXPECT_TRUE(S_ISREG(file_as_fifo.found_mode));
  EXPECT_EQ(test::read_file(path), "x");  // opening it for writing changed nothing

  // Both links are refused with ELOOP, even the one that leads to a regular file: the link itself
  // is the reason, not the type behind it.
  for (const char* link : {"link-to-file", "link-to-fifo"}) {
    const OpenedFile linked = open_file_of_type(dir.file(link), O_RDONLY, FileType::regular);
    EXPECT_FALSE(linked.ok()) << link;
    EXPECT_EQ(linked.error, ELOOP) << link;
  }
  EXPECT_EQ(open_file_of_type(dir.file("missing"), O_RDONLY, FileType::regular).error, ENOENT);
}

TEST_F(SafeFileTest, ReadIsBoundedAndRefusesWhatIsNotARegularFile) {
  test::write_file(path, std::string(16, 'a'));
  FileContents read = read_small_file(path, 16);
  EXPECT_EQ(read.status, ReadStatus::ok);
  EXPECT_EQ(read.bytes, std::string(16, 'a'));
  // The limit is inclusive: 16 bytes pass with a limit of 16 and fail with 15.
  EXPECT_EQ(read_small_file(path, 15).status, ReadStatus::too_large);
  test::write_file(path, "");
  EXPECT_EQ(read_small_file(path, 16).status, ReadStatus::ok);

  // None of these may block (the test would hang) or be read without bound.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_small_file(fifo, 4096).status, ReadStatus::not_regular);
  // This device never reaches an end of file, so it has to be refused by type before reading.
  EXPECT_EQ(read_small_file("/dev/zero", 4096).status, ReadStatus::not_regular);
  EXPECT_EQ(read_small_file(dir.path(), 4096).status, ReadStatus::not_regular);

  fs::create_symlink(path, dir.file("link"));
  read = read_small_file(dir.file("link"), 4096);
  EXPECT_EQ(read.status, ReadStatus::open_failed);
  EXPECT_EQ(read.error, ELOOP);
  read = read_small_file(dir.file("missing"), 4096);
  EXPECT_EQ(read.status, ReadStatus::open_failed);
  EXPECT_EQ(read.error, ENOENT);
}

TEST_F(SafeFileTest, ReplaceWritesANewFileAndLeavesNoTemporary) {
  ReplaceResult result = replace_file_atomically(path, "first");
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.temporary_path, path + ".tmp");
  EXPECT_EQ(test::read_file(path), "first");
  EXPECT_EQ(mode_of(path) & 0777, 0600u);

  // The mode comes from the options of this call, not from the 0600 file being replaced.
  result = replace_file_atomically(path, "second", {.mode = 0644, .sync = false});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(test::read_file(path), "second");
  EXPECT_EQ(mode_of(path) & 0777, 0644u);
  // symlink_status does not follow links, so even a dangling link left here would be found.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
}

TEST_F(SafeFileTest, ReplaceNeverWritesThroughAPlantedTemporary) {
  test::write_file(victim, "keep me");
  fs::create_symlink(victim, path + ".tmp");
  // Opening the temporary name through the link would have put the new text into the victim file.
  ASSERT_TRUE(replace_file_atomically(path, "new").ok());
  EXPECT_EQ(test::read_file(victim), "keep me");
  EXPECT_TRUE(S_ISREG(mode_of(path)));
  EXPECT_EQ(test::read_file(path), "new");

  // A stale temporary file with wider permissions is not reused either.
  test::write_file(path + ".tmp", "stale");
  ::chmod((path + ".tmp").c_str(), 0666);
  ASSERT_TRUE(replace_file_atomically(path, "newer").ok());
  // 0600 instead of 0666 proves that a new file was created.
  EXPECT_EQ(mode_of(path) & 0777, 0600u);
}

TEST_F(SafeFileTest, ReplaceRefusesToRenameOverAnythingButARegularFile) {
  test::write_file(victim, "keep me");
  fs::create_symlink(victim, dir.file("link"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = dir.file("null");
  // Device 1, 3 is the null device on Linux; creating a device node needs privileges.
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // runs as root, like CI
  fs::create_directory(dir.file("directory"));

  for (const std::string& target : {dir.file("link"), fifo, device, dir.file("directory")}) {
    SCOPED_TRACE(target);
    // Holds the file type as well as the permissions, so the comparison after the call also shows
    // that the target was not swapped for a regular file.
    const mode_t before = mode_of(target);
    const ReplaceResult result = replace_file_atomically(target, "token");
    EXPECT_EQ(result.failed_step, ReplaceStep::rename);
    EXPECT_EQ(result.error, EEXIST);
    EXPECT_EQ(mode_of(target), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target + ".tmp")));
  }
  EXPECT_EQ(test::read_file(victim), "keep me");
}

TEST_F(SafeFileTest, ReplaceFailuresNameTheirStep) {
  ReplaceResult result = replace_file_atomically(dir.file("no/such/dir/file"), "x");
  EXPECT_EQ(result.failed_step, ReplaceStep::create_temporary);
  EXPECT_EQ(result.error, ENOENT);

  // A file size limit makes the write itself fail (EFBIG once SIGXFSZ is ignored).
  test::write_file(path, "old");
  // The limit and the signal handler belong to the whole process, so both are put back before the
  // results are checked.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be restored.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // With a limit of 8, the 100 bytes cannot all be written. The old content must survive, since
  // the target is touched only by the later rename.
  result = replace_file_atomically(path, std::string(100, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_EQ(result.failed_step, ReplaceStep::write);
  EXPECT_EQ(result.error, EFBIG);
  EXPECT_EQ(test::read_file(path), "old");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
}

}  // namespace
}  // namespace zel

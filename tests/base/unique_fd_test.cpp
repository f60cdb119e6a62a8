/*
 * Takes one descriptor through move construction, move assignment, repeated resets and release,
 * asking the kernel whether it is open and comparing the process's descriptor count for leaks.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/encode/test_support.h"

namespace zel {
namespace {

// F_GETFD fails on a closed number, so the answer does not depend on the wrapper.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhateverHappensToIt) {
  const std::size_t before = test::open_descriptor_count();
  int raw = -1;
  {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    raw = fd.get();
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.get(), raw);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), raw);
    assigned.reset();
    assigned.reset();  // safe twice
    EXPECT_FALSE(is_open(raw));
    assigned.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(assigned);
  }
  EXPECT_EQ(test::open_descriptor_count(), before);

  UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  raw = kept.release();
  EXPECT_FALSE(kept);
  // Nothing is owned after release, so this reset must not close raw.
  kept.reset();
  EXPECT_TRUE(is_open(raw));  // released descriptors are the caller's
  ::close(raw);
}

}  // namespace
}  // namespace zel

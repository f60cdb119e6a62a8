/*
 * Checks how environment variables are read as switches and integers: each table row sets or
 * unsets one variable, then reads it back.
 */
#include "base/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zel {
namespace {

// Only the exact text 0 turns a set, non-empty switch off; 00 leaves it on.
TEST(Environment, SwitchIsSetWhenNonEmptyAndNotZero) {
  const struct {
    const char* value;
    bool set;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("ZEL_TEST_SWITCH", c.value, 1);
    else
      unsetenv("ZEL_TEST_SWITCH");
    EXPECT_EQ(env_switch("ZEL_TEST_SWITCH"), c.set) << (c.value ? c.value : "(unset)");
  }
}

// Parsing stops at the first foreign character, so 12x gives 12. No digits, or a value beyond int,
// gives the fallback 7.
TEST(Environment, IntegerReadAsStoiWithFallback) {
  const struct {
    const char* value;
    int expected;
  } cases[] = {{nullptr, 7}, {"", 7}, {"12", 12}, {"-3", -3}, {" +4", 4}, {"12x", 12}, {"x", 7}, {"99999999999", 7}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("ZEL_TEST_INT", c.value, 1);
    else
      unsetenv("ZEL_TEST_INT");
    EXPECT_EQ(env_int("ZEL_TEST_INT", 7), c.expected) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace zel

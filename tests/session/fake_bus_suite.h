// A test suite whose cases share one private bus with the fake screen-cast
// service: started once for the suite, reset to the fake's default
// behaviour before each case.
#pragma once

#include <gtest/gtest.h>

#include "tests/session/session_test_support.h"

namespace zel::test {

class FakeBusSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new FakeScreenCastBus();
    ASSERT_EQ(fake_->start(), "");
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    fake_->configure(Json::object());
  }

  static FakeScreenCastBus& fake() { return *fake_; }

 private:
  static inline FakeScreenCastBus* fake_ = nullptr;
};

}  // namespace zel::test

// A session bus and PipeWire but no portal (the harness's pipewire stack):
// the probe finds no ScreenCast interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/session/session_test_support.h"

namespace zel {
namespace {

TEST(SessionNoPortalPeer, ProbeFindsNoScreenCastInterface) {
  ASSERT_STREQ(std::getenv("ZEL_HARNESS_STACK"), "pipewire");
  const test::ProgramRun run = test::run_program({"--probe-only"});
  SCOPED_TRACE(run.stderr_text);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(test::event_names(run.events),
            (std::vector<std::string>{"helper.started", "probe.start", "probe.session_type", "portal.bus.connected",
                                      "portal.screencast.version_query_failed", "probe.no_screencast_interface",
                                      "helper.exiting"}));
  const auto failed = test::events_named(run.events, "portal.screencast.version_query_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["dbus_error"], "org.freedesktop.DBus.Error.ServiceUnknown");
}

}  // namespace
}  // namespace zel

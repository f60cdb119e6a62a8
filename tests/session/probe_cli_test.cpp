// The program binary's probe mode where no real peer is needed: no session
// bus at all, a portal without ScreenCast, a termination request while the
// portal keeps it waiting.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/session/fake_bus_suite.h"

namespace zel {
namespace {

using test::events_named;
using test::Json;
using Names = std::vector<std::string>;

// Points the program at the suite's fake bus through its environment, so a test can script the
// portal's answers with configure() and read back the calls that arrived.
class SessionProbeCli : public test::FakeBusSuite {
 protected:
  static test::Env on_fake_bus() {
    return {{"DBUS_SESSION_BUS_ADDRESS", fake().address()}, {"XDG_SESSION_TYPE", "wayland"}};
  }
};

TEST_F(SessionProbeCli, NoSessionBus) {
  test::TempDir empty_runtime_dir;
  // Two ways to have no bus, which must look the same from outside: an address with no socket
  // behind it, and no address at all with a runtime directory that is empty.
  const std::vector<test::Env> environments = {
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zel/bus"}, {"XDG_SESSION_TYPE", "wayland"}},
      // Without the variable sd-bus looks in the runtime directory.
      {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
       {"XDG_RUNTIME_DIR", empty_runtime_dir.path()},
       {"XDG_SESSION_TYPE", "wayland"}},
  };
  for (const auto& environment : environments) {
    const test::ProgramRun run = test::run_program({"--probe-only"}, environment);
    SCOPED_TRACE(run.stderr_text);
    EXPECT_EQ(run.status, 2);
    // The run ends at the failed open: no event of a portal query may follow it.
    EXPECT_EQ(test::event_names(run.events),
              (Names{"helper.started", "probe.start", "probe.session_type", "portal.bus.open_failed",
                     "probe.bus_connect_failed", "helper.exiting"}));
    const auto failed = events_named(run.events, "portal.bus.open_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["level"], "error");
    // sd-bus returns failures as negative errno values; the event must carry the positive one,
    // such as 2 for ENOENT.
    EXPECT_GT(failed[0]["errno"].get<int>(), 0);
    EXPECT_FALSE(failed[0]["strerror"].get<std::string>().empty());
  }
}

TEST_F(SessionProbeCli, PortalWithoutScreenCast) {
  // The bus itself works here, so the connection succeeds and the version query is the first step
  // to fail. The status is 2, as it is without a bus.
  fake().configure({{"portal", {{"screencast", false}}}});
  const test::ProgramRun run = test::run_program({"--probe-only"}, on_fake_bus());
  SCOPED_TRACE(run.stderr_text);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(test::event_names(run.events),
            (Names{"helper.started", "probe.start", "probe.session_type", "portal.bus.connected",
                   "portal.screencast.version_query_failed", "probe.no_screencast_interface", "helper.exiting"}));
}

// The backend option must not redirect the probe. The calls recorded by the fake bus prove it
// independently of the program's own events: one CreateSession, one Close, nothing sent to Mutter.
TEST_F(SessionProbeCli, ProbesThePortalWhateverTheBackend) {
  const test::ProgramRun run = test::run_program({"--probe-only", "--backend", "mutter"}, on_fake_bus());
  SCOPED_TRACE(run.stderr_text);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(events_named(run.events, "probe.ok").size(), 1u);
  EXPECT_EQ(fake().calls_named("CreateSession").size(), 1u);
  EXPECT_EQ(fake().calls_named("Close").size(), 1u);
  EXPECT_EQ(fake().calls_named("MutterCreateSession").size(), 0u);
}

TEST_F(SessionProbeCli, SigtermWhileThePortalKeepsItWaiting) {
  // CreateSession never gets its answer, so the probe is still waiting when the signal comes.
  fake().configure({{"portal", {{"CreateSession", {{"timing", "never"}}}}}});
  // A steady clock, so that a change of the system time during the run can't distort the measured
  // span.
  const auto began = std::chrono::steady_clock::now();
  const test::ProgramRun run =
      test::run_program({"--probe-only"}, on_fake_bus(), std::chrono::milliseconds(1000), std::chrono::seconds(14));
  const auto took = std::chrono::steady_clock::now() - began;
  SCOPED_TRACE(run.stderr_text);
  EXPECT_EQ(run.status, 2);
  // The interrupted wait is handled as a failed create_session and the program still exits in its
  // normal way, with status 2 and helper.exiting. No session was obtained, so no closing event
  // appears.
  EXPECT_EQ(test::event_names(run.events),
            (Names{"helper.started", "probe.start", "probe.session_type", "portal.bus.connected",
                   "portal.screencast.version", "portal.create_session.start", "portal.response.aborted_by_signal",
                   "probe.create_session_failed", "helper.exiting"}));
  // Far below the 15 s Response timeout: the signal ended the wait.
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zel

// Capture mode against the tests' own fake portal, for what the real one
// will not do: a Response that never comes, a Start refused with any code.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "tests/session/fake_bus_suite.h"
#include "tests/support/child_process.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

using CaptureOnFakePortal = test::FakeBusSuite;

// Each round starts a fresh helper, holds it at one of the three portal calls by leaving that call
// unanswered, and interrupts it there. The rounds differ only in the call that hangs, so the same
// exit status and time limit are checked at every step of the handshake.
TEST_F(CaptureOnFakePortal, SigintDuringAPortalWaitEndsTheRunWithStatus4) {
  const struct {
    const char* method;
    // Tells the test that the helper has reached the call that will hang; a signal sent earlier
    // would interrupt some other step.
    const char* step_event;
    const char* failure;
  } cases[] = {
      {"CreateSession", "portal.create_session.start", "capture.create_session_failed"},
      {"SelectSources", "portal.select_sources.start", "capture.select_sources_failed"},
      {"Start", "portal.start.begin", "capture.start_failed"},
  };
  for (const auto& c : cases) {
    // Set before the helper starts, so that its first call already meets it. The SelectSources
    // round gets to its step only if CreateSession is answered again, so a round relies on the
    // previous round's setting being gone.
    fake().configure({{"portal", {{c.method, {{"timing", "never"}}}}}});
    // The bus address leads the helper to the fake portal, and QUORVAN_BACKEND is unset so that an
    // inherited value plays no part beside --backend.
    ChildProcess child({test::program_path(), "--backend", "portal"},
                       {{"DBUS_SESSION_BUS_ADDRESS", fake().address()}, {"QUORVAN_BACKEND", std::nullopt}});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for_event(c.step_event, 10s).is_object()) << child.stderr_text();
    // Let the call go out and the Response wait begin.
    std::this_thread::sleep_for(500ms);
    const auto sent = std::chrono::steady_clock::now();
    child.send_signal(SIGINT);
    // The wait is longer than the one second allowed below, so a helper that exits late, say after
    // 2 s, still shows its status and fails only the time check.
    EXPECT_EQ(child.wait(5s), 4) << c.method << "\n" << child.stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s) << c.method;
    const auto events = child.events();
    EXPECT_TRUE(test::find_event(events, "portal.response.aborted_by_signal").is_object()) << child.stderr_text();
    EXPECT_TRUE(test::find_event(events, c.failure).is_object()) << child.stderr_text();
    EXPECT_EQ(test::find_event(events, "helper.exiting").value("exit_code", -1), 4);
    if (std::string(c.method) == "Start") {
      // No Response came: a failure without a response code.
      const auto failed = test::find_event(events, "capture.start_failed");
      EXPECT_EQ(failed.value("reason", ""), "failed") << failed.dump();
      EXPECT_FALSE(failed.contains("response_code")) << failed.dump();
    }
  }
}

// Nothing signals the helper here: the refusal alone must end it. The response code decides the
// reason (1 gives cancelled, 2 gives failed), and whoever closes the session decides which session
// event is expected.
TEST_F(CaptureOnFakePortal, ARefusedStartSaysWhyAndLeavesTheClosedSessionAlone) {
  const struct {
    unsigned code;
    bool portal_closes;
    const char* reason;
    const char* session_event;
  } cases[] = {
      {1, true, "cancelled", "portal.session.closed_by_portal"},
      {2, true, "failed", "portal.session.closed_by_portal"},
      // A portal that leaves the session open has it closed by the helper.
      {1, false, "cancelled", "portal.session.closed"},
  };
  for (const auto& c : cases) {
    const std::string label = "code " + std::to_string(c.code) + (c.portal_closes ? ", closed by the portal" : "");
    fake().configure({{"portal", {{"Start", {{"code", c.code}, {"close_on_refusal", c.portal_closes}}}}}});
    ChildProcess child({test::program_path(), "--backend", "portal"},
                       {{"DBUS_SESSION_BUS_ADDRESS", fake().address()}, {"QUORVAN_BACKEND", std::nullopt}});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(10s), 4) << label << "\n" << child.stderr_text();
    const auto events = child.events();
    const auto failed = test::find_event(events, "capture.start_failed");
    EXPECT_EQ(failed.value("level", ""), "error") << label;
    EXPECT_EQ(failed.value("reason", ""), c.reason) << label << ": " << failed.dump();
    // The default of 0 matches no case's code, so an event without the field fails.
    EXPECT_EQ(failed.value("response_code", 0u), c.code) << label << ": " << failed.dump();
    EXPECT_EQ(test::count_events(events, "portal.session.close_failed"), 0u) << label << "\n" << child.stderr_text();
    EXPECT_EQ(test::count_events(events, c.session_event), 1u) << label << "\n" << child.stderr_text();
  }
}

}  // namespace
}  // namespace zel

// Capture mode against the tests' own fake portal, for what the real one
// will not do: a Response that never comes.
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

// Interrupts the helper while it waits for a portal Response, once for each of three portal calls.
// Each round tells the fake portal to withhold one Response, starts a new child on the fake's bus,
// waits for the event of that step and sends SIGINT. The abort event is the same in each round;
// the failure event tells which step was cut short.
TEST_F(CaptureOnFakePortal, SigintDuringAPortalWaitEndsTheRunWithStatus4) {
  const struct {
    const char* method;
    const char* step_event;
    const char* failure;
  } cases[] = {
      {"CreateSession", "portal.create_session.start", "capture.create_session_failed"},
      {"SelectSources", "portal.select_sources.start", "capture.select_sources_failed"},
      {"Start", "portal.start.begin", "capture.start_failed"},
  };
  for (const auto& c : cases) {
    // Has to come before the child starts. SelectSources and Start are reached only if the calls
    // before them get their answers.
    fake().configure({{"portal", {{c.method, {{"timing", "never"}}}}}});
    ChildProcess child({test::program_path(), "--backend", "portal"},
                       {{"DBUS_SESSION_BUS_ADDRESS", fake().address()}, {"QUORVAN_BACKEND", std::nullopt}});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for_event(c.step_event, 10s).is_object()) << child.stderr_text();
    // Let the call go out and the Response wait begin.
    std::this_thread::sleep_for(500ms);
    const auto sent = std::chrono::steady_clock::now();
    child.send_signal(SIGINT);
    EXPECT_EQ(child.wait(5s), 4) << c.method << "\n" << child.stderr_text();
    // Tighter than the 5 s wait above, so a slow exit fails here with its status still checked.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s) << c.method;
    const auto events = child.events();
    EXPECT_TRUE(test::find_event(events, "portal.response.aborted_by_signal").is_object()) << child.stderr_text();
    EXPECT_TRUE(test::find_event(events, c.failure).is_object()) << child.stderr_text();
    EXPECT_EQ(test::find_event(events, "helper.exiting").value("exit_code", -1), 4);
  }
}

}  // namespace
}  // namespace zel

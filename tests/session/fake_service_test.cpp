// The portal and Mutter clients, the probe and the mutter-probe self-test
// against a fake screen-cast service on a private bus of the test's own: the
// answers that the real services never give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/probe.h"
#include "app/self_test_mutter.h"
#include "base/stop_signal.h"
#include "session/mutter_client.h"
#include "session/portal_client.h"
#include "tests/session/fake_bus_suite.h"
#include "tests/support/captured_events.h"

namespace zel {
namespace {

using test::events_named;
using test::events_of;
using test::Json;
using Names = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Fixture for the tests below. The clients find the fake bus through the process environment, and
// the stop flag is a process-wide variable, so both are managed here: the address once for the
// suite, the flag around each test.
class SessionFakeService : public test::FakeBusSuite {
 protected:
  // The clients in this process find the fake as their session bus.
  static void SetUpTestSuite() {
    // The base version is hidden by this one, so it has to be called by name. It must come first,
    // because fake() dereferences the pointer that it sets.
    FakeBusSuite::SetUpTestSuite();
    // The last argument, 1, overwrites an address that is already set; with 0, a run inside a
    // desktop session would talk to the real session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", fake().address().c_str(), 1);
    // The default action of SIGTERM ends the process, so the handler has to be in place before a
    // test sends that signal to its own process.
    test::install_stop_signal_handler();
  }
  // The base resets the fake's behaviour but knows nothing of the stop flag. A flag left set would
  // make the next portal or Mutter wait give up at once.
  void SetUp() override {
    FakeBusSuite::SetUp();
    test::reset_stop_signal();
  }
  // Some tests end with the flag set on purpose; clearing it here keeps it from reaching tests of
  // other suites in the same process.
  void TearDown() override { test::reset_stop_signal(); }

  // A client with an open session (events discarded).
  static void open_session(PortalClient& portal) {
    // Capturing the events here keeps them out of the caller's own capture, so a test's event list
    // starts with the step it examines.
    events_of([&] {
      ASSERT_TRUE(portal.connect());
      ASSERT_TRUE(portal.create_session());
    });
  }
};

// SIGTERM to this process after `delay`, from another thread.
std::thread sigterm_after(std::chrono::milliseconds delay) {
  // The caller must join the returned thread: destroying a std::thread that is still joinable
  // terminates the process.
  return std::thread([delay] {
    std::this_thread::sleep_for(delay);
    // The signal is aimed at the process, not at a thread, so the handler may run on the thread
    // that is waiting or on this one. A wait therefore has to notice the flag even when its own
    // sleep was not interrupted.
    kill(getpid(), SIGTERM);
  });
}

// --- portal: the whole handshake -----------------------------------------

TEST_F(SessionFakeService, PortalHandshakeSendsWhatThePortalExpectsAndReadsItsAnswers) {
  // The first stream carries all its properties, the second has neither position nor size, which
  // is how the zero defaults further down are reached. What is not named here, such as the version
  // 4 checked below, comes from the fake's default behaviour.
  fake().configure({{"portal",
                     {{"Start",
                       {{"streams",
                         {{{"node_id", 42}, {"source_type", 1}, {"position", {10, 20}}, {"size", {1280, 720}}},
                          {{"node_id", 43}, {"source_type", 2}}}},
                        {"restore_token", "11111111-2222-3333-4444-555555555555"}}}}}});
  StartResult result;
  UniqueFd fd;
  std::string session;
  std::string sender_munged;
  std::string session_token;
  // The client lives inside the lambda, so its destructor runs while events are still captured.
  // That is where the final portal.session.closed and the single Close call come from, as nothing
  // here calls close_session(). Whatever is needed later is copied out first.
  const auto events = events_of([&] {
    PortalClient portal;
    ASSERT_TRUE(portal.connect());
    EXPECT_EQ(portal.screencast_version(), 4u);
    ASSERT_TRUE(portal.create_session());
    session = portal.session_handle();
    sender_munged = portal.sender_munged();
    session_token = portal.session_token();
    ASSERT_TRUE(portal.select_sources(1, 2, 2, std::string("0f0e0d0c-0b0a-0908-0706-050403020100")));
    ASSERT_TRUE(portal.start(result));
    fd = portal.open_pipewire_remote();
  });

  // The indices used below follow this order: 3 is the created session, 4 the source selection, 7
  // the finished start, 8 and 9 the two streams, 10 the descriptor and 11 the close.
  EXPECT_EQ(test::event_names(events),
            (Names{"portal.bus.connected", "portal.screencast.version", "portal.create_session.start",
                   "portal.session.created", "portal.select_sources.start", "portal.select_sources.done",
                   "portal.start.begin", "portal.start.done", "portal.start.stream", "portal.start.stream",
                   "portal.open_pw_remote.fd", "portal.session.closed"}));
  // The path can be worked out in advance from the sender and the token. For a connection named
  // :1.7 the sender part is 1_7, giving .../session/1_7/ followed by the token.
  EXPECT_EQ(session, "/org/freedesktop/portal/desktop/session/" + sender_munged + "/" + session_token);
  EXPECT_EQ(events[3]["session_handle"], session);
  EXPECT_EQ(events[4]["types"], 1);
  EXPECT_EQ(events[4]["cursor_mode"], 2);
  EXPECT_EQ(events[4]["persist_mode"], 2);
  EXPECT_EQ(events[4]["has_restore_token"], true);
  EXPECT_EQ(events[7]["num_streams"], 2);
  EXPECT_EQ(events[7]["has_restore_token"], true);
  EXPECT_EQ(events[8]["index"], 0);
  EXPECT_EQ(events[8]["node_id"], 42);
  EXPECT_EQ(events[8]["width"], 1280);
  EXPECT_EQ(events[9]["index"], 1);
  EXPECT_EQ(events[9]["source_type"], 2);
  // The second stream came without a size; it is reported as 0 and does not inherit the 1280 of
  // the stream before it.
  EXPECT_EQ(events[9]["width"], 0);
  EXPECT_EQ(events[11]["session_handle"], session);

  ASSERT_EQ(result.streams.size(), 2u);
  EXPECT_EQ(result.streams[0].node_id, 42u);
  EXPECT_EQ(result.streams[0].source_type, 1u);
  EXPECT_EQ(result.streams[0].position_x, 10);
  EXPECT_EQ(result.streams[0].position_y, 20);
  EXPECT_EQ(result.streams[0].width, 1280);
  EXPECT_EQ(result.streams[0].height, 720);
  EXPECT_EQ(result.streams[1].node_id, 43u);
  EXPECT_EQ(result.streams[1].width, 0);
  EXPECT_EQ(result.streams[1].height, 0);
  EXPECT_EQ(result.restore_token, "11111111-2222-3333-4444-555555555555");

  // The descriptor outlives the reply that carried it and is ours to close.
  ASSERT_GE(fd.get(), 3);
  EXPECT_EQ(events[10]["fd"], fd.get());
  // FD_CLOEXEC must be set, or a program started later by this process would inherit the PipeWire
  // connection.
  const int flags = fcntl(fd.get(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  EXPECT_EQ(write(fd.get(), "x", 1), 1);  // /dev/null on the fake's side

  const auto create = fake().calls_named("CreateSession");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0]["path"], "/org/freedesktop/portal/desktop");
  EXPECT_EQ(create[0]["args"][0]["session_handle_token"], session_token);
  const auto select = fake().calls_named("SelectSources");
  ASSERT_EQ(select.size(), 1u);
  EXPECT_EQ(select[0]["args"][0], session);
  const Json& options = select[0]["args"][1];
  EXPECT_EQ(options["types"], 1);
  EXPECT_EQ(options["multiple"], false);
  EXPECT_EQ(options["cursor_mode"], 2);
  EXPECT_EQ(options["persist_mode"], 2);
  EXPECT_EQ(options["restore_token"], "0f0e0d0c-0b0a-0908-0706-050403020100");
  // The five options checked above plus one more. The exact count catches an option that is sent
  // without being asked for; leaving out persist mode and token brings it down to 4 in a later
  // test.
  EXPECT_EQ(options.size(), 6u);
  const auto start = fake().calls_named("Start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["args"][1], "");
  EXPECT_EQ(start[0]["args"][2].size(), 1u);
  const auto closes = fake().calls_named("Close");
  ASSERT_EQ(closes.size(), 1u);
  // Close goes to the session's own object, unlike CreateSession, which was called on the portal's
  // desktop object.
  EXPECT_EQ(closes[0]["path"], session);
}

// --- portal: CreateSession answers ----------------------------------------

struct CreateSessionCase {
  // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
  // digits and underscores.
  const char* name;
  Json behaviour;  // of CreateSession
  // Expected return value. It also decides whether the client may hold a session handle
  // afterwards: a failed call must leave it empty.
  bool ok;
  Names events;  // after connect
};

// Deriving from the fixture gives each parameter its own reset of the fake and of the stop flag.
class SessionCreateSessionAnswers : public SessionFakeService, public testing::WithParamInterface<CreateSessionCase> {};

TEST_P(SessionCreateSessionAnswers, EventsAndResult) {
  const CreateSessionCase& c = GetParam();
  fake().configure({{"portal", {{"CreateSession", c.behaviour}}}});
  PortalClient portal;
  // The connect events are captured separately and dropped, so that index 0 below is
  // portal.create_session.start.
  events_of([&] { ASSERT_TRUE(portal.connect()); });
  bool ok = false;
  const auto events = events_of([&] { ok = portal.create_session(); });
  EXPECT_EQ(ok, c.ok);
  EXPECT_EQ(test::event_names(events), c.events);
  EXPECT_EQ(portal.session_handle().empty(), !c.ok);
  ASSERT_FALSE(events.empty());
  // The tokens stay readable after a failed call too, so these three checks hold for the refused
  // cases as well as for the successful ones.
  EXPECT_EQ(events[0]["handle_token"], portal.create_token());
  EXPECT_EQ(events[0]["session_handle_token"], portal.session_token());
  // The request path is known before the call is made. This is what lets the client listen for the
  // Response in time, even when it is sent ahead of the method reply.
  EXPECT_EQ(events[0]["request_path"], portal.request_path_for(portal.create_token()));

  const std::string predicted_session = portal.session_path_for(portal.session_token());
  // This loop and the two after it check fields only where the event occurred; whether it should
  // occur was settled by the comparison of names above.
  for (const Json& event : events_named(events, "portal.create_session.response_error")) {
    EXPECT_EQ(event["level"], "error");
    // The default of 1 serves the case whose body holds no code: a response that can't be read is
    // reported as code 1. In the spoofed case the expected value is 2, so a client that believed
    // the other sender's 0 would fail here.
    EXPECT_EQ(event["response_code"], c.behaviour.value("code", 1));
  }
  // A successful answer without a handle is not an error: the client warns and goes on with the
  // path it predicted from its session token.
  for (const Json& event : events_named(events, "portal.create_session.session_handle_missing")) {
    EXPECT_EQ(event["level"], "warn");
    EXPECT_EQ(event["using_expected"], predicted_session);
  }
  // The differing path brings only a warning. The step still succeeds if the Response arrives on
  // the expected path, where the client is listening.
  for (const Json& event : events_named(events, "portal.create_session.path_mismatch")) {
    EXPECT_EQ(event["level"], "warn");
    EXPECT_EQ(event["expected"], portal.request_path_for(portal.create_token()));
    EXPECT_EQ(event["returned"], "/org/freedesktop/portal/desktop/request/elsewhere/x1");
  }
  // In each successful case the handle ends up as the predicted path, whether it was sent as a
  // string, sent as an object path or left out.
  if (c.ok) {
    EXPECT_EQ(portal.session_handle(), predicted_session);
  }
}

// The cases vary one thing at a time: the response code, the form of the session handle, the
// returned request path, the body, the timing and the sender. The "before" timing needs a client
// that subscribes before it calls; one that subscribed after the reply would miss the signal and
// time out.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionCreateSessionAnswers,
    testing::Values(
        CreateSessionCase{
            "Cancelled", {{"code", 1}}, false, {"portal.create_session.start", "portal.create_session.response_error"}},
        CreateSessionCase{"OtherwiseEnded",
                          {{"code", 2}},
                          false,
                          {"portal.create_session.start", "portal.create_session.response_error"}},
        CreateSessionCase{
            "NoSessionHandle",
            {{"session_handle", "none"}},
            true,
            {"portal.create_session.start", "portal.create_session.session_handle_missing", "portal.session.created"}},
        CreateSessionCase{"SessionHandleAsObjectPath",
                          {{"session_handle", "o"}},
                          true,
                          {"portal.create_session.start", "portal.session.created"}},
        CreateSessionCase{
            "ReturnedPathDiffers",
            {{"path", "other"}},
            true,
            {"portal.create_session.start", "portal.create_session.path_mismatch", "portal.session.created"}},
        CreateSessionCase{"ResponseBodyNotACode",
                          {{"body", "s"}},
                          false,
                          {"portal.create_session.start", "portal.response.read_code_failed",
                           "portal.create_session.response_error"}},
        CreateSessionCase{"ResponseBeforeTheReply",
                          {{"timing", "before"}},
                          true,
                          {"portal.create_session.start", "portal.session.created"}},
        // Another connection answers first with success: not the portal, so
        // not the answer.
        CreateSessionCase{"ResponseFromAnotherSender",
                          {{"code", 2}, {"spoof_code", 0}},
                          false,
                          {"portal.create_session.start", "portal.create_session.response_error"}}),
    [](const testing::TestParamInfo<CreateSessionCase>& param) { return std::string(param.param.name); });

// Each wait ends at its own setting: distinct values show which one applied.
TEST_F(SessionFakeService, EachPortalWaitEndsAtItsOwnTimeout) {
  PortalTimeouts timeouts;
  // Microseconds here, milliseconds in the next two: the waits are 250, 300 and 350 ms, so a
  // number in an event tells which setting was used.
  timeouts.method_call_usec = 250000;
  timeouts.create_session_ms = 300;
  timeouts.interactive_ms = 350;
  // Declared ahead of the cases because one of their lambdas holds a reference to it.
  StartResult result;
  struct Case {
    const char* name;
    Json behaviour;
    std::function<bool(PortalClient&)> steps;
    Names events;
    // 0 marks the case in which the method call itself gets no reply. That one fails as a D-Bus
    // error and has no timeout_ms field to compare.
    int timeout_ms;  // of the last event
  };
  // The && in the steps stops at the first failure, so a broken earlier step shows up as a shorter
  // event list. CreateSession is bounded by 300 ms, while SelectSources and Start share the
  // interactive limit of 350 ms.
  const std::vector<Case> cases = {
      // A portal that ignores the handle token answers where nobody listens.
      {"ResponseOnAnUnpredictedPath",
       {{"portal", {{"CreateSession", {{"path", "other"}, {"emit_on", "returned"}}}}}},
       [](PortalClient& portal) { return portal.create_session(); },
       {"portal.create_session.start", "portal.create_session.path_mismatch", "portal.response.timeout"},
       300},
      {"SelectSourcesNeverAnswered",
       {{"portal", {{"SelectSources", {{"timing", "never"}}}}}},
       [](PortalClient& portal) { return portal.create_session() && portal.select_sources(1, 2, 2, std::nullopt); },
       {"portal.create_session.start", "portal.session.created", "portal.select_sources.start",
        "portal.response.timeout"},
       350},
      {"StartNeverAnswered",
       {{"portal", {{"Start", {{"timing", "never"}}}}}},
       [&result](PortalClient& portal) { return portal.create_session() && portal.start(result); },
       {"portal.create_session.start", "portal.session.created", "portal.start.begin", "portal.response.timeout"},
       350},
      {"CreateSessionCallUnanswered",
       {{"portal", {{"CreateSession", {{"timing", "unanswered"}}}}}},
       [](PortalClient& portal) { return portal.create_session(); },
       {"portal.create_session.start", "portal.create_session.call_failed"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().configure(c.behaviour);
    PortalClient portal(timeouts);
    events_of([&] { ASSERT_TRUE(portal.connect()); });
    bool ok = true;
    const auto events = events_of([&] { ok = c.steps(portal); });
    EXPECT_FALSE(ok);
    // This has to be an ASSERT: the expected lists are not empty, so equality also guarantees that
    // back() has an element to return.
    ASSERT_EQ(test::event_names(events), c.events);
    const Json& last = events.back();
    if (c.timeout_ms != 0) {
      EXPECT_EQ(last["level"], "warn");
      EXPECT_EQ(last["timeout_ms"], c.timeout_ms);
    } else {
      EXPECT_EQ(last["level"], "error");
      // The errno field holds the positive number, although sd-bus style calls return errors as
      // negative values.
      EXPECT_EQ(last["errno"], ETIMEDOUT);
      EXPECT_EQ(last["dbus_error"], "org.freedesktop.DBus.Error.Timeout");
    }
    // Closing inside a capture keeps the close event out of the test output. In the cases where no
    // session was created it does nothing.
    events_of([&] { portal.close_session(); });
  }
}

TEST_F(SessionFakeService, SelectSourcesRefusedWithEitherCode) {
  // Code 1 means that the user cancelled and 2 that the request ended some other way. Both give
  // the same event and return value; only the response_code field tells them apart.
  for (int code : {1, 2}) {
    fake().configure({{"portal", {{"SelectSources", {{"code", code}}}}}});
    PortalClient portal;
    open_session(portal);
    bool ok = true;
    const auto events = events_of([&] { ok = portal.select_sources(1, 2, 2, std::nullopt); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(test::event_names(events),
              (Names{"portal.select_sources.start", "portal.select_sources.user_cancelled_or_error"}));
    EXPECT_EQ(events[1]["level"], "warn");
    EXPECT_EQ(events[1]["response_code"], code);
    EXPECT_EQ(events[0]["has_restore_token"], false);
  }
}

TEST_F(SessionFakeService, SelectSourcesLeavesOutPersistModeZeroAndAnEmptyToken) {
  PortalClient portal;
  open_session(portal);
  // The token is present but empty. The event reports that a token was given, since the optional
  // has a value, while the request leaves the option out. The two must not be taken as the same
  // statement.
  const auto events = events_of([&] { EXPECT_TRUE(portal.select_sources(1, 2, 0, std::string())); });
  EXPECT_EQ(events[0]["has_restore_token"], true);
  EXPECT_EQ(events[0]["persist_mode"], 0);
  const auto select = fake().calls_named("SelectSources");
  ASSERT_EQ(select.size(), 1u);
  const Json& options = select[0]["args"][1];
  EXPECT_FALSE(options.contains("persist_mode"));
  EXPECT_FALSE(options.contains("restore_token"));
  // Two fewer than the 6 options of the full handshake: persist_mode and restore_token are absent,
  // not sent as zero or empty.
  EXPECT_EQ(options.size(), 4u);
}

TEST_F(SessionFakeService, StartRefusedLeavesTheResultEmpty) {
  fake().configure({{"portal", {{"Start", {{"code", 1}}}}}});
  PortalClient portal;
  open_session(portal);
  StartResult result;
  // The result is filled with old data first, so the checks below prove that a refused start
  // clears it and does not merely leave it alone. Otherwise a caller could take streams of an
  // earlier start for new ones.
  result.streams.push_back(PortalStream{9, 1, 0, 0, 640, 480});
  result.restore_token = "stale";
  bool ok = true;
  const auto events = events_of([&] { ok = portal.start(result); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(test::event_names(events), (Names{"portal.start.begin", "portal.start.user_cancelled_or_error"}));
  EXPECT_EQ(events[1]["response_code"], 1);
  EXPECT_TRUE(result.streams.empty());
  EXPECT_FALSE(result.restore_token.has_value());
}

TEST_F(SessionFakeService, StartWithNoStreamsAndNoTokenStillSucceeds) {
  // An empty list and a null token are still a successful answer. The client passes on zero
  // streams without judging them, so the caller has to check the list before using its first
  // element.
  fake().configure({{"portal", {{"Start", {{"streams", Json::array()}, {"restore_token", nullptr}}}}}});
  PortalClient portal;
  open_session(portal);
  StartResult result;
  bool ok = false;
  const auto events = events_of([&] { ok = portal.start(result); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(test::event_names(events), (Names{"portal.start.begin", "portal.start.done"}));
  EXPECT_EQ(events[1]["num_streams"], 0);
  EXPECT_EQ(events[1]["has_restore_token"], false);
  EXPECT_TRUE(result.streams.empty());
  EXPECT_FALSE(result.restore_token.has_value());
}

TEST_F(SessionFakeService, StepsWithoutASessionOrBusFailAtOnce) {
  PortalClient portal;
  StartResult result;
  // A marker entry: the missing-session check comes before the result is cleared, so this stream
  // must still be there at the end, unlike after a refused start.
  result.streams.push_back(PortalStream{});
  const auto events = events_of([&] {
    // The version query and close_session() say nothing without a bus, while the other four steps
    // log one event each. Apart from create_session() they name the missing session, not the
    // missing bus.
    EXPECT_EQ(portal.screencast_version(), 0u);
    EXPECT_FALSE(portal.create_session());
    EXPECT_FALSE(portal.select_sources(1, 2, 2, std::nullopt));
    EXPECT_FALSE(portal.start(result));
    EXPECT_FALSE(portal.open_pipewire_remote());
    portal.close_session();
    ASSERT_TRUE(portal.connect());
    // A second connect succeeds without doing anything, which is why the list below holds one
    // portal.bus.connected.
    ASSERT_TRUE(portal.connect());
  });
  EXPECT_EQ(test::event_names(events),
            (Names{"portal.create_session.no_bus", "portal.select_sources.no_session", "portal.start.no_session",
                   "portal.open_pw_remote.no_session", "portal.bus.connected"}));
  EXPECT_EQ(result.streams.size(), 1u);  // untouched
  EXPECT_EQ(fake().calls().size(), 0u);
}

TEST_F(SessionFakeService, ScreenCastInterfaceMissing) {
  fake().configure({{"portal", {{"screencast", false}}}});
  PortalClient portal;
  // Starts at a value other than 0, so the later check shows that the query really returned 0.
  std::uint32_t version = 1;
  const auto events = events_of([&] {
    // Connecting succeeds even without the interface, because it reaches only the bus. The gap
    // first shows when the version property is read.
    ASSERT_TRUE(portal.connect());
    version = portal.screencast_version();
  });
  EXPECT_EQ(version, 0u);
  ASSERT_EQ(test::event_names(events), (Names{"portal.bus.connected", "portal.screencast.version_query_failed"}));
  EXPECT_EQ(events[1]["dbus_error"], "org.freedesktop.DBus.Error.UnknownProperty");
  EXPECT_EQ(events[1]["dbus_message"], "no such property");
  EXPECT_GT(events[1]["errno"].get<int>(), 0);
}

TEST_F(SessionFakeService, ClosingTwiceSendsOneClose) {
  PortalClient portal;
  open_session(portal);
  const std::string session = portal.session_handle();
  const auto events = events_of([&] {
    portal.close_session();
    // The first close empties the handle, and an empty handle makes the second one return without
    // a call or an event.
    portal.close_session();
  });
  EXPECT_EQ(test::event_names(events), (Names{"portal.session.closed"}));
  EXPECT_TRUE(portal.session_handle().empty());
  EXPECT_EQ(fake().calls_named("Close").size(), 1u);
}

// --- the waits and termination requests -----------------------------------

TEST_F(SessionFakeService, StopRequestedBeforeTheWaitWinsOverAQueuedResponse) {
  // With this timing the Response is already waiting in the client's queue when the wait begins,
  // so the flag and the answer compete.
  fake().configure({{"portal", {{"CreateSession", {{"timing", "before"}}}}}});
  PortalClient portal;
  events_of([&] { ASSERT_TRUE(portal.connect()); });
  // Set directly instead of by a signal, and after connecting, so that it is certain to be seen by
  // the wait's first check. The start event still appears because the flag is looked at in the
  // wait, not before the call.
  stop_signal = SIGTERM;
  bool ok = true;
  const auto events = events_of([&] { ok = portal.create_session(); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(test::event_names(events), (Names{"portal.create_session.start", "portal.response.aborted_by_signal"}));
  EXPECT_EQ(events[1]["level"], "warn");
  EXPECT_EQ(events[1].size(), 3u);  // ts, level, event: no fields
}

// Each wait that can hang: the step, and its client's event prefix.
struct HangingWait {
  const char* name;
  Json behaviour;
  // Takes no argument: the lambdas refer to the test's client variables and so use whichever
  // client the current round has put there.
  std::function<bool()> step;
  Names events;
};

TEST_F(SessionFakeService, SigtermEndsEveryWaitPromptly) {
  // Optionals, so that one variable can hold a fresh client for each round while the lambdas below
  // keep valid references to it.
  std::optional<PortalClient> portal;
  std::optional<MutterClient> mutter;
  std::uint32_t node_id = 0;
  StartResult result;
  const std::vector<HangingWait> waits = {
      {"CreateSession",
       {{"portal", {{"CreateSession", {{"timing", "never"}}}}}},
       [&] { return portal->create_session(); },
       {"portal.create_session.start", "portal.response.aborted_by_signal"}},
      {"SelectSources",
       {{"portal", {{"SelectSources", {{"timing", "never"}}}}}},
       [&] { return portal->create_session() && portal->select_sources(1, 2, 2, std::nullopt); },
       {"portal.create_session.start", "portal.session.created", "portal.select_sources.start",
        "portal.response.aborted_by_signal"}},
      {"Start",
       {{"portal", {{"Start", {{"timing", "never"}}}}}},
       [&] { return portal->create_session() && portal->start(result); },
       {"portal.create_session.start", "portal.session.created", "portal.start.begin",
        "portal.response.aborted_by_signal"}},
      {"PipeWireStreamAdded",
       {{"mutter", {{"stream_added", {{"timing", "never"}}}}}},
       [&] {
         // Both calls before start() must succeed, as only start() waits for the stream signal.
         // When that wait is aborted, start() adds its own no_node_id event after the one from the
         // wait.
         return mutter->create_session() && mutter->record_monitor("Meta-0", 1, true, 0, 0, 0) &&
                mutter->start(node_id);
       },
       {"mutter.session.created", "mutter.stream.created", "mutter.session.start_ok", "mutter.signal.aborted_by_signal",
        "mutter.start.no_node_id"}},
  };
  for (const HangingWait& wait : waits) {
    SCOPED_TRACE(wait.name);
    // The previous round left SIGTERM in the flag; without this the next wait would end at once,
    // before its own signal was sent.
    test::reset_stop_signal();
    fake().configure(wait.behaviour);
    portal.emplace();
    mutter.emplace();
    events_of([&] {
      ASSERT_TRUE(portal->connect());
      ASSERT_TRUE(mutter->connect());
    });
    bool ok = true;
    Clock::time_point ended;
    // Long enough for the steps before the hanging one to finish. If the signal came during an
    // earlier step, the event list would be shorter than expected.
    constexpr auto kSignalDelay = std::chrono::milliseconds(500);
    // Taken before the thread starts, so the signal can't come earlier than 500 ms after this
    // point. If the wait ends at 690 ms, the check below sees 190 ms.
    const auto began = Clock::now();
    std::thread signaller = sigterm_after(kSignalDelay);
    const auto events = events_of([&] {
      ok = wait.step();
      // Read right after the step, so that joining the thread does not count towards the wait.
      ended = Clock::now();
    });
    signaller.join();
    EXPECT_FALSE(ok);
    // Shows that the handler ran, and so that the signal, not some other failure, ended the wait.
    EXPECT_EQ(stop_signal, SIGTERM);
    EXPECT_EQ(test::event_names(events), wait.events);
    // Each sleep of the wait is at most 200 ms, so the wait ends soon after
    // the signal; the margin is for a loaded machine, far below any timeout.
    EXPECT_LT(ended - began - kSignalDelay, std::chrono::milliseconds(1000));
    // The destructors log events when they close an open session; destroying the clients here
    // keeps those out of the output and leaves nothing open for the next round.
    events_of([&] {
      portal.reset();
      mutter.reset();
    });
  }
}

// --- Mutter ---------------------------------------------------------------

TEST_F(SessionFakeService, MutterHandshakeSendsWhatMutterExpectsAndStopsOnce) {
  // Three monitors are configured but the client reports two connectors, the first being DP-1: the
  // leading entry is passed over.
  fake().configure({{"mutter", {{"monitors", {"", "DP-1", "HDMI-1"}}}}});
  std::uint32_t node_id = 0;
  MutterStreamParameters parameters;
  std::string session;
  std::string stream;
  const auto events = events_of([&] {
    // As with the portal client, the destructor runs within the capture. It sends the single Stop
    // and logs the last event.
    MutterClient mutter;
    ASSERT_TRUE(mutter.connect());
    EXPECT_EQ(mutter.version(), 4);
    ASSERT_TRUE(mutter.create_session());
    session = mutter.session_path();
    EXPECT_EQ(mutter.first_connector(), "DP-1");
    ASSERT_TRUE(mutter.record_monitor("DP-1", 1, true, 10, 1280, 720));
    stream = mutter.stream_path();
    // Returns only after the stream signal has delivered the node id; 77 is the fake's default.
    ASSERT_TRUE(mutter.start(node_id));
    EXPECT_TRUE(mutter.stream_parameters(parameters));
  });
  EXPECT_EQ(test::event_names(events),
            (Names{"mutter.bus.connected", "mutter.version", "mutter.session.created",
                   "mutter.display_config.connectors", "mutter.stream.created", "mutter.session.start_ok",
                   "mutter.pipewire_stream.added", "mutter.stream_parameters", "mutter.session.stopped"}));
  EXPECT_EQ(events[1]["version"], 4);
  EXPECT_EQ(events[2]["session_path"], session);
  EXPECT_EQ(events[3]["count"], 2);
  EXPECT_EQ(events[3]["first"], "DP-1");
  EXPECT_EQ(events[4]["connector"], "DP-1");
  EXPECT_EQ(events[4]["cursor_mode"], 1);
  EXPECT_EQ(events[4]["is_recording"], true);
  EXPECT_EQ(events[4]["modes_fps"], 10);
  EXPECT_EQ(events[4]["modes_width"], 1280);
  EXPECT_EQ(events[4]["modes_height"], 720);
  EXPECT_EQ(events[4]["stream_path"], stream);
  EXPECT_EQ(events[6]["node_id"], 77);
  EXPECT_EQ(events[8]["session_path"], session);
  EXPECT_EQ(node_id, 77u);
  EXPECT_EQ(parameters.width, 1280);
  EXPECT_EQ(parameters.height, 720);
  // This name is the service's answer and differs from the DP-1 that was requested, so it can't be
  // an echo of the request.
  EXPECT_EQ(parameters.output_name, "Meta-0");

  const auto record = fake().calls_named("RecordMonitor");
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["path"], session);
  EXPECT_EQ(record[0]["args"][0], "DP-1");
  const Json& properties = record[0]["args"][1];
  EXPECT_EQ(properties["cursor-mode"], 1);
  EXPECT_EQ(properties["is-recording"], true);
  // Rate and size travel together as one preferred mode: 10, 1280 and 720 become a single entry
  // with refresh-rate 10.0 and size 1280 by 720.
  ASSERT_EQ(properties["modes"].size(), 1u);
  EXPECT_EQ(properties["modes"][0]["size"], Json({1280, 720}));
  EXPECT_EQ(properties["modes"][0]["refresh-rate"], 10.0);
  EXPECT_EQ(properties["modes"][0]["is-preferred"], true);
  const auto create = fake().calls_named("MutterCreateSession");
  ASSERT_EQ(create.size(), 1u);
  const auto stops = fake().calls_named("Stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["path"], session);
}

TEST_F(SessionFakeService, MutterModesOnlyWithAPositiveRateAndSize) {
  // Rate, width and height in that order. One value that is not positive is enough to drop the
  // whole mode, as in {10, 1280, -1}, where rate and width alone would be usable.
  const std::vector<std::array<int, 3>> no_modes = {{0, 0, 0}, {0, 1280, 720}, {10, 0, 720}, {10, 1280, -1}};
  for (const auto& [fps, width, height] : no_modes) {
    // Configuring anew also starts a new call log, on which the count of one RecordMonitor per
    // round depends.
    fake().configure(Json::object());
    MutterClient mutter;
    std::vector<Json> events = events_of([&] {
      ASSERT_TRUE(mutter.connect());
      ASSERT_TRUE(mutter.create_session());
      ASSERT_TRUE(mutter.record_monitor("Meta-0", 1, false, fps, width, height));
    });
    const auto created = events_named(events, "mutter.stream.created");
    ASSERT_EQ(created.size(), 1u);
    // The event gives what was sent, not what was asked for: {10, 0, 720} is logged as three
    // zeros.
    EXPECT_EQ(created[0]["modes_fps"], 0);
    EXPECT_EQ(created[0]["modes_width"], 0);
    EXPECT_EQ(created[0]["modes_height"], 0);
    EXPECT_EQ(created[0]["is_recording"], false);
    const auto record = fake().calls_named("RecordMonitor");
    ASSERT_EQ(record.size(), 1u);
    // Equality with the whole object proves that is-recording and modes are left out, not sent as
    // false or as an empty list.
    EXPECT_EQ(record[0]["args"][1], Json({{"cursor-mode", 1}}));
    events_of([&] { mutter.stop(); });
  }
}

TEST_F(SessionFakeService, MutterUnsignedVersionNegativeSizeAndMissingOutputName) {
  // The version arrives as an unsigned D-Bus integer, which the client must accept as well as the
  // default type. A negative size is clamped for each side on its own: -5 becomes 0 while 600 is
  // kept. A missing output name reads as empty.
  fake().configure(
      {{"mutter", {{"version_type", "u"}, {"parameters", {{"size", {-5, 600}}, {"output-name", nullptr}}}}}});
  MutterClient mutter;
  MutterStreamParameters parameters;
  std::uint32_t node_id = 0;
  int version = 0;
  const auto events = events_of([&] {
    ASSERT_TRUE(mutter.connect());
    version = mutter.version();
    ASSERT_TRUE(mutter.create_session());
    ASSERT_TRUE(mutter.record_monitor("Meta-0", 1, true, 0, 0, 0));
    ASSERT_TRUE(mutter.start(node_id));
    ASSERT_TRUE(mutter.stream_parameters(parameters));
  });
  EXPECT_EQ(version, 4);
  EXPECT_EQ(events_named(events, "mutter.version")[0]["version"], 4);
  EXPECT_EQ(parameters.width, 0);
  EXPECT_EQ(parameters.height, 600);
  EXPECT_EQ(parameters.output_name, "");
  const auto reported = events_named(events, "mutter.stream_parameters");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["width"], 0);
  EXPECT_EQ(reported[0]["height"], 600);
  EXPECT_EQ(reported[0]["output_name"], "");
}

TEST_F(SessionFakeService, MutterStreamNeverAnnounced) {
  fake().configure({{"mutter", {{"stream_added", {{"timing", "never"}}}}}});
  MutterTimeouts timeouts;
  timeouts.stream_ms = 300;
  MutterClient mutter(timeouts);
  events_of([&] {
    ASSERT_TRUE(mutter.connect());
    ASSERT_TRUE(mutter.create_session());
    ASSERT_TRUE(mutter.record_monitor("Meta-0", 1, true, 0, 0, 0));
  });
  // A marker value: start() must write the node id only on success, so 5 has to survive the
  // failure.
  std::uint32_t node_id = 5;
  bool ok = true;
  const auto events = events_of([&] { ok = mutter.start(node_id); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(node_id, 5u);
  // Start itself was answered, hence start_ok comes first; only the signal is missing. The wait
  // logs a timeout and start() then logs the error, both with the 300 ms set above.
  EXPECT_EQ(test::event_names(events),
            (Names{"mutter.session.start_ok", "mutter.signal.timeout", "mutter.start.no_node_id"}));
  EXPECT_EQ(events[1]["timeout_ms"], 300);
  EXPECT_EQ(events[2]["timeout_ms"], 300);
  EXPECT_EQ(events[2]["level"], "error");
}

TEST_F(SessionFakeService, MutterAnnouncementWithoutANodeIdFailsTheStart) {
  // The signal does arrive, but with a string where the node id belongs. It ends the wait all the
  // same: the client reports the unreadable body and fails without waiting for another signal.
  fake().configure({{"mutter", {{"stream_added", {{"body", "s"}}}}}});
  MutterClient mutter;
  events_of([&] {
    ASSERT_TRUE(mutter.connect());
    ASSERT_TRUE(mutter.create_session());
    ASSERT_TRUE(mutter.record_monitor("Meta-0", 1, true, 0, 0, 0));
  });
  std::uint32_t node_id = 5;
  bool ok = true;
  const auto began = Clock::now();
  const auto events = events_of([&] { ok = mutter.start(node_id); });
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));  // ended by the signal, not the timeout
  EXPECT_FALSE(ok);
  EXPECT_EQ(node_id, 5u);
  EXPECT_EQ(test::event_names(events),
            (Names{"mutter.session.start_ok", "mutter.pipewire_stream_added.read_failed", "mutter.start.no_node_id"}));
}

TEST_F(SessionFakeService, MutterStepsWithoutABusOrSession) {
  MutterClient mutter;
  std::uint32_t node_id = 0;
  MutterStreamParameters parameters;
  // Five of these steps fail or do nothing in silence, counting a wrong order as a normal state,
  // so only three events appear... start() checks for a stream, which is why it reports no_stream.
  const auto events = events_of([&] {
    EXPECT_EQ(mutter.version(), 0);
    EXPECT_FALSE(mutter.create_session());
    EXPECT_TRUE(mutter.list_connectors().empty());
    EXPECT_FALSE(mutter.record_monitor("Meta-0", 1, true, 0, 0, 0));
    EXPECT_FALSE(mutter.start(node_id));
    EXPECT_FALSE(mutter.stream_parameters(parameters));
    mutter.stop();
  });
  EXPECT_EQ(test::event_names(events),
            (Names{"mutter.create_session.no_bus", "mutter.record_monitor.no_session", "mutter.start.no_stream"}));
  EXPECT_EQ(fake().calls().size(), 0u);
}

TEST_F(SessionFakeService, MutterInterfaceMissing) {
  fake().configure({{"mutter", {{"screencast", false}}}});
  MutterClient mutter;
  int version = 1;
  const auto events = events_of([&] {
    ASSERT_TRUE(mutter.connect());
    version = mutter.version();
  });
  EXPECT_EQ(version, 0);
  ASSERT_EQ(test::event_names(events), (Names{"mutter.bus.connected", "mutter.version_query_failed"}));
  EXPECT_EQ(events[1]["level"], "warn");
  EXPECT_EQ(events[1]["dbus_error"], "org.freedesktop.DBus.Error.UnknownProperty");
}

// --- probe mode and the mutter-probe self-test, in process ----------------

struct ProbeCase {
  const char* name;
  const char* session_type;  // nullptr: unset
  Json behaviour;
  // Exit status that the program would return; taken in process through exit_code().
  int status;
  Names events;
};

class SessionProbeInProcess : public SessionFakeService, public testing::WithParamInterface<ProbeCase> {};

TEST_P(SessionProbeInProcess, StatusAndEvents) {
  const ProbeCase& c = GetParam();
  fake().configure(c.behaviour);
  // The variable is set or removed for each case, as the machine running the tests may itself have
  // a Wayland or X11 session.
  if (c.session_type) {
    setenv("XDG_SESSION_TYPE", c.session_type, 1);
  } else {
    unsetenv("XDG_SESSION_TYPE");
  }
  int status = -1;
  const auto events = events_of([&] { status = exit_code(run_probe(CliOptions{})); });
  // Removed before the checks, so that an ASSERT that returns early can't leave it behind for
  // later tests.
  unsetenv("XDG_SESSION_TYPE");
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(test::event_names(events), c.events);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["version"], "0.0.1");
  // An unset variable is reported as an empty value, so the event alone does not tell unset from
  // empty.
  EXPECT_EQ(events[1]["value"], c.session_type ? c.session_type : "");
  for (const Json& event : events_named(events, "probe.not_wayland")) {
    EXPECT_EQ(event["session_type"], c.session_type ? c.session_type : "");
    EXPECT_EQ(event["hint"], "this helper is for Wayland sessions only; X11 uses x11grab path");
    EXPECT_EQ(fake().calls().size(), 0u);  // no D-Bus traffic at all
  }
  for (const Json& event : events_named(events, "probe.ok")) {
    EXPECT_EQ(event["screencast_version"], 4);
    // The probe closes the very session it created. at(0) throws if no close was logged, which
    // makes the test fail instead of reading past the end.
    EXPECT_EQ(event["session_handle"], events_named(events, "portal.session.closed").at(0)["session_handle"]);
  }
}

// Both events are logged before the session type is judged, so the refused cases begin with them
// too.
const Names kProbeStart = {"probe.start", "probe.session_type"};

Names probe_events(std::initializer_list<const char*> tail) {
  // A copy, so that adding a case's own events does not change the shared start.
  Names names = kProbeStart;
  names.insert(names.end(), tail.begin(), tail.end());
  return names;
}

// The session type is compared exactly: "Wayland" with a capital is refused just like x11 or an
// unset variable. The refusals give status 2, and the event lists show how far the probe got:
// before the bus, after the version query, or after CreateSession.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionProbeInProcess,
    testing::Values(
        ProbeCase{"Passes", "wayland", Json::object(), 0,
                  probe_events({"portal.bus.connected", "portal.screencast.version", "portal.create_session.start",
                                "portal.session.created", "probe.ok", "portal.session.closed"})},
        ProbeCase{"SessionTypeUnset", nullptr, Json::object(), 2, probe_events({"probe.not_wayland"})},
        ProbeCase{"SessionTypeX11", "x11", Json::object(), 2, probe_events({"probe.not_wayland"})},
        ProbeCase{"SessionTypeInCapitals", "Wayland", Json::object(), 2, probe_events({"probe.not_wayland"})},
        ProbeCase{"NoScreenCast",
                  "wayland",
                  {{"portal", {{"screencast", false}}}},
                  2,
                  probe_events({"portal.bus.connected", "portal.screencast.version_query_failed",
                                "probe.no_screencast_interface"})},
        ProbeCase{"CreateSessionRefused",
                  "wayland",
                  {{"portal", {{"CreateSession", {{"code", 2}}}}}},
                  2,
                  probe_events({"portal.bus.connected", "portal.screencast.version", "portal.create_session.start",
                                "portal.create_session.response_error", "probe.create_session_failed"})}),
    [](const testing::TestParamInfo<ProbeCase>& param) { return std::string(param.param.name); });

TEST_F(SessionFakeService, MutterProbeSelfTest) {
  struct Case {
    Json behaviour;
    int status;
    Names events;
    std::uint32_t count;
    const char* first;
  };
  // Having no connectors is only a warning and the self-test still passes with status 0, whereas a
  // missing interface gives 5. In that last case count and first are never compared, because no
  // passed event is logged, so its nullptr is not used.
  const std::vector<Case> cases = {
      {Json::object(),
       0,
       {"mutter.bus.connected", "mutter.version", "mutter.session.created", "mutter.display_config.connectors",
        "self_test.mutter_probe.passed", "mutter.session.stopped"},
       1,
       "Meta-0"},
      {{{"mutter", {{"monitors", Json::array()}}}},
       0,
       {"mutter.bus.connected", "mutter.version", "mutter.session.created", "mutter.display_config.connectors",
        "self_test.mutter.no_connectors", "self_test.mutter_probe.passed", "mutter.session.stopped"},
       0,
       ""},
      {{{"mutter", {{"screencast", false}}}},
       5,
       {"mutter.bus.connected", "mutter.version_query_failed", "self_test.mutter.no_interface"},
       0,
       nullptr},
  };
  for (const Case& c : cases) {
    // These cases have no name, so the configured behaviour itself labels a failure.
    SCOPED_TRACE(c.behaviour.dump());
    fake().configure(c.behaviour);
    int status = -1;
    const auto events = events_of([&] { status = exit_code(run_mutter_probe_self_test()); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(test::event_names(events), c.events);
    for (const Json& event : events_named(events, "self_test.mutter_probe.passed")) {
      EXPECT_EQ(event["version"], 4);
      EXPECT_EQ(event["session_path"], events_named(events, "mutter.session.created").at(0)["session_path"]);
      EXPECT_EQ(event["connector_count"], c.count);
      EXPECT_EQ(event["first_connector"], c.first);
    }
    for (const Json& event : events_named(events, "self_test.mutter.no_connectors")) {
      EXPECT_EQ(event["level"], "warn");
      EXPECT_EQ(event["hint"], "DisplayConfig returned 0 monitors — headless session?");
    }
    for (const Json& event : events_named(events, "self_test.mutter.no_interface")) {
      EXPECT_EQ(event["hint"], "org.gnome.Mutter.ScreenCast not present — not GNOME?");
    }
    // Without the interface the self-test ends before a session exists, so there is nothing to
    // stop. In the passing cases the one session is stopped once.
    EXPECT_EQ(fake().calls_named("Stop").size(), c.status == 0 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zel

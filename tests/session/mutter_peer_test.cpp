// Against a real headless Mutter started by the harness: the mutter-probe
// self-test, and the capture run's Mutter steps down to a PipeWire node.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "session/mutter_client.h"
#include "tests/session/pipewire_registry.h"
#include "tests/session/session_test_support.h"
#include "tests/support/captured_events.h"

namespace zel {
namespace {

using test::events_named;
using test::events_of;
using test::Json;
using Names = std::vector<std::string>;

// Session.Stop straight on the bus; false when Mutter refused it.
bool stop_session_again(const std::string& session_path, std::string& error_name) {
  sd_bus* bus = nullptr;
  // The connection is separate from the client's own, so the Stop reaches Mutter even after that
  // client is gone. If the bus can't be opened, error_name stays untouched; the caller's empty
  // string then fails its check for UnknownMethod, so a missing bus can't pass for a refusal.
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(bus, "org.gnome.Mutter.ScreenCast", session_path.c_str(),
                                   "org.gnome.Mutter.ScreenCast.Session", "Stop", &error, nullptr, "");
  // The name belongs to the sd_bus_error, so it is copied before the free below. It is null when
  // the call succeeded, which gives an empty string.
  error_name = error.name ? error.name : "";
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

TEST(SessionMutterPeer, RunsUnderTheMutterStack) { ASSERT_STREQ(std::getenv("ZEL_HARNESS_STACK"), "mutter"); }

TEST(SessionMutterPeer, MutterProbeSelfTestPasses) {
  const test::ProgramRun run = test::run_program({"--self-test", "mutter-probe"});
  SCOPED_TRACE(run.stderr_text);
  EXPECT_EQ(run.status, 0);
  const auto passed = events_named(run.events, "self_test.mutter_probe.passed");
  // An ASSERT, because passed[0] is indexed right after; an empty list would otherwise be read out
  // of range.
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0]["version"], 4);
  const std::string session = passed[0]["session_path"];
  // rfind with position 0 can match only at the very start, so 0 means the path begins with this
  // prefix; anything else gives npos.
  EXPECT_EQ(session.rfind("/org/gnome/Mutter/ScreenCast/Session/", 0), 0u) << session;
  EXPECT_EQ(passed[0]["connector_count"], 1);
  EXPECT_EQ(passed[0]["first_connector"], "Meta-0");
  const auto stopped = events_named(run.events, "mutter.session.stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["session_path"], session);
}

// Walks connect, create_session, first_connector, record_monitor, start and stream_parameters in
// order, then checks the node from a second PipeWire connection while the session is open and
// again after it has ended.
TEST(SessionMutterPeer, RecordedMonitorBecomesAPipeWireNodeAndStopsOnce) {
  auto mutter = std::make_unique<MutterClient>();
  std::uint32_t node_id = 0;
  MutterStreamParameters parameters;
  // An ASSERT that fails in the lambda leaves only the lambda. The checks after it still run, and
  // the event list then shows how far the steps came.
  const auto events = events_of([&] {
    ASSERT_TRUE(mutter->connect());
    ASSERT_EQ(mutter->version(), 4);
    ASSERT_TRUE(mutter->create_session());
    const std::optional<std::string> connector = mutter->first_connector();
    // Also guards the dereference below: an empty optional doesn't equal "Meta-0".
    ASSERT_EQ(connector, "Meta-0");
    const MutterModeRequest mode = mutter_mode_request(false, 10, 1280, 720);
    ASSERT_TRUE(mutter->record_monitor(*connector, kMutterCursorEmbedded, true, mode.fps, mode.width, mode.height));
    ASSERT_TRUE(mutter->start(node_id));
    ASSERT_TRUE(mutter->stream_parameters(parameters));
  });
  EXPECT_EQ(test::event_names(events),
            (Names{"mutter.bus.connected", "mutter.version", "mutter.session.created",
                   "mutter.display_config.connectors", "mutter.stream.created", "mutter.session.start_ok",
                   "mutter.pipewire_stream.added", "mutter.stream_parameters"}));
  // node_id began as 0, so another value shows that start() filled it in.
  EXPECT_NE(node_id, 0u);
  EXPECT_EQ(parameters.width, 1280);
  EXPECT_EQ(parameters.height, 720);
  EXPECT_EQ(parameters.output_name, "Meta-0");
  const auto reported = events_named(events, "mutter.stream_parameters");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["width"], 1280);
  EXPECT_EQ(reported[0]["height"], 720);
  EXPECT_EQ(reported[0]["output_name"], "Meta-0");

  // The node is on the user's default daemon, where the consumer looks.
  const test::RegistryView view = test::pipewire_nodes(-1);
  EXPECT_EQ(view.error, "");
  EXPECT_EQ(view.node_ids.count(node_id), 1u) << "node " << node_id << " not in the registry";

  // Copied now, since the client that knows the path is destroyed on the next line.
  const std::string session = mutter->session_path();
  // Destroying the client is what ends the session, and it must report that exactly once.
  const auto stopped = events_of([&] { mutter.reset(); });
  EXPECT_EQ(test::event_names(stopped), (Names{"mutter.session.stopped"}));
  // Mutter has forgotten the session: a second Stop is refused.
  std::string error_name;
  EXPECT_FALSE(stop_session_again(session, error_name));
  EXPECT_EQ(error_name, "org.freedesktop.DBus.Error.UnknownMethod");
  const test::RegistryView after = test::pipewire_nodes(-1);
  EXPECT_EQ(after.node_ids.count(node_id), 0u) << "node " << node_id << " outlived its session";
}

}  // namespace
}  // namespace zel

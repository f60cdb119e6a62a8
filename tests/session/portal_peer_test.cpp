// Against the real desktop portal (headless sway with xdg-desktop-portal-wlr,
// started by the harness): the probe, the whole handshake with a PipeWire
// remote that PipeWire accepts, and a restore token that a later client
// offers back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "session/portal_client.h"
#include "tests/session/pipewire_registry.h"
#include "tests/session/session_test_support.h"
#include "tests/support/captured_events.h"

namespace zel {
namespace {

using test::events_named;
using test::events_of;
using test::Json;
using Names = std::vector<std::string>;

TEST(SessionPortalPeer, RunsUnderThePortalStack) { ASSERT_STREQ(std::getenv("ZEL_HARNESS_STACK"), "portal"); }

TEST(SessionPortalPeer, ProbeOnlyPassesAndClosesItsSession) {
  const test::ProgramRun run = test::run_program({"--probe-only"});
  SCOPED_TRACE(run.stderr_text);
  EXPECT_EQ(run.status, 0);
  const auto ok = events_named(run.events, "probe.ok");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["screencast_version"], 4);
  const std::string session = ok[0]["session_handle"];
  // Position 0 makes this a prefix test: a handle that only contains the path further on fails.
  EXPECT_EQ(session.rfind("/org/freedesktop/portal/desktop/session/", 0), 0u) << session;
  const auto closed = events_named(run.events, "portal.session.closed");
  ASSERT_EQ(closed.size(), 1u);
  // The closed session must be the one the probe opened, not just any session.
  EXPECT_EQ(closed[0]["session_handle"], session);
  // The portal answered on the predicted paths.
  EXPECT_TRUE(events_named(run.events, "portal.create_session.path_mismatch").empty());
  EXPECT_TRUE(events_named(run.events, "portal.create_session.session_handle_missing").empty());
}

// The portal stack has a session bus but no Mutter on it, so the self-test has to end with its own
// status 5 and a single event saying why.
TEST(SessionPortalPeer, MutterProbeFindsNoMutterHere) {
  const test::ProgramRun run = test::run_program({"--self-test", "mutter-probe"});
  SCOPED_TRACE(run.stderr_text);
  EXPECT_EQ(run.status, 5);
  const auto failed = events_named(run.events, "self_test.mutter.no_interface");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["hint"], "org.gnome.Mutter.ScreenCast not present — not GNOME?");
}

// Holds the client along with its results: the session lasts as long as portal does, so a test can
// look for the node after handshake() has returned and then end the session with portal.reset().
struct Handshake {
  std::unique_ptr<PortalClient> portal = std::make_unique<PortalClient>();
  bool ok = false;
  StartResult result;
  UniqueFd fd;
  std::vector<Json> events;
};

// The capture run's portal steps, offering `token`.
Handshake handshake(const std::optional<std::string>& token) {
  Handshake h;
  PortalClient& portal = *h.portal;
  // The steps sit in a lambda because ASSERT needs a function returning void. A failed step leaves
  // the lambda early with ok still false, so callers must check ok before they use result or fd.
  h.events = events_of([&] {
    ASSERT_TRUE(portal.connect());
    ASSERT_EQ(portal.screencast_version(), 4u);
    ASSERT_TRUE(portal.create_session());
    ASSERT_TRUE(portal.select_sources(kPortalSourceMonitor, kPortalCursorEmbedded, kPortalPersistUntilRevoked, token));
    ASSERT_TRUE(portal.start(h.result));
    // A start that succeeds without a stream is no use to a consumer, so the handshake stops here,
    // before asking for the remote.
    ASSERT_FALSE(h.result.streams.empty());
    h.fd = portal.open_pipewire_remote();
    h.ok = static_cast<bool>(h.fd);
  });
  return h;
}

TEST(SessionPortalPeer, HandshakeGivesARemoteThatPipeWireAcceptsAndATokenThatRestores) {
  // A first run: no permission of an earlier one.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // Checked first, since a std::string can't be built from a null pointer.
  ASSERT_NE(data_home, nullptr);
  // Without this, a permission left from an earlier run could make the first handshake something
  // other than a first one. A missing path is no error for remove_all.
  std::filesystem::remove_all(std::string(data_home) + "/flatpak/db/screencast");

  Handshake first = handshake(std::nullopt);
  ASSERT_TRUE(first.ok);
  ASSERT_EQ(first.result.streams.size(), 1u);
  const PortalStream stream = first.result.streams[0];
  EXPECT_NE(stream.node_id, 0u);
  EXPECT_EQ(stream.width, 1280);
  EXPECT_EQ(stream.height, 720);
  ASSERT_TRUE(first.result.restore_token.has_value());
  EXPECT_FALSE(first.result.restore_token->empty());
  EXPECT_EQ(events_named(first.events, "portal.start.done").at(0)["has_restore_token"], true);

  // 0, 1 and 2 are the standard streams; the remote must be a descriptor of its own.
  ASSERT_GE(first.fd.get(), 3);
  // Close-on-exec keeps the remote from leaking into programs this process starts.
  EXPECT_TRUE(fcntl(first.fd.get(), F_GETFD) & FD_CLOEXEC);
  // release() gives up ownership because pipewire_nodes() takes the descriptor over; keeping it
  // here too would close it twice. The portal client is still alive, so the node must be listed.
  const test::RegistryView view = test::pipewire_nodes(first.fd.release());
  EXPECT_TRUE(view.connected) << view.error;
  EXPECT_EQ(view.error, "");
  EXPECT_EQ(view.node_ids.count(stream.node_id), 1u) << "node " << stream.node_id << " not in the registry";
  const auto closed = events_of([&] { first.portal.reset(); });
  EXPECT_EQ(test::event_names(closed), (Names{"portal.session.closed"}));

  // The first session is closed by now, so only the token links this new client to the earlier
  // permission.
  Handshake second = handshake(first.result.restore_token);
  ASSERT_TRUE(second.ok);
  ASSERT_EQ(second.result.streams.size(), 1u);
  EXPECT_EQ(second.result.streams[0].width, stream.width);
  EXPECT_EQ(second.result.streams[0].height, stream.height);
  ASSERT_TRUE(second.result.restore_token.has_value());
  // The portal hands back the same token, so one stored by a client still holds after being used.
  EXPECT_EQ(second.result.restore_token, first.result.restore_token);
  EXPECT_EQ(events_named(second.events, "portal.select_sources.start").at(0)["has_restore_token"], true);
  // The node is looked up by the second session's own id; only the size is compared with the first
  // stream.
  const test::RegistryView second_view = test::pipewire_nodes(second.fd.release());
  EXPECT_EQ(second_view.node_ids.count(second.result.streams[0].node_id), 1u) << second_view.error;
  events_of([&] { second.portal.reset(); });
}

}  // namespace
}  // namespace zel

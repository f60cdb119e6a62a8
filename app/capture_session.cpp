/*
 * Negotiates a screen cast with the desktop and hands back the PipeWire node to read, over one of
 * two backends. resolve_backend picks the backend; the caller then creates the matching client and
 * passes it to mutter_handshake or portal_handshake. Both run their steps strictly in order, since
 * each builds on the session the earlier ones set up, and the first required step that fails logs
 * its own event and returns nullopt. The client stays with the caller, which later asks it whether
 * the session was closed.
 */
#include "app/capture_session.h"

#include <string>

#include "log/event_log.h"
#include "token/restore_token_store.h"

namespace zel {

// An explicit request wins unchecked: portal asked for on GNOME stays portal. Only auto_detect
// looks at the compositor, and anything not recognised as GNOME gets the portal.
Backend resolve_backend(Backend requested, const CompositorInfo& compositor) {
  if (requested != Backend::auto_detect) return requested;
  return compositor.type == Compositor::gnome ? Backend::mutter : Backend::portal;
}

// Leaves pipewire_fd unset in the result, which makes start_stream connect to the default PipeWire
// instance instead of a descriptor.
std::optional<StreamSource> mutter_handshake(MutterClient& mutter, const CliOptions& options) {
  if (!mutter.connect()) {
    log_event(LogLevel::error, "capture.mutter.bus_connect_failed");
    return std::nullopt;
  }
  const int version = mutter.version();
  if (version == 0) {
    log_event(LogLevel::error, "capture.mutter.no_interface", {{"hint", "org.gnome.Mutter.ScreenCast not present"}});
    return std::nullopt;
  }
  log_event(LogLevel::info, "capture.mutter.version", {{"version", version}});
  if (!mutter.create_session()) {
    log_event(LogLevel::error, "capture.mutter.create_session_failed");
    return std::nullopt;
  }
  // Watched from now on: a Closed during the rest of the handshake is kept
  // and ends the run at the main loop's first look.
  (void)mutter.watch_session_closed();
  // Only one monitor is recorded, the first one reported; the command line has no say in it here.
  const std::optional<std::string> connector = mutter.first_connector();
  if (!connector) {
    log_event(LogLevel::error, "capture.mutter.no_connectors", {{"hint", "DisplayConfig returned 0 monitors"}});
    return std::nullopt;
  }
  const MutterModeRequest mode =
      mutter_mode_request(mutter_modes_enabled(), options.fps, options.width, options.height);
  if (!mutter.record_monitor(*connector, kMutterCursorEmbedded, true, mode.fps, mode.width, mode.height)) {
    log_event(LogLevel::error, "capture.mutter.record_monitor_failed");
    return std::nullopt;
  }
  StreamSource source;
  if (!mutter.start(source.node_id)) {
    log_event(LogLevel::error, "capture.mutter.start_failed");
    return std::nullopt;
  }
  // Used for the log alone, so a failure here does not end the handshake.
  MutterStreamParameters parameters;
  if (mutter.stream_parameters(parameters)) {
    log_event(LogLevel::info, "capture.mutter.stream_params",
              {{"size_w", static_cast<std::uint32_t>(parameters.width)},
               {"size_h", static_cast<std::uint32_t>(parameters.height)},
               {"output", parameters.output_name}});
  }
  log_event(LogLevel::info, "capture.handshake_done",
            {{"backend", "mutter"},
             {"node_id", source.node_id},
             {"session_path", mutter.session_path()},
             {"stream_path", mutter.stream_path()}});
  return source;
}

// Unlike the Mutter path, the result carries a PipeWire descriptor, and the node id has to be used
// on that connection.
std::optional<StreamSource> portal_handshake(PortalClient& portal, const CliOptions& options,
                                             const CompositorInfo& compositor) {
  if (!portal.connect()) {
    log_event(LogLevel::error, "capture.bus_connect_failed");
    return std::nullopt;
  }
  const std::uint32_t version = portal.screencast_version();
  if (version == 0) {
    log_event(LogLevel::error, "capture.no_screencast_interface");
    return std::nullopt;
  }
  log_event(LogLevel::info, "capture.screencast_version", {{"version", static_cast<std::int64_t>(version)}});
  if (!portal.create_session()) {
    log_event(LogLevel::error, "capture.create_session_failed");
    return std::nullopt;
  }
  (void)portal.watch_session_closed();

  const RestoreTokenStore token_store;
  // Both stay empty without a token file. An empty offered_token still goes to select_sources, and
  // an empty token_path also rules out saving later.
  std::optional<std::string> token_path;
  std::optional<std::string> offered_token;
  if (options.restore_token_file && !options.restore_token_file->empty()) {
    token_path = *options.restore_token_file;
    offered_token = token_store.load(*token_path);
  }
  if (!portal.select_sources(kPortalSourceMonitor, kPortalCursorEmbedded, kPortalPersistUntilRevoked, offered_token)) {
    log_event(LogLevel::error, "capture.select_sources_failed");
    return std::nullopt;
  }
  StartResult result;
  if (!portal.start(result)) {
    // Response code 1 is the user's "no" in the source dialog; anything else
    // (another code, no Response at all) is a failure to retry or report.
    LogFields fields = {{"reason", portal.refused_code() == 1u ? "cancelled" : "failed"}};
    // The code is optional: with none, the comparison above is false, so the reason is "failed"
    // and this field is left out. A code of 2 gives "failed" with response_code 2.
    if (portal.refused_code()) fields["response_code"] = *portal.refused_code();
    log_event(LogLevel::error, "capture.start_failed", fields);
    return std::nullopt;
  }
  if (result.streams.empty()) {
    log_event(LogLevel::error, "capture.no_streams_returned");
    return std::nullopt;
  }
  StreamSource source;
  source.pipewire_fd = portal.open_pipewire_remote();
  if (!source.pipewire_fd) {
    log_event(LogLevel::error, "capture.open_pipewire_remote_failed");
    return std::nullopt;
  }
  // Safe to take the front because an empty list returned above. Further streams are ignored and
  // show up only in streams_count.
  source.node_id = result.streams.front().node_id;
  log_event(LogLevel::info, "capture.handshake_done",
            {{"backend", "portal"},
             {"pipewire_fd", source.pipewire_fd.get()},
             {"node_id", source.node_id},
             {"streams_count", static_cast<std::uint64_t>(result.streams.size())},
             {"has_restore_token", result.restore_token.has_value()}});

  // Comes last, so a handshake that failed earlier saves nothing. The result of the save is
  // ignored: the stream is already usable, and a token that could not be stored must not stop the
  // capture.
  if (token_path && result.restore_token) {
    // Gates saving only; a token already in the file was offered above whatever the compositor.
    if (compositor.restore_token_persist_supported) {
      (void)token_store.save(*token_path, *result.restore_token, compositor_name(compositor.type));
    } else {
      log_event(LogLevel::warn, "restore_token.skip_save_compositor_unsupported",
                {{"compositor", compositor_name(compositor.type)},
                 {"reason", "compositor has known broken restore_token persistence"}});
    }
  }
  return source;
}

}  // namespace zel

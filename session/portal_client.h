// A screen-cast session through the desktop portal's ScreenCast interface
// (org.freedesktop.portal.Desktop on the session bus). Calls run one after
// another on the calling thread; each asynchronous Request is awaited through
// its Response signal. Every step reports itself as an event; failures come
// back as plain results and never as exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "session/bus_plumbing.h"
#include "session/portal_replies.h"

namespace zel {

// Source types, cursor modes and persist modes of SelectSources.
inline constexpr std::uint32_t kPortalSourceMonitor = 1;
inline constexpr std::uint32_t kPortalCursorEmbedded = 2;
inline constexpr std::uint32_t kPortalPersistUntilRevoked = 2;

// How long the client waits for the portal. The defaults are what a capture
// run needs; tests pass short ones to reach a timeout without sitting it out.
struct PortalTimeouts {
  // Calls built message by message: CreateSession, SelectSources, Start and
  // OpenPipeWireRemote.
  std::uint64_t method_call_usec = kMethodCallTimeoutUsec;
  // The CreateSession Response.
  int create_session_ms = 15000;
  // The SelectSources and Start Responses: the user may be working through
  // the source dialog.
  int interactive_ms = 300000;
};

class PortalClient {
 public:
  explicit PortalClient(const PortalTimeouts& timeouts = {});
  // Closes an open session, then flushes and closes the bus.
  ~PortalClient();
  PortalClient(const PortalClient&) = delete;
  PortalClient& operator=(const PortalClient&) = delete;

  // Opens the user's session bus once; true when connected.
  bool connect();

  // The ScreenCast interface version; 0 without a bus, on a failed read or
  // when the property is not a "u".
  std::uint32_t screencast_version();

  // True when a session is open (session_handle() set).
  bool create_session();

  // True when the portal answered with response code 0. `persist_mode` 0
  // sends no "persist_mode"; an empty or absent token sends no "restore_token".
  bool select_sources(std::uint32_t types, std::uint32_t cursor_mode, std::uint32_t persist_mode,
                      const std::optional<std::string>& restore_token);

  // True on response code 0; `result` then holds the streams (maybe none) and
  // the restore token if the portal sent one. On false the result is empty
  // or, without a session, untouched.
  bool start(StartResult& result);

  // A new close-on-exec descriptor (>= 3) of the session's PipeWire remote;
  // empty on failure.
  UniqueFd open_pipewire_remote();

  // Watches the open session for the portal's Closed signal (the desktop
  // ended the screen cast); false when there is no session or the match
  // could not be added (portal.session.closed_watch_failed).
  bool watch_session_closed();
  // Dispatches queued bus messages without waiting; true once the portal
  // closed the session. The session is then gone: nothing is left to close.
  bool session_closed();

  // Closes the open session, if any; afterwards session_handle() is empty. A
  // session the portal has closed already is only forgotten.
  void close_session();

  // The non-zero response code of the last CreateSession, SelectSources or
  // Start, when its Response came and refused; empty when it succeeded or
  // no Response came (a timeout, a signal, a failed call).
  const std::optional<std::uint32_t>& refused_code() const noexcept { return refused_code_; }

  const std::string& sender_munged() const noexcept { return sender_munged_; }
  const std::string& session_handle() const noexcept { return session_handle_; }
  const std::string& create_token() const noexcept { return create_token_; }
  const std::string& session_token() const noexcept { return session_token_; }

  // Predicted object paths for a handle token of this connection.
  std::string request_path_for(const std::string& token) const;
  std::string session_path_for(const std::string& token) const;

 private:
  // Arms `pending` for the Response of the Request at `request_path`; call it
  // before the method call whose Request it waits for.
  bool subscribe_response(const std::string& request_path, PendingSignal& pending, ResultsReader reader);
  static int on_response(sd_bus_message* message, void* userdata, sd_bus_error* error);

  PortalTimeouts timeouts_;
  BusPtr bus_;
  std::string sender_munged_;
  std::string session_handle_;
  std::string create_token_;
  std::string session_token_;
  // The portal's connection, which alone may close the session.
  std::string session_owner_;
  SessionClosedWatch closed_watch_;
  std::optional<std::uint32_t> refused_code_;
};

}  // namespace zel

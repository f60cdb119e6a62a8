// A screen-cast session through GNOME's own org.gnome.Mutter.ScreenCast
// service: no dialog and no restore token. The stream it announces is read
// from the user's default PipeWire daemon. Calls run on the calling thread;
// every step reports itself as an event, failures come back as plain results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/bus_plumbing.h"
#include "session/mutter_replies.h"

namespace zel {

// Cursor mode of RecordMonitor: the cursor drawn into the frames.
inline constexpr std::uint32_t kMutterCursorEmbedded = 1;
// How long a capture run waits for the stream to be announced.
inline constexpr int kMutterStreamTimeoutMs = 15000;

// How long the client waits for Mutter. The defaults are what a capture run
// needs; tests pass short ones to reach a timeout without sitting it out.
struct MutterTimeouts {
  // CreateSession and RecordMonitor.
  std::uint64_t method_call_usec = kMethodCallTimeoutUsec;
  // The PipeWireStreamAdded announcement after Session.Start.
  int stream_ms = kMutterStreamTimeoutMs;
};

// The mode that RecordMonitor asks for; all zero means none.
struct MutterModeRequest {
  int fps = 0;
  int width = 0;
  int height = 0;
};

// The capture options' rate and size when `modes_enabled`, else zeros.
MutterModeRequest mutter_mode_request(bool modes_enabled, int fps, int width, int height) noexcept;
// QUORVAN_MUTTER_MODES_ENABLE as a switch, read once per process.
bool mutter_modes_enabled() noexcept;

class MutterClient {
 public:
  explicit MutterClient(const MutterTimeouts& timeouts = {});
  // Stops a session that exists, then flushes and closes the bus.
  ~MutterClient();
  MutterClient(const MutterClient&) = delete;
  MutterClient& operator=(const MutterClient&) = delete;

  // Opens the user's session bus once; true when connected.
  bool connect();

  // The service's "Version" property ("i", or "u" taken as int); 0 when it
  // could not be read.
  int version();

  // True when session_path() is set.
  bool create_session();

  // Connector names of the monitors in the service's order; empty on failure.
  std::vector<std::string> list_connectors();
  std::optional<std::string> first_connector();

  // Records `connector`. A mode is requested only when fps, width and height
  // are all positive. True when stream_path() is set.
  bool record_monitor(const std::string& connector, std::uint32_t cursor_mode, bool is_recording, int fps, int width,
                      int height);

  // Starts the session and waits up to the stream timeout for the PipeWire
  // node of the stream; true when `node_id` has been stored.
  bool start(std::uint32_t& node_id);

  // True when the stream's Parameters property was read into `out`.
  bool stream_parameters(MutterStreamParameters& out);

  // Watches the session for Mutter's Closed signal (the desktop ended the
  // screen cast); false when there is no session or the match could not be
  // added (mutter.session.closed_watch_failed).
  bool watch_session_closed();
  // Dispatches queued bus messages without waiting; true once Mutter closed
  // the session. The session is then gone: stop() sends nothing.
  bool session_closed();

  // Stops the session, if any; afterwards both paths are empty.
  void stop();

  const std::string& session_path() const noexcept { return session_path_; }
  const std::string& stream_path() const noexcept { return stream_path_; }

 private:
  static int on_stream_added(sd_bus_message* message, void* userdata, sd_bus_error* error);

  MutterTimeouts timeouts_;
  BusPtr bus_;
  std::string session_path_;
  std::string stream_path_;
  // Mutter's connection, which alone may close the session.
  std::string session_owner_;
  SessionClosedWatch closed_watch_;
};

}  // namespace zel

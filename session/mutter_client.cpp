/*
 * Drives a GNOME screen cast through blocking D-Bus calls to Mutter. The steps build on each
 * other: connect opens the bus, create_session stores the session path, record_monitor needs that
 * path and stores the stream path, and start needs both and yields the PipeWire node id. The
 * stored paths double as the state of the client, so a step whose predecessor has not succeeded
 * finds an empty path and fails without calling Mutter. Replies are decoded by separate reader
 * functions, and the stream announcement reaches start through a PendingSignal filled by a
 * callback. stop and session_closed clear the paths, which ends the sequence.
 */
#include "session/mutter_client.h"

#include <cstring>

#include "base/environment.h"

namespace zel {
namespace {

// Only the ScreenCast and DisplayConfig objects have paths known in advance. The paths of sessions
// and streams come from Mutter's replies and are kept in the client.
constexpr const char* kScreenCastService = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastObject = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScreenCastInterface = "org.gnome.Mutter.ScreenCast";
constexpr const char* kSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// list_connectors passes this string both as the bus name and as the interface name, because the
// two are spelled the same.
constexpr const char* kDisplayConfigService = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigObject = "/org/gnome/Mutter/DisplayConfig";

// Sends a prepared message and hands the answer over to `reply`. On failure `raw` stays null, so
// `reply` ends up empty and the caller has to check the result before reading it.
int call(sd_bus* bus, std::uint64_t timeout_usec, sd_bus_message* message, BusError& error, MessagePtr& reply) {
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_call(bus, message, timeout_usec, error.get(), &raw);
  reply.reset(raw);
  return r;
}

// RecordMonitor's "modes": one preferred mode of the given size and rate.
int append_modes(sd_bus_message* m, int fps, int width, int height) {
  // The value is nested too deeply for one append, so four containers are opened by hand: the
  // dictionary entry, its variant, the list of modes and the one mode. For 1920, 1080 and 60 that
  // mode holds size (1920, 1080), refresh-rate 60.0 and is-preferred true. Each step runs only
  // while r is not negative, so the first error is the one returned.
  int r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "modes");
  if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "aa{sv}");
  if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "a{sv}");
  if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r >= 0) {
    r = sd_bus_message_append(m, "{sv}", "size", "(uu)", static_cast<std::uint32_t>(width),
                              static_cast<std::uint32_t>(height));
  }
  // The cast matters: the value travels as a variadic argument, where "d" reads a double and an
  // int would not be converted.
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "refresh-rate", "d", static_cast<double>(fps));
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "is-preferred", "b", 1);
  // Closes the four containers opened above, innermost first. The count has to change together
  // with the nesting.
  for (int level = 0; level < 4 && r >= 0; ++level) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace

MutterModeRequest mutter_mode_request(bool modes_enabled, int fps, int width, int height) noexcept {
  if (!modes_enabled) return {};
  return {fps, width, height};
}

bool mutter_modes_enabled() noexcept {
  static const bool enabled = env_switch("QUORVAN_MUTTER_MODES_ENABLE");
  return enabled;
}

MutterClient::MutterClient(const MutterTimeouts& timeouts) : timeouts_(timeouts) {}

// Members are destroyed after this body, so bus_ is still open when stop sends its call.
MutterClient::~MutterClient() { stop(); }

bool MutterClient::connect() {
  // A repeated call keeps the existing connection, and with it any session that was created over
  // it.
  if (bus_) return true;
  sd_bus* raw = nullptr;
  const int r = sd_bus_open_user(&raw);
  if (r < 0) {
    log_event(LogLevel::error, "mutter.bus.open_failed", {{"errno", -r}, {"strerror", std::strerror(-r)}});
    return false;
  }
  bus_.reset(raw);
  // The name is used only for the log, so a failed lookup is not a failed connect and is logged as
  // an empty name.
  const char* unique_name = nullptr;
  (void)sd_bus_get_unique_name(bus_.get(), &unique_name);
  log_event(LogLevel::info, "mutter.bus.connected", {{"unique_name", unique_name ? unique_name : ""}});
  return true;
}

int MutterClient::version() {
  if (!bus_) return 0;
  BusError error;
  sd_bus_message* raw = nullptr;
  // sd_bus_call_method takes no timeout, so this call waits for the default of the bus and not for
  // method_call_usec.
  const int r = sd_bus_call_method(bus_.get(), kScreenCastService, kScreenCastObject, kPropertiesInterface, "Get",
                                   error.get(), &raw, "ss", kScreenCastInterface, "Version");
  MessagePtr reply(raw);
  if (r < 0) {
    log_event(LogLevel::warn, "mutter.version_query_failed", call_failure_fields(r, error));
    return 0;
  }
  const int value = read_mutter_version(reply.get());
  log_event(LogLevel::info, "mutter.version", {{"version", value}});
  return value;
}

bool MutterClient::create_session() {
  if (!bus_) {
    log_event(LogLevel::error, "mutter.create_session.no_bus");
    return false;
  }
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &raw, kScreenCastService, kScreenCastObject, kScreenCastInterface,
                                         "CreateSession");
  MessagePtr message(raw);
  if (r < 0) {
    log_event(LogLevel::error, "mutter.create_session.new_call_failed", {{"errno", -r}});
    return false;
  }
  // The 1 is the number of dictionary entries that follow, here one key with a "u" variant of 0.
  // It must match the arguments, since sd-bus cannot check a variadic list.
  if (sd_bus_message_append(message.get(), "a{sv}", 1, "dummy", "u", 0u) < 0) return false;

  BusError error;
  MessagePtr reply;
  r = call(bus_.get(), timeouts_.method_call_usec, message.get(), error, reply);
  if (r < 0) {
    log_event(LogLevel::error, "mutter.create_session.call_failed", call_failure_fields(r, error));
    return false;
  }
  const char* path = nullptr;
  r = sd_bus_message_read_basic(reply.get(), SD_BUS_TYPE_OBJECT_PATH, &path);
  if (r < 0 || path == nullptr) {
    log_event(LogLevel::error, "mutter.create_session.reply_read_failed", {{"errno", -r}});
    return false;
  }
  // `path` points into the reply's memory, so it is copied here while the reply is still alive.
  session_path_ = path;
  // Remembers which connection answered, for watch_session_closed to pass on when it arms the
  // watch.
  session_owner_ = reply_sender(reply.get());
  log_event(LogLevel::info, "mutter.session.created", {{"session_path", session_path_}});
  return true;
}

std::vector<std::string> MutterClient::list_connectors() {
  std::vector<std::string> connectors;
  if (!bus_) return connectors;
  BusError error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus_.get(), kDisplayConfigService, kDisplayConfigObject, kDisplayConfigService,
                             "GetCurrentState", error.get(), &raw, "");
  MessagePtr reply(raw);
  if (r < 0) {
    log_event(LogLevel::warn, "mutter.display_config.call_failed", call_failure_fields(r, error));
    return connectors;
  }
  connectors = read_monitor_connectors(reply.get());
  reply.reset();
  // The check for an empty list is needed because front() on an empty vector is undefined.
  log_event(LogLevel::info, "mutter.display_config.connectors",
            {{"count", connectors.size()}, {"first", connectors.empty() ? std::string() : connectors.front()}});
  return connectors;
}

std::optional<std::string> MutterClient::first_connector() {
  std::vector<std::string> connectors = list_connectors();
  // No connectors may mean a failed query as well as a desktop without monitors; both give
  // nullopt.
  if (connectors.empty()) return std::nullopt;
  return connectors.front();
}

bool MutterClient::record_monitor(const std::string& connector, std::uint32_t cursor_mode, bool is_recording, int fps,
                                  int width, int height) {
  if (!bus_ || session_path_.empty()) {
    log_event(LogLevel::error, "mutter.record_monitor.no_session");
    return false;
  }
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &raw, kScreenCastService, session_path_.c_str(), kSessionInterface,
                                         "RecordMonitor");
  MessagePtr message(raw);
  if (r < 0) {
    log_event(LogLevel::error, "mutter.record_monitor.new_call_failed", {{"errno", -r}});
    return false;
  }
  // One value that is not positive drops the whole mode: 1920 by 0 at 60 sends no "modes" entry
  // and logs three zeros. The test also keeps negative sizes away from the unsigned casts in
  // append_modes.
  const bool with_modes = width > 0 && height > 0 && fps > 0;
  sd_bus_message* m = message.get();
  if (sd_bus_message_append(m, "s", connector.c_str()) < 0) return false;
  // The options array is opened by hand because the number of entries depends on the arguments.
  // "cursor-mode" is sent in every case, the other two only on request.
  if (sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return false;
  if (sd_bus_message_append(m, "{sv}", "cursor-mode", "u", cursor_mode) < 0) return false;
  if (is_recording && sd_bus_message_append(m, "{sv}", "is-recording", "b", 1) < 0) return false;
  if (with_modes && append_modes(m, fps, width, height) < 0) return false;
  // The array has to be closed before the send, as sd-bus does not send a message with an open
  // container.
  if (sd_bus_message_close_container(m) < 0) return false;

  BusError error;
  MessagePtr reply;
  r = call(bus_.get(), timeouts_.method_call_usec, m, error, reply);
  if (r < 0) {
    log_event(LogLevel::error, "mutter.record_monitor.call_failed", call_failure_fields(r, error));
    return false;
  }
  const char* path = nullptr;
  r = sd_bus_message_read_basic(reply.get(), SD_BUS_TYPE_OBJECT_PATH, &path);
  if (r < 0 || path == nullptr) {
    log_event(LogLevel::error, "mutter.record_monitor.reply_read_failed", {{"errno", -r}});
    return false;
  }
  // Copied before the reply is released, since `path` points into it. start and stream_parameters
  // refuse to run until this is set.
  stream_path_ = path;
  log_event(LogLevel::info, "mutter.stream.created",
            {{"connector", connector},
             {"cursor_mode", cursor_mode},
             {"is_recording", is_recording},
             {"modes_fps", with_modes ? fps : 0},
             {"modes_width", with_modes ? width : 0},
             {"modes_height", with_modes ? height : 0},
             {"stream_path", stream_path_}});
  return true;
}

// Static because sd-bus takes a plain function pointer; `userdata` is the PendingSignal that start
// registered. Returning 0 lets sd-bus go on to other handlers of the message.
int MutterClient::on_stream_added(sd_bus_message* message, void* userdata, sd_bus_error*) {
  take_stream_added(message, *static_cast<PendingSignal*>(userdata));
  return 0;
}

bool MutterClient::start(std::uint32_t& node_id) {
  if (!bus_ || session_path_.empty() || stream_path_.empty()) {
    log_event(LogLevel::error, "mutter.start.no_stream");
    return false;
  }
  // The callback writes into this local object through a raw pointer, so the slot must not outlive
  // it.
  PendingSignal pending;
  sd_bus_slot* slot = nullptr;
  // The match is in place before Start is sent. Mutter may announce the stream before its reply to
  // Start has been read, and a later match could miss the signal.
  int r = sd_bus_match_signal(bus_.get(), &slot, kScreenCastService, stream_path_.c_str(), kStreamInterface,
                              "PipeWireStreamAdded", &MutterClient::on_stream_added, &pending);
  pending.slot.reset(slot);
  if (r < 0) {
    log_event(LogLevel::error, "mutter.start.subscribe_failed", {{"errno", -r}, {"stream_path", stream_path_}});
    return false;
  }
  {
    BusError error;
    sd_bus_message* raw = nullptr;
    r = sd_bus_call_method(bus_.get(), kScreenCastService, session_path_.c_str(), kSessionInterface, "Start",
                           error.get(), &raw, "");
    MessagePtr reply(raw);
    if (r < 0) {
      log_event(LogLevel::error, "mutter.session.start_failed", call_failure_fields(r, error));
      pending.slot.reset();
      return false;
    }
    // Signals that arrive during the call above are queued by sd-bus and not dispatched, so the
    // sender is known before the wait below handles the first one.
    pending.expected_sender = reply_sender(reply.get());
  }
  log_event(LogLevel::info, "mutter.session.start_ok", {{"session_path", session_path_}});

  const bool arrived = wait_for_signal(bus_.get(), pending, timeouts_.stream_ms, "mutter.signal");
  // Dropping the match here means that nothing can write to `pending` while its result is read.
  pending.slot.reset();
  // An unreadable announcement carries no node: node 0 would quietly link
  // the consumer to whatever PipeWire picks as the default.
  if (arrived && pending.done && !pending.read_failed) {
    // The caller's variable is written only on this path; after a failure it still holds its old
    // value.
    node_id = pending.value;
    log_event(LogLevel::info, "mutter.pipewire_stream.added", {{"node_id", node_id}, {"stream_path", stream_path_}});
    return true;
  }
  // Start has succeeded by now, so the session may be running without a usable node. Its path is
  // kept so that stop or the destructor can still end it.
  log_event(LogLevel::error, "mutter.start.no_node_id", {{"timeout_ms", timeouts_.stream_ms}});
  return false;
}

bool MutterClient::stream_parameters(MutterStreamParameters& out) {
  if (!bus_ || stream_path_.empty()) return false;
  BusError error;
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_call_method(bus_.get(), kScreenCastService, stream_path_.c_str(), kPropertiesInterface, "Get",
                                   error.get(), &raw, "ss", kStreamInterface, "Parameters");
  MessagePtr reply(raw);
  if (r < 0) {
    log_event(LogLevel::warn, "mutter.stream_parameters.query_failed", call_failure_fields(r, error, false));
    return false;
  }
  // The result of true below means that the call succeeded, not that each field was present.
  // Fields missing from the reply keep what the caller put into `out`.
  read_stream_parameters(reply.get(), out);
  log_event(LogLevel::info, "mutter.stream_parameters",
            {{"position_x", out.position_x},
             {"position_y", out.position_y},
             {"width", static_cast<std::uint32_t>(out.width)},
             {"height", static_cast<std::uint32_t>(out.height)},
             {"output_name", out.output_name}});
  return true;
}

bool MutterClient::watch_session_closed() {
  if (!bus_ || session_path_.empty()) return false;
  int error = 0;
  // Uses the path and the owner stored by create_session, so it has to run after that and before
  // stop clears the path.
  if (!closed_watch_.arm(bus_.get(), kScreenCastService, session_path_, kSessionInterface, session_owner_, error)) {
    log_event(LogLevel::warn, "mutter.session.closed_watch_failed", {{"errno", error}});
    return false;
  }
  return true;
}

bool MutterClient::session_closed() {
  if (!closed_watch_.poll(bus_.get())) return false;
  closed_watch_.disarm();
  // The empty path is what makes a later stop, also the one in the destructor, return early
  // instead of calling a session object that no longer exists.
  session_path_.clear();
  stream_path_.clear();
  return true;
}

void MutterClient::stop() {
  if (!bus_ || session_path_.empty()) return;
  BusError error;
  // The null argument discards the reply's content, but the call still waits for Mutter to answer.
  const int r = sd_bus_call_method(bus_.get(), kScreenCastService, session_path_.c_str(), kSessionInterface, "Stop",
                                   error.get(), nullptr, "");
  if (r < 0) {
    log_event(LogLevel::warn, "mutter.session.stop_failed", call_failure_fields(r, error, false));
  } else {
    log_event(LogLevel::info, "mutter.session.stopped", {{"session_path", session_path_}});
  }
  // Cleared even when the call failed, so that Stop is sent at most once for a session and the
  // destructor does not repeat it.
  session_path_.clear();
  stream_path_.clear();
}

}  // namespace zel

/*
 * Drives a desktop portal screen cast over one sd-bus connection: connect, create_session,
 * select_sources, start, then open_pipewire_remote for the descriptor. The three request steps
 * share one pattern: predict the Request's object path from the munged sender and a fresh token,
 * subscribe to its Response, send the call, then block until the signal or a timeout. A local
 * PendingSignal carries the outcome from the signal handler back to the waiting method. The later
 * steps depend on session_handle_, which create_session sets and which is cleared once the session
 * is closed from either side; session_owner_ records whose Closed signal counts.
 */
#include "session/portal_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zel {
namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalObject = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCastInterface = "org.freedesktop.portal.ScreenCast";
// Requests and sessions are objects of their own, each at its own path, so these two interfaces
// are matched or called there and not on kPortalObject.
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// Prefix of the events of a Response wait.
constexpr const char* kResponseEvents = "portal.response";

// On failure `r` is negative and the returned pointer is empty, so callers test `r` before they
// append anything.
MessagePtr new_screencast_call(sd_bus* bus, const char* member, int& r) {
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_call(bus, &raw, kPortalService, kPortalObject, kScreenCastInterface, member);
  return MessagePtr(raw);
}

// `raw` stays null when no reply came, so `reply` never keeps an older message after a failed
// call.
int call(sd_bus* bus, std::uint64_t timeout_usec, sd_bus_message* message, BusError& error, MessagePtr& reply) {
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_call(bus, message, timeout_usec, error.get(), &raw);
  reply.reset(raw);
  return r;
}

// Sends a request call. Only the connection that took the call may answer it,
// so its sender is what the Response must come from.
bool send_request(sd_bus* bus, std::uint64_t timeout_usec, sd_bus_message* message, const char* call_failed_event,
                  PendingSignal& pending, MessagePtr& reply) {
  BusError error;
  const int r = call(bus, timeout_usec, message, error, reply);
  if (r < 0) {
    log_event(LogLevel::error, call_failed_event, call_failure_fields(r, error));
    return false;
  }
  // Signals that arrive while sd_bus_call waits are queued, not dispatched. The Response handler
  // therefore runs only in the later wait, when the expected sender is already set, even if the
  // portal answered at once.
  pending.expected_sender = reply_sender(reply.get());
  return true;
}

// Waits for the request's Response and drops the match; a non-zero response
// code is reported as `refused_event` at `level` and kept in `refused_code`.
bool await_response(sd_bus* bus, PendingSignal& pending, int timeout_ms, LogLevel level, const char* refused_event,
                    std::optional<std::uint32_t>& refused_code) {
  // Cleared before the wait, so a timeout leaves it empty and the caller can tell "no answer" from
  // "refused".
  refused_code.reset();
  const bool answered = wait_for_signal(bus, pending, timeout_ms, kResponseEvents);
  // `pending` is a local of the calling method. Dropping the match here, on success and on timeout
  // alike, keeps a late Response from being written into it.
  pending.slot.reset();
  if (!answered) return false;
  // Portal codes are 0 for success, 1 for a cancel by the user and 2 for any other end. A
  // cancelled dialog thus gives value 1: it is logged, kept in `refused_code`, and the step
  // returns false.
  if (pending.value != 0) {
    refused_code = pending.value;
    log_event(level, refused_event, {{"response_code", pending.value}});
    return false;
  }
  return true;
}

// Appends one "{sv}" entry whose value is a basic type.
template <typename T>
int append_option(sd_bus_message* message, const char* key, const char* type, T value) {
  // The value goes through C varargs, so T must be exactly what `type` reads: a std::uint32_t for
  // "u", a const char* for "s", and an int, not a bool type of another width, for "b". The
  // compiler does not check this.
  return sd_bus_message_append(message, "{sv}", key, type, value);
}

}  // namespace

PortalClient::PortalClient(const PortalTimeouts& timeouts) : timeouts_(timeouts) {}

PortalClient::~PortalClient() {
  // Runs in the body because the members are still alive here: Close needs bus_. Afterwards
  // members go in reverse order, so closed_watch_ is destroyed before the bus it was armed on.
  if (!session_handle_.empty()) close_session();
}

bool PortalClient::connect() {
  if (bus_) return true;
  sd_bus* raw = nullptr;
  int r = sd_bus_open_user(&raw);
  if (r < 0) {
    log_event(LogLevel::error, "portal.bus.open_failed", {{"errno", -r}, {"strerror", std::strerror(-r)}});
    return false;
  }
  bus_.reset(raw);
  const char* unique_name = nullptr;
  r = sd_bus_get_unique_name(bus_.get(), &unique_name);
  if (r < 0 || unique_name == nullptr) {
    log_event(LogLevel::error, "portal.bus.unique_name_failed", {{"errno", -r}});
    return false;
  }
  // The unique name is part of every path the portal builds for this connection. In its scheme a
  // caller named :1.42 appears in paths as 1_42, and the predictions below work only with that
  // form.
  sender_munged_ = munge_sender(unique_name);
  log_event(LogLevel::info, "portal.bus.connected", {{"unique_name", unique_name}, {"sender_munged", sender_munged_}});
  return true;
}

std::uint32_t PortalClient::screencast_version() {
  if (!bus_) return 0;
  BusError error;
  sd_bus_message* raw = nullptr;
  // sd_bus_call_method takes no timeout argument, so this query waits for the bus's default time
  // and not for method_call_usec.
  const int r = sd_bus_call_method(bus_.get(), kPortalService, kPortalObject, "org.freedesktop.DBus.Properties", "Get",
                                   error.get(), &raw, "ss", kScreenCastInterface, "version");
  MessagePtr reply(raw);
  if (r < 0) {
    log_event(LogLevel::error, "portal.screencast.version_query_failed", call_failure_fields(r, error));
    return 0;
  }
  std::uint32_t version = 0;
  // The type is checked before reading, and a failed read resets the number, so a half-read value
  // is never reported; 0 stands for "no usable version".
  if (variant_holds(reply.get(), "u") && sd_bus_message_read(reply.get(), "v", "u", &version) < 0) version = 0;
  log_event(LogLevel::info, "portal.screencast.version", {{"version", version}});
  return version;
}

std::string PortalClient::request_path_for(const std::string& token) const {
  return portal_request_path(sender_munged_, token);
}

std::string PortalClient::session_path_for(const std::string& token) const {
  return portal_session_path(sender_munged_, token);
}

// Resets `pending` completely before the match exists, so nothing from an earlier use can pass for
// an answer. The address of `pending` becomes the handler's userdata: it must not move or die
// while its slot is held.
bool PortalClient::subscribe_response(const std::string& request_path, PendingSignal& pending, ResultsReader reader) {
  pending.reader = std::move(reader);
  pending.done = false;
  pending.value = 0;
  pending.read_failed = false;
  pending.expected_sender.clear();
  sd_bus_slot* slot = nullptr;
  // The match is bound to one request path, so Responses to other requests do not reach this
  // handler. The call also waits for the bus to confirm the match, so it is in place before the
  // method call goes out.
  const int r = sd_bus_match_signal(bus_.get(), &slot, kPortalService, request_path.c_str(), kRequestInterface,
                                    "Response", &PortalClient::on_response, &pending);
  pending.slot.reset(slot);
  if (r < 0) {
    log_event(LogLevel::error, "portal.response.subscribe_failed", {{"errno", -r}, {"path", request_path}});
    return false;
  }
  return true;
}

int PortalClient::on_response(sd_bus_message* message, void* userdata, sd_bus_error*) {
  take_portal_response(message, *static_cast<PendingSignal*>(userdata));
  // Zero tells sd-bus that the message may go on to other handlers; a positive value would end its
  // dispatch here.
  return 0;
}

bool PortalClient::create_session() {
  if (!bus_) {
    log_event(LogLevel::error, "portal.create_session.no_bus");
    return false;
  }
  create_token_ = make_handle_token("create");
  session_token_ = make_handle_token("session");
  const std::string expected_request = request_path_for(create_token_);
  const std::string expected_session = session_path_for(session_token_);
  // Cleared before the first step that can fail, so that a failed subscription or call does not
  // leave the code of an earlier request behind.
  refused_code_.reset();
  log_event(
      LogLevel::info, "portal.create_session.start",
      {{"handle_token", create_token_}, {"session_handle_token", session_token_}, {"request_path", expected_request}});

  std::string returned_handle;
  PendingSignal pending;
  // The reader runs during the wait, while the signal message is alive, and stores the handle in a
  // string. That string is declared before `pending`, so it outlives the match whose reader refers
  // to it.
  const bool subscribed = subscribe_response(expected_request, pending, [&returned_handle](sd_bus_message* message) {
    returned_handle = read_session_handle_result(message);
  });
  if (!subscribed) return false;

  {
    int r = 0;
    MessagePtr message = new_screencast_call(bus_.get(), "CreateSession", r);
    if (r < 0) {
      log_event(LogLevel::error, "portal.create_session.new_call_failed", {{"errno", -r}});
      return false;
    }
    // The 2 is the number of dictionary entries that follow, each as key, type and value. It must
    // change together with the list, or sd-bus reads the wrong arguments.
    r = sd_bus_message_append(message.get(), "a{sv}", 2, "handle_token", "s", create_token_.c_str(),
                              "session_handle_token", "s", session_token_.c_str());
    if (r < 0) return false;

    MessagePtr reply;
    if (!send_request(bus_.get(), timeouts_.method_call_usec, message.get(), "portal.create_session.call_failed",
                      pending, reply)) {
      return false;
    }
    const char* returned_request = nullptr;
    r = sd_bus_message_read_basic(reply.get(), SD_BUS_TYPE_OBJECT_PATH, &returned_request);
    if (r < 0 || returned_request == nullptr) {
      log_event(LogLevel::error, "portal.create_session.reply_read_failed", {{"errno", -r}});
      return false;
    }
    // The match stays on the predicted path: a portal that ignores our
    // handle token answers somewhere we do not listen, and the wait times out.
    if (expected_request != returned_request) {
      log_event(LogLevel::warn, "portal.create_session.path_mismatch",
                {{"expected", expected_request}, {"returned", returned_request}});
    }
  }

  if (!await_response(bus_.get(), pending, timeouts_.create_session_ms, LogLevel::error,
                      "portal.create_session.response_error", refused_code_)) {
    return false;
  }
  // The handle sent by the portal takes precedence. The predicted path is only the fallback for a
  // successful Response without one, since the session token was sent with the call.
  if (!returned_handle.empty()) {
    session_handle_ = returned_handle;
  } else {
    session_handle_ = expected_session;
    log_event(LogLevel::warn, "portal.create_session.session_handle_missing", {{"using_expected", expected_session}});
  }
  // The connection that took CreateSession is remembered, so that watch_session_closed can tie the
  // Closed signal to it.
  session_owner_ = pending.expected_sender;
  log_event(LogLevel::info, "portal.session.created", {{"session_handle", session_handle_}});
  return true;
}

bool PortalClient::select_sources(std::uint32_t types, std::uint32_t cursor_mode, std::uint32_t persist_mode,
                                  const std::optional<std::string>& restore_token) {
  if (session_handle_.empty()) {
    log_event(LogLevel::error, "portal.select_sources.no_session");
    return false;
  }
  const std::string token = make_handle_token("select");
  const std::string request_path = request_path_for(token);
  refused_code_.reset();
  log_event(LogLevel::info, "portal.select_sources.start",
            {{"types", types},
             {"cursor_mode", cursor_mode},
             {"persist_mode", persist_mode},
             {"has_restore_token", restore_token.has_value()}});

  PendingSignal pending;
  // No reader is passed: for this request only the response code matters.
  if (!subscribe_response(request_path, pending, nullptr)) return false;

  {
    // This scope releases the message and its reply before the wait, which can last up to
    // interactive_ms, five minutes by default.
    int r = 0;
    MessagePtr message = new_screencast_call(bus_.get(), "SelectSources", r);
    if (r < 0) {
      log_event(LogLevel::error, "portal.select_sources.new_call_failed", {{"errno", -r}});
      return false;
    }
    sd_bus_message* m = message.get();
    if (sd_bus_message_append(m, "o", session_handle_.c_str()) < 0) return false;
    // The array is opened by hand because its length varies. With persist_mode 0 and no token it
    // has four entries; with persist_mode 2 and a non-empty token it has six.
    if (sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return false;
    if (append_option(m, "handle_token", "s", token.c_str()) < 0) return false;
    if (append_option(m, "types", "u", types) < 0) return false;
    if (append_option(m, "multiple", "b", 0) < 0) return false;
    if (append_option(m, "cursor_mode", "u", cursor_mode) < 0) return false;
    if (persist_mode != 0 && append_option(m, "persist_mode", "u", persist_mode) < 0) return false;
    if (restore_token && !restore_token->empty() &&
        append_option(m, "restore_token", "s", restore_token->c_str()) < 0) {
      return false;
    }
    if (sd_bus_message_close_container(m) < 0) return false;

    MessagePtr reply;
    if (!send_request(bus_.get(), timeouts_.method_call_usec, m, "portal.select_sources.call_failed", pending, reply)) {
      return false;
    }
  }

  if (!await_response(bus_.get(), pending, timeouts_.interactive_ms, LogLevel::warn,
                      "portal.select_sources.user_cancelled_or_error", refused_code_)) {
    return false;
  }
  log_event(LogLevel::info, "portal.select_sources.done");
  return true;
}

bool PortalClient::start(StartResult& result) {
  if (session_handle_.empty()) {
    log_event(LogLevel::error, "portal.start.no_session");
    return false;
  }
  const std::string token = make_handle_token("start");
  const std::string request_path = request_path_for(token);
  // Emptied before the request goes out, so streams or a restore token from an earlier start
  // cannot be mistaken for this one's.
  result = StartResult{};
  refused_code_.reset();
  log_event(LogLevel::info, "portal.start.begin", {{"request_path", request_path}});

  PendingSignal pending;
  // `result` is captured by reference and filled while await_response dispatches the signal, so it
  // is complete by the time the streams are logged below.
  if (!subscribe_response(request_path, pending,
                          [&result](sd_bus_message* message) { read_start_results(message, result); })) {
    return false;
  }

  {
    int r = 0;
    MessagePtr message = new_screencast_call(bus_.get(), "Start", r);
    if (r < 0) return false;
    if (sd_bus_message_append(message.get(), "os", session_handle_.c_str(), "") < 0) return false;
    if (sd_bus_message_append(message.get(), "a{sv}", 1, "handle_token", "s", token.c_str()) < 0) return false;

    MessagePtr reply;
    if (!send_request(bus_.get(), timeouts_.method_call_usec, message.get(), "portal.start.call_failed", pending,
                      reply)) {
      return false;
    }
  }

  if (!await_response(bus_.get(), pending, timeouts_.interactive_ms, LogLevel::warn,
                      "portal.start.user_cancelled_or_error", refused_code_)) {
    return false;
  }
  log_event(LogLevel::info, "portal.start.done",
            {{"num_streams", result.streams.size()}, {"has_restore_token", result.restore_token.has_value()}});
  for (std::size_t i = 0; i < result.streams.size(); ++i) {
    const PortalStream& stream = result.streams[i];
    log_event(LogLevel::info, "portal.start.stream",
              {{"index", i},
               {"node_id", stream.node_id},
               {"source_type", stream.source_type},
               {"width", static_cast<std::uint32_t>(stream.width)},
               {"height", static_cast<std::uint32_t>(stream.height)}});
  }
  return true;
}

UniqueFd PortalClient::open_pipewire_remote() {
  if (session_handle_.empty()) {
    log_event(LogLevel::error, "portal.open_pw_remote.no_session");
    return UniqueFd();
  }
  // OpenPipeWireRemote has no Request object: the descriptor comes in the method reply itself, so
  // there is nothing to subscribe to or await.
  int r = 0;
  MessagePtr message = new_screencast_call(bus_.get(), "OpenPipeWireRemote", r);
  if (r < 0) return UniqueFd();
  if (sd_bus_message_append(message.get(), "oa{sv}", session_handle_.c_str(), 0) < 0) return UniqueFd();

  BusError error;
  MessagePtr reply;
  r = call(bus_.get(), timeouts_.method_call_usec, message.get(), error, reply);
  if (r < 0) {
    log_event(LogLevel::error, "portal.open_pw_remote.call_failed", call_failure_fields(r, error));
    return UniqueFd();
  }
  int reply_fd = -1;
  r = sd_bus_message_read_basic(reply.get(), SD_BUS_TYPE_UNIX_FD, &reply_fd);
  // Zero means the reply ended before a descriptor was found, so it counts as a failure along with
  // negative errors.
  if (r <= 0 || reply_fd < 0) {
    log_event(LogLevel::error, "portal.open_pw_remote.read_fd_failed", {{"errno", -r}});
    return UniqueFd();
  }
  // The reply owns its descriptor and closes it when released.
  UniqueFd fd(fcntl(reply_fd, F_DUPFD_CLOEXEC, 3));
  if (!fd) {
    log_event(LogLevel::error, "portal.open_pw_remote.dup_failed", {{"errno", errno}});
    return UniqueFd();
  }
  // Releasing the reply closes its own descriptor; the duplicate in `fd` refers to the same
  // connection and stays open for the caller.
  reply.reset();
  message.reset();
  log_event(LogLevel::info, "portal.open_pw_remote.fd", {{"fd", fd.get()}});
  return fd;
}

bool PortalClient::watch_session_closed() {
  if (!bus_ || session_handle_.empty()) return false;
  int error = 0;
  if (!closed_watch_.arm(bus_.get(), kPortalService, session_handle_, kSessionInterface, session_owner_, error)) {
    log_event(LogLevel::warn, "portal.session.closed_watch_failed", {{"errno", error}});
    return false;
  }
  return true;
}

bool PortalClient::session_closed() {
  if (!closed_watch_.poll(bus_.get())) return false;
  closed_watch_.disarm();
  // With the handle gone, close_session and the destructor send no Close, and the steps that need
  // a session refuse to run.
  session_handle_.clear();
  return true;
}

void PortalClient::close_session() {
  if (!bus_ || session_handle_.empty()) return;
  // The portal closes the session itself when the user cancels its dialog or
  // Start fails, and says so with Closed right after the Response. Its
  // signals come in order, so a Close that fails for want of the session has
  // that Closed queued ahead of its answer.
  const bool closed_before = closed_watch_.poll(bus_.get());
  BusError error;
  const int r = closed_before ? 0
                              : sd_bus_call_method(bus_.get(), kPortalService, session_handle_.c_str(),
                                                   kSessionInterface, "Close", error.get(), nullptr, "");
  // The second poll runs only after a failed Close. If the portal ended the session between the
  // first poll and the call, the queued Closed is found now and the failure is logged as a normal
  // end, not as a warning.
  if (closed_before || (r < 0 && closed_watch_.poll(bus_.get()))) {
    log_event(LogLevel::info, "portal.session.closed_by_portal", {{"session_handle", session_handle_}});
  } else if (r < 0) {
    log_event(LogLevel::warn, "portal.session.close_failed", call_failure_fields(r, error, false));
  } else {
    log_event(LogLevel::info, "portal.session.closed", {{"session_handle", session_handle_}});
  }
  // Forgotten even when Close failed, so the destructor does not try again. The watch is disarmed
  // last because the poll above still needs it.
  session_handle_.clear();
  closed_watch_.disarm();
}

}  // namespace zel

// What the portal and Mutter clients share on the session bus: owners for
// the sd-bus handles, handle tokens and the portal's predicted object paths,
// the record of one awaited signal, and the bounded wait that pumps the bus
// until that signal has arrived.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "log/event_log.h"

namespace zel {

struct BusCloser {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
struct MessageReleaser {
  void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
struct SlotReleaser {
  void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
};

// The connection is flushed and closed when its owner goes.
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageReleaser>;
// Releasing the slot removes the match or callback it stands for.
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotReleaser>;

// Owns the sd_bus_error that a call fills in.
class BusError {
 public:
  BusError() = default;
  ~BusError() { sd_bus_error_free(&error_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;

  sd_bus_error* get() noexcept { return &error_; }
  // "" when the call set no error name or message.
  std::string name() const { return error_.name ? error_.name : ""; }
  std::string message() const { return error_.message ? error_.message : ""; }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// Default call timeout of the calls that the clients build message by
// message; each client takes its own in its timeouts.
inline constexpr std::uint64_t kMethodCallTimeoutUsec = 5000000;

// {errno: -r, dbus_error, dbus_message} of a failed call; without
// `dbus_message` when `with_message` is false.
LogFields call_failure_fields(int r, const BusError& error, bool with_message = true);

// The unique name with a leading ':' dropped and every '.' made a '_':
// ":1.42" gives "1_42".
std::string munge_sender(std::string_view unique_name);

// "zel_" + purpose + "_" + 16 lowercase hex digits, new on every call.
std::string make_handle_token(const char* purpose);

// "/org/freedesktop/portal/desktop/request/<sender_munged>/<token>".
std::string portal_request_path(std::string_view sender_munged, std::string_view token);
// "/org/freedesktop/portal/desktop/session/<sender_munged>/<token>".
std::string portal_session_path(std::string_view sender_munged, std::string_view token);

// Called with the Response message positioned at its results dictionary.
using ResultsReader = std::function<void(sd_bus_message*)>;

// Completion record of one awaited signal. Lives on the stack of the
// operation that waits; its address is the match's user data, so it must not
// move while `slot` is set.
struct PendingSignal {
  PendingSignal() = default;
  PendingSignal(const PendingSignal&) = delete;
  PendingSignal& operator=(const PendingSignal&) = delete;

  SlotPtr slot;
  bool done = false;
  // Response code (portal) or PipeWire node id (Mutter); 0 until set.
  std::uint32_t value = 0;
  // Set when the signal came but its body could not be read.
  bool read_failed = false;
  ResultsReader reader;
  // Unique name of the service that answered the method call: a signal from
  // any other connection is someone else's and is ignored. The bus daemon
  // hands directed signals over whatever sender the match names, so this
  // check is ours to make. Signals are only dispatched inside the wait, that
  // is after the answer; empty only where the reply named no sender.
  std::string expected_sender;
};

// The Closed signal of a session object, watched between other work: nothing
// waits for it, poll() dispatches whatever the bus has queued. Only a signal
// from the connection that created the session counts.
class SessionClosedWatch {
 public:
  SessionClosedWatch() = default;
  SessionClosedWatch(const SessionClosedWatch&) = delete;
  SessionClosedWatch& operator=(const SessionClosedWatch&) = delete;

  // Subscribes to `interface`.Closed on `path` from `service`; false when the
  // match could not be added (the sd-bus result is in `errno_out`).
  bool arm(sd_bus* bus, const char* service, const std::string& path, const char* interface,
           const std::string& expected_sender, int& errno_out);
  // Dispatches what is queued on `bus` without blocking; true once the signal
  // came. A bus that fails keeps its last answer.
  bool poll(sd_bus* bus);
  bool armed() const noexcept { return pending_.slot != nullptr; }
  void disarm() noexcept { pending_.slot.reset(); }

 private:
  static int on_closed(sd_bus_message* message, void* userdata, sd_bus_error* error);
  PendingSignal pending_;
};

// True when `message` comes from the connection that `pending` waits for.
bool signal_from_expected_sender(sd_bus_message* message, const PendingSignal& pending);

// The sender of a method reply, "" when it carries none.
std::string reply_sender(sd_bus_message* reply);

// True when the value at the read position is a variant holding exactly
// `contents` (a D-Bus signature such as "u" or "(ii)").
bool variant_holds(sd_bus_message* message, const char* contents);

// Walks the "a{sv}" at the read position. `on_entry` gets each key with the
// message positioned at its variant; it returns true when it has read the
// variant, false to have it skipped. Returns the first negative sd-bus result
// or a non-negative one when the walk completed (0 when there was no array).
int for_each_vardict_entry(sd_bus_message* message, const std::function<bool(std::string_view key)>& on_entry);

// Pumps `bus` until `pending.done`, the deadline `timeout_ms` after the start
// of the wait, a termination request (zel::stop_signal) or a bus failure.
// Never sleeps more than 200 ms at a time. Events: <prefix>.aborted_by_signal,
// .process_failed, .timeout, .wait_failed. True when the signal arrived.
bool wait_for_signal(sd_bus* bus, PendingSignal& pending, int timeout_ms, std::string_view event_prefix);

}  // namespace zel

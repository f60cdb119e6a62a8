#include "session/bus_plumbing.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "base/stop_signal.h"

namespace zel {

LogFields call_failure_fields(int r, const BusError& error, bool with_message) {
  LogFields fields = {{"errno", -r}, {"dbus_error", error.name()}};
  if (with_message) fields["dbus_message"] = error.message();
  return fields;
}

std::string munge_sender(std::string_view unique_name) {
  std::string munged(unique_name);
  if (!munged.empty() && munged.front() == ':') munged.erase(0, 1);
  for (char& c : munged) {
    if (c == '.') c = '_';
  }
  return munged;
}

std::string make_handle_token(const char* purpose) {
  std::random_device device("default");
  const unsigned int first = device();
  const unsigned int second = device();
  char digits[17];
  std::snprintf(digits, sizeof digits, "%08x%08x", second, first);
  std::string token = "zel_";
  token += purpose;
  token += '_';
  token += digits;
  return token;
}

namespace {

// The portal names a Request or Session object after the caller's munged
// unique name and the handle token it chose.
std::string portal_object_path(std::string_view kind, std::string_view sender_munged, std::string_view token) {
  std::string path = "/org/freedesktop/portal/desktop/";
  path += kind;
  path += '/';
  path += sender_munged;
  path += '/';
  path += token;
  return path;
}

}  // namespace

std::string portal_request_path(std::string_view sender_munged, std::string_view token) {
  return portal_object_path("request", sender_munged, token);
}

std::string portal_session_path(std::string_view sender_munged, std::string_view token) {
  return portal_object_path("session", sender_munged, token);
}

bool signal_from_expected_sender(sd_bus_message* message, const PendingSignal& pending) {
  if (pending.expected_sender.empty()) return true;
  const char* sender = sd_bus_message_get_sender(message);
  return sender != nullptr && pending.expected_sender == sender;
}

bool SessionClosedWatch::arm(sd_bus* bus, const char* service, const std::string& path, const char* interface,
                             const std::string& expected_sender, int& errno_out) {
  pending_.slot.reset();
  pending_.done = false;
  pending_.expected_sender = expected_sender;
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_match_signal(bus, &slot, service, path.c_str(), interface, "Closed",
                                    &SessionClosedWatch::on_closed, &pending_);
  pending_.slot.reset(slot);
  errno_out = r < 0 ? -r : 0;
  if (r < 0) pending_.slot.reset();
  return r >= 0;
}

int SessionClosedWatch::on_closed(sd_bus_message* message, void* userdata, sd_bus_error*) {
  PendingSignal& pending = *static_cast<PendingSignal*>(userdata);
  if (signal_from_expected_sender(message, pending)) pending.done = true;
  return 0;
}

bool SessionClosedWatch::poll(sd_bus* bus) {
  if (bus == nullptr || !armed()) return pending_.done;
  // Bounded, so that a flood of unrelated traffic cannot hold up the caller.
  for (int round = 0; round < 64 && !pending_.done; ++round) {
    if (sd_bus_process(bus, nullptr) <= 0) break;
  }
  return pending_.done;
}

std::string reply_sender(sd_bus_message* reply) {
  const char* sender = reply ? sd_bus_message_get_sender(reply) : nullptr;
  return sender ? sender : "";
}

bool variant_holds(sd_bus_message* message, const char* contents) {
  char type = 0;
  const char* held = nullptr;
  if (sd_bus_message_peek_type(message, &type, &held) <= 0) return false;
  return type == SD_BUS_TYPE_VARIANT && held != nullptr && std::strcmp(held, contents) == 0;
}

int for_each_vardict_entry(sd_bus_message* message, const std::function<bool(std::string_view key)>& on_entry) {
  int r = sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r <= 0) return r;
  while ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &key);
    if (r < 0) return r;
    if (!on_entry(key ? key : "")) {
      r = sd_bus_message_skip(message, "v");
      if (r < 0) return r;
    }
    r = sd_bus_message_exit_container(message);
    if (r < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(message);
}

bool wait_for_signal(sd_bus* bus, PendingSignal& pending, int timeout_ms, std::string_view event_prefix) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string prefix(event_prefix);
  constexpr long long kMaxSleepUsec = 200000;

  while (!pending.done) {
    // Looked at before any bus work: a termination request beats a reply
    // that is already queued.
    if (stop_signal != 0) {
      log_event(LogLevel::warn, prefix + ".aborted_by_signal");
      break;
    }
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      log_event(LogLevel::error, prefix + ".process_failed", {{"errno", -r}});
      break;
    }
    if (r > 0) continue;

    const long long remaining_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    if (remaining_ns <= 0) {
      log_event(LogLevel::warn, prefix + ".timeout", {{"timeout_ms", timeout_ms}});
      break;
    }
    const long long sleep_usec = remaining_ns > kMaxSleepUsec * 1000 + 999 ? kMaxSleepUsec : remaining_ns / 1000;
    r = sd_bus_wait(bus, static_cast<std::uint64_t>(sleep_usec));
    // A signal handler that ran during the sleep is no bus failure: the next
    // round looks at stop_signal first.
    if (r == -EINTR) continue;
    if (r < 0) {
      log_event(LogLevel::error, prefix + ".wait_failed", {{"errno", -r}});
      break;
    }
  }
  return pending.done;
}

}  // namespace zel

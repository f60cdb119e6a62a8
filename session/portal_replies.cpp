/*
 * Unpacks the portal's Response messages. take_portal_response reads the leading code and, on code
 * 0, passes the same message on to the reader held in the pending signal, so a reader starts where
 * the code ended, at the results dictionary. Both readers walk that dictionary entry by entry with
 * a callback that returns true once it has read the value and false otherwise. What was stored
 * before a failure is kept.
 */
#include "session/portal_replies.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace zel {
namespace {

// The CreateSession result "session_handle", of type "s" or "o".
bool read_session_handle(std::string_view key, sd_bus_message* message, std::string& handle) {
  if (key != "session_handle") return false;
  char type = 0;
  const char* contents = nullptr;
  // Peeking leaves the read position alone, so the value can still be read whole below; for a
  // variant, contents is the signature inside it.
  if (sd_bus_message_peek_type(message, &type, &contents) <= 0 || contents == nullptr) return false;
  if (std::strcmp(contents, "s") != 0 && std::strcmp(contents, "o") != 0) return false;
  const char* value = nullptr;
  if (sd_bus_message_read(message, "v", contents, &value) < 0) return false;
  handle = value ? value : "";
  return true;
}

// One "(ua{sv})" of the Start result "streams"; false when it cannot be read.
bool read_stream(sd_bus_message* message, PortalStream& stream) {
  if (sd_bus_message_read_basic(message, SD_BUS_TYPE_UINT32, &stream.node_id) <= 0) return false;
  const int r = for_each_vardict_entry(message, [&](std::string_view key) {
    // The type is checked before reading, so a position sent as "(dd)" is passed over and the
    // stream keeps 0, 0.
    if (key == "position" && variant_holds(message, "(ii)")) {
      return sd_bus_message_read(message, "v", "(ii)", &stream.position_x, &stream.position_y) >= 0;
    }
    if (key == "size" && variant_holds(message, "(ii)")) {
      return sd_bus_message_read(message, "v", "(ii)", &stream.width, &stream.height) >= 0;
    }
    if (key == "source_type" && variant_holds(message, "u")) {
      return sd_bus_message_read(message, "v", "u", &stream.source_type) >= 0;
    }
    return false;
  });
  return r >= 0;
}

bool read_streams(sd_bus_message* message, std::vector<PortalStream>& streams) {
  if (!variant_holds(message, "a(ua{sv})")) return false;
  if (sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, "a(ua{sv})") <= 0) return false;
  if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "(ua{sv})") <= 0) return false;
  int r = 0;
  // Entering returns 0 at the end of the array and a negative value on error, which is why r is
  // tested again after the loop.
  while ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_STRUCT, "ua{sv}")) > 0) {
    PortalStream stream;
    if (!read_stream(message, stream)) return false;
    // The struct must be left before the next one can be entered. A stream is added only after
    // that, so if the third of three fails, the first two remain.
    if (sd_bus_message_exit_container(message) < 0) return false;
    streams.push_back(stream);
  }
  if (r < 0) return false;
  return sd_bus_message_exit_container(message) >= 0 && sd_bus_message_exit_container(message) >= 0;
}

}  // namespace

void take_portal_response(sd_bus_message* response, PendingSignal& pending) {
  // One answer per request; anything after it, or from another connection
  // than the one that took the call, is not ours.
  if (pending.done || !signal_from_expected_sender(response, pending)) return;
  std::uint32_t code = 0;
  const int r = sd_bus_message_read_basic(response, SD_BUS_TYPE_UINT32, &code);
  if (r <= 0) {
    // A return of 0 carries no error number, so ENXIO is logged in its place.
    log_event(LogLevel::error, "portal.response.read_code_failed", {{"errno", r < 0 ? -r : ENXIO}});
    pending.read_failed = true;
    pending.value = 1;
    pending.done = true;
    return;
  }
  pending.value = code;
  if (code == 0 && pending.reader) {
    // An exception from the reader must not skip setting done below; value stays 0 in that case.
    try {
      pending.reader(response);
    } catch (...) {
      // Whatever the reader stored before it gave up stays.
    }
  }
  pending.done = true;
}

std::string read_session_handle_result(sd_bus_message* results) {
  std::string handle;
  for_each_vardict_entry(results, [&](std::string_view key) { return read_session_handle(key, results, handle); });
  return handle;
}

void read_start_results(sd_bus_message* results, StartResult& result) {
  for_each_vardict_entry(results, [&](std::string_view key) {
    if (key == "streams") return read_streams(results, result.streams);
    if (key == "restore_token" && variant_holds(results, "s")) {
      const char* token = nullptr;
      if (sd_bus_message_read(results, "v", "s", &token) < 0) return false;
      result.restore_token = token ? token : "";
      return true;
    }
    return false;
  });
}

}  // namespace zel

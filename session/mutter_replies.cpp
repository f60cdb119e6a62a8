/*
 * Turns Mutter's D-Bus messages into plain values. sd-bus reads a message through a cursor, so the
 * readers have to consume or skip fields in the order of the signature, and a container can be
 * left only once its content is used up. The property and monitor readers return whatever they
 * managed to read, while take_stream_added records the one signal that a waiting caller needs in
 * its PendingSignal.
 */
#include "session/mutter_replies.h"

#include <cerrno>
#include <string_view>

namespace zel {
namespace {

// The connector of one "((ssss)a(siiddada{sv})a{sv})" monitor entry.
int read_monitor_connector(sd_bus_message* m, std::string& connector) {
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "ssss");
  // sd-bus returns 0 when nothing is left to enter. That becomes -ENXIO, because the caller takes
  // only negative results as errors.
  if (r <= 0) return r < 0 ? r : -ENXIO;
  const char* name = nullptr;
  const char* vendor = nullptr;
  const char* product = nullptr;
  const char* serial = nullptr;
  // All four strings are read although only the first is kept, since leaving the struct with
  // unread fields would fail.
  r = sd_bus_message_read(m, "ssss", &name, &vendor, &product, &serial);
  if (r < 0) return r;
  r = sd_bus_message_exit_container(m);
  if (r < 0) return r;
  // The modes and properties are skipped so that the caller can leave the monitor entry and reach
  // the next one.
  r = sd_bus_message_skip(m, "a(siiddada{sv})");
  if (r < 0) return r;
  r = sd_bus_message_skip(m, "a{sv}");
  if (r < 0) return r;
  connector = name ? name : "";
  return 1;
}

}  // namespace

int read_mutter_version(sd_bus_message* reply) {
  std::int32_t signed_version = 0;
  if (sd_bus_message_read(reply, "v", "i", &signed_version) >= 0) return signed_version;
  std::uint32_t unsigned_version = 0;
  // The failed read may have moved the cursor into the variant, so the message is rewound
  // completely before "u" is tried.
  if (sd_bus_message_rewind(reply, 1) >= 0 && sd_bus_message_read(reply, "v", "u", &unsigned_version) >= 0) {
    return static_cast<int>(unsigned_version);
  }
  return 0;
}

std::vector<std::string> read_monitor_connectors(sd_bus_message* reply) {
  std::vector<std::string> connectors;
  std::uint32_t serial = 0;
  int r = sd_bus_message_read_basic(reply, SD_BUS_TYPE_UINT32, &serial);
  if (r <= 0) {
    log_event(LogLevel::warn, "mutter.display_config.read_serial_failed", {{"errno", r < 0 ? -r : ENXIO}});
    return connectors;
  }
  r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "((ssss)a(siiddada{sv})a{sv})");
  if (r <= 0) {
    log_event(LogLevel::warn, "mutter.display_config.enter_monitors_failed", {{"errno", r < 0 ? -r : ENXIO}});
    return connectors;
  }
  // Ends at the end of the array or at the first bad entry, and keeps what came before: if the
  // second of three monitors is unreadable, only the first is returned.
  while (sd_bus_message_enter_container(reply, SD_BUS_TYPE_STRUCT, "(ssss)a(siiddada{sv})a{sv}") > 0) {
    std::string connector;
    if (read_monitor_connector(reply, connector) < 0) break;
    if (!connector.empty()) connectors.push_back(connector);
    if (sd_bus_message_exit_container(reply) < 0) break;
  }
  return connectors;
}

void read_stream_parameters(sd_bus_message* reply, MutterStreamParameters& out) {
  if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, "a{sv}") <= 0) return;
  // The callback returns true only after it has read the value of the entry; an unknown key or an
  // unexpected type gives false.
  for_each_vardict_entry(reply, [&](std::string_view key) {
    if (key == "position" && variant_holds(reply, "(ii)")) {
      return sd_bus_message_read(reply, "v", "(ii)", &out.position_x, &out.position_y) >= 0;
    }
    if (key == "size" && variant_holds(reply, "(ii)")) {
      std::int32_t width = 0;
      std::int32_t height = 0;
      if (sd_bus_message_read(reply, "v", "(ii)", &width, &height) < 0) return false;
      // A negative size becomes 0, so (-5, 1080) is stored as 0 by 1080. Reading into locals first
      // keeps `out` unchanged when the read fails.
      out.width = width < 0 ? 0 : width;
      out.height = height < 0 ? 0 : height;
      return true;
    }
    if (key == "output-name" && variant_holds(reply, "s")) {
      const char* name = nullptr;
      if (sd_bus_message_read(reply, "v", "s", &name) < 0) return false;
      out.output_name = name ? name : "";
      return true;
    }
    return false;
  });
}

void take_stream_added(sd_bus_message* signal, PendingSignal& pending) {
  if (pending.done || !signal_from_expected_sender(signal, pending)) return;
  std::uint32_t node_id = 0;
  const int r = sd_bus_message_read_basic(signal, SD_BUS_TYPE_UINT32, &node_id);
  if (r <= 0) {
    log_event(LogLevel::error, "mutter.pipewire_stream_added.read_failed", {{"errno", r < 0 ? -r : ENXIO}});
    pending.read_failed = true;
  } else {
    pending.value = node_id;
  }
  // Set for an unreadable body too, so `done` alone does not mean that `value` is usable;
  // read_failed has to be checked with it.
  pending.done = true;
}

}  // namespace zel

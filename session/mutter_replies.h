// What Mutter's ScreenCast and DisplayConfig replies carry, and how to read
// it. The replies come from another process and may have any shape: every
// reader takes what it recognises and skips the rest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session/bus_plumbing.h"

namespace zel {

// Filled by stream_parameters; fields the service does not report keep the
// caller's values.
struct MutterStreamParameters {
  std::int32_t position_x = 0;
  std::int32_t position_y = 0;
  std::int32_t width = 0;   // never negative
  std::int32_t height = 0;  // never negative
  std::string output_name;
};

// The "Version" property reply: a variant of "i", or of "u" taken as int;
// 0 when it holds neither.
int read_mutter_version(sd_bus_message* reply);

// The non-empty connector names of GetCurrentState's monitors, in the
// service's order. An unreadable serial or monitor list is reported as
// "mutter.display_config.read_serial_failed" or ".enter_monitors_failed".
std::vector<std::string> read_monitor_connectors(sd_bus_message* reply);

// The stream's "Parameters" property reply (a variant of "a{sv}").
void read_stream_parameters(sd_bus_message* reply, MutterStreamParameters& out);

// Completes `pending` from a PipeWireStreamAdded signal: the "u" node id
// goes into `value`; an unreadable body sets `read_failed` (with
// "mutter.pipewire_stream_added.read_failed"). Signals from another sender
// than the expected one, and any after the first, are ignored.
void take_stream_added(sd_bus_message* signal, PendingSignal& pending);

}  // namespace zel

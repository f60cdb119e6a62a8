// What the portal's Response signals carry, and how to read it. A Response
// comes from another process and may have any shape: every reader takes what
// it recognises and skips the rest, whatever the message holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/bus_plumbing.h"

namespace zel {

struct PortalStream {
  std::uint32_t node_id = 0;
  std::uint32_t source_type = 0;  // bits: 1 monitor, 2 window, 4 virtual; 0 unreported
  std::int32_t position_x = 0;
  std::int32_t position_y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct StartResult {
  std::vector<PortalStream> streams;  // in the portal's order
  std::optional<std::string> restore_token;
};

// Completes `pending` from a Response signal ("u" code, "a{sv}" results):
// the code goes into `value`, and the reader runs on the results of a code 0.
// A body without a readable code completes it as failed (value 1, with
// "portal.response.read_code_failed"). Signals from another sender than the
// expected one, and any after the first, are ignored.
void take_portal_response(sd_bus_message* response, PendingSignal& pending);

// The "session_handle" result of CreateSession, of type "s" or "o"; "" when
// the results hold none.
std::string read_session_handle_result(sd_bus_message* results);

// The "streams" and "restore_token" results of Start, added to `result`.
void read_start_results(sd_bus_message* results, StartResult& result);

}  // namespace zel

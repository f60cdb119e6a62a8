#include "app/probe.h"

#include <cstdlib>
#include <string>

#include "session/portal_client.h"

namespace zel {

ExitStatus run_probe(const CliOptions&) {
  log_event(LogLevel::info, "probe.start", {{"version", kProgramVersion}});
  const char* session_type_env = std::getenv("XDG_SESSION_TYPE");
  const std::string session_type = session_type_env ? session_type_env : "";
  log_event(LogLevel::info, "probe.session_type", {{"value", session_type}});
  if (session_type != "wayland") {
    log_event(
        LogLevel::error, "probe.not_wayland",
        {{"session_type", session_type}, {"hint", "this helper is for Wayland sessions only; X11 uses x11grab path"}});
    return ExitStatus::probe_failed;
  }

  // Whatever happens below, the client's destruction closes a session it
  // opened and releases the bus.
  PortalClient portal;
  if (!portal.connect()) {
    log_event(LogLevel::error, "probe.bus_connect_failed");
    return ExitStatus::probe_failed;
  }
  const std::uint32_t version = portal.screencast_version();
  if (version == 0) {
    log_event(LogLevel::error, "probe.no_screencast_interface");
    return ExitStatus::probe_failed;
  }
  if (!portal.create_session()) {
    log_event(LogLevel::error, "probe.create_session_failed");
    return ExitStatus::probe_failed;
  }
  log_event(LogLevel::info, "probe.ok", {{"screencast_version", version}, {"session_handle", portal.session_handle()}});
  return ExitStatus::success;
}

}  // namespace zel

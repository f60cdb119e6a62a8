#include "app/self_test_mutter.h"

#include <string>
#include <vector>

#include "log/event_log.h"
#include "session/mutter_client.h"

namespace zel {

ExitStatus run_mutter_probe_self_test() {
  // The client's destruction stops the session created below.
  MutterClient mutter;
  if (!mutter.connect()) {
    log_event(LogLevel::error, "self_test.mutter.bus_connect_failed");
    return ExitStatus::self_test_failed;
  }
  const int version = mutter.version();
  if (version == 0) {
    log_event(LogLevel::error, "self_test.mutter.no_interface",
              {{"hint", "org.gnome.Mutter.ScreenCast not present — not GNOME?"}});
    return ExitStatus::self_test_failed;
  }
  if (!mutter.create_session()) {
    log_event(LogLevel::error, "self_test.mutter.create_session_failed");
    return ExitStatus::self_test_failed;
  }
  const std::vector<std::string> connectors = mutter.list_connectors();
  if (connectors.empty()) {
    log_event(LogLevel::warn, "self_test.mutter.no_connectors",
              {{"hint", "DisplayConfig returned 0 monitors — headless session?"}});
  }
  log_event(LogLevel::info, "self_test.mutter_probe.passed",
            {{"version", version},
             {"session_path", mutter.session_path()},
             {"connector_count", connectors.size()},
             {"first_connector", connectors.empty() ? std::string() : connectors.front()}});
  return ExitStatus::success;
}

}  // namespace zel

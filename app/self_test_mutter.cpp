#include "app/self_test_mutter.h"

#include "log/event_log.h"

namespace zel {

int run_mutter_probe_self_test() {
  log_event(LogLevel::error, "self_test.mutter.bus_connect_failed");
  return 5;
}

}  // namespace zel

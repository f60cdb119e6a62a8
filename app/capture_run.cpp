#include "app/capture_run.h"

namespace zel {

int run_capture(const CliOptions&) {
  log_event(LogLevel::info, "capture.start");
  log_event(LogLevel::error, "capture.not_available", {{"hint", "capture mode is not built yet"}});
  return 4;
}

}  // namespace zel

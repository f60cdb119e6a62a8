#include "app/self_test_audio.h"

namespace zel {

int run_audio_probe_self_test(const CliOptions&) {
  // Audio capture and AAC encoding are not part of this build yet.
  log_event(LogLevel::error, "self_test.audio_probe.encoder_init_failed");
  return 6;
}

}  // namespace zel

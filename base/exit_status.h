// The process exit statuses: the supervising program tells the outcome of a
// run by them, so every value is fixed. Several outcomes share a value.
#pragma once

namespace zel {

enum class ExitStatus : int {
  // Help or version printed, probe or self-test passed, capture ended in order.
  success = 0,
  // The command line could not be parsed.
  usage_error = 1,
  // An audio option without the MPEG-TS container, which alone carries a time line.
  audio_requires_mpegts = 2,
  // The probe found no usable Wayland session or portal.
  probe_failed = 2,
  // Capture: the AAC encoder, the MPEG-TS muxer or the audio capture could not be set up.
  audio_or_muxer_setup_failed = 3,
  // Capture: the H.264 encoder, the FIFO, the screen-cast handshake or the
  // PipeWire connection failed (a termination request during start-up included).
  capture_start_failed = 4,
  // The token-store or mutter-probe self-test failed, or the target is unknown.
  self_test_failed = 5,
  // The audio-probe self-test failed.
  audio_probe_failed = 6,
  // Capture: the screen cast was ended by the desktop (its session closed or
  // its stream's node removed); the run stopped in order.
  screencast_ended = 7,
};

constexpr int exit_code(ExitStatus status) noexcept { return static_cast<int>(status); }

}  // namespace zel

// Checks the audio node a capture asks for against PipeWire's registry before
// its stream is created, so that a wrong name fails at once with the list of
// the nodes that exist. It also turns the PulseAudio convention
// "SINK.monitor" (what sink SINK plays) into PipeWire's terms: the sink's own
// node name plus the stream property stream.capture.sink.
//
//   AudioTargetResolver resolver;                 // or resolver(std::chrono::seconds(1))
//   std::optional<AudioTarget> target = resolver.resolve("spk.monitor", loop, core);
//
// Every empty result has emitted its error event.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

struct pw_core;
struct pw_thread_loop;

namespace zel {

inline constexpr std::string_view kMonitorSuffix = ".monitor";

struct MonitorSplit {
  std::string node;           // the name without the suffix
  bool capture_sink = false;  // the suffix was there
};

// Strips a trailing ".monitor" (case-sensitive) from a name longer than the
// suffix; the suffix alone stays as it is.
MonitorSplit split_monitor_suffix(const std::string& target);

// Node name -> media class, in ascending byte order of the name.
using AudioNodeTable = std::map<std::string, std::string>;

// "mic1 (Audio/Source), spk1 (Audio/Sink)"; empty for an empty table.
std::string describe_audio_nodes(const AudioNodeTable& nodes);

// What a requested name resolved to.
struct AudioTarget {
  std::string node;           // the node to link to; empty = PipeWire's default
  bool capture_sink = false;  // record the sink's monitor
};

class AudioTargetResolver {
 public:
  static constexpr std::chrono::seconds kDefaultScanTimeout{5};

  // How long a registry scan waits for the daemon to answer.
  explicit AudioTargetResolver(std::chrono::seconds scan_timeout = kDefaultScanTimeout) noexcept
      : scan_timeout_(scan_timeout) {}

  // `requested` as the user gave it. An empty name resolves to the default
  // node without asking PipeWire. Otherwise scans the registry over `core`:
  // called with the lock of `loop` (the core's thread loop) held, which the
  // wait releases while the loop thread delivers the registry's answer.
  std::optional<AudioTarget> resolve(const std::string& requested, pw_thread_loop* loop, pw_core* core) const;

 private:
  std::chrono::seconds scan_timeout_;
};

}  // namespace zel

// The name checks behind AudioCapture's target resolution: the PulseAudio
// convention "SINK.monitor" (what sink SINK plays), which PipeWire spells as
// the sink's own node name plus the stream property stream.capture.sink, and
// the list of audio nodes that a failed lookup reports.
#pragma once

#include <map>
#include <string>
#include <string_view>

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

}  // namespace zel

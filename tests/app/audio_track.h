// What a recorded MPEG-TS file's tracks look like to a player: the audio
// packets' timestamps, where each track ends, and the decoded audio's level
// and frequency over a stretch of time. Also the PipeWire node ids by name.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace zel::test {

struct TrackTimes {
  double first = -1;    // pts of the first packet, seconds
  double end = -1;      // pts + duration of the last packet
  double max_step = 0;  // the largest step between consecutive pts
  // The smallest step after the first packet: the muxer starts a first
  // packet that the encoder's priming delay put before 0 at 0 instead.
  double min_step = 1e9;
  std::size_t packets = 0;
};

inline TrackTimes track_times(const std::string& file, const char* stream) {
  const auto r = run_process({"/usr/bin/ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                              "packet=pts_time,duration_time", "-of", "csv=p=0", file});
  TrackTimes times;
  std::istringstream lines(r.out);
  std::string line;
  double last = -1;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const auto comma = line.find(',');
    const double pts = std::stod(line.substr(0, comma));
    const double duration = comma == std::string::npos ? 0.0 : std::stod(line.substr(comma + 1));
    if (times.first < 0) times.first = pts;
    if (last >= 0) times.max_step = std::max(times.max_step, pts - last);
    if (times.packets >= 2) times.min_step = std::min(times.min_step, pts - last);
    last = pts;
    times.end = pts + duration;
    ++times.packets;
  }
  return times;
}

// The decoded audio track, mono at 48 kHz.
inline std::vector<std::int16_t> decode_audio(const std::string& file) {
  const auto r = run_process(
      {"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-map", "0:a", "-f", "s16le", "-ac", "1", "-ar", "48000", "-"});
  std::vector<std::int16_t> samples(r.out.size() / 2);
  std::copy_n(r.out.data(), samples.size() * 2, reinterpret_cast<char*>(samples.data()));
  return samples;
}

struct Tone {
  double frequency = 0;  // by zero crossings
  double rms = 0;        // of full scale
};

// Between `from` and `to` seconds of the decoded track.
inline Tone tone_between(const std::vector<std::int16_t>& samples, double from, double to) {
  const auto begin = static_cast<std::size_t>(std::max(0.0, from) * 48000);
  const auto end = std::min(samples.size(), static_cast<std::size_t>(std::max(0.0, to) * 48000));
  Tone tone;
  if (end <= begin + 1) return tone;
  std::size_t crossings = 0;
  double energy = 0;
  for (std::size_t i = begin + 1; i < end; ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    energy += static_cast<double>(samples[i]) * samples[i];
  }
  const double seconds = static_cast<double>(end - begin) / 48000.0;
  tone.frequency = static_cast<double>(crossings) / 2.0 / seconds;
  tone.rms = std::sqrt(energy / static_cast<double>(end - begin)) / 32768.0;
  return tone;
}

// The id of the node called `name` in the stack's PipeWire, from pw-dump.
inline std::optional<std::uint32_t> pipewire_node_id(const std::string& name) {
  const auto dump = run_process({"/usr/bin/pw-dump"});
  if (dump.exit_status != 0) return std::nullopt;
  for (const auto& object : nlohmann::json::parse(dump.out, nullptr, false)) {
    if (object.value("type", "") != "PipeWire:Interface:Node") continue;
    const auto& props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
    if (props.value("node.name", "") == name) return object["id"].get<std::uint32_t>();
  }
  return std::nullopt;
}

}  // namespace zel::test

// Small fixtures shared by the encoder and FIFO tests: ffmpeg/ffprobe runs,
// descriptor counts and whole-file reads and writes. Child processes and
// temporary folders come from tests/support (link zel_test_support).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/captured_events.h"
#include "tests/support/child_process.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace zel::test {

// ffprobe's JSON answer for `entries` (e.g. "frame=key_frame,pict_type").
inline nlohmann::json ffprobe(const std::string& file, const std::string& section, const std::string& entries) {
  const ProcessResult result =
      run_process({"/usr/bin/ffprobe", "-v", "error", section, "-show_entries", entries, "-of", "json", file});
  return nlohmann::json::parse(result.out, nullptr, false);
}

// Every decoded frame as packed RGB24; `errors` gets ffmpeg's complaints.
inline std::vector<std::string> decode_rgb_frames(const std::string& file, int width, int height,
                                                  std::string* errors = nullptr) {
  const ProcessResult result = run_process(
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  if (errors != nullptr) *errors = result.err.substr(0, 400);  // enough to tell what went wrong
  const std::size_t frame_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
  std::vector<std::string> frames;
  for (std::size_t offset = 0; offset + frame_bytes <= result.out.size(); offset += frame_bytes) {
    frames.push_back(result.out.substr(offset, frame_bytes));
  }
  return frames;
}

// Number of entries in /proc/self/fd: open descriptors of this process.
inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zel::test

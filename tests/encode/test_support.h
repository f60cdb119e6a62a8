// Small fixtures shared by the encoder and FIFO tests: the events written to
// standard error, child processes, ffmpeg/ffprobe runs and temporary folders.
// Programs run through run_process of tests/support (link zel_test_support).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/captured_events.h"
#include "tests/support/process.h"

extern char** environ;

namespace zel::test {

// A child running `sh -c command`; killed and reaped if still running at destruction.
class Child {
 public:
  explicit Child(const std::string& command) {
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return pid_ > 0; }
  // Exit status, or -1 when it died by a signal.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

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

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/zel-test-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zel::test

// Small helpers for the video tests: process resource counts and the events
// the code under test writes to standard error.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zel::test {

// Entries of a /proc/self directory (descriptors, threads).
inline int count_entries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - (std::string(path) == "/proc/self/fd" ? 1 : 0);  // the one opendir holds
}
inline int open_descriptors() { return count_entries("/proc/self/fd"); }
inline int thread_count() { return count_entries("/proc/self/task"); }

// Names of this process's threads (comm, at most 15 characters).
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

inline bool descriptor_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Sends standard error to a temporary file while it lives; events() parses
// what was written so far as JSON lines.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char path[] = "/tmp/zel-video-stderr-XXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    saved_ = dup(STDERR_FILENO);
    dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    if (file_ >= 0) close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

  std::vector<nlohmann::json> events(const std::string& name = {}) const {
    std::fflush(stderr);
    std::string text;
    char buffer[65536];
    for (off_t offset = 0;;) {
      const ssize_t n = pread(file_, buffer, sizeof buffer, offset);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    std::vector<nlohmann::json> found;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      nlohmann::json event = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
      if (event.is_object() && (name.empty() || event.value("event", "") == name)) found.push_back(event);
      start = end + 1;
    }
    return found;
  }

  int file() const { return file_; }

 private:
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace zel::test

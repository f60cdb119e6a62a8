// Small helpers for the video tests: process resource counts and thread
// names. Events are read back with CapturedEvents (link zel_test_support).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/captured_events.h"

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

}  // namespace zel::test

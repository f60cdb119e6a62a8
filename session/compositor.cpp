#include "session/compositor.h"

#include <dirent.h>
#include <limits.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "log/event_log.h"

namespace zel {
namespace {

struct DesktopName {
  const char* needle;
  Compositor type;
};

// Order matters for values naming several desktops: Hyprland:GNOME is Hyprland.
constexpr std::array<DesktopName, 4> kDesktopNames = {{
    {"hyprland", Compositor::hyprland},
    {"gnome", Compositor::gnome},
    {"kde", Compositor::kde},
    {"sway", Compositor::sway},
}};

std::string lowered(std::string_view text) {
  std::string copy(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold for non-ASCII bytes.
  for (char& c : copy) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return copy;
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string read_whole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Where a client with this WAYLAND_DISPLAY and XDG_RUNTIME_DIR connects, as
// libwayland resolves it; empty when a relative name has no runtime dir.
std::string wayland_socket_of(const char* display, const char* runtime_dir) {
  const std::string name = display != nullptr && display[0] != '\0' ? display : "wayland-0";
  if (name[0] == '/') return name;
  if (runtime_dir == nullptr || runtime_dir[0] == '\0') return "";
  return std::string(runtime_dir) + "/" + name;
}

std::string canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// The socket inodes bound to `path`, from the kernel's table of Unix sockets.
std::set<unsigned long> socket_inodes_bound_to(const std::string& path) {
  std::set<unsigned long> inodes;
  const std::string wanted = canonical(path);
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refcount, protocol, flags, type, state, bound;
    unsigned long inode = 0;
    if (!(fields >> num >> refcount >> protocol >> flags >> type >> state >> inode >> bound)) continue;
    if (bound == path || canonical(bound) == wanted) inodes.insert(inode);
  }
  return inodes;
}

std::optional<uid_t> effective_uid(const std::string& proc_dir) {
  std::ifstream status(proc_dir + "/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned long real = 0;
    unsigned long effective = 0;
    if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2) return static_cast<uid_t>(effective);
  }
  return std::nullopt;
}

// Whether the process holds one of `inodes` open; `readable` turns false
// when its descriptors cannot be listed.
bool holds_socket(const std::string& proc_dir, const std::set<unsigned long>& inodes, bool& readable) {
  DirPtr fds(::opendir((proc_dir + "/fd").c_str()));
  readable = fds != nullptr;
  if (!fds || inodes.empty()) return false;
  while (const dirent* entry = ::readdir(fds.get())) {
    char target[64];
    const std::string link = proc_dir + "/fd/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode) > 0) return true;
  }
  return false;
}

// Whether the process's environment names the Wayland socket `wanted`.
bool environment_names(const std::string& proc_dir, const std::string& wanted) {
  const std::string environ = read_whole(proc_dir + "/environ");
  std::optional<std::string> display;
  std::optional<std::string> runtime_dir;
  std::size_t start = 0;
  while (start < environ.size()) {
    std::size_t end = environ.find('\0', start);
    if (end == std::string::npos) end = environ.size();
    const std::string_view entry(environ.data() + start, end - start);
    if (entry.rfind("WAYLAND_DISPLAY=", 0) == 0) display = std::string(entry.substr(16));
    if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0) runtime_dir = std::string(entry.substr(16));
    start = end + 1;
  }
  if (!display) return false;
  const std::string theirs = wayland_socket_of(display->c_str(), runtime_dir ? runtime_dir->c_str() : nullptr);
  return !theirs.empty() && canonical(theirs) == canonical(wanted);
}

}  // namespace

const char* compositor_name(Compositor type) noexcept {
  switch (static_cast<std::int32_t>(type)) {
    case 1: return "gnome";
    case 2: return "kde";
    case 3: return "sway";
    case 4: return "hyprland";
    default: return "unknown";
  }
}

bool contains_ignore_case(const char* haystack, std::size_t length, std::string_view needle) {
  // A null pointer must not reach the string_view below. It is treated as an empty text, which
  // contains only the empty needle.
  if (haystack == nullptr) return needle.empty();
  return lowered(std::string_view(haystack, length)).find(lowered(needle)) != std::string::npos;
}

std::string session_wayland_socket() {
  return wayland_socket_of(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_RUNTIME_DIR"));
}

bool process_probe_hits(std::size_t row) {
  if (row >= kProcessProbes.size()) return false;
  const std::string name = kProcessProbes[row].process_name;
  const std::string display = session_wayland_socket();
  const std::set<unsigned long> inodes = display.empty() ? std::set<unsigned long>{} : socket_inodes_bound_to(display);
  DirPtr proc(::opendir("/proc"));
  if (!proc) return false;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    // The kernel's process name, cut at 15 bytes, as pgrep -x matches it.
    std::string comm = read_whole(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name.substr(0, 15)) continue;
    // Only the user's own processes: another user's compositor (a login
    // screen's greeter runs Mutter on every GNOME machine) says nothing about
    // this session.
    if (effective_uid(dir) != ::getuid()) continue;
    // Nor does a compositor of another session of this user (a remote
    // session, a nested compositor): ours serves our Wayland socket.
    if (display.empty()) return true;
    bool readable = true;
    if (holds_socket(dir, inodes, readable)) return true;
    if (!readable && environment_names(dir, display)) return true;
  }
  return false;
}

CompositorInfo detect_compositor() {
  return detect_compositor_from(std::getenv("XDG_CURRENT_DESKTOP"), process_probe_hits);
}

CompositorInfo detect_compositor_from(const char* xdg_current_desktop,
                                      const std::function<bool(std::size_t row)>& probe_hits) {
  CompositorInfo info;
  if (xdg_current_desktop != nullptr && xdg_current_desktop[0] != '\0') {
    info.xdg_current_desktop = xdg_current_desktop;
    for (const DesktopName& name : kDesktopNames) {
      // For "ubuntu:GNOME" the hyprland row misses and the gnome row matches the lowered text, so
      // the loop stops with gnome.
      if (contains_ignore_case(info.xdg_current_desktop.data(), info.xdg_current_desktop.size(), name.needle)) {
        info.type = name.type;
        info.detection_source = "env:XDG_CURRENT_DESKTOP";
        break;
      }
    }
  }
  if (info.type == Compositor::unknown) {
    for (std::size_t row = 0; row < kProcessProbes.size(); ++row) {
      if (probe_hits(row)) {
        info.type = kProcessProbes[row].type;
        info.detection_source = std::string("pgrep:") + kProcessProbes[row].label;
        break;
      }
    }
  }
  // These run after both lookups, so the flags depend only on the type and not on how it was
  // found.
  if (info.type == Compositor::hyprland) info.restore_token_persist_supported = false;
  if (info.type == Compositor::kde) info.dma_buf_safe = false;
  log_event(LogLevel::info, "compositor.detected",
            {{"type", compositor_name(info.type)},
             {"xdg_current_desktop", info.xdg_current_desktop},
             {"detection_source", info.detection_source},
             {"restore_token_persist_supported", info.restore_token_persist_supported},
             {"dma_buf_safe", info.dma_buf_safe}});
  return info;
}

}  // namespace zel

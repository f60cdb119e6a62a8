/*
 * Decides which desktop compositor the session runs under and derives capability flags from the
 * answer. detect_compositor feeds the real environment variable and a pgrep-based probe into
 * detect_compositor_from, which makes the decision purely from what it is given. The variable is
 * matched against known names first, and processes are probed only while the type is still
 * unknown. The flags start as true, are cleared for particular compositors, and are logged with
 * the rest before the result is returned.
 */
#include "session/compositor.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>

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

bool process_probe_hits(std::size_t row) {
  if (row >= kProcessProbes.size()) return false;
  // Only the user's own processes: another user's compositor (a login
  // screen's greeter runs Mutter on every GNOME machine) says nothing about
  // this session.
  const std::string command =
      "pgrep -x -u " + std::to_string(::getuid()) + " " + kProcessProbes[row].process_name + " >/dev/null 2>&1";
  // pgrep exits with 0 only on a match, so a missing pgrep or a shell that cannot start also
  // counts as no hit.
  return std::system(command.c_str()) == 0;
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

// Which Wayland compositor this session runs under, and what the program
// knows about it: the desktop name in the environment first, the running
// processes only when that gives no answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zel {

enum class Compositor : std::int32_t { unknown = 0, gnome = 1, kde = 2, sway = 3, hyprland = 4 };

struct CompositorInfo {
  Compositor type = Compositor::unknown;
  std::string xdg_current_desktop;  // the variable when set and non-empty
  std::string detection_source = "none";
  bool restore_token_persist_supported = true;
  bool dma_buf_safe = true;
};

// A process whose presence, under exactly this name, tells the compositor.
struct ProcessProbe {
  const char* process_name;
  Compositor type;
  const char* label;
};

// Tried in this order; the first hit wins.
inline constexpr std::array<ProcessProbe, 5> kProcessProbes = {{
    {"Hyprland", Compositor::hyprland, "Hyprland"},
    {"mutter", Compositor::gnome, "mutter"},
    {"gnome-shell", Compositor::gnome, "gnome-shell"},
    {"kwin_wayland", Compositor::kde, "kwin_wayland"},
    {"sway", Compositor::sway, "sway"},
}};

// "unknown", "gnome", "kde", "sway", "hyprland"; "unknown" for any other value.
const char* compositor_name(Compositor type) noexcept;

// ASCII case-insensitive substring test.
bool contains_ignore_case(const char* haystack, std::size_t length, std::string_view needle);

// The Wayland socket this session's clients connect to: WAYLAND_DISPLAY
// (default "wayland-0"), under XDG_RUNTIME_DIR unless it is a path; empty
// when a relative name has no XDG_RUNTIME_DIR.
std::string session_wayland_socket();

// True when a process named exactly kProcessProbes[row] (its kernel name, as
// pgrep -x sees it) belongs to this session: its effective uid is our real
// uid, and it holds session_wayland_socket() open (or, when its descriptors
// cannot be read, its environment names that socket). Without a socket of
// our own to compare, the uid alone decides.
bool process_probe_hits(std::size_t row);

// Detection from XDG_CURRENT_DESKTOP and pgrep; emits "compositor.detected".
CompositorInfo detect_compositor();

// The same decision with its inputs given: `xdg_current_desktop` may be null,
// `probe_hits` answers for a row of kProcessProbes. Emits the same event.
CompositorInfo detect_compositor_from(const char* xdg_current_desktop,
                                      const std::function<bool(std::size_t row)>& probe_hits);

}  // namespace zel

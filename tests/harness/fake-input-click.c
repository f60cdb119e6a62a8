// fake-input-click [--move] X Y: one left click at X,Y (compositor
// coordinates) through KWin's org_kde_kwin_fake_input, as a user's pointer
// would make it; with --move the pointer only moves there.
// KWin offers that global only with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1.
//
// The pointer first moves next to the target, then onto it, and only then
// clicks: a dialog that KWin has just placed takes no click from a pointer
// that did not move over it after it appeared.
//
// Built by desktop-harness (kde stack) with the protocol code that
// wayland-scanner makes from plasma-wayland-protocols' fake-input.xml.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

#define BTN_LEFT 0x110
#define PRESSED 1
#define RELEASED 0

struct globals {
  struct org_kde_kwin_fake_input *fake_input;
};

static void on_global(void *data, struct wl_registry *registry, uint32_t name, const char *interface,
                      uint32_t version) {
  struct globals *globals = data;
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 3 && !globals->fake_input)
    globals->fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 3);
}

static void on_global_remove(void *data, struct wl_registry *registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Sends what is queued and waits until KWin has handled it.
static int flush(struct wl_display *display) {
  return wl_display_roundtrip(display) < 0 ? -1 : 0;
}

static int parse_coordinate(const char *text, double *out) {
  char *end = NULL;
  errno = 0;
  const double value = strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 100000) return -1;
  *out = value;
  return 0;
}

int main(int argc, char **argv) {
  double x = 0, y = 0;
  const int move_only = argc == 4 && strcmp(argv[1], "--move") == 0;
  if (argc != 3 + move_only || parse_coordinate(argv[1 + move_only], &x) != 0 ||
      parse_coordinate(argv[2 + move_only], &y) != 0) {
    fprintf(stderr, "usage: fake-input-click [--move] X Y\n");
    return 2;
  }
  struct wl_display *display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "fake-input-click: cannot connect to the Wayland display\n");
    return 1;
  }
  struct globals globals = {NULL};
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, &globals);
  int status = 1;
  if (flush(display) != 0) {
    fprintf(stderr, "fake-input-click: the registry roundtrip failed\n");
  } else if (!globals.fake_input) {
    fprintf(stderr, "fake-input-click: the compositor offers no org_kde_kwin_fake_input (version 3)\n");
  } else {
    org_kde_kwin_fake_input_authenticate(globals.fake_input, "desktop-harness", "drives a test's dialog");
    const double beside = x >= 20 ? x - 20 : x + 20;
    org_kde_kwin_fake_input_pointer_motion_absolute(globals.fake_input, wl_fixed_from_double(beside),
                                                    wl_fixed_from_double(y));
    status = flush(display);
    pause_ms(150);
    org_kde_kwin_fake_input_pointer_motion_absolute(globals.fake_input, wl_fixed_from_double(x),
                                                    wl_fixed_from_double(y));
    if (status == 0) status = flush(display);
    if (!move_only) {
      pause_ms(150);
      org_kde_kwin_fake_input_button(globals.fake_input, BTN_LEFT, PRESSED);
      if (status == 0) status = flush(display);
      pause_ms(60);
      org_kde_kwin_fake_input_button(globals.fake_input, BTN_LEFT, RELEASED);
      if (status == 0) status = flush(display);
    }
    if (status != 0) fprintf(stderr, "fake-input-click: the connection to the compositor failed\n");
    org_kde_kwin_fake_input_destroy(globals.fake_input);
  }
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return status == 0 ? 0 : 1;
}

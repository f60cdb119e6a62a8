/*
 * Lists the node ids that one PipeWire connection can see, by running a private main loop until
 * the daemon has announced its existing objects. pipewire_nodes() sets up the connection and a
 * Listing shared by the callbacks; on_global collects ids, while on_done, on_error and on_timeout
 * each end the loop. The result is complete only if the loop ended through on_done; the other two
 * leave a text in the view's error.
 */
#include "tests/session/pipewire_registry.h"

#include <pipewire/pipewire.h>
#include <unistd.h>

#include <cstring>

namespace zel::test {
namespace {

// Lives on the stack of pipewire_nodes(), so the listeners and the timer that point to it must go
// before it does.
struct Listing {
  pw_main_loop* loop = nullptr;
  pw_core* core = nullptr;
  int sync_seq = -1;
  RegistryView* view = nullptr;
};

void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict*) {
  auto* listing = static_cast<Listing*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) listing->view->node_ids.insert(id);
}

void on_done(void* data, std::uint32_t id, int seq) {
  auto* listing = static_cast<Listing*>(data);
  // Only the answer to our own sync counts: if pw_core_sync returned 7, a done with another number
  // leaves the loop running.
  if (id == PW_ID_CORE && seq == listing->sync_seq) pw_main_loop_quit(listing->loop);
}

void on_error(void* data, std::uint32_t id, int, int res, const char* message) {
  auto* listing = static_cast<Listing*>(data);
  if (id == PW_ID_CORE) {
    listing->view->error = std::string("core error ") + std::to_string(res) + ": " + (message ? message : "");
    pw_main_loop_quit(listing->loop);
  }
}

void on_timeout(void* data, std::uint64_t) {
  auto* listing = static_cast<Listing*>(data);
  listing->view->error = "no answer from PipeWire";
  pw_main_loop_quit(listing->loop);
}

}  // namespace

RegistryView pipewire_nodes(int fd) {
  RegistryView view;
  pw_init(nullptr, nullptr);
  pw_main_loop* loop = pw_main_loop_new(nullptr);
  pw_context* context = loop ? pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0) : nullptr;
  if (!context) {
    // The caller gave the descriptor away, and without a context no connection will take it over,
    // so it is closed here.
    if (fd >= 0) close(fd);
    view.error = "cannot create a PipeWire context";
    if (loop) pw_main_loop_destroy(loop);
    return view;
  }
  pw_core* core = fd >= 0 ? pw_context_connect_fd(context, fd, nullptr, 0) : pw_context_connect(context, nullptr, 0);
  if (!core) {
    view.error = std::string("connect failed: ") + std::strerror(errno);
  } else {
    view.connected = true;
    Listing listing{loop, core, -1, &view};
    pw_registry* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    spa_hook registry_hook{};
    spa_hook core_hook{};
    pw_registry_events registry_events{};
    registry_events.version = PW_VERSION_REGISTRY_EVENTS;
    registry_events.global = on_global;
    pw_core_events core_events{};
    core_events.version = PW_VERSION_CORE_EVENTS;
    core_events.done = on_done;
    core_events.error = on_error;
    pw_registry_add_listener(registry, &registry_hook, &registry_events, &listing);
    pw_core_add_listener(core, &core_hook, &core_events, &listing);
    // Sent after the registry request. The daemon answers in order, so the existing globals arrive
    // before this done.
    listing.sync_seq = pw_core_sync(core, PW_ID_CORE, 0);
    spa_source* timer = pw_loop_add_timer(pw_main_loop_get_loop(loop), on_timeout, &listing);
    timespec five_seconds{5, 0};
    // No interval and a relative time: the timer fires once, five seconds from now.
    pw_loop_update_timer(pw_main_loop_get_loop(loop), timer, &five_seconds, nullptr, false);
    pw_main_loop_run(loop);
    pw_loop_destroy_source(pw_main_loop_get_loop(loop), timer);
    spa_hook_remove(&registry_hook);
    spa_hook_remove(&core_hook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    pw_core_disconnect(core);
  }
  pw_context_destroy(context);
  pw_main_loop_destroy(loop);
  return view;
}

}  // namespace zel::test

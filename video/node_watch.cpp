/*
 * Flags the removal of one PipeWire node by listening on a registry proxy. However that proxy
 * ends, by stop() or with its core, proxy_destroy unhooks both listeners and clears the pointer.
 */
#include "video/node_watch.h"

#include <pipewire/pipewire.h>

namespace zel {

struct NodeWatchTrampolines {
  static void global_remove(void* data, std::uint32_t id) {
    auto* watch = static_cast<NodeRemovalWatch*>(data);
    if (id == watch->node_id_) watch->removed_ = true;
  }
  // The core disconnected under us (a daemon that went away): the proxy is
  // freed by PipeWire, so forget it.
  static void proxy_destroy(void* data) {
    auto* watch = static_cast<NodeRemovalWatch*>(data);
    // The hooks are members of the watch, so they must leave the proxy's lists before it is freed.
    // removed_ stays as it was.
    spa_hook_remove(&watch->registry_listener_);
    spa_hook_remove(&watch->proxy_listener_);
    watch->registry_ = nullptr;
  }
};

namespace {

// PipeWire keeps a pointer to this table, hence static storage.
const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global_remove = &NodeWatchTrampolines::global_remove;
  return events;
}();

const pw_proxy_events kProxyEvents = [] {
  pw_proxy_events events{};
  events.version = PW_VERSION_PROXY_EVENTS;
  events.destroy = &NodeWatchTrampolines::proxy_destroy;
  return events;
}();

}  // namespace

bool NodeRemovalWatch::start(pw_core* core, std::uint32_t node_id) noexcept {
  // On a restart, the old hooks must be unlinked before they are zeroed below.
  stop();
  if (core == nullptr) return false;
  registry_ = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  if (registry_ == nullptr) return false;
  node_id_ = node_id;
  removed_ = false;
  registry_listener_ = {};
  proxy_listener_ = {};
  pw_registry_add_listener(registry_, &registry_listener_, &kRegistryEvents, this);
  pw_proxy_add_listener(reinterpret_cast<pw_proxy*>(registry_), &proxy_listener_, &kProxyEvents, this);
  return true;
}

void NodeRemovalWatch::stop() noexcept {
  // Also null once the core took the proxy along, so it is not destroyed twice.
  if (registry_ == nullptr) return;
  // Destroying the proxy calls proxy_destroy, which unhooks and forgets it.
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  registry_ = nullptr;
}

}  // namespace zel

#include "audio/audio_source_watch.h"

#include <pipewire/pipewire.h>

#include <charconv>
#include <cstring>
#include <utility>

namespace zel {
namespace {

std::optional<std::uint32_t> parse_id(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::uint32_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, error] = std::from_chars(text, end, value);
  if (error != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

struct SourceWatchTrampolines {
  static void global(void* data, std::uint32_t id, std::uint32_t /*permissions*/, const char* type,
                     std::uint32_t /*version*/, const spa_dict* props) {
    auto* watch = static_cast<AudioSourceWatch*>(data);
    if (type == nullptr || props == nullptr) return;
    try {
      if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
        watch->node_names_[id] = name == nullptr ? "" : name;
      } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        const auto output = parse_id(spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE));
        const auto input = parse_id(spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE));
        if (!output || !input) return;
        watch->links_[id] = {*output, *input};
      } else {
        return;
      }
    } catch (...) {
      return;  // out of memory: the object is missing, as if it had gone
    }
    watch->notify();
  }
  static void global_remove(void* data, std::uint32_t id) {
    auto* watch = static_cast<AudioSourceWatch*>(data);
    if (watch->node_names_.erase(id) + watch->links_.erase(id) != 0) watch->notify();
  }
  // The core disconnected under us: PipeWire frees the proxy, so forget it.
  static void proxy_destroy(void* data) {
    auto* watch = static_cast<AudioSourceWatch*>(data);
    spa_hook_remove(&watch->registry_listener_);
    spa_hook_remove(&watch->proxy_listener_);
    watch->registry_ = nullptr;
  }
};

namespace {

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = &SourceWatchTrampolines::global;
  events.global_remove = &SourceWatchTrampolines::global_remove;
  return events;
}();

const pw_proxy_events kProxyEvents = [] {
  pw_proxy_events events{};
  events.version = PW_VERSION_PROXY_EVENTS;
  events.destroy = &SourceWatchTrampolines::proxy_destroy;
  return events;
}();

}  // namespace

void AudioSourceWatch::notify() noexcept {
  if (!changed_) return;
  try {
    changed_();
  } catch (...) {
    // The owner's own failure; the watch goes on.
  }
}

bool AudioSourceWatch::start(pw_core* core, std::function<void()> changed) noexcept {
  stop();
  changed_ = std::move(changed);
  node_names_.clear();
  links_.clear();
  if (core == nullptr) return false;
  registry_ = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  if (registry_ == nullptr) return false;
  registry_listener_ = {};
  proxy_listener_ = {};
  pw_registry_add_listener(registry_, &registry_listener_, &kRegistryEvents, this);
  pw_proxy_add_listener(reinterpret_cast<pw_proxy*>(registry_), &proxy_listener_, &kProxyEvents, this);
  return true;
}

void AudioSourceWatch::stop() noexcept {
  if (registry_ == nullptr) return;
  // Destroying the proxy calls proxy_destroy, which unhooks and forgets it.
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  registry_ = nullptr;
}

std::optional<AudioSourceNode> AudioSourceWatch::linked_into(std::uint32_t input_node) const {
  std::optional<AudioSourceNode> found;
  for (const auto& [id, link] : links_) {
    if (link.input_node != input_node) continue;
    if (found && found->id <= link.output_node) continue;
    const auto name = node_names_.find(link.output_node);
    if (name == node_names_.end()) continue;  // its node is already gone
    found = AudioSourceNode{link.output_node, std::string_view(name->second)};
  }
  return found;
}

}  // namespace zel

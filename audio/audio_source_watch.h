// Keeps the part of a PipeWire registry that says where a capture stream's
// samples come from: the name of every node, and the links into each node.
// A headset that leaves removes its node and the links to it; the session
// manager relinking a stream removes one link and adds another. The watch
// only records; its owner decides what a change means.
//
//   AudioSourceWatch watch;
//   { LoopLock lock(loop); watch.start(core); }
//   ... watch.linked_into(stream_node_id) ...   // on the loop thread
//   { LoopLock lock(loop); watch.stop(); }      // before the core goes
#pragma once

#include <spa/utils/hook.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

struct pw_core;
struct pw_registry;

namespace zel {

// The name is the watch's own: valid until its next registry event.
struct AudioSourceNode {
  std::uint32_t id = 0;
  std::string_view name;
};

class AudioSourceWatch {
 public:
  AudioSourceWatch() = default;
  // The owner calls stop() under the loop lock before its core goes.
  ~AudioSourceWatch() = default;
  AudioSourceWatch(const AudioSourceWatch&) = delete;
  AudioSourceWatch& operator=(const AudioSourceWatch&) = delete;

  // With the loop lock held. False when the registry could not be had.
  // `changed` runs on the loop thread after every node or link that came or
  // went; what it throws is discarded.
  bool start(pw_core* core, std::function<void()> changed) noexcept;
  // With the loop lock held (or the loop stopped), before the core is
  // disconnected. Safe twice and without a start.
  void stop() noexcept;
  bool watching() const noexcept { return registry_ != nullptr; }

  // On the loop thread. The node whose ports feed `input_node` (the one with
  // the lowest id when several do); none while nothing is linked to it.
  std::optional<AudioSourceNode> linked_into(std::uint32_t input_node) const;
  bool has_node(std::uint32_t id) const { return node_names_.contains(id); }

 private:
  friend struct SourceWatchTrampolines;

  struct Link {
    std::uint32_t output_node = 0;
    std::uint32_t input_node = 0;
  };

  void notify() noexcept;

  pw_registry* registry_ = nullptr;
  std::function<void()> changed_;
  spa_hook registry_listener_{};
  spa_hook proxy_listener_{};
  std::map<std::uint32_t, std::string> node_names_;
  std::map<std::uint32_t, Link> links_;
};

}  // namespace zel

// Watches the registry of a PipeWire core for the removal of one node: the
// producer of a screen-cast stream is gone for good (its compositor or portal
// backend ended the cast, or died). A format change or a still screen leaves
// the node in place, so neither ever counts as an end.
//
//   NodeRemovalWatch watch;
//   { LoopLock lock(loop); watch.start(core, node_id); }
//   ... if (watch.removed()) ...          // any thread
//   { LoopLock lock(loop); watch.stop(); }  // before the core goes
#pragma once

#include <spa/utils/hook.h>

#include <atomic>
#include <cstdint>

struct pw_core;
struct pw_registry;

namespace zel {

class NodeRemovalWatch {
 public:
  NodeRemovalWatch() = default;
  // The owner calls stop() under the loop lock before its core goes.
  ~NodeRemovalWatch() = default;
  NodeRemovalWatch(const NodeRemovalWatch&) = delete;
  NodeRemovalWatch& operator=(const NodeRemovalWatch&) = delete;

  // With the loop lock held. False when the registry could not be had.
  bool start(pw_core* core, std::uint32_t node_id) noexcept;
  // With the loop lock held (or the loop stopped), before the core is
  // disconnected. Safe twice and without a start.
  void stop() noexcept;

  // True once the registry announced the node's removal; kept after stop().
  bool removed() const noexcept { return removed_.load(); }

 private:
  friend struct NodeWatchTrampolines;

  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};
  spa_hook proxy_listener_{};
  std::uint32_t node_id_ = 0;
  std::atomic<bool> removed_{false};
};

}  // namespace zel

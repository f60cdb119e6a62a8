/*
 * Resolves a requested audio node name by taking one snapshot of the PipeWire registry. resolve
 * strips the monitor suffix, registers listeners through RegistryScan, sends a core sync and
 * sleeps on the loop until on_core_done reports the matching answer. Meanwhile on_registry_global
 * fills the node table on the loop thread. The table is then searched, and the media class found
 * decides whether the request is accepted, accepted with a warning or refused. The caller holds
 * the loop lock throughout, apart from the time spent inside the wait.
 */
#include "audio/audio_target_resolver.h"

#include <pipewire/pipewire.h>

#include <cstring>
#include <ctime>

#include "log/event_log.h"

namespace zel {
namespace {

constexpr const char* kSinkClass = "Audio/Sink";
constexpr const char* kSourceClass = "Audio/Source";
// What one registry scan collects; lives on the stack of resolve. The
// handlers touch it on the loop thread only while the caller sleeps in the
// timed wait, and the loop lock serialises both sides.
struct ScanContext {
  AudioNodeTable nodes;
  pw_thread_loop* loop = nullptr;
  // Number of the sync this scan sent; a done event carrying another number belongs to someone
  // else's sync on the same core.
  int pending_seq = 0;
  // The condition the wait loop tests, because a wake-up alone does not prove that the answer has
  // come.
  bool done = false;
};

// Keeps only nodes that have both a name and one of the two media classes. The strings in props
// belong to PipeWire, and the table stores its own copies of them.
void on_registry_global(void* data, std::uint32_t /*id*/, std::uint32_t /*permissions*/, const char* type,
                        std::uint32_t /*version*/, const spa_dict* props) {
  if (type == nullptr || props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
  const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
  const char* media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
  if (name == nullptr || media_class == nullptr) return;
  // The whole class must match, so an application's playback stream, of class
  // "Stream/Output/Audio", is not offered as a target.
  if (std::strcmp(media_class, kSinkClass) != 0 && std::strcmp(media_class, kSourceClass) != 0) return;
  // An exception must not escape into the C code that calls this handler.
  try {
    static_cast<ScanContext*>(data)->nodes.emplace(name, media_class);  // a second node of the same name is ignored
  } catch (...) {
    // Out of memory: the node is missing from the table, the lookup reports it as not found.
  }
}

void on_core_done(void* data, std::uint32_t id, int seq) {
  auto* scan = static_cast<ScanContext*>(data);
  if (id != PW_ID_CORE || seq != scan->pending_seq) return;
  scan->done = true;
  // Wakes the thread sleeping in resolve. False means that the loop thread does not wait for the
  // sleeper to acknowledge.
  pw_thread_loop_signal(scan->loop, false);
}

// The registry proxy and both listeners of one scan, removed on every path.
class RegistryScan {
 public:
  // Both listeners are in place before resolve sends its sync, so neither the globals nor the
  // answer can be missed. If no registry is obtained, listening_ stays false and release has
  // nothing to undo.
  RegistryScan(pw_core* core, ScanContext& scan) : core_(core) {
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (registry_ == nullptr) return;
    registry_events_.version = PW_VERSION_REGISTRY_EVENTS;
    registry_events_.global = &on_registry_global;
    core_events_.version = PW_VERSION_CORE_EVENTS;
    core_events_.done = &on_core_done;
    pw_registry_add_listener(registry_, &registry_hook_, &registry_events_, &scan);
    pw_core_add_listener(core_, &core_hook_, &core_events_, &scan);
    listening_ = true;
  }
  ~RegistryScan() { release(); }
  RegistryScan(const RegistryScan&) = delete;
  RegistryScan& operator=(const RegistryScan&) = delete;

  bool has_registry() const { return registry_ != nullptr; }

  // Can run twice, as resolve calls it early and the destructor calls it again. The hooks are
  // unlinked before the registry proxy that one of them hangs on is destroyed. Needs the loop
  // lock, like the rest of the scan.
  void release() noexcept {
    if (listening_) {
      spa_hook_remove(&registry_hook_);
      spa_hook_remove(&core_hook_);
      listening_ = false;
    }
    if (registry_ != nullptr) {
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
      registry_ = nullptr;
    }
  }

 private:
  pw_core* core_;
  pw_registry* registry_ = nullptr;
  // PipeWire keeps pointers to these event tables and hooks instead of copying them, so they must
  // stay at one address while listening; hence the deleted copy operations.
  pw_registry_events registry_events_{};
  pw_core_events core_events_{};
  spa_hook registry_hook_{};
  spa_hook core_hook_{};
  bool listening_ = false;
};

}  // namespace

MonitorSplit split_monitor_suffix(const std::string& target) {
  MonitorSplit split{target, false};
  // "spk.monitor" has 11 characters, more than the suffix's 8, and becomes "spk" with capture_sink
  // set. ".monitor" has exactly 8 and stays a plain name, so stripping never produces an empty
  // node.
  if (target.size() > kMonitorSuffix.size() && std::string_view(target).ends_with(kMonitorSuffix)) {
    split.node.resize(target.size() - kMonitorSuffix.size());
    split.capture_sink = true;
  }
  return split;
}

std::string describe_audio_nodes(const AudioNodeTable& nodes) {
  std::string text;
  for (const auto& [name, media_class] : nodes) {
    if (!text.empty()) text += ", ";
    text += name + " (" + media_class + ")";
  }
  return text;
}

std::optional<AudioTarget> AudioTargetResolver::resolve(const std::string& requested, pw_thread_loop* loop,
                                                        pw_core* core) const {
  MonitorSplit split = split_monitor_suffix(requested);
  AudioTarget target{std::move(split.node), split.capture_sink};
  // Reached only for an empty request, so capture_sink is false here.
  if (target.node.empty()) return target;  // PipeWire's default node; nothing to check

  // Declared before the RegistryScan, so it is destroyed after it: the listeners hold a pointer to
  // this object until they are removed.
  ScanContext scan;
  scan.loop = loop;
  RegistryScan registry(core, scan);
  if (!registry.has_registry()) {
    log_event(LogLevel::error, "audio.registry.get_failed");
    return std::nullopt;
  }
  // The daemon answers the sync after it has sent every global that existed
  // when the registry was bound.
  scan.pending_seq = pw_core_sync(core, PW_ID_CORE, 0);

  const auto seconds = static_cast<std::int64_t>(scan_timeout_.count());
  timespec deadline{};
  // The deadline is an absolute time computed once, so repeated wake-ups do not extend the wait.
  // The default of 5 seconds is passed as 5,000,000,000 ns, which needs the 64-bit arithmetic.
  pw_thread_loop_get_time(loop, &deadline, seconds * static_cast<std::int64_t>(SPA_NSEC_PER_SEC));
  while (!scan.done) {
    // Releases the loop lock while sleeping and holds it again on return, whether signalled or
    // timed out.
    if (pw_thread_loop_timed_wait_full(loop, &deadline) < 0) {
      log_event(LogLevel::error, "audio.registry.scan_timeout",
                {{"seconds", seconds}, {"hint", "pipewire не ответил на core_sync"}});
      // The answer may have arrived while the timed-out wait was taking the lock back; the table
      // is then complete and can be used.
      if (!scan.done) return std::nullopt;
      break;
    }
  }
  // From here on no handler can change the table, so the references into it below stay valid.
  registry.release();

  const auto found = scan.nodes.find(target.node);
  if (found == scan.nodes.end()) {
    log_event(LogLevel::error, "audio.target_not_found",
              {{"requested", requested},
               {"resolved_to", target.node},
               {"available", describe_audio_nodes(scan.nodes)},
               {"hint",
                "имя ноды берётся из `pw-cli ls Node`; суффикс .monitor существует только в pulse-слое и "
                "разворачивается в ноду Audio/Sink + capture_sink"}});
    return std::nullopt;
  }
  const std::string& media_class = found->second;
  const bool is_sink = media_class == kSinkClass;
  // Only a sink has a monitor, so "mic1.monitor" on an Audio/Source node is refused, although mic1
  // exists.
  if (target.capture_sink && !is_sink) {
    log_event(LogLevel::error, "audio.target_not_a_sink", {{"requested", requested}, {"media_class", media_class}});
    return std::nullopt;
  }
  // A bare sink name is accepted with a warning, and capture_sink stays false: the suffix is not
  // assumed.
  if (!target.capture_sink && is_sink) {
    log_event(LogLevel::warn, "audio.sink_without_monitor_suffix",
              {{"requested", requested}, {"hint", "для записи звука с динамиков добавьте суффикс .monitor"}});
  }
  log_event(LogLevel::info, "audio.target_resolved",
            {{"requested", requested},
             {"node", target.node},
             {"media_class", media_class},
             {"capture_sink", target.capture_sink}});
  return target;
}

}  // namespace zel

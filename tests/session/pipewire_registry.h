// What a PipeWire connection sees: the tests' check that a screen-cast node
// is really there for its consumer.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace zel::test {

struct RegistryView {
  bool connected = false;
  std::set<std::uint32_t> node_ids;
  std::string error;
};

// Connects through `fd` (taken over, as pw_context_connect_fd does) or, with
// fd -1, to the default daemon, and lists the registry's nodes.
RegistryView pipewire_nodes(int fd);

}  // namespace zel::test

// Starting the screen-cast session: which backend a run uses, and the
// handshake with Mutter's ScreenCast API or the ScreenCast portal that ends
// with the PipeWire node to read (and, from the portal, the descriptor of the
// PipeWire remote it grants). Failures are logged; nothing throws.
#pragma once

#include <cstdint>
#include <optional>

#include "app/cli.h"
#include "base/unique_fd.h"
#include "session/compositor.h"
#include "session/mutter_client.h"
#include "session/portal_client.h"

namespace zel {

// What the handshake hands to the video consumer.
struct StreamSource {
  std::uint32_t node_id = 0;
  UniqueFd pipewire_fd;  // empty: the user's default PipeWire daemon
};

// The backend asked for, or for auto_detect the one the compositor takes.
Backend resolve_backend(Backend requested, const CompositorInfo& compositor);

// Each returns the source once the cast started, nullopt after its failure
// event. The session stays with the client, which watches for its Closed
// signal from its creation on.
std::optional<StreamSource> mutter_handshake(MutterClient& mutter, const CliOptions& options);
// Offers and saves the restore token of --restore-token-file.
std::optional<StreamSource> portal_handshake(PortalClient& portal, const CliOptions& options,
                                             const CompositorInfo& compositor);

}  // namespace zel

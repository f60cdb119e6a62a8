// Turns a fuzz input into a sealed sd-bus message positioned at the start of
// its body, the way a reader meets a reply or signal from a peer. The body is
// described by a D-Bus signature followed by its values (corpus/README.md).
#pragma once

#include "fuzz/fuzz_input.h"
#include "session/bus_plumbing.h"

namespace zel::fuzz {

// A bus object that can create messages but is connected to nothing; made
// once per process.
sd_bus* message_factory_bus();

// Null when the input describes no valid body (sd-bus refuses what the wire
// could not carry either, so nothing a peer can send is lost).
MessagePtr build_message(FuzzInput& input);

}  // namespace zel::fuzz

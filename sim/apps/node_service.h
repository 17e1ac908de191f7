// SPDX-License-Identifier: MIT
// The node's side of the pipe protocol to the coordinator, shared by every
// node program (the host firmware of each group tag, the image node).
#pragma once

#include "node.h"
#include "wire.h"

namespace vaivel::sim {

// Greets the coordinator with the firmware's group tag, then carries out its
// requests on `node` until it says Quit or closes the line. Returns the
// process's exit status: 0, or 2 after an unknown or impossible request
// (reported to the coordinator as an Error first).
int serve(vaivel::world::Channel &channel, Node &node);

}  // namespace vaivel::sim

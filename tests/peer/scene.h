// The demo's animated scene on the game's side: the once-only set-up and one frame at a
// time, as GIF packets and native batches through a peer (qvn-demo plays it; the pacing
// benchmark plays it too).
#pragma once

#include <cstdint>

#include "peer/peer.h"

namespace qvnpeer {

// Display set-up, drawing context with its depth buffer, the two textures. Adds the GIF
// bytes and packets it sent to *bytes and *packets.
void SceneSetup(Peer& p, uint64_t* bytes, uint64_t* packets);
// One animated frame at time t (seconds), vblank n: a CLUT upload, the background, three
// Gouraud triangles and a textured quad sent as native draws (batch, then GS draw), a
// paletted sprite. Adds what it sent to *bytes and *packets. The vblank itself is the
// caller's.
void SceneFrame(Peer& p, uint32_t n, double t, uint64_t* bytes, uint64_t* packets);

}  // namespace qvnpeer

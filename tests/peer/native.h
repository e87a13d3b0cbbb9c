// Native draw batches on the game's side: payloads of every MsgBatch kind, well-formed or
// deliberately not, and the senders that put them into the ring.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "channel/channel.h"
#include "peer/gif.h"
#include "peer/peer.h"

namespace qvnpeer {

// A vertex in GS window pixels (with an identity matrix), colour 0 to 255, texture U/V.
struct NVert {
  float x = 0, y = 0, z = 0;
  float r = 128, g = 128, b = 128, a = 128;
  float u = 0, v = 0;
};

// GIF tag words (two u32 pairs as the batch header keeps them) of a PACKED tag with PRE
// set and the given PRIM (its context bit included).
void NativeTag(uint64_t prim, uint32_t out[4]);

// A strip batch (kind 1) header with the identity matrix, viewport scale 1 and offset 0, so
// vertices are GS pixels and z is GS depth; colour scale 1, no UV offset, the tag of prim.
GpuNativeBatch IdentityBatch(uint64_t prim);

// Kind 1 payload: header, vertices and, when adc is not empty, its ADC words.
std::vector<uint8_t> StripPayload(const GpuNativeBatch& header, const std::vector<NVert>& verts,
                                  const std::vector<uint32_t>& adc = {});

// Loop ids of the skinned (kind 2) and lit (kind 6) draws, per variant.
inline constexpr uint32_t kSkinLoop[4] = {0x5F0, 0x920, 0xDA0, 0x1268};  // mode 0 ids
inline constexpr uint32_t kLitLoop[4] = {0x1458, 0x1738, 0, 0x1FA0};       // variant 2: none

// Kind 2 or 6 payload: the 528-byte header (loop id, count, object key, frame, identity
// object matrix, viewport scale 1, the three pass tags of prim), count 80-byte vertices
// (bone reference 732, weight 1) and the ADC words.
std::vector<uint8_t> SkinPayload(uint32_t loop_id, uint32_t count, uint64_t prim, uint32_t frame = 1,
                                 uint32_t key = 1);
// Kind 3: a bone palette of 230 quadwords, identity matrices.
std::vector<uint8_t> PalettePayload();
// Kind 5: matrix rows, viewport scale and offset.
std::vector<uint8_t> CameraPayload(const float matrix[16], const float scale[4], const float offset[4]);

// Senders (false when the ring refused the message).
bool SendStrip(Peer& p, const GpuNativeBatch& header, const std::vector<NVert>& verts,
               const std::vector<uint32_t>& adc = {});
bool SendSkin(Peer& p, uint32_t kind, uint32_t loop_id, uint32_t count, uint64_t prim);
bool SendPalette(Peer& p);
bool SendEnvRedraw(Peer& p);
bool SendCamera(Peer& p, const float matrix[16]);
bool SendObject(Peer& p, uint32_t id);
// Any kind, word b and payload bytes, unchecked (for malformed batches).
bool SendBatchRaw(Peer& p, uint32_t kind, uint32_t b, const std::vector<uint8_t>& payload);

// Drawing context 1 with a depth buffer of its own: frame buffer fbp/fbw/psm, depth buffer
// zbp of storage mode zpsm (0 32-bit, 1 24-bit, 2 16-bit), depth test GEQUAL with writes,
// scissor w x h, offset 0.
void ContextZ(GifPacket& g, uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t zbp, uint32_t zpsm, uint32_t w,
              uint32_t h);

// A triangle strip as the game sends a native draw: the kind-1 batch of verts, then the
// draw it announces, one GIF packet on path 1 (PRIM of prim's attribute bits with the
// strip type; per vertex RGBAQ and XYZ2, and ST from the vertex's U/V with Q 1 when the
// bits hold TME).
bool SendStripBoth(Peer& p, const std::vector<NVert>& verts, uint64_t prim_bits = 0);

}  // namespace qvnpeer

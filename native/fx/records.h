// The effects layer's records: a recorded GS primitive in the binary form the effects
// program reads, the textures a record holds, and the post record of one frame buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/vk/vulkan.h"

namespace qvnfx {

// One recorded GS primitive: 240 bytes, little-endian, uploaded unchanged into the storage
// buffer of the effects program. Unused bytes stay 0.
struct GpuPrim {
  struct Vertex {
    float x, y;  // frame pixels, the context's XYOFFSET removed
    float s, t;  // texels (U/16, V/16) with FST, else S and T as sent
  } v[3];
  float rgba[3][4];  // 0..255 per channel
  float q[3];
  uint32_t texa;  // a frame read in 24 or 16 bits: TEXA's TA0 (bits 0-7), AEM (15), TA1 (16-23); else 0
  float fog[3];  // 0..255
  uint32_t fogcol;  // FOGCOL & 0xFFFFFF
  uint32_t z[3];
  uint32_t dimx_lo;  // DIMX, low word (a dithered 16-bit frame; else 0)
  uint32_t kind;    // 3 triangle, 6 sprite
  uint32_t prim;    // PRIM & 0x7FF
  uint32_t source;  // 0 untextured, 1 the record's texture, 2 the frame itself
  uint32_t dimx_hi;  // DIMX, high word (a dithered 16-bit frame; else 0)
  uint64_t tex0;
  uint64_t clamp;
  uint32_t tex1;      // low word
  uint8_t alpha[8];   // ALPHA (A, B, C, D low word, FIX high word), at an unaligned offset
  uint32_t test;      // low word
  uint32_t fbmsk;
  uint32_t zmsk;
  // bit 0 FBA, bit 1 PABE, bit 2 COLCLAMP; bit 3 a 16-bit frame, bit 4 DTHE (with bit 3);
  // bit 5 a 24-bit frame; bits 6-7 SCANMSK (2 or 3: even or odd rows left alone; else 0)
  uint32_t flags;
  uint32_t zpsm;      // ZBUF's PSM & 0xF
  uint32_t scissor[4];  // SCAX0, SCAY0, SCAX1, SCAY1
  uint32_t tex_w, tex_h;
  uint32_t frame_w, frame_h;  // 512, 448
};
static_assert(sizeof(GpuPrim) == 240);
static_assert(offsetof(GpuPrim, v) == 0 && offsetof(GpuPrim, v[1]) == 16 && offsetof(GpuPrim, v[2]) == 32);
static_assert(offsetof(GpuPrim, v[0].s) == 8 && offsetof(GpuPrim, v[2].s) == 40);
static_assert(offsetof(GpuPrim, rgba) == 48 && offsetof(GpuPrim, rgba[1]) == 64 && offsetof(GpuPrim, rgba[2]) == 80);
static_assert(offsetof(GpuPrim, q) == 96 && offsetof(GpuPrim, texa) == 108);
static_assert(offsetof(GpuPrim, fog) == 112 && offsetof(GpuPrim, fogcol) == 124);
static_assert(offsetof(GpuPrim, z) == 128 && offsetof(GpuPrim, kind) == 144 && offsetof(GpuPrim, prim) == 148);
static_assert(offsetof(GpuPrim, dimx_lo) == 140 && offsetof(GpuPrim, dimx_hi) == 156);
static_assert(offsetof(GpuPrim, source) == 152 && offsetof(GpuPrim, tex0) == 160 && offsetof(GpuPrim, clamp) == 168);
static_assert(offsetof(GpuPrim, tex1) == 176 && offsetof(GpuPrim, alpha) == 180 && offsetof(GpuPrim, test) == 188);
static_assert(offsetof(GpuPrim, fbmsk) == 192 && offsetof(GpuPrim, zmsk) == 196 && offsetof(GpuPrim, flags) == 200);
static_assert(offsetof(GpuPrim, zpsm) == 204 && offsetof(GpuPrim, scissor) == 208);
static_assert(offsetof(GpuPrim, tex_w) == 224 && offsetof(GpuPrim, tex_h) == 228);
static_assert(offsetof(GpuPrim, frame_w) == 232 && offsetof(GpuPrim, frame_h) == 236);

// A texture held by a record: decoded texels, or (from_snapshot) texels the replay decodes
// from the pre-effect snapshot itself.
struct Tex {
  uint32_t w = 0, h = 0;
  std::vector<uint32_t> texels;  // RGBA8, R in the low byte, rows top to bottom
  uint64_t tex0 = 0, texa = 0;
  bool from_snapshot = false;
  // A paletted texture decoded from the snapshot: the CLUT buffer (512 entries) as the draw
  // that recorded it found it; its palette need not lie in the pages the snapshot copies.
  std::vector<uint16_t> clut;
  Vulkan::ImageHandle image;  // made by the replay when it first binds the texture
};

// The post record of one frame buffer (also the overlay record's type).
struct PostFrame {
  uint32_t frame = 0xFFFFFFFFu;  // frame number it was opened in
  bool active = false, complete = false, bad = false;
  std::string reason;   // why it is not replayable
  std::string trigger;  // the draw that started the phase
  uint64_t texels = 0;  // texels decoded for it
  uint32_t fbw = 8, psm = 0;
  uint32_t zbp = 0, zpsm = 0;
  bool snapshotted = false;
  uint32_t mirror_gen = 0;
  std::vector<uint32_t> drawn;  // other frame buffers the GS drew into during the phase
  std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<Tex>> textures;  // from the snapshot
  uint32_t zpages[4] = {};
  uint32_t nz = 0;
  std::vector<GpuPrim> prims;                 // at most 32768
  std::vector<std::shared_ptr<Tex>> texs;  // one per primitive (null: none)
};

// The effects layer's counters since start.
struct Counters {
  uint64_t draws = 0;        // drawing kicks, deferred or not
  uint64_t post_frames = 0;  // phases started
  uint64_t cancelled = 0;    // phases cancelled by a later native batch
  uint64_t bad = 0;          // records marked not replayable
  uint64_t deferred = 0;     // draws deferred to the overlay record
  uint64_t refused[4] = {};  // not rewritable, point/line, texture, record
};

}  // namespace qvnfx

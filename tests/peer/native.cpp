/*
 * Builds the byte payloads of MsgBatch messages and sends them through Peer::Send with the batch
 * kind as word a. Strip payloads are a GpuNativeBatch header followed by GpuNativeVertex records
 * and optional ADC words. Skin payloads are laid out by byte offsets into a zeroed buffer, and
 * palette and camera payloads are fixed-size float blocks. NativeTag reuses GifPacket::Tag, so
 * batch headers carry the same tag bits a path-1 packet would. SendStripBoth sends a strip batch
 * and then the matching GIF packet.
 */
#include "peer/native.h"

#include <cmath>

namespace qvnpeer {

namespace {

template <typename T>
void Put(std::vector<uint8_t>& b, size_t at, const T& v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

}  // namespace

void NativeTag(uint64_t prim, uint32_t out[4]) {
  GifPacket g;
  // nloop 1, end of packet, PRE with prim, PACKED, two descriptors read low nibble first: 1 then
  // 5, which is RGBAQ then XYZ2 in GsReg.
  g.Tag(1, true, true, prim, 0, 2, 0x51);
  // The two 64-bit tag words become four 32-bit words, low half first.
  out[0] = static_cast<uint32_t>(g.q[0]);
  out[1] = static_cast<uint32_t>(g.q[0] >> 32);
  out[2] = static_cast<uint32_t>(g.q[1]);
  out[3] = static_cast<uint32_t>(g.q[1] >> 32);
}

GpuNativeBatch IdentityBatch(uint64_t prim) {
  GpuNativeBatch h{};
  for (int i = 0; i < 4; ++i) {
    // Stepping by 5 hits the diagonal of the 16-float matrix at indices 0, 5, 10 and 15.
    h.matrix[i * 5] = 1.0f;
    h.viewport_scale[i] = 1.0f;
    h.colour_scale[i] = 1.0f;
  }
  h.fog[0] = 0;
  h.fog[1] = 255;
  h.fog[2] = 255;
  NativeTag(prim, h.gif_tag);
  h.frame = 1;
  h.key_lo = 1;
  return h;
}

std::vector<uint8_t> StripPayload(const GpuNativeBatch& header, const std::vector<NVert>& verts,
                                  const std::vector<uint32_t>& adc) {
  // Sized exactly for the header, the vertices and 4 bytes per ADC word, so every Put below stays
  // inside b.
  std::vector<uint8_t> b(sizeof header + verts.size() * sizeof(GpuNativeVertex) + adc.size() * 4);
  Put(b, 0, header);
  size_t at = sizeof header;
  for (const NVert& n : verts) {
    GpuNativeVertex v{};
    v.pos[0] = n.x;
    v.pos[1] = n.y;
    v.pos[2] = n.z;
    v.u = n.u;
    v.v = n.v;
    v.colour[0] = n.r;
    v.colour[1] = n.g;
    v.colour[2] = n.b;
    v.colour[3] = n.a;
    // prev starts equal to pos.
    std::memcpy(v.prev, v.pos, sizeof v.prev);
    Put(b, at, v);
    at += sizeof v;
  }
  if (!adc.empty()) std::memcpy(b.data() + at, adc.data(), adc.size() * 4);
  return b;
}

std::vector<uint8_t> SkinPayload(uint32_t loop_id, uint32_t count, uint64_t prim, uint32_t frame, uint32_t key) {
  // One ADC word per 32 vertices, rounded up: 33 vertices need 2 words, and the words stay zero.
  const size_t adc_words = (size_t{count} + 31) / 32;
  std::vector<uint8_t> b(kSkinHeaderSize + size_t{count} * kSkinVertexSize + adc_words * 4, 0);
  Put(b, kSkinLoopId, loop_id);
  Put(b, kSkinCount, count);
  // Key at byte 12 and frame at byte 16 are written by raw offset beside the named ones.
  Put(b, 12, key);
  Put(b, 16, frame);
  for (int i = 0; i < 4; ++i) {
    // Offsets 32, 52, 72 and 92 are the diagonal of a 4x4 float matrix starting at byte 32.
    Put(b, 32 + 20 * i, 1.0f);                   // object matrix
    Put(b, kSkinViewportScale + 4 * i, 1.0f);    // m1
  }
  uint32_t tag[4];
  NativeTag(prim, tag);
  // The same tag is copied to all three pass-tag offsets.
  for (uint32_t at : {kSkinTagEnv, kSkinTagPass, kSkinTagPass2}) std::memcpy(b.data() + at, tag, sizeof tag);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t v = kSkinHeaderSize + size_t{i} * kSkinVertexSize;
    // x alternates 0 and 16 while y rises by 16 every two vertices, so vertex 3 sits at (16, 16),
    // forming a strip of squares.
    Put(b, v + 0, static_cast<float>(i % 2) * 16.0f);
    Put(b, v + 4, static_cast<float>(i / 2) * 16.0f);
    Put(b, v + 12, 0.5f);       // u
    Put(b, v + 24, 1.0f);       // normal z
    for (int c = 0; c < 4; ++c) Put(b, v + 32 + 4 * c, 128.0f);
    Put(b, v + 48, 732u);       // bone reference
    Put(b, v + 64, 1.0f);       // its weight
  }
  return b;
}

std::vector<uint8_t> PalettePayload() {
  std::vector<uint8_t> b(kPaletteBytes, 0);
  // Each full 64-byte block gets an identity diagonal; a trailing partial block, if any, stays
  // zero.
  for (size_t m = 0; m + 64 <= b.size(); m += 64)
    for (int i = 0; i < 4; ++i) Put(b, m + 20 * i, 1.0f);
  return b;
}

std::vector<uint8_t> CameraPayload(const float matrix[16], const float scale[4], const float offset[4]) {
  std::vector<uint8_t> b(kCameraBytes);
  // Layout: 64 bytes of matrix, then 16 of scale at 64 and 16 of offset at 80.
  std::memcpy(b.data(), matrix, 64);
  std::memcpy(b.data() + 64, scale, 16);
  std::memcpy(b.data() + 80, offset, 16);
  return b;
}

bool SendBatchRaw(Peer& p, uint32_t kind, uint32_t b, const std::vector<uint8_t>& payload) {
  return p.Send(MsgBatch, kind, b, payload.data(), static_cast<uint32_t>(payload.size()));
}

bool SendStrip(Peer& p, const GpuNativeBatch& header, const std::vector<NVert>& verts,
               const std::vector<uint32_t>& adc) {
  return SendBatchRaw(p, kBatchStrip, static_cast<uint32_t>(verts.size()), StripPayload(header, verts, adc));
}

bool SendSkin(Peer& p, uint32_t kind, uint32_t loop_id, uint32_t count, uint64_t prim) {
  return SendBatchRaw(p, kind, count, SkinPayload(loop_id, count, prim));
}

bool SendPalette(Peer& p) { return SendBatchRaw(p, kBatchPalette, 0, PalettePayload()); }
bool SendEnvRedraw(Peer& p) { return p.Send(MsgBatch, kBatchEnvRedraw, 0); }

bool SendCamera(Peer& p, const float matrix[16]) {
  const float scale[4] = {256, -224, 1, 0}, offset[4] = {2048, 2048, 0, 0};
  return SendBatchRaw(p, kBatchCamera, 0, CameraPayload(matrix, scale, offset));
}

bool SendObject(Peer& p, uint32_t id) { return p.Send(MsgBatch, kBatchObject, id); }

void ContextZ(GifPacket& g, uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t zbp, uint32_t zpsm, uint32_t w,
              uint32_t h) {
  // Differs from GifPacket::Context only in the depth setup: ZBUF_1 points at zbp with zpsm and
  // its write mask clear, and ZTST is 2.
  g.Regs({{FRAME_1, uint64_t(fbp & 0x1FF) | uint64_t(fbw & 0x3F) << 16 | uint64_t(psm & 0x3F) << 24},
          {ZBUF_1, uint64_t(zbp & 0x1FF) | uint64_t(zpsm & 0xF) << 24},
          {TEST_1, uint64_t(1) << 16 | uint64_t(2) << 17},  // ZTE on, ZTST GEQUAL
          {XYOFFSET_1, 0},
          {SCISSOR_1, uint64_t(w - 1) << 16 | uint64_t(h - 1) << 48},
          {PRMODECONT, 1},
          {FBA_1, 0},
          {DTHE, 0},
          {COLCLAMP, 1}});
}

bool SendStripBoth(Peer& p, const std::vector<NVert>& verts, uint64_t prim_bits) {
  // The low three bits of prim_bits are replaced by the triangle-strip type, and bit 4 (TME)
  // decides whether ST is sent.
  const uint64_t prim = kTriStrip | (prim_bits & ~uint64_t{7});
  const bool textured = (prim & (uint64_t{1} << 4)) != 0;
  GifPacket g;
  // Per vertex ST (Q 1.0) when textured, then RGBAQ and XYZ2.
  g.Tag(static_cast<uint32_t>(verts.size()), true, true, prim, 0, textured ? 3 : 2, textured ? 0x512 : 0x51);
  for (const NVert& v : verts) {
    if (textured) {
      uint32_t s = 0, t = 0;
      const float one = 1.0f;
      uint32_t q = 0;
      // S, T and Q carry the float bit patterns of u, v and 1.0, which is how PACKED ST takes
      // them.
      std::memcpy(&s, &v.u, 4);
      std::memcpy(&t, &v.v, 4);
      std::memcpy(&q, &one, 4);
      g.q.push_back(uint64_t{s} | uint64_t{t} << 32);
      g.q.push_back(q);
    }
    // Rounds to nearest and keeps the low 8 bits: 128.4 gives 128 and 256 gives 0.
    auto c = [](float f) { return static_cast<uint64_t>(std::lround(f)) & 0xFF; };
    g.q.push_back(c(v.r) | c(v.g) << 32);
    g.q.push_back(c(v.b) | c(v.a) << 32);
    // Pixels become 12.4 fixed point: x 10.5 gives 168, and only the low 16 bits go into the word.
    const int x16 = static_cast<int>(std::lround(v.x * 16)), y16 = static_cast<int>(std::lround(v.y * 16));
    g.q.push_back(uint64_t(uint32_t(x16) & 0xFFFF) | uint64_t(uint32_t(y16) & 0xFFFF) << 32);
    g.q.push_back(static_cast<uint64_t>(static_cast<uint32_t>(v.z)));
  }
  // As the game sends it: the batch first, then its draw as one path-1 packet, which is
  // what the batch announces.
  return SendStrip(p, IdentityBatch(prim), verts) && p.Gif(1, g.q);
}

}  // namespace qvnpeer

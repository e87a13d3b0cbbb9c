// The demo's animated scene (see scene.h).
#include "peer/scene.h"

#include <cmath>
#include <vector>

#include "peer/gif.h"
#include "peer/native.h"

namespace qvnpeer {

namespace {

constexpr uint32_t kW = 512, kH = 448;
constexpr uint32_t kMagh = 5;            // CRT units per frame-buffer pixel across
constexpr uint32_t kTexBlock = 0x1000;   // 64 x 64 CT32 texture (past the frame buffer)
constexpr uint32_t kIdxBlock = 0x1200;   // 64 x 64 PSMT8 texture
constexpr uint32_t kClutBlock = 0x1400;  // 16 x 16 CT32 palette
constexpr uint32_t kZbp = 256;           // 24-bit depth buffer at 2 MiB
constexpr uint32_t kTriZ = 1000, kSpriteZ = 4000;
constexpr uint64_t kZAlways = uint64_t(1) << 16 | uint64_t(1) << 17;
constexpr uint64_t kZGequal = uint64_t(1) << 16 | uint64_t(2) << 17;

uint64_t Tex0(uint32_t tbp, uint32_t tbw, uint32_t psm, uint32_t tw, uint32_t th, uint32_t cbp, bool load) {
  return uint64_t(tbp) | uint64_t(tbw) << 14 | uint64_t(psm) << 20 | uint64_t(tw) << 26 |
         uint64_t(th) << 30 | uint64_t(1) << 34 /* TCC */ | uint64_t(0) << 35 /* modulate */ |
         uint64_t(cbp) << 37 | uint64_t(0) << 51 /* CT32 CLUT */ | uint64_t(load ? 1 : 0) << 61;
}

}  // namespace

// The once-only part: display set-up, drawing context with its depth buffer, the two
// textures.
void SceneSetup(Peer& p, uint64_t* bytes, uint64_t* packets) {
  p.PrivReg(kPMODE, 1);
  p.PrivReg(kDISPFB1, uint64_t(8) << 9);  // block 0, 512 pixels, CT32
  // 2560 CRT units across at magnification 5 (MAGH 4): the 512 frame-buffer pixels, as a
  // game sets up its 512-wide mode.
  p.PrivReg(kDISPLAY1, uint64_t(kMagh - 1) << 23 | uint64_t(kW * kMagh - 1) << 32 | uint64_t(kH - 1) << 44);
  GifPacket g;
  ContextZ(g, 0, 8, 0, kZbp, 1, kW, kH);
  g.Regs({{TEX1_1, 0}, {ALPHA_1, 0}, {TEXA, 0x80ull | 0x80ull << 32}});
  // A 64 x 64 CT32 checker with a ring, and a 64 x 64 index texture of rings.
  std::vector<uint32_t> tex(64 * 64);
  std::vector<uint8_t> idx(64 * 64);
  for (uint32_t y = 0; y < 64; y++)
    for (uint32_t x = 0; x < 64; x++) {
      bool check = ((x >> 3) ^ (y >> 3)) & 1;
      int dx = int(x) - 32, dy = int(y) - 32;
      int d = int(std::sqrt(double(dx * dx + dy * dy)));
      uint32_t c = check ? 0x80F0C040u : 0x80302010u;
      if (d > 24 && d < 29) c = 0x8040E0F0u;
      tex[y * 64 + x] = c;
      idx[y * 64 + x] = uint8_t(d * 8 + (x / 16) * 3);
    }
  g.Upload(kTexBlock, 1, 0, 0, 0, 64, 64, tex.data(), tex.size() * 4);
  g.Upload(kIdxBlock, 1, 19, 0, 0, 64, 64, idx.data(), idx.size());
  *bytes += g.Bytes();
  *packets += 1;
  p.Gif(3, g.q);
}

// One animated frame at time t (seconds), vblank n.
void SceneFrame(Peer& p, uint32_t n, double t, uint64_t* bytes, uint64_t* packets) {
  GifPacket g;
  // Palette cycling: a 256-entry CLUT that shifts every vblank (an upload per frame).
  std::vector<uint32_t> clut(256);
  for (uint32_t i = 0; i < 256; i++) {
    double a = (i + n * 2) * 0.0245;
    clut[i] = uint32_t(96 + 80 * std::sin(a)) | uint32_t(96 + 80 * std::sin(a + 2.1)) << 8 |
              uint32_t(96 + 80 * std::sin(a + 4.2)) << 16 | 0x80u << 24;
  }
  g.Upload(kClutBlock, 1, 0, 0, 0, 16, 16, clut.data(), clut.size() * 4);

  // Background: a full-screen Gouraud quad whose corner colours drift, at depth 0 with
  // the depth test off, so it also clears the depth buffer; the rest is depth-tested.
  auto col = [&](double ph) {
    return GifPacket::Rgba(uint32_t(40 + 30 * std::sin(t + ph)), uint32_t(30 + 25 * std::sin(t * 0.7 + ph)),
                           uint32_t(70 + 40 * std::sin(t * 0.5 + ph)));
  };
  const uint64_t kGouraud = 1 << 3;
  g.Regs({{TEST_1, kZAlways}});
  g.Regs({{PRIM, kTriStrip | kGouraud},
          {RGBAQ, col(0)}, {XYZ2, GifPacket::Xyz(0, 0)},
          {RGBAQ, col(1.5)}, {XYZ2, GifPacket::Xyz(kW * 16, 0)},
          {RGBAQ, col(3.0)}, {XYZ2, GifPacket::Xyz(0, kH * 16)},
          {RGBAQ, col(4.5)}, {XYZ2, GifPacket::Xyz(kW * 16, kH * 16)}});
  g.Regs({{TEST_1, kZGequal}});

  // The game's native draws: three spinning Gouraud triangles, each with its object id,
  // and a bouncing textured quad (the CT32 texture, scaled 2x). Each goes as the game
  // sends one: its batch, then its GS draw as one path-1 packet. The identity camera maps
  // the vertices onto GS pixels. The texture is made current first, since a batch takes
  // the GS state it would draw with.
  const uint64_t kTextured = 1 << 4;
  int sx = int(224 + 180 * std::sin(t * 1.3)), sy = int(192 + 150 * std::fabs(std::sin(t * 2.1))) - 100;
  g.Regs({{TEX0_1, Tex0(kTexBlock, 1, 0, 6, 6, 0, false)}});
  *bytes += g.Bytes();
  *packets += 1;
  p.Gif(3, g.q);
  g.q.clear();

  const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  SendCamera(p, ident);
  auto native_draw = [&](const std::vector<NVert>& v, uint64_t prim_bits) {
    SendStripBoth(p, v, prim_bits);
    // Its path-1 packet: the tag, and 2 qwords a vertex (3 when textured).
    *bytes += uint32_t(v.size()) * (prim_bits & kTextured ? 48 : 32) + 16;
    *packets += 1;
  };
  for (int k = 0; k < 3; k++) {
    double cx = 256 + 150 * std::cos(t * 0.6 + k * 2.094), cy = 224 + 110 * std::sin(t * 0.6 + k * 2.094);
    double a = t * (1.2 + 0.3 * k);
    std::vector<NVert> tri(3);
    for (int i = 0; i < 3; i++) {
      const double ang = a + i * 2.094;
      tri[i].x = float(int((cx + 70 * std::cos(ang)) * 16) / 16.0);
      tri[i].y = float(int((cy + 70 * std::sin(ang)) * 16) / 16.0);
      tri[i].z = float(kTriZ + 100 * k);
      tri[i].r = i == 0 ? 255 : 40;
      tri[i].g = i == 1 ? 255 : 40;
      tri[i].b = i == 2 ? 255 : 40;
    }
    SendObject(p, uint32_t(k + 1));
    native_draw(tri, kGouraud);
  }
  std::vector<NVert> quad(4);
  for (int i = 0; i < 4; i++) {
    quad[i].x = float(sx + 128 * (i % 2));
    quad[i].y = float(sy + 128 * (i / 2));
    quad[i].z = float(kSpriteZ);
    quad[i].u = float(i % 2);
    quad[i].v = float(i / 2);
  }
  SendObject(p, 4);
  native_draw(quad, kTextured);

  // The paletted sprite: the GS's alone.
  int px = 380, py = 300;
  const uint64_t kUv = 1 << 8;
  g.Regs({{TEX0_1, Tex0(kIdxBlock, 1, 19, 6, 6, kClutBlock, true)},
          {PRIM, kSprite | kTextured | kUv},
          {RGBAQ, GifPacket::Rgba(128, 128, 128)},
          {UV, GifPacket::Uv(0, 0)}, {XYZ2, GifPacket::Xyz(px * 16, py * 16, kSpriteZ)},
          {UV, GifPacket::Uv(64 * 16, 64 * 16)},
          {XYZ2, GifPacket::Xyz((px + 96) * 16, (py + 96) * 16, kSpriteZ)}},
         true);
  *bytes += g.Bytes();
  *packets += 1;
  p.Gif(3, g.q);
}

}  // namespace qvnpeer

// The effects replay in the real process, headless on lavapipe, fed by the game-side peer:
// a native quad and then one post effect or overlay per scene. With the ownership GS and
// deferral on (as by default), at native scale 1 and 2, the published composite (box-
// downsampled to 1x by the debug shot) is the GS's own picture of the same stream with the
// native renderer off, and the shot's 1x check finds no pixel off by more than 2.
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "gsmem/gs_memory.h"
#include "peer/gif.h"
#include "peer/native.h"
#include "peer/peer.h"

namespace {

namespace fs = std::filesystem;
using qvnpeer::GifPacket;
using qvnpeer::NVert;

bool Has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

constexpr uint32_t kShot = 3;      // the vblank shot (frames 1 to 3 are drawn)
constexpr uint32_t kZbp = 0x100;   // the depth buffer (Z24)
constexpr uint32_t kRt = 0x180;    // a 64 x 64 render target
constexpr uint32_t kClut = 0x90;   // the page of its palette, outside every copied page
constexpr uint32_t kQuad = 0x1E3CC8;  // the native quad's colour (R 200, G 60, B 30)
constexpr uint32_t kBack = 0xA05028;  // the frame's clear colour

uint32_t Palette(uint32_t i) { return 0x80000000u | (i * 0x010305u & 0xFFFFFF); }

// Frame 0's context for the effects: no depth write, depth test always.
void EffectContext(GifPacket& g, bool zwrite = false, uint64_t test = uint64_t{1} << 16 | uint64_t{1} << 17) {
  g.Regs({{qvnpeer::FRAME_1, 8ull << 16},
          {qvnpeer::ZBUF_1, kZbp | 1ull << 24 | uint64_t(!zwrite) << 32},
          {qvnpeer::TEST_1, test}});
}

// TEX0 of the frame read back: 512 x 512 CT32 at block 0, width 8, TCC and TFX as given.
constexpr uint64_t FrameTex(bool tcc, uint32_t tfx) {
  return 8ull << 14 | 9ull << 26 | 9ull << 30 | uint64_t(tcc) << 34 | uint64_t(tfx) << 35;
}

// The frame read back 1:1 over the whole screen (no texture offset).
void FrameRead(GifPacket& g, uint64_t prim, uint64_t rgba, uint64_t tex0) {
  g.Regs({{qvnpeer::TEX0_1, tex0},
          {qvnpeer::TEXFLUSH, 0},
          {qvnpeer::PRIM, prim},
          {qvnpeer::RGBAQ, rgba},
          {qvnpeer::UV, GifPacket::Uv(0, 0)},
          {qvnpeer::XYZ2, GifPacket::Xyz(0, 0)},
          {qvnpeer::UV, GifPacket::Uv(512 * 16, 448 * 16)},
          {qvnpeer::XYZ2, GifPacket::Xyz(512 * 16, 448 * 16)}});
}

void Box(GifPacket& g, uint64_t prim, uint64_t rgba, int x0, int y0, int x1, int y1, uint32_t z = 0) {
  g.Regs({{qvnpeer::PRIM, prim},
          {qvnpeer::RGBAQ, rgba},
          {qvnpeer::XYZ2, GifPacket::Xyz(x0 * 16, y0 * 16, z)},
          {qvnpeer::XYZ2, GifPacket::Xyz(x1 * 16, y1 * 16, z)}});
}

const uint64_t kGrey = GifPacket::Rgba(0x80, 0x80, 0x80);

// The T8H render target over 64 x 64 pixels at (x, y).
void RtSprite(GifPacket& g, int x, int y) {
  const uint64_t t8h = uint64_t(kRt * 32) | 1ull << 14 | 0x1Bull << 20 | 6ull << 26 | 6ull << 30 | 1ull << 34 |
                       1ull << 35 | uint64_t(kClut * 32) << 37 | 1ull << 61;
  g.Regs({{qvnpeer::TEX0_1, t8h},
          {qvnpeer::TEXFLUSH, 0},
          {qvnpeer::PRIM, 0x116},
          {qvnpeer::RGBAQ, kGrey},
          {qvnpeer::UV, GifPacket::Uv(0, 0)},
          {qvnpeer::XYZ2, GifPacket::Xyz(x * 16, y * 16)},
          {qvnpeer::UV, GifPacket::Uv(64 * 16, 64 * 16)},
          {qvnpeer::XYZ2, GifPacket::Xyz((x + 64) * 16, (y + 64) * 16)}});
}

// (Cs - Cd) * As + Cd, and Cs * FIX.
constexpr uint64_t kOver = 0 | 1u << 2 | 0u << 4 | 1u << 6;
constexpr uint64_t Fade(uint32_t fix) { return 0 | 2u << 2 | 2u << 4 | 2u << 6 | uint64_t(fix) << 32; }

// A blended overlay deferred over the quad's right edge and the background.
void Overlay(GifPacket& g, int x0, int y0, int x1, int y1) {
  g.Regs({{qvnpeer::ALPHA_1, kOver}});
  Box(g, 0x46, GifPacket::Rgba(0xD5, 0x3F, 0x3F, 0x40), x0, y0, x1, y1);
}

struct Scene {
  const char* name;
  void (*draw)(GifPacket& g);  // after the native quad
  bool rt;                     // the render target and its palette are drawn too
  int px, py;                  // a pixel the effect decides, and the GS's colour there
  uint32_t want;
  bool sharp = false;          // the quad's edges stay sharp at scale 2 (the effect is skipped)
};

const Scene kScenes[] = {
    {"(a) a grey-modulated 1:1 frame read",
     [](GifPacket& g) {
       EffectContext(g);
       FrameRead(g, 0x116, GifPacket::Rgba(0x40, 0x40, 0x40), FrameTex(true, 0));
     },
     false, 100, 200, 0x0F1E64},
    {"(b) a FIX-blended 1:1 frame read",
     [](GifPacket& g) {
       EffectContext(g);
       g.Regs({{qvnpeer::ALPHA_1, Fade(0x40)}});
       FrameRead(g, 0x156, kGrey, FrameTex(true, 0));
     },
     false, 100, 200, 0x0F1E64},
    {"(c) a pure 1:1 copy",
     [](GifPacket& g) {
       EffectContext(g);
       FrameRead(g, 0x116, kGrey, FrameTex(true, 1));
     },
     false, 100, 200, kQuad, true},
    {"(d) an overlay, then a blended frame-read trigger",
     [](GifPacket& g) {
       EffectContext(g);
       Overlay(g, 150, 150, 350, 250);
       g.Regs({{qvnpeer::ALPHA_1, Fade(0x60)}});
       FrameRead(g, 0x156, kGrey, FrameTex(true, 0));
     },
     false, 300, 200, 0x53355E},
    {"(e) a PSMT8H read of a render target, its palette at page 0x90",
     [](GifPacket& g) {
       EffectContext(g);
       FrameRead(g, 0x116, kGrey, FrameTex(true, 1));
       RtSprite(g, 300, 300);
     },
     true, 340, 310, Palette(0x62) & 0xFFFFFF},
    {"(f) a depth-tested draw behind an overlay over depth 0x1234",
     [](GifPacket& g) {
       // An opaque GS draw writes depth 0x1234 (the ownership GS draws it too); a deferred
       // overlay over it; the effect; then a draw at depth 0x1000 testing GEQUAL.
       EffectContext(g, true);
       Box(g, 0x06, GifPacket::Rgba(0x20, 0x90, 0x20), 300, 100, 400, 200, 0x1234);
       EffectContext(g);
       Overlay(g, 290, 90, 410, 210);
       FrameRead(g, 0x116, kGrey, FrameTex(true, 1));
       EffectContext(g, false, uint64_t{1} << 16 | uint64_t{2} << 17);
       Box(g, 0x06, GifPacket::Rgba(0xF0, 0xF0, 0x10), 250, 150, 450, 250, 0x1000);
     },
     false, 270, 230, 0x10F0F0},
    {"(g) a destination-alpha-tested draw after a 1:1 frame read writing its vertex's alpha",
     [](GifPacket& g) {
       EffectContext(g);
       FrameRead(g, 0x116, GifPacket::Rgba(0x80, 0x80, 0x80, 0), FrameTex(false, 0));
       EffectContext(g, false, uint64_t{1} << 14 | uint64_t{1} << 16 | uint64_t{1} << 17);  // DATE, DATM 0
       Box(g, 0x06, GifPacket::Rgba(0x10, 0xF0, 0xF0), 100, 250, 300, 350);
     },
     false, 150, 300, 0xF0F010},
};

// The native quad: the game's batch, then the same quad drawn by the GS on path 1. Its
// corners lie half a pixel up-left of pixels 64..191 x 96..319, so that both the GS (which
// samples pixel centres at whole coordinates) and the redraw at any scale cover exactly
// those whole pixels.
bool QuadAt(qvnpeer::Peer& p, float x0, float y0, float x1, float y1, uint8_t r, uint8_t gr, uint8_t b,
            float z = 1000);
bool Quad(qvnpeer::Peer& p) { return QuadAt(p, 63.5f, 95.5f, 191.5f, 319.5f, 200, 60, 30); }
bool QuadAt(qvnpeer::Peer& p, float x0, float y0, float x1, float y1, uint8_t r, uint8_t gr, uint8_t b, float z) {
  std::vector<NVert> v = {{x0, y0, z}, {x1, y0, z}, {x0, y1, z}, {x1, y1, z}};
  for (NVert& a : v) a.r = r, a.g = gr, a.b = b;
  if (!qvnpeer::SendStrip(p, qvnpeer::IdentityBatch(qvnpeer::kTriStrip), v)) return false;
  GifPacket pkt;
  pkt.Tag(static_cast<uint32_t>(v.size()), true, true, qvnpeer::kTriStrip, 0, 2, 0x51);
  for (const NVert& a : v) {
    pkt.q.push_back(r | uint64_t{gr} << 32);
    pkt.q.push_back(b | uint64_t{128} << 32);
    pkt.q.push_back(uint64_t(uint32_t(a.x * 16)) | uint64_t(uint32_t(a.y * 16)) << 32);
    pkt.q.push_back(static_cast<uint64_t>(a.z));
  }
  return p.Gif(1, pkt.q);
}

struct Result {
  std::string log;
  std::vector<uint8_t> vram;
  int w = 0, h = 0;
  std::vector<uint8_t> live;  // live_down_1x, RGB
  int sw = 0, sh = 0;
  std::vector<uint8_t> scaled;  // live_%dx, RGB
  std::vector<uint8_t> gs;      // gs_1x (w x h), RGB
};

// The frame a scene draws into: its storage mode, the scissor its batches see (a small one
// keeps the high scales cheap on the CPU device), GS draws made before the frame's clear,
// and the vblank of the shot (frames 1 to shot).
struct Frame {
  uint32_t psm = 0;
  uint32_t width = 512, height = 448;
  bool rt = false;
  void (*before)(GifPacket& g) = nullptr;
  uint32_t shot = kShot;
  bool wide = false;  // the widescreen picture (86 pixels a side)
  // After the scene's draws: a second native quad, then more GS draws.
  bool (*native_after)(qvnpeer::Peer& p) = nullptr;
  void (*draw_after)(GifPacket& g) = nullptr;
};

bool LoadPng(const std::string& path, int* w, int* h, std::vector<uint8_t>* rgb) {
  int c = 0;
  unsigned char* px = stbi_load(path.c_str(), w, h, &c, 3);
  if (!px) return false;
  rgb->assign(px, px + size_t(*w) * *h * 3);
  stbi_image_free(px);
  return true;
}

// The scene drawn for frames 1 to 3 with the native renderer at scale (0: off); with it on,
// a debug shot at the last vblank.
void Play(void (*draw)(GifPacket&), const Frame& fr, uint32_t scale, Result* out) {
  char tmpl[] = "/tmp/qvn_fx_replay_e2e_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl, dir = root + "/shots";
  struct Rm {
    std::string p;
    ~Rm() { fs::remove_all(p); }
  } rm{root};
  qvnpeer::Peer p;
  qvnpeer::Options o;
  o.settings = "[debug]\nheadless = 1\nnative_shot = " + std::to_string(fr.shot) + "\nnative_dir = " + dir +
               "\n[renderer]\nshadows = 0\nnative = " + (scale ? "1" : "0") +
               "\nnative_scale = " + std::to_string(scale ? scale : 1) + "\n[display]\nwidescreen = " +
               (fr.wide ? "1" : "0") + "\n";
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  ASSERT_TRUE(p.PrivReg(qvnpeer::kPMODE, 1));
  ASSERT_TRUE(p.PrivReg(qvnpeer::kDISPFB1, 8ull << 9));
  const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  ASSERT_TRUE(qvnpeer::SendCamera(p, ident));
  if (fr.rt) {
    std::vector<uint32_t> pal(256);
    for (uint32_t i = 0; i < 256; ++i) pal[i] = Palette(i);
    GifPacket up;
    up.Upload(kClut * 32, 1, 0, 0, 0, 16, 16, pal.data(), pal.size() * 4);
    ASSERT_TRUE(p.Gif(2, up.Take()));
  }
  for (uint32_t n = 1; n <= fr.shot; ++n) {
    GifPacket g;
    if (fr.before) fr.before(g);
    if (fr.rt) {
      // Palette indices 5 and 0x62 in the alpha bytes (entries the CLUT layout keeps in place).
      g.Context(kRt, 1, 0, 64, 64);
      g.Rect(0, 0, 32, 64, GifPacket::Rgba(0xFF, 0xFF, 0xFF, 0x05));
      g.Rect(32, 0, 64, 64, GifPacket::Rgba(0xFF, 0xFF, 0xFF, 0x62));
    }
    qvnpeer::ContextZ(g, 0, 8, fr.psm, kZbp, 1, fr.width, fr.height);
    g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{1} << 17}});
    g.Rect(0, 0, 512, 448, GifPacket::Rgba(kBack & 0xFF, (kBack >> 8) & 0xFF, kBack >> 16));
    g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{2} << 17}});
    ASSERT_TRUE(p.Gif(2, g.Take()));
    ASSERT_TRUE(Quad(p));
    draw(g);
    ASSERT_TRUE(p.Gif(2, g.Take()));
    if (fr.native_after) {
      ASSERT_TRUE(fr.native_after(p));
    }
    if (fr.draw_after) {
      fr.draw_after(g);
      ASSERT_TRUE(p.Gif(2, g.Take()));
    }
    ASSERT_TRUE(p.Vsync(n));
  }
  ASSERT_TRUE(p.VramRead(&out->vram, 120000)) << p.Log();
  EXPECT_EQ(p.Stop(), 0) << p.Log();
  out->log = p.Log();
  if (!scale) return;
  char name[64];
  std::snprintf(name, sizeof name, "/native_%06u_live_down_1x.png", fr.shot);
  ASSERT_TRUE(LoadPng(dir + name, &out->w, &out->h, &out->live)) << out->log;
  std::snprintf(name, sizeof name, "/native_%06u_live_%ux.png", fr.shot, scale);
  ASSERT_TRUE(LoadPng(dir + name, &out->sw, &out->sh, &out->scaled)) << out->log;
  int gw = 0, gh = 0;
  std::snprintf(name, sizeof name, "/native_%06u_gs_1x.png", fr.shot);
  ASSERT_TRUE(LoadPng(dir + name, &gw, &gh, &out->gs)) << out->log;
  ASSERT_EQ(gw, out->w);
  ASSERT_EQ(gh, out->h);
}

void Play(const Scene& sc, uint32_t scale, Result* out) {
  Frame fr;
  fr.rt = sc.rt;
  Play(sc.draw, fr, scale, out);
}

uint32_t Rgb(const std::vector<uint8_t>& rgb, int w, int x, int y) {
  const uint8_t* c = &rgb[(size_t(y) * w + x) * 3];
  return c[0] | c[1] << 8 | c[2] << 16;
}

uint32_t GsRgb(const std::vector<uint8_t>& vram, uint32_t x, uint32_t y) {
  uint32_t nib = 0;
  const uint32_t a = ps2host::gs::Memory::AddressReference(0, 8, x, y, 0, &nib);
  uint32_t v = 0;
  std::memcpy(&v, &vram[a & 0x3FFFFF], 4);
  return v & 0xFFFFFF;
}

TEST(FxReplayE2E, ScenesMatchTheGsPicture) {
  for (const Scene& sc : kScenes) {
    SCOPED_TRACE(sc.name);
    Result off;
    Play(sc, 0, &off);
    ASSERT_FALSE(HasFatalFailure()) << off.log;
    ASSERT_EQ(off.vram.size(), 0x400000u);
    EXPECT_EQ(GsRgb(off.vram, sc.px, sc.py), sc.want) << "the GS's picture of the scene";
    for (uint32_t scale : {1u, 2u}) {
      SCOPED_TRACE("scale " + std::to_string(scale));
      Result on;
      Play(sc, scale, &on);
      ASSERT_FALSE(HasFatalFailure()) << on.log;
      ASSERT_EQ(on.w, 512);
      ASSERT_EQ(on.h, 448);
      EXPECT_TRUE(Has(on.log, "[native]   post phase: ")) << on.log;
      EXPECT_TRUE(Has(on.log, ", replayed at native scale; started by ")) << on.log;
      // The shot's 1x check: no pixel off by more than 2.
      const std::string check = "replay at 1x on the pre-effect GS frame vs the GS: ";
      const size_t at = on.log.find(check);
      ASSERT_NE(at, std::string::npos) << on.log;
      unsigned long long n[4] = {};
      ASSERT_EQ(std::sscanf(on.log.c_str() + at + check.size(), "exact %llu, <=2 %llu, <=8 %llu, >8 %llu", &n[0],
                            &n[1], &n[2], &n[3]),
                4)
          << on.log;
      EXPECT_EQ(n[0] + n[1], 512u * 448u) << "the replay at 1x: " << n[2] << " px off by up to 8, " << n[3]
                                          << " by more";
      size_t off_px = 0, near_px = 0;
      int worst = 0, wx = 0, wy = 0;
      for (int y = 0; y < 448; ++y) {
        for (int x = 0; x < 512; ++x) {
          const uint8_t* l = &on.live[(size_t(y) * 512 + x) * 3];
          const uint32_t gs = GsRgb(off.vram, x, y);
          int d = 0;
          for (int ch = 0; ch < 3; ++ch) d = std::max(d, std::abs(int(l[ch]) - int((gs >> (8 * ch)) & 255)));
          if (d > 2) ++off_px;
          if (d > 0) ++near_px;
          if (d > worst) worst = d, wx = x, wy = y;
        }
      }
      if (sc.sharp && scale == 2) {
        // Samples 128..383 x 192..639 are the quad's, their neighbours the background's.
        ASSERT_EQ(on.sw, 1024);
        for (int y : {192, 400, 639}) {
          EXPECT_EQ(Rgb(on.scaled, on.sw, 127, y), kBack) << y;
          EXPECT_EQ(Rgb(on.scaled, on.sw, 128, y), kQuad) << y;
          EXPECT_EQ(Rgb(on.scaled, on.sw, 383, y), kQuad) << y;
          EXPECT_EQ(Rgb(on.scaled, on.sw, 384, y), kBack) << y;
        }
        EXPECT_EQ(Rgb(on.scaled, on.sw, 200, 191), kBack);
        EXPECT_EQ(Rgb(on.scaled, on.sw, 200, 640), kBack);
      }
      EXPECT_EQ(off_px, 0u) << "worst " << worst << " at " << wx << "," << wy << ": live "
                            << int(on.live[(size_t(wy) * 512 + wx) * 3]) << " GS " << std::hex
                            << GsRgb(off.vram, wx, wy) << std::dec << "; " << near_px << " px within 2";
    }
  }
}

// The scenes that hold the replay to the GS where the scale, the frame's edges, a 16-bit
// frame, the destination alpha or a palette loaded in the effect make a difference.
struct TrueScene {
  const char* name;
  void (*draw)(GifPacket& g);  // after the native quad
  std::vector<uint32_t> scales;
  Frame frame;
  bool post = true;  // a replayable post phase, checked at 1x by the shot
};

// Cd * FIX (a fade towards black); (Cs - Cd) * Ad + Cd; Cs * FIX + Cd.
constexpr uint64_t Dim(uint32_t fix) { return 1 | 2u << 2 | 2u << 4 | 2u << 6 | uint64_t(fix) << 32; }
constexpr uint64_t kOverAd = 0 | 1u << 2 | 1u << 4 | 1u << 6;
constexpr uint64_t Add(uint32_t fix) { return 0 | 2u << 2 | 2u << 4 | 1u << 6 | uint64_t(fix) << 32; }
// TEST: depth always, and the destination alpha test passing alpha bit 1.
constexpr uint64_t kAlways = uint64_t{1} << 16 | uint64_t{1} << 17;
constexpr uint64_t kDate1 = kAlways | uint64_t{1} << 14 | uint64_t{1} << 15;
const uint64_t kWhite = GifPacket::Rgba(0xFF, 0xFF, 0xFF);

void GreyFade(GifPacket& g) { FrameRead(g, 0x116, GifPacket::Rgba(0x40, 0x40, 0x40), FrameTex(true, 0)); }

// A 16-bit frame faded by a blended sprite that the destination alpha test keeps from the
// overlay record (every pixel passes it), with vertex alpha a.
void Ct16Context(GifPacket& g, uint64_t test) {
  EffectContext(g, false, test);
  g.Regs({{qvnpeer::FRAME_1, 8ull << 16 | 2ull << 24}});
}
void Ct16Fade(GifPacket& g, uint32_t a, bool dither) {
  Ct16Context(g, kDate1);
  // DIMX (register 0x44) rows -4 -1 2 2 / 1 0 3 -2 / 0 -1 -4 3 / 2 -3 -2 1: 3-bit two's
  // complement entries, the fourth bit of each ignored.
  constexpr uint64_t kDimx = 0x44;
  g.Regs({{qvnpeer::ALPHA_1, Dim(0x48)}, {kDimx, 0x1652'3470'6B01'2A74ull}, {qvnpeer::DTHE, uint64_t(dither)}});
  Box(g, 0x46, GifPacket::Rgba(0, 0, 0, a), 0, 0, 512, 448);
  g.Regs({{qvnpeer::DTHE, 0}});
}

// TEX0 of the frame read back in storage mode psm; the frame read 1:1 over [x0, x1) x
// [y0, y1) from texel (u0, v0) in sixteenths.
constexpr uint64_t FrameTexPsm(uint32_t psm, bool tcc, uint32_t tfx) {
  return FrameTex(tcc, tfx) | uint64_t(psm) << 20;
}
void FrameRect(GifPacket& g, uint64_t prim, uint64_t rgba, uint64_t tex0, int x0, int y0, int x1, int y1, int u0,
               int v0) {
  g.Regs({{qvnpeer::TEX0_1, tex0},
          {qvnpeer::TEXFLUSH, 0},
          {qvnpeer::PRIM, prim},
          {qvnpeer::RGBAQ, rgba},
          {qvnpeer::UV, GifPacket::Uv(u0, v0)},
          {qvnpeer::XYZ2, GifPacket::Xyz(x0 * 16, y0 * 16)},
          {qvnpeer::UV, GifPacket::Uv(u0 + (x1 - x0) * 16, v0 + (y1 - y0) * 16)},
          {qvnpeer::XYZ2, GifPacket::Xyz(x1 * 16, y1 * 16)}});
}
// Frame 0 in storage mode psm, no depth write, with TEST.
void PsmContext(GifPacket& g, uint32_t psm, uint64_t test) {
  EffectContext(g, false, test);
  g.Regs({{qvnpeer::FRAME_1, 8ull << 16 | uint64_t(psm) << 24}});
}
constexpr uint64_t kScanmsk = 0x22, kDimxReg = 0x44;
const uint64_t kQuarter = GifPacket::Rgba(0x40, 0x40, 0x40);

// The left half faded, white over columns 0..31, then columns 480..543 read (repeating:
// 480..511 and 0..31, far from everything drawn since the fade read the frame) 1:1 into
// 300..363.
void WrapRead(GifPacket& g) {
  EffectContext(g);
  FrameRect(g, 0x116, kQuarter, FrameTex(true, 0), 0, 0, 256, 448, 0, 0);
  Box(g, 0x06, kWhite, 0, 0, 32, 448);
  g.Regs({{qvnpeer::ALPHA_1, Fade(0x10)}});  // another state than the fade's
  FrameRect(g, 0x116, kGrey, FrameTex(true, 1), 300, 50, 364, 400, 480 * 16, 50 * 16);
}

const TrueScene kTrue[] = {
    {"a fade over a 192 x 128 frame", [](GifPacket& g) { EffectContext(g); GreyFade(g); }, {1, 3, 4, 8},
     {.width = 192, .height = 128, .shot = 1}},
    {"a fade scissored to 40..400 x 100..300",
     [](GifPacket& g) {
       EffectContext(g);
       g.Regs({{qvnpeer::SCISSOR_1, 40ull | 400ull << 16 | 100ull << 32 | 300ull << 48}});
       GreyFade(g);
     },
     {1, 3}, {.shot = 1}},
    {"the frame added over itself 4 texels up (rows 448 on read from the GS memory)",
     [](GifPacket& g) {
       EffectContext(g);
       g.Regs({{qvnpeer::ALPHA_1, Add(0x30)},
               {qvnpeer::TEX0_1, FrameTex(true, 1)},
               {qvnpeer::TEXFLUSH, 0},
               {qvnpeer::PRIM, 0x156},
               {qvnpeer::RGBAQ, kGrey},
               {qvnpeer::UV, GifPacket::Uv(0, 4 * 16)},
               {qvnpeer::XYZ2, GifPacket::Xyz(0, 0)},
               {qvnpeer::UV, GifPacket::Uv(512 * 16, 452 * 16)},
               {qvnpeer::XYZ2, GifPacket::Xyz(512 * 16, 448 * 16)}});
     },
     {1, 2},
     {.before = [](GifPacket& g) {
        qvnpeer::ContextZ(g, 0, 8, 0, kZbp, 1, 512, 512);
        g.Regs({{qvnpeer::TEST_1, kAlways}});
        g.Rect(0, 448, 512, 512, GifPacket::Rgba(0x30, 0x70, 0x10));
      }}},
    {"a frame scissored to 0..479 read at u 256..511",
     [](GifPacket& g) {
       EffectContext(g);
       g.Regs({{qvnpeer::TEX0_1, FrameTex(true, 0)},
               {qvnpeer::TEXFLUSH, 0},
               {qvnpeer::PRIM, 0x116},
               {qvnpeer::RGBAQ, kGrey},
               {qvnpeer::UV, GifPacket::Uv(256 * 16, 0)},
               {qvnpeer::XYZ2, GifPacket::Xyz(0, 0)},
               {qvnpeer::UV, GifPacket::Uv(512 * 16, 448 * 16)},
               {qvnpeer::XYZ2, GifPacket::Xyz(256 * 16, 448 * 16)}});
     },
     {1, 2},
     {.width = 480, .before = [](GifPacket& g) {
        qvnpeer::ContextZ(g, 0, 8, 0, kZbp, 1, 512, 448);
        g.Regs({{qvnpeer::TEST_1, kAlways}});
        g.Rect(480, 0, 512, 448, GifPacket::Rgba(0x10, 0xC0, 0x20));
      }}},
    {"a dithered fade of a 16-bit frame", [](GifPacket& g) { Ct16Fade(g, 0x80, true); }, {1, 2}, {.psm = 2}},
    {"a 16-bit frame faded with alpha 0x40, then white blended by the destination alpha",
     [](GifPacket& g) {
       Ct16Fade(g, 0x40, false);
       Ct16Context(g, kAlways);
       g.Regs({{qvnpeer::ALPHA_1, kOverAd}});
       Box(g, 0x46, kWhite, 0, 0, 512, 224);
     },
     {1}, {.psm = 2}},
    {"a deferred black overlay blended by the destination alpha",
     [](GifPacket& g) {
       EffectContext(g);
       g.Regs({{qvnpeer::ALPHA_1, kOverAd}});
       Box(g, 0x46, GifPacket::Rgba(0x10, 0x20, 0x30, 0x40), 0, 0, 512, 448);
     },
     {1, 2}, {}, false},
    {"the same overlay, then a fade",
     [](GifPacket& g) {
       EffectContext(g);
       g.Regs({{qvnpeer::ALPHA_1, kOverAd}});
       Box(g, 0x46, GifPacket::Rgba(0x10, 0x20, 0x30, 0x40), 0, 0, 512, 448);
       g.Regs({{qvnpeer::ALPHA_1, Fade(0x60)}});
       FrameRead(g, 0x156, kGrey, FrameTex(true, 0));
     },
     {1}},
    {"a T8H render target drawn, its palette loaded anew, drawn again",
     [](GifPacket& g) {
       EffectContext(g);
       FrameRead(g, 0x116, kGrey, FrameTex(true, 1));
       RtSprite(g, 300, 300);
       std::vector<uint32_t> pal(256);
       for (uint32_t i = 0; i < 256; ++i) pal[i] = Palette(255 - i) ^ 0x00405060u;
       g.Upload(kClut * 32, 1, 0, 0, 0, 16, 16, pal.data(), pal.size() * 4);
       RtSprite(g, 100, 340);
     },
     {1}, {.rt = true}},
    {"a fade, then a white quad over the native one",
     [](GifPacket& g) {
       EffectContext(g);
       GreyFade(g);
       g.Regs({{qvnpeer::PRIM, 0x04},
               {qvnpeer::RGBAQ, kWhite},
               {qvnpeer::XYZ2, GifPacket::Xyz(150 * 16, 150 * 16)},
               {qvnpeer::XYZ2, GifPacket::Xyz(300 * 16, 150 * 16)},
               {qvnpeer::XYZ2, GifPacket::Xyz(150 * 16, 260 * 16)},
               {qvnpeer::XYZ2, GifPacket::Xyz(300 * 16, 260 * 16)}});
     },
     {1, 2, 4}, {.shot = 1}},
};

// Each frame format, the frame read in each format the picture stands in for, and at scale
// the texel each GS pixel reads.
const TrueScene kFormats[] = {
    {"a fade read half a texel in",
     [](GifPacket& g) {
       EffectContext(g);
       FrameRect(g, 0x116, kQuarter, FrameTex(true, 0), 0, 0, 512, 448, 8, 8);
     },
     {2, 3}, {.shot = 1}},
    {"a fade read a quarter texel in, then one read three quarters in",
     [](GifPacket& g) {
       EffectContext(g);
       FrameRect(g, 0x116, kQuarter, FrameTex(true, 0), 0, 0, 512, 448, 4, 4);
       g.Regs({{qvnpeer::ALPHA_1, Fade(0x10)}});  // another state: the second reads the first's picture
       FrameRect(g, 0x116, GifPacket::Rgba(0xA0, 0x90, 0x80), FrameTex(true, 0), 0, 0, 512, 448, 12, 12);
     },
     {4}, {.shot = 1}},
    {"a fade drawn as two triangles, read half a texel in",
     [](GifPacket& g) {
       EffectContext(g);
       g.Regs({{qvnpeer::TEX0_1, FrameTex(true, 0)},
               {qvnpeer::TEXFLUSH, 0},
               {qvnpeer::PRIM, 0x114},
               {qvnpeer::RGBAQ, kQuarter}});
       const int corners[4][2] = {{0, 0}, {512, 0}, {0, 448}, {512, 448}};
       for (const auto& c : corners)
         g.Regs({{qvnpeer::UV, GifPacket::Uv(c[0] * 16 + 8, c[1] * 16 + 8)},
                 {qvnpeer::XYZ2, GifPacket::Xyz(c[0] * 16, c[1] * 16)}});
     },
     {2, 4}, {.shot = 1}},
    {"a read past the frame's right edge wraps round onto what the phase drew there",
     [](GifPacket& g) { WrapRead(g); }, {1, 2}, {.shot = 1}},
    {"widescreen: a read past the frame's right edge wraps round",
     [](GifPacket& g) { WrapRead(g); }, {1, 2}, {.shot = 1, .wide = true}},
    {"a read wholly past the frame's right edge, clamped onto its last column",
     [](GifPacket& g) {
       // White over column 511's rows 100..199, then the whole screen read at u 1022
       // (clamped to 511) and v 4..452 (clamped to 447), a quarter modulated.
       EffectContext(g);
       Box(g, 0x06, kWhite, 500, 100, 512, 200);
       g.Regs({{qvnpeer::CLAMP_1, 1 | 1u << 2},
               {qvnpeer::TEX0_1, FrameTex(true, 0)},
               {qvnpeer::TEXFLUSH, 0},
               {qvnpeer::PRIM, 0x116},
               {qvnpeer::RGBAQ, kQuarter},
               {qvnpeer::UV, GifPacket::Uv(1022 * 16, 4 * 16)},
               {qvnpeer::XYZ2, GifPacket::Xyz(0, 0)},
               {qvnpeer::UV, GifPacket::Uv(1022 * 16, 452 * 16)},
               {qvnpeer::XYZ2, GifPacket::Xyz(512 * 16, 448 * 16)},
               {qvnpeer::CLAMP_1, 0}});
     },
     {1, 2}, {.shot = 1}},
    {"a dithered 16-bit frame read unblended at 255, clamped",
     [](GifPacket& g) {
       PsmContext(g, 0x0A, kAlways);
       g.Regs({{kDimxReg, 0x1652'3470'6B01'2A74ull}, {qvnpeer::DTHE, 1}, {qvnpeer::COLCLAMP, 1}});
       FrameRect(g, 0x116, GifPacket::Rgba(0xFF, 0xFF, 0xFF), FrameTexPsm(0x0A, true, 0), 0, 0, 512, 448, 0, 0);
       g.Regs({{qvnpeer::DTHE, 0}});
     },
     {1, 2}, {.psm = 0x0A}},
    {"a fade, then white on the odd rows only (SCANMSK 2)",
     [](GifPacket& g) {
       EffectContext(g);
       GreyFade(g);
       g.Regs({{kScanmsk, 2}});
       Box(g, 0x06, kWhite, 0, 80, 512, 300);
       g.Regs({{kScanmsk, 0}});
     },
     {1, 2}, {}},
    {"a 24-bit frame faded with alpha 0x40: white blended by its alpha, a draw testing it",
     [](GifPacket& g) {
       PsmContext(g, 1, kAlways);
       FrameRect(g, 0x116, GifPacket::Rgba(0x40, 0x40, 0x40, 0x40), FrameTexPsm(1, false, 0), 0, 0, 512, 448, 0, 0);
       g.Regs({{qvnpeer::ALPHA_1, kOverAd}});
       Box(g, 0x46, kWhite, 0, 0, 512, 224);
       PsmContext(g, 1, kDate1);
       Box(g, 0x06, GifPacket::Rgba(0x10, 0xF0, 0xF0), 0, 224, 512, 448);
     },
     {1, 2}, {.psm = 1}},
    {"a 24-bit frame faded, then read in 32 bits: alpha its fourth bytes (0x40), which it never writes",
     [](GifPacket& g) {
       PsmContext(g, 1, kAlways);
       FrameRect(g, 0x116, kQuarter, FrameTexPsm(1, true, 0), 0, 0, 512, 448, 0, 0);
       g.Regs({{qvnpeer::ALPHA_1, 0 | 2u << 2 | 0u << 4 | 1u << 6}});  // Cs As + Cd
       FrameRect(g, 0x156, kGrey, FrameTexPsm(0, true, 0), 0, 0, 512, 448, 0, 0);
     },
     {1, 2},
     {.psm = 1, .before = [](GifPacket& g) {
        // The fourth bytes, set while the memory was a 32-bit frame.
        qvnpeer::ContextZ(g, 0, 8, 0, kZbp, 1, 512, 448);
        g.Regs({{qvnpeer::TEST_1, kAlways}, {qvnpeer::FRAME_1, 8ull << 16 | 0x00FFFFFFull << 32}});
        g.Rect(0, 0, 512, 448, GifPacket::Rgba(0, 0, 0, 0x40));
      }}},
    {"a frame of alpha 0x20 read as 24 bits (alpha TEXA's 0x80), blended by that alpha",
     [](GifPacket& g) {
       EffectContext(g);
       g.Regs({{qvnpeer::FRAME_1, 8ull << 16 | 0x00FFFFFFull << 32}});  // alpha alone
       Box(g, 0x06, GifPacket::Rgba(0, 0, 0, 0x20), 0, 0, 512, 448);
       g.Regs({{qvnpeer::FRAME_1, 8ull << 16}, {qvnpeer::TEXA, 0x80 | 0x10ull << 32}, {qvnpeer::ALPHA_1, kOver}});
       FrameRect(g, 0x156, kQuarter, FrameTexPsm(1, true, 0), 0, 0, 512, 448, 0, 0);
     },
     {1, 2}, {}},
    {"a 16-bit frame copied 1:1 onto itself, dithered",
     [](GifPacket& g) {
       PsmContext(g, 2, kAlways);
       g.Regs({{kDimxReg, 0x1652'3470'6B01'2A74ull}, {qvnpeer::DTHE, 1}});
       FrameRect(g, 0x116, kGrey, FrameTexPsm(2, true, 1), 0, 0, 512, 448, 0, 0);
       g.Regs({{qvnpeer::DTHE, 0}});
     },
     {1, 2}, {.psm = 2}},
    {"a 16-bit frame's top half faded, then copied over its bottom half",
     [](GifPacket& g) {
       PsmContext(g, 0x0A, kAlways);
       FrameRect(g, 0x116, kQuarter, FrameTexPsm(0x0A, true, 0), 0, 0, 512, 224, 0, 0);
       FrameRect(g, 0x116, kGrey, FrameTexPsm(0x0A, true, 1), 0, 224, 512, 448, 0, 0);
     },
     {1, 2}, {.psm = 0x0A}},
    {"widescreen: a 16-bit frame faded by a read of its whole width",
     [](GifPacket& g) {
       PsmContext(g, 2, kAlways);
       FrameRect(g, 0x116, kQuarter, FrameTexPsm(2, true, 0), 0, 0, 512, 448, 8, 8);
     },
     {1, 2}, {.psm = 2, .wide = true}},
};

// The replay at 1x line of the shot: the four buckets.
bool ReplayLine(const std::string& log, unsigned long long n[4]) {
  const std::string check = "replay at 1x on the pre-effect GS frame vs the GS: ";
  const size_t at = log.find(check);
  return at != std::string::npos &&
         std::sscanf(log.c_str() + at + check.size(), "exact %llu, <=2 %llu, <=8 %llu, >8 %llu", &n[0], &n[1], &n[2],
                     &n[3]) == 4;
}

// The scene at each of its scales: the composite and the replay at 1x are the GS's picture,
// and so is every sample at scale.
void HoldsToTheGs(const TrueScene& sc) {
  SCOPED_TRACE(sc.name);
  for (uint32_t scale : sc.scales) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    Result on;
    Play(sc.draw, sc.frame, scale, &on);
    ASSERT_FALSE(testing::Test::HasFatalFailure()) << on.log;
    ASSERT_EQ(on.w, static_cast<int>(sc.frame.width));
    ASSERT_EQ(on.h, static_cast<int>(sc.frame.height));
    if (sc.post) {
      EXPECT_TRUE(Has(on.log, ", replayed at native scale; started by ")) << on.log;
      unsigned long long n[4] = {};
      ASSERT_TRUE(ReplayLine(on.log, n)) << on.log;
      EXPECT_EQ(n[1] + n[2] + n[3], 0u) << "the replay at 1x: " << n[1] << " px off by up to 2, " << n[2]
                                        << " by up to 8, " << n[3] << " by more";
    } else {
      EXPECT_FALSE(Has(on.log, "post phase: ")) << on.log;
    }
    // The composite scaled down is the GS's picture, pixel for pixel.
    size_t off = 0;
    int fx = -1, fy = -1;
    for (int y = 0; y < on.h; ++y)
      for (int x = 0; x < on.w; ++x)
        if (Rgb(on.live, on.w, x, y) != Rgb(on.gs, on.w, x, y) && !off++) fx = x, fy = y;
    EXPECT_EQ(off, 0u) << "first at " << fx << "," << fy << ": live " << std::hex
                       << (fx >= 0 ? Rgb(on.live, on.w, fx, fy) : 0) << " GS "
                       << (fx >= 0 ? Rgb(on.gs, on.w, fx, fy) : 0);
    // Every sample holds its GS pixel's colour (each scene's picture is flat inside
    // every GS pixel); with widescreen, the samples of the frame's part.
    const int s = static_cast<int>(scale), mx = sc.frame.wide ? 86 * s : 0;
    ASSERT_EQ(on.sw, on.w * s + 2 * mx);
    ASSERT_EQ(on.sh, on.h * s);
    size_t bad = 0;
    int bx = -1, by = -1;
    for (int y = 0; y < on.sh; ++y)
      for (int x = 0; x < on.w * s; ++x)
        if (Rgb(on.scaled, on.sw, mx + x, y) != Rgb(on.gs, on.w, x / s, y / s) && !bad++) bx = x, by = y;
    EXPECT_EQ(bad, 0u) << "first sample " << bx << "," << by << ": " << std::hex
                       << (bx >= 0 ? Rgb(on.scaled, on.sw, mx + bx, by) : 0) << " GS "
                       << (bx >= 0 ? Rgb(on.gs, on.w, bx / s, by / s) : 0);
  }
}

TEST(FxReplayE2E, ScenesAreTrueToTheGsAtEveryScale) {
  for (const TrueScene& sc : kTrue) HoldsToTheGs(sc);
}

TEST(FxReplayE2E, EveryFrameFormatIsTrueToTheGs) {
  for (const TrueScene& sc : kFormats) HoldsToTheGs(sc);
}

// The GS's steps, replayed as it takes them: Gouraud colour, alpha and fog from its
// fixed-point planes; texture coordinates that fall exactly on texel edges (or, bilinear, on
// texel centres) on the texel the GS takes; and copies of the frame that move or zoom it,
// drawn (those that leave every pixel where it was are skipped). Over a frame covered with
// a pattern of random texels, so that a neighbour's texel shows.
constexpr uint32_t kPat = 0x1C0;  // page of a 64 x 64 CT32 texture of random texels
constexpr uint64_t kPatTex = uint64_t(kPat * 32) | 1ull << 14 | 6ull << 26 | 6ull << 30 | 1ull << 34 | 1ull << 35;
void PatternUpload(GifPacket& g) {
  std::vector<uint32_t> t(64 * 64);
  std::mt19937 rng(17);
  for (uint32_t& v : t) v = rng() | 0x80000000u;
  g.Upload(kPat * 32, 1, 0, 0, 0, 64, 64, t.data(), t.size() * 4);
}
void Pattern(GifPacket& g) {
  g.Regs({{qvnpeer::TEX0_1, kPatTex},
          {qvnpeer::TEXFLUSH, 0},
          {qvnpeer::CLAMP_1, 0},
          {qvnpeer::PRIM, 0x116},
          {qvnpeer::RGBAQ, kGrey},
          {qvnpeer::UV, GifPacket::Uv(0, 0)},
          {qvnpeer::XYZ2, GifPacket::Xyz(0, 0)},
          {qvnpeer::UV, GifPacket::Uv(512 * 16, 448 * 16)},
          {qvnpeer::XYZ2, GifPacket::Xyz(512 * 16, 448 * 16)}});
}
// A quad [37, 451) x [29, 397) of two Gouraud triangles (a strip) with these corner colours
// and fog coefficients, PRIM's other bits in prim.
void GouraudQuad(GifPacket& g, uint64_t prim, const uint64_t (&rgba)[4], const uint32_t (&fog)[4] = {255, 255, 255, 255}) {
  const int corners[4][2] = {{37, 29}, {451, 29}, {37, 397}, {451, 397}};
  g.Regs({{qvnpeer::PRIM, 0x0C | prim}});
  for (int i = 0; i < 4; ++i)
    g.Regs({{qvnpeer::RGBAQ, rgba[i]},
            {qvnpeer::XYZF2, (GifPacket::Xyz(corners[i][0] * 16, corners[i][1] * 16) & 0xFFFFFFFFull) |
                                 uint64_t(fog[i]) << 56}});
}
constexpr uint64_t kFogcol = 0x3D, kTex1 = qvnpeer::TEX1_1;
const uint64_t kRamp[4] = {GifPacket::Rgba(255, 0, 17, 0x40), GifPacket::Rgba(3, 250, 99, 0x93),
                           GifPacket::Rgba(77, 128, 200, 0xC1), GifPacket::Rgba(190, 66, 5, 0x6B)};
// A triangle reading the frame (TEX0 tex0) over (0, 0), (1000, 0), (0, 880), its texture
// coordinates its position plus off (sixteenths; bilinear with tex1).
void FrameTriangle(GifPacket& g, uint64_t tex0, int off, uint64_t tex1 = 0) {
  g.Regs({{qvnpeer::TEX0_1, tex0},
          {qvnpeer::TEXFLUSH, 0},
          {qvnpeer::CLAMP_1, 1 | 1u << 2},
          {kTex1, tex1},
          {qvnpeer::PRIM, 0x113},
          {qvnpeer::RGBAQ, kGrey}});
  const int v[3][2] = {{0, 0}, {1000, 0}, {0, 880}};
  for (const auto& p : v)
    g.Regs({{qvnpeer::UV, GifPacket::Uv(p[0] * 16 + off, p[1] * 16 + off)},
            {qvnpeer::XYZ2, GifPacket::Xyz(p[0] * 16, p[1] * 16)}});
  g.Regs({{kTex1, 0}});
}
// A sprite over [x0, x1) x [0, 448) reading the frame's 512 x 448 texels from (u0, v0)
// (sixteenths), DECAL, bilinear with tex1.
void FrameSprite(GifPacket& g, uint64_t tex1, int x0, int x1, int u0, int v0) {
  g.Regs({{qvnpeer::TEX0_1, FrameTex(true, 1)},
          {qvnpeer::TEXFLUSH, 0},
          {qvnpeer::CLAMP_1, 1 | 1u << 2},
          {kTex1, tex1},
          {qvnpeer::PRIM, 0x116},
          {qvnpeer::RGBAQ, kGrey},
          {qvnpeer::UV, GifPacket::Uv(u0, v0)},
          {qvnpeer::XYZ2, GifPacket::Xyz(x0 * 16, 0)},
          {qvnpeer::UV, GifPacket::Uv(u0 + 512 * 16, v0 + 448 * 16)},
          {qvnpeer::XYZ2, GifPacket::Xyz(x1 * 16, 448 * 16)},
          {kTex1, 0}});
}
// A copy of the frame: a full-screen DECAL sprite reading it from u0 to u1 and v0 to v1
// (sixteenths) over x0 to x1 (pixels; the drawing offset moves it left of the frame).
void FrameCopy(GifPacket& g, int u0, int u1, int v0, int v1, int x0 = 0, int x1 = 512) {
  const int ox = x0 < 0 ? 1024 : 0;
  g.Regs({{qvnpeer::XYOFFSET_1, uint64_t(ox * 16)},
          {qvnpeer::TEX0_1, FrameTex(true, 1)},
          {qvnpeer::TEXFLUSH, 0},
          {qvnpeer::CLAMP_1, 1 | 1u << 2},
          {qvnpeer::PRIM, 0x116},
          {qvnpeer::RGBAQ, kGrey},
          {qvnpeer::UV, GifPacket::Uv(u0, v0)},
          {qvnpeer::XYZ2, GifPacket::Xyz((x0 + ox) * 16, 0)},
          {qvnpeer::UV, GifPacket::Uv(u1, v1)},
          {qvnpeer::XYZ2, GifPacket::Xyz((x1 + ox) * 16, 448 * 16)},
          {qvnpeer::XYOFFSET_1, 0}});
}

const TrueScene kSteps[] = {
    {"Gouraud colour and alpha after a fade",
     [](GifPacket& g) {
       EffectContext(g);
       GreyFade(g);
       GouraudQuad(g, 0, kRamp);
     },
     {1}, {.shot = 1}},
    {"a blended, dithered Gouraud quad on a 16-bit (CT16S) frame after a fade",
     [](GifPacket& g) {
       PsmContext(g, 0x0A, kAlways);
       FrameRect(g, 0x116, kQuarter, FrameTexPsm(0x0A, true, 0), 0, 0, 512, 448, 0, 0);
       g.Regs({{qvnpeer::ALPHA_1, kOver}, {kDimxReg, 0x1652'3470'6B01'2A74ull}, {qvnpeer::DTHE, 1}});
       GouraudQuad(g, 0x40, kRamp);
       g.Regs({{qvnpeer::DTHE, 0}});
     },
     {1}, {.psm = 0x0A, .shot = 1}},
    {"Gouraud fog (FGE with IIP) after a fade",
     [](GifPacket& g) {
       EffectContext(g);
       GreyFade(g);
       g.Regs({{kFogcol, 0x2060C0}});
       GouraudQuad(g, 0x20, kRamp, {0, 255, 77, 190});
     },
     {1}, {.shot = 1}},
    {"a Gouraud alpha ramp through 0x80 under an alpha test GREATER 0x80",
     [](GifPacket& g) {
       EffectContext(g, false, kAlways | 1 | 6u << 1 | 0x80u << 4);
       GreyFade(g);
       const uint64_t white[4] = {GifPacket::Rgba(255, 255, 255, 0x71), GifPacket::Rgba(255, 255, 255, 0x95),
                                  GifPacket::Rgba(255, 255, 255, 0x6E), GifPacket::Rgba(255, 255, 255, 0x90)};
       GouraudQuad(g, 0, white);
     },
     {1}, {.shot = 1}},
    {"a frame read through a triangle whose U and V are its x and y",
     [](GifPacket& g) {
       EffectContext(g);
       Pattern(g);
       FrameTriangle(g, FrameTex(true, 1), 0);
     },
     {1, 2}, {.before = PatternUpload, .shot = 1}},
    {"a 24-bit frame read through a triangle whose U and V are its x and y",
     [](GifPacket& g) {
       PsmContext(g, 1, kAlways);
       Pattern(g);
       FrameTriangle(g, FrameTexPsm(1, false, 1), 0);
     },
     {1, 2}, {.psm = 1, .before = PatternUpload, .shot = 1}},
    {"a 16-bit frame read through a triangle whose U and V are its x and y",
     [](GifPacket& g) {
       PsmContext(g, 2, kAlways);
       Pattern(g);
       FrameTriangle(g, FrameTexPsm(2, true, 1), 0);
     },
     {1, 2}, {.psm = 2, .before = PatternUpload, .shot = 1}},
    {"a bilinear frame read through a triangle on its texels' centres",
     [](GifPacket& g) {
       EffectContext(g);
       Pattern(g);
       FrameTriangle(g, FrameTex(true, 1), 8, 1 << 5 | 1 << 6);
     },
     {1}, {.before = PatternUpload, .shot = 1}},
    {"a frame read through a triangle in S, T and Q (Q 3)",
     [](GifPacket& g) {
       EffectContext(g);
       Pattern(g);
       g.Regs({{qvnpeer::TEX0_1, FrameTex(true, 1)},
               {qvnpeer::TEXFLUSH, 0},
               {qvnpeer::CLAMP_1, 1 | 1u << 2},
               {qvnpeer::PRIM, 0x13}});
       const int v[3][2] = {{0, 0}, {1000, 0}, {0, 880}};
       for (const auto& p : v) {
         const float s = 3.0f * p[0] / 512.0f, t = 3.0f * p[1] / 512.0f, q = 3.0f;
         uint32_t sb, tb, qb;
         std::memcpy(&sb, &s, 4), std::memcpy(&tb, &t, 4), std::memcpy(&qb, &q, 4);
         g.Regs({{qvnpeer::RGBAQ, (kGrey & 0xFFFFFFFFull) | uint64_t(qb) << 32},
                 {qvnpeer::ST, sb | uint64_t(tb) << 32},
                 {qvnpeer::XYZ2, GifPacket::Xyz(p[0] * 16, p[1] * 16)}});
       }
     },
     {1, 2}, {.before = PatternUpload, .shot = 1}},
    {"a sprite reading 512 texels over 244 pixels (texels 128, 256, 384 at columns 61, 122, 183)",
     [](GifPacket& g) {
       EffectContext(g);
       Pattern(g);
       GreyFade(g);
       EffectContext(g, false, kAlways | 1 | 5u << 1);  // an alpha test that always passes
       FrameSprite(g, 0, 0, 244, 0, 0);
     },
     {1, 2}, {.before = PatternUpload, .shot = 1}},
    {"a bilinear sprite reading 512 texels over 244 pixels on texel centres",
     [](GifPacket& g) {
       EffectContext(g);
       Pattern(g);
       GreyFade(g);
       FrameSprite(g, 1 << 5 | 1 << 6, 0, 244, 8, 8);
     },
     {1}, {.before = PatternUpload, .shot = 1}},
    {"the frame moved 8 pixels left by a copy (a screen shake)",
     [](GifPacket& g) {
       EffectContext(g);
       Pattern(g);
       FrameCopy(g, 8 * 16, 520 * 16, 0, 448 * 16);
     },
     {1, 2}, {.before = PatternUpload, .shot = 1}},
    {"the frame moved 1 pixel up by a copy",
     [](GifPacket& g) {
       EffectContext(g);
       Pattern(g);
       FrameCopy(g, 0, 512 * 16, 16, 449 * 16);
     },
     {1, 2}, {.before = PatternUpload, .shot = 1}},
    {"the frame shrunk 1.6 % by a copy (u 0 to 520)",
     [](GifPacket& g) {
       EffectContext(g);
       Pattern(g);
       FrameCopy(g, 0, 520 * 16, 0, 448 * 16);
     },
     {1, 2}, {.before = PatternUpload, .shot = 1}},
    {"widescreen: a copy meant as 1:1 whose left vertex lies at x -16 (u 0 to 528)",
     [](GifPacket& g) {
       EffectContext(g);
       Pattern(g);
       FrameCopy(g, 0, 528 * 16, 0, 448 * 16, -16, 512);
     },
     {1, 2}, {.before = PatternUpload, .shot = 1, .wide = true}},
    {"an exact 1:1 copy of the frame (skipped)",
     [](GifPacket& g) {
       EffectContext(g);
       Pattern(g);
       FrameCopy(g, 0, 512 * 16, 0, 448 * 16);
     },
     {1, 2}, {.before = PatternUpload, .shot = 1}},
    {"a copy of the frame read half a texel in (skipped)",
     [](GifPacket& g) {
       EffectContext(g);
       Pattern(g);
       FrameCopy(g, 8, 512 * 16 + 8, 8, 448 * 16 + 8);
     },
     {1, 2}, {.before = PatternUpload, .shot = 1}},
};

TEST(FxReplayE2E, StepsTexelEdgesAndCopiesAreTrueToTheGs) {
  for (const TrueScene& sc : kSteps) HoldsToTheGs(sc);
}

// Stream order around deferred overlays and copies of native pixels: what the game draws
// after an overlay stays on top of it, an overlay counts once beside a refused draw, and a
// copy of the native object shows what the GS copied.
void Line(GifPacket& g, uint64_t prim, uint64_t rgba, int x0, int y0, int x1, int y1) {
  g.Regs({{qvnpeer::PRIM, prim},
          {qvnpeer::RGBAQ, rgba},
          {qvnpeer::XYZ2, GifPacket::Xyz(x0 * 16, y0 * 16)},
          {qvnpeer::XYZ2, GifPacket::Xyz(x1 * 16, y1 * 16)}});
}
void Darken(GifPacket& g) {
  g.Regs({{qvnpeer::ALPHA_1, Dim(0x40)}});
  Box(g, 0x46, kGrey, 0, 0, 512, 448);
}
// A refused blended line across the quad and the background (the line's box is 15,000 px).
void RefusedLine(GifPacket& g) {
  g.Regs({{qvnpeer::ALPHA_1, kOver}});
  Line(g, 0x41, GifPacket::Rgba(0x30, 0xF0, 0x60, 0x60), 20, 120, 300, 180);
}

// A second native quad, drawn as the first: in the frame's context with depth writes.
bool SecondQuad(qvnpeer::Peer& p) {
  GifPacket g;
  qvnpeer::ContextZ(g, 0, 8, 0, kZbp, 1, 512, 448);
  return p.Gif(2, g.Take()) && QuadAt(p, 249.5f, 99.5f, 349.5f, 199.5f, 40, 200, 120);
}

const TrueScene kOrder[] = {
    {"a darkened screen, then an opaque sprite over the background",
     [](GifPacket& g) {
       EffectContext(g);
       Darken(g);
       Box(g, 0x06, GifPacket::Rgba(207, 139, 207), 100, 380, 300, 400);
     },
     {1, 2, 4}, {}, false},
    {"a blended sprite, then an opaque sprite over the quad inside it",
     [](GifPacket& g) {
       EffectContext(g);
       Overlay(g, 40, 150, 250, 250);
       Box(g, 0x06, GifPacket::Rgba(20, 30, 240), 120, 170, 220, 230);
     },
     {1, 2, 4}, {}, false},
    {"a refused blended line, then a darkened screen",
     [](GifPacket& g) {
       EffectContext(g);
       RefusedLine(g);
       Darken(g);
     },
     {1, 2, 4}, {}, false},
    {"a darkened screen, then a refused blended line",
     [](GifPacket& g) {
       EffectContext(g);
       Darken(g);
       RefusedLine(g);
     },
     {1, 2, 4}, {}, false},
    {"a darkened screen, then a second native quad",
     [](GifPacket& g) {
       EffectContext(g);
       Darken(g);
     },
     {1, 2, 4}, {.native_after = SecondQuad}, false},
    {"a darkened screen, a second native quad, and a blended sprite over it",
     [](GifPacket& g) {
       EffectContext(g);
       Darken(g);
     },
     {1, 2}, {.native_after = SecondQuad, .draw_after = [](GifPacket& g) {
        EffectContext(g);
        Overlay(g, 280, 120, 400, 180);
      }}, false},
    {"a fade a second native quad cancels, then a darkened screen",
     [](GifPacket& g) {
       EffectContext(g);
       GreyFade(g);
     },
     {1, 2}, {.native_after = SecondQuad, .draw_after = [](GifPacket& g) {
        EffectContext(g);
        Darken(g);
      }}, false},
    {"a sprite over the quad weighed by the destination alpha, then a refused blended line across it",
     [](GifPacket& g) {
       EffectContext(g);
       g.Regs({{qvnpeer::ALPHA_1, kOverAd}});
       Box(g, 0x46, GifPacket::Rgba(0x20, 0xE0, 0x90, 0xC0), 60, 110, 200, 200);
       RefusedLine(g);
     },
     {1, 2}, {}, false},
    {"an opaque copy of the quad's pixels to the right",
     [](GifPacket& g) {
       EffectContext(g);
       g.Regs({{qvnpeer::TEX0_1, FrameTex(true, 1)},
               {qvnpeer::TEXFLUSH, 0},
               {qvnpeer::PRIM, 0x116},
               {qvnpeer::RGBAQ, kGrey},
               {qvnpeer::UV, GifPacket::Uv(100 * 16, 150 * 16)},
               {qvnpeer::XYZ2, GifPacket::Xyz(300 * 16, 100 * 16)},
               {qvnpeer::UV, GifPacket::Uv(220 * 16, 250 * 16)},
               {qvnpeer::XYZ2, GifPacket::Xyz(420 * 16, 200 * 16)}});
     },
     {1, 2, 4}, {}, false},
};

TEST(FxReplayE2E, OverlaysAndCopiesKeepTheStreamOrder) {
  for (const TrueScene& sc : kOrder) HoldsToTheGs(sc);
}

// Depth the GS writes over the native quad (depth 1000) while leaving the batches be: a
// later native quad, and a later blended draw, test against the depth the GS left there, as
// in the GS, not against the quad's own.
//
// A second native quad at depth 800, behind the first, over its right part and beyond.
bool QuadBehind(qvnpeer::Peer& p) {
  GifPacket g;
  qvnpeer::ContextZ(g, 0, 8, 0, kZbp, 1, 512, 448);
  return p.Gif(2, g.Take()) && QuadAt(p, 119.5f, 149.5f, 299.5f, 249.5f, 40, 200, 120, 800);
}
// Depth 500 written over the first quad and round it: by an opaque sprite, or leaving the
// colour as it is (every channel masked, or an alpha test that fails into the depth alone).
void DepthOver(GifPacket& g, uint64_t frame_mask, uint64_t test, uint32_t z) {
  EffectContext(g, true, test);
  g.Regs({{qvnpeer::FRAME_1, 8ull << 16 | frame_mask << 32}});
  Box(g, 0x06, GifPacket::Rgba(0x20, 0x90, 0x20), 40, 80, 240, 340, z);
  g.Regs({{qvnpeer::FRAME_1, 8ull << 16}});
}
constexpr uint64_t kZbOnly = kAlways | 1 | 2u << 12;  // ATE, ATST NEVER, AFAIL ZB_ONLY
// A blended sprite at depth z testing GEQUAL over the quad and round it (deferred).
template <uint32_t z>
void BlendedAt(GifPacket& g) {
  EffectContext(g, false, uint64_t{1} << 16 | uint64_t{2} << 17);
  g.Regs({{qvnpeer::ALPHA_1, kOver}});
  Box(g, 0x46, GifPacket::Rgba(0x30, 0xF0, 0x60, 0x60), 20, 60, 260, 360, z);
}

const TrueScene kDepth[] = {
    {"an opaque sprite writing depth 500 over the quad, then a native quad behind the first",
     [](GifPacket& g) { DepthOver(g, 0, kAlways, 500); }, {1, 2}, {.native_after = QuadBehind}, false},
    {"depth 500 written with every channel masked, then a native quad behind the first",
     [](GifPacket& g) { DepthOver(g, 0xFFFFFFFF, kAlways, 500); }, {1, 2}, {.native_after = QuadBehind}, false},
    {"a full-screen fade writing depth 0, cancelled by a native quad behind the first",
     [](GifPacket& g) {
       EffectContext(g, true);
       g.Regs({{qvnpeer::ALPHA_1, Fade(0x60)}});
       FrameRead(g, 0x156, kGrey, FrameTex(true, 0));
     },
     {1, 2}, {.native_after = QuadBehind}, false},
    {"a fade giving the colour back and writing depth 0, cancelled by a native quad behind the first",
     [](GifPacket& g) {
       EffectContext(g, true);
       g.Regs({{qvnpeer::ALPHA_1, 2 | 2 << 2 | 1 << 6}});  // (0 - 0) * As + Cd
       FrameRead(g, 0x156, kGrey, FrameTex(true, 0));
     },
     {1, 2}, {.native_after = QuadBehind}, false},
    {"a fade leaving the depth, then depth 500 written in its phase, cancelled by a native quad behind the first",
     [](GifPacket& g) {
       EffectContext(g);
       g.Regs({{qvnpeer::ALPHA_1, Fade(0x60)}});
       FrameRead(g, 0x156, kGrey, FrameTex(true, 0));
       DepthOver(g, 0, kAlways, 500);
     },
     {1, 2}, {.native_after = QuadBehind}, false},
    {"depth 2000 written with every channel masked over the quad, then a blended sprite at 1500",
     [](GifPacket& g) {
       DepthOver(g, 0xFFFFFFFF, kAlways, 2000);
       BlendedAt<1500>(g);
     },
     {1, 2}, {}, false},
    {"depth 2000 written by a failing alpha test over the quad, then a blended sprite at 1500",
     [](GifPacket& g) {
       DepthOver(g, 0, kZbOnly, 2000);
       BlendedAt<1500>(g);
     },
     {1, 2}, {}, false},
    {"depth 500 written with every channel masked, a native quad behind the first, then a blended sprite at 700",
     [](GifPacket& g) { DepthOver(g, 0xFFFFFFFF, kAlways, 500); }, {1, 2},
     {.native_after = QuadBehind, .draw_after = BlendedAt<700>}, false},
};

TEST(FxReplayE2E, NativeBatchesTestTheDepthTheGsWrote) {
  for (const TrueScene& sc : kDepth) HoldsToTheGs(sc);
}

}  // namespace

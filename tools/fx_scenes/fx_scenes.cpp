// fx-scenes: seeded random scenes of GS effects over native quads, played through the real
// qvn-gpu with the native renderer at an internal scale, each held to the GS's own picture
// of the same stream (the debug shot's gs_1x): the composite box-downsampled to 1x
// (live_down_1x), the post phase replayed at 1x (replay_1x), and every sample of the scaled
// composite (live_Sx) against the GS pixel it lies in. Pixels of the one-pixel fringe the
// composite gives a native object's neighbours are not compared. A failing scene is cut
// down draw by draw to the fewest draws that still fail, and printed.
//
//   fx-scenes [--seed=N] [--count=N] [--scales=1,2,4] [--wide=0|1|2] [--scene=N] [--keep=DIR] [--gpu=PATH]
//             [--flat] [--mix] [-v]
//
// --seed: the first scene's seed (default 1); scene i plays seed + i.
// --count: scenes to play (default 50).
// --scales: internal scales each scene is played at (default 1,2,4).
// --wide: 0 never widescreen, 1 always, 2 every other scene (default 2).
// --scene: play only the scene of this seed.
// --mix: also draw overlays before later GS draws, vetoed draws among overlays and frame
//        reads before the post phase (what the overlay deferral and the ownership GS
//        decide; left out by default).
// --keep: copy each play's shot pictures into DIR/sceneN_xS.
// --gpu: the qvn-gpu binary to play with (default: the one built beside it).
// --flat: triangles without Gouraud shading.
// -v: print every scene's draws.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "peer/gif.h"
#include "peer/native.h"
#include "peer/peer.h"
#include "png_read.h"

namespace {

namespace fs = std::filesystem;
using qvnpeer::GifPacket;

constexpr uint32_t kZbp = 0x100;     // depth buffer page (Z24)
constexpr uint32_t kTexBp = 0x3400;  // a 64 x 64 CT32 texture (page 0x1A0)
constexpr uint64_t kPABE = 0x49, kDIMX = 0x44, kSCANMSK = 0x22, kFOGCOL = 0x3D;
constexpr uint64_t kAlways = uint64_t{1} << 16 | uint64_t{1} << 17;

bool g_flat = false;  // --flat: no Gouraud shading

struct Rng {
  std::mt19937 m;
  explicit Rng(uint32_t seed) : m(seed) {}
  uint32_t operator()(uint32_t n) { return static_cast<uint32_t>(m() % n); }
  bool P(uint32_t pct) { return m() % 100 < pct; }
  uint32_t Channel() {
    const uint32_t k = (*this)(6);
    return k == 0 ? 255 : k == 1 ? 0 : k == 2 ? 128 : (*this)(256);
  }
};

struct Vert {
  int x = 0, y = 0;  // 12.4
  uint32_t rgba = 0x80808080;
  int u = 0, v = 0;  // 12.4 texels (FST)
  float s = 0, t = 0, q = 1;
  uint32_t fog = 255;
  uint32_t z = 0;
};

struct Draw {
  uint32_t type = 6;  // 3 triangle, 6 sprite
  uint64_t prim = 0;  // attribute bits (IIP TME FGE ABE FST)
  uint64_t alpha = 0, test = kAlways, fbmsk = 0, tex0 = 0, clamp = 0, tex1 = 1, texa = 0, fogcol = 0, dimx = 0;
  uint64_t scissor = 511ull << 16 | 447ull << 48;
  uint32_t fba = 0, pabe = 0, colclamp = 1, dthe = 0, scanmsk = 0, zmsk = 1;
  Vert v[3];
  std::string what;
  bool trigger = false;  // starts the post phase (kept when a scene is cut down)
};

struct Quad {
  int x0, y0, x1, y1;  // whole pixels, x1 and y1 exclusive
  uint32_t r, g, b;
};

struct Scene {
  uint32_t seed = 0;
  uint32_t psm = 0;
  bool wide = false;
  uint32_t back = 0;
  std::vector<Quad> quads;
  std::vector<Draw> draws;
  std::vector<uint32_t> texels;  // the 64 x 64 texture
};

const char* PsmName(uint32_t psm) {
  return psm == 0 ? "CT32" : psm == 1 ? "CT24" : psm == 2 ? "CT16" : psm == 10 ? "CT16S" : "?";
}

// TEX0 of the frame read in mode psm, 512 x 512, TCC and TFX.
uint64_t FrameTex(uint32_t psm, bool tcc, uint32_t tfx) {
  return 8ull << 14 | uint64_t(psm) << 20 | 9ull << 26 | 9ull << 30 | uint64_t(tcc) << 34 | uint64_t(tfx) << 35;
}

uint64_t RandomAlpha(Rng& r) {
  return r(3) | r(3) << 2 | r(3) << 4 | r(3) << 6 | uint64_t(r.P(30) ? 0x80 : r(256)) << 32;
}

// A blend that changes the destination (ALPHA other than D = Cd with A = B or FIX 0).
uint64_t ChangingAlpha(Rng& r) {
  for (;;) {
    const uint64_t a = RandomAlpha(r);
    const uint32_t A = a & 3, B = (a >> 2) & 3, C = (a >> 4) & 3, D = (a >> 6) & 3, fix = (a >> 32) & 255;
    if (!(D == 1 && (A == B || (C == 2 && fix == 0)))) return a;
  }
}

// The state every draw may carry: blend, tests, masks, dither, fog, scan mask.
void RandomState(Rng& r, const Scene& sc, Draw& d, bool post) {
  if (r.P(50)) d.prim |= 0x40, d.alpha = RandomAlpha(r);
  d.test = kAlways;
  if (r.P(20)) d.test |= 1 | r(8) << 1 | uint64_t(r(256)) << 4 | uint64_t(r(4)) << 12;
  if (post && r.P(10)) d.test |= uint64_t(1) << 14 | uint64_t(r(2)) << 15;
  if (r.P(20)) {
    const uint32_t zt = 2 + r(2);  // GEQUAL, GREATER
    d.test = (d.test & ~(uint64_t{3} << 17)) | uint64_t(zt) << 17;
    const uint32_t zs[] = {0, 500, 2000, 0x10000};
    for (Vert& v : d.v) v.z = zs[r(4)];
    d.zmsk = r.P(50);
  }
  if (post && r.P(10)) {
    const uint64_t masks[] = {0xFF000000u, 0x00FFFFFFu, 0x0000FF00u, uint64_t(r(0x7FFFFFFF))};
    d.fbmsk = masks[r(4)];
  }
  d.fba = r.P(10);
  d.pabe = r.P(10);
  d.colclamp = !r.P(15);
  if ((sc.psm == 2 || sc.psm == 10) && r.P(30)) d.dthe = 1, d.dimx = uint64_t(r.m()) << 32 | r.m();
  if (r.P(10)) d.prim |= 0x20, d.fogcol = r(0x1000000);
  if (r.P(10)) d.scanmsk = 2 + r(2);
  if (r.P(20)) {
    const uint32_t x0 = r(200), y0 = r(200), x1 = 250 + r(262), y1 = 220 + r(228);
    d.scissor = x0 | uint64_t(x1) << 16 | uint64_t(y0) << 32 | uint64_t(y1) << 48;
  }
}

uint32_t RandomRgba(Rng& r) { return r.Channel() | r.Channel() << 8 | r.Channel() << 16 | r.Channel() << 24; }

// A full-screen 1:1 frame read, its texture coordinates offset by a fraction of a texel.
Draw FrameCopy(Rng& r, const Scene& sc, bool post) {
  Draw d;
  d.type = 6;
  RandomState(r, sc, d, post);
  d.prim |= 0x10 | 0x100;
  const uint32_t tpsm = sc.psm <= 1 && r.P(40) ? 1 - sc.psm : sc.psm;
  d.tex0 = FrameTex(tpsm, r.P(60), r(4));
  d.tex1 = 1;
  d.texa = r(256) | uint64_t(r.P(30)) << 15 | uint64_t(r(256)) << 32;
  d.clamp = r(2) | r(2) << 2;
  const int fu = int(r(4)) * 4, fv = int(r(4)) * 4;
  const uint32_t colours[] = {0x80808080u, 0x80404040u, 0x40808080u, RandomRgba(r)};
  const uint32_t c = colours[r(4)];
  d.v[0] = {0, 0, c, fu, fv};
  d.v[1] = {512 * 16, 448 * 16, c, 512 * 16 + fu, 448 * 16 + fv};
  d.v[1].z = d.v[0].z;
  char w[160];
  std::snprintf(w, sizeof w, "full-screen 1:1 frame read as %s, UV offset (%d, %d)/16", PsmName(tpsm), fu, fv);
  d.what = w;
  return d;
}

// A frame read of one rectangle into another, apart (so no pixel reads what the draw
// wrote): 1:1, halved or doubled, maybe mirrored.
Draw FrameMove(Rng& r, const Scene& sc) {
  Draw d;
  d.type = 6;
  RandomState(r, sc, d, true);
  d.prim |= 0x10 | 0x100;
  d.tex0 = FrameTex(sc.psm <= 1 && r.P(30) ? 1 : sc.psm, r.P(60), r(4));
  d.texa = r(256) | uint64_t(r.P(30)) << 15 | uint64_t(r(256)) << 32;
  d.clamp = r(2) | r(2) << 2;
  const int ratios[] = {16, 32, 8};  // texels per pixel, in sixteenths
  const int kx = ratios[r(3)], ky = ratios[r(3)];
  const int w = 16 + int(r(150)), h = 16 + int(r(150));
  // Destination in the left half, source in the right half (or the other way).
  const bool left = r.P(50);
  const int dx0 = (left ? 0 : 256) + int(r(256 - w)), dy0 = int(r(448 - h));
  const int sw = w * kx / 16, sh = h * ky / 16;
  const int sx0 = (left ? 256 : 0) + int(r(std::max(1, 256 - sw))), sy0 = int(r(std::max(1, 448 - sh)));
  const int fu = int(r(4)) * 4, fv = int(r(4)) * 4;
  const bool mirror = r.P(20);
  const uint32_t c = r.P(50) ? 0x80808080u : RandomRgba(r);
  d.v[0] = {dx0 * 16, dy0 * 16, c, (mirror ? sx0 + sw : sx0) * 16 + fu, sy0 * 16 + fv};
  d.v[1] = {(dx0 + w) * 16, (dy0 + h) * 16, c, (mirror ? sx0 : sx0 + sw) * 16 + fu, (sy0 + sh) * 16 + fv};
  d.v[1].z = d.v[0].z;
  char s[200];
  std::snprintf(s, sizeof s, "frame read (%d,%d)+%dx%d from (%d,%d) at %d/16 x %d/16 texels a pixel%s", dx0, dy0, w, h,
                sx0, sy0, kx, ky, mirror ? ", mirrored" : "");
  d.what = s;
  return d;
}

// A sprite or triangle, flat or textured by the 64 x 64 texture.
Draw Shape(Rng& r, const Scene& sc, bool post, bool blended) {
  Draw d;
  d.type = r.P(55) ? 6 : 3;
  RandomState(r, sc, d, post);
  if (blended) d.prim |= 0x40, d.alpha = ChangingAlpha(r);
  if (!blended && !post) d.prim &= ~uint64_t{0x40};
  if (d.type == 3 && r.P(50) && !g_flat) d.prim |= 0x08;
  const bool tex = r.P(30);
  const bool fst = r.P(60);
  if (tex) {
    d.prim |= 0x10 | (fst ? 0x100 : 0);
    d.tex0 = uint64_t(kTexBp) | 1ull << 14 | 6ull << 26 | 6ull << 30 | uint64_t(r.P(60)) << 34 | uint64_t(r(4)) << 35;
    const uint64_t wm = r(4), wt = r(4);
    d.clamp = wm | wt << 2 | uint64_t(r(32)) << 4 | uint64_t(32 + r(32)) << 14 | uint64_t(r(32)) << 24 |
              uint64_t(32 + r(32)) << 34;
    if (wm == 3) d.clamp = (d.clamp & ~(uint64_t{0xFFFFF} << 4)) | uint64_t(0x38) << 4 | uint64_t(r(8)) << 14;
    if (wt == 3) d.clamp = (d.clamp & ~(uint64_t{0xFFFFF} << 24)) | uint64_t(0x38) << 24 | uint64_t(r(8)) << 34;
  }
  const int n = d.type == 6 ? 2 : 3;
  const int cx = int(r(512)), cy = int(r(448)), ext = 8 + int(r(220));
  for (int i = 0; i < n; ++i) {
    Vert& v = d.v[i];
    // Window coordinates are unsigned (the offset is 0): none above or left of the frame.
    v.x = std::clamp(cx + int(r(2 * ext)) - ext, 0, 530) * 16 + int(r(16));
    v.y = std::clamp(cy + int(r(2 * ext)) - ext, 0, 470) * 16 + int(r(16));
    v.rgba = RandomRgba(r);
    v.fog = r(256);
    v.u = int(r(128 * 16)) - 32 * 16;
    v.v = int(r(128 * 16)) - 32 * 16;
    v.q = r.P(50) ? 1.0f : 0.5f + float(r(150)) / 100.0f;
    v.s = (float(int(r(200)) - 50) / 100.0f) * v.q;
    v.t = (float(int(r(200)) - 50) / 100.0f) * v.q;
    if (i) v.z = d.v[0].z;
  }
  if (d.type == 6) {
    // A sprite's depth, colour and fog are its second vertex's.
    d.v[0].z = d.v[1].z;
  }
  char s[120];
  std::snprintf(s, sizeof s, "%s%s%s", d.type == 6 ? "sprite" : "triangle", tex ? (fst ? " UV-textured" : " STQ-textured") : "",
                (d.prim & 0x40) ? " blended" : "");
  d.what = s;
  return d;
}

// A full-screen blended sprite that starts the post phase.
Draw BigBlend(Rng& r, const Scene& sc) {
  Draw d;
  d.type = 6;
  RandomState(r, sc, d, false);
  d.prim |= 0x40;
  d.alpha = ChangingAlpha(r);
  d.test = kAlways;
  d.scissor = 511ull << 16 | 447ull << 48;
  const uint32_t c = RandomRgba(r);
  d.v[0] = {0, 0, c};
  d.v[1] = {512 * 16, 448 * 16, c};
  d.what = "full-screen blended sprite";
  return d;
}

bool Overlaps(const Draw& a, const Draw& b) {
  auto box = [](const Draw& d, int* x0, int* y0, int* x1, int* y1) {
    const int n = d.type == 6 ? 2 : 3;
    *x0 = *y0 = 1 << 30, *x1 = *y1 = -(1 << 30);
    for (int i = 0; i < n; ++i) {
      *x0 = std::min(*x0, d.v[i].x / 16 - 2), *x1 = std::max(*x1, d.v[i].x / 16 + 2);
      *y0 = std::min(*y0, d.v[i].y / 16 - 2), *y1 = std::max(*y1, d.v[i].y / 16 + 2);
    }
  };
  int a0, a1, a2, a3, b0, b1, b2, b3;
  box(a, &a0, &a1, &a2, &a3);
  box(b, &b0, &b1, &b2, &b3);
  return a0 < b2 && b0 < a2 && a1 < b3 && b1 < a3;
}

Scene MakeScene(uint32_t seed, bool wide, bool mix) {
  Rng r(seed);
  Scene sc;
  sc.seed = seed;
  const uint32_t psms[] = {0, 0, 1, 2, 10};
  sc.psm = psms[r(5)];
  sc.wide = wide;
  sc.back = r(32) * 8 | r(32) * 8 << 8 | r(32) * 8 << 16;
  const int nq = 1 + int(r(2));
  for (int i = 0; i < nq; ++i) {
    Quad q;
    q.x0 = int(r(420)), q.y0 = int(r(380));
    q.x1 = std::min(512, q.x0 + 16 + int(r(200)));
    q.y1 = std::min(448, q.y0 + 16 + int(r(200)));
    q.r = r(32) * 8, q.g = r(32) * 8, q.b = r(32) * 8;
    sc.quads.push_back(q);
  }
  sc.texels.resize(64 * 64);
  for (uint32_t& t : sc.texels) t = r.m();
  // Before the post phase: opaque draws, then overlays (blended draws the effects layer
  // defers); the trigger; then anything.
  const bool post = r.P(75);
  std::vector<Draw> opaque, overlays;
  const int nb = int(r(4));
  for (int i = 0; i < nb; ++i) {
    if (mix && r.P(20)) {
      opaque.push_back(FrameMove(r, sc));
      continue;
    }
    const uint32_t k = r(10);
    if (k < 5) {
      opaque.push_back(Shape(r, sc, false, false));
    } else {
      overlays.push_back(k < 9 ? Shape(r, sc, false, true) : BigBlend(r, sc));
    }
  }
  if (!mix) {
    // An opaque draw over an overlay goes before it (the order the deferral keeps).
    sc.draws = opaque;
    sc.draws.insert(sc.draws.end(), overlays.begin(), overlays.end());
  } else {
    for (int i = 0; i < nb; ++i) {
      if (!opaque.empty() && (overlays.empty() || r.P(50))) {
        sc.draws.push_back(opaque.back());
        opaque.pop_back();
      } else if (!overlays.empty()) {
        sc.draws.push_back(overlays.back());
        overlays.pop_back();
      }
    }
  }
  if (!post) return sc;
  // The phase starts at a frame read (a blended sprite over the frame would be an overlay).
  sc.draws.push_back(FrameCopy(r, sc, false));
  sc.draws.back().trigger = true;
  const int na = int(r(5));
  for (int i = 0; i < na; ++i) {
    const uint32_t k = r(10);
    sc.draws.push_back(k < 2   ? FrameCopy(r, sc, true)
                       : k < 5 ? FrameMove(r, sc)
                       : k < 6 ? BigBlend(r, sc)
                               : Shape(r, sc, true, r.P(40)));
  }
  // Consecutive frame reads of one state share the picture from before the first: give
  // each its own FIX.
  uint32_t fix = 1;
  for (Draw& d : sc.draws)
    if ((d.prim & 0x10) && (d.tex0 & 0x3FFF) == 0) d.alpha = (d.alpha & 0xFFFFFFFFull) | uint64_t(fix++ * 7 % 256) << 32;
  return sc;
}

void Emit(GifPacket& g, const Scene& sc, const Draw& d) {
  g.Regs({{qvnpeer::FRAME_1, 8ull << 16 | uint64_t(sc.psm) << 24 | d.fbmsk << 32},
          {qvnpeer::ZBUF_1, kZbp | 1ull << 24 | uint64_t(d.zmsk) << 32},
          {qvnpeer::TEST_1, d.test},
          {qvnpeer::ALPHA_1, d.alpha},
          {qvnpeer::FBA_1, d.fba},
          {kPABE, d.pabe},
          {qvnpeer::COLCLAMP, d.colclamp},
          {qvnpeer::DTHE, d.dthe},
          {kDIMX, d.dimx},
          {kSCANMSK, d.scanmsk},
          {qvnpeer::SCISSOR_1, d.scissor},
          {kFOGCOL, d.fogcol},
          {qvnpeer::TEXA, d.texa}});
  if (d.prim & 0x10)
    g.Regs({{qvnpeer::TEX0_1, d.tex0}, {qvnpeer::TEXFLUSH, 0}, {qvnpeer::CLAMP_1, d.clamp}, {qvnpeer::TEX1_1, d.tex1}});
  g.Regs({{qvnpeer::PRIM, d.type | d.prim}});
  const int n = d.type == 6 ? 2 : 3;
  for (int i = 0; i < n; ++i) {
    const Vert& v = d.v[i];
    uint32_t qb;
    std::memcpy(&qb, &v.q, 4);
    if (d.prim & 0x10) {
      if (d.prim & 0x100) {
        g.Regs({{qvnpeer::UV, GifPacket::Uv(v.u, v.v)}});
      } else {
        uint32_t sb, tb;
        std::memcpy(&sb, &v.s, 4);
        std::memcpy(&tb, &v.t, 4);
        g.Regs({{qvnpeer::ST, sb | uint64_t(tb) << 32}});
      }
    }
    const uint64_t xy = uint64_t(uint32_t(v.x) & 0xFFFF) | uint64_t(uint32_t(v.y) & 0xFFFF) << 16;
    g.Regs({{qvnpeer::RGBAQ, v.rgba | uint64_t(qb) << 32},
            {qvnpeer::XYZF2, xy | uint64_t(v.z & 0xFFFFFF) << 32 | uint64_t(v.fog & 255) << 56}});
  }
}

bool SendQuad(qvnpeer::Peer& p, const Quad& q) {
  // Corners half a pixel up-left of the whole pixels, so both the GS and the redraw at any
  // scale cover exactly those pixels.
  std::vector<qvnpeer::NVert> v = {{q.x0 - 0.5f, q.y0 - 0.5f, 1000},
                                   {q.x1 - 0.5f, q.y0 - 0.5f, 1000},
                                   {q.x0 - 0.5f, q.y1 - 0.5f, 1000},
                                   {q.x1 - 0.5f, q.y1 - 0.5f, 1000}};
  for (qvnpeer::NVert& a : v) a.r = float(q.r), a.g = float(q.g), a.b = float(q.b);
  if (!qvnpeer::SendStrip(p, qvnpeer::IdentityBatch(qvnpeer::kTriStrip), v)) return false;
  GifPacket pkt;
  pkt.Tag(static_cast<uint32_t>(v.size()), true, true, qvnpeer::kTriStrip, 0, 2, 0x51);
  for (const qvnpeer::NVert& a : v) {
    pkt.q.push_back(q.r | uint64_t{q.g} << 32);
    pkt.q.push_back(q.b | uint64_t{128} << 32);
    pkt.q.push_back(uint64_t(uint32_t(a.x * 16)) | uint64_t(uint32_t(a.y * 16)) << 32);
    pkt.q.push_back(static_cast<uint64_t>(a.z));
  }
  return p.Gif(1, pkt.q);
}

struct Pictures {
  std::string log;
  qvntest::Png gs, down, live, replay, owner;
  bool ok = false;
};

constexpr uint32_t kShot = 3;

std::string g_keep;  // --keep: the shot folder of each play is copied here
std::string g_gpu;   // --gpu: the qvn-gpu binary (default: the one built beside it)

Pictures Play(const Scene& sc, uint32_t scale, std::string* err) {
  Pictures out;
  char tmpl[] = "/tmp/qvn_fx_scenes_XXXXXX";
  if (!mkdtemp(tmpl)) {
    *err = "mkdtemp";
    return out;
  }
  const std::string root = tmpl, dir = root + "/shots";
  struct Rm {
    std::string p;
    ~Rm() { fs::remove_all(p); }
  } rm{root};
  qvnpeer::Peer p;
  qvnpeer::Options o;
  o.exe = g_gpu;
  o.settings = "[debug]\nheadless = 1\nnative_shot = " + std::to_string(kShot) + "\nnative_dir = " + dir +
               "\n[renderer]\nshadows = 0\nnative = 1\nnative_scale = " + std::to_string(scale) +
               "\n[display]\nwidescreen = " + (sc.wide ? "1" : "0") + "\n";
  if (!p.StartReady(o)) {
    *err = "start: " + p.Log();
    return out;
  }
  bool ok = p.PrivReg(qvnpeer::kPMODE, 1) && p.PrivReg(qvnpeer::kDISPFB1, 8ull << 9);
  const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  ok = ok && qvnpeer::SendCamera(p, ident);
  {
    GifPacket up;
    up.Upload(kTexBp, 1, 0, 0, 0, 64, 64, sc.texels.data(), sc.texels.size() * 4);
    ok = ok && p.Gif(2, up.Take());
  }
  for (uint32_t n = 1; ok && n <= kShot; ++n) {
    GifPacket g;
    qvnpeer::ContextZ(g, 0, 8, sc.psm, kZbp, 1, 512, 448);
    g.Regs({{qvnpeer::TEST_1, kAlways}, {kSCANMSK, 0}, {kPABE, 0}});
    g.Rect(0, 0, 512, 448, GifPacket::Rgba(sc.back & 0xFF, (sc.back >> 8) & 0xFF, sc.back >> 16));
    g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{2} << 17}});
    ok = ok && p.Gif(2, g.Take());
    for (const Quad& q : sc.quads) ok = ok && SendQuad(p, q);
    for (const Draw& d : sc.draws) Emit(g, sc, d);
    ok = ok && p.Gif(2, g.Take());
    ok = ok && p.Vsync(n);
  }
  std::vector<uint8_t> vram;
  ok = ok && p.VramRead(&vram, 120000);
  const int rc = p.Stop();
  out.log = p.Log();
  if (!ok || rc != 0) {
    *err = "run failed (exit " + std::to_string(rc) + "):\n" + out.log;
    return out;
  }
  char name[96];
  auto load = [&](const char* label) {
    std::snprintf(name, sizeof name, "/native_%06u_%s.png", kShot, label);
    return qvntest::LoadPng(dir + name);
  };
  out.gs = load("gs_1x");
  out.down = load("live_down_1x");
  out.replay = load("replay_1x");
  out.owner = load("owner_1x");
  char label[16];
  std::snprintf(label, sizeof label, "live_%ux", scale);
  out.live = load(label);
  if (!out.gs.w || !out.down.w || !out.live.w) {
    *err = "missing shot pictures:\n" + out.log;
    return out;
  }
  if (!g_keep.empty()) {
    const std::string to = g_keep + "/scene" + std::to_string(sc.seed) + "_x" + std::to_string(scale);
    fs::remove_all(to);
    fs::create_directories(to);
    fs::copy(dir, to, fs::copy_options::recursive);
  }
  out.ok = true;
  return out;
}

uint32_t Rgb(const qvntest::Png& p, int x, int y) {
  const uint8_t* c = p.At(x, y);
  return c[0] | c[1] << 8 | c[2] << 16;
}

int Diff(uint32_t a, uint32_t b) {
  int d = 0;
  for (int ch = 0; ch < 24; ch += 8) d = std::max(d, std::abs(int((a >> ch) & 255) - int((b >> ch) & 255)));
  return d;
}

struct Verdict {
  size_t down = 0, replay = 0, samples = 0;
  int worst = 0;  // largest channel difference
  std::string first;
  bool Failed() const { return down || replay || samples; }
};

// A frame read carries what it reads: a pixel of its sprite is marked when a texel near
// those it reads is (the mask as it was before the draw).
void CarryThroughRead(const Draw& d, std::vector<uint8_t>& f) {
  const int w = 512, h = 448;
  const std::vector<uint8_t> before = f;
  const double ax = d.v[0].x / 16.0, ay = d.v[0].y / 16.0, bx = d.v[1].x / 16.0, by = d.v[1].y / 16.0;
  const double au = d.v[0].u / 16.0, av = d.v[0].v / 16.0, bu = d.v[1].u / 16.0, bv = d.v[1].v / 16.0;
  const double du = bx != ax ? (bu - au) / (bx - ax) : 0, dv = by != ay ? (bv - av) / (by - ay) : 0;
  const int x0 = std::max(0, int(std::ceil(std::min(ax, bx)))), x1 = std::min(w, int(std::ceil(std::max(ax, bx))));
  const int y0 = std::max(0, int(std::ceil(std::min(ay, by)))), y1 = std::min(h, int(std::ceil(std::max(ay, by))));
  for (int y = y0; y < y1; ++y) {
    const double v = av + dv * (y - ay);
    const int v0 = int(std::floor(std::min(v, v + dv))) - 1, v1 = int(std::floor(std::max(v, v + dv))) + 1;
    for (int x = x0; x < x1; ++x) {
      const double u = au + du * (x - ax);
      const int u0 = int(std::floor(std::min(u, u + du))) - 1, u1 = int(std::floor(std::max(u, u + du))) + 1;
      bool hit = false;
      for (int t = std::max(v0, 0); t <= std::min(v1, h - 1) && !hit; ++t)
        for (int c = std::max(u0, 0); c <= std::min(u1, w - 1) && !hit; ++c) hit = before[size_t(t) * w + c];
      if (hit) f[size_t(y) * w + x] = 1;
    }
  }
}

// Pixels whose square [x, x + 1) x [y, y + 1) a triangle's edge crosses, and those a
// Gouraud-shaded one covers: the replay draws triangles at scale with the samples' own
// coverage and colours, finer than the GS's pixels; frame reads carry them along.
void TriangleEdges(const Scene& sc, std::vector<uint8_t>& f) {
  const int w = 512, h = 448;
  for (const Draw& d : sc.draws) {
    if (d.type == 6 && (d.prim & 0x10) && (d.tex0 & 0x3FFF) == 0) CarryThroughRead(d, f);
    if (d.type != 3) continue;
    const bool gouraud = d.prim & 0x08;
    double X[3], Y[3];
    for (int i = 0; i < 3; ++i) X[i] = d.v[i].x / 16.0, Y[i] = d.v[i].y / 16.0;
    const double area = (X[1] - X[0]) * (Y[2] - Y[0]) - (Y[1] - Y[0]) * (X[2] - X[0]);
    if (area == 0) continue;
    auto inside = [&](double px, double py) {
      for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3;
        const double e = (X[j] - X[i]) * (py - Y[i]) - (Y[j] - Y[i]) * (px - X[i]);
        if (area > 0 ? e < 0 : e > 0) return false;
      }
      return true;
    };
    const int x0 = std::max(0, int(std::floor(std::min({X[0], X[1], X[2]}))) - 1);
    const int x1 = std::min(w - 1, int(std::ceil(std::max({X[0], X[1], X[2]}))) + 1);
    const int y0 = std::max(0, int(std::floor(std::min({Y[0], Y[1], Y[2]}))) - 1);
    const int y1 = std::min(h - 1, int(std::ceil(std::max({Y[0], Y[1], Y[2]}))) + 1);
    // The square meets the triangle when no axis of either separates them.
    auto meets = [&](double sx, double sy) {
      if (std::max({X[0], X[1], X[2]}) <= sx || std::min({X[0], X[1], X[2]}) >= sx + 1) return false;
      if (std::max({Y[0], Y[1], Y[2]}) <= sy || std::min({Y[0], Y[1], Y[2]}) >= sy + 1) return false;
      for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3, k = (i + 2) % 3;
        const double nx = -(Y[j] - Y[i]), ny = X[j] - X[i];
        const double t = nx * (X[k] - X[i]) + ny * (Y[k] - Y[i]);
        double lo = 1e300, hi = -1e300;
        for (int c = 0; c < 4; ++c) {
          const double e = nx * (sx + (c & 1) - X[i]) + ny * (sy + (c >> 1) - Y[i]);
          lo = std::min(lo, e), hi = std::max(hi, e);
        }
        if (t > 0 ? hi <= 0 : lo >= 0) return false;
      }
      return true;
    };
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const int in = inside(x, y) + inside(x + 1, y) + inside(x, y + 1) + inside(x + 1, y + 1);
        if ((gouraud || in != 4) && meets(x, y)) f[size_t(y) * w + x] = 1;
      }
    }
  }
}

// Pixels of the composite's fringe: not owned, inside a native quad, next to an owned one.
std::vector<uint8_t> Fringe(const Scene& sc, const qvntest::Png& owner) {
  const int w = 512, h = 448;
  std::vector<uint8_t> f(size_t(w) * h, 0);
  auto owned = [&](int x, int y) { return owner.w == w && Rgb(owner, x, y) == 0xFFFFFF; };
  for (const Quad& q : sc.quads) {
    for (int y = std::max(q.y0 - 1, 0); y < std::min(q.y1 + 1, h); ++y) {
      for (int x = std::max(q.x0 - 1, 0); x < std::min(q.x1 + 1, w); ++x) {
        if (owned(x, y)) continue;
        bool near = false;
        const int nb[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
        for (const auto& d : nb) {
          const int nx = x + d[0], ny = y + d[1];
          if (nx >= 0 && ny >= 0 && nx < w && ny < h && owned(nx, ny)) near = true;
        }
        if (near) f[size_t(y) * w + x] = 1;
      }
    }
  }
  return f;
}

Verdict Judge(const Scene& sc, uint32_t scale, const Pictures& pc) {
  Verdict v;
  const int w = 512, h = 448;
  std::vector<uint8_t> fringe = Fringe(sc, pc.owner);
  std::vector<uint8_t> edges(fringe.size(), 0);
  if (scale > 1) TriangleEdges(sc, edges);
  for (size_t i = 0; i < fringe.size(); ++i) fringe[i] |= edges[i];
  char buf[200];
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (fringe[size_t(y) * w + x]) continue;
      const uint32_t g = Rgb(pc.gs, x, y);
      if (Rgb(pc.down, x, y) != g) v.worst = std::max(v.worst, Diff(Rgb(pc.down, x, y), g));
      if (Rgb(pc.down, x, y) != g && !v.down++ && v.first.empty()) {
        std::snprintf(buf, sizeof buf, "live_down_1x (%d,%d) %06x, GS %06x", x, y, Rgb(pc.down, x, y), g);
        v.first = buf;
      }
    }
  }
  if (pc.replay.w == w) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint32_t g = Rgb(pc.gs, x, y);
        if (Rgb(pc.replay, x, y) != g) v.worst = std::max(v.worst, Diff(Rgb(pc.replay, x, y), g));
        if (Rgb(pc.replay, x, y) != g && !v.replay++ && v.first.empty()) {
          std::snprintf(buf, sizeof buf, "replay_1x (%d,%d) %06x, GS %06x", x, y, Rgb(pc.replay, x, y), g);
          v.first = buf;
        }
      }
    }
  }
  const int x0 = (pc.live.w - w * int(scale)) / 2;  // the widescreen margin at scale
  for (int y = 0; y < h * int(scale); ++y) {
    for (int x = 0; x < w * int(scale); ++x) {
      const int gx = x / int(scale), gy = y / int(scale);
      if (fringe[size_t(gy) * w + gx]) continue;
      const uint32_t g = Rgb(pc.gs, gx, gy), l = Rgb(pc.live, x0 + x, y);
      if (l != g) v.worst = std::max(v.worst, Diff(l, g));
      if (l != g && !v.samples++ && v.first.empty()) {
        std::snprintf(buf, sizeof buf, "live_%ux sample (%d,%d) of pixel (%d,%d) %06x, GS %06x", scale, x, y, gx, gy, l, g);
        v.first = buf;
      }
    }
  }
  return v;
}

std::string Describe(const Scene& sc) {
  std::string s;
  char buf[400];
  std::snprintf(buf, sizeof buf, "  seed %u: %s frame, background %06x%s\n", sc.seed, PsmName(sc.psm), sc.back,
                sc.wide ? ", widescreen" : "");
  s += buf;
  for (const Quad& q : sc.quads) {
    std::snprintf(buf, sizeof buf, "  native quad (%d,%d)-(%d,%d) colour (%u,%u,%u)\n", q.x0, q.y0, q.x1, q.y1, q.r, q.g,
                  q.b);
    s += buf;
  }
  for (const Draw& d : sc.draws) {
    const int n = d.type == 6 ? 2 : 3;
    std::snprintf(buf, sizeof buf,
                  "  %s: PRIM %#llx ALPHA %#llx TEST %#llx FBMSK %#llx TEX0 %#llx CLAMP %#llx TEXA %#llx FBA %u PABE %u "
                  "COLCLAMP %u DTHE %u DIMX %#llx SCANMSK %u SCISSOR %#llx FOGCOL %#llx ZMSK %u\n",
                  d.what.c_str(), (unsigned long long)(d.type | d.prim), (unsigned long long)d.alpha,
                  (unsigned long long)d.test, (unsigned long long)d.fbmsk, (unsigned long long)d.tex0,
                  (unsigned long long)d.clamp, (unsigned long long)d.texa, d.fba, d.pabe, d.colclamp, d.dthe,
                  (unsigned long long)d.dimx, d.scanmsk, (unsigned long long)d.scissor, (unsigned long long)d.fogcol,
                  d.zmsk);
    s += buf;
    for (int i = 0; i < n; ++i) {
      const Vert& v = d.v[i];
      std::snprintf(buf, sizeof buf, "      v%d (%.4f, %.4f) z %u rgba %08x fog %u uv (%.4f, %.4f) stq (%g, %g, %g)\n", i,
                    v.x / 16.0, v.y / 16.0, v.z, v.rgba, v.fog, v.u / 16.0, v.v / 16.0, v.s, v.t, v.q);
      s += buf;
    }
  }
  return s;
}

// Plays the scene at a scale; true when it fails (or cannot be played).
bool Fails(const Scene& sc, uint32_t scale, Verdict* out, std::string* log) {
  std::string err;
  const Pictures pc = Play(sc, scale, &err);
  if (!pc.ok) {
    if (log) *log = err;
    if (out) out->first = "could not play: " + err;
    return true;
  }
  const Verdict v = Judge(sc, scale, pc);
  if (out) *out = v;
  if (log) *log = pc.log;
  return v.Failed();
}

// Removes draws (then native quads) one at a time while the scene still fails.
Scene Minimise(Scene sc, uint32_t scale) {
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = sc.draws.size(); i-- > 0;) {
      if (sc.draws[i].trigger) continue;
      Scene t = sc;
      t.draws.erase(t.draws.begin() + static_cast<long>(i));
      if (Fails(t, scale, nullptr, nullptr)) sc = t, changed = true;
    }
    for (size_t i = sc.quads.size(); sc.quads.size() > 1 && i-- > 0;) {
      Scene t = sc;
      t.quads.erase(t.quads.begin() + static_cast<long>(i));
      if (Fails(t, scale, nullptr, nullptr)) sc = t, changed = true;
    }
  }
  return sc;
}

std::string PostLine(const std::string& log) {
  const size_t at = log.find("post phase: ");
  if (at == std::string::npos) return "no post phase";
  return log.substr(at, log.find('\n', at) - at);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t seed = 1, count = 50, only = 0, wide_mode = 2;
  bool has_only = false, verbose = false, mix = false;
  std::vector<uint32_t> scales = {1, 2, 4};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto val = [&](const char* k) { return a.rfind(k, 0) == 0 ? a.c_str() + std::strlen(k) : nullptr; };
    if (const char* v = val("--seed=")) {
      seed = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    } else if (const char* v = val("--count=")) {
      count = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    } else if (const char* v = val("--scene=")) {
      only = static_cast<uint32_t>(std::strtoul(v, nullptr, 10)), has_only = true;
    } else if (const char* v = val("--wide=")) {
      wide_mode = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    } else if (const char* v = val("--scales=")) {
      scales.clear();
      for (const char* p = v; *p;) {
        char* e = nullptr;
        const unsigned long s = std::strtoul(p, &e, 10);
        if (e == p) break;
        if (s >= 1 && s <= 8) scales.push_back(static_cast<uint32_t>(s));
        p = *e ? e + 1 : e;
      }
    } else if (const char* v = val("--gpu=")) {
      g_gpu = v;
    } else if (const char* v = val("--keep=")) {
      g_keep = v;
    } else if (a == "--flat") {
      g_flat = true;
    } else if (a == "--mix") {
      mix = true;
    } else if (a == "-v") {
      verbose = true;
    } else {
      std::fprintf(stderr, "usage: fx-scenes [--seed=N] [--count=N] [--scales=1,2,4] [--wide=0|1|2] [--scene=N] [--keep=DIR] [--gpu=PATH] [--flat] [--mix] [-v]\n");
      return 2;
    }
  }
  const uint32_t first = has_only ? only : seed, n = has_only ? 1 : count;
  uint32_t failed = 0, played = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t sd = first + k;
    const bool wide = wide_mode == 1 || (wide_mode == 2 && sd % 2);
    const Scene sc = MakeScene(sd, wide, mix);
    if (verbose) std::printf("%s", Describe(sc).c_str());
    for (uint32_t scale : scales) {
      Verdict v;
      std::string log;
      ++played;
      if (!Fails(sc, scale, &v, &log)) {
        std::printf("scene %u scale %u: ok (%s)\n", sd, scale, PostLine(log).c_str());
        std::fflush(stdout);
        continue;
      }
      ++failed;
      std::printf("scene %u scale %u: FAIL live_down %zu px, replay %zu px, samples %zu, by up to %d; first %s (%s)\n", sd,
                  scale, v.down, v.replay, v.samples, v.worst, v.first.c_str(), PostLine(log).c_str());
      std::fflush(stdout);
      const Scene m = Minimise(sc, scale);
      Verdict mv;
      std::string mlog;
      Fails(m, scale, &mv, &mlog);
      std::printf("  cut down to %zu draws: live_down %zu px, replay %zu px, samples %zu, by up to %d; first %s (%s)\n%s",
                  m.draws.size(), mv.down, mv.replay, mv.samples, mv.worst, mv.first.c_str(), PostLine(mlog).c_str(),
                  Describe(m).c_str());
      std::fflush(stdout);
      break;  // the other scales of a failing scene add little
    }
  }
  std::printf("%u of %u plays failed\n", failed, played);
  return failed ? 1 : 0;
}

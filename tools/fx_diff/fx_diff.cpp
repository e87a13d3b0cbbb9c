// qvn-fx-diff: a seeded differential run of the native picture against the software GS.
// Each scene is a GS background, native quads and GS draws in the game's order (any blend,
// test, frame format, texture format and wrap mode, draws before and after a post-phase
// trigger), drawn by the real qvn-gpu headless at one internal scale, with or without the
// widescreen picture, and shot. Its checks are the shot's own pictures:
//   - live_down_1x equals gs_1x, pixel for pixel;
//   - replay_1x equals gs_1x when the frame has a replayable post phase;
//   - every sample of live_Sx equals the GS pixel it lies in (not in scenes with Gouraud
//     shading, whose colours vary inside a pixel at scale);
// all away from native redraw edges: native pixels with a 4-neighbour of another GS colour.
// A failing scene is cut down (draws removed, then state made plainer) while it still
// fails the same check, and written out as a scene file that --scene replays.
//
//   qvn-fx-diff [--scenes=N] [--seed=S] [--jobs=J] [--minimise=N] [--budget=R] [--out=DIR]
//               [--scene=FILE ...] [--scales=LIST] [--wide=0|1] [--gpu=PATH] [--plain] [--flat] [--verbose]
//               [--help]
//
// --scenes (default 300) scenes from --seed (default 1), --jobs processes at a time
// (default 3), at most --minimise failures cut down (default 40) in at most --budget runs each
// (default 40), files and the report in
// --out (default /tmp/qvn-fx-diff). --plain leaves out what the replay does not reproduce by
// design (lines, a draw reading the frame where it draws, runs of frame reads with one
// state, FBMSK over part of the colour); without it each cut-down scene names those it
// holds. --scales draws the scenes at these internal scales in turn (default: any from 1 to
// 8), --wide never or always with the widescreen picture (default: now and then), --flat
// without Gouraud shading, --gpu with another qvn-gpu binary. Each failing check is reported
// with its count and the largest channel difference. Exit code 0 when every scene passed, 1
// otherwise.
#include <stb/stb_image.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer/gif.h"
#include "peer/native.h"
#include "peer/peer.h"
#include "tools/bench_settings.h"

namespace {

namespace fs = std::filesystem;
using qvnpeer::GifPacket;

// Memory: the frame at page 0 (FBW 8), depth at 0x100, textures and a render target above.
constexpr uint32_t kZbp = 0x100;
constexpr uint32_t kTexCt32 = 0x180, kTexT8 = 0x188, kClut = 0x190, kTexCt16 = 0x198, kRt = 0x1A0;
constexpr uint64_t kTexflush = 0x3F, kPabe = 0x49, kDimx = 0x44, kFogcol = 0x3D, kScanmsk = 0x22;
constexpr uint64_t kAlways = uint64_t{1} << 16 | uint64_t{1} << 17;
constexpr uint64_t kFullScissor = uint64_t{511} << 16 | uint64_t{447} << 48;
// The drawing offset games use (a draw reaches left of and above the frame with it).
constexpr uint64_t kOffset = uint64_t{1792 * 16} | uint64_t{1824 * 16} << 32;

struct Vert {
  int32_t x = 0, y = 0;  // 12.4, window (XYOFFSET included)
  uint32_t z = 0;
  uint32_t rgba = 0x80808080;
  uint32_t fog = 0;
  int32_t u = 0, v = 0;  // 12.4 texels (FST)
  float s = 0, t = 0, q = 1;
};

struct Op {
  bool native = false;
  // A native quad: pixels [x0, x1) x [y0, y1), flat colour, depth.
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint32_t rgb = 0, z = 1000;
  bool bare = false;  // drawn in the context the GS draw before it left (else the frame's, with depth)
  // A GS draw: PRIM, its vertices and the context it is drawn with.
  uint32_t prim = 6;
  std::vector<Vert> v;
  uint64_t alpha = 0, test = kAlways, tex0 = 0, tex1 = 0, clamp = 0, texa = uint64_t{0x80} << 32, fogcol = 0;
  uint64_t scissor = kFullScissor, xyoff = 0, dimx = 0;
  uint32_t fbmsk = 0, zmsk = 1, pabe = 0, fba = 0, dthe = 0, colclamp = 1, scanmsk = 0;
};

struct Scene {
  uint64_t id = 0;
  uint32_t psm = 0, zpsm = 1, scale = 2;
  bool wide = false;
  uint32_t bg = 0x284870;
  bool rt = false;  // a 64 x 64 render target the GS draws every frame
  uint32_t frames = 0;  // frames drawn before the shot (0: as the scene needs, 1 or 2)
  std::vector<Op> ops;
};

// ---------------------------------------------------------------------------------------
// Scene files: one line for the scene, then one per op, fields at their defaults left out.

std::string Hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%#" PRIx64, v);
  return b;
}

std::string Write(const Scene& s) {
  std::ostringstream o;
  o << "scene psm=" << s.psm << " zpsm=" << s.zpsm << " scale=" << s.scale << " wide=" << s.wide
    << " bg=" << Hex(s.bg) << " rt=" << s.rt;
  if (s.frames) o << " frames=" << s.frames;
  o << "\n";
  const Op d;
  for (const Op& op : s.ops) {
    if (op.native) {
      o << "native x0=" << op.x0 << " y0=" << op.y0 << " x1=" << op.x1 << " y1=" << op.y1 << " rgb=" << Hex(op.rgb)
        << " z=" << op.z << (op.bare ? " bare=1" : "") << "\n";
      continue;
    }
    o << "gs prim=" << Hex(op.prim);
    auto f = [&](const char* k, uint64_t v, uint64_t def) {
      if (v != def) o << " " << k << "=" << Hex(v);
    };
    f("alpha", op.alpha, d.alpha);
    f("test", op.test, d.test);
    f("tex0", op.tex0, d.tex0);
    f("tex1", op.tex1, d.tex1);
    f("clamp", op.clamp, d.clamp);
    f("texa", op.texa, d.texa);
    f("fogcol", op.fogcol, d.fogcol);
    f("scissor", op.scissor, d.scissor);
    f("xyoff", op.xyoff, d.xyoff);
    f("dimx", op.dimx, d.dimx);
    f("fbmsk", op.fbmsk, d.fbmsk);
    f("zmsk", op.zmsk, d.zmsk);
    f("pabe", op.pabe, d.pabe);
    f("fba", op.fba, d.fba);
    f("dthe", op.dthe, d.dthe);
    f("colclamp", op.colclamp, d.colclamp);
    f("scanmsk", op.scanmsk, d.scanmsk);
    for (const Vert& v : op.v) {
      char b[200];
      std::snprintf(b, sizeof b, " v=%d,%d,%u,%#x,%u,%d,%d,%.9g,%.9g,%.9g", v.x, v.y, v.z, v.rgba, v.fog, v.u, v.v,
                    double(v.s), double(v.t), double(v.q));
      o << b;
    }
    o << "\n";
  }
  return o.str();
}

bool Read(const std::string& text, Scene* s) {
  std::istringstream in(text);
  std::string line;
  *s = Scene();
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string kind, kv;
    if (!(l >> kind) || kind[0] == '#') continue;
    Op op;
    op.native = kind == "native";
    while (l >> kv) {
      const size_t eq = kv.find('=');
      if (eq == std::string::npos) return false;
      const std::string k = kv.substr(0, eq), val = kv.substr(eq + 1);
      const uint64_t n = std::strtoull(val.c_str(), nullptr, 0);
      const int64_t sn = std::strtoll(val.c_str(), nullptr, 0);
      if (kind == "scene") {
        if (k == "psm") s->psm = uint32_t(n);
        else if (k == "zpsm") s->zpsm = uint32_t(n);
        else if (k == "scale") s->scale = uint32_t(n);
        else if (k == "wide") s->wide = n != 0;
        else if (k == "bg") s->bg = uint32_t(n);
        else if (k == "rt") s->rt = n != 0;
        else if (k == "frames") s->frames = uint32_t(n);
        continue;
      }
      if (op.native) {
        if (k == "x0") op.x0 = int32_t(sn);
        else if (k == "y0") op.y0 = int32_t(sn);
        else if (k == "x1") op.x1 = int32_t(sn);
        else if (k == "y1") op.y1 = int32_t(sn);
        else if (k == "rgb") op.rgb = uint32_t(n);
        else if (k == "z") op.z = uint32_t(n);
        else if (k == "bare") op.bare = n != 0;
        continue;
      }
      if (k == "v") {
        Vert v;
        double fs = 0, ft = 0, fq = 1;
        if (std::sscanf(val.c_str(), "%d,%d,%u,%x,%u,%d,%d,%lf,%lf,%lf", &v.x, &v.y, &v.z, &v.rgba, &v.fog, &v.u, &v.v,
                        &fs, &ft, &fq) != 10)
          return false;
        v.s = float(fs), v.t = float(ft), v.q = float(fq);
        op.v.push_back(v);
      } else if (k == "prim") op.prim = uint32_t(n);
      else if (k == "alpha") op.alpha = n;
      else if (k == "test") op.test = n;
      else if (k == "tex0") op.tex0 = n;
      else if (k == "tex1") op.tex1 = n;
      else if (k == "clamp") op.clamp = n;
      else if (k == "texa") op.texa = n;
      else if (k == "fogcol") op.fogcol = n;
      else if (k == "scissor") op.scissor = n;
      else if (k == "xyoff") op.xyoff = n;
      else if (k == "dimx") op.dimx = n;
      else if (k == "fbmsk") op.fbmsk = uint32_t(n);
      else if (k == "zmsk") op.zmsk = uint32_t(n);
      else if (k == "pabe") op.pabe = uint32_t(n);
      else if (k == "fba") op.fba = uint32_t(n);
      else if (k == "dthe") op.dthe = uint32_t(n);
      else if (k == "colclamp") op.colclamp = uint32_t(n);
      else if (k == "scanmsk") op.scanmsk = uint32_t(n);
      else return false;
    }
    if (kind != "scene") s->ops.push_back(op);
  }
  return !s->ops.empty();
}

// ---------------------------------------------------------------------------------------
// The generator.

// --plain: no constructs the replay is known to leave out, and none that are finer than a GS
// pixel at scale by design (see Notes).
bool g_plain = false;
bool g_flat = false;               // --flat: no Gouraud shading
std::vector<uint32_t> g_scales;    // --scales: the scales scenes are drawn at, in turn
int g_wide = -1;                   // --wide: 0 never, 1 always, -1 now and then

struct Gen {
  std::mt19937_64 r;
  explicit Gen(uint64_t seed) : r(seed) {}
  uint32_t U(uint32_t n) { return n ? uint32_t(r() % n) : 0; }
  int32_t In(int32_t a, int32_t b) { return a + int32_t(U(uint32_t(b - a + 1))); }
  bool P(double p) { return std::uniform_real_distribution<double>(0, 1)(r) < p; }
  template <class T>
  T Pick(std::initializer_list<T> l) {
    return l.begin()[U(uint32_t(l.size()))];
  }
};

uint64_t Tex0(uint32_t tbp, uint32_t tbw, uint32_t psm, uint32_t tw, uint32_t th, uint32_t tcc, uint32_t tfx) {
  return uint64_t(tbp) | uint64_t(tbw) << 14 | uint64_t(psm) << 20 | uint64_t(tw) << 26 | uint64_t(th) << 30 |
         uint64_t(tcc) << 34 | uint64_t(tfx) << 35;
}

uint32_t Rgba(Gen& g) {
  const uint32_t a = g.Pick<uint32_t>({0, 0x20, 0x40, 0x7F, 0x80, 0x81, 0xC0, 0xFF, g.U(256)});
  return (g.U(0x1000000)) | a << 24;
}

// The texture a draw reads: the frame (as the frame's format or another), one of the
// uploaded textures, or the render target; with its TEX0 (TCC, TFX), filter and wrap.
void Texture(Gen& g, const Scene& s, Op& op, bool frame_read, uint32_t* tw, uint32_t* th) {
  const uint32_t tcc = g.U(2), tfx = g.U(4);
  uint32_t which = frame_read ? 0 : 1 + g.U(4);
  if (which == 4 && !s.rt) which = 1 + g.U(3);
  switch (which) {
    case 0: {
      uint32_t psm = s.psm;
      if (g.P(0.25)) psm = g.Pick<uint32_t>({0, 1, 2, 10});
      op.tex0 = Tex0(0, 8, psm, 9, 9, tcc, tfx);
      *tw = 512, *th = 512;
      break;
    }
    case 1:
      op.tex0 = Tex0(kTexCt32 * 32, 1, 0, 6, 6, tcc, tfx);
      *tw = 64, *th = 64;
      break;
    case 2:
      op.tex0 = Tex0(kTexT8 * 32, 2, 0x13, 6, 6, tcc, tfx) | uint64_t(kClut * 32) << 37 | uint64_t{1} << 61;
      *tw = 64, *th = 64;
      break;
    case 3:
      op.tex0 = Tex0(kTexCt16 * 32, 1, 2, 6, 6, tcc, tfx);
      *tw = 64, *th = 64;
      break;
    default:
      op.tex0 = Tex0(kRt * 32, 1, 0, 6, 6, tcc, tfx);
      *tw = 64, *th = 64;
      break;
  }
  // Bilinear (each sample filtered where it lies, so finer than its GS pixel at scale).
  if ((!g_plain || s.scale == 1) && g.P(0.25)) op.tex1 = uint64_t{1} << 5 | uint64_t{1} << 6;
  const uint32_t wms = g.P(0.5) ? g.U(4) : 1, wmt = g.P(0.5) ? g.U(4) : 1;
  auto lim = [&](uint32_t size, uint32_t mode, uint32_t* a, uint32_t* b) {
    if (mode == 3) {
      *a = g.Pick<uint32_t>({size - 1, (size - 1) & ~15u, 31, 15});
      *b = g.U(size) & ~*a;
    } else {
      *a = g.U(size);
      *b = *a + g.U(size - *a);
    }
  };
  uint32_t mu, xu, mv, xv;
  lim(*tw, wms, &mu, &xu);
  lim(*th, wmt, &mv, &xv);
  op.clamp = uint64_t(wms) | uint64_t(wmt) << 2 | uint64_t(mu) << 4 | uint64_t(xu) << 14 | uint64_t(mv) << 24 |
             uint64_t(xv) << 34;
  if (g.P(0.3)) op.texa = uint64_t(g.U(256)) | uint64_t(g.U(2)) << 15 | uint64_t(g.U(256)) << 32;
}

// The draw's context: blending, tests, mask, fog colour, scissor, dither.
void Context(Gen& g, const Scene& s, Op& op) {
  if (g.P(0.5)) {
    op.prim |= 0x40;
    op.alpha = uint64_t(g.U(3)) | uint64_t(g.U(3)) << 2 | uint64_t(g.U(4)) << 4 | uint64_t(g.U(3)) << 6 |
               uint64_t(g.Pick<uint32_t>({0x40, 0x80, 0x20, g.U(256)})) << 32;
    if (g.P(0.1)) op.pabe = 1;
  }
  uint64_t test = kAlways;
  if (g.P(0.25)) test |= 1 | uint64_t(g.U(8)) << 1 | uint64_t(g.U(256)) << 4 | uint64_t(g.U(4)) << 12;
  if (g.P(0.1)) test |= uint64_t{1} << 14 | uint64_t(g.U(2)) << 15;
  if (g.P(0.4)) test = (test & ~(uint64_t{3} << 17)) | uint64_t(g.Pick<uint32_t>({0, 2, 3, 2, 3})) << 17;
  op.test = test;
  op.zmsk = g.P(0.6) ? 1 : 0;
  if (g.P(0.2))
    op.fbmsk = g_plain ? g.Pick<uint32_t>({0xFF000000u, 0x00FFFFFFu, 0x80000000u})
                       : g.Pick<uint32_t>({0xFF000000u, 0x00FFFFFFu, 0x0000FF00u, 0x80000000u, uint32_t(g.r())});
  if (g.P(0.1)) op.fba = 1;
  if (g.P(0.2)) op.colclamp = 0;
  if ((s.psm == 2 || s.psm == 10) && g.P(0.3)) {
    op.dthe = 1;
    op.dimx = g.r();
  }
  if (g.P(0.15)) {
    op.scissor = uint64_t(g.U(300)) | uint64_t(200 + g.U(312)) << 16 | uint64_t(g.U(200)) << 32 |
                 uint64_t(220 + g.U(228)) << 48;
  }
  if (g.P(0.15)) op.xyoff = kOffset;
  if (g.P(0.05)) op.scanmsk = 2 + g.U(2);
}

// A random GS draw.
Op GsDraw(Gen& g, const Scene& s, bool after_read, bool* gouraud) {
  Op op;
  uint32_t kind = g.U(20);
  // 0-11 sprite, 12-17 a rectangle of two triangles, 18 a line, 19 a point.
  if (g_plain && kind == 18) kind = 0;
  op.prim = kind < 12 ? 6 : kind < 18 ? 4 : kind == 18 ? 1 : 0;
  Context(g, s, op);
  const bool tme = op.prim != 0 && g.P(0.5);
  uint32_t tw = 1, th = 1;
  const bool fst = !tme || g.P(0.8);
  // Plain: a frame read never follows another (no runs), and reads either its own pixels
  // 1:1 or a box apart from the one it draws (no feedback).
  const bool frame_read = tme && g.P(0.3) && !(g_plain && after_read);
  if (tme) {
    op.prim |= 0x10;
    Texture(g, s, op, frame_read, &tw, &th);
  }
  if (fst) op.prim |= 0x100;
  if (g.P(0.1)) {
    op.prim |= 0x20;
    op.fogcol = g.U(0x1000000);
  }
  // The box in pixels: a full screen now and then, else anything from 1 to 600 wide,
  // partly outside the frame at times.
  int32_t x0, y0, x1, y1;
  if (g.P(0.15)) {
    x0 = 0, y0 = 0, x1 = 512, y1 = 448;
  } else {
    x0 = g.In(-40, 500), y0 = g.In(-40, 440);
    x1 = x0 + g.In(1, 600), y1 = y0 + g.In(1, 500);
  }
  if (x0 < 0 || y0 < 0) op.xyoff = kOffset;  // window coordinates are unsigned
  // Half-pixel corners (plain: untextured only, so that texel edges stay on pixel edges).
  const bool half = op.prim == 6 && !(g_plain && tme) && g.P(0.3);
  const int32_t ox = int32_t(op.xyoff & 0xFFFF), oy = int32_t((op.xyoff >> 32) & 0xFFFF);
  auto xy = [&](int32_t px, int32_t py, Vert& v) {
    v.x = px * 16 + (half ? 8 : 0) + ox;
    v.y = py * 16 + (half ? 8 : 0) + oy;
  };
  // Texture coordinates: the same size as the box (1:1), half or twice, from an offset in
  // texels (whole, half or any sixteenth).
  double k = g.Pick<double>({1.0, 1.0, 1.0, 0.5, 2.0, 0.25});
  double du = g.Pick<double>({0.0, 0.5, 4.0, -3.0, double(g.In(-64, 64)), g.U(64) / 16.0});
  double dv = g.Pick<double>({0.0, 0.5, 2.0, double(g.In(-64, 64)), g.U(64) / 16.0});
  if (g_plain && tme && !frame_read && s.scale > 1) {
    // At scale each sample reads the texel where it lies: plain scenes keep texel edges on
    // GS pixel edges (whole offsets, magnified or 1:1).
    k = g.Pick<double>({1.0, 0.5, 0.25});
    du = std::floor(du), dv = std::floor(dv);
  }
  if (g_plain && frame_read) {
    // A box beside the one it draws (right of, below, left of or above it, inside the
    // 512 x 512 texture), else its own pixels, point sampled.
    k = 1.0, du = dv = 0;
    x0 = std::max(x0, 0), y0 = std::max(y0, 0);  // texture coordinates are unsigned
    x1 = std::max(x1, x0 + 1), y1 = std::max(y1, y0 + 1);
    const int32_t w = x1 - x0, h = y1 - y0;
    const bool side = g.P(0.5);
    if (side && x1 + w + 2 <= 512) du = w + 2;
    else if (side && x0 - w - 2 >= 0) du = -(w + 2);
    else if (!side && y1 + h + 2 <= 512) dv = h + 2;
    else if (!side && y0 - h - 2 >= 0) dv = -(h + 2);
    if (g.P(0.5) || (du == 0 && dv == 0) || ((op.tex0 >> 20) & 63) != s.psm) {
      du = g.Pick<double>({0.0, 0.5}), dv = g.Pick<double>({0.0, 0.5});
      op.tex1 = 0;
      op.tex0 = (op.tex0 & ~(uint64_t{63} << 20)) | uint64_t(s.psm) << 20;
    }
    op.clamp = 1 | 1 << 2;
  }
  const float q = fst ? 1.0f : g.Pick<float>({1.0f, 1.0f, 0.5f, 2.0f});
  auto uv = [&](int32_t px, int32_t py, Vert& v) {
    const double u = (px - x0) * k + x0 + du, w = (py - y0) * k + y0 + dv;
    v.u = int32_t(std::lround(u * 16)) & 0x3FFF;
    v.v = int32_t(std::lround(w * 16)) & 0x3FFF;
    v.s = float(u / tw) * q;
    v.t = float(w / th) * q;
    v.q = q;
  };
  const uint32_t rgba = Rgba(g), z = g.Pick<uint32_t>({0, 500, 1000, 1500, 0xFFFFFF, g.U(4000)});
  const uint32_t fog = g.U(256);
  auto vert = [&](int32_t px, int32_t py) {
    Vert v;
    xy(px, py, v);
    uv(px, py, v);
    v.rgba = rgba;
    v.z = z;
    v.fog = fog;
    return v;
  };
  if ((op.prim & 7) == 6 || (op.prim & 7) == 1) {
    op.v = {vert(x0, y0), vert(x1, y1)};
  } else if ((op.prim & 7) == 0) {
    op.v = {vert(x0, y0)};
  } else {
    op.v = {vert(x0, y0), vert(x1, y0), vert(x0, y1), vert(x1, y1)};
    if (!g_flat && (!g_plain || s.scale == 1) && g.P(0.15)) {  // Gouraud: finer than a GS pixel at scale
      op.prim |= 8;
      for (Vert& v : op.v) v.rgba = Rgba(g);
      *gouraud = true;
    }
  }
  return op;
}

// The full-screen frame read that starts the post phase: 1:1 or scaled, modulated or
// blended, from an offset.
Op Trigger(Gen& g, const Scene& s) {
  Op op;
  op.prim = 0x116;
  Context(g, s, op);
  op.prim |= 0x10;
  op.fbmsk = g.P(0.9) ? 0 : op.fbmsk;
  uint32_t tw, th;
  Texture(g, s, op, true, &tw, &th);
  if (g_plain || g.P(0.6)) op.clamp = 1 | 1 << 2;
  double k = g.Pick<double>({1.0, 1.0, 0.5, 2.0});
  double du = g.Pick<double>({0.0, 0.5, 0.25, 4.0, -2.0});
  double dv = g.Pick<double>({0.0, 0.5, 0.75, 4.0, -2.0});
  if (g_plain) {
    // Every pixel reads its own (a full-screen read cannot read apart from what it draws).
    k = 1.0, du = g.Pick<double>({0.0, 0.5, 0.25}), dv = g.Pick<double>({0.0, 0.5, 0.75});
    op.tex1 = 0;
    op.tex0 = (op.tex0 & ~(uint64_t{63} << 20)) | uint64_t(s.psm) << 20;
  }
  const uint32_t rgba = g.Pick<uint32_t>({0x80808080u, 0x80404040u, 0x40808080u, Rgba(g)});
  Vert a, b;
  a.x = 0, a.y = 0, b.x = 512 * 16, b.y = 448 * 16;
  a.u = int32_t(std::lround(du * 16)) & 0x3FFF, a.v = int32_t(std::lround(dv * 16)) & 0x3FFF;
  b.u = int32_t(std::lround((512 * k + du) * 16)) & 0x3FFF, b.v = int32_t(std::lround((448 * k + dv) * 16)) & 0x3FFF;
  a.rgba = b.rgba = rgba;
  op.v = {a, b};
  return op;
}

Op Native(Gen& g, const Scene& s) {
  Op op;
  op.native = true;
  op.x0 = g.In(1, 440), op.y0 = g.In(1, 400);  // its corners half a pixel up-left stay positive
  op.x1 = std::min(512, op.x0 + g.In(16, 300));
  op.y1 = std::min(448, op.y0 + g.In(16, 300));
  // The redraw keeps 8 bits a channel where a 16-bit frame keeps 5: colours it holds exactly.
  op.rgb = g.U(0x1000000) & (s.psm == 2 || s.psm == 10 ? 0xF8F8F8u : 0xFFFFFFu);
  op.z = g.Pick<uint32_t>({1000, 2000, 500});
  return op;
}

Scene Generate(uint64_t seed, uint64_t id, bool* gouraud) {
  Gen g(seed * 0x9E3779B97F4A7C15ull + id);
  Scene s;
  s.id = id;
  s.psm = g.Pick<uint32_t>({0, 0, 0, 1, 2, 10});
  s.zpsm = g.Pick<uint32_t>({0, 1, 1, 2});
  s.scale = g.Pick<uint32_t>({1, 1, 2, 2, 2, 3, 3, 4, 4, 5, 6, 7, 8});
  if (!g_scales.empty()) s.scale = g_scales[id % g_scales.size()];
  s.wide = g.P(0.3);
  if (g_wide >= 0) s.wide = g_wide != 0;
  s.bg = g.U(0x1000000);
  s.rt = g.P(0.2);
  const uint32_t n = 2 + g.U(6);
  // Some GS background first, then native quads and GS draws in any order; the first
  // native quad comes early so that the frame has a post record.
  auto reads = [](const Op& o) { return !o.native && (o.prim & 0x10) && (o.tex0 & 0x3FFF) == 0; };
  for (uint32_t i = g.U(3); i > 0; --i) {
    Op b = GsDraw(g, s, !s.ops.empty() && reads(s.ops.back()), gouraud);
    b.prim &= ~0x40u;
    s.ops.push_back(b);
  }
  s.ops.push_back(Native(g, s));
  bool trigger = g.P(0.6);
  for (uint32_t i = 0; i < n; ++i) {
    const bool after_read = reads(s.ops.back());
    if (trigger && !(g_plain && after_read) && g.P(1.0 / (n - i))) {
      s.ops.push_back(Trigger(g, s));
      trigger = false;
      continue;
    }
    s.ops.push_back(g.P(0.25) ? Native(g, s) : GsDraw(g, s, after_read, gouraud));
  }
  return s;
}

bool Gouraud(const Scene& s) {
  for (const Op& op : s.ops)
    if (!op.native && (op.prim & 8) && (op.prim & 7) >= 3) return true;
  return false;
}

// The frame read's texel box and its draw box, in frame pixels (false: not a frame read).
bool ReadBoxes(const Op& op, double rd[4], double dr[4]) {
  if (op.native || !(op.prim & 0x10) || (op.tex0 & 0x3FFF) != 0 || op.v.empty()) return false;
  const double tw = double(1u << std::min<uint32_t>((op.tex0 >> 26) & 15, 10));
  const double th = double(1u << std::min<uint32_t>((op.tex0 >> 30) & 15, 10));
  const int32_t ox = int32_t(op.xyoff & 0xFFFF), oy = int32_t((op.xyoff >> 32) & 0xFFFF);
  rd[0] = rd[1] = dr[0] = dr[1] = 1e30;
  rd[2] = rd[3] = dr[2] = dr[3] = -1e30;
  for (const Vert& v : op.v) {
    const double u = (op.prim & 0x100) ? v.u / 16.0 : v.s / v.q * tw, w = (op.prim & 0x100) ? v.v / 16.0 : v.t / v.q * th;
    const double x = (v.x - ox) / 16.0, y = (v.y - oy) / 16.0;
    rd[0] = std::min(rd[0], u), rd[1] = std::min(rd[1], w), rd[2] = std::max(rd[2], u), rd[3] = std::max(rd[3], w);
    dr[0] = std::min(dr[0], x), dr[1] = std::min(dr[1], y), dr[2] = std::max(dr[2], x), dr[3] = std::max(dr[3], y);
  }
  return true;
}

// Each pixel reads its own: 1:1, point sampled, less than a texel down and right, the
// frame's own layout, no region wrap.
bool OwnPixels(const Scene& s, const Op& op, const double rd[4], const double dr[4]) {
  const double du = rd[0] - dr[0], dv = rd[1] - dr[1];
  return !(op.tex1 & 0x20) && ((op.tex0 >> 20) & 63) == s.psm && (op.clamp & 2) == 0 && (op.clamp & 8) == 0 &&
         std::fabs((rd[2] - rd[0]) - (dr[2] - dr[0])) < 1e-3 &&
         std::fabs((rd[3] - rd[1]) - (dr[3] - dr[1])) < 1e-3 && du >= 0 && du < 1 && dv >= 0 && dv < 1;
}

// The draw's texel edges fall on GS pixel edges: on each axis a whole number of pixels a
// texel (1:1 or magnified) from a texel edge on a pixel edge. The GS samples pixel k at k.
bool Aligned(const Op& op) {
  if (op.v.size() < 2) return true;
  const Vert& a = op.v.front();
  const Vert& b = op.v.back();
  const double tw = double(1u << std::min<uint32_t>((op.tex0 >> 26) & 15, 10));
  const double th = double(1u << std::min<uint32_t>((op.tex0 >> 30) & 15, 10));
  const bool fst = op.prim & 0x100;
  for (int axis = 0; axis < 2; ++axis) {
    const double p0 = (axis ? a.y : a.x) / 16.0, p1 = (axis ? b.y : b.x) / 16.0;
    const double t0 = fst ? (axis ? a.v : a.u) / 16.0 : (axis ? a.t / a.q * th : a.s / a.q * tw);
    const double t1 = fst ? (axis ? b.v : b.u) / 16.0 : (axis ? b.t / b.q * th : b.s / b.q * tw);
    if (p1 == p0) continue;
    const double r = (t1 - t0) / (p1 - p0);  // texels a pixel
    if (r == 0) continue;
    const double m = 1.0 / std::fabs(r);      // pixels a texel
    if (std::fabs(m - std::round(m)) > 1e-6) return false;
    // t(x) = t0 + (x - p0) r; a texel edge lies where t is whole.
    const double edge = p0 + ((r > 0 ? std::ceil(t0) : std::floor(t0)) - t0) / r;
    if (std::fabs(edge - std::round(edge)) > 1e-6) return false;
  }
  return true;
}

// What the scene holds of the constructs the replay leaves out by design.
std::string Notes(const Scene& s) {
  std::vector<std::string> n;
  auto add = [&](const char* t) {
    if (std::find(n.begin(), n.end(), t) == n.end()) n.push_back(t);
  };
  const Op* prev = nullptr;
  for (const Op& op : s.ops) {
    if (op.native) {
      prev = nullptr;
      continue;
    }
    if ((op.prim & 7) == 1 || (op.prim & 7) == 2) add("a line (widened to a quad)");
    if (s.scale > 1 && (op.prim & 0x10) && (op.tex1 & 0x20)) add("a bilinear read at scale (filtered per sample)");
    if (s.scale > 1 && (op.prim & 8) && (op.prim & 7) >= 3) add("Gouraud shading at scale (per sample)");
    if (s.scale > 1 && (op.prim & 0x10) && (op.tex0 & 0x3FFF) != 0 && !Aligned(op))
      add("a texture read at scale with texel edges inside GS pixels (per sample)");
    if (s.wide && (op.prim & 7) == 6 && (op.prim & 0x10) && (op.tex0 & 0x3FFF) != 0 && op.v.size() >= 2) {
      // A full-width sprite is stretched over the widescreen margins; its u widens with x
      // only when it reads the frame, so another texture spreads under the frame's part.
      const int32_t ox = int32_t(op.xyoff & 0xFFFF);
      const int32_t a = (op.v.front().x - ox) / 16, b = (op.v.back().x - ox) / 16;
      const int32_t sx0 = int32_t(op.scissor & 0x7FF), sx1 = int32_t((op.scissor >> 16) & 0x7FF);
      if (sx0 < 1 && sx1 >= 511 && std::min(a, b) <= 0 && std::max(a, b) >= 511)
        add("a full-width sprite reading another texture than the frame (stretched over the widescreen margins)");
    }
    double rd[4], dr[4];
    if (ReadBoxes(op, rd, dr)) {
      // A read through the other pixel layout (16 against 32 bits, 16 against 16S) meets
      // the frame's pixels elsewhere than its texel box: compare the pages both touch, with
      // the texels read clamped into the texture (all of it where a wrap may take them
      // anywhere).
      const uint32_t tpsm = (op.tex0 >> 20) & 63;
      auto family = [](uint32_t psm) { return psm == 2 ? 1 : psm == 10 ? 2 : 0; };
      bool apart = rd[2] < dr[0] || dr[2] < rd[0] || rd[3] < dr[1] || dr[3] < rd[1];
      if (family(tpsm) != family(s.psm)) {
        const double tw = double(1u << std::min<uint32_t>((op.tex0 >> 26) & 15, 10));
        const double th = double(1u << std::min<uint32_t>((op.tex0 >> 30) & 15, 10));
        const bool cu = (op.clamp & 3) == 1, cv = ((op.clamp >> 2) & 3) == 1;
        const bool wu = rd[0] < 0 || rd[2] >= tw, wv = rd[1] < 0 || rd[3] >= th;
        const double u0 = cu ? std::clamp(rd[0], 0.0, tw - 1) : wu ? 0 : rd[0];
        const double u1 = cu ? std::clamp(rd[2], 0.0, tw - 1) : wu ? tw - 1 : rd[2];
        const double v0 = cv ? std::clamp(rd[1], 0.0, th - 1) : wv ? 0 : rd[1];
        const double v1 = cv ? std::clamp(rd[3], 0.0, th - 1) : wv ? th - 1 : rd[3];
        // Pages of 64 x 32 pixels (32-bit) or 64 x 64 (16-bit), eight to a row.
        auto pages = [](double x0, double y0, double x1, double y1, bool half, std::vector<int>* out) {
          const int ph = half ? 64 : 32;
          for (int py = std::max(0, int(y0)) / ph; py <= std::max(0, int(y1)) / ph; ++py)
            for (int px = std::max(0, int(x0)) / 64; px <= std::min(511, std::max(0, int(x1))) / 64; ++px)
              out->push_back(py * 8 + px);
        };
        std::vector<int> pr, pd;
        pages(u0, v0, u1, v1, family(tpsm) != 0, &pr);
        pages(dr[0], dr[1], dr[2] - 1, dr[3] - 1, family(s.psm) != 0, &pd);
        apart = std::none_of(pr.begin(), pr.end(), [&](int a) { return std::find(pd.begin(), pd.end(), a) != pd.end(); });
      }
      if (!apart && !OwnPixels(s, op, rd, dr)) add("a frame read over its own box (feedback inside one draw)");
      double pr[4], pd[4];
      if (prev && ReadBoxes(*prev, pr, pd) && prev->prim == op.prim && prev->tex0 == op.tex0 && prev->clamp == op.clamp &&
          prev->tex1 == op.tex1 && prev->alpha == op.alpha && prev->test == op.test && prev->fbmsk == op.fbmsk)
        add("a run of frame reads with one state (read from before the run)");
    }
    const uint32_t rgb = op.fbmsk & 0xFFFFFF;
    if (rgb != 0 && rgb != 0xFFFFFF) add("FBMSK over part of the colour (over the marker)");
    prev = &op;
  }
  std::string t;
  for (const std::string& x : n) t += (t.empty() ? "" : "; ") + x;
  return t;
}

// ---------------------------------------------------------------------------------------
// Running a scene.

void SendGs(GifPacket& g, const Scene& s, const Op& op) {
  g.Regs({{qvnpeer::FRAME_1, uint64_t(8) << 16 | uint64_t(s.psm) << 24 | uint64_t(op.fbmsk) << 32},
          {qvnpeer::ZBUF_1, kZbp | uint64_t(s.zpsm) << 24 | uint64_t(op.zmsk) << 32},
          {qvnpeer::TEST_1, op.test},
          {qvnpeer::ALPHA_1, op.alpha},
          {qvnpeer::TEX0_1, op.tex0},
          {qvnpeer::TEX1_1, op.tex1},
          {qvnpeer::CLAMP_1, op.clamp},
          {qvnpeer::TEXA, op.texa},
          {kFogcol, op.fogcol},
          {qvnpeer::SCISSOR_1, op.scissor},
          {qvnpeer::XYOFFSET_1, op.xyoff},
          {kPabe, op.pabe},
          {qvnpeer::FBA_1, op.fba},
          {qvnpeer::DTHE, op.dthe},
          {qvnpeer::COLCLAMP, op.colclamp},
          {kDimx, op.dimx},
          {kScanmsk, op.scanmsk},
          {kTexflush, 0},
          {qvnpeer::PRIM, op.prim}});
  const bool fog = op.prim & 0x20, fst = op.prim & 0x100;
  g.AdTag(static_cast<uint32_t>(op.v.size() * 3));
  for (const Vert& v : op.v) {
    uint32_t qb, sb, tb;
    std::memcpy(&qb, &v.q, 4);
    std::memcpy(&sb, &v.s, 4);
    std::memcpy(&tb, &v.t, 4);
    g.Ad(qvnpeer::RGBAQ, uint64_t(v.rgba) | uint64_t(qb) << 32);
    if (fst)
      g.Ad(qvnpeer::UV, uint64_t(uint32_t(v.u) & 0x3FFF) | uint64_t(uint32_t(v.v) & 0x3FFF) << 16);
    else
      g.Ad(qvnpeer::ST, uint64_t(sb) | uint64_t(tb) << 32);
    const uint64_t xy = uint64_t(uint32_t(v.x) & 0xFFFF) | uint64_t(uint32_t(v.y) & 0xFFFF) << 16;
    if (fog)
      g.Ad(qvnpeer::XYZF2, xy | uint64_t(v.z & 0xFFFFFF) << 32 | uint64_t(v.fog & 0xFF) << 56);
    else
      g.Ad(qvnpeer::XYZ2, xy | uint64_t(v.z) << 32);
  }
}

// The textures, uploaded once: a 64 x 64 CT32 pattern, a T8 one with its palette and a
// CT16 one, every byte from a fixed generator.
void Uploads(GifPacket& g) {
  std::mt19937 r(7);
  std::vector<uint32_t> ct32(64 * 64), pal(256);
  for (uint32_t& t : ct32) t = r();
  for (uint32_t& t : pal) t = r();
  std::vector<uint8_t> t8(64 * 64);
  for (uint8_t& t : t8) t = uint8_t(r());
  std::vector<uint16_t> ct16(64 * 64);
  for (uint16_t& t : ct16) t = uint16_t(r());
  g.Upload(kTexCt32 * 32, 1, 0, 0, 0, 64, 64, ct32.data(), ct32.size() * 4);
  g.Upload(kTexT8 * 32, 2, 0x13, 0, 0, 64, 64, t8.data(), t8.size());
  g.Upload(kClut * 32, 1, 0, 0, 0, 16, 16, pal.data(), pal.size() * 4);
  g.Upload(kTexCt16 * 32, 1, 2, 0, 0, 64, 64, ct16.data(), ct16.size() * 2);
}

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  uint32_t At(int x, int y) const {
    const uint8_t* c = &rgb[(size_t(y) * w + x) * 3];
    return c[0] | c[1] << 8 | c[2] << 16;
  }
};

bool Load(const std::string& path, Image* im) {
  int c = 0;
  unsigned char* px = stbi_load(path.c_str(), &im->w, &im->h, &c, 3);
  if (!px) return false;
  im->rgb.assign(px, px + size_t(im->w) * im->h * 3);
  stbi_image_free(px);
  return true;
}

// What a run found. A check failed when its count of differing pixels (or samples) is
// not zero.
struct Outcome {
  bool ran = false;
  std::string error;     // the run itself failed
  std::string post;      // "" none, "replayed", or the reason it is not replayable
  size_t live = 0, replay = 0, samples = 0;  // differing pixels / samples
  int largest[3] = {};   // each check's largest channel difference
  std::string first;     // where the first of them is
  uint32_t Signature() const { return (live ? 1u : 0u) | (replay ? 2u : 0u) | (samples ? 4u : 0u); }
};

const char* kCheckName[3] = {"live_down_1x", "replay_1x", "samples"};

std::string g_gpu;
bool g_verbose = false;

Outcome Run(const Scene& sc, const std::string& work) {
  Outcome out;
  const std::string dir = work + "/shots";
  fs::remove_all(work);
  fs::create_directories(dir);
  // A render target (the frame included) read in a way the replay decodes from the
  // snapshot is snapshotted from the frame after its first read on: two frames then.
  bool reread = sc.rt;
  for (const Op& op : sc.ops) reread = reread || (!op.native && (op.prim & 0x10) && (op.tex0 & 0x3FFF) == 0);
  const uint32_t frames = sc.frames ? sc.frames : reread ? 2 : 1;
  qvnpeer::Peer p;
  qvnpeer::Options o;
  if (!g_gpu.empty()) o.exe = g_gpu;
  if (g_verbose) o.env.push_back({"QVN_FX_OVLOG", "1"});
  o.settings = "[debug]\nheadless = 1\nnative_shot = " + std::to_string(frames) + "\nnative_dir = " + dir +
               "\n[renderer]\nshadows = 0\nnative = 1\nnative_scale = " + std::to_string(sc.scale) +
               "\n[display]\nwidescreen = " + (sc.wide ? "1" : "0") + "\n";
  if (!p.StartReady(o)) {
    out.error = "start failed: " + p.Log();
    return out;
  }
  bool ok = p.PrivReg(qvnpeer::kPMODE, 1) && p.PrivReg(qvnpeer::kDISPFB1, 8ull << 9);
  const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  ok = ok && qvnpeer::SendCamera(p, ident);
  GifPacket g;
  Uploads(g);
  ok = ok && p.Gif(2, g.Take());
  for (uint32_t n = 1; ok && n <= frames; ++n) {
    g.Regs({{kScanmsk, 0}});
    if (sc.rt) {
      g.Context(kRt, 1, 0, 64, 64);
      g.Rect(0, 0, 32, 64, GifPacket::Rgba(0xF0, 0x80, 0x10, 0x30));
      g.Rect(32, 0, 64, 64, GifPacket::Rgba(0x10, 0x90, 0xE0, 0xA0));
    }
    auto context = [&] {
      qvnpeer::ContextZ(g, 0, 8, sc.psm, kZbp, sc.zpsm, 512, 448);
      g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{2} << 17}, {qvnpeer::ALPHA_1, 0}, {kPabe, 0}, {kScanmsk, 0}});
    };
    context();
    g.Regs({{qvnpeer::TEST_1, kAlways}});
    g.Rect(0, 0, 512, 448, GifPacket::Rgba(sc.bg & 0xFF, (sc.bg >> 8) & 0xFF, sc.bg >> 16));
    g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{2} << 17}});
    for (const Op& op : sc.ops) {
      if (!op.native) {
        SendGs(g, sc, op);
        continue;
      }
      if (!op.bare) context();
      ok = ok && p.Gif(2, g.Take());
      const float x0 = op.x0 - 0.5f, y0 = op.y0 - 0.5f, x1 = op.x1 - 0.5f, y1 = op.y1 - 0.5f;
      std::vector<qvnpeer::NVert> v = {{x0, y0, float(op.z)}, {x1, y0, float(op.z)}, {x0, y1, float(op.z)},
                                       {x1, y1, float(op.z)}};
      for (qvnpeer::NVert& a : v) a.r = op.rgb & 0xFF, a.g = (op.rgb >> 8) & 0xFF, a.b = op.rgb >> 16;
      ok = ok && qvnpeer::SendStripBoth(p, v);
    }
    ok = ok && p.Gif(2, g.Take()) && p.Vsync(n);
  }
  std::vector<uint8_t> vram;
  ok = ok && p.VramRead(&vram, 300000);
  const int code = p.Stop(120000);
  const std::string log = p.Log();
  if (g_verbose) std::ofstream(work + "/log.txt") << log;
  if (!ok || code != 0) {
    out.error = "the run failed (exit " + std::to_string(code) + "): " + log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    return out;
  }
  char name[96];
  Image gs, live, scaled, replay;
  std::snprintf(name, sizeof name, "/native_%06u_gs_1x.png", frames);
  const bool have_gs = Load(dir + name, &gs);
  std::snprintf(name, sizeof name, "/native_%06u_live_down_1x.png", frames);
  const bool have_live = Load(dir + name, &live);
  std::snprintf(name, sizeof name, "/native_%06u_live_%ux.png", frames, sc.scale);
  const bool have_scaled = Load(dir + name, &scaled);
  if (!have_gs || !have_live || !have_scaled || gs.w != 512 || gs.h != 448 || live.w != 512 || live.h != 448) {
    out.error = "shot pictures missing: " + log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    return out;
  }
  out.ran = true;
  if (log.find(", replayed at native scale; started by ") != std::string::npos) {
    out.post = "replayed";
  } else {
    const size_t at = log.find("NOT replayable: ");
    if (at != std::string::npos) out.post = log.substr(at + 16, log.find(';', at) - at - 16);
  }
  // Native redraw edges: pixels inside a native quad with a 4-neighbour of another colour.
  std::vector<uint8_t> native(512 * 448, 0), edge(512 * 448, 0);
  for (const Op& op : sc.ops)
    if (op.native)
      for (int y = std::max(op.y0, 0); y < std::min(op.y1, 448); ++y)
        for (int x = std::max(op.x0, 0); x < std::min(op.x1, 512); ++x) native[y * 512 + x] = 1;
  for (int y = 0; y < 448; ++y)
    for (int x = 0; x < 512; ++x) {
      if (!native[y * 512 + x]) continue;
      const uint32_t c = gs.At(x, y);
      const int nb[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
      for (const auto& d : nb) {
        const int nx = x + d[0], ny = y + d[1];
        if (nx >= 0 && ny >= 0 && nx < 512 && ny < 448 && gs.At(nx, ny) != c) edge[y * 512 + x] = 1;
      }
    }
  auto note = [&](const char* what, int x, int y, uint32_t got, uint32_t want) {
    const int check = what[0] == 'l' ? 0 : what[0] == 'r' ? 1 : 2;
    for (int sh = 0; sh < 24; sh += 8) {
      const int d = std::abs(int((got >> sh) & 0xFF) - int((want >> sh) & 0xFF));
      out.largest[check] = std::max(out.largest[check], d);
    }
    if (!out.first.empty()) return;
    char b[160];
    std::snprintf(b, sizeof b, "%s at %d,%d: %06x, the GS %06x", what, x, y, got, want);
    out.first = b;
  };
  for (int y = 0; y < 448; ++y)
    for (int x = 0; x < 512; ++x)
      if (!edge[y * 512 + x] && live.At(x, y) != gs.At(x, y)) {
        ++out.live;
        note("live_down_1x", x, y, live.At(x, y), gs.At(x, y));
      }
  if (out.post == "replayed") {
    std::snprintf(name, sizeof name, "/native_%06u_replay_1x.png", frames);
    if (Load(dir + name, &replay) && replay.w == 512 && replay.h == 448) {
      for (int y = 0; y < 448; ++y)
        for (int x = 0; x < 512; ++x)
          if (replay.At(x, y) != gs.At(x, y)) {
            ++out.replay;
            note("replay_1x", x, y, replay.At(x, y), gs.At(x, y));
          }
    }
  }
  const int S = int(sc.scale), m = (scaled.w / S - 512) / 2;
  if (!Gouraud(sc) && scaled.h == 448 * S && m >= 0) {
    for (int y = 0; y < scaled.h; ++y)
      for (int x = 0; x < 512 * S; ++x) {
        const int px = x / S, py = y / S;
        const uint32_t c = scaled.At(x + m * S, y);
        if (!edge[py * 512 + px] && c != gs.At(px, py)) {
          ++out.samples;
          note("sample", x, y, c, gs.At(px, py));
        }
      }
  }
  if (!g_verbose) fs::remove_all(work);
  return out;
}

// ---------------------------------------------------------------------------------------
// Cutting a failing scene down.

struct Cut {
  Scene scene;
  Outcome outcome;
  int runs = 0;
};

// The scene still fails one of the checks that failed at first.
bool StillFails(const Outcome& o, uint32_t sig) { return o.ran && (o.Signature() & sig); }

Cut Minimise(const Scene& start, const Outcome& first, const std::string& work, int budget) {
  Cut c{start, first, 0};
  const uint32_t sig = first.Signature();
  const std::string notes = Notes(start);
  auto attempt = [&](const Scene& s) {
    if (c.runs >= budget) return false;
    // A cut that brings in a construct the replay leaves out proves nothing new.
    const std::string n = Notes(s);
    for (size_t a = 0, b; a < n.size(); a = b + 2) {
      b = n.find("; ", a);
      if (b == std::string::npos) b = n.size();
      if (notes.find(n.substr(a, b - a)) == std::string::npos) return false;
    }
    ++c.runs;
    Outcome o = Run(s, work);
    if (!StillFails(o, sig)) return false;
    c.scene = s;
    c.outcome = o;
    return true;
  };
  // Ops off, last first, until none can go.
  for (bool again = true; again;) {
    again = false;
    for (size_t i = c.scene.ops.size(); i-- > 0;) {
      if (c.scene.ops.size() == 1) break;
      Scene s = c.scene;
      s.ops.erase(s.ops.begin() + long(i));
      if (attempt(s)) again = true;
    }
  }
  // The frame plainer: a lower scale, no widescreen, a 32-bit frame, no render target.
  for (uint32_t sc : {1u, 2u, 3u}) {
    if (sc >= c.scene.scale) break;
    Scene s = c.scene;
    s.scale = sc;
    if (attempt(s)) break;
  }
  auto plain = [&](auto&& edit) {
    Scene s = c.scene;
    if (edit(s)) attempt(s);
  };
  plain([](Scene& s) { return s.wide ? (s.wide = false, true) : false; });
  plain([](Scene& s) { return s.psm != 0 ? (s.psm = 0, true) : false; });
  plain([](Scene& s) { return s.rt ? (s.rt = false, true) : false; });
  // Each draw's state plainer, one field at a time.
  const Op d;
  for (size_t i = 0; i < c.scene.ops.size(); ++i) {
    if (c.scene.ops[i].native) continue;
    auto field = [&](auto&& edit) {
      Scene s = c.scene;
      if (edit(s.ops[i])) attempt(s);
    };
    field([&](Op& o) { return o.fbmsk ? (o.fbmsk = 0, true) : false; });
    field([&](Op& o) { return o.test != kAlways ? (o.test = kAlways, true) : false; });
    field([&](Op& o) { return (o.prim & 0x20) ? (o.prim &= ~0x20u, true) : false; });
    field([&](Op& o) { return o.pabe ? (o.pabe = 0, true) : false; });
    field([&](Op& o) { return o.fba ? (o.fba = 0, true) : false; });
    field([&](Op& o) { return o.dthe ? (o.dthe = 0, o.dimx = 0, true) : false; });
    field([&](Op& o) { return o.colclamp != 1 ? (o.colclamp = 1, true) : false; });
    field([&](Op& o) { return o.scissor != kFullScissor ? (o.scissor = kFullScissor, true) : false; });
    field([&](Op& o) { return o.tex1 ? (o.tex1 = 0, true) : false; });
    field([&](Op& o) { return (o.clamp & 15) != 5 ? (o.clamp = 5, true) : false; });
    field([&](Op& o) { return o.texa != d.texa ? (o.texa = d.texa, true) : false; });
    field([&](Op& o) { return o.zmsk != 1 ? (o.zmsk = 1, true) : false; });
    field([&](Op& o) { return (o.prim & 0x40) ? (o.prim &= ~0x40u, true) : false; });
    field([&](Op& o) { return o.scanmsk ? (o.scanmsk = 0, true) : false; });
    // Texture coordinates from whole texels.
    field([&](Op& o) {
      if (!(o.prim & 0x10) || !(o.prim & 0x100)) return false;
      bool any = false;
      for (Vert& v : o.v) any |= (v.u & 15) || (v.v & 15), v.u &= ~15, v.v &= ~15;
      return any;
    });
    field([&](Op& o) {
      if (!o.xyoff) return false;
      const int32_t ox = int32_t(o.xyoff & 0xFFFF), oy = int32_t((o.xyoff >> 32) & 0xFFFF);
      for (Vert& v : o.v) v.x -= ox, v.y -= oy;
      o.xyoff = 0;
      return true;
    });
  }
  return c;
}

// ---------------------------------------------------------------------------------------

std::string Describe(const Outcome& o) {
  if (!o.ran) return "error: " + o.error;
  std::string s;
  const size_t n[3] = {o.live, o.replay, o.samples};
  for (int i = 0; i < 3; ++i)
    if (n[i])
      s += (s.empty() ? "" : ", ") + std::string(kCheckName[i]) + " " + std::to_string(n[i]) + " (up to " +
           std::to_string(o.largest[i]) + ")";
  if (s.empty()) s = "pass";
  if (!o.post.empty()) s += " [post: " + o.post + "]";
  if (!o.first.empty()) s += "; first " + o.first;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t scenes = 300, jobs = 3, minimise = 40, budget = 40;
  uint64_t seed = 1;
  std::string out = "/tmp/qvn-fx-diff";
  std::vector<std::string> files;
  const char kUsage[] =
      "usage: qvn-fx-diff [--scenes=N] [--seed=S] [--jobs=J] [--minimise=N] [--budget=R] [--out=DIR]\n"
      "                   [--scene=FILE ...] [--scales=LIST] [--wide=0|1] [--gpu=PATH] [--plain] [--flat]\n"
      "                   [--verbose] [--help]\n";
  auto parse = [&]() -> qvnbenchtool::CommandLine {
    using namespace qvnbenchtool;
    for (int i = 1; i < argc; ++i) {
      const char* a = argv[i];
      auto val = [&](const char* name) { return OptionValue(a, name); };
      if (IsHelp(a)) {
        return Help();
      } else if (const char* v = val("--scenes")) {
        if (!Whole<uint32_t>(v, 1, 1000000, &scenes)) return Wrong("--scenes", v, "a whole number from 1 to 1000000");
      } else if (const char* v = val("--seed")) {
        if (!Whole<uint64_t>(v, 0, UINT64_MAX, &seed)) return Wrong("--seed", v, "a whole number of 64 bits");
      } else if (const char* v = val("--jobs")) {
        if (!Whole<uint32_t>(v, 1, 256, &jobs)) return Wrong("--jobs", v, "a whole number from 1 to 256");
      } else if (const char* v = val("--minimise")) {
        if (!Whole<uint32_t>(v, 0, 1000000, &minimise)) return Wrong("--minimise", v, "a whole number from 0 to 1000000");
      } else if (const char* v = val("--budget")) {
        if (!Whole<uint32_t>(v, 0, 1000000, &budget)) return Wrong("--budget", v, "a whole number from 0 to 1000000");
      } else if (const char* v = val("--out")) {
        if (!*v) return Wrong("--out", v, "a folder");
        out = v;
      } else if (const char* v = val("--scene")) {
        if (!*v) return Wrong("--scene", v, "a scene file");
        files.push_back(v);
      } else if (const char* v = val("--gpu")) {
        g_gpu = v;
      } else if (const char* v = val("--wide")) {
        bool wide = false;
        if (!Flag(v, &wide)) return Wrong("--wide", v, "0 or 1");
        g_wide = wide;
      } else if (const char* v = val("--scales")) {
        if (!WholeList<uint32_t>(v, 1, 8, &g_scales))
          return Wrong("--scales", v, "internal scales from 1 to 8 separated by commas");
      } else if (std::strcmp(a, "--flat") == 0) {
        g_flat = true;
      } else if (std::strcmp(a, "--verbose") == 0) {
        g_verbose = true;
      } else if (std::strcmp(a, "--plain") == 0) {
        g_plain = true;
      } else {
        return Unknown(a);
      }
    }
    return {};
  };
  if (const int code = qvnbenchtool::Answer("qvn-fx-diff", kUsage, parse()); code >= 0) return code;
  fs::create_directories(out);
  std::vector<Scene> list;
  if (!files.empty()) {
    for (const std::string& f : files) {
      std::ifstream in(f);
      std::stringstream ss;
      ss << in.rdbuf();
      Scene s;
      if (!Read(ss.str(), &s)) {
        std::fprintf(stderr, "qvn-fx-diff: cannot read the scene %s\n", f.c_str());
        return 2;
      }
      s.id = list.size();
      list.push_back(s);
    }
  } else {
    for (uint32_t i = 0; i < scenes; ++i) {
      bool gouraud = false;
      list.push_back(Generate(seed, i, &gouraud));
    }
  }
  std::mutex mu;
  std::atomic<size_t> next{0};
  std::atomic<uint32_t> cut{0};
  std::vector<Outcome> results(list.size());
  std::vector<Cut> cuts(list.size());
  std::vector<bool> has_cut(list.size(), false);
  FILE* report = std::fopen((out + "/report.txt").c_str(), "w");
  auto work = [&](uint32_t j) {
    const std::string dir = out + "/work" + std::to_string(j);
    for (size_t i; (i = next++) < list.size();) {
      const Scene& s = list[i];
      Outcome o = Run(s, dir);
      results[i] = o;
      {
        std::lock_guard<std::mutex> l(mu);
        std::printf("scene %zu (scale %u%s, %zu ops): %s\n", i, s.scale, s.wide ? " wide" : "", s.ops.size(),
                    Describe(o).c_str());
        std::fflush(stdout);
      }
      if (!o.ran || !o.Signature()) continue;
      {
        std::ofstream f(out + "/scene_" + std::to_string(i) + ".txt");
        f << "# " << Describe(o) << "\n" << Write(s);
      }
      if (cut++ >= minimise) continue;
      Cut c = Minimise(s, o, dir, int(budget));
      {
        std::ofstream f(out + "/scene_" + std::to_string(i) + "_min.txt");
        f << "# " << Describe(c.outcome) << " (" << c.runs << " runs to cut down)\n";
        const std::string notes = Notes(c.scene);
        if (!notes.empty()) f << "# holds: " << notes << "\n";
        f << Write(c.scene);
      }
      std::lock_guard<std::mutex> l(mu);
      cuts[i] = c;
      has_cut[i] = true;
      std::printf("scene %zu cut down to %zu ops in %d runs: %s\n# holds: %s\n%s", i, c.scene.ops.size(), c.runs,
                  Describe(c.outcome).c_str(), Notes(c.scene).c_str(), Write(c.scene).c_str());
      std::fflush(stdout);
    }
  };
  std::vector<std::thread> pool;
  for (uint32_t j = 0; j < jobs; ++j) pool.emplace_back(work, j);
  for (std::thread& t : pool) t.join();

  size_t pass = 0, fail = 0, err = 0, post = 0, notrep = 0;
  std::map<std::string, size_t> reasons;
  for (const Outcome& o : results) {
    if (!o.ran) {
      ++err;
      continue;
    }
    (o.Signature() ? fail : pass)++;
    if (o.post == "replayed") ++post;
    else if (!o.post.empty()) ++notrep, ++reasons[o.post];
  }
  std::fprintf(report, "%zu scenes (seed %" PRIu64 "): %zu pass, %zu fail, %zu errors; %zu with a replayed post phase, "
               "%zu not replayable\n", list.size(), seed, pass, fail, err, post, notrep);
  for (const auto& [r, n] : reasons) std::fprintf(report, "  not replayable (%s): %zu\n", r.c_str(), n);
  for (size_t i = 0; i < list.size(); ++i) {
    if (!results[i].ran) std::fprintf(report, "scene %zu: %s\n", i, Describe(results[i]).c_str());
    if (!results[i].ran || !results[i].Signature()) continue;
    std::fprintf(report, "\nscene %zu: %s\n", i, Describe(results[i]).c_str());
    if (has_cut[i])
      std::fprintf(report, "cut down (%d runs): %s\n# holds: %s\n%s", cuts[i].runs, Describe(cuts[i].outcome).c_str(),
                   Notes(cuts[i].scene).c_str(), Write(cuts[i].scene).c_str());
  }
  std::fclose(report);
  std::printf("%zu scenes: %zu pass, %zu fail, %zu errors (report: %s/report.txt)\n", list.size(), pass, fail, err,
              out.c_str());
  return fail || err ? 1 : 0;
}

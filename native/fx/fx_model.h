// The effects program's push constants and the GS set-up of a record it reads, and a CPU
// model of the program that follows shaders/fx.comp step by step: the same integer
// coverage and float operations in the same order, and the GS's per-fragment rules from
// platform/gs/gs_pixel.h. Tests hold the program to it; nothing in the running system calls
// the model.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "native/fx/records.h"
#include "platform/gs/gs_pixel.h"

namespace qvnfx {

// The program's 48 bytes of push constants (words 0-7 signed, 8-11 unsigned).
struct FxPush {
  int32_t mode = 0;  // >= 0 one primitive, -3 tile lists, -1 circuit merge
  int32_t scale = 1;
  int32_t w = 0, h = 0;    // 1x frame size (the merge: the picture's width with margins)
  int32_t ox = 0, oy = 0;  // dispatch origin; for tile lists: first header, header count
  int32_t margin = 0;
  int32_t pad = 0;
  uint32_t pmode = 0, bgcolor = 0;
  uint32_t zmax = 0;
  uint32_t pad2 = 0;
};
static_assert(sizeof(FxPush) == 48);

// Z maximum of a depth format (ZBUF PSM low bits).
inline uint32_t ZMax(uint32_t zpsm) { return zpsm == 0 ? 0xFFFFFFFFu : zpsm == 1 ? 0xFFFFFFu : 0xFFFFu; }

// The GS's set-up of a record, which the program reads (binding 5, record i's at word
// kSetupWords * i) so that it shades and samples each GS pixel with the GS's own values
// (native/fx/setup.cpp). A triangle: words 0-1 its reference pixel (the first row's left
// end of its box); 2-13 the fixed-point planes of R, G, B and A, 14-16 of fog (value there,
// steps right and down, 16 fraction bits), with IIP; 17-22 those of U and V (in sixteenths
// of a texel) with FST, else 17-25 the float planes of S, T and Q. A sprite: per axis (U at
// 0, V at 5) its box's first pixel, then the coordinate there and its step per pixel in
// sixteenths of a texel, in 32.32 fixed point (low word first).
constexpr uint32_t kSetupWords = 28;
// Whether the program reads a set-up for the record: a textured one, or a Gouraud-shaded
// triangle.
bool NeedsSetUp(const GpuPrim& p);
// The record's set-up into out (kSetupWords words; zeros when it needs none).
void PrimSetUp(const GpuPrim& p, uint32_t* out);

namespace model {

struct Image {  // row-major words (RGBA8 with R low, or depth)
  uint32_t* px = nullptr;
  int32_t w = 0, h = 0;
};
struct Texture {
  const uint32_t* px = nullptr;
  int32_t w = 0, h = 0;
};

namespace detail {

inline float Word(const GpuPrim& p, uint32_t k) {
  float f;
  std::memcpy(&f, reinterpret_cast<const uint8_t*>(&p) + 4 * k, 4);
  return f;
}
inline uint32_t U(const GpuPrim& p, uint32_t k) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&p) + 4 * k, 4);
  return v;
}
inline int64_t Cross(int32_t a, int32_t b, int32_t c, int32_t d) { return int64_t{a} * b - int64_t{c} * d; }
inline float Float64(int64_t v) {
  const bool neg = v < 0;
  const uint64_t a = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const float r = static_cast<float>(static_cast<uint32_t>(a >> 32)) * 4294967296.0f +
                  static_cast<float>(static_cast<uint32_t>(a));
  return neg ? -r : r;
}
inline int32_t FloorDiv(int32_t a, int32_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
inline int32_t FloorMod(int32_t a, int32_t b) { return a - FloorDiv(a, b) * b; }
// The wrap at f output pixels per texel; at f = 1 exactly the GS's.
inline int32_t Wrap(int32_t c, uint32_t mode, int32_t size, int32_t mn, int32_t mx, int32_t f) {
  if (f == 1) return static_cast<int32_t>(qvngs::pixel::Wrap(c, mode, static_cast<uint32_t>(size),
                                                                  static_cast<uint32_t>(mn), static_cast<uint32_t>(mx)));
  if (mode == 0) return FloorMod(c, size * f);
  if (mode == 1) return std::clamp(c, 0, size * f - 1);
  if (mode == 2) return std::min(std::max(c, mn * f), (mx + 1) * f - 1);
  return ((FloorDiv(c, f) & mn) | mx) * f + FloorMod(c, f);
}
inline float Bounded(float v, float lo, float hi) { return std::isnan(v) ? lo : std::min(std::max(v, lo), hi); }
// A frame read's texel as the GS reads the frame in TEX0's format (0 as stored, 1 24-bit,
// 2 16-bit); texa: TA0 bits 0-7, AEM bit 15, TA1 bits 16-23.
inline uint32_t ReadFormat(uint32_t psm) { return psm == 1 ? 1 : (psm == 2 || psm == 10) ? 2 : 0; }
inline uint32_t AsRead(uint32_t t, uint32_t fmt, uint32_t texa) {
  if (fmt == 0) return t;
  if (fmt == 2) t &= 0x80F8F8F8u;
  const uint32_t a0 = (texa & 0x8000) && (t & 0xFFFFFF) == 0 ? 0 : texa & 255;
  const uint32_t a = fmt == 2 && (t & 0x80000000u) ? (texa >> 16) & 255 : a0;
  return (t & 0xFFFFFF) | a << 24;
}
// The read copy's index of a point-sampled frame read at scale s (shaders/fx.comp).
inline int32_t Within(float u, int32_t t, float gx, float gy, int32_t ox, int32_t oy, int32_t s) {
  const float r = std::fabs(gx) + std::fabs(gy);
  const float lo = (std::min(gx, 0.0f) + std::min(gy, 0.0f)) * static_cast<float>(s - 1);
  const float d = gx * static_cast<float>(ox) + gy * static_cast<float>(oy) - lo;
  float q;
  if (!(r < 1.0f - 1.0f / 64.0f)) {
    q = d / r + 0.5f;
  } else {
    const float w = r * static_cast<float>(s - 1);
    const float at = static_cast<float>(s) * (u - static_cast<float>(t)) + lo;
    q = Bounded(at, 0.0f, static_cast<float>(s) - w - 1.0f / 64.0f) + d;
  }
  return s * t + std::clamp(static_cast<int32_t>(std::floor(Bounded(q, 0.0f, static_cast<float>(s)))), 0, s - 1);
}
inline int32_t Sixteenths(float c) {
  const float b = std::isnan(c) ? 0.0f : std::min(std::max(c, -1.0e7f), 1.0e7f);
  const float s = b * 16.0f;
  return static_cast<int32_t>(std::floor(s));
}
inline uint32_t Pack(int32_t r, int32_t g, int32_t b, int32_t a) {
  return static_cast<uint32_t>(r) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(a) << 24;
}

}  // namespace detail

// The program's reads of a record's set-up (shaders/fx.comp).
struct SetUp {
  const uint32_t* w;
  uint32_t U(uint32_t k) const { return w[k]; }
  int32_t I(uint32_t k) const { return static_cast<int32_t>(w[k]); }
  float F(uint32_t k) const {
    float f;
    std::memcpy(&f, &w[k], 4);
    return f;
  }
  int32_t PlaneAt(uint32_t o, int32_t dx, int32_t dy) const {
    return static_cast<int32_t>(U(o) + U(o + 1) * static_cast<uint32_t>(dx) + U(o + 2) * static_cast<uint32_t>(dy));
  }
  float PlaneAtF(uint32_t o, float dx, float dy) const {
    return static_cast<float>(I(o)) + static_cast<float>(I(o + 1)) * dx + static_cast<float>(I(o + 2)) * dy;
  }
  float FloatAt(uint32_t o, float dx, float dy) const {
    const float a = F(o) + F(o + 2) * dy;
    return a + F(o + 1) * dx;
  }
  // Whole sixteenths and the fraction (of 2^32).
  void SpriteAxis(uint32_t o, int32_t k, uint32_t* whole, uint32_t* frac) const {
    const int32_t i = k - I(o);
    const uint64_t step = uint64_t{U(o + 4)} << 32 | U(o + 3), base = uint64_t{U(o + 2)} << 32 | U(o + 1);
    const uint64_t v = base + step * static_cast<uint64_t>(static_cast<int64_t>(i)) + 2048;
    *whole = static_cast<uint32_t>(v >> 32);
    *frac = static_cast<uint32_t>(v);
  }
  float SpriteStepF(uint32_t o) const {
    return static_cast<float>(I(o + 4)) + static_cast<float>(U(o + 3)) * (1.0f / 4294967296.0f);
  }
  float SpriteAxisF(uint32_t o, float k) const {
    const float base = static_cast<float>(I(o + 2)) + static_cast<float>(U(o + 1)) * (1.0f / 4294967296.0f);
    return base + SpriteStepF(o) * (k - static_cast<float>(I(o)));
  }
};

// floor(n / d) for d > 0 as the program works it out.
inline int32_t DivSmall(int64_t n, int32_t d) {
  const int32_t q = static_cast<int32_t>(std::floor(detail::Float64(n) / static_cast<float>(d)));
  const int64_t r = n - int64_t{q} * d;
  if (r < 0) return q - 1;
  return r >= d ? q + 1 : q;
}

// The first pixel the GS draws on row ky of triangle (vx, vy) whose box starts at x0.
inline int32_t RowStart(const int32_t* vx, const int32_t* vy, bool neg, int32_t kx, int32_t ky, int32_t x0) {
  const int o[3] = {0, neg ? 2 : 1, neg ? 1 : 2};
  int32_t lo = x0;
  for (int i = 0; i < 3; ++i) {
    const int a = o[i], b = o[(i + 1) % 3];
    const int32_t dx = vx[b] - vx[a], dy = vy[b] - vy[a];
    if (dy >= 0) continue;
    const int64_t e = detail::Cross(dx, 16 * ky - vy[a], dy, 16 * kx - vx[a]);
    lo = std::max(lo, kx - DivSmall(e, -16 * dy));
  }
  return lo;
}

inline int32_t SixteenthsQ(float v) {
  float x = v * 16.0f;
  x = std::isnan(x) ? 0.0f : std::min(std::max(x, -1.6e8f), 1.6e8f);
  return static_cast<int32_t>(std::floor(x));
}

// Draws primitive p (its set-up at setups + kSetupWords p) at output pixel (X, Y) of the
// pictures.
inline void Draw(const GpuPrim* prims, const uint32_t* setups, uint32_t p, int32_t X, int32_t Y, uint32_t zmax,
                 const FxPush& pc, Image& colour, Image& depth, const Texture& tex) {
  using namespace detail;
  namespace px = qvngs::pixel;
  const GpuPrim& r = prims[p];
  const SetUp su{setups + size_t{kSetupWords} * p};
  const int32_t s = pc.scale, m = pc.margin;
  const uint32_t kind = r.kind, prim = r.prim, source = r.source;
  const uint32_t tex0hi = static_cast<uint32_t>(r.tex0 >> 32);
  const uint32_t clo = static_cast<uint32_t>(r.clamp), chi = static_cast<uint32_t>(r.clamp >> 32);
  const uint32_t tex1 = r.tex1, alpha = U(r, 45), fix = U(r, 46) & 255, test = r.test;
  const int32_t sc[4] = {static_cast<int32_t>(r.scissor[0]), static_cast<int32_t>(r.scissor[1]),
                         static_cast<int32_t>(r.scissor[2]), static_cast<int32_t>(r.scissor[3])};
  const int32_t tw = static_cast<int32_t>(r.tex_w), th = static_cast<int32_t>(r.tex_h);
  const bool fst = prim & 0x100, mmag = tex1 & 0x20;

  const int32_t P32x = 16 * (2 * X + 1 - s - 2 * s * m), P32y = 16 * (2 * Y + 1 - s);
  const int32_t kx = X / s - m, ky = Y / s;  // the GS pixel of the sample
  if (kx < sc[0] || kx > sc[2] || ky < sc[1] || ky > sc[3]) return;
  const uint32_t scan = (r.flags >> 6) & 3;
  if (scan >= 2 && static_cast<uint32_t>(ky & 1) == (scan & 1)) return;
  const bool textured = (prim & 0x10) && source != 0;
  // Texture coordinates at the GS pixel in sixteenths (t16), or at the sample as floats (uv).
  const bool exact = s == 1 || !mmag;
  const bool spread = s > 1 && source == 2 && !mmag && textured;
  const int32_t S32x = mmag ? P32x : 32 * s * kx, S32y = mmag ? P32y : 32 * s * ky;
  const float Sx = static_cast<float>(S32x) / static_cast<float>(32 * s);
  const float Sy = static_cast<float>(S32y) / static_cast<float>(32 * s);
  const float Px = static_cast<float>(P32x) / static_cast<float>(32 * s);
  const float Py = static_cast<float>(P32y) / static_cast<float>(32 * s);

  int32_t c[4], fogi;
  int32_t t16x = 0, t16y = 0;
  float u = 0, v = 0;
  float g[4] = {0, 0, 0, 0};  // U along x, y; V along x, y (per pixel)
  uint32_t z;
  if (kind == 6) {
    const float ax = r.v[0].x, ay = r.v[0].y, ex = r.v[1].x, ey = r.v[1].y;
    if (static_cast<float>(kx) < std::min(ax, ex) || static_cast<float>(kx) >= std::max(ax, ex) ||
        static_cast<float>(ky) < std::min(ay, ey) || static_cast<float>(ky) >= std::max(ay, ey))
      return;
    for (int i = 0; i < 4; ++i) c[i] = static_cast<int32_t>(std::min(std::max(r.rgba[1][i], 0.0f), 255.0f));
    fogi = static_cast<int32_t>(std::min(std::max(r.fog[1], 0.0f), 255.0f));
    z = r.z[1];
    if (textured) {
      if (exact) {
        uint32_t wx, fx, wy, fy;
        su.SpriteAxis(0, kx, &wx, &fx);
        su.SpriteAxis(5, ky, &wy, &fy);
        t16x = static_cast<int32_t>(wx), t16y = static_cast<int32_t>(wy);
        if (spread) {
          u = (static_cast<float>(t16x) + static_cast<float>(fx) * (1.0f / 4294967296.0f)) / 16.0f;
          v = (static_cast<float>(t16y) + static_cast<float>(fy) * (1.0f / 4294967296.0f)) / 16.0f;
          g[0] = su.SpriteStepF(0) / 16.0f, g[3] = su.SpriteStepF(5) / 16.0f;
        }
      } else {
        u = su.SpriteAxisF(0, Sx) / 16.0f;
        v = su.SpriteAxisF(5, Sy) / 16.0f;
      }
    }
  } else if (kind == 3) {
    int32_t vx[3], vy[3];
    for (int i = 0; i < 3; ++i) {
      vx[i] = static_cast<int32_t>(r.v[i].x * 16.0f);
      vy[i] = static_cast<int32_t>(r.v[i].y * 16.0f);
    }
    const int64_t area = Cross(vx[1] - vx[0], vy[2] - vy[0], vy[1] - vy[0], vx[2] - vx[0]);
    if (area == 0) return;
    const bool neg = area < 0;
    // Coverage at the output pixel's upper-left corner; depth by P.
    const int32_t C32x = P32x + (16 * s - 16), C32y = P32y + (16 * s - 16);
    int64_t eP[3];
    for (int i = 0; i < 3; ++i) {
      const int j = (i + 1) % 3;
      const int32_t dx = vx[j] - vx[i], dy = vy[j] - vy[i];
      const int32_t ax = vx[i] * 2 * s, ay = vy[i] * 2 * s;
      eP[i] = neg ? Cross(dy, P32x - ax, dx, P32y - ay) : Cross(dx, P32y - ay, dy, P32x - ax);
      const int32_t odx = neg ? -dx : dx, ody = neg ? -dy : dy;
      const bool topleft = ody < 0 || (ody == 0 && odx > 0);
      const int64_t eC = neg ? Cross(dy, C32x - ax, dx, C32y - ay) : Cross(dx, C32y - ay, dy, C32x - ax);
      if (eC < 0 || (eC == 0 && !topleft)) return;
    }
    const uint32_t z0 = r.z[0], z1 = r.z[1], z2 = r.z[2];
    if (z0 == z1 && z1 == z2) {
      z = z0;
    } else {
      const float den = std::fabs(Float64(area)) * static_cast<float>(2 * s);
      const float wP[3] = {Float64(eP[1]) / den, Float64(eP[2]) / den, Float64(eP[0]) / den};
      const float d1 = z1 >= z0 ? static_cast<float>(z1 - z0) : -static_cast<float>(z0 - z1);
      const float d2 = z2 >= z0 ? static_cast<float>(z2 - z0) : -static_cast<float>(z0 - z2);
      const float dz = wP[1] * d1 + wP[2] * d2;
      const float fz = std::floor(dz);
      if (fz >= 0.0f) {
        const float room = static_cast<float>(0xFFFFFFFFu - z0);
        z = fz >= room ? 0xFFFFFFFFu : z0 + static_cast<uint32_t>(fz);
      } else {
        z = -fz >= static_cast<float>(z0) ? 0u : z0 - static_cast<uint32_t>(-fz);
      }
    }
    const int32_t rx = su.I(0), ry = su.I(1);
    auto plane = [&](uint32_t o) {
      return s == 1 ? su.PlaneAt(o, kx - rx, ky - ry) >> 16
                    : static_cast<int32_t>(std::floor(su.PlaneAtF(o, Px - static_cast<float>(rx),
                                                                  Py - static_cast<float>(ry)) /
                                                      65536.0f));
    };
    if (prim & 8) {
      for (int i = 0; i < 4; ++i) c[i] = std::clamp(plane(2 + 3 * uint32_t(i)), 0, 255);
      fogi = std::clamp(plane(14), 0, 255);
    } else {
      for (int i = 0; i < 4; ++i) c[i] = static_cast<int32_t>(std::min(std::max(r.rgba[2][i], 0.0f), 255.0f));
      fogi = static_cast<int32_t>(std::min(std::max(r.fog[2], 0.0f), 255.0f));
    }
    const float dSx = Sx - static_cast<float>(rx), dSy = Sy - static_cast<float>(ry);
    if (textured && fst) {
      if (exact) {
        const int32_t fu = su.PlaneAt(17, kx - rx, ky - ry), fv = su.PlaneAt(20, kx - rx, ky - ry);
        t16x = fu >> 16, t16y = fv >> 16;
        if (spread) {
          u = static_cast<float>(fu) / 1048576.0f, v = static_cast<float>(fv) / 1048576.0f;
          g[0] = static_cast<float>(su.I(18)) / 1048576.0f, g[1] = static_cast<float>(su.I(19)) / 1048576.0f;
          g[2] = static_cast<float>(su.I(21)) / 1048576.0f, g[3] = static_cast<float>(su.I(22)) / 1048576.0f;
        }
      } else {
        u = su.PlaneAtF(17, dSx, dSy) / 1048576.0f;
        v = su.PlaneAtF(20, dSx, dSy) / 1048576.0f;
      }
    } else if (textured) {
      float S, T, Q;
      if (exact) {
        const int32_t lo = RowStart(vx, vy, neg, kx, ky, rx);
        const float dx = static_cast<float>(lo - rx), dy = static_cast<float>(ky - ry);
        const float i = static_cast<float>(kx - lo);
        S = su.FloatAt(17, dx, dy) + su.F(18) * i;
        T = su.FloatAt(20, dx, dy) + su.F(21) * i;
        Q = su.FloatAt(23, dx, dy) + su.F(24) * i;
      } else {
        S = su.FloatAt(17, dSx, dSy), T = su.FloatAt(20, dSx, dSy), Q = su.FloatAt(23, dSx, dSy);
      }
      const float sq = S / Q, tq = T / Q;
      u = sq * static_cast<float>(tw);
      v = tq * static_cast<float>(th);
      t16x = SixteenthsQ(u), t16y = SixteenthsQ(v);
      if (spread) {
        const float gqx = su.F(24), gqy = su.F(25);
        g[0] = (su.F(18) - sq * gqx) / Q * static_cast<float>(tw);
        g[1] = (su.F(19) - sq * gqy) / Q * static_cast<float>(tw);
        g[2] = (su.F(21) - tq * gqx) / Q * static_cast<float>(th);
        g[3] = (su.F(22) - tq * gqy) / Q * static_cast<float>(th);
      }
    }
  } else {
    return;
  }
  z = std::min(z, zmax);

  if (textured) {
    const int32_t f = source == 2 ? s : 1;
    const uint32_t wms = clo & 3, wmt = (clo >> 2) & 3;
    const int32_t minu = (clo >> 4) & 1023, maxu = (clo >> 14) & 1023;
    const int32_t minv = ((clo >> 24) | (chi << 8)) & 1023, maxv = (chi >> 2) & 1023;
    int32_t limx = source == 2 ? tw * s : tw, limy = source == 2 ? th * s : th;
    const bool margins = source == 2 && m > 0, wide = margins && sc[0] < 0 && (kx < 0 || kx >= pc.w);
    if (margins) limx = s * (pc.w + 2 * m);
    limx = std::min(limx, tex.w) - 1;
    limy = std::min(limy, tex.h) - 1;
    int32_t i0x, i0y, wx = 0, wy = 0;
    if (mmag) {
      const int32_t cu = exact ? t16x : Sixteenths(u * static_cast<float>(f));
      const int32_t cv = exact ? t16y : Sixteenths(v * static_cast<float>(f));
      i0x = (cu - 8) >> 4, i0y = (cv - 8) >> 4;
      wx = (cu - 8) & 15, wy = (cv - 8) & 15;
    } else {
      i0x = t16x >> 4, i0y = t16y >> 4;
      if (spread) {
        const int32_t ox = X - s * (X / s), oy = Y - s * (Y / s);
        i0x = Within(u, i0x, g[0], g[1], ox, oy, s);
        i0y = Within(v, i0y, g[2], g[3], ox, oy, s);
      }
    }
    int32_t i1x = i0x + 1, i1y = i0y + 1;
    if (wide) {
      i0x += m * s, i1x += m * s;
    } else {
      i0x = Wrap(i0x, wms, tw, minu, maxu, f);
      i1x = Wrap(i1x, wms, tw, minu, maxu, f);
      if (margins) i0x += m * s, i1x += m * s;
    }
    i0y = Wrap(i0y, wmt, th, minv, maxv, f);
    i1y = Wrap(i1y, wmt, th, minv, maxv, f);
    const int32_t mx = std::max(limx, 0), my = std::max(limy, 0);
    i0x = std::clamp(i0x, 0, mx), i1x = std::clamp(i1x, 0, mx);
    i0y = std::clamp(i0y, 0, my), i1y = std::clamp(i1y, 0, my);
    const uint32_t rfmt = source == 2 ? ReadFormat(static_cast<uint32_t>(r.tex0 >> 20) & 63) : 0;
    auto texel = [&](int32_t x, int32_t y) {
      return AsRead(tex.px[size_t(y) * size_t(tex.w) + size_t(x)], rfmt, r.texa);
    };
    uint32_t t;
    if (mmag) {
      const uint32_t t00 = texel(i0x, i0y), t10 = texel(i1x, i0y), t01 = texel(i0x, i1y), t11 = texel(i1x, i1y);
      const uint32_t ux = static_cast<uint32_t>(wx), uy = static_cast<uint32_t>(wy);
      t = 0;
      for (int ch = 0; ch < 32; ch += 8) {
        const uint32_t r0 = ((t00 >> ch) & 255) * (16 - ux) + ((t10 >> ch) & 255) * ux;
        const uint32_t r1 = ((t01 >> ch) & 255) * (16 - ux) + ((t11 >> ch) & 255) * ux;
        t |= ((r0 * (16 - uy) + r1 * uy) >> 8) << ch;
      }
    } else {
      t = texel(i0x, i0y);
    }
    px::TexFunc((tex0hi >> 3) & 3, tex0hi & 4, t, c[0], c[1], c[2], c[3]);
  }

  if (prim & 0x20) {
    const uint32_t fc = r.fogcol;
    c[0] = px::Fog(fogi, c[0], fc & 255);
    c[1] = px::Fog(fogi, c[1], (fc >> 8) & 255);
    c[2] = px::Fog(fogi, c[2], (fc >> 16) & 255);
  }

  bool wfb = true, wz = r.zmsk == 0, keepa = false;
  if ((test & 1) && !px::AlphaPass((test >> 1) & 7, static_cast<uint32_t>(c[3]), (test >> 4) & 255)) {
    const uint32_t afail = (test >> 12) & 3;
    if (afail == 0) return;
    if (afail == 1) {
      wz = false;
    } else if (afail == 2) {
      wfb = false;
    } else {
      wz = false;
      keepa = true;
    }
  }

  uint32_t& cw = colour.px[size_t(Y) * size_t(colour.w) + size_t(X)];
  uint32_t& zw = depth.px[size_t(Y) * size_t(depth.w) + size_t(X)];
  const bool f16 = r.flags & 8, f24 = r.flags & 32;
  uint32_t dw = f16 ? (cw & 0x00F8F8F8u) | (cw & 0x80000000u) : cw;
  if (f24) dw = (dw & 0x00FFFFFFu) | 0x80000000u;
  if ((test & 0x4000) && ((dw >> 31) & 1) != ((test >> 15) & 1)) return;
  if (test & 0x10000) {
    const uint32_t ztst = (test >> 17) & 3;
    if (ztst == 0) return;
    if (ztst != 1 && (ztst == 2 ? z < zw : z <= zw)) return;
  }
  const int32_t d[4] = {static_cast<int32_t>(dw & 255), static_cast<int32_t>((dw >> 8) & 255),
                        static_cast<int32_t>((dw >> 16) & 255), static_cast<int32_t>(dw >> 24)};
  bool bounded = false;
  if ((prim & 0x40) && !((r.flags & 2) && c[3] < 128)) {
    const px::Blend bl(alpha & 3, (alpha >> 2) & 3, (alpha >> 4) & 3, (alpha >> 6) & 3, fix);
    const int32_t k = bl.Factor(c[3], d[3]);
    for (int i = 0; i < 3; ++i) c[i] = bl.Channel(c[i], d[i], k);
    bounded = true;
  }
  if (f16 && (r.flags & 16)) {
    const int32_t qx = kx & 3, qy = ky & 3;
    const uint64_t dimx = uint64_t{r.dimx_hi} << 32 | r.dimx_lo;
    const int32_t e = static_cast<int32_t>((dimx >> (16 * qy + 4 * qx)) & 7);
    for (int i = 0; i < 3; ++i) c[i] += e >= 4 ? e - 8 : e;
    bounded = true;
  }
  if (bounded)
    for (int i = 0; i < 3; ++i) c[i] = px::ColClamp(c[i], r.flags & 4);
  c[3] = (c[3] & 255) | ((r.flags & 1) ? 0x80 : 0);
  if (wfb) {
    const uint32_t msk = r.fbmsk | (keepa ? 0xFF000000u : 0u);
    cw = (Pack(c[0], c[1], c[2], c[3]) & ~msk) | (dw & msk);
    if (f16) cw = (cw & 0x00F8F8F8u) | (cw & 0x80000000u);
    if (f24) cw = (cw & 0x00FFFFFFu) | 0x80000000u;
  }
  if (wz) zw = z;
}

// One dispatch of the program over groups_x x groups_y work groups of 8 x 8 (setups: the
// records' set-ups, kSetupWords words each).
inline void Run(const FxPush& pc, const GpuPrim* prims, const uint32_t* setups, const uint32_t (*tiles)[4], uint32_t groups_x,
                uint32_t groups_y, Image& colour, Image& depth, const Texture& tex) {
  const int32_t W = pc.scale * (pc.w + 2 * pc.margin), H = pc.scale * pc.h;
  for (uint32_t gy = 0; gy < groups_y; ++gy) {
    for (uint32_t gx = 0; gx < groups_x; ++gx) {
      for (int32_t ly = 0; ly < 8; ++ly) {
        for (int32_t lx = 0; lx < 8; ++lx) {
          if (pc.mode == -1) {
            const int32_t X = static_cast<int32_t>(gx * 8) + lx, Y = static_cast<int32_t>(gy * 8) + ly;
            if (X >= W || Y >= H) continue;
            const uint32_t pm = pc.pmode, bg = pc.bgcolor;
            if (!((pm & 1) && (pm & 0x82))) continue;
            uint32_t& w = colour.px[size_t(Y) * size_t(colour.w) + size_t(X)];
            const uint32_t va = w >> 24;
            const uint32_t a = (pm & 0x20) ? (pm >> 8) & 255 : std::min(2 * va, 255u);
            uint32_t o = w & 0xFF000000u;
            for (int ch = 0; ch < 24; ch += 8) o |= ((((w >> ch) & 255) * a + ((bg >> ch) & 255) * (255 - a)) / 255) << ch;
            w = o;
          } else if (pc.mode == -3) {
            const uint32_t g = gy * 65535 + gx;
            if (g >= 64u * static_cast<uint32_t>(pc.oy)) continue;
            const uint32_t* hd = tiles[static_cast<uint32_t>(pc.ox) + g / 64];
            const uint32_t q = g % 64;
            const int32_t g0x = static_cast<int32_t>(hd[0] + 8 * (q % 8)), g0y = static_cast<int32_t>(hd[1] + 8 * (q / 8));
            const int32_t X = g0x + lx, Y = g0y + ly;
            if (X >= W || Y >= H) continue;
            for (uint32_t k = 0; k < hd[3]; ++k) {
              const uint32_t* e = tiles[hd[2] + k];
              const int32_t b0x = e[1] & 0xFFFF, b0y = e[1] >> 16, b1x = e[2] & 0xFFFF, b1y = e[2] >> 16;
              if (b0x >= g0x + 8 || b1x <= g0x || b0y >= g0y + 8 || b1y <= g0y) continue;
              Draw(prims, setups, e[0], X, Y, e[3], pc, colour, depth, tex);
            }
          } else {
            const int32_t X = static_cast<int32_t>(gx * 8) + lx + pc.ox, Y = static_cast<int32_t>(gy * 8) + ly + pc.oy;
            if (X >= W || Y >= H) continue;
            Draw(prims, setups, static_cast<uint32_t>(pc.mode), X, Y, pc.zmax, pc, colour, depth, tex);
          }
        }
      }
    }
  }
}

}  // namespace model
}  // namespace qvnfx

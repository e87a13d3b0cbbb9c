// The software GS's drawing: vertex queue, primitive set-up and coverage, and the pixel
// pipeline (texture, texture function, fog, alpha test, destination alpha test, depth
// test, blending, dithering, masks) over the swizzled local memory.
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gs/gs_impl.h"
#include "platform/gs/gs_pixel.h"
#include "platform/gs/gs_setup.h"
#include "platform/gs/gs_span.h"
#include "pool/pool.h"

namespace qvngs {
namespace gsi {

using namespace ps2host::gs;

namespace {

// Offset of sample s of a rate from the pixel, in sixteenths of a pixel: sample 0 on the
// pixel itself; 2x adds the pixel's centre; 4x, 8x and 16x lie on grids of 2 x 2, 4 x 2 and
// 4 x 4 (column s % across, row s / across), which the high-resolution scan-out shows as
// they lie.
inline void SampleOffset(uint32_t rate, uint32_t s, int32_t* ox, int32_t* oy) {
  uint32_t gx = 1, gy = 1;
  switch (rate) {
    case 2: *ox = *oy = s ? 8 : 0; return;
    case 4: gx = 2, gy = 2; break;
    case 8: gx = 4, gy = 2; break;
    case 16: gx = 4, gy = 4; break;
    default: break;
  }
  *ox = static_cast<int32_t>((s % gx) * 16 / gx);
  *oy = static_cast<int32_t>((s / gx) * 16 / gy);
}

// Bits per texel of a texture storage mode.
inline uint32_t TexelBits(uint32_t psm) {
  switch (psm) {
    case PSMCT16: case PSMCT16S: case PSMZ16: case PSMZ16S: return 16;
    case PSMT8: return 8;
    case PSMT4: return 4;
    default: return 32;  // 32- and 24-bit colour and depth, and the modes held in their upper byte
  }
}

inline int64_t FloorDiv(int64_t a, int64_t b) {  // b > 0
  int64_t q = a / b;
  if ((a % b) != 0 && a < 0) --q;
  return q;
}
inline int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

// A float texture coordinate as a bounded value, so that Q = 0 or a NaN never
// overflows an integer conversion.
inline double Bound(double v) {
  if (!(v == v)) return 0.0;
  return std::clamp(v, -1.0e7, 1.0e7);
}

inline uint32_t Expand16(uint32_t v, const DrawState& d) {
  uint32_t rgb = ((v & 0x1F) << 3) | ((v & 0x3E0) << 6) | ((v & 0x7C00) << 9);
  uint32_t a = (v & 0x8000) ? d.ta1 : ((d.aem && (v & 0x7FFF) == 0) ? 0 : d.ta0);
  return rgb | a << 24;
}

inline uint32_t ClutColour(const DrawState& d, const uint16_t* clut, uint32_t index) {
  if (d.clut32) {
    const uint32_t i = index & 255;
    return clut[i] | uint32_t{clut[i + 256]} << 16;
  }
  return Expand16(clut[index & 511], d);
}

using pixel::Wrap;

// floor() for values already bounded by Bound().
inline int32_t FastFloor(double v) {
  const int32_t i = static_cast<int32_t>(v);
  return i - (v < i ? 1 : 0);
}

using pixel::AlphaPass;

// Texel coordinate (in sixteenths) of a bounded float coordinate in texels.
inline int32_t Sixteenths(double v) {
  // floor through truncation of a value made positive (|16 v| stays below 2^28 after Bound)
  return static_cast<int32_t>(static_cast<int64_t>(Bound(v) * 16.0 + 1073741824.0) - 1073741824);
}

template <typename Fetch>
__attribute__((always_inline)) inline void FetchTexels(const DrawState& d, Span& s, Fetch fetch) {
  const int n = s.n;
  if (!d.bilinear) {
    for (int i = 0; i < n; ++i) {
      const uint32_t tx = Wrap(s.u[i] >> 4, d.wms, d.tw, d.minu, d.maxu);
      const uint32_t ty = Wrap(s.v[i] >> 4, d.wmt, d.th, d.minv, d.maxv);
      s.tex[i] = fetch(tx, ty);
    }
    return;
  }
  for (int i = 0; i < n; ++i) {
    const int32_t uu = s.u[i] - 8, vv = s.v[i] - 8;
    const int32_t iu = uu >> 4, iv = vv >> 4;
    const uint32_t wx = static_cast<uint32_t>(uu & 15), wy = static_cast<uint32_t>(vv & 15);
    const uint32_t x0 = Wrap(iu, d.wms, d.tw, d.minu, d.maxu), x1 = Wrap(iu + 1, d.wms, d.tw, d.minu, d.maxu);
    const uint32_t y0 = Wrap(iv, d.wmt, d.th, d.minv, d.maxv), y1 = Wrap(iv + 1, d.wmt, d.th, d.minv, d.maxv);
    const uint32_t t00 = fetch(x0, y0), t10 = fetch(x1, y0), t01 = fetch(x0, y1), t11 = fetch(x1, y1);
    // Two channels per word (red/blue, green/alpha) in 16-bit lanes: 255 * 16 * 16 fits.
    constexpr uint32_t kLo = 0x00FF00FF;
    const uint32_t ix = 16 - wx, iy = 16 - wy;
    const uint32_t rb0 = (t00 & kLo) * ix + (t10 & kLo) * wx, rb1 = (t01 & kLo) * ix + (t11 & kLo) * wx;
    const uint32_t ga0 = ((t00 >> 8) & kLo) * ix + ((t10 >> 8) & kLo) * wx;
    const uint32_t ga1 = ((t01 >> 8) & kLo) * ix + ((t11 >> 8) & kLo) * wx;
    const uint32_t rb = ((rb0 * iy + rb1 * wy) >> 8) & kLo, ga = ((ga0 * iy + ga1 * wy) >> 8) & kLo;
    s.tex[i] = rb | ga << 8;
  }
}

template <typename Addr>
void FetchAll(const DrawState& d, const uint8_t* m, const uint16_t* clut, Span& s, Addr addr) {
  switch (d.tpsm) {
    case PSMCT32:
    case PSMZ32:
      FetchTexels(d, s, [&](uint32_t x, uint32_t y) { return Load32(m, addr(x, y)); });
      break;
    case PSMCT24:
    case PSMZ24:
      FetchTexels(d, s, [&](uint32_t x, uint32_t y) {
        const uint32_t rgb = Load32(m, addr(x, y)) & 0xFFFFFF;
        return rgb | ((d.aem && rgb == 0) ? 0 : d.ta0) << 24;
      });
      break;
    case PSMCT16:
    case PSMCT16S:
    case PSMZ16:
    case PSMZ16S:
      FetchTexels(d, s, [&](uint32_t x, uint32_t y) { return Expand16(Load16(m, addr(x, y)), d); });
      break;
    case PSMT8:
      if (d.clut32) {
        FetchTexels(d, s, [&](uint32_t x, uint32_t y) {
          const uint32_t i = m[addr(x, y)];
          return clut[i] | uint32_t{clut[i + 256]} << 16;
        });
      } else {
        FetchTexels(d, s, [&](uint32_t x, uint32_t y) { return ClutColour(d, clut, m[addr(x, y)]); });
      }
      break;
    case PSMT8H:
      FetchTexels(d, s, [&](uint32_t x, uint32_t y) { return ClutColour(d, clut, m[addr(x, y) + 3]); });
      break;
    case PSMT4:
      FetchTexels(d, s, [&](uint32_t x, uint32_t y) {
        const uint32_t a = addr(x, y);
        const uint8_t b = m[a >> 1];
        return ClutColour(d, clut, d.csa + ((a & 1) ? b >> 4 : b & 15));
      });
      break;
    case PSMT4HL:
      FetchTexels(d, s, [&](uint32_t x, uint32_t y) { return ClutColour(d, clut, d.csa + (m[addr(x, y) + 3] & 15)); });
      break;
    case PSMT4HH:
      FetchTexels(d, s, [&](uint32_t x, uint32_t y) { return ClutColour(d, clut, d.csa + (m[addr(x, y) + 3] >> 4)); });
      break;
    default:
      for (int i = 0; i < s.n; ++i) s.tex[i] = 0;
      break;
  }
}

// Page geometry as constants for the common modes; the generic path for the rest.
// Address of pixel (x, y) for a page geometry known at compile time; row(y) gives the
// address of x along one row with the row's part worked out once.
template <uint32_t WS, uint32_t HS>
struct KAddr {
  const uint16_t* off;
  uint32_t bp, ppr;
  uint32_t operator()(uint32_t x, uint32_t y) const { return SwzAddressK<WS, HS>(off, bp, ppr, x, y); }
  struct Row {
    const uint16_t* ro;
    uint32_t base;
    uint32_t operator()(uint32_t x) const {
      return ((((x >> WS) * 32 + base) << 8) + ro[x & ((1u << WS) - 1)]) & kMemoryMask;
    }
  };
  Row row(uint32_t y) const { return Row{off + ((y & ((1u << HS) - 1)) << WS), (y >> HS) * ppr * 32 + bp}; }
};

struct GenAddr {
  const Swizzle* sw;
  uint32_t bp, ppr;
  uint32_t operator()(uint32_t x, uint32_t y) const { return SwzAddress(*sw, bp, ppr, x, y); }
  struct Row {
    const GenAddr* a;
    uint32_t y;
    uint32_t operator()(uint32_t x) const { return (*a)(x, y); }
  };
  Row row(uint32_t y) const { return Row{this, y}; }
};

// Page geometry as constants for the common modes; the generic path for the rest.
template <typename F>
__attribute__((always_inline)) inline void WithAddress(const Swizzle& sw, uint32_t bp, uint32_t ppr, F f) {
  const uint16_t* off = sw.offsets;
  if (!sw.nibble && sw.width_shift == 6 && sw.height_shift == 5) {
    f(KAddr<6, 5>{off, bp, ppr});
  } else if (!sw.nibble && sw.width_shift == 6 && sw.height_shift == 6) {
    f(KAddr<6, 6>{off, bp, ppr});
  } else if (!sw.nibble && sw.width_shift == 7 && sw.height_shift == 6) {
    f(KAddr<7, 6>{off, bp, ppr});
  } else {
    f(GenAddr{&sw, bp, ppr});
  }
}

// The level of detail of a fragment whose Q is q: (log2(1 / |Q|) << L) + K, or K alone
// (fixed LOD; and with UV coordinates, which have no Q: as Q = 1).
inline float Lod(const DrawState& d, double q) {
  if (d.lcm || d.fst) return static_cast<float>(d.lod_k);
  const double aq = std::fabs(q);
  const double l = aq > 0 ? -std::log2(aq) : 64.0;
  return static_cast<float>(std::clamp(l * (1 << d.lod_l) + d.lod_k, -64.0, 64.0));
}

// Texels of a span whose fragments may use different levels and filters: fragments are
// fetched a level at a time, from that level's texture with coordinates shifted down by
// the level; between two levels the two texels are mixed by the fraction of the LOD.
void FetchMip(const DrawState& d, const uint8_t* m, const uint16_t* clut, Span& s) {
  const int n = s.n;
  uint8_t lvl[kSpan], lin[kSpan], w2[kSpan];  // level, bilinear, weight of level + 1 (of 16)
  uint32_t want = 0;  // bit (level * 2 + bilinear) for every pass needed
  for (int i = 0; i < n; ++i) {
    const float lod = s.lod[i];
    uint32_t level = 0, weight = 0;
    bool linear;
    if (lod <= 0.0f) {
      linear = d.mmag;
    } else {
      linear = d.mmin == 1 || d.mmin == 4 || d.mmin == 5;
      if (d.mmin == 2 || d.mmin == 4) {
        level = static_cast<uint32_t>(std::min<float>(lod + 0.5f, 7.0f));
      } else if (d.mmin == 3 || d.mmin == 5) {
        const float fl = std::floor(std::min(lod, 7.0f));
        level = static_cast<uint32_t>(fl);
        weight = static_cast<uint32_t>((lod - fl) * 16.0f);
      }
    }
    if (level >= d.mxl) level = d.mxl, weight = 0;
    lvl[i] = static_cast<uint8_t>(level);
    lin[i] = linear;
    w2[i] = static_cast<uint8_t>(weight);
    want |= 1u << (level * 2 + linear);
    if (weight) want |= 1u << ((level + 1) * 2 + linear);
  }
  uint32_t out[kSpan] = {};
  Span part;
  for (uint32_t key = 0; key < 16; ++key) {
    if (!(want & (1u << key))) continue;
    const uint32_t level = key / 2;
    const bool linear = key & 1;
    DrawState ld = d;
    const DrawState::Level& L = d.lv[level];
    ld.tbp = L.tbp, ld.tppr = L.tppr, ld.tw = L.tw, ld.th = L.th;
    ld.bilinear = linear;
    if (ld.wms == 2) ld.minu >>= level, ld.maxu >>= level;
    if (ld.wmt == 2) ld.minv >>= level, ld.maxv >>= level;
    // Fragments that use this level as their first (k = 0) or second (k = 1) one.
    int idx[kSpan], which[kSpan];
    part.n = 0;
    for (int i = 0; i < n; ++i) {
      if (lin[i] != linear) continue;
      int k = -1;
      if (lvl[i] == level) k = 0;
      else if (w2[i] && lvl[i] + 1u == level) k = 1;
      if (k < 0) continue;
      idx[part.n] = i;
      which[part.n] = k;
      part.u[part.n] = s.u[i] >> level;
      part.v[part.n] = s.v[i] >> level;
      ++part.n;
    }
    WithAddress(*ld.tsw, ld.tbp, ld.tppr, [&](auto addr) { FetchAll(ld, m, clut, part, addr); });
    for (int j = 0; j < part.n; ++j) {
      const int i = idx[j];
      const uint32_t t = part.tex[j];
      const uint32_t w = which[j] ? w2[i] : 16u - w2[i];
      if (w == 16) {
        out[i] = t;
        continue;
      }
      // Mixed per channel in 16ths, two channels a word (8 bits of room above each).
      constexpr uint32_t kLo = 0x00FF00FF;
      const uint32_t rb = ((t & kLo) * w) >> 4 & kLo, ga = (((t >> 8) & kLo) * w) >> 4 & kLo;
      out[i] += rb | ga << 8;
    }
  }
  std::memcpy(s.tex, out, sizeof(uint32_t) * static_cast<size_t>(n));
}

}  // namespace

void TexelsScalar(const DrawState& d, const uint8_t* m, const uint16_t* clut, Span& s) {
  if (d.lod_needed) {
    FetchMip(d, m, clut, s);
  } else {
    WithAddress(*d.tsw, d.tbp, d.tppr, [&](auto addr) { FetchAll(d, m, clut, s, addr); });
  }
}

namespace {

void Texture(const DrawState& d, const uint8_t* m, const uint16_t* clut, Span& s) {
  TexelsScalar(d, m, clut, s);
  const int n = s.n;
  switch (d.tfx) {
    case 0:  // modulate
      for (int i = 0; i < n; ++i) {
        const uint32_t t = s.tex[i];
        s.r[i] = pixel::Modulate(t & 255, s.r[i]);
        s.g[i] = pixel::Modulate((t >> 8) & 255, s.g[i]);
        s.b[i] = pixel::Modulate((t >> 16) & 255, s.b[i]);
        if (d.tcc) s.a[i] = pixel::Modulate(t >> 24, s.a[i]);
      }
      break;
    case 1:  // decal
      for (int i = 0; i < n; ++i) {
        const uint32_t t = s.tex[i];
        s.r[i] = t & 255;
        s.g[i] = (t >> 8) & 255;
        s.b[i] = (t >> 16) & 255;
        if (d.tcc) s.a[i] = t >> 24;
      }
      break;
    default:  // highlight, highlight2
      for (int i = 0; i < n; ++i) {
        const uint32_t t = s.tex[i];
        const int32_t av = s.a[i];
        s.r[i] = pixel::Highlight(t & 255, s.r[i], av);
        s.g[i] = pixel::Highlight((t >> 8) & 255, s.g[i], av);
        s.b[i] = pixel::Highlight((t >> 16) & 255, s.b[i], av);
        if (d.tcc) s.a[i] = d.tfx == 2 ? pixel::HighlightAlpha(t >> 24, av) : static_cast<int32_t>(t >> 24);
      }
      break;
  }
}

// Blends (when kAbe) and stores one finished fragment for the plain 32-bit state.
template <bool kAbe>
struct SimpleWriter {
  pixel::Blend bl;
  bool pabe, clampc, mix;
  uint32_t fba;
  explicit SimpleWriter(const DrawState& d) : bl(d.ba, d.bb, d.bc, d.bd, d.fix) {
    mix = d.ba == 0 && d.bb == 1 && d.bc == 0 && d.bd == 1;  // (Cs - Cd) * As + Cd, the usual one
    pabe = d.pabe;
    clampc = d.colclamp;
    fba = d.fba;
  }
  __attribute__((always_inline)) void operator()(uint8_t* m, uint32_t fa, int32_t r, int32_t g, int32_t b,
                                                 int32_t sa) const {
    if (kAbe && !(pabe && sa < 128)) {
      const uint32_t dv = Load32(m, fa);
      const int32_t dr = dv & 255, dg = (dv >> 8) & 255, db = (dv >> 16) & 255, da = dv >> 24;
      if (mix) {
        r = (((r - dr) * sa) >> 7) + dr;
        g = (((g - dg) * sa) >> 7) + dg;
        b = (((b - db) * sa) >> 7) + db;
      } else {
        const int32_t c = bl.Factor(sa, da);
        r = bl.Channel(r, dr, c);
        g = bl.Channel(g, dg, c);
        b = bl.Channel(b, db, c);
      }
      r = pixel::ColClamp(r, clampc), g = pixel::ColClamp(g, clampc), b = pixel::ColClamp(b, clampc);
    }
    Store32(m, fa, static_cast<uint32_t>(r) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b) << 16 |
                       ((static_cast<uint32_t>(sa) & 255) | fba) << 24);
  }
};

// The last stages in one pass for the common state: a 32-bit frame without masks, tests,
// depth or dithering.
template <bool kAbe, typename Addr>
__attribute__((always_inline)) inline void FinishSimple(const DrawState& d, uint8_t* m, Span& s, Addr addr) {
  const SimpleWriter<kAbe> w(d);
  const int n = s.n;
  for (int i = 0; i < n; ++i) {
    w(m, addr(static_cast<uint32_t>(s.xs[i]), static_cast<uint32_t>(s.ys[i])), s.r[i], s.g[i], s.b[i], s.a[i]);
  }
}

// The same with the depth test and depth writes.
template <bool kAbe, typename FAddr, typename ZAddr>
__attribute__((always_inline)) inline void FinishSimpleZ(const DrawState& d, uint8_t* m, Span& s, FAddr faddr,
                                                         ZAddr zaddr) {
  const SimpleWriter<kAbe> w(d);
  const bool ztest = d.zte && d.ztst != 1, zwrite = !d.zmsk;
  const uint32_t ztst = d.ztst, zbytes = d.zbytes, zmax = d.zmax;
  if (ztest && ztst == 0) return;
  const int n = s.n;
  for (int i = 0; i < n; ++i) {
    const uint32_t x = static_cast<uint32_t>(s.xs[i]), y = static_cast<uint32_t>(s.ys[i]);
    const uint32_t z = std::min(s.z[i], zmax);
    const uint32_t za = zaddr(x, y);
    if (ztest) {
      const uint32_t zd = zbytes == 2 ? Load16(m, za) : (zbytes == 3 ? Load32(m, za) & 0xFFFFFF : Load32(m, za));
      if (ztst == 2 ? z < zd : z <= zd) continue;
    }
    w(m, faddr(x, y), s.r[i], s.g[i], s.b[i], s.a[i]);
    if (zwrite) {
      if (zbytes == 4) {
        Store32(m, za, z);
      } else if (zbytes == 2) {
        Store16(m, za, z);
      } else {
        m[za] = static_cast<uint8_t>(z);
        m[za + 1] = static_cast<uint8_t>(z >> 8);
        m[za + 2] = static_cast<uint8_t>(z >> 16);
      }
    }
  }
}

// Runs the span's fragments through the pixel pipeline and writes the results.
// Kept in one piece: it is a per-pixel inner loop of every draw, and cut into calls its
// stages would share the lane arrays and per-draw flags through memory instead of registers.
void Shade(const DrawState& d, uint8_t* m, const uint16_t* clut, Span& s) {
  const int n = s.n;
  if (n <= 0) return;
  if (d.simd) {
    ShadeSimd(d, m, clut, s);
    return;
  }
  if (d.tme) Texture(d, d.tmem ? d.tmem : m, clut, s);
  if (d.fge) {
    const int32_t fr = static_cast<int32_t>(d.fr), fg = static_cast<int32_t>(d.fg), fb = static_cast<int32_t>(d.fbcol);
    for (int i = 0; i < n; ++i) {
      const int32_t f = s.fog[i];
      s.r[i] = pixel::Fog(f, s.r[i], fr);
      s.g[i] = pixel::Fog(f, s.g[i], fg);
      s.b[i] = pixel::Fog(f, s.b[i], fb);
    }
  }
  if (d.simple) {
    WithAddress(*d.fsw, d.fbp, d.fppr, [&](auto addr) {
      if (d.abe) {
        FinishSimple<true>(d, m, s, addr);
      } else {
        FinishSimple<false>(d, m, s, addr);
      }
    });
    return;
  }
  if (d.simple_z) {
    WithAddress(*d.fsw, d.fbp, d.fppr, [&](auto faddr) {
      WithAddress(*d.zsw, d.zbp, d.zppr, [&](auto zaddr) {
        if (d.abe) {
          FinishSimpleZ<true>(d, m, s, faddr, zaddr);
        } else {
          FinishSimpleZ<false>(d, m, s, faddr, zaddr);
        }
      });
    });
    return;
  }
  const bool zwrite = !d.zmsk && d.zsw;
  for (int i = 0; i < n; ++i) {
    s.wfb[i] = 1;
    s.wz[i] = zwrite;
    s.keepa[i] = 0;
  }
  if (d.ate && d.atst != 1) {
    for (int i = 0; i < n; ++i) {
      if (AlphaPass(d.atst, static_cast<uint32_t>(s.a[i]), d.aref)) continue;
      switch (d.afail) {
        case 0: s.wfb[i] = 0; s.wz[i] = 0; break;  // KEEP
        case 1: s.wz[i] = 0; break;                // FB_ONLY
        case 2: s.wfb[i] = 0; break;               // ZB_ONLY
        default: s.wz[i] = 0; s.keepa[i] = 1; break;  // RGB_ONLY
      }
    }
  }
  WithAddress(*d.fsw, d.fbp, d.fppr, [&](auto addr) {
    for (int i = 0; i < n; ++i) s.fa[i] = addr(static_cast<uint32_t>(s.xs[i]), static_cast<uint32_t>(s.ys[i]));
  });
  if (d.fb_read) {
    switch (d.fkind) {
      case kF32:
        for (int i = 0; i < n; ++i) s.dst[i] = s.raw[i] = Load32(m, s.fa[i]);
        break;
      case kF24:
        for (int i = 0; i < n; ++i) {
          s.raw[i] = Load32(m, s.fa[i]) & 0xFFFFFF;
          s.dst[i] = s.raw[i] | 0x80000000u;
        }
        break;
      case kF16:
        for (int i = 0; i < n; ++i) {
          const uint32_t v = Load16(m, s.fa[i]);
          s.raw[i] = v;
          s.dst[i] = ((v & 0x1F) << 3) | ((v & 0x3E0) << 6) | ((v & 0x7C00) << 9) | ((v & 0x8000) ? 0x80000000u : 0);
        }
        break;
    }
    if (d.date) {
      for (int i = 0; i < n; ++i) {
        if ((s.dst[i] >> 31) != d.datm) s.wfb[i] = s.wz[i] = 0;
      }
    }
  }
  const bool ztest = d.zte && d.ztst != 1;
  if (d.zsw && (ztest || zwrite)) {
    WithAddress(*d.zsw, d.zbp, d.zppr, [&](auto addr) {
      for (int i = 0; i < n; ++i) {
        s.za[i] = addr(static_cast<uint32_t>(s.xs[i]), static_cast<uint32_t>(s.ys[i]));
        s.z[i] = std::min(s.z[i], d.zmax);
      }
    });
    if (ztest) {
      if (d.ztst == 0) return;
      for (int i = 0; i < n; ++i) {
        const uint32_t za = s.za[i];
        const uint32_t zd = d.zbytes == 2 ? Load16(m, za) : (d.zbytes == 3 ? Load32(m, za) & 0xFFFFFF : Load32(m, za));
        if (d.ztst == 2 ? s.z[i] < zd : s.z[i] <= zd) s.wfb[i] = s.wz[i] = 0;
      }
    }
  }
  if (d.abe) {
    const pixel::Blend bl(d.ba, d.bb, d.bc, d.bd, d.fix);
    const bool pabe = d.pabe;
    for (int i = 0; i < n; ++i) {
      const uint32_t dv = s.dst[i];
      const int32_t sr = s.r[i], sg = s.g[i], sb = s.b[i], sa = s.a[i];
      const int32_t dr = dv & 255, dg = (dv >> 8) & 255, db = (dv >> 16) & 255, da = dv >> 24;
      const int32_t c = bl.Factor(sa, da);
      const int32_t r = bl.Channel(sr, dr, c), g = bl.Channel(sg, dg, c), b = bl.Channel(sb, db, c);
      const bool keep = pabe && sa < 128;
      s.r[i] = keep ? sr : r;
      s.g[i] = keep ? sg : g;
      s.b[i] = keep ? sb : b;
    }
  }
  if (d.dither) {
    for (int i = 0; i < n; ++i) {
      const int32_t k = d.dm[s.ys[i] & 3][s.xs[i] & 3];
      s.r[i] += k, s.g[i] += k, s.b[i] += k;
    }
  }
  if (!d.abe && !d.dither) {
    // Texture function and fog keep colours inside 0..255.
  } else if (d.colclamp) {
    for (int i = 0; i < n; ++i) {
      s.r[i] = std::clamp(s.r[i], 0, 255);
      s.g[i] = std::clamp(s.g[i], 0, 255);
      s.b[i] = std::clamp(s.b[i], 0, 255);
    }
  } else {
    for (int i = 0; i < n; ++i) s.r[i] &= 255, s.g[i] &= 255, s.b[i] &= 255;
  }
  switch (d.fkind) {
    case kF32:
      for (int i = 0; i < n; ++i) {
        if (!s.wfb[i]) continue;
        const uint32_t alpha = (static_cast<uint32_t>(s.a[i]) & 255) | d.fba;
        uint32_t v = static_cast<uint32_t>(s.r[i]) | static_cast<uint32_t>(s.g[i]) << 8 |
                     static_cast<uint32_t>(s.b[i]) << 16 | alpha << 24;
        const uint32_t msk = d.fbmsk | (s.keepa[i] ? 0xFF000000u : 0);
        if (msk) v = (v & ~msk) | (s.raw[i] & msk);
        Store32(m, s.fa[i], v);
      }
      break;
    case kF24:
      for (int i = 0; i < n; ++i) {
        if (!s.wfb[i]) continue;
        uint32_t v = static_cast<uint32_t>(s.r[i]) | static_cast<uint32_t>(s.g[i]) << 8 | static_cast<uint32_t>(s.b[i]) << 16;
        if (d.fbmsk) v = (v & ~d.fbmsk) | (s.raw[i] & d.fbmsk);
        uint8_t* p = m + s.fa[i];
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
      }
      break;
    case kF16:
      for (int i = 0; i < n; ++i) {
        if (!s.wfb[i]) continue;
        const uint32_t alpha = (static_cast<uint32_t>(s.a[i]) & 255) | d.fba;
        uint32_t v = static_cast<uint32_t>(s.r[i]) >> 3 | (static_cast<uint32_t>(s.g[i]) >> 3) << 5 |
                     (static_cast<uint32_t>(s.b[i]) >> 3) << 10 | (alpha >> 7) << 15;
        const uint32_t msk = d.fbmsk | (s.keepa[i] ? 0x8000u : 0);
        if (msk) v = (v & ~msk) | (s.raw[i] & msk);
        Store16(m, s.fa[i], v);
      }
      break;
  }
  if (zwrite) {
    for (int i = 0; i < n; ++i) {
      if (!s.wz[i]) continue;
      const uint32_t za = s.za[i], z = s.z[i];
      switch (d.zbytes) {
        case 2: Store16(m, za, z); break;
        case 3:
          m[za] = static_cast<uint8_t>(z);
          m[za + 1] = static_cast<uint8_t>(z >> 8);
          m[za + 2] = static_cast<uint8_t>(z >> 16);
          break;
        default: Store32(m, za, z); break;
      }
    }
  }
}

inline int32_t Clamp8(double v) { return static_cast<int32_t>(std::clamp(v, 0.0, 255.0)); }
inline uint32_t ClampZ(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

inline void FillFlat(Span& s, int n, int32_t r, int32_t g, int32_t b, int32_t a, int32_t fog, uint32_t z) {
  for (int i = 0; i < n; ++i) {
    s.r[i] = r, s.g[i] = g, s.b[i] = b, s.a[i] = a;
    s.fog[i] = fog;
    s.z[i] = z;
  }
}

// tcol: the texel column of each pixel (wrapped); row_texel(y): the texel row of row y.
template <bool kTex, bool kT8, bool kAbe, typename FAddr, typename TAddr, typename RowTexel>
void FastSpriteLoop(const DrawState& d, uint8_t* m, const uint16_t* clut, int32_t ry0, int32_t ry1, int32_t x0,
                    int32_t x1, int32_t cr, int32_t cg, int32_t cb, int32_t ca, const int32_t* tcol,
                    RowTexel row_texel, FAddr faddr, TAddr taddr) {
  const SimpleWriter<kAbe> w(d);
  const uint8_t* tm = d.tmem ? d.tmem : m;
  const bool modulate = d.tfx == 0, tcc = d.tcc;
  const bool neutral = cr == 128 && cg == 128 && cb == 128;
  for (int32_t y = ry0; y <= ry1; ++y) {
    const uint32_t ty = kTex ? row_texel(y) : 0;
    const auto frow = faddr.row(static_cast<uint32_t>(y));
    const auto trow = taddr.row(ty);
    for (int32_t x = x0; x <= x1; ++x) {
      int32_t r = cr, g = cg, b = cb, a = ca;
      if (kTex) {
        const uint32_t tx = static_cast<uint32_t>(tcol[x - x0]);
        uint32_t t;
        if (kT8) {
          const uint32_t i = tm[trow(tx)];
          t = clut[i] | uint32_t{clut[i + 256]} << 16;
        } else {
          t = Load32(tm, trow(tx));
        }
        if (modulate) {
          if (neutral) {  // colour 0x80 is 1.0: the texel's colour as it is
            r = t & 255, g = (t >> 8) & 255, b = (t >> 16) & 255;
          } else {
            r = std::min(static_cast<int32_t>((t & 255) * cr) >> 7, 255);
            g = std::min(static_cast<int32_t>(((t >> 8) & 255) * cg) >> 7, 255);
            b = std::min(static_cast<int32_t>(((t >> 16) & 255) * cb) >> 7, 255);
          }
          if (tcc) a = std::min(static_cast<int32_t>((t >> 24) * ca) >> 7, 255);
        } else {
          r = t & 255, g = (t >> 8) & 255, b = (t >> 16) & 255;
          if (tcc) a = static_cast<int32_t>(t >> 24);
        }
      }
      w(m, frow(static_cast<uint32_t>(x)), r, g, b, a);
    }
  }
}

template <typename RowTexel>
void FastSpriteRows(const DrawState& d, uint8_t* m, const uint16_t* clut, int32_t ry0, int32_t ry1, int32_t x0,
                    int32_t x1, int32_t cr, int32_t cg, int32_t cb, int32_t ca, const int32_t* tcol,
                    RowTexel row_texel) {
  WithAddress(*d.fsw, d.fbp, d.fppr, [&](auto faddr) {
    if (!d.tme) {
      const GenAddr none{d.fsw, 0, 1};  // not used without a texture
      if (d.abe) {
        FastSpriteLoop<false, false, true>(d, m, clut, ry0, ry1, x0, x1, cr, cg, cb, ca, tcol, row_texel,
                                           faddr, none);
      } else {
        FastSpriteLoop<false, false, false>(d, m, clut, ry0, ry1, x0, x1, cr, cg, cb, ca, tcol, row_texel,
                                            faddr, none);
      }
      return;
    }
    WithAddress(*d.tsw, d.tbp, d.tppr, [&](auto taddr) {
      const bool t8 = d.tpsm == PSMT8;
      if (d.abe) {
        if (t8) {
          FastSpriteLoop<true, true, true>(d, m, clut, ry0, ry1, x0, x1, cr, cg, cb, ca, tcol, row_texel,
                                           faddr, taddr);
        } else {
          FastSpriteLoop<true, false, true>(d, m, clut, ry0, ry1, x0, x1, cr, cg, cb, ca, tcol, row_texel,
                                            faddr, taddr);
        }
      } else {
        if (t8) {
          FastSpriteLoop<true, true, false>(d, m, clut, ry0, ry1, x0, x1, cr, cg, cb, ca, tcol, row_texel,
                                            faddr, taddr);
        } else {
          FastSpriteLoop<true, false, false>(d, m, clut, ry0, ry1, x0, x1, cr, cg, cb, ca, tcol, row_texel,
                                             faddr, taddr);
        }
      }
    });
  });
}

using setup::FixPlane;
using setup::FloatPlane;

struct TriEdge {
  int64_t A, dx, ya, xa, dy;
  int64_t t;
};
struct TriSetup {
  TriEdge e[3];
  FixPlane c[4], f, z, u, v;
  FloatPlane s, t, q;
  int32_t rx, ry;  // the reference pixel of the planes
  int32_t bx0, bx1;
  int32_t fr, fg, fb, fa, ffog;  // flat colour and fog (the kicking vertex's)
};

// Keeps floor(M / D) and its remainder for an edge's numerator M that grows by a fixed
// step each row, so rows need no division.
struct EdgeStepper {
  int64_t q = 0, r = 0, d = 1, qs = 0, rs = 0;
  void Init(int64_t m, int64_t step, int64_t divisor) {
    d = divisor;
    q = FloorDiv(m, d);
    r = m - q * d;
    qs = FloorDiv(step, d);
    rs = step - qs * d;
  }
  void Next() {
    q += qs;
    r += rs;
    if (r >= d) r -= d, ++q;
  }
};

inline int32_t Clamp255(int32_t v) { return std::clamp(v, 0, 255); }
inline int32_t Fix16Channel(uint32_t c, uint32_t dc, uint32_t i) {
  return Clamp255(static_cast<int32_t>(c + dc * i) >> 16);
}

}  // namespace

void TriSpanScalar(const TriRow& r, int i0, int n, Span& s, int at) {
  for (int j = 0; j < n; ++j) {
    const uint32_t i = static_cast<uint32_t>(i0 + j);
    const int o = at + j;
    s.xs[o] = r.x + static_cast<int32_t>(i);
    s.ys[o] = r.y;
    if (r.iip) {
      s.r[o] = Fix16Channel(r.c[0], r.dc[0], i);
      s.g[o] = Fix16Channel(r.c[1], r.dc[1], i);
      s.b[o] = Fix16Channel(r.c[2], r.dc[2], i);
      s.a[o] = Fix16Channel(r.c[3], r.dc[3], i);
      if (r.fog) s.fog[o] = Fix16Channel(r.f, r.df, i);
    } else {
      s.r[o] = r.flat[0], s.g[o] = r.flat[1], s.b[o] = r.flat[2], s.a[o] = r.flat[3];
      s.fog[o] = r.flat_fog;
    }
    if (r.z) {
      const int64_t z = static_cast<int64_t>(r.zz + r.dz * i) >> 16;
      s.z[o] = static_cast<uint32_t>(std::clamp<int64_t>(z, 0, 0xFFFFFFFF));
    }
    if (r.tex) {
      if (r.fst) {
        s.u[o] = static_cast<int32_t>(r.u + r.du * i) >> 16;
        s.v[o] = static_cast<int32_t>(r.v + r.dv * i) >> 16;
      } else {
        const float fi = static_cast<float>(i);
        const float q = r.q + r.dq * fi;
        s.u[o] = SixteenthsF((r.s + r.ds * fi) / q * r.tw);
        s.v[o] = SixteenthsF((r.t + r.dt * fi) / q * r.th);
      }
    }
  }
}

namespace {

// Steps a triangle's edges row by row and shades the covered pixels of rows [ry0, ry1].
// Kept in one piece: it is the per-row and per-pixel inner loop of every triangle, its
// edge and attribute steppers live in registers across the whole loop.
template <bool kIip, bool kTme, bool kFst>
void TriRows(const DrawState& d, uint8_t* m, const uint16_t* cl, const TriSetup& t, int32_t ry0, int32_t ry1) {
  // Per edge, M(y) = dx * (16y - ya) + dy * xa - t; covered pixels satisfy
  // 16 A X + M >= 0 (with A = -dy), i.e. X >= -floor(M / 16A) for A > 0 and
  // X <= floor(M / -16A) for A < 0.
  EdgeStepper st[3];
  int64_t flatm[3];
  for (int i = 0; i < 3; ++i) {
    const TriEdge& ed = t.e[i];
    const int64_t m0 = ed.dx * (int64_t(ry0) * 16 - ed.ya) + ed.dy * ed.xa - ed.t;
    flatm[i] = m0;
    if (ed.A != 0) st[i].Init(m0, 16 * ed.dx, 16 * (ed.A > 0 ? ed.A : -ed.A));
  }
  TriRow row;
  row.iip = kIip;
  row.fog = kIip && d.fge;
  row.z = d.need_z;
  row.tex = kTme;
  row.fst = kFst;
  row.flat[0] = t.fr, row.flat[1] = t.fg, row.flat[2] = t.fb, row.flat[3] = t.fa, row.flat_fog = t.ffog;
  if (kIip) {
    for (int ch = 0; ch < 4; ++ch) row.dc[ch] = static_cast<uint32_t>(t.c[ch].gx);
    row.df = static_cast<uint32_t>(t.f.gx);
  }
  row.dz = static_cast<uint64_t>(t.z.gx);
  if (kTme) {
    if (kFst) {
      row.du = static_cast<uint32_t>(t.u.gx), row.dv = static_cast<uint32_t>(t.v.gx);
    } else {
      row.ds = t.s.gx, row.dt = t.t.gx;
      row.tw = static_cast<float>(d.tw), row.th = static_cast<float>(d.th);
    }
    row.dq = t.q.gx;
  }
  // A plane whose values over every pixel these rows can reach stay well inside 64 bits
  // needs no saturating 128-bit product per row (the box's columns and these rows lie at
  // offsets 0.. from the reference pixel): each row adds its step down and one product.
  const int64_t span_x = int64_t{t.bx1} - t.rx, span_y = int64_t{ry1} - t.ry;
  auto narrow = [&](const FixPlane& p) {
    return ry0 >= t.ry && span_x >= 0 && span_y >= 0 &&
           std::abs(static_cast<double>(p.ref)) + std::abs(static_cast<double>(p.gx)) * static_cast<double>(span_x) +
                   std::abs(static_cast<double>(p.gy)) * static_cast<double>(span_y) <
               0x1p61;
  };
  bool fast = !kTme || !kFst || (narrow(t.u) && narrow(t.v));
  if (kIip) fast = fast && narrow(t.c[0]) && narrow(t.c[1]) && narrow(t.c[2]) && narrow(t.c[3]) && (!d.fge || narrow(t.f));
  if (d.need_z) fast = fast && narrow(t.z);
  // The value of each plane in use at the box's left column on the current row: the four
  // colours, fog, depth, U and V, in that order, those the primitive uses.
  const FixPlane* planes[8] = {};
  int64_t left[8] = {};
  int used = 0, iz = 0, iu = 0;
  if (fast) {
    if (kIip) {
      for (int ch = 0; ch < 4; ++ch) planes[used++] = &t.c[ch];
      if (d.fge) planes[used++] = &t.f;
    }
    if (d.need_z) iz = used, planes[used++] = &t.z;
    if (kTme && kFst) iu = used, planes[used++] = &t.u, planes[used++] = &t.v;
    const int64_t oy0 = int64_t{ry0} - t.ry;
    for (int i = 0; i < used; ++i) left[i] = planes[i]->ref + planes[i]->gy * oy0;
  }
  const bool plain = !kTme && d.simple && !d.fge;
  const bool lod = kTme && d.lod_needed;
  const bool fused = d.simd && d.fused_row && !plain && !lod;
  Span s;
  s.n = 0;
  for (int32_t yy = ry0; yy <= ry1; ++yy) {
    if (yy != ry0) {
      for (int i = 0; i < used; ++i) left[i] += planes[i]->gy;
    }
    int64_t lo = t.bx0, hi = t.bx1;
    for (int i = 0; i < 3; ++i) {
      const TriEdge& ed = t.e[i];
      if (ed.A > 0) {
        lo = std::max(lo, -st[i].q);
        st[i].Next();
      } else if (ed.A < 0) {
        hi = std::min(hi, st[i].q);
        st[i].Next();
      } else {
        if (flatm[i] < 0) hi = lo - 1;
        flatm[i] += 16 * ed.dx;
      }
    }
    if (lo > hi || (d.scan_skip >= 0 && (yy & 1) == d.scan_skip)) continue;
    // The attributes at the row's first pixel.
    const int64_t ox = lo - t.rx, oy = yy - t.ry;
    row.x = static_cast<int32_t>(lo);
    row.y = yy;
    if (fast) {
      if (kIip) {
        for (int ch = 0; ch < 4; ++ch) row.c[ch] = static_cast<uint32_t>(left[ch] + t.c[ch].gx * ox);
        if (row.fog) row.f = static_cast<uint32_t>(left[4] + t.f.gx * ox);
      }
      if (row.z) row.zz = static_cast<uint64_t>(left[iz] + t.z.gx * ox);
    } else {
      if (kIip) {
        for (int ch = 0; ch < 4; ++ch) row.c[ch] = static_cast<uint32_t>(t.c[ch].At(ox, oy));
        if (row.fog) row.f = static_cast<uint32_t>(t.f.At(ox, oy));
      }
      if (row.z) row.zz = static_cast<uint64_t>(t.z.At(ox, oy));
    }
    if (kTme) {
      if (kFst) {
        if (fast) {
          row.u = static_cast<uint32_t>(left[iu] + t.u.gx * ox);
          row.v = static_cast<uint32_t>(left[iu + 1] + t.v.gx * ox);
        } else {
          row.u = static_cast<uint32_t>(t.u.At(ox, oy)), row.v = static_cast<uint32_t>(t.v.At(ox, oy));
        }
      } else {
        row.s = t.s.At(ox, oy), row.t = t.t.At(ox, oy);
      }
      if (!kFst || lod) row.q = t.q.At(ox, oy);
    }
    const int32_t count = static_cast<int32_t>(hi - lo + 1);
    if (plain && d.simd) {
      PlainTriRowSimd(d, m, row, count);
      continue;
    }
    if (fused) {
      TriRowSimd(d, m, cl, row, count);
      continue;
    }
    if (plain) {
      // Plain 32-bit frame: straight to memory.
      WithAddress(*d.fsw, d.fbp, d.fppr, [&](auto addr) {
        auto run = [&](auto writer) {
          const auto arow = addr.row(static_cast<uint32_t>(yy));
          for (int32_t i = 0; i < count; ++i) {
            const uint32_t fa = arow(static_cast<uint32_t>(lo + i));
            if (kIip) {
              const uint32_t k = static_cast<uint32_t>(i);
              writer(m, fa, Fix16Channel(row.c[0], row.dc[0], k), Fix16Channel(row.c[1], row.dc[1], k),
                     Fix16Channel(row.c[2], row.dc[2], k), Fix16Channel(row.c[3], row.dc[3], k));
            } else {
              writer(m, fa, t.fr, t.fg, t.fb, t.fa);
            }
          }
        };
        if (d.abe) {
          run(SimpleWriter<true>(d));
        } else {
          run(SimpleWriter<false>(d));
        }
      });
      continue;
    }
    for (int32_t i0 = 0; i0 < count;) {
      const int slot = s.n;
      const int k = std::min(kSpan - slot, count - i0);
      if (d.simd) {
        TriSpanSimd(row, i0, k, s, slot);
      } else {
        TriSpanScalar(row, i0, k, s, slot);
      }
      if (lod) {
        for (int j = 0; j < k; ++j) s.lod[slot + j] = Lod(d, row.q + row.dq * static_cast<float>(i0 + j));
      }
      s.n += k;
      i0 += k;
      if (s.n == kSpan) {
        Shade(d, m, cl, s);
        s.n = 0;
      }
    }
  }
  Shade(d, m, cl, s);
}

}  // namespace
}  // namespace gsi

using namespace gsi;
using namespace ps2host::gs;

namespace gsi {
namespace {

// The steps of GSInterface::Impl::BuildDrawState that decode one group of registers.

// The frame buffer (FRAME); false when its mode is not a frame-buffer mode.
bool FrameState(const Context& c, DrawState& d) {
  d.fbp = Bits(c.frame, 0, 9) * 32;
  d.fbw = Bits(c.frame, 16, 6);
  d.fpsm = Bits(c.frame, 24, 6);
  const uint32_t fbmsk = static_cast<uint32_t>(c.frame >> 32);
  switch (d.fpsm) {
    case PSMCT32: case PSMZ32: d.fkind = kF32; d.fbmsk = fbmsk; break;
    case PSMCT24: case PSMZ24: d.fkind = kF24; d.fbmsk = fbmsk & 0xFFFFFF; break;
    case PSMCT16: case PSMCT16S: case PSMZ16: case PSMZ16S:
      d.fkind = kF16;
      d.fbmsk = ((fbmsk >> 3) & 0x1F) | ((fbmsk >> 6) & 0x3E0) | ((fbmsk >> 9) & 0x7C00) | ((fbmsk >> 16) & 0x8000);
      break;
    default:
      return false;
  }
  d.fsw = SwizzleOf(d.fpsm);
  d.fppr = PagesPerRow(*d.fsw, d.fbw);
  return true;
}

// The depth buffer and its test (ZBUF, TEST), after FrameState (the buffer width is FRAME's).
void DepthState(const Context& c, DrawState& d) {
  const uint32_t zpsm = 0x30 | Bits(c.zbuf, 24, 4);
  d.zsw = SwizzleOf(zpsm);
  d.zpsm = zpsm;
  d.zbp = Bits(c.zbuf, 0, 9) * 32;
  d.zmsk = (c.zbuf >> 32) & 1;
  d.zte = (c.test >> 16) & 1;
  d.ztst = d.zte ? Bits(c.test, 17, 2) : 1;
  if (d.zsw) {
    d.zppr = PagesPerRow(*d.zsw, d.fbw);
    switch (zpsm) {
      case PSMZ32: d.zbytes = 4; d.zmax = 0xFFFFFFFFu; break;
      case PSMZ24: d.zbytes = 3; d.zmax = 0xFFFFFF; break;
      default: d.zbytes = 2; d.zmax = 0xFFFF; break;
    }
  }
}

// The texture (TEX0, TEX1, MIPTBP1/2, CLAMP, TEXA) of a textured draw; d.fst is set.
void TextureState(const Context& c, uint64_t texa, DrawState& d) {
  d.tbp = Bits(c.tex0, 0, 14);
  const uint32_t tbw = Bits(c.tex0, 14, 6);
  d.tpsm = Bits(c.tex0, 20, 6);
  d.tw = 1u << std::min<uint32_t>(Bits(c.tex0, 26, 4), 10);
  d.th = 1u << std::min<uint32_t>(Bits(c.tex0, 30, 4), 10);
  d.tcc = (c.tex0 >> 34) & 1;
  d.tfx = Bits(c.tex0, 35, 2);
  const uint32_t cpsm = Bits(c.tex0, 51, 4);
  d.clut32 = cpsm == PSMCT32 || cpsm == PSMCT24;
  d.csa = Bits(c.tex0, 56, 5) * 16;
  d.tsw = SwizzleOf(d.tpsm);
  if (!d.tsw) {
    d.tsw = SwizzleOf(PSMCT32);
    d.tpsm = 63;  // unknown mode: black texels
  }
  d.tppr = PagesPerRow(*d.tsw, tbw);
  d.bilinear = (c.tex1 >> 5) & 1;
  d.lcm = c.tex1 & 1;
  d.mxl = std::min<uint32_t>(Bits(c.tex1, 2, 3), 6);
  d.mmag = (c.tex1 >> 5) & 1;
  d.mmin = Bits(c.tex1, 6, 3);
  d.lod_l = Bits(c.tex1, 19, 2);
  d.lod_k = static_cast<int32_t>(Bits(c.tex1, 32, 12) << 20) / (16.0 * (1 << 20));  // signed 7.4
  if (d.mmin > 5) d.mmin = 1;
  // Levels 1..3 from MIPTBP1, 4..6 from MIPTBP2, each half the size of the one before.
  // With TEX1's MTBA set, levels 1..3 lie one after the other behind level 0 instead:
  // each level's buffer is half as wide as the one before (at least 64 texels) and starts
  // at the first block after the previous level's buffer (its width times its height).
  d.lv[0] = {d.tbp, d.tppr, d.tw, d.th};
  const bool mtba = (c.tex1 >> 9) & 1;
  uint32_t auto_bp = d.tbp, auto_bw = std::max(tbw, 1u);
  for (uint32_t i = 1; i <= 6; ++i) {
    const uint64_t reg = i <= 3 ? c.miptbp1 : c.miptbp2;
    const uint32_t k = (i - 1) % 3;
    uint32_t bp = Bits(reg, 20 * k, 14), bw = Bits(reg, 20 * k + 14, 6);
    if (mtba && i <= 3) {
      const uint64_t bits = uint64_t{auto_bw} * 64 * std::max(d.th >> (i - 1), 1u) * TexelBits(d.tpsm);
      auto_bp = static_cast<uint32_t>((auto_bp + (bits + 2047) / 2048) & 0x3FFF);
      auto_bw = std::max(auto_bw / 2, 1u);
      bp = auto_bp, bw = auto_bw;
    }
    d.lv[i] = {bp, PagesPerRow(*d.tsw, bw), std::max(d.tw >> i, 1u), std::max(d.th >> i, 1u)};
  }
  const bool levels = d.mmin >= 2 && d.mxl > 0;
  const bool filters_differ = d.mmag != (d.mmin == 1 || d.mmin == 4 || d.mmin == 5);
  d.lod_needed = levels || filters_differ;
  if (d.lod_needed && (d.lcm || d.fst)) {
    // A fixed LOD (K alone, also with UV coordinates): one level and filter for the whole
    // draw unless levels are mixed.
    if (d.lod_k <= 0 || !levels) {
      d.bilinear = d.lod_k <= 0 ? d.mmag : (d.mmin == 1 || d.mmin == 4 || d.mmin == 5);
      d.lod_needed = false;
    }
  }
  d.wms = Bits(c.clamp, 0, 2);
  d.wmt = Bits(c.clamp, 2, 2);
  d.minu = Bits(c.clamp, 4, 10);
  d.maxu = Bits(c.clamp, 14, 10);
  d.minv = Bits(c.clamp, 24, 10);
  d.maxv = Bits(c.clamp, 34, 10);
  d.ta0 = Bits(texa, 0, 8);
  d.aem = (texa >> 15) & 1;
  d.ta1 = Bits(texa, 32, 8);
}

// The fast paths the state allows, from everything decoded before.
void PathFlags(DrawState& d) {
  d.fb_read = d.abe || d.date || d.fbmsk || (d.ate && d.afail == 3);
  d.need_z = d.zsw && ((d.zte && d.ztst != 1) || !d.zmsk);
  const bool plain_fb = d.fkind == kF32 && d.fbmsk == 0 && !d.date && !(d.ate && d.atst != 1) && !d.dither;
  d.simple = plain_fb && !d.need_z;
  d.simple_z = plain_fb && d.need_z;
  d.fused_row = d.fkind == kF32 && d.fbmsk == 0 && !d.date && !d.dither && !(d.ate && d.atst != 1 && d.afail == 3);
}

}  // namespace
}  // namespace gsi

void GSInterface::Impl::FreeDrawState() {
  delete draw;
  draw = nullptr;
  delete[] scalar_draw;
  scalar_draw = nullptr;
  delete[] sample_draw;
  sample_draw = nullptr;
}

void GSInterface::Impl::BuildDrawState() {
  if (!draw) draw = new DrawState();
  DrawState& d = *draw;
  d = DrawState();
  state_dirty = false;
  ++draw_version;
  d.simd = vector_pixels;
  const uint64_t attr = (prmodecont & 1) ? prim : prmode;
  d.iip = (attr >> 3) & 1;
  d.tme = (attr >> 4) & 1;
  d.fge = (attr >> 5) & 1;
  d.abe = (attr >> 6) & 1;
  d.fst = (attr >> 8) & 1;
  const Context& c = ctx[(attr >> 9) & 1];

  d.ofx = static_cast<int32_t>(Bits(c.xyoffset, 0, 16));
  d.ofy = static_cast<int32_t>(Bits(c.xyoffset, 32, 16));
  d.scx0 = static_cast<int32_t>(Bits(c.scissor, 0, 11));
  d.scx1 = static_cast<int32_t>(Bits(c.scissor, 16, 11));
  d.scy0 = static_cast<int32_t>(Bits(c.scissor, 32, 11));
  d.scy1 = static_cast<int32_t>(Bits(c.scissor, 48, 11));
  d.win_w = static_cast<int32_t>(window_w);
  d.win_h = static_cast<int32_t>(window_h);

  if (!FrameState(c, d)) return;  // not a frame-buffer mode: nothing is drawn
  DepthState(c, d);

  d.ate = c.test & 1;
  d.atst = Bits(c.test, 1, 3);
  d.aref = Bits(c.test, 4, 8);
  d.afail = Bits(c.test, 12, 2);
  d.date = (c.test >> 14) & 1;
  d.datm = (c.test >> 15) & 1;

  d.ba = Bits(c.alpha, 0, 2);
  d.bb = Bits(c.alpha, 2, 2);
  d.bc = Bits(c.alpha, 4, 2);
  d.bd = Bits(c.alpha, 6, 2);
  d.fix = Bits(c.alpha, 32, 8);
  d.pabe = pabe & 1;
  d.colclamp = colclamp & 1;
  d.fba = (c.fba & 1) ? 0x80 : 0;
  d.dither = (dthe & 1) && d.fkind == kF16;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      const int32_t e = static_cast<int32_t>(Bits(dimx, 16 * i + 4 * j, 3));
      d.dm[i][j] = static_cast<int8_t>(e >= 4 ? e - 8 : e);
    }
  }
  const uint32_t sm = Bits(scanmsk, 0, 2);
  d.scan_skip = sm == 2 ? 0 : (sm == 3 ? 1 : -1);

  d.fr = Bits(fogcol, 0, 8);
  d.fg = Bits(fogcol, 8, 8);
  d.fbcol = Bits(fogcol, 16, 8);

  if (d.tme) TextureState(c, texa, d);
  PathFlags(d);
  d.valid = d.scx0 <= d.scx1 && d.scy0 <= d.scy1;
  if (ss_rate > 1) {
    // One state per sample: the primitive moved by minus the sample's offset puts the
    // sample's position on the pixel. Textures come from sample 0 unless super-sampled.
    if (!sample_draw) sample_draw = new DrawState[16];
    for (uint32_t smp = 0; smp < ss_rate; ++smp) {
      DrawState& sd = sample_draw[smp];
      sd = d;
      int32_t ox, oy;
      SampleOffset(ss_rate, smp, &ox, &oy);
      sd.ofx += ox;
      sd.ofy += oy;
      sd.tmem = (smp == 0 || ss_textures) ? nullptr : mem.data();
    }
  }
}

void GSInterface::Impl::VertexKick(bool draw_kick) {
  Vertex& nv = vq[vcount];
  nv.rgba = rgba;
  nv.q = q;
  nv.s = s;
  nv.t = t;
  nv.u = u;
  nv.v = v;
  ++vcount;
  const uint32_t type = static_cast<uint32_t>(prim & 7);
  static constexpr uint32_t kNeed[8] = {1, 2, 2, 3, 3, 3, 2, 1};
  if (vcount < kNeed[type]) return;
  if (draw_kick && type != 7) DrawPrimitive(vq, kNeed[type], type);
  switch (type) {
    case 2:  // line strip
      vq[0] = vq[1];
      vcount = 1;
      break;
    case 4:  // triangle strip
      vq[0] = vq[1];
      vq[1] = vq[2];
      vcount = 2;
      break;
    case 5:  // fan: the first vertex stays
      vq[1] = vq[2];
      vcount = 2;
      break;
    default:
      vcount = 0;
      break;
  }
}

namespace gsi {
namespace {

// ---------------------------------------------------------------------------------------
// Primitives as commands: set up once on the thread that parses the GIF stream, then drawn
// a band of rows at a time (all rows at once with one thread).

struct SpriteSetup {
  float lod;
  int32_t x0, x1, ax, ay;
  double ua, du, va, dv, sx, sy;
  int32_t cr, cg, cb, ca;
  uint32_t colour, f, z;
  bool plain, fast;
};

struct LineSetup {
  Vertex a, b;
  int32_t px, py;  // a point's pixel
  double pu, pv;   // and its texel coordinate
};

struct Cmd {
  const DrawState* d = nullptr;
  const uint16_t* clut = nullptr;
  Memory* mem = nullptr;  // the sample drawn into
  uint32_t type = 0;      // 0 point, 1 line, 3 triangle, 6 sprite
  int32_t y0 = 0, y1 = 0;  // the rows it may touch
  int32_t xmax = 0;        // the rightmost column it may touch
  union U {
    SpriteSetup sp;
    TriSetup tri;
    LineSetup ln;
    U() {}  // SetUp fills what the kind uses
  } u;
};

// A queued primitive (or one sample of one) as the drawing lanes take it: its vertices and
// what to draw them with, on two cache lines of their own, so that a lane reading one never
// contends with the feeding thread filling the next. Each lane sets it up itself.
struct alignas(64) Prim {
  const DrawState* d;
  const uint16_t* clut;
  Memory* mem;  // the sample drawn into
  uint32_t type;
  Vertex v[3];
};
static_assert(sizeof(Prim) == 128);

inline void TexCoord(const DrawState& d, const Vertex& vv, double& uu, double& vvv) {
  if (d.fst) {
    uu = vv.u / 16.0;
    vvv = vv.v / 16.0;
  } else {
    uu = Bound(static_cast<double>(vv.s) / vv.q * d.tw);
    vvv = Bound(static_cast<double>(vv.t) / vv.q * d.th);
  }
}

void ShadeOne(const DrawState& d, uint8_t* m, const uint16_t* cl, int32_t x, int32_t y, uint32_t rgba, uint32_t fog,
              uint32_t z, double u, double v, double q) {
  Span s;
  s.n = 1;
  s.xs[0] = x;
  s.ys[0] = y;
  FillFlat(s, 1, rgba & 255, (rgba >> 8) & 255, (rgba >> 16) & 255, rgba >> 24, static_cast<int32_t>(fog), z);
  s.u[0] = Sixteenths(u);
  s.v[0] = Sixteenths(v);
  s.lod[0] = d.lod_needed ? Lod(d, q) : 0.0f;
  Shade(d, m, cl, s);
}

// The rows and columns a primitive may touch: exactly those of its pixels for a point, a
// sprite or a triangle's box, within half a pixel of a line's box (all inside the scissor).
struct Box {
  int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

// The last column and row of a primitive's box that starts at (x0, y0), cut to the draw
// window when one is set.
inline void Window(const DrawState& d, int32_t x0, int32_t y0, int32_t* x1, int32_t* y1) {
  if (d.win_w > 0) *x1 = std::min(*x1, x0 + d.win_w - 1);
  if (d.win_h > 0) *y1 = std::min(*y1, y0 + d.win_h - 1);
}

// The box of a primitive; false when it draws nothing. Cheap: the thread that feeds
// primitives to the lanes works it out for each, and each lane sets up in full only the
// primitives that reach its rows.
bool Extent(const DrawState& d, const Vertex* vtx, uint32_t type, Box& b) {
  auto px = [&](const Vertex& vv) { return static_cast<int32_t>(vv.x) - d.ofx; };
  auto py = [&](const Vertex& vv) { return static_cast<int32_t>(vv.y) - d.ofy; };
  if (type == 6) {  // sprite
    const int32_t ax = px(vtx[0]), bx = px(vtx[1]), ay = py(vtx[0]), by = py(vtx[1]);
    b.x0 = std::max<int32_t>(static_cast<int32_t>(CeilDiv(std::min(ax, bx), 16)), d.scx0);
    b.x1 = std::min<int32_t>(static_cast<int32_t>(CeilDiv(std::max(ax, bx), 16)) - 1, d.scx1);
    b.y0 = std::max<int32_t>(static_cast<int32_t>(CeilDiv(std::min(ay, by), 16)), d.scy0);
    b.y1 = std::min<int32_t>(static_cast<int32_t>(CeilDiv(std::max(ay, by), 16)) - 1, d.scy1);
    Window(d, b.x0, b.y0, &b.x1, &b.y1);
    return b.x0 <= b.x1 && b.y0 <= b.y1;
  }
  if (type == 0) {  // point
    b.x0 = b.x1 = static_cast<int32_t>(CeilDiv(px(vtx[0]), 16));
    b.y0 = b.y1 = static_cast<int32_t>(CeilDiv(py(vtx[0]), 16));
    return b.x0 >= d.scx0 && b.x0 <= d.scx1 && b.y0 >= d.scy0 && b.y0 <= d.scy1;
  }
  if (type == 1 || type == 2) {  // line
    const int32_t ax = px(vtx[0]), ay = py(vtx[0]), bx = px(vtx[1]), by = py(vtx[1]);
    if (ax == bx && ay == by) return false;
    // Every pixel lies within half a pixel of the segment's box (before the scissor).
    b.x0 = d.scx0;
    b.x1 = std::min(static_cast<int32_t>(CeilDiv(std::max(ax, bx), 16)) + 1, d.scx1);
    b.y0 = std::max(static_cast<int32_t>(FloorDiv(std::min(ay, by), 16)) - 1, d.scy0);
    b.y1 = std::min(static_cast<int32_t>(CeilDiv(std::max(ay, by), 16)) + 1, d.scy1);
    Window(d, std::max(static_cast<int32_t>(FloorDiv(std::min(ax, bx), 16)) - 1, d.scx0), b.y0, &b.x1, &b.y1);
    return b.y0 <= b.y1;
  }
  // Triangle.
  int32_t X[3], Y[3];
  for (int i = 0; i < 3; ++i) {
    X[i] = px(vtx[i]);
    Y[i] = py(vtx[i]);
  }
  const int64_t area = int64_t(X[1] - X[0]) * (Y[2] - Y[0]) - int64_t(Y[1] - Y[0]) * (X[2] - X[0]);
  if (area == 0) return false;
  b.y0 = std::max(static_cast<int32_t>(CeilDiv(std::min({Y[0], Y[1], Y[2]}), 16)), d.scy0);
  b.y1 = std::min(static_cast<int32_t>(FloorDiv(std::max({Y[0], Y[1], Y[2]}), 16)), d.scy1);
  b.x0 = std::max(static_cast<int32_t>(CeilDiv(std::min({X[0], X[1], X[2]}), 16)), d.scx0);
  b.x1 = std::min(static_cast<int32_t>(FloorDiv(std::max({X[0], X[1], X[2]}), 16)), d.scx1);
  Window(d, b.x0, b.y0, &b.x1, &b.y1);
  return b.y0 <= b.y1 && b.x0 <= b.x1;
}

// Sprite set-up: texture coordinates linear from vertex a to vertex b, colour, fog and
// depth from b, and whether a fast path draws it.
void SetUpSprite(const DrawState& d, const Vertex* vtx, const Box& box, Cmd& c) {
  auto px = [&](const Vertex& vv) { return static_cast<int32_t>(vv.x) - d.ofx; };
  auto py = [&](const Vertex& vv) { return static_cast<int32_t>(vv.y) - d.ofy; };
  const Vertex& a = vtx[0];
  const Vertex& b = vtx[1];
  SpriteSetup& sp = c.u.sp;
  const int32_t ax = px(a), bx = px(b), ay = py(a), by = py(b);
  const int32_t x0 = box.x0, x1 = box.x1;
  // Texture coordinates run linearly from vertex a to vertex b, as the GS interpolates
  // them: a pixel centre on vertex a's edge samples a's coordinate, whichever way they run.
  double ua = 0, va = 0, ub = 0, vb = 0, du = 0, dv = 0;
  if (d.tme) {
    if (d.fst) {
      ua = a.u / 16.0, va = a.v / 16.0, ub = b.u / 16.0, vb = b.v / 16.0;
    } else {
      ua = a.s, va = a.t, ub = b.s, vb = b.t;
    }
    du = setup::SpriteStep(ax, bx, ua, ub);
    dv = setup::SpriteStep(ay, by, va, vb);
  }
  sp.x0 = x0, sp.x1 = x1, sp.ax = ax, sp.ay = ay;
  sp.ua = ua, sp.du = du, sp.va = va, sp.dv = dv;
  sp.lod = d.lod_needed ? Lod(d, b.q) : 0.0f;
  sp.sx = d.fst ? 1.0 : d.tw / static_cast<double>(b.q);
  sp.sy = d.fst ? 1.0 : d.th / static_cast<double>(b.q);
  sp.plain = !d.tme && !d.fge && !d.abe && !(d.ate && d.atst != 1) && !d.date && !d.dither && d.fkind == kF32 &&
             d.fbmsk == 0 && (!d.zsw || (d.zmsk && (!d.zte || d.ztst == 1)));
  sp.cr = b.rgba & 255, sp.cg = (b.rgba >> 8) & 255, sp.cb = (b.rgba >> 16) & 255, sp.ca = b.rgba >> 24;
  sp.colour = (static_cast<uint32_t>(sp.ca) | d.fba) << 24 | (b.rgba & 0xFFFFFF);
  sp.f = b.f;
  sp.z = b.z;
  // Plain 32-bit frame, no fog, and either no texture or a nearest-sampled 32-bit or
  // 8-bit (32-bit CLUT) texture with UV coordinates, modulated or as decal.
  sp.fast = d.simple && !d.fge && d.scan_skip < 0 && !d.lod_needed &&
            (!d.tme || (!d.bilinear && d.fst && d.tfx <= 1 && d.wms <= 1 && d.wmt <= 1 &&
                        (d.tpsm == PSMCT32 || (d.tpsm == PSMT8 && d.clut32))));
}

// Triangle set-up: edge functions in 1/16 pixel units (pixel centres lie on whole pixels)
// and the attribute planes.
void SetUpTriangle(const DrawState& d, const Vertex* vtx, const Box& box, Cmd& c) {
  auto px = [&](const Vertex& vv) { return static_cast<int32_t>(vv.x) - d.ofx; };
  auto py = [&](const Vertex& vv) { return static_cast<int32_t>(vv.y) - d.ofy; };
  int32_t X[3], Y[3];
  for (int i = 0; i < 3; ++i) {
    X[i] = px(vtx[i]);
    Y[i] = py(vtx[i]);
  }
  // The attribute planes are taken at the reference pixel: the first row's left end of the box.
  const int32_t y0 = box.y0, bx0 = box.x0, bx1 = box.x1;
  setup::Triangle tri;
  setup::TriangleOf(X, Y, bx0, y0, &tri);
  const Vertex* vs[3] = {&vtx[tri.order[0]], &vtx[tri.order[1]], &vtx[tri.order[2]]};
  const int32_t* x = tri.x;
  const int32_t* y = tri.y;
  c.type = 3;
  TriSetup& ts = c.u.tri;
  ts.bx0 = bx0;
  ts.bx1 = bx1;
  for (int i = 0; i < 3; ++i) {
    const int ia = i, ib = (i + 1) % 3;
    const int64_t dx = x[ib] - x[ia], dy = y[ib] - y[ia];
    TriEdge& ed = ts.e[i];
    ed.A = -dy;
    ed.dx = dx;
    ed.dy = dy;
    ed.ya = y[ia];
    ed.xa = x[ia];
    ed.t = (dy < 0 || (dy == 0 && dx > 0)) ? 0 : 1;  // top and left edges own their pixels
  }
  ts.rx = bx0;
  ts.ry = y0;
  auto fix = [&](double c0, double c1, double c2, double bias) { return setup::Fix(tri, c0, c1, c2, bias); };
  auto flt = [&](double c0, double c1, double c2) { return setup::Float(tri, c0, c1, c2); };
  if (d.iip) {
    for (int ch = 0; ch < 4; ++ch) {
      ts.c[ch] = fix((vs[0]->rgba >> (8 * ch)) & 255, (vs[1]->rgba >> (8 * ch)) & 255,
                     (vs[2]->rgba >> (8 * ch)) & 255, 1.0 / 64);
    }
    if (d.fge) ts.f = fix(vs[0]->f, vs[1]->f, vs[2]->f, 0);
  }
  if (d.need_z) ts.z = fix(vs[0]->z, vs[1]->z, vs[2]->z, 0);
  if (d.tme) {
    if (d.fst) {
      // In sixteenths of a texel, as UV holds them.
      ts.u = fix(vs[0]->u, vs[1]->u, vs[2]->u, 0);
      ts.v = fix(vs[0]->v, vs[1]->v, vs[2]->v, 0);
    } else {
      ts.s = flt(vs[0]->s, vs[1]->s, vs[2]->s);
      ts.t = flt(vs[0]->t, vs[1]->t, vs[2]->t);
    }
    if (!d.fst || d.lod_needed) ts.q = flt(vs[0]->q, vs[1]->q, vs[2]->q);
  }
  const Vertex& last = vtx[2];  // flat colour and fog come from the kicking vertex
  ts.fr = last.rgba & 255;
  ts.fg = (last.rgba >> 8) & 255;
  ts.fb = (last.rgba >> 16) & 255;
  ts.fa = last.rgba >> 24;
  ts.ffog = static_cast<int32_t>(last.f);
}

// Works out what a primitive covers; false when it draws nothing.
bool SetUp(const DrawState& d, const Vertex* vtx, uint32_t type, Cmd& c) {
  Box box;
  if (!Extent(d, vtx, type, box)) return false;
  c.d = &d;
  c.type = type;
  c.y0 = box.y0, c.y1 = box.y1, c.xmax = box.x1;
  if (type == 6) {  // sprite
    SetUpSprite(d, vtx, box, c);
    return true;
  }

  if (type == 0) {  // point
    LineSetup& ln = c.u.ln;
    ln.a = vtx[0];
    ln.px = box.x0;
    ln.py = box.y0;
    ln.pu = ln.pv = 0;
    if (d.tme) TexCoord(d, vtx[0], ln.pu, ln.pv);
    return true;
  }

  if (type == 1 || type == 2) {  // line
    LineSetup& ln = c.u.ln;
    ln.a = vtx[0];
    ln.b = vtx[1];
    c.type = 1;
    return true;
  }

  SetUpTriangle(d, vtx, box, c);
  return true;
}

// Whether the page table of texture mode psm (with swizzle sw) is the exclusive or of a
// column part (its first row) and a row part (its first column).
bool XorTable(uint32_t psm, const Swizzle* sw) {
  static const std::array<bool, 64> kXor = [] {
    std::array<bool, 64> t{};
    for (uint32_t p = 0; p < 64; ++p) {
      const Swizzle* z = SwizzleOf(p);
      if (!z) continue;
      const uint32_t w = 1u << z->width_shift, h = 1u << z->height_shift;
      bool ok = true;
      for (uint32_t y = 0; y < h && ok; ++y) {
        for (uint32_t x = 0; x < w && ok; ++x) ok = z->offsets[y * w + x] == (z->offsets[x] ^ z->offsets[y * w]);
      }
      t[p] = ok;
    }
    return t;
  }();
  return psm < 64 && kXor[psm] && SwizzleOf(psm) == sw;
}

// A sprite's texture coordinates in sixteenths of a texel, as every path draws them: U of the
// first n columns of its box (the same on every row), stepped from the first, and V of row y.
void SpriteColumns(const SpriteSetup& sp, int32_t n, int32_t* ucol) {
  double urow = setup::SpriteAt(sp.ax, sp.ua, sp.du, sp.x0);
  for (int32_t i = 0; i < n; ++i, urow += sp.du) ucol[i] = Sixteenths(Bound(urow) * sp.sx);
}
int32_t SpriteRow(const SpriteSetup& sp, int32_t y) {
  return Sixteenths(Bound(setup::SpriteAt(sp.ay, sp.va, sp.dv, y)) * sp.sy);
}

// A textured sprite through the vector pipeline with its texels fetched a row at a time from
// columns worked out once (ucol: each column's U in sixteenths).
void SpriteTexels(const DrawState& d, uint8_t* m, const uint16_t* cl, const SpriteSetup& sp, const int32_t* ucol,
                  int32_t n, int32_t ry0, int32_t ry1) {
  const Swizzle& sw = *d.tsw;
  const uint32_t w = 1u << sw.width_shift, h = 1u << sw.height_shift;
  const uint32_t page_shift = sw.nibble ? 14 : 13, block_shift = sw.nibble ? 9 : 8;
  auto col = [&](uint32_t x) {
    return static_cast<int32_t>((x >> sw.width_shift) << page_shift | sw.offsets[x & (w - 1)]);
  };
  auto row_base = [&](uint32_t y, uint32_t* base, uint32_t* off) {
    *base = ((y >> sw.height_shift) * d.tppr * 32 + d.tbp) << block_shift;
    *off = sw.offsets[(y & (h - 1)) << sw.width_shift];
  };
  SpriteCols cols;
  for (int32_t i = 0; i < n; ++i) {
    if (d.bilinear) {
      const int32_t uu = ucol[i] - 8, iu = uu >> 4;
      cols.col0[i] = col(Wrap(iu, d.wms, d.tw, d.minu, d.maxu));
      cols.col1[i] = col(Wrap(iu + 1, d.wms, d.tw, d.minu, d.maxu));
      cols.wx[i] = uu & 15;
    } else {
      cols.col0[i] = col(Wrap(ucol[i] >> 4, d.wms, d.tw, d.minu, d.maxu));
    }
  }
  for (int32_t i = n; i < n + 16; ++i) cols.col0[i] = cols.col1[i] = cols.wx[i] = 0;
  // CLUT colours once per sprite rather than per texel (the entries the mode reaches).
  uint32_t first = 0, count = 0;
  switch (d.tpsm) {
    case PSMT8: case PSMT8H: count = 256; break;
    case PSMT4: case PSMT4HL: case PSMT4HH: first = d.csa, count = 16; break;
    default: break;
  }
  if (count && static_cast<uint64_t>(n) * static_cast<uint64_t>(ry1 - ry0 + 1) >= 4 * count) {
    for (uint32_t i = first; i < first + count; ++i) cols.clut[i & 511] = static_cast<int32_t>(ClutColour(d, cl, i));
    cols.clut_ready = true;
  }
  Span s;
  FillFlat(s, kSpan, sp.cr, sp.cg, sp.cb, sp.ca, static_cast<int32_t>(sp.f), sp.z);
  s.texels = true;
  for (int32_t y = ry0; y <= ry1; ++y) {
    if (d.scan_skip >= 0 && (y & 1) == d.scan_skip) continue;
    const int32_t v = SpriteRow(sp, y);
    SpriteTexRow tr;
    if (d.bilinear) {
      const int32_t vv = v - 8, iv = vv >> 4;
      row_base(Wrap(iv, d.wmt, d.th, d.minv, d.maxv), &tr.base0, &tr.off0);
      row_base(Wrap(iv + 1, d.wmt, d.th, d.minv, d.maxv), &tr.base1, &tr.off1);
      tr.wy = vv & 15;
    } else {
      row_base(Wrap(v >> 4, d.wmt, d.th, d.minv, d.maxv), &tr.base0, &tr.off0);
    }
    if (d.simple) {
      SpriteTexRowSimd(d, m, cl, cols, tr, y, sp.x0, n, sp.cr, sp.cg, sp.cb, sp.ca, static_cast<int32_t>(sp.f));
      continue;
    }
    for (int32_t i = 0; i < n;) {
      const int k = std::min(kSpan, n - i);
      for (int j = 0; j < k; ++j) {
        s.xs[j] = sp.x0 + i + j;
        s.ys[j] = y;
      }
      SpriteTexelsSimd(d, m, cl, cols, tr, i, k, s.tex);
      s.n = k;
      Shade(d, m, cl, s);
      // The stages change colours in place, several lanes a step (past k too).
      FillFlat(s, kSpan, sp.cr, sp.cg, sp.cb, sp.ca, static_cast<int32_t>(sp.f), sp.z);
      i += k;
    }
  }
}

// Draws the part of a primitive in rows [ry0, ry1]; the same pixels, in the same order per
// pixel, whichever way the rows are split.
void DrawRows(const Cmd& c, Memory& mem, int32_t ry0, int32_t ry1) {
  ry0 = std::max(ry0, c.y0);
  ry1 = std::min(ry1, c.y1);
  if (ry0 > ry1) return;
  const DrawState& d = *c.d;
  uint8_t* m = mem.data();
  const uint16_t* cl = c.clut;
  auto visible_row = [&](int32_t y) { return d.scan_skip < 0 || (y & 1) != d.scan_skip; };

  if (c.type == 6) {
    const SpriteSetup& sp = c.u.sp;
    const int32_t x0 = sp.x0, x1 = sp.x1;
    if (sp.plain) {
      uint32_t line[2048];  // the scissor keeps x0..x1 inside 0..2047
      const uint32_t n = static_cast<uint32_t>(x1 - x0 + 1);
      std::fill(line, line + n, sp.colour);
      for (int32_t y = ry0; y <= ry1; ++y) {
        if (!visible_row(y)) continue;
        mem.WriteRun(d.fbp, d.fbw, static_cast<uint32_t>(x0), static_cast<uint32_t>(y), d.fpsm, line, n);
      }
      return;
    }
    // U of each column is the same on every row: worked out once.
    const int32_t n = x1 - x0 + 1;
    int32_t ucol[2048];
    if (d.tme) SpriteColumns(sp, n, ucol);
    if (sp.fast) {
      // The texel of each column and row, for the plain loops.
      int32_t tcol[2048 + kSpan];
      std::fill(tcol + n, tcol + n + kSpan, 0);  // read past the end, several lanes a step
      if (d.tme) {
        for (int32_t i = 0; i < n; ++i) tcol[i] = static_cast<int32_t>(Wrap(ucol[i] >> 4, d.wms, d.tw, d.minu, d.maxu));
      }
      auto row_texel = [&](int32_t y) { return Wrap(SpriteRow(sp, y) >> 4, d.wmt, d.th, d.minv, d.maxv); };
      if (d.simd) {
        for (int32_t y = ry0; y <= ry1; ++y) {
          SpriteRowSimd(d, m, cl, y, d.tme ? row_texel(y) : 0, x0, n, tcol, sp.cr, sp.cg, sp.cb, sp.ca);
        }
      } else {
        FastSpriteRows(d, m, cl, ry0, ry1, x0, x1, sp.cr, sp.cg, sp.cb, sp.ca, tcol, row_texel);
      }
      return;
    }
    if (d.simd && d.tme && !d.lod_needed && XorTable(d.tpsm, d.tsw)) {
      SpriteTexels(d, m, cl, sp, ucol, n, ry0, ry1);
      return;
    }
    Span s;
    FillFlat(s, kSpan, sp.cr, sp.cg, sp.cb, sp.ca, static_cast<int32_t>(sp.f), sp.z);
    s.n = 0;
    for (int32_t y = ry0; y <= ry1; ++y) {
      if (!visible_row(y)) continue;
      const int32_t vrow = d.tme ? SpriteRow(sp, y) : 0;
      for (int32_t i = 0; i < n;) {
        const int k = std::min(kSpan - s.n, n - i);
        for (int j = 0; j < k; ++j) {
          s.xs[s.n + j] = x0 + i + j;
          s.ys[s.n + j] = y;
        }
        if (d.tme) {
          std::memcpy(s.u + s.n, ucol + i, sizeof(int32_t) * static_cast<size_t>(k));
          std::fill(s.v + s.n, s.v + s.n + k, vrow);
          std::fill(s.lod + s.n, s.lod + s.n + k, sp.lod);
        }
        s.n += k;
        i += k;
        if (s.n == kSpan) {
          Shade(d, m, cl, s);
          // Stages change colours in place: flat ones again for the next span.
          FillFlat(s, kSpan, sp.cr, sp.cg, sp.cb, sp.ca, static_cast<int32_t>(sp.f), sp.z);
          s.n = 0;
        }
      }
    }
    Shade(d, m, cl, s);
    return;
  }

  if (c.type == 0) {
    const LineSetup& ln = c.u.ln;
    if (!visible_row(ln.py)) return;
    ShadeOne(d, m, cl, ln.px, ln.py, ln.a.rgba, ln.a.f, ln.a.z, ln.pu, ln.pv, ln.a.q);
    return;
  }

  if (c.type == 1) {  // line: one pixel per step along the major axis
    const Vertex& a = c.u.ln.a;
    const Vertex& b = c.u.ln.b;
    const int32_t ax = static_cast<int32_t>(a.x) - d.ofx, ay = static_cast<int32_t>(a.y) - d.ofy;
    const int32_t bx = static_cast<int32_t>(b.x) - d.ofx, by = static_cast<int32_t>(b.y) - d.ofy;
    const bool xmajor = std::abs(bx - ax) >= std::abs(by - ay);
    const int32_t pa = xmajor ? ax : ay, pb = xmajor ? bx : by;
    const int32_t qa = xmajor ? ay : ax, qb = xmajor ? by : bx;
    if (pa == pb) return;
    int32_t lo = std::max(static_cast<int32_t>(CeilDiv(std::min(pa, pb), 16)), xmajor ? d.scx0 : d.scy0);
    int32_t hi = std::min(static_cast<int32_t>(CeilDiv(std::max(pa, pb), 16)) - 1, xmajor ? d.scx1 : d.scy1);
    if (xmajor) hi = std::min(hi, c.xmax);
    if (!xmajor) lo = std::max(lo, ry0), hi = std::min(hi, ry1);
    double ua = 0, va = 0, ub = 0, vb = 0;
    if (d.tme) {
      TexCoord(d, a, ua, va);
      TexCoord(d, b, ub, vb);
    }
    for (int32_t k = lo; k <= hi; ++k) {
      const double tpos = (k * 16.0 - pa) / (pb - pa);
      const int32_t mk = FastFloor(Bound((qa + tpos * (qb - qa)) / 16.0 + 0.5));
      const int32_t x = xmajor ? k : mk, y = xmajor ? mk : k;
      if (y < ry0 || y > ry1) continue;
      if (x < d.scx0 || x > std::min(d.scx1, c.xmax) || y < d.scy0 || y > d.scy1 || !visible_row(y)) continue;
      uint32_t rgba = b.rgba, fog = b.f;
      if (d.iip) {
        rgba = 0;
        for (int ch = 0; ch < 32; ch += 8) {
          const double c0 = (a.rgba >> ch) & 255, c1 = (b.rgba >> ch) & 255;
          rgba |= static_cast<uint32_t>(Clamp8(c0 + (c1 - c0) * tpos + 1.0 / 64)) << ch;
        }
        fog = static_cast<uint32_t>(Clamp8(a.f + (double(b.f) - a.f) * tpos));
      }
      ShadeOne(d, m, cl, x, y, rgba, fog, ClampZ(a.z + (double(b.z) - a.z) * tpos), ua + (ub - ua) * tpos,
               va + (vb - va) * tpos, a.q + (double(b.q) - a.q) * tpos);
    }
    return;
  }

  using RowFn = void (*)(const DrawState&, uint8_t*, const uint16_t*, const TriSetup&, int32_t, int32_t);
  static constexpr RowFn kRows[8] = {TriRows<false, false, false>, TriRows<false, false, true>,
                                     TriRows<false, true, false>,  TriRows<false, true, true>,
                                     TriRows<true, false, false>,  TriRows<true, false, true>,
                                     TriRows<true, true, false>,   TriRows<true, true, true>};
  kRows[(d.iip ? 4 : 0) | (d.tme ? 2 : 0) | (d.fst ? 1 : 0)](d, m, cl, c.u.tri, ry0, ry1);
}

// ---------------------------------------------------------------------------------------
// Banded lanes

// Bands of 32 rows: a small triangle mostly reaches one band, so only one lane sets it up
// (with bands of 16 rows most reached two, and the busy frame drew slower on 4 lanes).
constexpr uint32_t kBandShift = 5;
constexpr uint32_t kRing = 4096;    // queued primitives at most
// Rows queued since the feeding thread last looked that make it wake a sleeping helper and
// call more in: a few small primitives are left to the next helper that looks, or to the
// thread that syncs, with no wake-up paid for them (a wake-up costs the waker tens of
// microseconds on a busy machine).
constexpr uint32_t kCallRows = 1024;
// The lanes see queued primitives this many at a time (and whenever rows to call helpers
// for are queued, or the feeding thread has no more for now).
constexpr uint64_t kShowEvery = 16;
// A helper draws a lane of its own (whose bands its core keeps in cache) for as long as it has
// work. A lane no helper has (its helper is slow to come, or fewer helpers than lanes are
// called) is drawn by whichever thread finds it kStealLag queue positions behind, or by the
// feeding thread when it syncs, kRun primitives at a time, so that no lane is left with a
// long run that one thread must draw alone at the end.
constexpr uint64_t kRun = 64;
constexpr uint64_t kStealLag = 256;
// A helper with nothing to draw spins this long for more, then sleeps in naps, up to this
// many, before it gives its thread back to the pool (a game feeds a frame's primitives over
// milliseconds, with gaps). The feeding thread spins this long for a lane another thread is
// drawing before it sleeps. Spins are short and never yield: on a loaded machine a spinning
// thread may hold the core its feeding thread needs, and a yielded core may not come back
// for milliseconds.
constexpr std::chrono::microseconds kHelperSpin{100};
constexpr std::chrono::microseconds kHelperNap{250};
constexpr uint32_t kHelperNaps = 8;
constexpr std::chrono::microseconds kFeedSpin{20};
// How often the feeding thread looks at how busy the machine is.
constexpr std::chrono::milliseconds kLoadPeriod{50};

// Queue slots the feeding thread takes for writing ahead of the one it fills.
constexpr uint64_t kFetchAhead = 8;

inline void PrefetchForWrite(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  // PREFETCHW (a no-op hint on processors without it).
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1);
#endif
}

// Threads runnable on the machine right now (the kernel's count in /proc/loadavg, which
// includes the caller), or -1 when it cannot be read. No allocation: it is read on the
// vblank path.
int32_t RunnableThreads() {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // "0.52 0.58 0.59 3/467 12345": the fourth field is runnable/total.
  const char* p = buf;
  for (int field = 0; field < 3; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return -1;
    ++p;
  }
  char* end = nullptr;
  const long r = std::strtol(p, &end, 10);
  if (end == p || *end != '/' || r < 0) return -1;
  return static_cast<int32_t>(std::min<long>(r, 1 << 20));
}

// The cores this process may run on.
uint32_t AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<uint32_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// Lane w draws the rows of every band b with b % lanes == w, of every queued primitive that
// reaches them, in queue order: so each pixel sees the same primitives in the same order as
// on one thread. The feeding thread only works out which bands a primitive reaches and
// queues its vertices; each lane sets up the primitives it draws. A lane is drawn by
// whichever thread holds its token: helpers (jobs on the process's worker pool) each keep a
// lane of their own while primitives are fed, and the feeding thread draws whatever is left
// when it syncs. Nobody waits for a lane that no thread is drawing, so a helper that is slow
// to wake or has lost its core delays nothing; the feeding thread waits only for a run
// another thread is drawing right then.
//
// Helpers are called while the machine has cores to spare for them: with more runnable
// threads than cores, helpers lose their cores in the middle of a run and the frame waits
// for them, so then (and with no worker at all) primitives are drawn at once by the feeding
// thread, as with one lane.
class Bands {
 public:
  Bands(uint32_t lanes, bool by_load)
      : count_(lanes),
        most_(std::min(lanes, qvnpool::Workers())),
        by_load_(by_load),
        cores_(AllowedCores()),
        ring_(new Prim[kRing]),
        spans_(new uint32_t[kRing]),
        lanes_(new Lane[lanes]) {
    want_.store(most_, std::memory_order_relaxed);
    Reconsider();
  }
  ~Bands() {
    Sync();
    quit_.store(true, std::memory_order_seq_cst);
    Ring(INT32_MAX);
    group_.Wait();
  }

  // No helper is wanted or at work: the caller draws the next primitive itself, at once
  // (after what is still queued).
  bool Inline() {
    if (want_.load(std::memory_order_relaxed) != 0 || helpers_.load(std::memory_order_acquire) != 0) return false;
    Sync();
    return true;
  }

  // The slot for the next primitive; draws or waits for the lanes when all slots are in use.
  Prim& Next() {
    if (pub_ - free_ >= kRing) Reclaim();
    // Slots a few places ahead, and their spans, are taken for writing now: the lanes have
    // read them since they were last written, and the feeding thread would otherwise wait
    // for each line to come back from their caches.
    const uint64_t ahead = pub_ + kFetchAhead;
    PrefetchForWrite(&ring_[ahead % kRing]);
    PrefetchForWrite(reinterpret_cast<const char*>(&ring_[ahead % kRing]) + 64);
    if ((ahead & 15) == 0) PrefetchForWrite(&spans_[ahead % kRing]);
    return ring_[pub_ % kRing];
  }
  // Queues the primitive in the slot Next gave, which reaches rows [y0, y1].
  void Publish(int32_t y0, int32_t y1) {
    const uint32_t b0 = static_cast<uint32_t>(y0) >> kBandShift, b1 = static_cast<uint32_t>(y1) >> kBandShift;
    spans_[pub_ % kRing] = b0 | b1 << 16;
    ++pub_;
    idle_ = false;
    backlog_ += static_cast<uint32_t>(y1 - y0 + 1);
    // Shown to the lanes a cache line of spans at a time: each store of the count takes the
    // line from every helper polling it.
    if ((pub_ & (kShowEvery - 1)) == 0 || backlog_ >= kCallRows) Show();
    if (backlog_ >= kCallRows) {
      backlog_ = 0;
      // One sleeping helper is woken; it wakes the next if there is work for more (a wake-up
      // costs the waker tens of microseconds on a busy machine).
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (sleeping_.load(std::memory_order_seq_cst) > 0) {
        Ring(1);
      }
      if (helpers_.load(std::memory_order_relaxed) < want_.load(std::memory_order_relaxed)) CallHelpers();
    }
  }

  // Shows the lanes every primitive queued so far (the feeding thread, when it has no more
  // for now).
  void Show() {
    if (published_.load(std::memory_order_relaxed) != pub_) published_.store(pub_, std::memory_order_release);
  }

  // Draws or waits until every queued primitive is drawn, then forgets what they touched.
  void Sync() {
    Reconsider();
    if (idle_) return;
    DrawUntil(pub_);
    free_ = pub_;
    owner_.fill(0);
    keys_.clear();
    states_used_ = 0;
    cluts_used_ = 0;
    backlog_ = 0;
    idle_ = true;
  }

  // Bookkeeping of what queued primitives touch, by 8 KiB page: the mapping of pixels to
  // addresses (base, width, storage mode) each page was last used through.
  struct Key {
    uint32_t bp, ppr, psm;
    bool operator==(const Key&) const = default;
  };
  // 0 when a key table entry cannot be had (too many mappings since the last Sync).
  uint8_t KeyId(const Key& k) {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == k) return static_cast<uint8_t>(i + 1);
    }
    if (keys_.size() >= 254) return 0;
    keys_.push_back(k);
    return static_cast<uint8_t>(keys_.size());
  }
  // Whether pages [first, last] hold nothing queued, or only what was queued through key id.
  bool PagesFree(uint32_t first, uint32_t last, uint8_t id) const {
    if (idle_) return true;
    if (last - first >= 511) last = first + 511;
    for (uint32_t p = first; p <= last; ++p) {
      const uint8_t o = owner_[p & 511];
      if (o != 0 && o != id) return false;
    }
    return true;
  }
  void MarkPages(uint32_t first, uint32_t last, uint8_t id) {
    if (last - first >= 511) last = first + 511;
    for (uint32_t p = first; p <= last; ++p) owner_[p & 511] = id;
  }

  // Copies of the drawing state and CLUT that queued primitives use, in blocks kept for
  // reuse after each Sync (so a steady stream of frames allocates nothing here).
  const DrawState* States(const DrawState* d, uint32_t n, uint64_t version) {
    if (states_used_ == 0 || state_version_ != version) {
      if (states_used_ == states_.size()) states_.emplace_back();
      StateBlock& b = states_[states_used_++];
      if (b.n < n) {
        b.s.reset(new DrawState[n]);
        b.n = n;
      }
      std::copy(d, d + n, b.s.get());
      state_version_ = version;
    }
    return states_[states_used_ - 1].s.get();
  }
  const uint16_t* Clut(const uint16_t* clut, uint32_t version) {
    if (cluts_used_ == 0 || clut_version_ != version) {
      if (cluts_used_ == cluts_.size()) cluts_.emplace_back(new std::array<uint16_t, 512>);
      std::memcpy(cluts_[cluts_used_++]->data(), clut, 512 * sizeof(uint16_t));
      clut_version_ = version;
    }
    return cluts_[cluts_used_ - 1]->data();
  }
  size_t Copies() const { return states_used_ + cluts_used_; }

 private:
  struct alignas(64) Lane {
    std::atomic<bool> busy{false};  // a thread holds the lane and draws it
    std::atomic<uint64_t> read{0};  // queue positions below this are drawn (written by the holder)
  };
  struct StateBlock {
    std::unique_ptr<DrawState[]> s;
    uint32_t n = 0;
  };

  // How many helpers to call: one per lane, at most one per worker, and (by_load) fewer
  // while other runnable threads crowd the cores this process may use. The count of other
  // threads is smoothed over the last few looks, taken at most every kLoadPeriod.
  void Reconsider() {
    if (!by_load_ || most_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (looked_ && now - looked_at_ < kLoadPeriod) return;
    looked_at_ = now;
    const int32_t runnable = RunnableThreads();
    if (runnable < 0) return;
    // The feeding thread and the helpers not asleep are counted too.
    const int32_t ours = 1 + static_cast<int32_t>(helpers_.load(std::memory_order_relaxed)) -
                         static_cast<int32_t>(sleeping_.load(std::memory_order_relaxed));
    const double others = std::max(0, runnable - std::max(ours, 1));
    others_ = looked_ ? others_ * 0.75 + others * 0.25 : others;
    looked_ = true;
    // Every helper while the other threads leave a core each; none from twice as many as
    // cores (the busy frame then drew slower on 4 lanes than on one on an 8-core machine);
    // in between, fewer and fewer.
    const double cores = static_cast<double>(cores_);
    const double share = std::clamp((2.0 * cores - others_) / cores, 0.0, 1.0);
    want_.store(static_cast<uint32_t>(share * most_ + 0.5), std::memory_order_relaxed);
  }

  // Posts helper jobs until as many as wanted run or wait for a worker.
  void CallHelpers() {
    const uint32_t want = want_.load(std::memory_order_relaxed);
    uint32_t h = helpers_.load(std::memory_order_relaxed);
    while (h < want) {
      if (helpers_.compare_exchange_weak(h, h + 1, std::memory_order_seq_cst)) {
        group_.Run(&Bands::HelperJob, this);
        ++h;
      }
    }
  }
  static void HelperJob(void* arg) { static_cast<Bands*>(arg)->Help(); }

  // A helper: draws while there is work no other thread is drawing; then waits for more, and
  // leaves when none comes for a while, when a job of another group waits for its thread, or
  // when run on the feeding thread itself (a job no worker had taken by the time it synced).
  void Help() {
    const bool stay = qvnpool::MaySpin();
    // A lane of its own that no other helper has, if there is one left.
    int32_t home = -1;
    for (uint32_t w = 0; w < count_ && home < 0; ++w) {
      if (!(homed_.fetch_or(1u << w, std::memory_order_relaxed) & (1u << w))) home = static_cast<int32_t>(w);
    }
    for (;;) {
      if (DrawAny(home, ~uint64_t{0})) continue;
      if (stay && Wait(home)) continue;
      helpers_.fetch_sub(1, std::memory_order_seq_cst);
      // Work queued while leaving, which the feeding thread may have counted on this helper
      // for: stay on if there is room.
      if (stay && !quit_.load(std::memory_order_relaxed) && FreeWork(home)) {
        const uint32_t want = want_.load(std::memory_order_relaxed);
        uint32_t h = helpers_.load(std::memory_order_relaxed);
        bool back = false;
        while (h < want && !(back = helpers_.compare_exchange_weak(h, h + 1, std::memory_order_seq_cst))) {
        }
        if (back) continue;
      }
      if (home >= 0) homed_.fetch_and(~(1u << home), std::memory_order_relaxed);
      return;
    }
  }

  // A helper with nothing to draw waits for more: spins briefly, then sleeps until the
  // feeding thread queues more, in naps so that it sees a job of another group waiting for
  // its thread. False when it should leave.
  bool Wait(int32_t home) {
    const uint64_t seen = published_.load(std::memory_order_relaxed);
    auto more = [&] {
      return quit_.load(std::memory_order_relaxed) || published_.load(std::memory_order_relaxed) != seen;
    };
    uint32_t round = 0;
    if (qvnpool::SpinFor(kHelperSpin, [&] { return more() || ((++round & 15) == 0 && FreeWork(home)); })) {
      return !quit_.load(std::memory_order_relaxed);
    }
    for (uint32_t nap = 0; nap < kHelperNaps; ++nap) {
      if (qvnpool::JobsWaiting() || FreeWork(home)) break;
      const uint32_t bell = bell_.load(std::memory_order_acquire);
      sleeping_.fetch_add(1, std::memory_order_seq_cst);
      if (!more()) Sleep(bell, kHelperNap);
      sleeping_.fetch_sub(1, std::memory_order_relaxed);
      if (more()) {
        // Woken for work: the next sleeping helper too, while there is work nobody draws.
        if (sleeping_.load(std::memory_order_seq_cst) > 0 && FreeWork()) Ring(1);
        return !quit_.load(std::memory_order_relaxed);
      }
    }
    return !quit_.load(std::memory_order_relaxed) && !qvnpool::JobsWaiting() && FreeWork(home);
  }

  // Wakes up to n helpers sleeping on the bell.
  void Ring(int32_t n) {
    bell_.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&bell_), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
  }
  // Sleeps until the bell rings (unless it rang since it read `bell`) or the time is up.
  void Sleep(uint32_t bell, std::chrono::microseconds t) {
    const timespec ts{0, static_cast<long>(t.count()) * 1000};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&bell_), FUTEX_WAIT_PRIVATE, bell, &ts, nullptr, 0);
  }

  bool TryTake(Lane& l) {
    bool expected = false;
    return !l.busy.load(std::memory_order_relaxed) &&
           l.busy.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void Give(Lane& l) {
    l.busy.store(false, std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_seq_cst)) {
      { std::lock_guard<std::mutex> lock(mutex_); }
      done_cv_.notify_all();
    }
  }
  // A lane with queued primitives not yet drawn and no thread drawing it.
  // With home >= 0: such a lane that DrawAny would take for a helper with that lane.
  bool FreeWork(int32_t home = -1) const {
    const uint64_t p = published_.load(std::memory_order_acquire);
    const uint64_t far = home < 0 ? p : (p > kStealLag ? p - kStealLag : 0);
    for (uint32_t w = 0; w < count_; ++w) {
      const Lane& l = lanes_[w];
      if (l.read.load(std::memory_order_relaxed) < (static_cast<int32_t>(w) == home ? p : far) &&
          !l.busy.load(std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  // Draws a run of one lane with work below queue position end that no thread draws; false
  // when there is none. A helper (home >= 0) draws its own lane, whose bands its core has in
  // cache, for as long as it has work; another lane only when that lane is kStealLag
  // positions behind (its helper is not at work). The feeding thread (home < 0) takes the
  // lane furthest behind, kRun primitives at a time.
  bool DrawAny(int32_t home, uint64_t end) {
    const uint64_t p = std::min(end, published_.load(std::memory_order_acquire));
    if (home >= 0) {
      Lane& l = lanes_[home];
      if (l.read.load(std::memory_order_relaxed) < p && TryTake(l)) {
        DrawLane(l, static_cast<uint32_t>(home), end, ~uint64_t{0});
        Give(l);
        return true;
      }
    }
    int32_t pick = -1;
    uint64_t low = home >= 0 ? (p > kStealLag ? p - kStealLag : 0) : p;
    for (uint32_t w = 0; w < count_; ++w) {
      const Lane& l = lanes_[w];
      const uint64_t r = l.read.load(std::memory_order_relaxed);
      if (r < low && !l.busy.load(std::memory_order_relaxed)) low = r, pick = static_cast<int32_t>(w);
    }
    if (pick < 0) return false;
    Lane& l = lanes_[pick];
    if (!TryTake(l)) return true;  // taken meanwhile: look again
    DrawLane(l, static_cast<uint32_t>(pick), end, kRun);
    Give(l);
    return true;
  }
  // Draws at most `most` primitives of lane w (held), below queue position end and what is
  // published.
  void DrawLane(Lane& l, uint32_t w, uint64_t end, uint64_t most) {
    uint64_t r = l.read.load(std::memory_order_relaxed);
    uint64_t p = std::min(end, published_.load(std::memory_order_acquire));
    auto reaches = [&](uint64_t at, uint32_t* first) {
      const uint32_t span = spans_[at % kRing];
      const uint32_t b0 = span & 0xFFFF, b1 = span >> 16;
      *first = b0 + (w + count_ - b0 % count_) % count_;
      return *first <= b1;
    };
    for (uint64_t drawn = 0; r < p && drawn < most;) {
      // The record of a primitive a few places ahead that this lane draws is fetched now:
      // the feeding thread wrote it, so it comes from another core's cache.
      uint32_t b;
      if (r + kFetchAhead < p && reaches(r + kFetchAhead, &b)) {
        __builtin_prefetch(&ring_[(r + kFetchAhead) % kRing]);
        __builtin_prefetch(reinterpret_cast<const char*>(&ring_[(r + kFetchAhead) % kRing]) + 64);
      }
      if (reaches(r, &b)) {
        const uint32_t b1 = spans_[r % kRing] >> 16;
        // Set up here, on every lane the primitive reaches: so set-up runs in parallel, and
        // the feeding thread hands over 128 bytes a primitive.
        const Prim& q = ring_[r % kRing];
        Cmd c;
        if (SetUp(*q.d, q.v, q.type, c)) {
          c.mem = q.mem;
          c.clut = q.clut;
          for (; b <= b1; b += count_) {
            DrawRows(c, *c.mem, static_cast<int32_t>(b << kBandShift),
                     static_cast<int32_t>(((b + 1) << kBandShift) - 1));
          }
        }
        // Progress is shown now and then: others read it only to pick a lane.
        if ((++drawn & 15) == 0) l.read.store(r + 1, std::memory_order_release);
      }
      if (++r == p) p = std::min(end, published_.load(std::memory_order_acquire));
    }
    l.read.store(r, std::memory_order_release);
  }
  // Draws what no other thread is drawing, and waits for the rest, until every lane has
  // drawn the queue positions below target.
  void DrawUntil(uint64_t target) {
    Show();
    // Helper jobs no worker has taken yet draw here and leave.
    while (group_.RunQueued()) {
    }
    for (;;) {
      while (DrawAny(-1, target)) {
      }
      if (Drawn(target)) return;
      // What is left is being drawn by helpers.
      auto ready = [&] {
        for (uint32_t w = 0; w < count_; ++w) {
          const Lane& l = lanes_[w];
          if (l.read.load(std::memory_order_acquire) < target && !l.busy.load(std::memory_order_seq_cst)) return true;
        }
        return Drawn(target);
      };
      if (qvnpool::SpinFor(kFeedSpin, ready)) continue;
      std::unique_lock<std::mutex> lock(mutex_);
      waiting_.store(true, std::memory_order_seq_cst);
      done_cv_.wait(lock, ready);
      waiting_.store(false, std::memory_order_relaxed);
    }
  }
  bool Drawn(uint64_t target) const {
    for (uint32_t w = 0; w < count_; ++w) {
      if (lanes_[w].read.load(std::memory_order_acquire) < target) return false;
    }
    return true;
  }
  // Makes at least an eighth of the slots free.
  void Reclaim() {
    uint64_t f = pub_;
    for (uint32_t w = 0; w < count_; ++w) f = std::min(f, lanes_[w].read.load(std::memory_order_acquire));
    free_ = f;
    if (pub_ - free_ < kRing) return;
    CallHelpers();
    DrawUntil(pub_ - kRing + kRing / 8);
    free_ = pub_ - kRing + kRing / 8;
  }

  // Read by every thread, written only at construction.
  const uint32_t count_;
  const uint32_t most_;   // helpers at most: one per lane, at most one per worker
  const bool by_load_;    // fewer helpers while the machine is busy
  const uint32_t cores_;  // the cores this process may run on
  std::unique_ptr<Prim[]> ring_;
  std::unique_ptr<uint32_t[]> spans_;  // per queue slot: first band | last band << 16
  std::unique_ptr<Lane[]> lanes_;
  alignas(64) qvnpool::Group group_;
  // The feeding thread's own, on lines no other thread reads (a line that helpers read while
  // it writes would go back and forth between their caches at every primitive): queue
  // positions published and free below; rows queued since it last called helpers; the
  // other runnable threads as last seen; what queued primitives touch and use.
  alignas(64) uint64_t pub_ = 0;
  uint64_t free_ = 0;
  uint32_t backlog_ = 0;
  bool idle_ = true;
  bool looked_ = false;
  std::chrono::steady_clock::time_point looked_at_{};
  double others_ = 0;
  std::array<uint8_t, 512> owner_{};
  std::vector<Key> keys_;
  std::vector<StateBlock> states_;
  std::vector<std::unique_ptr<std::array<uint16_t, 512>>> cluts_;
  size_t states_used_ = 0, cluts_used_ = 0;
  uint64_t state_version_ = 0;
  uint32_t clut_version_ = 0;
  // Shared, each group on a line of its own.
  alignas(64) std::atomic<uint64_t> published_{0};
  alignas(64) std::atomic<uint32_t> helpers_{0};  // helper jobs running or queued
  std::atomic<uint32_t> want_{0};                 // helpers to call
  std::atomic<uint32_t> homed_{0};  // lanes that a helper has as its own, a bit each
  std::atomic<bool> quit_{false};
  alignas(64) std::atomic<uint32_t> sleeping_{0};  // helpers asleep on bell_
  std::atomic<uint32_t> bell_{0};                  // rung to wake sleeping helpers (a futex word)
  static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);
  alignas(64) std::atomic<bool> waiting_{false};  // the feeding thread sleeps on done_cv_
  std::mutex mutex_;
  std::condition_variable done_cv_;
};

namespace {

// Pages [first, last] (last - first may exceed 511: then every page) that pixels of rows
// [y0, y1] at columns [0, xmax] of a buffer use.
inline void PageSpan(const Swizzle& sw, uint32_t bp, uint32_t ppr, uint32_t xmax, uint32_t y0, uint32_t y1,
                     uint32_t* first, uint32_t* last) {
  *first = bp / 32 + (y0 >> sw.height_shift) * ppr;
  *last = bp / 32 + (y1 >> sw.height_shift) * ppr + (xmax >> sw.width_shift) + ((bp & 31) ? 1 : 0);
}

}  // namespace
}  // namespace gsi

void GSInterface::Impl::SetThreads(uint32_t n, bool by_load) {
  if (n == threads && by_load == lanes_by_load) return;
  delete bands;
  bands = nullptr;
  threads = n;
  lanes_by_load = by_load;
  if (n > 1) bands = new gsi::Bands(n, by_load);
}

void GSInterface::Impl::ShowQueued() {
  if (bands) bands->Show();
}

void GSInterface::Impl::Sync() {
  if (bands) bands->Sync();
}

void GSInterface::Impl::SyncPages(uint32_t first, uint32_t last) {
  if (bands && !bands->PagesFree(first, last, 0xFF)) bands->Sync();
}

void GSInterface::Impl::DrawPrimitive(const Vertex* vtx, uint32_t n, uint32_t type) {
  if (state_dirty) BuildDrawState();
  const DrawState& d = *draw;
  if (!d.valid) return;
  const uint32_t rate = ss_rate;
  const DrawState* states = rate > 1 ? sample_draw : draw;
  // What each sample's primitive reaches; a sample it misses draws nothing.
  gsi::Box boxes[16];
  bool hit[16];
  bool any = false;
  int32_t y0 = INT32_MAX, y1 = INT32_MIN, xmax = INT32_MIN;
  for (uint32_t smp = 0; smp < rate; ++smp) {
    const gsi::Box& bx = boxes[smp];
    hit[smp] = gsi::Extent(states[smp], vtx, type, boxes[smp]);
    if (!hit[smp]) continue;
    any = true;
    y0 = std::min(y0, bx.y0), y1 = std::max(y1, bx.y1), xmax = std::max(xmax, bx.x1);
  }
  if (!any) return;
  // No two pixels of the primitive may share an address for the vector pipeline (which reads
  // several pixels' memory before it writes any) or for rows drawn on different threads: no
  // two rows of the frame (or depth) buffer share an address, the two buffers share no page,
  // and the texture does not lie where the primitive draws. Every sample has the same
  // layout, so one check covers them all.
  const uint32_t uy0 = static_cast<uint32_t>(y0), uy1 = static_cast<uint32_t>(y1);
  const uint32_t uxmax = static_cast<uint32_t>(xmax);
  uint32_t f0, f1, z0 = 0, z1 = 0;
  PageSpan(*d.fsw, d.fbp, d.fppr, uxmax, uy0, uy1, &f0, &f1);
  MarkWritten(f0, f1);
  bool apart = uxmax < (d.fppr << d.fsw->width_shift) && f1 - f0 < 512;
  if (d.need_z) {
    PageSpan(*d.zsw, d.zbp, d.zppr, uxmax, uy0, uy1, &z0, &z1);
    if (!d.zmsk) MarkWritten(z0, z1);
    apart = apart && uxmax < (d.zppr << d.zsw->width_shift) && z1 - z0 < 512;
    // Frame and depth pages apart (ranges taken modulo 512).
    if (apart && ((z0 - f0) & 511) <= f1 - f0) apart = false;
    if (apart && ((f0 - z0) & 511) <= z1 - z0) apart = false;
  }
  uint32_t t0 = 0, t1 = 0;
  if (apart && d.tme) {
    // Texels come from columns and rows 0..2047 at most; clamp and repeat keep them inside
    // the texture, the region modes inside 0..2047.
    const uint32_t tx = (d.wms >= 2) ? 2047 : d.tw - 1, ty = (d.wmt >= 2) ? 2047 : d.th - 1;
    PageSpan(*d.tsw, d.tbp, d.tppr, tx, 0, ty, &t0, &t1);
    // A texture that overlaps this primitive's own target is read while it is drawn.
    bool own = t1 - t0 >= 511;
    if (!own) {
      own = ((f0 - t0) & 511) <= t1 - t0 || ((t0 - f0) & 511) <= f1 - f0;
      if (d.need_z) own = own || ((z0 - t0) & 511) <= t1 - t0 || ((t0 - z0) & 511) <= z1 - z0;
    }
    if (own) apart = false;
  }
  auto draw_here = [&] {
    const DrawState* ds = states;
    if (!apart && states[0].simd) {
      // One pixel at a time, in the order the scalar pipeline keeps.
      if (scalar_version != draw_version || !scalar_draw) {
        if (!scalar_draw) scalar_draw = new DrawState[16];
        for (uint32_t smp = 0; smp < rate; ++smp) {
          scalar_draw[smp] = states[smp];
          scalar_draw[smp].simd = false;
        }
        scalar_version = draw_version;
      }
      ds = scalar_draw;
    }
    for (uint32_t smp = 0; smp < rate; ++smp) {
      gsi::Cmd c;
      if (!hit[smp] || !gsi::SetUp(ds[smp], vtx, type, c)) continue;
      c.mem = &Sample(smp);
      c.clut = clut;
      gsi::DrawRows(c, *c.mem, c.y0, c.y1);
    }
  };
  if (!bands || bands->Inline()) {
    draw_here();
    return;
  }
  gsi::Bands& b = *bands;
  if (!apart) {
    b.Sync();
    draw_here();
    return;
  }
  const uint8_t fid = b.KeyId({d.fbp, d.fppr, d.fpsm});
  const uint8_t zid = d.need_z ? b.KeyId({d.zbp, d.zppr, d.zpsm}) : 1;
  bool clear = fid != 0 && zid != 0 && b.PagesFree(f0, f1, fid) && (!d.need_z || b.PagesFree(z0, z1, zid));
  if (clear && d.tme) clear = b.PagesFree(t0, t1, 0xFF);
  if (!clear || b.Copies() > 256) b.Sync();
  b.MarkPages(f0, f1, b.KeyId({d.fbp, d.fppr, d.fpsm}));
  if (d.need_z) b.MarkPages(z0, z1, b.KeyId({d.zbp, d.zppr, d.zpsm}));
  const DrawState* snap = b.States(states, rate, draw_version);
  const uint16_t* snap_clut = d.tme ? b.Clut(clut, clut_version) : nullptr;
  for (uint32_t smp = 0; smp < rate; ++smp) {
    if (!hit[smp]) continue;
    gsi::Prim& p = b.Next();
    p.d = &snap[smp];
    p.clut = snap_clut;
    p.mem = &Sample(smp);
    p.type = type;
    std::copy(vtx, vtx + n, p.v);
    b.Publish(boxes[smp].y0, boxes[smp].y1);
  }
  ++banded_count;
}

}  // namespace qvngs

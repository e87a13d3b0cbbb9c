// The software GS's pixel pipeline several fragments a step, on the widest vectors the
// machine has (Google Highway picks the instruction set at run time). Every stage does the
// integer arithmetic of the scalar pipeline in gs_draw.cpp lane by lane, and the stages
// read and write local memory in the same order over a span (all texels, then every
// destination and depth read, then the colour writes in fragment order, then the depth
// writes), so the two give the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <array>

#include "platform/gs/gs_span.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/gs/gs_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace qvngs {
namespace gsi {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using DI = hn::ScalableTag<int32_t>;
using DU = hn::ScalableTag<uint32_t>;
using VI = hn::Vec<DI>;
using VU = hn::Vec<DU>;
using MI = hn::Mask<DI>;

constexpr DI di;
constexpr DU du;

HWY_INLINE VI S(int32_t v) { return hn::Set(di, v); }
// Lanes i, i + 1, ... (from a table: Iota goes through memory lane by lane).
alignas(64) constexpr int32_t kIota[64] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                           16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
                                           32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,
                                           48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
static_assert(hn::MaxLanes(di) <= 64, "lanes");
HWY_INLINE VI LaneIdx(int32_t i) { return hn::Add(hn::Load(di, kIota), hn::Set(di, i)); }
HWY_INLINE VI SU(uint32_t v) { return hn::Set(di, static_cast<int32_t>(v)); }
// Logical shift right of 32-bit words held as signed lanes.
template <int kBits>
HWY_INLINE VI Shr(VI v) {
  return hn::BitCast(di, hn::ShiftRight<kBits>(hn::BitCast(du, v)));
}
HWY_INLINE VI ShrV(VI v, VI bits) { return hn::BitCast(di, hn::BitCast(du, v) >> hn::BitCast(du, bits)); }
// Unsigned a < b.
HWY_INLINE MI LtU(VI a, VI b) {
  const VI k = S(INT32_MIN);
  return hn::Lt(hn::Xor(a, k), hn::Xor(b, k));
}

// Four bytes of local memory at each lane's byte address.
HWY_INLINE VI Gather32(const uint8_t* m, VI addr) {
  return hn::GatherOffset(di, reinterpret_cast<const int32_t*>(m), addr);
}
// The byte at each address (read through its aligned word, never past the memory's end).
HWY_INLINE VI GatherByte(const uint8_t* m, VI addr) {
  const VI w = Gather32(m, hn::And(addr, S(~3)));
  return hn::And(ShrV(w, hn::ShiftLeft<3>(hn::And(addr, S(3)))), S(255));
}
HWY_INLINE VI GatherHalf(const uint8_t* m, VI addr) {
  const VI w = Gather32(m, hn::And(addr, S(~3)));
  return hn::And(ShrV(w, hn::ShiftLeft<3>(hn::And(addr, S(2)))), S(0xFFFF));
}

HWY_INLINE VI Wrap(VI c, uint32_t mode, uint32_t size, uint32_t mn, uint32_t mx) {
  switch (mode) {
    case 0: return hn::And(c, SU(size - 1));
    case 1: return hn::Min(hn::Max(c, hn::Zero(di)), SU(size - 1));
    case 2: return hn::Min(hn::Max(c, SU(mn)), SU(mx));
    default: return hn::And(hn::Or(hn::And(c, SU(mn)), SU(mx)), S(2047));
  }
}

// Byte (nibble for PSMT4) address of pixels (x, y), x and y not negative.
struct VAddr {
  const int32_t* off;
  uint32_t bp, ppr, ws, hs;
  bool nibble;
  VAddr(const Swizzle& sw, uint32_t base, uint32_t pages_per_row)
      : off(sw.offsets32), bp(base), ppr(pages_per_row), ws(sw.width_shift), hs(sw.height_shift),
        nibble(sw.nibble) {}
  HWY_INLINE VI operator()(VI x, VI y) const {
    const VI page = hn::Add(hn::Mul(hn::ShiftRightSame(y, static_cast<int>(hs)), SU(ppr)),
                            hn::ShiftRightSame(x, static_cast<int>(ws)));
    const VI idx = hn::Or(hn::ShiftLeftSame(hn::And(y, SU((1u << hs) - 1)), static_cast<int>(ws)),
                          hn::And(x, SU((1u << ws) - 1)));
    const VI o = hn::GatherIndex(di, off, idx);
    const VI block = hn::Add(hn::ShiftLeft<5>(page), SU(bp));
    if (nibble) return hn::And(hn::Add(hn::ShiftLeft<9>(block), o), SU(ps2host::gs::kMemoryMask * 2 + 1));
    return hn::And(hn::Add(hn::ShiftLeft<8>(block), o), SU(ps2host::gs::kMemoryMask));
  }
  // One pixel's address (not PSMT4).
  uint32_t One(int32_t x, int32_t y) const {
    const uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
    const uint32_t page = (uy >> hs) * ppr + (ux >> ws);
    const uint32_t o = static_cast<uint32_t>(off[((uy & ((1u << hs) - 1)) << ws) | (ux & ((1u << ws) - 1))]);
    return (((page * 32 + bp) << 8) + o) & ps2host::gs::kMemoryMask;
  }
  // Pixels x0, x0 + 1, ... of row y: one page's offsets are read as they lie in the table
  // when the lanes stay inside the page, else gathered.
  HWY_INLINE VI Run(int32_t x0, int32_t y) const {
    const uint32_t w = 1u << ws, ux = static_cast<uint32_t>(x0), uy = static_cast<uint32_t>(y);
    if (nibble || (ux & (w - 1)) + hn::Lanes(di) > w) return (*this)(LaneIdx(x0), S(y));
    const VI o = hn::LoadU(di, off + (((uy & ((1u << hs) - 1)) << ws) | (ux & (w - 1))));
    const uint32_t block = ((uy >> hs) * ppr + (ux >> ws)) * 32 + bp;
    return hn::And(hn::Add(SU(block << 8), o), SU(ps2host::gs::kMemoryMask));
  }
};

HWY_INLINE VI Expand16(const DrawState& d, VI v) {
  const VI rgb = hn::Or(hn::Or(hn::ShiftLeft<3>(hn::And(v, S(0x1F))), hn::ShiftLeft<6>(hn::And(v, S(0x3E0)))),
                        hn::ShiftLeft<9>(hn::And(v, S(0x7C00))));
  VI a0 = SU(d.ta0);
  if (d.aem) a0 = hn::IfThenZeroElse(hn::Eq(hn::And(v, S(0x7FFF)), hn::Zero(di)), a0);
  const VI a = hn::IfThenElse(hn::Ne(hn::And(v, S(0x8000)), hn::Zero(di)), SU(d.ta1), a0);
  return hn::Or(rgb, hn::ShiftLeft<24>(a));
}

// CLUT colours of indices (the buffer's 512 halves read as words that stay inside it).
HWY_INLINE VI Clut(const DrawState& d, const uint16_t* clut, VI index) {
  const auto* words = reinterpret_cast<const int32_t*>(clut);
  if (d.clut32) {
    const VI i = hn::And(index, S(255));
    const VI lo = hn::And(hn::GatherOffset(di, words, hn::ShiftLeft<1>(i)), S(0xFFFF));
    const VI hi = Shr<16>(hn::GatherOffset(di, words, hn::ShiftLeft<1>(hn::Add(i, S(255)))));
    return hn::Or(lo, hn::ShiftLeft<16>(hi));
  }
  const VI i = hn::And(index, S(511));
  const MI zero = hn::Eq(i, hn::Zero(di));
  const VI w = hn::GatherOffset(di, words, hn::ShiftLeft<1>(hn::Sub(hn::Max(i, S(1)), S(1))));
  return Expand16(d, hn::IfThenElse(zero, hn::And(w, S(0xFFFF)), Shr<16>(w)));
}

// Colours of CLUT indices from the CLUT expanded to 32-bit words (ExpandClut).
HWY_INLINE VI ClutX(const int32_t* xclut, VI index) { return hn::GatherIndex(di, xclut, hn::And(index, S(511))); }

// Texels at byte (nibble for PSMT4) addresses a; CLUT colours from xclut when given.
HWY_INLINE VI TexelAt(const DrawState& d, const uint8_t* m, const uint16_t* clut, VI a,
                      const int32_t* xclut = nullptr) {
  using namespace ps2host::gs;
  if (xclut) {
    switch (d.tpsm) {
      case PSMT8: return ClutX(xclut, GatherByte(m, a));
      case PSMT8H: return ClutX(xclut, Shr<24>(Gather32(m, a)));
      case PSMT4: {
        const VI b = GatherByte(m, Shr<1>(a));
        return ClutX(xclut, hn::Add(SU(d.csa), hn::And(ShrV(b, hn::ShiftLeft<2>(hn::And(a, S(1)))), S(15))));
      }
      case PSMT4HL: return ClutX(xclut, hn::Add(SU(d.csa), hn::And(Shr<24>(Gather32(m, a)), S(15))));
      case PSMT4HH: return ClutX(xclut, hn::Add(SU(d.csa), Shr<28>(Gather32(m, a))));
      default: break;
    }
  }
  switch (d.tpsm) {
    case PSMCT32:
    case PSMZ32:
      return Gather32(m, a);
    case PSMCT24:
    case PSMZ24: {
      const VI rgb = hn::And(Gather32(m, a), S(0xFFFFFF));
      VI al = SU(d.ta0 << 24);
      if (d.aem) al = hn::IfThenZeroElse(hn::Eq(rgb, hn::Zero(di)), al);
      return hn::Or(rgb, al);
    }
    case PSMCT16:
    case PSMCT16S:
    case PSMZ16:
    case PSMZ16S:
      return Expand16(d, GatherHalf(m, a));
    case PSMT8:
      return Clut(d, clut, GatherByte(m, a));
    case PSMT8H:
      return Clut(d, clut, Shr<24>(Gather32(m, a)));
    case PSMT4: {
      const VI b = GatherByte(m, Shr<1>(a));
      const VI nib = hn::And(ShrV(b, hn::ShiftLeft<2>(hn::And(a, S(1)))), S(15));
      return Clut(d, clut, hn::Add(SU(d.csa), nib));
    }
    case PSMT4HL:
      return Clut(d, clut, hn::Add(SU(d.csa), hn::And(Shr<24>(Gather32(m, a)), S(15))));
    case PSMT4HH:
      return Clut(d, clut, hn::Add(SU(d.csa), Shr<28>(Gather32(m, a))));
    default:
      return hn::Zero(di);
  }
}

// Texels at texel coordinates (tx, ty), already wrapped.
HWY_INLINE VI Texel(const DrawState& d, const uint8_t* m, const uint16_t* clut, const VAddr& addr, VI tx, VI ty) {
  return TexelAt(d, m, clut, addr(tx, ty));
}

// Bilinear mix of four texels by weights wx, wy (of 16): two channels per word (red/blue,
// green/alpha) in 16-bit lanes, as the scalar path.
HWY_INLINE VI Bilinear(VI t00, VI t10, VI t01, VI t11, VI wx, VI wy) {
  const VI lo = S(0x00FF00FF);
  const VI ix = hn::Sub(S(16), wx), iy = hn::Sub(S(16), wy);
  const VI rb0 = hn::Add(hn::Mul(hn::And(t00, lo), ix), hn::Mul(hn::And(t10, lo), wx));
  const VI rb1 = hn::Add(hn::Mul(hn::And(t01, lo), ix), hn::Mul(hn::And(t11, lo), wx));
  const VI ga0 = hn::Add(hn::Mul(hn::And(Shr<8>(t00), lo), ix), hn::Mul(hn::And(Shr<8>(t10), lo), wx));
  const VI ga1 = hn::Add(hn::Mul(hn::And(Shr<8>(t01), lo), ix), hn::Mul(hn::And(Shr<8>(t11), lo), wx));
  const VI rb = hn::And(Shr<8>(hn::Add(hn::Mul(rb0, iy), hn::Mul(rb1, wy))), lo);
  const VI ga = hn::And(Shr<8>(hn::Add(hn::Mul(ga0, iy), hn::Mul(ga1, wy))), lo);
  return hn::Or(rb, hn::ShiftLeft<8>(ga));
}

// Texel addresses without gathering the page table: the table of every texture mode is the
// exclusive or of a column part (its first row) and a row part (its first column), and each
// part, split by its index's low and high bits, is the exclusive or of two tables small
// enough to sit in vectors and be looked up lane by lane.
struct SplitTables {
  bool ok = false;
  uint32_t bits = 0;  // index bits of the low tables
  alignas(64) int32_t col_lo[hn::MaxLanes(di)], col_hi[hn::MaxLanes(di)];
  alignas(64) int32_t row_lo[hn::MaxLanes(di)], row_hi[hn::MaxLanes(di)];
};

// The split tables of texture mode psm for this vector width (ok false when a part does not
// split or needs more entries than a vector has).
const SplitTables& SplitFor(uint32_t psm) {
  static const std::array<SplitTables, 64> kTables = [] {
    std::array<SplitTables, 64> t{};
    const uint32_t lanes = static_cast<uint32_t>(hn::Lanes(di));
    uint32_t bits = 0;
    while ((2u << bits) <= lanes) ++bits;
    if (lanes < 8 || (1u << bits) != lanes) return t;
    for (uint32_t p = 0; p < 64; ++p) {
      const Swizzle* z = SwizzleOf(p);
      if (!z) continue;
      const uint32_t w = 1u << z->width_shift, h = 1u << z->height_shift;
      if (w > lanes * lanes || h > lanes * lanes) continue;
      SplitTables& s = t[p];
      const auto col = [&](uint32_t x) { return static_cast<int32_t>(z->offsets[x]); };
      const auto row = [&](uint32_t y) { return static_cast<int32_t>(z->offsets[y << z->width_shift]); };
      for (uint32_t k = 0; k < lanes; ++k) {
        s.col_lo[k] = k < w ? col(k) : 0;
        s.col_hi[k] = (k << bits) < w ? col(k << bits) : 0;
        s.row_lo[k] = k < h ? row(k) : 0;
        s.row_hi[k] = (k << bits) < h ? row(k << bits) : 0;
      }
      bool ok = true;
      for (uint32_t y = 0; y < h && ok; ++y) {
        const int32_t r = s.row_lo[y & (lanes - 1)] ^ s.row_hi[y >> bits];
        for (uint32_t x = 0; x < w && ok; ++x) {
          ok = z->offsets[(y << z->width_shift) | x] == (r ^ s.col_lo[x & (lanes - 1)] ^ s.col_hi[x >> bits]);
        }
      }
      s.ok = ok;
      s.bits = bits;
    }
    return t;
  }();
  return kTables[psm & 63];
}

struct SplitAddr {
  VI col_lo, col_hi, row_lo, row_hi;
  uint32_t bits, bp, ppr, ws, hs, page_shift, block_shift, mask;
  SplitAddr(const SplitTables& t, const Swizzle& sw, uint32_t base, uint32_t pages_per_row)
      : col_lo(hn::Load(di, t.col_lo)), col_hi(hn::Load(di, t.col_hi)), row_lo(hn::Load(di, t.row_lo)),
        row_hi(hn::Load(di, t.row_hi)), bits(t.bits), bp(base), ppr(pages_per_row), ws(sw.width_shift),
        hs(sw.height_shift), page_shift(sw.nibble ? 14 : 13), block_shift(sw.nibble ? 9 : 8),
        mask(sw.nibble ? ps2host::gs::kMemoryMask * 2 + 1 : ps2host::gs::kMemoryMask) {}
  HWY_INLINE VI Look(VI lo, VI hi, VI i) const {
    const VI l = hn::TableLookupLanes(lo, hn::IndicesFromVec(di, hn::And(i, S((1 << bits) - 1))));
    return hn::Xor(l, hn::TableLookupLanes(hi, hn::IndicesFromVec(di, hn::ShiftRightSame(i, static_cast<int>(bits)))));
  }
  // Column x's part: its page column in place and its part of the table.
  HWY_INLINE VI Col(VI x) const {
    const VI page = hn::ShiftLeftSame(hn::ShiftRightSame(x, static_cast<int>(ws)), static_cast<int>(page_shift));
    return hn::Or(page, Look(col_lo, col_hi, hn::And(x, SU((1u << ws) - 1))));
  }
  // Row y's first page (plus the base) and its part of the table.
  HWY_INLINE VI Base(VI y) const {
    const VI block = hn::Add(hn::Mul(hn::ShiftRightSame(y, static_cast<int>(hs)), SU(ppr * 32)), SU(bp));
    return hn::ShiftLeftSame(block, static_cast<int>(block_shift));
  }
  HWY_INLINE VI Row(VI y) const { return Look(row_lo, row_hi, hn::And(y, SU((1u << hs) - 1))); }
  HWY_INLINE VI At(VI col, VI base, VI row) const { return hn::And(hn::Add(base, hn::Xor(col, row)), SU(mask)); }
  HWY_INLINE VI operator()(VI x, VI y) const { return At(Col(x), Base(y), Row(y)); }
};

template <class Addr>
HWY_INLINE VI FetchTexels(const DrawState& d, const uint8_t* m, const uint16_t* clut, const Addr& addr, VI u,
                          VI v) {
  if (!d.bilinear) {
    return TexelAt(d, m, clut, addr(Wrap(hn::ShiftRight<4>(u), d.wms, d.tw, d.minu, d.maxu),
                                    Wrap(hn::ShiftRight<4>(v), d.wmt, d.th, d.minv, d.maxv)));
  }
  const VI uu = hn::Sub(u, S(8)), vv = hn::Sub(v, S(8));
  const VI iu = hn::ShiftRight<4>(uu), iv = hn::ShiftRight<4>(vv);
  const VI wx = hn::And(uu, S(15)), wy = hn::And(vv, S(15));
  const VI x0 = Wrap(iu, d.wms, d.tw, d.minu, d.maxu), x1 = Wrap(hn::Add(iu, S(1)), d.wms, d.tw, d.minu, d.maxu);
  const VI y0 = Wrap(iv, d.wmt, d.th, d.minv, d.maxv), y1 = Wrap(hn::Add(iv, S(1)), d.wmt, d.th, d.minv, d.maxv);
  if constexpr (std::is_same_v<Addr, SplitAddr>) {
    const VI c0 = addr.Col(x0), c1 = addr.Col(x1);
    const VI b0 = addr.Base(y0), r0 = addr.Row(y0), b1 = addr.Base(y1), r1 = addr.Row(y1);
    return Bilinear(TexelAt(d, m, clut, addr.At(c0, b0, r0)), TexelAt(d, m, clut, addr.At(c1, b0, r0)),
                    TexelAt(d, m, clut, addr.At(c0, b1, r1)), TexelAt(d, m, clut, addr.At(c1, b1, r1)), wx, wy);
  } else {
    return Bilinear(Texel(d, m, clut, addr, x0, y0), Texel(d, m, clut, addr, x1, y0), Texel(d, m, clut, addr, x0, y1),
                    Texel(d, m, clut, addr, x1, y1), wx, wy);
  }
}

// The texture function on texels t and fragment colours r, g, b, a.
HWY_INLINE void TexFunc(const DrawState& d, VI t, VI& r, VI& g, VI& b, VI& a) {
  const VI c255 = S(255);
  const VI tr = hn::And(t, c255), tg = hn::And(Shr<8>(t), c255), tb = hn::And(Shr<16>(t), c255);
  const VI ta = Shr<24>(t);
  switch (d.tfx) {
    case 0:
      r = hn::Min(hn::ShiftRight<7>(hn::Mul(tr, r)), c255);
      g = hn::Min(hn::ShiftRight<7>(hn::Mul(tg, g)), c255);
      b = hn::Min(hn::ShiftRight<7>(hn::Mul(tb, b)), c255);
      if (d.tcc) a = hn::Min(hn::ShiftRight<7>(hn::Mul(ta, a)), c255);
      break;
    case 1:
      r = tr, g = tg, b = tb;
      if (d.tcc) a = ta;
      break;
    default:
      r = hn::Min(hn::Add(hn::ShiftRight<7>(hn::Mul(tr, r)), a), c255);
      g = hn::Min(hn::Add(hn::ShiftRight<7>(hn::Mul(tg, g)), a), c255);
      b = hn::Min(hn::Add(hn::ShiftRight<7>(hn::Mul(tb, b)), a), c255);
      if (d.tcc) a = d.tfx == 2 ? hn::Min(hn::Add(ta, a), c255) : ta;
      break;
  }
}

// Fog with coefficients f on colours r, g, b.
HWY_INLINE void FogV(const DrawState& d, VI f, VI& r, VI& g, VI& b) {
  const VI nf = hn::Sub(S(255), f);
  r = hn::ShiftRight<8>(hn::Add(hn::Mul(f, r), hn::Mul(nf, SU(d.fr))));
  g = hn::ShiftRight<8>(hn::Add(hn::Mul(f, g), hn::Mul(nf, SU(d.fg))));
  b = hn::ShiftRight<8>(hn::Add(hn::Mul(f, b), hn::Mul(nf, SU(d.fbcol))));
}

// Texture (unless given), texture function and fog, over the whole span.
void Colour(const DrawState& d, uint8_t* m, const uint16_t* clut, Span& s, bool texels_given) {
  const int n = s.n;
  const int lanes = static_cast<int>(hn::Lanes(di));
  const uint8_t* tm = d.tmem ? d.tmem : m;
  if (d.tme) {
    if (!texels_given) {
      auto fetch = [&](const auto& addr) {
        for (int i = 0; i < n; i += lanes) {
          hn::StoreU(
              hn::BitCast(du, FetchTexels(d, tm, clut, addr, hn::LoadU(di, s.u + i), hn::LoadU(di, s.v + i))), du,
              s.tex + i);
        }
      };
      const SplitTables& t = SplitFor(d.tpsm);
      if (t.ok && SwizzleOf(d.tpsm) == d.tsw) {
        fetch(SplitAddr(t, *d.tsw, d.tbp, d.tppr));
      } else {
        fetch(VAddr(*d.tsw, d.tbp, d.tppr));
      }
    }
    for (int i = 0; i < n; i += lanes) {
      const VI t = hn::BitCast(di, hn::LoadU(du, s.tex + i));
      VI r = hn::LoadU(di, s.r + i), g = hn::LoadU(di, s.g + i), b = hn::LoadU(di, s.b + i);
      VI a = hn::LoadU(di, s.a + i);
      TexFunc(d, t, r, g, b, a);
      hn::StoreU(r, di, s.r + i);
      hn::StoreU(g, di, s.g + i);
      hn::StoreU(b, di, s.b + i);
      hn::StoreU(a, di, s.a + i);
    }
  }
  if (d.fge) {
    const VI fr = SU(d.fr), fg = SU(d.fg), fb = SU(d.fbcol);
    for (int i = 0; i < n; i += lanes) {
      const VI f = hn::LoadU(di, s.fog + i), nf = hn::Sub(S(255), f);
      hn::StoreU(hn::ShiftRight<8>(hn::Add(hn::Mul(f, hn::LoadU(di, s.r + i)), hn::Mul(nf, fr))), di, s.r + i);
      hn::StoreU(hn::ShiftRight<8>(hn::Add(hn::Mul(f, hn::LoadU(di, s.g + i)), hn::Mul(nf, fg))), di, s.g + i);
      hn::StoreU(hn::ShiftRight<8>(hn::Add(hn::Mul(f, hn::LoadU(di, s.b + i)), hn::Mul(nf, fb))), di, s.b + i);
    }
  }
}

HWY_INLINE MI AlphaPass(uint32_t atst, VI a, VI aref) {
  switch (atst) {
    case 0: return hn::FirstN(di, 0);
    case 1: return hn::FirstN(di, hn::Lanes(di));
    case 2: return hn::Lt(a, aref);
    case 3: return hn::Not(hn::Gt(a, aref));
    case 4: return hn::Eq(a, aref);
    case 5: return hn::Not(hn::Lt(a, aref));
    case 6: return hn::Gt(a, aref);
    default: return hn::Ne(a, aref);
  }
}

// Tests, blending, dithering and the writes, in the scalar pipeline's order of memory
// accesses. Kept in one piece: it is a per-pixel inner loop of every vector draw, and cut into
// calls its stages would pass their vectors through memory instead of registers.
void Finish(const DrawState& d, uint8_t* m, Span& s) {
  const int n = s.n;
  const int lanes = static_cast<int>(hn::Lanes(di));
  alignas(64) int32_t wfb[kSpan], wz[kSpan], out[kSpan];
  const bool zwrite = !d.zmsk && d.zsw;
  const bool ztest = d.zte && d.ztst != 1;
  const bool zused = d.zsw && (ztest || zwrite);
  if (zused && ztest && d.ztst == 0) return;  // NEVER: nothing is written
  const bool atest = d.ate && d.atst != 1;
  const VAddr faddr(*d.fsw, d.fbp, d.fppr);
  const VI ones = S(-1);
  // Reads: alpha test, frame address and contents, destination alpha test, depth.
  for (int i = 0; i < n; i += lanes) {
    const VI x = hn::LoadU(di, s.xs + i), y = hn::LoadU(di, s.ys + i);
    VI fb_ok = ones, z_ok = zwrite ? ones : hn::Zero(di), keepa = hn::Zero(di);
    if (atest) {
      const MI fail = hn::Not(AlphaPass(d.atst, hn::LoadU(di, s.a + i), SU(d.aref)));
      switch (d.afail) {
        case 0: fb_ok = hn::IfThenZeroElse(fail, fb_ok); z_ok = hn::IfThenZeroElse(fail, z_ok); break;
        case 1: z_ok = hn::IfThenZeroElse(fail, z_ok); break;
        case 2: fb_ok = hn::IfThenZeroElse(fail, fb_ok); break;
        default: z_ok = hn::IfThenZeroElse(fail, z_ok); keepa = hn::IfThenElseZero(fail, ones); break;
      }
    }
    const VI fa = faddr(x, y);
    hn::StoreU(hn::BitCast(du, fa), du, s.fa + i);
    if (d.fb_read) {
      VI raw, dst;
      switch (d.fkind) {
        case kF32:
          raw = dst = Gather32(m, fa);
          break;
        case kF24:
          raw = hn::And(Gather32(m, fa), S(0xFFFFFF));
          dst = hn::Or(raw, S(INT32_MIN));
          break;
        default: {
          raw = GatherHalf(m, fa);
          const VI rgb = hn::Or(hn::Or(hn::ShiftLeft<3>(hn::And(raw, S(0x1F))), hn::ShiftLeft<6>(hn::And(raw, S(0x3E0)))),
                                hn::ShiftLeft<9>(hn::And(raw, S(0x7C00))));
          dst = hn::Or(rgb, hn::ShiftLeft<16>(hn::And(raw, S(0x8000))));
          break;
        }
      }
      hn::StoreU(hn::BitCast(du, raw), du, s.raw + i);
      hn::StoreU(hn::BitCast(du, dst), du, s.dst + i);
      if (d.date) {
        const MI bad = hn::Ne(Shr<31>(dst), SU(d.datm));
        fb_ok = hn::IfThenZeroElse(bad, fb_ok);
        z_ok = hn::IfThenZeroElse(bad, z_ok);
      }
    }
    if (zused) {
      const VI za = VAddr(*d.zsw, d.zbp, d.zppr)(x, y);
      const VI z = hn::BitCast(di, hn::Min(hn::LoadU(du, s.z + i), hn::Set(du, d.zmax)));
      hn::StoreU(hn::BitCast(du, za), du, s.za + i);
      hn::StoreU(hn::BitCast(du, z), du, s.z + i);
      if (ztest) {
        VI zd;
        if (d.zbytes == 2) zd = GatherHalf(m, za);
        else if (d.zbytes == 3) zd = hn::And(Gather32(m, za), S(0xFFFFFF));
        else zd = Gather32(m, za);
        const MI fail = d.ztst == 2 ? LtU(z, zd) : hn::Not(LtU(zd, z));
        fb_ok = hn::IfThenZeroElse(fail, fb_ok);
        z_ok = hn::IfThenZeroElse(fail, z_ok);
      }
    }
    hn::Store(fb_ok, di, wfb + i);
    hn::Store(z_ok, di, wz + i);
    hn::Store(keepa, di, out + i);  // RGB-only marks, until the colours replace them
  }
  // Colours: blending, dithering, clamping, the frame's format and masks.
  alignas(64) int32_t dmat[16];
  for (int k = 0; k < 16; ++k) dmat[k] = d.dm[k >> 2][k & 3];
  const VI c255 = S(255);
  for (int i = 0; i < n; i += lanes) {
    VI r = hn::LoadU(di, s.r + i), g = hn::LoadU(di, s.g + i), b = hn::LoadU(di, s.b + i);
    const VI sa = hn::LoadU(di, s.a + i);
    const VI dv = hn::BitCast(di, hn::LoadU(du, s.dst + i));
    if (d.abe) {
      const VI dr = hn::And(dv, c255), dg = hn::And(Shr<8>(dv), c255), db = hn::And(Shr<16>(dv), c255);
      const VI da = Shr<24>(dv);
      const int32_t ks = (d.ba == 0) - (d.bb == 0), kd = (d.ba == 1) - (d.bb == 1);
      const int32_t ds = d.bd == 0, dd = d.bd == 1;
      VI c = S(d.bc >= 2 ? static_cast<int32_t>(d.fix) : 0);
      if (d.bc == 0) c = sa;
      if (d.bc == 1) c = da;
      auto mix = [&](VI sc, VI dc) {
        const VI diff = hn::Add(hn::Mul(S(ks), sc), hn::Mul(S(kd), dc));
        return hn::Add(hn::Add(hn::ShiftRight<7>(hn::Mul(diff, c)), hn::Mul(S(ds), sc)), hn::Mul(S(dd), dc));
      };
      VI br = mix(r, dr), bg = mix(g, dg), bb = mix(b, db);
      if (d.pabe) {
        const MI keep = hn::Lt(sa, S(128));
        br = hn::IfThenElse(keep, r, br), bg = hn::IfThenElse(keep, g, bg), bb = hn::IfThenElse(keep, b, bb);
      }
      r = br, g = bg, b = bb;
    }
    if (d.dither) {
      const VI x = hn::LoadU(di, s.xs + i), y = hn::LoadU(di, s.ys + i);
      const VI k = hn::GatherIndex(di, dmat, hn::Or(hn::ShiftLeft<2>(hn::And(y, S(3))), hn::And(x, S(3))));
      r = hn::Add(r, k), g = hn::Add(g, k), b = hn::Add(b, k);
    }
    if (d.abe || d.dither) {
      if (d.colclamp) {
        const VI z = hn::Zero(di);
        r = hn::Min(hn::Max(r, z), c255), g = hn::Min(hn::Max(g, z), c255), b = hn::Min(hn::Max(b, z), c255);
      } else {
        r = hn::And(r, c255), g = hn::And(g, c255), b = hn::And(b, c255);
      }
    }
    const VI keepa = hn::Load(di, out + i);
    const VI raw = hn::BitCast(di, hn::LoadU(du, s.raw + i));
    const VI alpha = hn::Or(hn::And(sa, c255), SU(d.fba));
    VI v;
    switch (d.fkind) {
      case kF32: {
        v = hn::Or(hn::Or(r, hn::ShiftLeft<8>(g)), hn::Or(hn::ShiftLeft<16>(b), hn::ShiftLeft<24>(alpha)));
        const VI msk = hn::Or(SU(d.fbmsk), hn::And(keepa, S(static_cast<int32_t>(0xFF000000u))));
        if (d.fb_read) v = hn::Or(hn::AndNot(msk, v), hn::And(raw, msk));
        break;
      }
      case kF24:
        v = hn::Or(hn::Or(r, hn::ShiftLeft<8>(g)), hn::ShiftLeft<16>(b));
        if (d.fbmsk) v = hn::Or(hn::AndNot(SU(d.fbmsk), v), hn::And(raw, SU(d.fbmsk)));
        break;
      default: {
        v = hn::Or(hn::Or(Shr<3>(r), hn::ShiftLeft<5>(Shr<3>(g))),
                   hn::Or(hn::ShiftLeft<10>(Shr<3>(b)), hn::ShiftLeft<15>(Shr<7>(alpha))));
        const VI msk = hn::Or(SU(d.fbmsk), hn::And(keepa, S(0x8000)));
        if (d.fb_read) v = hn::Or(hn::AndNot(msk, v), hn::And(raw, msk));
        break;
      }
    }
    hn::Store(v, di, out + i);
  }
  switch (d.fkind) {
    case kF32:
      for (int i = 0; i < n; ++i) {
        if (wfb[i]) ps2host::gs::Store32(m, s.fa[i], static_cast<uint32_t>(out[i]));
      }
      break;
    case kF24:
      for (int i = 0; i < n; ++i) {
        if (!wfb[i]) continue;
        uint8_t* p = m + s.fa[i];
        const uint32_t v = static_cast<uint32_t>(out[i]);
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
      }
      break;
    default:
      for (int i = 0; i < n; ++i) {
        if (wfb[i]) ps2host::gs::Store16(m, s.fa[i], static_cast<uint32_t>(out[i]));
      }
      break;
  }
  if (zwrite) {
    for (int i = 0; i < n; ++i) {
      if (!wz[i]) continue;
      const uint32_t za = s.za[i], z = s.z[i];
      switch (d.zbytes) {
        case 2: ps2host::gs::Store16(m, za, z); break;
        case 3:
          m[za] = static_cast<uint8_t>(z);
          m[za + 1] = static_cast<uint8_t>(z >> 8);
          m[za + 2] = static_cast<uint8_t>(z >> 16);
          break;
        default: ps2host::gs::Store32(m, za, z); break;
      }
    }
  }
}

// Blends (unless PABE keeps the source) finished fragments for a plain 32-bit frame at byte
// addresses fa, as the scalar pipeline's simple writer does: the words to store.
// dv: the destination's words (read only when blending).
HWY_INLINE VI SimpleColourOver(const DrawState& d, VI dv, VI r, VI g, VI b, VI sa) {
  const VI c255 = S(255);
  if (d.abe) {
    const VI dr = hn::And(dv, c255), dg = hn::And(Shr<8>(dv), c255), db = hn::And(Shr<16>(dv), c255);
    const VI da = Shr<24>(dv);
    VI br, bg, bb;
    if (d.ba == 0 && d.bb == 1 && d.bc == 0 && d.bd == 1) {
      br = hn::Add(hn::ShiftRight<7>(hn::Mul(hn::Sub(r, dr), sa)), dr);
      bg = hn::Add(hn::ShiftRight<7>(hn::Mul(hn::Sub(g, dg), sa)), dg);
      bb = hn::Add(hn::ShiftRight<7>(hn::Mul(hn::Sub(b, db), sa)), db);
    } else {
      const int32_t ks = (d.ba == 0) - (d.bb == 0), kd = (d.ba == 1) - (d.bb == 1);
      const int32_t ds = d.bd == 0, dd = d.bd == 1;
      VI c = S(d.bc >= 2 ? static_cast<int32_t>(d.fix) : 0);
      if (d.bc == 0) c = sa;
      if (d.bc == 1) c = da;
      auto mix = [&](VI sc, VI dc) {
        const VI diff = hn::Add(hn::Mul(S(ks), sc), hn::Mul(S(kd), dc));
        return hn::Add(hn::Add(hn::ShiftRight<7>(hn::Mul(diff, c)), hn::Mul(S(ds), sc)), hn::Mul(S(dd), dc));
      };
      br = mix(r, dr), bg = mix(g, dg), bb = mix(b, db);
    }
    if (d.colclamp) {
      const VI z = hn::Zero(di);
      br = hn::Min(hn::Max(br, z), c255), bg = hn::Min(hn::Max(bg, z), c255), bb = hn::Min(hn::Max(bb, z), c255);
    } else {
      br = hn::And(br, c255), bg = hn::And(bg, c255), bb = hn::And(bb, c255);
    }
    if (d.pabe) {
      const MI keep = hn::Lt(sa, S(128));
      br = hn::IfThenElse(keep, r, br), bg = hn::IfThenElse(keep, g, bg), bb = hn::IfThenElse(keep, b, bb);
    }
    r = br, g = bg, b = bb;
  }
  return hn::Or(hn::Or(r, hn::ShiftLeft<8>(g)),
                hn::Or(hn::ShiftLeft<16>(b), hn::ShiftLeft<24>(hn::Or(hn::And(sa, c255), SU(d.fba)))));
}
HWY_INLINE VI SimpleColour(const DrawState& d, const uint8_t* m, VI fa, VI r, VI g, VI b, VI sa) {
  return SimpleColourOver(d, d.abe ? Gather32(m, fa) : hn::Zero(di), r, g, b, sa);
}

// Stores words v at byte addresses fa of the lanes that `keep` selects: one scatter of all
// lanes, the others given the first kept lane's address and word (stores of the same word to
// the same place, in lane order, leave what one store would).
HWY_INLINE void Store32Masked(uint8_t* m, VI fa, VI v, MI keep) {
  const intptr_t first = hn::FindFirstTrue(di, keep);
  if (first < 0) return;
  if (!hn::AllTrue(di, keep)) {
    const auto at = hn::IndicesFromVec(di, S(static_cast<int32_t>(first)));
    fa = hn::IfThenElse(keep, fa, hn::TableLookupLanes(fa, at));
    v = hn::IfThenElse(keep, v, hn::TableLookupLanes(v, at));
  }
  hn::ScatterOffset(v, di, reinterpret_cast<int32_t*>(m), fa);
}

// Stores depth words z at byte addresses za of the lanes that `keep` selects, in the
// buffer's format.
HWY_INLINE void StoreZMasked(const DrawState& d, uint8_t* m, VI za, VI z, MI keep) {
  if (d.zbytes == 4) {
    Store32Masked(m, za, z, keep);
    return;
  }
  alignas(64) int32_t za_buf[hn::MaxLanes(di)], z_buf[hn::MaxLanes(di)];
  hn::Store(za, di, za_buf);
  hn::Store(z, di, z_buf);
  alignas(8) uint8_t bits[(hn::MaxLanes(di) + 7) / 8 + 8] = {};
  hn::StoreMaskBits(di, keep, bits);
  uint64_t word;
  std::memcpy(&word, bits, sizeof(word));
  for (; word; word &= word - 1) {
    const int k = __builtin_ctzll(word);
    const uint32_t a = static_cast<uint32_t>(za_buf[k]), zv = static_cast<uint32_t>(z_buf[k]);
    if (d.zbytes == 2) {
      ps2host::gs::Store16(m, a, zv);
    } else {
      m[a] = static_cast<uint8_t>(zv);
      m[a + 1] = static_cast<uint8_t>(zv >> 8);
      m[a + 2] = static_cast<uint8_t>(zv >> 16);
    }
  }
}

// Blends and stores the first n lanes of finished fragments into a plain 32-bit frame.
HWY_INLINE void WriteSimple(const DrawState& d, uint8_t* m, VI fa, VI r, VI g, VI b, VI sa, int n) {
  Store32Masked(m, fa, SimpleColour(d, m, fa, r, g, b, sa), hn::FirstN(di, static_cast<size_t>(std::max(n, 0))));
}

// Addresses of span slots i .. i + lanes - 1: read from the table as they lie when the lanes
// are one run of a row, else gathered.
HWY_INLINE VI SpanAddress(const VAddr& a, const Span& s, int i, VI x, VI y) {
  const int last = i + static_cast<int>(hn::Lanes(di)) - 1;
  if (last < s.n && s.ys[i] == s.ys[last] && s.xs[last] - s.xs[i] == last - i && s.xs[i] >= 0 && s.ys[i] >= 0) {
    return a.Run(s.xs[i], s.ys[i]);
  }
  return a(x, y);
}

// The last stages for a plain 32-bit frame without masks, tests or dithering (FinishSimple),
// with the depth test and writes when the state has them (FinishSimpleZ), fragment lanes
// straight from the span to memory.
void FinishSimpleV(const DrawState& d, uint8_t* m, const Span& s) {
  const int n = s.n;
  const int lanes = static_cast<int>(hn::Lanes(di));
  const VAddr faddr(*d.fsw, d.fbp, d.fppr);
  if (!d.simple_z) {
    for (int i = 0; i < n; i += lanes) {
      const MI live = hn::FirstN(di, static_cast<size_t>(n - i));
      const VI fa =
          hn::IfThenElseZero(live, SpanAddress(faddr, s, i, hn::LoadU(di, s.xs + i), hn::LoadU(di, s.ys + i)));
      Store32Masked(m, fa,
                    SimpleColour(d, m, fa, hn::LoadU(di, s.r + i), hn::LoadU(di, s.g + i), hn::LoadU(di, s.b + i),
                                 hn::LoadU(di, s.a + i)),
                    live);
    }
    return;
  }
  const bool ztest = d.zte && d.ztst != 1, zwrite = !d.zmsk;
  if (ztest && d.ztst == 0) return;
  const VAddr zaddr(*d.zsw, d.zbp, d.zppr);
  for (int i = 0; i < n; i += lanes) {
    MI live = hn::FirstN(di, static_cast<size_t>(n - i));
    const VI x = hn::LoadU(di, s.xs + i), y = hn::LoadU(di, s.ys + i);
    const VI za = hn::IfThenElseZero(live, SpanAddress(zaddr, s, i, x, y));
    const VI z = hn::BitCast(di, hn::Min(hn::LoadU(du, s.z + i), hn::Set(du, d.zmax)));
    if (ztest) {
      VI zd;
      if (d.zbytes == 2) zd = GatherHalf(m, za);
      else if (d.zbytes == 3) zd = hn::And(Gather32(m, za), S(0xFFFFFF));
      else zd = Gather32(m, za);
      live = hn::AndNot(d.ztst == 2 ? LtU(z, zd) : hn::Not(LtU(zd, z)), live);
      if (hn::AllFalse(di, live)) continue;
    }
    const VI fa = hn::IfThenElseZero(live, SpanAddress(faddr, s, i, x, y));
    Store32Masked(m, fa,
                  SimpleColour(d, m, fa, hn::LoadU(di, s.r + i), hn::LoadU(di, s.g + i), hn::LoadU(di, s.b + i),
                               hn::LoadU(di, s.a + i)),
                  live);
    if (zwrite) StoreZMasked(d, m, za, z, live);
  }
}

}  // namespace

namespace {

// Texels of sprite pixels i .. i + lanes - 1 (columns from c, rows from row).
HWY_INLINE VI SpriteTexel(const DrawState& d, const uint8_t* tm, const uint16_t* clut, const SpriteCols& c,
                          const SpriteTexRow& row, int i) {
  const int32_t* xclut = c.clut_ready ? c.clut : nullptr;
  const VI mask = SU(d.tsw->nibble ? ps2host::gs::kMemoryMask * 2 + 1 : ps2host::gs::kMemoryMask);
  const VI b0 = SU(row.base0), o0 = SU(row.off0);
  const VI c0 = hn::LoadU(di, c.col0 + i);
  if (!d.bilinear) return TexelAt(d, tm, clut, hn::And(hn::Add(b0, hn::Xor(c0, o0)), mask), xclut);
  const VI b1 = SU(row.base1), o1 = SU(row.off1);
  const VI c1 = hn::LoadU(di, c.col1 + i);
  const VI t00 = TexelAt(d, tm, clut, hn::And(hn::Add(b0, hn::Xor(c0, o0)), mask), xclut);
  const VI t10 = TexelAt(d, tm, clut, hn::And(hn::Add(b0, hn::Xor(c1, o0)), mask), xclut);
  const VI t01 = TexelAt(d, tm, clut, hn::And(hn::Add(b1, hn::Xor(c0, o1)), mask), xclut);
  const VI t11 = TexelAt(d, tm, clut, hn::And(hn::Add(b1, hn::Xor(c1, o1)), mask), xclut);
  return Bilinear(t00, t10, t01, t11, hn::LoadU(di, c.wx + i), S(row.wy));
}

}  // namespace

void SpriteTexelsV(const DrawState& d, const uint8_t* m, const uint16_t* clut, const SpriteCols& c,
                   const SpriteTexRow& row, int i0, int n, uint32_t* tex) {
  const int lanes = static_cast<int>(hn::Lanes(di));
  const uint8_t* tm = d.tmem ? d.tmem : m;
  for (int i = 0; i < n; i += lanes) {
    hn::StoreU(hn::BitCast(du, SpriteTexel(d, tm, clut, c, row, i0 + i)), du, tex + i);
  }
}

void SpriteTexRowV(const DrawState& d, uint8_t* m, const uint16_t* clut, const SpriteCols& c,
                   const SpriteTexRow& row, int32_t y, int32_t x0, int32_t n, int32_t cr, int32_t cg, int32_t cb,
                   int32_t ca, int32_t fog) {
  const int lanes = static_cast<int>(hn::Lanes(di));
  const uint8_t* tm = d.tmem ? d.tmem : m;
  const VAddr faddr(*d.fsw, d.fbp, d.fppr);
  for (int i = 0; i < n; i += lanes) {
    VI r = S(cr), g = S(cg), b = S(cb), a = S(ca);
    TexFunc(d, SpriteTexel(d, tm, clut, c, row, i), r, g, b, a);
    if (d.fge) FogV(d, S(fog), r, g, b);
    WriteSimple(d, m, faddr.Run(x0 + i, y), r, g, b, a, n - i);
  }
}

void SpriteRowV(const DrawState& d, uint8_t* m, const uint16_t* clut, int32_t y, uint32_t ty, int32_t x0, int32_t n,
                const int32_t* tcol, int32_t cr, int32_t cg, int32_t cb, int32_t ca) {
  const int lanes = static_cast<int>(hn::Lanes(di));
  const VAddr faddr(*d.fsw, d.fbp, d.fppr);
  const VI vty = SU(ty);
  const VI c255 = S(255);
  const VI r0 = S(cr), g0 = S(cg), b0 = S(cb), a0 = S(ca);
  const uint8_t* tm = d.tmem ? d.tmem : m;
  const bool modulate = d.tfx == 0;
  for (int i = 0; i < n; i += lanes) {
    VI r = r0, g = g0, b = b0, a = a0;
    if (d.tme) {
      const VAddr taddr(*d.tsw, d.tbp, d.tppr);
      const VI ta = taddr(hn::LoadU(di, tcol + i), vty);
      const VI t = d.tpsm == ps2host::gs::PSMT8 ? Clut(d, clut, GatherByte(tm, ta)) : Gather32(tm, ta);
      const VI tr = hn::And(t, c255), tg = hn::And(Shr<8>(t), c255), tb = hn::And(Shr<16>(t), c255);
      const VI tav = Shr<24>(t);
      if (modulate) {
        r = hn::Min(hn::ShiftRight<7>(hn::Mul(tr, r0)), c255);
        g = hn::Min(hn::ShiftRight<7>(hn::Mul(tg, g0)), c255);
        b = hn::Min(hn::ShiftRight<7>(hn::Mul(tb, b0)), c255);
        if (d.tcc) a = hn::Min(hn::ShiftRight<7>(hn::Mul(tav, a0)), c255);
      } else {
        r = tr, g = tg, b = tb;
        if (d.tcc) a = tav;
      }
    }
    WriteSimple(d, m, faddr.Run(x0 + i, y), r, g, b, a, n - i);
  }
}

void PlainRowV(const DrawState& d, uint8_t* m, int32_t y, int32_t x0, int32_t n, const int32_t* r, const int32_t* g,
               const int32_t* b, const int32_t* a) {
  const int lanes = static_cast<int>(hn::Lanes(di));
  const VAddr faddr(*d.fsw, d.fbp, d.fppr);
  for (int i = 0; i < n; i += lanes) {
    WriteSimple(d, m, faddr.Run(x0 + i, y), hn::LoadU(di, r + i), hn::LoadU(di, g + i), hn::LoadU(di, b + i),
                hn::LoadU(di, a + i), n - i);
  }
}

namespace {

// Colour (or fog) lanes c + dc * i in 16.16, clamped to 0..255.
HWY_INLINE VI Channel16(uint32_t c, uint32_t dc, VI idx) {
  const VI v = hn::Add(SU(c), hn::Mul(SU(dc), idx));
  return hn::Min(hn::Max(hn::ShiftRight<16>(v), hn::Zero(di)), S(255));
}

}  // namespace

// Texel coordinates of lanes idx of a triangle row, in sixteenths of a texel: UV stepped in
// fixed point, or S/T over Q times the texture's size in single floats.
HWY_INLINE void RowUV(const TriRow& r, VI idx, VI& u, VI& v) {
  const hn::Repartition<float, DI> df;
  if (r.fst) {
    u = hn::ShiftRight<16>(hn::Add(SU(r.u), hn::Mul(SU(r.du), idx)));
    v = hn::ShiftRight<16>(hn::Add(SU(r.v), hn::Mul(SU(r.dv), idx)));
    return;
  }
  const auto fi = hn::ConvertTo(df, idx);
  const auto q = hn::Add(hn::Set(df, r.q), hn::Mul(hn::Set(df, r.dq), fi));
  auto sixteenths = [&](float c, float dc, float size) {
    const auto tc = hn::Add(hn::Set(df, c), hn::Mul(hn::Set(df, dc), fi));
    auto t = hn::Mul(hn::Mul(hn::Div(tc, q), hn::Set(df, size)), hn::Set(df, 16.0f));
    t = hn::IfThenElse(hn::IsNaN(t), hn::Zero(df), t);
    t = hn::Min(hn::Max(t, hn::Set(df, -1.6e8f)), hn::Set(df, 1.6e8f));
    return hn::ConvertTo(di, hn::Floor(t));
  };
  u = sixteenths(r.s, r.ds, r.tw);
  v = sixteenths(r.t, r.dt, r.th);
}

void TriSpanV(const TriRow& r, int i0, int n, Span& s, int at) {
  const int lanes = static_cast<int>(hn::Lanes(di));
  using D64 = hn::Repartition<int64_t, DI>;
  const D64 d64;
  const int l64 = static_cast<int>(hn::Lanes(d64));
  alignas(64) int64_t zoff[hn::MaxLanes(di)];
  if (r.z) {
    for (int k = 0; k < lanes; ++k) zoff[k] = static_cast<int64_t>(r.dz * static_cast<uint64_t>(k));
  }
  for (int j = 0; j < n; j += lanes) {
    const int o = at + j, i = i0 + j;
    const VI idx = LaneIdx(i);
    hn::StoreU(hn::Add(S(r.x), idx), di, s.xs + o);
    hn::StoreU(S(r.y), di, s.ys + o);
    if (r.iip) {
      hn::StoreU(Channel16(r.c[0], r.dc[0], idx), di, s.r + o);
      hn::StoreU(Channel16(r.c[1], r.dc[1], idx), di, s.g + o);
      hn::StoreU(Channel16(r.c[2], r.dc[2], idx), di, s.b + o);
      hn::StoreU(Channel16(r.c[3], r.dc[3], idx), di, s.a + o);
      if (r.fog) hn::StoreU(Channel16(r.f, r.df, idx), di, s.fog + o);
    } else {
      hn::StoreU(S(r.flat[0]), di, s.r + o);
      hn::StoreU(S(r.flat[1]), di, s.g + o);
      hn::StoreU(S(r.flat[2]), di, s.b + o);
      hn::StoreU(S(r.flat[3]), di, s.a + o);
      hn::StoreU(S(r.flat_fog), di, s.fog + o);
    }
    if (r.z) {
      // 32.16 in 64-bit lanes, clamped to 0 .. 2^32 - 1, then the low words of both halves.
      const auto base = hn::Set(d64, static_cast<int64_t>(r.zz + r.dz * static_cast<uint64_t>(i)));
      auto word = [&](int k) {
        const auto v = hn::ShiftRight<16>(hn::Add(base, hn::Load(d64, zoff + k)));
        return hn::Min(hn::Max(v, hn::Zero(d64)), hn::Set(d64, int64_t{0xFFFFFFFF}));
      };
#if HWY_TARGET == HWY_SCALAR
      (void)l64;
      s.z[o] = static_cast<uint32_t>(hn::GetLane(word(0)));
#else
      hn::StoreU(hn::ConcatEven(du, hn::BitCast(du, word(l64)), hn::BitCast(du, word(0))), du, s.z + o);
#endif
    }
    if (r.tex) {
      VI u, v;
      RowUV(r, idx, u, v);
      hn::StoreU(u, di, s.u + o);
      hn::StoreU(v, di, s.v + o);
    }
  }
}


namespace {

// Depth words of lanes i, i + 1, ... of a row, stepped in 32.16 in wrapping 64-bit
// arithmetic and clamped to 32 bits as the span fill does, then to the buffer's range.
struct ZLanes {
  using D64 = hn::Repartition<uint64_t, DI>;
  using DS64 = hn::Repartition<int64_t, DI>;
  hn::Vec<D64> lo, hi, step;  // lanes 0 .. L/2 - 1 and L/2 .. L - 1
  void Init(uint64_t zz, uint64_t dz) {
    const D64 d64;
    const int l64 = static_cast<int>(hn::Lanes(d64));
    // dz * k for lane k, from the bits of k (no 64-bit multiply needed).
    const auto k = hn::Iota(d64, 0);
    auto times = hn::Zero(d64);
    for (int bit = 0; (1 << bit) < l64; ++bit) {
      const auto set = hn::Ne(hn::And(k, hn::Set(d64, uint64_t{1} << bit)), hn::Zero(d64));
      times = hn::Add(times, hn::IfThenElseZero(set, hn::Set(d64, dz << bit)));
    }
    lo = hn::Add(hn::Set(d64, zz), times);
    hi = hn::Add(lo, hn::Set(d64, dz * static_cast<uint64_t>(l64)));
    step = hn::Set(d64, dz * static_cast<uint64_t>(2 * l64));
  }
  HWY_INLINE VI Words(uint32_t zmax) const {
    const DS64 ds;
    auto word = [&](hn::Vec<D64> v) {
      const auto w = hn::ShiftRight<16>(hn::BitCast(ds, v));
      return hn::Min(hn::Max(w, hn::Zero(ds)), hn::Set(ds, int64_t{0xFFFFFFFF}));
    };
#if HWY_TARGET == HWY_SCALAR
    const VU z = hn::Set(du, static_cast<uint32_t>(hn::GetLane(word(lo))));
#else
    const VU z = hn::ConcatEven(du, hn::BitCast(du, word(hi)), hn::BitCast(du, word(lo)));
#endif
    return hn::BitCast(di, hn::Min(z, hn::Set(du, zmax)));
  }
  HWY_INLINE void Next() {
    lo = hn::Add(lo, step);
    hi = hn::Add(hi, step);
  }
};

}  // namespace

// The first n fragments of a triangle row into a 32-bit frame without masks, destination
// test or dithering, in one pass per step of lanes: attributes from the row's planes,
// depth test, texels, texture function, fog, alpha test, blending, the colour and depth
// writes. The texture, frame and depth buffer lie on pages apart, so doing every stage for a
// few lanes before the next gives the bytes of the scalar pipeline's span order.
// Where a 32-bit format keeps each 8 pixels of a row (from a multiple of 8) as 8 of the 16
// words of one 64-byte column of a block, the same 8 words for every such run of rows of one
// parity: the lanes of 16 pixels of a row come from two column loads and go back with two
// masked stores, without gathers or scatters. For 16 lanes; ok false elsewhere.
struct ColumnTables {
  bool ok = false;
  // Per row parity: the column word of each lane, the lane of each column word (of the
  // first 8 lanes and of the last 8), and which column words the row owns.
  alignas(64) int32_t pick[2][16] = {}, put0[2][16] = {}, put1[2][16] = {}, own[2][16] = {};
};

const ColumnTables& ColumnsFor(uint32_t psm) {
  static const std::array<ColumnTables, 64> kTables = [] {
    std::array<ColumnTables, 64> t{};
    if (hn::Lanes(di) != 16) return t;
    for (uint32_t p = 0; p < 64; ++p) {
      const Swizzle* z = SwizzleOf(p);
      if (!z || z->nibble) continue;
      const uint32_t w = 1u << z->width_shift, h = 1u << z->height_shift;
      if (w % 16 != 0 || h % 2 != 0) continue;
      ColumnTables& c = t[p];
      auto at = [&](uint32_t x, uint32_t y) { return static_cast<int32_t>(z->offsets[(y << z->width_shift) | x]); };
      int32_t word[2][8];
      bool ok = true;
      for (uint32_t par = 0; par < 2 && ok; ++par) {
        for (uint32_t k = 0; k < 8 && ok; ++k) {
          const int32_t d = at(k, par) - (at(0, par) & ~63);
          ok = d >= 0 && d < 64 && d % 4 == 0;
          word[par][k] = d / 4;
        }
      }
      for (uint32_t y = 0; y < h && ok; ++y) {
        for (uint32_t x = 0; x < w && ok; x += 8) {
          const int32_t base = at(x, y) & ~63;
          for (uint32_t k = 0; k < 8 && ok; ++k) ok = at(x + k, y) == base + 4 * word[y & 1][k];
        }
      }
      if (!ok) continue;
      for (uint32_t par = 0; par < 2; ++par) {
        for (uint32_t k = 0; k < 16; ++k) c.pick[par][k] = word[par][k & 7];
        for (uint32_t k = 0; k < 8; ++k) {
          c.put0[par][word[par][k]] = static_cast<int32_t>(k);
          c.put1[par][word[par][k]] = static_cast<int32_t>(k + 8);
          c.own[par][word[par][k]] = -1;
        }
      }
      c.ok = true;
    }
    return t;
  }();
  return kTables[psm & 63];
}

// The 32-bit words of pixels x .. x + lanes - 1 of one row of a buffer (x a multiple of the
// lane count): by columns where ColumnsFor allows, else gathered and scattered.
struct RowWords {
  using Idx = decltype(hn::IndicesFromVec(di, hn::Zero(di)));
  VAddr addr;
  bool cols = false;
  Idx pick, put0, put1;
  MI own;
  VI a;                      // this step's addresses (gathers)
  uint32_t c0 = 0, c1 = 0;  // this step's two columns
  RowWords(const Swizzle& sw, uint32_t bp, uint32_t ppr, uint32_t psm, bool allow, int32_t y)
      : addr(sw, bp, ppr), pick(hn::IndicesFromVec(di, hn::Zero(di))), put0(pick), put1(pick),
        own(hn::FirstN(di, 0)), a(hn::Zero(di)) {
    const ColumnTables& t = ColumnsFor(psm);
    cols = allow && t.ok && SwizzleOf(psm) == &sw;
    if (!cols) return;
    const uint32_t par = static_cast<uint32_t>(y) & 1;
    pick = hn::IndicesFromVec(di, hn::Load(di, t.pick[par]));
    put0 = hn::IndicesFromVec(di, hn::Load(di, t.put0[par]));
    put1 = hn::IndicesFromVec(di, hn::Load(di, t.put1[par]));
    own = hn::MaskFromVec(hn::Load(di, t.own[par]));
  }
  HWY_INLINE void At(int32_t x, int32_t y) {
    if (cols) {
      c0 = addr.One(x, y) & ~63u;
      c1 = addr.One(x + 8, y) & ~63u;
    } else {
      a = addr.Run(x, y);
    }
  }
  HWY_INLINE VI Load(const uint8_t* m) const {
    if (!cols) return Gather32(m, a);
    const VI v0 = hn::TableLookupLanes(hn::LoadU(di, reinterpret_cast<const int32_t*>(m + c0)), pick);
    const VI v1 = hn::TableLookupLanes(hn::LoadU(di, reinterpret_cast<const int32_t*>(m + c1)), pick);
    return hn::IfThenElse(hn::FirstN(di, 8), v0, v1);
  }
  HWY_INLINE void Store(uint8_t* m, VI v, MI keep) const {
    if (!cols) {
      Store32Masked(m, a, v, keep);
      return;
    }
    const VI k = hn::VecFromMask(di, keep);
    const MI k0 = hn::And(own, hn::MaskFromVec(hn::TableLookupLanes(k, put0)));
    const MI k1 = hn::And(own, hn::MaskFromVec(hn::TableLookupLanes(k, put1)));
    hn::BlendedStore(hn::TableLookupLanes(v, put0), k0, di, reinterpret_cast<int32_t*>(m + c0));
    hn::BlendedStore(hn::TableLookupLanes(v, put1), k1, di, reinterpret_cast<int32_t*>(m + c1));
  }
};

template <class TexAddr>
HWY_INLINE void TriRowLanes(const DrawState& d, uint8_t* m, const uint16_t* clut, const TriRow& r, int32_t n,
                            const TexAddr& taddr) {
  const int lanes = static_cast<int>(hn::Lanes(di));
  const uint8_t* tm = d.tmem ? d.tmem : m;
  const bool zused = r.z;
  const bool ztest = zused && d.zte && d.ztst != 1, zwrite = zused && !d.zmsk;
  if (ztest && d.ztst == 0) return;  // NEVER: nothing is written
  RowWords fw(*d.fsw, d.fbp, d.fppr, d.fpsm, true, r.y);
  RowWords zw(zused ? *d.zsw : *d.fsw, d.zbp, d.zppr, d.zpsm, zused && d.zbytes != 2, r.y);
  const bool atest = d.ate && d.atst != 1;
  // Steps start at a multiple of the lane count; lanes before the row's first pixel are off.
  const int32_t lead = r.x & (lanes - 1);
  ZLanes zl;
  zl.Init(r.zz + r.dz * static_cast<uint64_t>(-static_cast<int64_t>(lead)), r.dz);
  for (int i = -lead; i < n; i += lanes, zl.Next()) {
    MI live = hn::FirstN(di, static_cast<size_t>(n - i));
    if (i < 0) live = hn::AndNot(hn::FirstN(di, static_cast<size_t>(-i)), live);
    const int32_t x = r.x + i;
    VI z, zold;
    if (zused) {
      z = zl.Words(d.zmax);
      zw.At(x, r.y);
      if (ztest || (zwrite && zw.cols && d.zbytes == 3)) {
        VI zd;
        if (d.zbytes == 2) {
          zd = GatherHalf(m, zw.a);
        } else {
          zold = zw.Load(m);
          zd = d.zbytes == 3 ? hn::And(zold, S(0xFFFFFF)) : zold;
        }
        if (ztest) {
          live = hn::AndNot(d.ztst == 2 ? LtU(z, zd) : hn::Not(LtU(zd, z)), live);
          if (hn::AllFalse(di, live)) continue;
        }
      }
    }
    const VI idx = LaneIdx(i);
    VI cr, cg, cb, ca, fog;
    if (r.iip) {
      cr = Channel16(r.c[0], r.dc[0], idx), cg = Channel16(r.c[1], r.dc[1], idx);
      cb = Channel16(r.c[2], r.dc[2], idx), ca = Channel16(r.c[3], r.dc[3], idx);
      fog = r.fog ? Channel16(r.f, r.df, idx) : hn::Zero(di);
    } else {
      cr = S(r.flat[0]), cg = S(r.flat[1]), cb = S(r.flat[2]), ca = S(r.flat[3]);
      fog = S(r.flat_fog);
    }
    if (r.tex) {
      VI u, v;
      RowUV(r, idx, u, v);
      TexFunc(d, FetchTexels(d, tm, clut, taddr, u, v), cr, cg, cb, ca);
    }
    if (d.fge) FogV(d, fog, cr, cg, cb);
    MI zkeep = live;
    if (atest) {
      const MI pass = AlphaPass(d.atst, ca, SU(d.aref));
      switch (d.afail) {
        case 0: live = hn::And(live, pass); zkeep = live; break;  // KEEP
        case 1: zkeep = hn::And(zkeep, pass); break;               // FB_ONLY
        default: live = hn::And(live, pass); break;                // ZB_ONLY
      }
    }
    fw.At(x, r.y);
    fw.Store(m, SimpleColourOver(d, d.abe ? fw.Load(m) : hn::Zero(di), cr, cg, cb, ca), live);
    if (!zwrite) continue;
    if (zw.cols) {
      zw.Store(m, d.zbytes == 3 ? hn::Or(hn::And(zold, S(static_cast<int32_t>(0xFF000000u))), z) : z, zkeep);
    } else {
      StoreZMasked(d, m, zw.a, z, zkeep);
    }
  }
}

void TriRowV(const DrawState& d, uint8_t* m, const uint16_t* clut, const TriRow& r, int32_t n) {
  if (d.tme) {
    const SplitTables& t = SplitFor(d.tpsm);
    if (t.ok && SwizzleOf(d.tpsm) == d.tsw) {
      TriRowLanes(d, m, clut, r, n, SplitAddr(t, *d.tsw, d.tbp, d.tppr));
      return;
    }
    TriRowLanes(d, m, clut, r, n, VAddr(*d.tsw, d.tbp, d.tppr));
    return;
  }
  TriRowLanes(d, m, clut, r, n, VAddr(*d.fsw, d.fbp, d.fppr));
}

void PlainTriRowV(const DrawState& d, uint8_t* m, const TriRow& r, int32_t n) {
  const int lanes = static_cast<int>(hn::Lanes(di));
  RowWords fw(*d.fsw, d.fbp, d.fppr, d.fpsm, true, r.y);
  // Steps start at a multiple of the lane count; lanes before the row's first pixel are off.
  const int32_t lead = r.x & (lanes - 1);
  for (int i = -lead; i < n; i += lanes) {
    MI live = hn::FirstN(di, static_cast<size_t>(n - i));
    if (i < 0) live = hn::AndNot(hn::FirstN(di, static_cast<size_t>(-i)), live);
    fw.At(r.x + i, r.y);
    VI cr, cg, cb, ca;
    if (r.iip) {
      const VI idx = LaneIdx(i);
      cr = Channel16(r.c[0], r.dc[0], idx), cg = Channel16(r.c[1], r.dc[1], idx);
      cb = Channel16(r.c[2], r.dc[2], idx), ca = Channel16(r.c[3], r.dc[3], idx);
    } else {
      cr = S(r.flat[0]), cg = S(r.flat[1]), cb = S(r.flat[2]), ca = S(r.flat[3]);
    }
    fw.Store(m, SimpleColourOver(d, d.abe ? fw.Load(m) : hn::Zero(di), cr, cg, cb, ca), live);
  }
}

void ShadeV(const DrawState& d, uint8_t* m, const uint16_t* clut, Span& s) {
  if (s.n <= 0) return;
  bool given = s.texels;
  if (d.tme && d.lod_needed && !given) {
    TexelsScalar(d, d.tmem ? d.tmem : m, clut, s);  // levels chosen per fragment
    given = true;
  }
  if (d.tme || d.fge) Colour(d, m, clut, s, given);
  if (d.simple || d.simple_z) {
    FinishSimpleV(d, m, s);
    return;
  }
  Finish(d, m, s);
}

}  // namespace HWY_NAMESPACE
}  // namespace gsi
}  // namespace qvngs
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qvngs {
namespace gsi {

HWY_EXPORT(ShadeV);
HWY_EXPORT(SpriteRowV);
HWY_EXPORT(PlainRowV);
HWY_EXPORT(TriSpanV);
HWY_EXPORT(SpriteTexelsV);
HWY_EXPORT(SpriteTexRowV);

void SpriteTexRowSimd(const DrawState& d, uint8_t* m, const uint16_t* clut, const SpriteCols& c,
                      const SpriteTexRow& row, int32_t y, int32_t x0, int32_t n, int32_t cr, int32_t cg, int32_t cb,
                      int32_t ca, int32_t fog) {
  HWY_DYNAMIC_DISPATCH(SpriteTexRowV)(d, m, clut, c, row, y, x0, n, cr, cg, cb, ca, fog);
}

void SpriteTexelsSimd(const DrawState& d, const uint8_t* m, const uint16_t* clut, const SpriteCols& c,
                      const SpriteTexRow& row, int i0, int n, uint32_t* tex) {
  HWY_DYNAMIC_DISPATCH(SpriteTexelsV)(d, m, clut, c, row, i0, n, tex);
}
HWY_EXPORT(PlainTriRowV);
HWY_EXPORT(TriRowV);

void TriRowSimd(const DrawState& d, uint8_t* m, const uint16_t* clut, const TriRow& r, int32_t n) {
  HWY_DYNAMIC_DISPATCH(TriRowV)(d, m, clut, r, n);
}

void TriSpanSimd(const TriRow& r, int i0, int n, Span& s, int at) { HWY_DYNAMIC_DISPATCH(TriSpanV)(r, i0, n, s, at); }

void PlainTriRowSimd(const DrawState& d, uint8_t* m, const TriRow& r, int32_t n) {
  HWY_DYNAMIC_DISPATCH(PlainTriRowV)(d, m, r, n);
}

void ShadeSimd(const DrawState& d, uint8_t* m, const uint16_t* clut, Span& s) {
  HWY_DYNAMIC_DISPATCH(ShadeV)(d, m, clut, s);
}

void SpriteRowSimd(const DrawState& d, uint8_t* m, const uint16_t* clut, int32_t y, uint32_t ty, int32_t x0,
                   int32_t n, const int32_t* tcol, int32_t cr, int32_t cg, int32_t cb, int32_t ca) {
  HWY_DYNAMIC_DISPATCH(SpriteRowV)(d, m, clut, y, ty, x0, n, tcol, cr, cg, cb, ca);
}

void PlainRowSimd(const DrawState& d, uint8_t* m, int32_t y, int32_t x0, int32_t n, const int32_t* r,
                  const int32_t* g, const int32_t* b, const int32_t* a) {
  HWY_DYNAMIC_DISPATCH(PlainRowV)(d, m, y, x0, n, r, g, b, a);
}

}  // namespace gsi
}  // namespace qvngs
#endif

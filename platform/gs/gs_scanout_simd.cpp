// The scan-out's per-pixel work several pixels a step (Google Highway picks the instruction
// set at run time): 32-bit frame-buffer rows, the circuits' blend and the mean of the
// samples. Red and blue share a 32-bit lane as two 16-bit fields (no product or sum of
// either field reaches 65536), so every result equals the per-channel integer arithmetic.
#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/gs/gs_scanout_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace qvngs {
namespace gsi {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using DU = hn::ScalableTag<uint32_t>;
using VU = hn::Vec<DU>;
constexpr DU du;

HWY_INLINE VU K(uint32_t v) { return hn::Set(du, v); }

// floor(x / 255) in each 16-bit field of x, for fields up to 65025.
HWY_INLINE VU Div255(VU x) {
  const VU t = hn::Add(hn::Add(x, K(0x00010001)), hn::And(hn::ShiftRight<8>(x), K(0x00FF00FF)));
  return hn::And(hn::ShiftRight<8>(t), K(0x00FF00FF));
}

HWY_INLINE uint32_t Div255(uint32_t x) { return ((x + 0x00010001 + ((x >> 8) & 0x00FF00FF)) >> 8) & 0x00FF00FF; }

HWY_INLINE VU Blend(VU p, VU u, VU a) {
  const VU ia = hn::Sub(K(255), a);
  const VU rb = hn::Add(hn::Mul(hn::And(p, K(0x00FF00FF)), a), hn::Mul(hn::And(u, K(0x00FF00FF)), ia));
  const VU g = hn::Add(hn::Mul(hn::And(hn::ShiftRight<8>(p), K(255)), a), hn::Mul(hn::And(hn::ShiftRight<8>(u), K(255)), ia));
  return hn::Or(hn::Or(Div255(rb), hn::ShiftLeft<8>(Div255(g))), K(0xFF000000u));
}

HWY_INLINE uint32_t Blend(uint32_t p, uint32_t u, uint32_t a) {
  const uint32_t rb = (p & 0x00FF00FF) * a + (u & 0x00FF00FF) * (255 - a);
  const uint32_t g = ((p >> 8) & 255) * a + ((u >> 8) & 255) * (255 - a);
  return Div255(rb) | Div255(g) << 8 | 0xFF000000u;
}

void BlendRowV(uint32_t* out, const uint32_t* src, const uint32_t* under, uint32_t bg, uint32_t n, bool mmod,
               uint32_t alp) {
  const size_t lanes = hn::Lanes(du);
  size_t i = 0;
  const VU vbg = K(bg), valp = K(alp);
  for (; i + lanes <= n; i += lanes) {
    const VU p = hn::LoadU(du, src + i);
    const VU u = under ? hn::LoadU(du, under + i) : vbg;
    const VU a = mmod ? valp : hn::Min(hn::ShiftLeft<1>(hn::ShiftRight<24>(p)), K(255));
    hn::StoreU(Blend(p, u, a), du, out + i);
  }
  for (; i < n; ++i) {
    const uint32_t p = src[i], u = under ? under[i] : bg;
    const uint32_t a = mmod ? alp : (2 * (p >> 24) < 255 ? 2 * (p >> 24) : 255);
    out[i] = Blend(p, u, a);
  }
}

// n 32-bit pixels of a frame-buffer row from column c0 on (wrapping at 2048), each ORed
// with or_mask, walked a page at a time (see ReadRow32 in gs_scanout.cpp).
void ReadRow32V(const uint8_t* m, const uint16_t* orow, uint32_t ws, uint32_t row_page, uint32_t c0, uint32_t n,
                uint32_t* out, uint32_t or_mask, bool groups, std::bitset<512>* shown) {
#if HWY_TARGET != HWY_SCALAR
  const hn::Full128<uint64_t> d64;
  const hn::Full128<uint32_t> d32;
  const auto om = hn::Set(d32, or_mask);
#endif
  const uint32_t w = 1u << ws;
  for (uint32_t j = 0; j < n;) {
    const uint32_t x = (c0 + j) & 2047, cx = x & (w - 1);
    const uint32_t len = std::min(w - cx, n - j);
    const uint32_t page = (row_page + (x >> ws)) & 511;
    if (shown) shown->set(page);
    const uint8_t* pg = m + size_t{page} * 8192;
    const uint16_t* r = orow + cx;
    uint32_t* o = out + j;
    uint32_t i = 0;
    auto one = [&](uint32_t k) {
      uint32_t v;
      std::memcpy(&v, pg + r[k], 4);
      o[k] = v | or_mask;
    };
#if HWY_TARGET != HWY_SCALAR
    if (groups) {
      // Eight pixels lie in one 64-byte column as pairs 16 bytes apart, in the low or the
      // high halves of its four 16-byte units.
      for (; i < len && ((cx + i) & 7); ++i) one(i);
      for (; i + 8 <= len; i += 8) {
        const uint32_t off = r[i];
        const uint64_t* u = reinterpret_cast<const uint64_t*>(pg + (off & ~15u));
        const auto q0 = hn::LoadU(d64, u), q1 = hn::LoadU(d64, u + 2);
        const auto q2 = hn::LoadU(d64, u + 4), q3 = hn::LoadU(d64, u + 6);
        const bool high = (off & 8) != 0;
        const auto a = high ? hn::InterleaveUpper(d64, q0, q1) : hn::InterleaveLower(d64, q0, q1);
        const auto b = high ? hn::InterleaveUpper(d64, q2, q3) : hn::InterleaveLower(d64, q2, q3);
        hn::StoreU(hn::Or(hn::BitCast(d32, a), om), d32, o + i);
        hn::StoreU(hn::Or(hn::BitCast(d32, b), om), d32, o + i + 4);
      }
    }
#else
    (void)groups;
#endif
    for (; i < len; ++i) one(i);
    j += len;
  }
}

// sum holds two words a pixel: red and blue as 16-bit fields, then green.
void AddSampleV(uint32_t* sum, const uint32_t* pic, size_t n) {
  const size_t lanes = hn::Lanes(du);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const VU p = hn::LoadU(du, pic + i);
    VU rb, g;
    hn::LoadInterleaved2(du, sum + 2 * i, rb, g);
    rb = hn::Add(rb, hn::And(p, K(0x00FF00FF)));
    g = hn::Add(g, hn::And(hn::ShiftRight<8>(p), K(255)));
    hn::StoreInterleaved2(rb, g, du, sum + 2 * i);
  }
  for (; i < n; ++i) {
    sum[2 * i] += pic[i] & 0x00FF00FF;
    sum[2 * i + 1] += (pic[i] >> 8) & 255;
  }
}

// (sum + rate / 2) / rate per channel; rate is a power of two up to 16, so a field's
// rounded sum stays below 2^12 and its quotient in its own 8 bits.
void MeanV(const uint32_t* sum, uint32_t* out, size_t n, uint32_t rate) {
  const int shift = __builtin_ctz(rate);
  const uint32_t half = rate / 2;
  const size_t lanes = hn::Lanes(du);
  size_t i = 0;
  const VU h2 = K(half * 0x00010001u), h1 = K(half);
  for (; i + lanes <= n; i += lanes) {
    VU rb, g;
    hn::LoadInterleaved2(du, sum + 2 * i, rb, g);
    rb = hn::And(hn::ShiftRightSame(hn::Add(rb, h2), shift), K(0x00FF00FF));
    g = hn::ShiftRightSame(hn::Add(g, h1), shift);
    hn::StoreU(hn::Or(hn::Or(rb, hn::ShiftLeft<8>(g)), K(0xFF000000u)), du, out + i);
  }
  for (; i < n; ++i) {
    const uint32_t rb = ((sum[2 * i] + half * 0x00010001u) >> shift) & 0x00FF00FF;
    const uint32_t g = (sum[2 * i + 1] + half) >> shift;
    out[i] = rb | g << 8 | 0xFF000000u;
  }
}

}  // namespace
// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace gsi
}  // namespace qvngs
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qvngs {
namespace gsi {

HWY_EXPORT(BlendRowV);
HWY_EXPORT(ReadRow32V);
HWY_EXPORT(AddSampleV);
HWY_EXPORT(MeanV);

void BlendRow(uint32_t* out, const uint32_t* src, const uint32_t* under, uint32_t bg, uint32_t n, bool mmod,
              uint32_t alp) {
  HWY_DYNAMIC_DISPATCH(BlendRowV)(out, src, under, bg, n, mmod, alp);
}
void ReadRow32(const uint8_t* m, const uint16_t* orow, uint32_t ws, uint32_t row_page, uint32_t c0, uint32_t n,
               uint32_t* out, uint32_t or_mask, bool groups, std::bitset<512>* shown) {
  HWY_DYNAMIC_DISPATCH(ReadRow32V)(m, orow, ws, row_page, c0, n, out, or_mask, groups, shown);
}
void AddSample(uint32_t* sum, const uint32_t* pic, size_t n) { HWY_DYNAMIC_DISPATCH(AddSampleV)(sum, pic, n); }
void MeanOfSamples(const uint32_t* sum, uint32_t* out, size_t n, uint32_t rate) {
  HWY_DYNAMIC_DISPATCH(MeanV)(sum, out, n, rate);
}

}  // namespace gsi
}  // namespace qvngs
#endif

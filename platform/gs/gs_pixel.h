// The GS's per-fragment rules on integers: texture wrap, texture function, fog, alpha
// test and blending. The software GS runs them over its spans; the effects program's CPU
// model runs them per pixel (and the effects program itself mirrors them in GLSL).
#pragma once

#include <algorithm>
#include <cstdint>

namespace qvngs {
namespace pixel {

// A texel index after CLAMP's wrap mode: 0 REPEAT, 1 CLAMP, 2 REGION_CLAMP (MIN/MAX),
// 3 REGION_REPEAT (MSK/FIX). size is a power of two.
__attribute__((always_inline)) inline uint32_t Wrap(int32_t c, uint32_t mode, uint32_t size, uint32_t mn,
                                                    uint32_t mx) {
  switch (mode) {
    case 0: return static_cast<uint32_t>(c) & (size - 1);
    case 1: return static_cast<uint32_t>(std::clamp<int32_t>(c, 0, static_cast<int32_t>(size) - 1));
    // MINU/MAXU come from the game and may be crossed; max-then-min is defined for any pair.
    case 2: return static_cast<uint32_t>(std::min(std::max(c, static_cast<int32_t>(mn)), static_cast<int32_t>(mx)));
    default: return ((static_cast<uint32_t>(c) & mn) | mx) & 2047;
  }
}

inline bool AlphaPass(uint32_t atst, uint32_t a, uint32_t aref) {
  switch (atst) {
    case 0: return false;
    case 1: return true;
    case 2: return a < aref;
    case 3: return a <= aref;
    case 4: return a == aref;
    case 5: return a >= aref;
    case 6: return a > aref;
    default: return a != aref;
  }
}

// Texture functions on one channel: texel t, vertex colour c, vertex alpha av.
inline int32_t Modulate(uint32_t t, int32_t c) { return std::min(static_cast<int32_t>(t * c) >> 7, 255); }
inline int32_t Highlight(uint32_t t, int32_t c, int32_t av) {
  return std::min((static_cast<int32_t>(t * c) >> 7) + av, 255);
}
// The alpha of HIGHLIGHT with TCC (HIGHLIGHT2 takes the texel's).
inline int32_t HighlightAlpha(uint32_t t, int32_t av) { return std::min(static_cast<int32_t>(t) + av, 255); }

// The whole texture function (TFX 0 MODULATE, 1 DECAL, 2 HIGHLIGHT, 3 HIGHLIGHT2) on one
// fragment; texel t is RGBA8 with R in the low byte.
inline void TexFunc(uint32_t tfx, bool tcc, uint32_t t, int32_t& r, int32_t& g, int32_t& b, int32_t& a) {
  const uint32_t tr = t & 255, tg = (t >> 8) & 255, tb = (t >> 16) & 255, ta = t >> 24;
  switch (tfx) {
    case 0:
      r = Modulate(tr, r), g = Modulate(tg, g), b = Modulate(tb, b);
      if (tcc) a = Modulate(ta, a);
      break;
    case 1:
      r = static_cast<int32_t>(tr), g = static_cast<int32_t>(tg), b = static_cast<int32_t>(tb);
      if (tcc) a = static_cast<int32_t>(ta);
      break;
    default:
      r = Highlight(tr, r, a), g = Highlight(tg, g, a), b = Highlight(tb, b, a);
      if (tcc) a = tfx == 2 ? HighlightAlpha(ta, a) : static_cast<int32_t>(ta);
      break;
  }
}

// Fog with coefficient f (0 all fog colour, 255 none) on one channel.
inline int32_t Fog(int32_t f, int32_t c, int32_t fog_colour) { return (f * c + (255 - f) * fog_colour) >> 8; }

// ALPHA's (A - B) * C >> 7 + D as 0/1 weights, so that a loop over fragments has no
// branches: A, B and D each pick the source colour (0), the destination colour (1) or 0;
// C picks the source alpha (0), the destination alpha (1) or FIX.
struct Blend {
  int32_t ks = 0, kd = 0, ds = 0, dd = 0, c_as = 0, c_ad = 0, c_fix = 0;
  Blend() = default;
  Blend(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t fix)
      : ks((a == 0) - (b == 0)), kd((a == 1) - (b == 1)), ds(d == 0), dd(d == 1), c_as(c == 0), c_ad(c == 1),
        c_fix(c >= 2 ? static_cast<int32_t>(fix) : 0) {}
  int32_t Factor(int32_t sa, int32_t da) const { return c_as * sa + c_ad * da + c_fix; }
  int32_t Channel(int32_t s, int32_t d, int32_t c) const { return (((ks * s + kd * d) * c) >> 7) + ds * s + dd * d; }
};

// COLCLAMP: clamp to 0..255, else keep the low 8 bits.
inline int32_t ColClamp(int32_t v, bool clamp) { return clamp ? std::clamp(v, 0, 255) : (v & 255); }

}  // namespace pixel
}  // namespace qvngs

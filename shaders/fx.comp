#version 450
// The effects program: draws recorded GS primitives (240-byte records) into the scaled
// colour and depth pictures with the GS's pixel rules, one invocation per column of eight
// output pixels, and merges the finished picture with the background colour as the display
// circuits do.
//
// Modes (push word 0): >= 0 draws that one primitive over a box; -3 walks the primitive
// lists of 64 x 64 tiles (binding 4), in list order per pixel; -1 is the circuit merge.
// The CPU model in native/fx/fx_model.h follows this file step by step: coverage in exact
// integers, every float operation in the same order (precise: nothing fused).
//
// A program may be built for one pass and for the state its primitives share (constants
// below): the fields marked in kKnown are then taken from the constants instead of each
// record, so the branches they steer fold away. Built as is, everything comes from the
// records and the mode word chooses the pass.
layout(local_size_x = 8, local_size_y = 1) in;

layout(constant_id = 0) const int kPass = 0;  // 0 by the mode word, 1 one primitive, 2 tile lists, 3 merge
layout(constant_id = 1) const uint kKnown = 0u;  // fields below that hold for every primitive
layout(constant_id = 2) const uint kKind = 0u;    // word 36
layout(constant_id = 3) const uint kPrim = 0u;    // word 37 & 0x178 (IIP TME FGE ABE FST)
layout(constant_id = 4) const uint kSource = 0u;  // word 38, and a frame read's texel format << 2
layout(constant_id = 5) const uint kTexFn = 0u;   // word 41 & 0x1C (TCC TFX)
layout(constant_id = 6) const uint kWrap = 0u;    // word 42 & 0xF (WMS WMT)
layout(constant_id = 7) const uint kMmag = 0u;    // word 44 & 0x20
layout(constant_id = 8) const uint kAlpha = 0u;   // word 45 & 0xFF (A B C D)
layout(constant_id = 9) const uint kTest = 0u;    // word 47 & 0x7F00F (TEST without AREF)
layout(constant_id = 10) const uint kFlags = 0u;  // word 50 & 0xFF
layout(constant_id = 11) const uint kFbmsk = 0u;  // 1: FBMSK (word 48) is 0
layout(constant_id = 12) const uint kZmsk = 0u;   // word 49 != 0
layout(constant_id = 13) const int kScale = 0;     // the push constants' scale when 0

bool Known(uint field) { return (kKnown & field) != 0u; }

layout(std430, set = 0, binding = 0) readonly buffer Prims { uint pw[]; };
layout(set = 0, binding = 1, rgba8) uniform image2D colour;
layout(set = 0, binding = 2, r32ui) uniform uimage2D depth;
layout(set = 0, binding = 3) uniform sampler2D tex;
layout(std430, set = 0, binding = 4) readonly buffer Tiles { uvec4 tiles[]; };
// The GS's set-up of each record that needs one (kSetupWords words each; PrimSetUp in
// native/fx/setup.cpp): a triangle's reference pixel and its fixed-point planes of colour
// and fog and of U and V (float ones of S, T and Q without FST), a sprite's texture
// coordinate along each axis.
layout(std430, set = 0, binding = 5) readonly buffer Setups { uint sw[]; };

layout(push_constant) uniform Push {
  int mode, scale, w, h, ox, oy, margin, pad;
  uint w8, w9, zmax, w11;
} pc;

const uint kWords = 60u;  // words of one record
const uint kSetupWords = 28u;  // words of one set-up

// The record being drawn and its set-up, read once for all the pixels an invocation draws
// it on.
uint gR[kWords];
uint gS[kSetupWords];
void LoadRecord(uint p) {
  const uint b = p * kWords;
  gR[0u] = pw[b + 0u]; gR[1u] = pw[b + 1u]; gR[2u] = pw[b + 2u]; gR[3u] = pw[b + 3u];
  gR[4u] = pw[b + 4u]; gR[5u] = pw[b + 5u]; gR[6u] = pw[b + 6u]; gR[7u] = pw[b + 7u];
  gR[8u] = pw[b + 8u]; gR[9u] = pw[b + 9u]; gR[10u] = pw[b + 10u]; gR[11u] = pw[b + 11u];
  gR[12u] = pw[b + 12u]; gR[13u] = pw[b + 13u]; gR[14u] = pw[b + 14u]; gR[15u] = pw[b + 15u];
  gR[16u] = pw[b + 16u]; gR[17u] = pw[b + 17u]; gR[18u] = pw[b + 18u]; gR[19u] = pw[b + 19u];
  gR[20u] = pw[b + 20u]; gR[21u] = pw[b + 21u]; gR[22u] = pw[b + 22u]; gR[23u] = pw[b + 23u];
  gR[24u] = pw[b + 24u]; gR[25u] = pw[b + 25u]; gR[26u] = pw[b + 26u]; gR[27u] = pw[b + 27u];
  gR[28u] = pw[b + 28u]; gR[29u] = pw[b + 29u]; gR[30u] = pw[b + 30u]; gR[31u] = pw[b + 31u];
  gR[32u] = pw[b + 32u]; gR[33u] = pw[b + 33u]; gR[34u] = pw[b + 34u]; gR[35u] = pw[b + 35u];
  gR[36u] = pw[b + 36u]; gR[37u] = pw[b + 37u]; gR[38u] = pw[b + 38u]; gR[39u] = pw[b + 39u];
  gR[40u] = pw[b + 40u]; gR[41u] = pw[b + 41u]; gR[42u] = pw[b + 42u]; gR[43u] = pw[b + 43u];
  gR[44u] = pw[b + 44u]; gR[45u] = pw[b + 45u]; gR[46u] = pw[b + 46u]; gR[47u] = pw[b + 47u];
  gR[48u] = pw[b + 48u]; gR[49u] = pw[b + 49u]; gR[50u] = pw[b + 50u]; gR[51u] = pw[b + 51u];
  gR[52u] = pw[b + 52u]; gR[53u] = pw[b + 53u]; gR[54u] = pw[b + 54u]; gR[55u] = pw[b + 55u];
  gR[56u] = pw[b + 56u]; gR[57u] = pw[b + 57u]; gR[58u] = pw[b + 58u]; gR[59u] = pw[b + 59u];
  // The set-up of a textured record or a Gouraud-shaded triangle (NeedsSetUp): a sprite's
  // first 10 words, a triangle's 26.
  const uint kind = Known(1u) ? kKind : gR[36u];
  const uint prim = Known(2u) ? kPrim : gR[37u];
  const uint source = Known(4u) ? kSource & 3u : gR[38u];
  const bool textured = (prim & 0x10u) != 0u && source != 0u;
  const uint s = p * kSetupWords;
  if (kind == 6u ? textured : kind == 3u && (textured || (prim & 8u) != 0u)) {
    for (uint k = 0u; k < 10u; ++k) gS[k] = sw[s + k];
    if (kind == 3u)
      for (uint k = 10u; k < 26u; ++k) gS[k] = sw[s + k];
  }
}
float F(uint k) { return uintBitsToFloat(gR[k]); }
uint Set(uint k) { return gS[k]; }
int SetI(uint k) { return int(gS[k]); }
float SetF(uint k) { return uintBitsToFloat(gS[k]); }

// a * b - c * d exactly, as a 64-bit (high, low) pair.
ivec2 Cross(int a, int b, int c, int d) {
  int h1, l1, h2, l2;
  imulExtended(a, b, h1, l1);
  imulExtended(c, d, h2, l2);
  uint borrow;
  uint lo = usubBorrow(uint(l1), uint(l2), borrow);
  return ivec2(h1 - h2 - int(borrow), int(lo));
}
bool Neg64(ivec2 v) { return v.x < 0; }
bool Zero64(ivec2 v) { return v.x == 0 && v.y == 0; }
// The magnitude is converted (a negative value's two halves would cancel, its low half
// rounded to a unit of the high one).
float Float64(ivec2 v) {
  const bool neg = v.x < 0;
  uint lo = uint(v.y), hi = uint(v.x);
  if (neg) {
    lo = ~lo + 1u;
    hi = ~hi + (lo == 0u ? 1u : 0u);
  }
  precise float r = float(hi) * 4294967296.0 + float(lo);
  return neg ? -r : r;
}

ivec2 Mul64(int a, int b) {
  int h, l;
  imulExtended(a, b, h, l);
  return ivec2(h, l);
}
ivec2 Sub64(ivec2 a, ivec2 b) {
  uint borrow;
  const uint lo = usubBorrow(uint(a.y), uint(b.y), borrow);
  return ivec2(a.x - b.x - int(borrow), int(lo));
}
// floor(n / d) for d > 0 and a quotient far inside the integers.
int DivSmall(ivec2 n, int d) {
  const int q = int(floor(Float64(n) / float(d)));
  const ivec2 r = Sub64(n, Mul64(q, d));
  if (Neg64(r)) return q - 1;
  return r.x > 0 || uint(r.y) >= uint(d) ? q + 1 : q;
}

int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int FloorMod(int a, int b) { return a - FloorDiv(a, b) * b; }

// One texel index on one axis (mode WMS/WMT, size tw, region MIN/MAX or MSK/FIX, f the
// output pixels per texel).
int Wrap(int c, uint mode, int size, int mn, int mx, int f) {
  // Texture sizes are powers of two: repeating over size * f keeps the f-fold texel's
  // index modulo size and its place inside it.
  const int q = FloorDiv(c, f), r = c - q * f;
  if (mode == 0u) return (q & (size - 1)) * f + r;
  if (mode == 1u) return clamp(c, 0, size * f - 1);
  if (mode == 2u) return min(max(c, mn * f), (mx + 1) * f - 1);
  return ((q & mn) | mx) * f + r;
}

uvec4 Texel(ivec2 i) { return uvec4(floor(texelFetch(tex, i, 0) * 255.0 + 0.5)); }

// The read format of a frame read (TEX0's PSM): 0 as stored, 1 24-bit, 2 16-bit.
uint ReadFormat(uint psm) { return psm == 1u ? 1u : (psm == 2u || psm == 10u) ? 2u : 0u; }

// A texel of the frame's read copy as the GS reads the frame in that format: 24 bits take
// TEXA's TA0 for alpha (0 for black with AEM), 16 bits keep 5 bits of each colour and take
// TA1 or TA0 by the alpha bit. texa: TA0 in bits 0-7, AEM bit 15, TA1 bits 16-23.
uvec4 AsRead(uvec4 t, uint fmt, uint texa) {
  if (fmt == 0u) return t;
  if (fmt == 2u) t.rgb &= 0xF8u;
  const uint a0 = (texa & 0x8000u) != 0u && t.r == 0u && t.g == 0u && t.b == 0u ? 0u : texa & 255u;
  t.a = fmt == 2u && (t.a & 0x80u) != 0u ? (texa >> 16) & 255u : a0;
  return t;
}

float Bounded(float v, float lo, float hi) { return isnan(v) ? lo : clamp(v, lo, hi); }

// The index into the frame's read copy (s samples a texel) of a point-sampled read at
// scale: within texel t, the texel the sample's GS pixel reads (u, the coordinate there),
// at the sample's offset o in its pixel, as the pixel's footprint (g: texels per pixel
// along x and y) lays its samples out: a footprint of about a texel or more spreads them
// over the whole texel (1:1, each sample at its own offset, also where the steps come out
// a little short of 1; mirrored reads run backwards); a smaller one keeps their spacing
// and the place in the texel where it lies.
int Within(float u, int t, vec2 g, ivec2 o, int s) {
  precise float r = abs(g.x) + abs(g.y);
  precise float lo = (min(g.x, 0.0) + min(g.y, 0.0)) * float(s - 1);
  precise float d = g.x * float(o.x) + g.y * float(o.y) - lo;
  precise float q;
  if (!(r < 1.0 - 1.0 / 64.0)) {
    q = d / r + 0.5;
  } else {
    precise float w = r * float(s - 1);
    precise float at = float(s) * (u - float(t)) + lo;
    q = Bounded(at, 0.0, float(s) - w - 1.0 / 64.0) + d;
  }
  return s * t + clamp(int(floor(Bounded(q, 0.0, float(s)))), 0, s - 1);
}

// Texel coordinate in sixteenths (floored), bounded so that no conversion overflows.
int Sixteenths(float c) {
  precise float b = isnan(c) ? 0.0 : clamp(c, -1.0e7, 1.0e7);
  precise float s = b * 16.0;
  return int(floor(s));
}

bool AlphaPass(uint atst, uint a, uint aref) {
  switch (atst) {
    case 0u: return false;
    case 1u: return true;
    case 2u: return a < aref;
    case 3u: return a <= aref;
    case 4u: return a == aref;
    case 5u: return a >= aref;
    case 6u: return a > aref;
    default: return a != aref;
  }
}

// The GS's texel coordinate in sixteenths of a float coordinate in texels (a triangle's S/Q
// or T/Q times the texture's size): floor(16 v), NaN as 0, bounded.
int SixteenthsQ(float v) {
  precise float x = v * 16.0;
  x = isnan(x) ? 0.0 : clamp(x, -1.6e8, 1.6e8);
  return int(floor(x));
}

// A fixed-point plane of the loaded set-up at word o (its value at the reference pixel and
// its steps right and down, 16 fraction bits) at GS pixel offset d from that pixel, stepped
// as the GS steps it (wrapping in 32 bits).
int PlaneAt(uint o, ivec2 d) { return int(Set(o) + Set(o + 1u) * uint(d.x) + Set(o + 2u) * uint(d.y)); }
// The same at a point d between GS pixels, in floating point.
float PlaneAtF(uint o, vec2 d) {
  precise float r = float(SetI(o)) + float(SetI(o + 1u)) * d.x + float(SetI(o + 2u)) * d.y;
  return r;
}
// A float plane (S, T or Q) at word o, at offset d as the GS takes it: down first, then right.
float FloatAt(uint o, vec2 d) {
  precise float a = SetF(o) + SetF(o + 2u) * d.y;
  precise float r = a + SetF(o + 1u) * d.x;
  return r;
}

// A sprite's texture coordinate along one axis at GS pixel k, in sixteenths of a texel:
// from the set-up at word o (its first pixel k0, the value there and the step per pixel in
// 32.32 fixed point), a coordinate a hair short of a sixteenth taken as that sixteenth, as
// the GS rounds it. x: the whole sixteenths, y: the fraction (of 2^32).
uvec2 SpriteAxis(uint o, int k) {
  const int i = k - SetI(o);
  uint h, l, c;
  umulExtended(Set(o + 3u), uint(i), h, l);
  h += Set(o + 4u) * uint(i) - (i < 0 ? Set(o + 3u) : 0u);
  l = uaddCarry(l, Set(o + 1u), c);
  h += Set(o + 2u) + c;
  l = uaddCarry(l, 2048u, c);
  return uvec2(h + c, l);
}
// Its step per pixel, and the coordinate at a point k between GS pixels, in floating point.
float SpriteStepF(uint o) {
  precise float r = float(SetI(o + 4u)) + float(Set(o + 3u)) * (1.0 / 4294967296.0);
  return r;
}
float SpriteAxisF(uint o, float k) {
  precise float base = float(SetI(o + 2u)) + float(Set(o + 1u)) * (1.0 / 4294967296.0);
  precise float r = base + SpriteStepF(o) * (k - float(SetI(o)));
  return r;
}

// The first pixel the GS draws on row k.y of the loaded triangle (vertices v16 in 1/16
// pixels, area of sign neg) whose box starts at column x0: the rightmost of its left edges'
// first pixels on that row (pixel k lying inside the triangle).
int RowStart(ivec2 v16[3], bool neg, ivec2 k, int x0) {
  // The GS's order: counter-clockwise, the second and third swapped for a negative area.
  const ivec2 o[3] = ivec2[3](v16[0], neg ? v16[2] : v16[1], neg ? v16[1] : v16[2]);
  int lo = x0;
  for (int i = 0; i < 3; ++i) {
    const ivec2 a = o[i], b = o[(i + 1) % 3];
    const int dx = b.x - a.x, dy = b.y - a.y;
    if (dy >= 0) continue;  // only a left edge bounds a row on the left
    // dx (16 y - ay) - dy (16 x - ax): 0 or more on the pixels the edge lets the GS draw,
    // growing by -16 dy a pixel to the right.
    const ivec2 e = Cross(dx, 16 * k.y - a.y, dy, 16 * k.x - a.x);
    lo = max(lo, k.x - DivSmall(e, -16 * dy));
  }
  return lo;
}

// Draws the loaded record at output pixel X (inside the picture) with depth maximum zmax over
// the pixel's colour dv and depth zd (read from the picture when zl is false); cw and zw
// tell that the colour or depth was written.
void Draw(ivec2 X, uint zmax, inout uvec4 dv, inout uint zd, inout bool zl, inout bool cw, inout bool zw) {
  const int s = kScale != 0 ? kScale : pc.scale, m = pc.margin;
  const uint kind = Known(1u) ? kKind : gR[36u];
  const uint prim = Known(2u) ? kPrim : gR[37u];
  const uint source = Known(4u) ? kSource & 3u : gR[38u];
  const uint tex0hi = Known(8u) ? kTexFn : gR[41u];
  const uint clo = gR[42u], chi = gR[43u];
  const uint tex1 = Known(32u) ? kMmag : gR[44u];
  const uint alpha = Known(64u) ? kAlpha : gR[45u];
  const uint fix = gR[46u] & 255u;
  const uint test = Known(128u) ? kTest | (gR[47u] & 0xFF0u) : gR[47u];
  const uint fbmsk = Known(512u) && kFbmsk != 0u ? 0u : gR[48u];
  const uint zmsk = Known(1024u) ? kZmsk : gR[49u];
  const uint flags = Known(256u) ? kFlags : gR[50u];
  const ivec4 sc = ivec4(gR[52u], gR[53u], gR[54u], gR[55u]);
  const int tw = int(gR[56u]), th = int(gR[57u]);
  const bool fst = (prim & 0x100u) != 0u, mmag = (tex1 & 0x20u) != 0u;

  // 1-3. Frame position P in 1/(32 scale) pixels and the GS pixel k of the sample; the
  // scissor keeps exactly the samples whose GS pixel lies inside its box, SCANMSK the rows
  // the GS draws.
  const ivec2 P32 = 16 * (2 * X + 1 - s - ivec2(2 * s * m, 0));
  const ivec2 k = X / s - ivec2(m, 0);
  if (k.x < sc.x || k.x > sc.z || k.y < sc.y || k.y > sc.w) return;
  const uint scan = (flags >> 6) & 3u;
  if (scan >= 2u && uint(k.y & 1) == (scan & 1u)) return;
  const bool textured = (prim & 0x10u) != 0u && source != 0u;
  // Texture coordinates: at the GS pixel where the GS samples them, in sixteenths of a texel
  // as the GS steps them (t16), when the output pixel is a GS pixel or the read is point
  // sampled (every sample then reads within the texel its pixel reads); at the sample for a
  // bilinear read at scale. uv: in texels as floats where the samples of a scaled read need
  // them, with g their steps per GS pixel (U along x, y; V along x, y).
  const bool exact = s == 1 || !mmag;
  const bool frame_read = source == 2u && !mmag && textured;
  const bool spread = s > 1 && frame_read;  // the samples spread over the texel (Within)
  precise vec2 Sf = vec2(mmag ? P32 : 32 * s * k) / float(32 * s);
  precise vec2 Pf = vec2(P32) / float(32 * s);

  // 4. Coverage and attributes.
  ivec4 c;
  int fogi;
  uint z;
  ivec2 t16 = ivec2(0);
  precise vec2 uv = vec2(0.0);
  precise vec4 g = vec4(0.0);
  if (kind == 6u) {
    // Vertex 0 at a, vertex 1 at e; vertex 1 gives colour, fog and Z.
    const vec2 a = vec2(F(0u), F(1u)), e = vec2(F(4u), F(5u));
    const vec2 lo = min(a, e), hi = max(a, e);
    if (float(k.x) < lo.x || float(k.x) >= hi.x || float(k.y) < lo.y || float(k.y) >= hi.y) return;
    c = ivec4(clamp(vec4(F(16u), F(17u), F(18u), F(19u)), 0.0, 255.0));
    fogi = int(clamp(F(29u), 0.0, 255.0));
    z = gR[33u];
    if (textured) {
      if (exact) {
        const uvec2 ux = SpriteAxis(0u, k.x), vy = SpriteAxis(5u, k.y);
        t16 = ivec2(ux.x, vy.x);
        if (spread) {
          uv = (vec2(int(ux.x), int(vy.x)) + vec2(ux.y, vy.y) * (1.0 / 4294967296.0)) / 16.0;
          g = vec4(SpriteStepF(0u), 0.0, 0.0, SpriteStepF(5u)) / 16.0;
        }
      } else {
        uv = vec2(SpriteAxisF(0u, Sf.x), SpriteAxisF(5u, Sf.y)) / 16.0;
      }
    }
  } else if (kind == 3u) {
    // Vertices in 1/16 pixels; P in 1/(32 scale) pixels, so vertex positions there are 2
    // scale times the sixteenths. Edge i runs from vertex i to vertex i + 1.
    ivec2 v16[3];
    for (int i = 0; i < 3; ++i) v16[i] = ivec2(int(F(uint(4 * i)) * 16.0), int(F(uint(4 * i + 1)) * 16.0));
    const ivec2 area = Cross(v16[1].x - v16[0].x, v16[2].y - v16[0].y, v16[1].y - v16[0].y, v16[2].x - v16[0].x);
    if (Zero64(area)) return;
    const bool neg = Neg64(area);
    // Coverage is decided at C, the output pixel's upper-left corner: the samples of GS
    // pixel k lie in [k, k + 1), the first of them on the point the GS samples, as the
    // composite maps them (P, the sample's centre, still weighs the depth).
    const ivec2 C32 = P32 + (16 * s - 16);
    ivec2 eP[3];
    for (int i = 0; i < 3; ++i) {
      const ivec2 a = v16[i], e = v16[(i + 1) % 3];
      const int dx = e.x - a.x, dy = e.y - a.y;
      const ivec2 a32 = a * (2 * s);
      // dx (Qy - ay) - dy (Qx - ax), negated for a clockwise triangle.
      eP[i] = neg ? Cross(dy, P32.x - a32.x, dx, P32.y - a32.y) : Cross(dx, P32.y - a32.y, dy, P32.x - a32.x);
      const int odx = neg ? -dx : dx, ody = neg ? -dy : dy;
      const bool topleft = ody < 0 || (ody == 0 && odx > 0);
      const ivec2 eC = neg ? Cross(dy, C32.x - a32.x, dx, C32.y - a32.y) : Cross(dx, C32.y - a32.y, dy, C32.x - a32.x);
      if (Neg64(eC) || (Zero64(eC) && !topleft)) return;
    }
    const uint z0 = gR[32u], z1 = gR[33u], z2 = gR[34u];
    if (z0 == z1 && z1 == z2) {
      z = z0;
    } else {
      // The barycentric weights at P (vertex i's from the edge opposite it), relative to
      // vertex 0, with the differences taken exactly.
      precise float den = abs(Float64(area)) * float(2 * s);
      precise vec3 wP = vec3(Float64(eP[1]), Float64(eP[2]), Float64(eP[0])) / den;
      precise float d1 = z1 >= z0 ? float(z1 - z0) : -float(z0 - z1);
      precise float d2 = z2 >= z0 ? float(z2 - z0) : -float(z0 - z2);
      precise float dz = wP.y * d1 + wP.z * d2;
      const float fz = floor(dz);
      if (fz >= 0.0) {
        const float room = float(0xFFFFFFFFu - z0);
        z = fz >= room ? 0xFFFFFFFFu : z0 + uint(fz);
      } else {
        z = -fz >= float(z0) ? 0u : z0 - uint(-fz);
      }
    }
    // The GS's planes from its reference pixel r: at the GS pixel at 1x, at P at scale.
    const ivec2 r = ivec2(SetI(0u), SetI(1u));
    if ((prim & 8u) != 0u) {
      for (int ch = 0; ch < 4; ++ch) {
        const uint o = 2u + 3u * uint(ch);
        c[ch] = s == 1 ? PlaneAt(o, k - r) >> 16 : int(floor(PlaneAtF(o, Pf - vec2(r)) / 65536.0));
      }
      c = clamp(c, 0, 255);
      fogi = clamp(s == 1 ? PlaneAt(14u, k - r) >> 16 : int(floor(PlaneAtF(14u, Pf - vec2(r)) / 65536.0)), 0, 255);
    } else {
      c = ivec4(clamp(vec4(F(20u), F(21u), F(22u), F(23u)), 0.0, 255.0));
      fogi = int(clamp(F(30u), 0.0, 255.0));
    }
    if (textured && fst) {
      // U and V in sixteenths, 16 fraction bits.
      if (exact) {
        const ivec2 fu = ivec2(PlaneAt(17u, k - r), PlaneAt(20u, k - r));
        t16 = fu >> 16;
        if (spread) {
          uv = vec2(fu) / 1048576.0;
          g = vec4(SetI(18u), SetI(19u), SetI(21u), SetI(22u)) / 1048576.0;
        }
      } else {
        uv = vec2(PlaneAtF(17u, Sf - vec2(r)), PlaneAtF(20u, Sf - vec2(r))) / 1048576.0;
      }
    } else if (textured) {
      // S, T and Q as floats, stepped along the row from its first pixel as the GS steps them.
      const vec2 size = vec2(float(tw), float(th));
      precise vec3 stq;
      if (exact) {
        const int lo = RowStart(v16, neg, k, r.x);
        const vec2 d = vec2(lo - r.x, k.y - r.y);
        const float i = float(k.x - lo);
        stq = vec3(FloatAt(17u, d), FloatAt(20u, d), FloatAt(23u, d)) + vec3(SetF(18u), SetF(21u), SetF(24u)) * i;
      } else {
        stq = vec3(FloatAt(17u, Sf - vec2(r)), FloatAt(20u, Sf - vec2(r)), FloatAt(23u, Sf - vec2(r)));
      }
      precise vec2 st = stq.xy / stq.z;
      uv = st * size;
      t16 = ivec2(SixteenthsQ(uv.x), SixteenthsQ(uv.y));
      if (spread) {
        // (S / Q)' = (S' - S / Q Q') / Q, along x and y.
        const vec2 gq = vec2(SetF(24u), SetF(25u));
        precise vec4 d = vec4(vec2(SetF(18u), SetF(19u)) - st.x * gq, vec2(SetF(21u), SetF(22u)) - st.y * gq);
        g = d / stq.z * vec4(size.x, size.x, size.y, size.y);
      }
    }
  } else {
    return;
  }
  z = min(z, zmax);

  // 5. Texture.
  if (textured) {
    const int f = source == 2u ? s : 1;
    const uint wrap = Known(16u) ? kWrap : clo;
    const uint wms = wrap & 3u, wmt = (wrap >> 2) & 3u;
    const int minu = int((clo >> 4) & 1023u), maxu = int((clo >> 14) & 1023u);
    const int minv = int(((clo >> 24) | (chi << 8)) & 1023u), maxv = int((chi >> 2) & 1023u);
    const ivec2 isz = textureSize(tex, 0);
    // The frame's read copy holds, past the picture, what the GS memory holds there; with
    // side margins it holds them too, and only a sprite widened over them (its scissor
    // reaching into them) reads there unwrapped, on its pixels in the margins (on the
    // frame's, it reads as the GS does).
    ivec2 lim = source == 2u ? ivec2(tw * s, th * s) : ivec2(tw, th);
    const bool margins = source == 2u && m > 0, wide = margins && sc.x < 0 && (k.x < 0 || k.x >= pc.w);
    if (margins) lim.x = s * (pc.w + 2 * m);
    lim = min(lim, isz) - 1;
    ivec2 i0, i1;
    int wx = 0, wy = 0;
    if (mmag) {
      const ivec2 c16 = exact ? t16 : ivec2(Sixteenths(uv.x * float(f)), Sixteenths(uv.y * float(f)));
      i0 = (c16 - 8) >> 4;
      wx = (c16.x - 8) & 15;
      wy = (c16.y - 8) & 15;
    } else {
      // The texel the GS pixel reads; in the frame's read copy at scale, the sample's place in it.
      i0 = t16 >> 4;
      if (spread) {
        const ivec2 o = X - s * (X / s);
        i0 = ivec2(Within(uv.x, i0.x, g.xy, o, s), Within(uv.y, i0.y, g.zw, o, s));
      }
    }
    i1 = i0 + 1;
    if (wide) {
      i0.x = i0.x + m * s;
      i1.x = i1.x + m * s;
    } else {
      i0.x = Wrap(i0.x, wms, tw, minu, maxu, f);
      i1.x = Wrap(i1.x, wms, tw, minu, maxu, f);
      if (margins) {
        i0.x = i0.x + m * s;
        i1.x = i1.x + m * s;
      }
    }
    i0.y = Wrap(i0.y, wmt, th, minv, maxv, f);
    i1.y = Wrap(i1.y, wmt, th, minv, maxv, f);
    i0 = clamp(i0, ivec2(0), max(lim, ivec2(0)));
    i1 = clamp(i1, ivec2(0), max(lim, ivec2(0)));
    // A frame read takes the texels as the GS reads the frame in TEX0's format.
    const uint rfmt = source != 2u ? 0u : Known(4u) ? kSource >> 2 : ReadFormat((gR[40u] >> 20) & 63u);
    const uint texa = gR[27u];
    uvec4 t;
    if (mmag) {
      const uvec4 t00 = AsRead(Texel(i0), rfmt, texa), t10 = AsRead(Texel(ivec2(i1.x, i0.y)), rfmt, texa);
      const uvec4 t01 = AsRead(Texel(ivec2(i0.x, i1.y)), rfmt, texa), t11 = AsRead(Texel(i1), rfmt, texa);
      const uint ux = uint(wx), uy = uint(wy);
      const uvec4 r0 = t00 * (16u - ux) + t10 * ux, r1 = t01 * (16u - ux) + t11 * ux;
      t = (r0 * (16u - uy) + r1 * uy) >> 8;
    } else {
      t = AsRead(Texel(i0), rfmt, texa);
    }
    // 6. Texture function.
    const ivec4 ti = ivec4(t);
    const uint tfx = (tex0hi >> 3) & 3u;
    const bool tcc = (tex0hi & 4u) != 0u;
    if (tfx == 0u) {
      c.rgb = min((ti.rgb * c.rgb) >> 7, ivec3(255));
      if (tcc) c.a = min((ti.a * c.a) >> 7, 255);
    } else if (tfx == 1u) {
      c.rgb = ti.rgb;
      if (tcc) c.a = ti.a;
    } else {
      c.rgb = min(((ti.rgb * c.rgb) >> 7) + c.a, ivec3(255));
      if (tcc) c.a = tfx == 2u ? min(ti.a + c.a, 255) : ti.a;
    }
  }

  // 7. Fog.
  if ((prim & 0x20u) != 0u) {
    const uint fc = gR[31u];
    const ivec3 fcol = ivec3(fc & 255u, (fc >> 8) & 255u, (fc >> 16) & 255u);
    c.rgb = (fogi * c.rgb + (255 - fogi) * fcol) >> 8;
  }

  // 8. Alpha test.
  bool wfb = true, wz = zmsk == 0u, keepa = false;
  if ((test & 1u) != 0u && !AlphaPass((test >> 1) & 7u, uint(c.a), (test >> 4) & 255u)) {
    const uint afail = (test >> 12) & 3u;
    if (afail == 0u) return;
    if (afail == 1u) wz = false;
    else if (afail == 2u) wfb = false;
    else {
      wz = false;
      keepa = true;
    }
  }

  // A 16-bit frame holds 5 bits of each colour and 1 of alpha: the destination reads back
  // expanded as the GS reads it. A 24-bit frame holds no alpha: it reads as 0x80.
  const bool f16 = (flags & 8u) != 0u, f24 = (flags & 32u) != 0u;
  if (f16) dv = uvec4(dv.rgb & 0xF8u, dv.a & 0x80u);
  if (f24) dv.a = 0x80u;

  // 9. Destination alpha test.
  if ((test & 0x4000u) != 0u && ((dv.a >> 7) & 1u) != ((test >> 15) & 1u)) return;

  // 10. Depth test.
  if ((test & 0x10000u) != 0u) {
    const uint ztst = (test >> 17) & 3u;
    if (ztst == 0u) return;
    if (ztst != 1u) {
      if (!zl) {
        zd = imageLoad(depth, X).r;
        zl = true;
      }
      if (ztst == 2u ? z < zd : z <= zd) return;
    }
  }

  // 11. Blending.
  const ivec4 d = ivec4(dv);
  bool bounded = false;
  if ((prim & 0x40u) != 0u && !((flags & 2u) != 0u && c.a < 128)) {
    const uint A = alpha & 3u, B = (alpha >> 2) & 3u, C = (alpha >> 4) & 3u, D = (alpha >> 6) & 3u;
    const ivec3 a = A == 0u ? c.rgb : A == 1u ? d.rgb : ivec3(0);
    const ivec3 bb = B == 0u ? c.rgb : B == 1u ? d.rgb : ivec3(0);
    const ivec3 dd = D == 0u ? c.rgb : D == 1u ? d.rgb : ivec3(0);
    const int cc = C == 0u ? c.a : C == 1u ? d.a : int(fix);
    c.rgb = (((a - bb) * cc) >> 7) + dd;
    bounded = true;
  }
  // The dither of a 16-bit frame: DIMX's entry at the GS pixel, before the clamp.
  if (f16 && (flags & 16u) != 0u) {
    const ivec2 kq = k & 3;
    const uint row = kq.y < 2 ? gR[35u] >> (16 * kq.y) : gR[39u] >> (16 * (kq.y - 2));
    const int e = int((row >> (4 * kq.x)) & 7u);
    c.rgb += e >= 4 ? e - 8 : e;
    bounded = true;
  }
  if (bounded) c.rgb = (flags & 4u) != 0u ? clamp(c.rgb, 0, 255) : (c.rgb & 255);
  c.a = (c.a & 255) | ((flags & 1u) != 0u ? 0x80 : 0);

  // 12-13. Writes.
  if (wfb) {
    const uint nw = uint(c.r) | uint(c.g) << 8 | uint(c.b) << 16 | uint(c.a) << 24;
    const uint dw = dv.r | dv.g << 8 | dv.b << 16 | dv.a << 24;
    const uint msk = fbmsk | (keepa ? 0xFF000000u : 0u);
    uint o = (nw & ~msk) | (dw & msk);
    if (f16) o = (o & 0x00F8F8F8u) | (o & 0x80000000u);
    if (f24) o = (o & 0x00FFFFFFu) | 0x80000000u;
    dv = uvec4(o & 255u, (o >> 8) & 255u, (o >> 16) & 255u, o >> 24);
    cw = true;
  }
  if (wz) {
    zd = z;
    zl = true;
    zw = true;
  }
}

uvec4 LoadColour(ivec2 X) { return uvec4(floor(imageLoad(colour, X) * 255.0 + 0.5)); }

// The tile entry's box meets the 8 x 8 group at g0.
bool Meets(uvec4 e, ivec2 g0) {
  const ivec2 b0 = ivec2(e.y & 0xFFFFu, e.y >> 16), b1 = ivec2(e.z & 0xFFFFu, e.z >> 16);
  return !(b0.x >= g0.x + 8 || b1.x <= g0.x || b0.y >= g0.y + 8 || b1.y <= g0.y);
}

// Draws the loaded record down the column of eight pixels from X0.
void DrawColumn(ivec2 X0, int W, int H, uint zmax) {
  for (int j = 0; j < 8; ++j) {
    const ivec2 X = X0 + ivec2(0, j);
    if (X.x >= W || X.y >= H) break;
    uvec4 dv = LoadColour(X);
    uint zd = 0u;
    bool zl = false, cw = false, zw = false;
    Draw(X, zmax, dv, zd, zl, cw, zw);
    if (cw) imageStore(colour, X, vec4(dv) / 255.0);
    if (zw) imageStore(depth, X, uvec4(zd));
  }
}

// A group covers 8 x 8 pixels; each invocation one column of eight.
void main() {
  const int W = pc.scale * (pc.w + 2 * pc.margin), H = pc.scale * pc.h;
  const bool merge = kPass == 0 ? pc.mode == -1 : kPass == 3;
  const bool tiled = kPass == 0 ? pc.mode == -3 : kPass == 2;
  if (merge) {
    const uint pm = pc.w8, bg = pc.w9;
    const bool en1 = (pm & 1u) != 0u, en2 = (pm & 2u) != 0u, slbg = (pm & 0x80u) != 0u;
    if (!(en1 && (en2 || slbg))) return;
    const uvec3 bgc = uvec3(bg & 255u, (bg >> 8) & 255u, (bg >> 16) & 255u);
    for (int j = 0; j < 8; ++j) {
      const ivec2 X = ivec2(gl_GlobalInvocationID.x, gl_WorkGroupID.y * 8u + uint(j));
      if (X.x >= W || X.y >= H) break;
      const uvec4 v = LoadColour(X);
      const uint a = (pm & 0x20u) != 0u ? (pm >> 8) & 255u : min(2u * v.a, 255u);
      const uvec3 rgb = (v.rgb * a + bgc * (255u - a)) / 255u;
      imageStore(colour, X, vec4(uvec4(rgb, v.a)) / 255.0);
    }
    return;
  }
  if (tiled) {
    const uint g = gl_WorkGroupID.y * 65535u + gl_WorkGroupID.x;
    if (g >= 64u * uint(pc.oy)) return;
    const uvec4 hd = tiles[uint(pc.ox) + g / 64u];
    const uint q = g % 64u;
    const ivec2 g0 = ivec2(hd.xy) + 8 * ivec2(q % 8u, q / 8u);
    const ivec2 X0 = g0 + ivec2(gl_LocalInvocationID.x, 0);
    // Only the entries that meet this group draw, in list order (the scan is the same
    // for the whole group, so no invocation runs the drawing for an entry that misses).
    uint k = 0u;
    while (k < hd.w && !Meets(tiles[hd.z + k], g0)) ++k;
    while (k < hd.w) {
      const uvec4 e = tiles[hd.z + k];
      LoadRecord(e.x);
      DrawColumn(X0, W, H, e.w);
      ++k;
      while (k < hd.w && !Meets(tiles[hd.z + k], g0)) ++k;
    }
    return;
  }
  LoadRecord(uint(pc.mode));
  DrawColumn(ivec2(gl_GlobalInvocationID.x, gl_WorkGroupID.y * 8u) + ivec2(pc.ox, pc.oy), W, H, pc.zmax);
}

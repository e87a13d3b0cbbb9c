// The software GS's pixel pipeline as gs_draw.cpp (primitives, scalar pipeline) and
// gs_simd.cpp (the same pipeline several pixels a step) share it: the drawing state taken
// from the registers and a span of fragments.
#pragma once

#include <cstdint>

#include "gsmem/gs_memory.h"
#include "platform/gs/gs_impl.h"

namespace qvngs {
namespace gsi {

enum FrameKind : uint8_t { kF32, kF24, kF16 };

struct DrawState {
  bool valid = false;
  bool simd = true;  // the pixel pipeline runs several fragments a step (else the scalar one)
  // Primitive attributes.
  bool iip = false, tme = false, fge = false, abe = false, fst = false;
  // Context.
  int32_t ofx = 0, ofy = 0;
  int32_t scx0 = 0, scx1 = 0, scy0 = 0, scy1 = 0;
  int32_t win_w = 0, win_h = 0;  // set_draw_window (0: no limit)
  // Frame buffer.
  const Swizzle* fsw = nullptr;
  uint32_t fbp = 0, fppr = 1, fbw = 0, fpsm = 0;
  FrameKind fkind = kF32;
  uint32_t fbmsk = 0;    // in the stored format
  bool fb_read = false;  // the destination must be read
  bool need_z = false;   // depth is tested or written
  bool simple = false;   // FinishSimple applies
  bool simple_z = false;  // FinishSimpleZ applies
  // A 32-bit frame without masks, destination test, dithering or an alpha test that keeps
  // the destination's alpha: a triangle's rows may go through TriRowSimd.
  bool fused_row = false;
  // Depth.
  const Swizzle* zsw = nullptr;
  uint32_t zbp = 0, zppr = 1, zmax = 0, zpsm = 0;
  uint8_t zbytes = 4;
  bool zmsk = true, zte = false;
  uint32_t ztst = 1;
  // Tests.
  bool ate = false;
  uint32_t atst = 1, aref = 0, afail = 0;
  bool date = false;
  uint32_t datm = 0;
  // Blending.
  uint32_t ba = 0, bb = 0, bc = 0, bd = 0, fix = 0;
  bool pabe = false, colclamp = true;
  uint32_t fba = 0;
  bool dither = false;
  int8_t dm[4][4] = {};
  int32_t scan_skip = -1;  // row parity that SCANMSK hides, -1: none
  // Texture.
  const Swizzle* tsw = nullptr;
  uint32_t tpsm = 0, tbp = 0, tppr = 1;
  uint32_t tw = 1, th = 1;
  uint32_t tfx = 0;
  bool tcc = false, bilinear = false;
  uint32_t wms = 0, wmt = 0, minu = 0, maxu = 0, minv = 0, maxv = 0;
  uint32_t ta0 = 0, ta1 = 0;
  bool aem = false;
  uint32_t csa = 0;
  bool clut32 = true;
  uint32_t fr = 0, fg = 0, fbcol = 0;  // FOGCOL
  const uint8_t* tmem = nullptr;  // where texels come from when not the drawn memory
  // Mipmapping (TEX1, MIPTBP1/2). The level of detail is worked out per fragment only when it
  // matters: levels above 0 in use, or another filter for minification than magnification.
  bool lod_needed = false;
  bool lcm = false;        // fixed LOD K instead of one from Q
  uint32_t lod_l = 0;      // L
  double lod_k = 0;        // K
  uint32_t mxl = 0, mmin = 0;
  bool mmag = false;
  struct Level {
    uint32_t tbp, tppr, tw, th;
  } lv[7] = {};
};


// Fragments of one piece of a row, as arrays, so that each pipeline stage runs as its own
// tight loop with the draw state's choices taken once per piece.
constexpr int kSpan = 64;

struct Span {
  int32_t n = 0;
  // Room past the end: positions and attributes are filled several fragments a step from
  // any slot.
  int32_t xs[kSpan + 16], ys[kSpan + 16];  // pixel positions (a piece may span several rows)
  int32_t r[kSpan + 16], g[kSpan + 16], b[kSpan + 16], a[kSpan + 16];
  int32_t fog[kSpan + 16];
  uint32_t z[kSpan + 16];
  int32_t u[kSpan + 16], v[kSpan + 16];  // texel coordinates in sixteenths of a texel
  float lod[kSpan];            // level of detail, when the draw state needs it
  uint32_t tex[kSpan + 16];
  bool texels = false;  // tex already holds the fragments' texels (vector pipeline)
  uint32_t fa[kSpan], za[kSpan], dst[kSpan], raw[kSpan];
  uint8_t wfb[kSpan], wz[kSpan], keepa[kSpan];
};


// The pixel pipeline over a span, several fragments a step: the same stages and the same
// results as the scalar pipeline (gs_draw.cpp), with the best instruction set the machine
// has, chosen at run time.
void ShadeSimd(const DrawState& d, uint8_t* m, const uint16_t* clut, Span& s);

// One row of a sprite into a plain 32-bit frame (no tests, masks or dithering), textured or
// not: nearest texels of a 32-bit or 8-bit (32-bit CLUT) texture at columns tcol[0..n) of row
// ty (tcol may be read up to 64 entries past n), modulated or as decal, blended when the
// state says so; the scalar fast sprite loop's bytes.
void SpriteRowSimd(const DrawState& d, uint8_t* m, const uint16_t* clut, int32_t y, uint32_t ty, int32_t x0,
                   int32_t n, const int32_t* tcol, int32_t cr, int32_t cg, int32_t cb, int32_t ca);
// n finished fragments of row y from column x0 into a plain 32-bit frame, blended when the
// state says so (the colour arrays may be read up to 64 entries past n).
void PlainRowSimd(const DrawState& d, uint8_t* m, int32_t y, int32_t x0, int32_t n, const int32_t* r,
                  const int32_t* g, const int32_t* b, const int32_t* a);

// One row of a triangle: its first pixel and the attributes there, with their steps from
// one pixel to the next. Fragment i of the row (counted from its first pixel) has colour
// and fog c + dc * i in 16.16 fixed point, depth z + dz * i in 32.16 and UV texel
// coordinates u + du * i in sixteenths of a texel with 16 more fraction bits, all in
// wrapping integer arithmetic; S, T and Q are floats, s + ds * i, and the texel coordinate
// is S / Q (T / Q) times the texture's size.
struct TriRow {
  int32_t x = 0, y = 0;
  bool iip = false, fog = false, z = false, tex = false, fst = false;
  int32_t flat[4] = {}, flat_fog = 0;  // without IIP
  uint32_t c[4] = {}, dc[4] = {}, f = 0, df = 0;
  uint64_t zz = 0, dz = 0;
  uint32_t u = 0, du = 0, v = 0, dv = 0;
  float s = 0, ds = 0, t = 0, dt = 0, q = 1, dq = 0, tw = 1, th = 1;
};
// Fragments i0 .. i0 + n - 1 of the row into span slots at .. at + n - 1 (positions,
// colours clamped to 0..255, fog to 0..255, depth to 32 bits, texel coordinates in
// sixteenths); the vector form writes up to 16 slots past the last.
void TriSpanScalar(const TriRow& r, int i0, int n, Span& s, int at);
void TriSpanSimd(const TriRow& r, int i0, int n, Span& s, int at);
// The first n fragments of the row of a Gouraud or flat triangle into a plain 32-bit frame,
// blended when the state says so.
void PlainTriRowSimd(const DrawState& d, uint8_t* m, const TriRow& r, int32_t n);
// The first n fragments of the row into a frame that the state's `fused_row` allows, depth
// tested and written, textured (level 0), fogged and alpha tested as the state says.
void TriRowSimd(const DrawState& d, uint8_t* m, const uint16_t* clut, const TriRow& r, int32_t n);

// Texel coordinate in sixteenths of a texel of a float coordinate in texels: floor(16 v),
// NaN as 0, bounded to +-1.6e8.
inline int32_t SixteenthsF(float v) {
  float x = v * 16.0f;
  if (!(x == x)) x = 0.0f;
  x = x < -1.6e8f ? -1.6e8f : (x > 1.6e8f ? 1.6e8f : x);
  const int32_t i = static_cast<int32_t>(x);
  return i - (x < static_cast<float>(i) ? 1 : 0);
}

// Texel columns of a sprite, the same on every row, for a texture whose page table is
// the exclusive or of a column part and a row part (every texture mode): per pixel the page
// column shifted to the page's place in an address, or'ed with the column's part of the
// table, for the texel (the left one of two with bilinear filtering: col1 the right one,
// wx the weight of the right one in sixteenths). The arrays may be read 16 entries past the
// sprite's width.
struct SpriteCols {
  int32_t col0[2048 + 16], col1[2048 + 16], wx[2048 + 16];
  // The CLUT as 32-bit colours (entries the texture mode can reach), when clut_ready.
  bool clut_ready = false;
  int32_t clut[512];
};
// A row's part: the address of the texel row's first page (plus the buffer's base), and
// the row's part of the table; with bilinear filtering the same for the row below and the
// vertical weight.
struct SpriteTexRow {
  uint32_t base0 = 0, off0 = 0, base1 = 0, off1 = 0;
  int32_t wy = 0;
};
// The texels of pixels i0 .. i0 + n - 1 of a sprite row into tex (which may be written up to
// 16 entries past n).
void SpriteTexelsSimd(const DrawState& d, const uint8_t* m, const uint16_t* clut, const SpriteCols& c,
                      const SpriteTexRow& row, int i0, int n, uint32_t* tex);

// Pixels x0 .. x0 + n - 1 of sprite row y into a plain 32-bit frame (the state's `simple`):
// texels as SpriteTexelsSimd, texture function on the flat colour, fog, blending.
void SpriteTexRowSimd(const DrawState& d, uint8_t* m, const uint16_t* clut, const SpriteCols& c,
                      const SpriteTexRow& row, int32_t y, int32_t x0, int32_t n, int32_t cr, int32_t cg, int32_t cb,
                      int32_t ca, int32_t fog);

// The texels of a span by the scalar pipeline (into s.tex), mipmap levels included.
void TexelsScalar(const DrawState& d, const uint8_t* m, const uint16_t* clut, Span& s);

}  // namespace gsi
}  // namespace qvngs

// The GS's set-up of a recorded primitive for the effects program: the software GS's own
// planes and sprite steps (platform/gs/gs_setup.h), worked out from the record as the GS
// worked them out from the same vertices, so that the program shades and samples every GS
// pixel as the GS did.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "native/fx/fx_model.h"
#include "platform/gs/gs_setup.h"

namespace qvnfx {

namespace {

namespace gs = qvngs::setup;

int32_t CeilDiv16(int32_t v) { return v >= 0 ? (v + 15) / 16 : -((-v) / 16); }

// A record's position in 1/16 pixels (the program takes it so too).
int32_t Sixteenths(float v) { return static_cast<int32_t>(std::clamp(v * 16.0f, -1.0e8f, 1.0e8f)); }

void Put(uint32_t* out, const gs::FixPlane& p) {
  out[0] = static_cast<uint32_t>(p.ref);
  out[1] = static_cast<uint32_t>(p.gx);
  out[2] = static_cast<uint32_t>(p.gy);
}
void Put(uint32_t* out, const gs::FloatPlane& p) {
  std::memcpy(out, &p.ref, 4);
  std::memcpy(out + 1, &p.gx, 4);
  std::memcpy(out + 2, &p.gy, 4);
}
// In 32.32 fixed point (low word first), bounded as the GS bounds a coordinate.
void PutFixed(uint32_t* out, double v) {
  const double b = std::isnan(v) ? 0.0 : std::clamp(v, -1.6e8, 1.6e8);
  const int64_t f = static_cast<int64_t>(std::floor(b * 4294967296.0 + 0.5));
  out[0] = static_cast<uint32_t>(f);
  out[1] = static_cast<uint32_t>(static_cast<uint64_t>(f) >> 32);
}

// A sprite's texture coordinate along one axis: from its box's first pixel k0, the value
// there and its step per pixel, in sixteenths of a texel (scale: texels per unit of the
// coordinate), as the GS steps its columns.
void SpriteAxis(uint32_t* out, int32_t pa, int32_t pb, double ta, double tb, double scale, int32_t k0) {
  const double step = gs::SpriteStep(pa, pb, ta, tb);
  const double at = std::clamp(gs::SpriteAt(pa, ta, step, k0), -1.0e7, 1.0e7);
  out[0] = static_cast<uint32_t>(k0);
  PutFixed(out + 1, at * scale * 16.0);
  PutFixed(out + 3, step * scale * 16.0);
}

}  // namespace

bool NeedsSetUp(const GpuPrim& p) {
  const bool textured = (p.prim & 0x10) && p.source != 0;
  return p.kind == 6 ? textured : p.kind == 3 && (textured || (p.prim & 8));
}

void PrimSetUp(const GpuPrim& p, uint32_t* out) {
  std::fill(out, out + kSetupWords, 0u);
  if (!NeedsSetUp(p)) return;
  const uint32_t nv = p.kind == 6 ? 2 : 3;
  int32_t X[3], Y[3];
  for (uint32_t i = 0; i < nv; ++i) X[i] = Sixteenths(p.v[i].x), Y[i] = Sixteenths(p.v[i].y);
  // The GS's box starts at the first whole pixel inside the primitive and the scissor.
  const int32_t x0 = std::max(CeilDiv16(*std::min_element(X, X + nv)), static_cast<int32_t>(p.scissor[0]));
  const int32_t y0 = std::max(CeilDiv16(*std::min_element(Y, Y + nv)), static_cast<int32_t>(p.scissor[1]));
  const bool fst = p.prim & 0x100;
  if (p.kind == 6) {
    // Texels per unit: 1 for UV (the record holds U / 16), the size over Q for STQ.
    const double sx = fst ? 1.0 : p.tex_w / static_cast<double>(p.q[1]);
    const double sy = fst ? 1.0 : p.tex_h / static_cast<double>(p.q[1]);
    SpriteAxis(out, X[0], X[1], p.v[0].s, p.v[1].s, sx, x0);
    SpriteAxis(out + 5, Y[0], Y[1], p.v[0].t, p.v[1].t, sy, y0);
    return;
  }
  gs::Triangle t;
  if (!gs::TriangleOf(X, Y, x0, y0, &t)) return;
  out[0] = static_cast<uint32_t>(x0);
  out[1] = static_cast<uint32_t>(y0);
  const int* o = t.order;
  auto fix = [&](const float* c0, const float* c1, const float* c2, double bias) {
    return gs::Fix(t, *c0, *c1, *c2, bias);
  };
  if (p.prim & 8) {
    for (int ch = 0; ch < 4; ++ch)
      Put(out + 2 + 3 * ch, fix(&p.rgba[o[0]][ch], &p.rgba[o[1]][ch], &p.rgba[o[2]][ch], 1.0 / 64));
    Put(out + 14, fix(&p.fog[o[0]], &p.fog[o[1]], &p.fog[o[2]], 0));
  }
  if (!(p.prim & 0x10) || p.source == 0) return;
  if (fst) {
    // In sixteenths of a texel, as UV holds them.
    Put(out + 17, gs::Fix(t, p.v[o[0]].s * 16.0, p.v[o[1]].s * 16.0, p.v[o[2]].s * 16.0, 0));
    Put(out + 20, gs::Fix(t, p.v[o[0]].t * 16.0, p.v[o[1]].t * 16.0, p.v[o[2]].t * 16.0, 0));
  } else {
    Put(out + 17, gs::Float(t, p.v[o[0]].s, p.v[o[1]].s, p.v[o[2]].s));
    Put(out + 20, gs::Float(t, p.v[o[0]].t, p.v[o[1]].t, p.v[o[2]].t));
    Put(out + 23, gs::Float(t, p.q[o[0]], p.q[o[1]], p.q[o[2]]));
  }
}

}  // namespace qvnfx

// The software GS's primitive set-up (gs_setup.h), out of line: compiled with this
// folder's floating-point rules, so that every caller gets the very values the GS draws
// with.
#include "platform/gs/gs_setup.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qvngs {
namespace setup {

namespace {

// A value bounded for the conversions that follow, NaN as 0.
double Bound(double v) {
  if (!(v == v)) return 0.0;
  return std::clamp(v, -1.0e7, 1.0e7);
}

// The steps per pixel of the plane through c0, c1, c2.
void Grads(const Triangle& t, double c0, double c1, double c2, double* gx, double* gy) {
  *gx = ((c1 - c0) * t.d2y - (c2 - c0) * t.d1y) * t.inv;
  *gy = ((c2 - c0) * t.d1x - (c1 - c0) * t.d2x) * t.inv;
}

}  // namespace

bool TriangleOf(const int32_t* X, const int32_t* Y, int32_t rx, int32_t ry, Triangle* t) {
  const int64_t area = int64_t(X[1] - X[0]) * (Y[2] - Y[0]) - int64_t(Y[1] - Y[0]) * (X[2] - X[0]);
  t->order[0] = 0, t->order[1] = 1, t->order[2] = 2;
  if (area < 0) std::swap(t->order[1], t->order[2]);
  for (int i = 0; i < 3; ++i) {
    t->x[i] = X[t->order[i]];
    t->y[i] = Y[t->order[i]];
  }
  // Values over pixel positions: c0 + ddx * (X - x0) + ddy * (Y - y0) from vertex 0.
  t->fx0 = t->x[0] / 16.0, t->fy0 = t->y[0] / 16.0;
  t->d1x = (t->x[1] - t->x[0]) / 16.0, t->d1y = (t->y[1] - t->y[0]) / 16.0;
  t->d2x = (t->x[2] - t->x[0]) / 16.0, t->d2y = (t->y[2] - t->y[0]) / 16.0;
  t->inv = 1.0 / (t->d1x * t->d2y - t->d2x * t->d1y);
  t->ox = rx - t->fx0, t->oy = ry - t->fy0;
  return area != 0;
}

FixPlane Fix(const Triangle& t, double c0, double c1, double c2, double bias) {
  double gx, gy;
  Grads(t, c0, c1, c2, &gx, &gy);
  auto sat = [](double v) { return !(v == v) ? 0.0 : std::clamp(v, -4.0e18, 4.0e18); };
  FixPlane p;
  p.ref = static_cast<int64_t>(std::floor(sat((c0 + bias + gx * t.ox + gy * t.oy) * 65536.0)));
  p.gx = static_cast<int64_t>(std::floor(sat(gx * 65536.0 + 0.5)));
  p.gy = static_cast<int64_t>(std::floor(sat(gy * 65536.0 + 0.5)));
  return p;
}

FloatPlane Float(const Triangle& t, double c0, double c1, double c2) {
  double gx, gy;
  Grads(t, c0, c1, c2, &gx, &gy);
  FloatPlane p;
  p.ref = static_cast<float>(Bound(c0 + gx * t.ox + gy * t.oy));
  p.gx = static_cast<float>(Bound(gx));
  p.gy = static_cast<float>(Bound(gy));
  return p;
}

double SpriteStep(int32_t pa, int32_t pb, double ta, double tb) { return pb != pa ? (tb - ta) / (pb - pa) * 16.0 : 0.0; }

double SpriteAt(int32_t pa, double ta, double step, int32_t k) { return ta + step * (k - pa / 16.0); }

}  // namespace setup
}  // namespace qvngs

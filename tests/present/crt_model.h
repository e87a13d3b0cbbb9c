// A CPU model of the CRT fragment shader, for comparing the GPU's output on a few pixels.
// Sampling is bilinear with clamp-to-edge on an RGBA8 picture, as the pass's sampler.
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "shell/present.h"

namespace crtmodel {

using Vec3 = std::array<double, 3>;

// A source picture, sampled the way the pass's sampler does; At clamps coordinates, so x = -1 or x
// = w both read the edge column.
struct Picture {
  uint32_t w = 0, h = 0;
  std::vector<uint32_t> px;  // RGBA8, R in the low byte
  double At(int x, int y, int c) const {
    x = std::clamp(x, 0, static_cast<int>(w) - 1);
    y = std::clamp(y, 0, static_cast<int>(h) - 1);
    return ((px[static_cast<size_t>(y) * w + x] >> (8 * c)) & 0xFF) / 255.0;
  }
  // Maps u, v in 0..1 to texel space with the half-texel offset, then blends the four neighbours
  // by the fractions; for example w = 4 and u = 0.5 give x = 1.5, so columns 1 and 2 are weighted
  // half each.
  Vec3 Sample(double u, double v) const {
    const double x = u * w - 0.5, y = v * h - 0.5;
    const double fx = std::floor(x), fy = std::floor(y);
    const double ax = x - fx, ay = y - fy;
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    Vec3 out{};
    for (int c = 0; c < 3; ++c) {
      const double top = At(ix, iy, c) * (1 - ax) + At(ix + 1, iy, c) * ax;
      const double bot = At(ix, iy + 1, c) * (1 - ax) + At(ix + 1, iy + 1, c) * ax;
      out[c] = top * (1 - ay) + bot * ay;
    }
    return out;
  }
};

inline Vec3 Lin(const Vec3& c) {
  return {std::pow(std::max(c[0], 0.0), 2.2), std::pow(std::max(c[1], 0.0), 2.2), std::pow(std::max(c[2], 0.0), 2.2)};
}

inline double Smooth(double e0, double e1, double x) {
  const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// The shader's output for the fragment at pixel (px, py) of a viewport at (0, 0), as 0..1.
inline Vec3 Shade(const Picture& src, const qvnpresent::CrtPush& pc, int px, int py) {
  const double fcx = px + 0.5, fcy = py + 0.5;
  const double uvx = fcx / pc.view_w, uvy = fcy / pc.view_h;
  const double p0 = uvx * 2 - 1, p1 = uvy * 2 - 1;
  const double k = pc.curvature;
  // Curvature pushes each axis out by the square of the other, divided by 1 + k so the corners
  // stay at ±1 while edge midpoints move inward; k = 0.25 gives qx = 0.8 at (1, 0).
  const double qx = p0 * (1 + k * p1 * p1) / (1 + k), qy = p1 * (1 + k * p0 * p0) / (1 + k);
  // The edge fade runs over the last 4 / view units of the -1..1 range, about two pixels, and is
  // applied only when curvature is above 0.
  const double ex = 1 - Smooth(1 - 4.0 / pc.view_w, 1, std::fabs(qx));
  const double ey = 1 - Smooth(1 - 4.0 / pc.view_h, 1, std::fabs(qy));
  const double tx = qx * 0.5 + 0.5, ty = qy * 0.5 + 0.5;
  // Fragments whose warped position falls outside -1..1 are black.
  if (std::fabs(qx) * 0.5 > 0.5 || std::fabs(qy) * 0.5 > 0.5) return {0, 0, 0};

  auto beam_sample = [&](double u, double v) {
    if (pc.interlace) {
      Vec3 a = Lin(src.Sample(u, v - 0.5 / pc.lines)), b = Lin(src.Sample(u, v + 0.5 / pc.lines));
      return Vec3{0.5 * (a[0] + b[0]), 0.5 * (a[1] + b[1]), 0.5 * (a[2] + b[2])};
    }
    return Lin(src.Sample(u, v));
  };
  // A horizontal 7-tap Gaussian at half-column steps around tx; the weights are normalised by
  // their sum, and sigma never drops below 0.05.
  auto beam_row = [&](double yc) {
    const double sigma = std::max<double>(pc.param, 0.05);
    Vec3 sum{};
    double ws = 0;
    for (int i = -3; i <= 3; ++i) {
      const double w = std::exp(-0.25 * i * i / (2 * sigma * sigma));
      Vec3 s = beam_sample(tx + 0.5 * i / pc.cols, yc);
      for (int c = 0; c < 3; ++c) sum[c] += w * s[c];
      ws += w;
    }
    for (double& c : sum) c /= ws;
    return sum;
  };
  // An interlaced field holds half the lines; r is the beam row above the fragment and f its
  // distance from that row's centre, 0..1.
  const double lines = pc.interlace ? pc.lines * 0.5 : pc.lines;
  const double y = ty * lines - 0.5;
  const double r = std::floor(y), f = y - r;
  const Vec3 row0 = beam_row((r + 0.5) / lines), row1 = beam_row((r + 1.5) / lines);
  Vec3 color{};
  for (int c = 0; c < 3; ++c) {
    // The beam widens from 0.28 to 0.5 with the square root of the row's brightness, and scanlines
    // blends from plain interpolation (0) to the boosted beam (1).
    const double w0 = 0.28 + (0.5 - 0.28) * std::sqrt(std::clamp(row0[c], 0.0, 1.0));
    const double w1 = 0.28 + (0.5 - 0.28) * std::sqrt(std::clamp(row1[c], 0.0, 1.0));
    const double beam = row0[c] * std::exp(-(f / w0) * (f / w0)) + row1[c] * std::exp(-((1 - f) / w1) * ((1 - f) / w1));
    const double plain = row0[c] + (row1[c] - row0[c]) * f;
    const double scaled = beam * (1 + 0.6 * pc.scanlines);
    color[c] = plain + (scaled - plain) * pc.scanlines;
  }
  double posx = fcx, posy = fcy;
  if (pc.style == 4) posx *= 1.5, posy *= 1.5;
  // The chosen channel ch is raised and the others lowered; with ch = -1 (every third row in style
  // 2) all three are lowered.
  if (pc.style != 0 && pc.mask > 0) {
    const double lo = 1 - 0.6 * pc.mask, hi = 1 + 0.35 * pc.mask;
    const int ix = static_cast<int>(posx), iy = static_cast<int>(posy);
    int ch = -1;
    if (pc.style == 1 || pc.style == 4) {
      ch = ix % 3;
    } else if (pc.style == 2) {
      if (iy % 3 != 2) ch = ((ix + 3 * ((iy / 3) & 1)) % 6) / 2;
    } else {
      ch = (ix + 2 * (iy & 1)) % 3;
    }
    for (int c = 0; c < 3; ++c) color[c] *= (c == ch) ? hi : lo;
  }
  if (pc.bloom > 0 || pc.halation > 0) {
    Vec3 near{}, far{};
    // Eight directions 45 degrees apart, at 1.5 and 6 source pixels, average a near glow (added
    // squared) and a far halation.
    for (int i = 0; i < 8; ++i) {
      const double a = i * 0.785398;
      const double dx = std::cos(a) / pc.cols, dy = std::sin(a) / pc.lines;
      const Vec3 n = Lin(src.Sample(tx + 1.5 * dx, ty + 1.5 * dy));
      const Vec3 fa = Lin(src.Sample(tx + 6.0 * dx, ty + 6.0 * dy));
      for (int c = 0; c < 3; ++c) near[c] += n[c], far[c] += fa[c];
    }
    for (int c = 0; c < 3; ++c) {
      near[c] *= 0.125;
      far[c] *= 0.125;
      color[c] = (color[c] + 0.45 * pc.bloom * near[c] * near[c] + 0.35 * pc.halation * far[c]) /
                 (1 + 0.15 * (pc.bloom + pc.halation));
    }
  }
  // strength mixes the unwarped plain sample with the effect before clamping and re-encoding.
  const Vec3 base = Lin(src.Sample(uvx, uvy));
  Vec3 out{};
  for (int c = 0; c < 3; ++c) {
    double o = base[c] + (color[c] - base[c]) * pc.strength;
    if (pc.curvature > 0) o *= ex * ey;
    out[c] = std::pow(std::clamp(o, 0.0, 1.0), 0.4545454);
  }
  return out;
}

}  // namespace crtmodel

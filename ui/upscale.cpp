// The art upscaler: separable Catmull-Rom resampling to unclamped floats, then a 3x3
// unsharp mask on red, green and blue. It streams rows: four horizontally resampled
// source rows and three resampled output rows are alive at a time, each as four float
// planes, so a 4096 x 4096 result needs a few hundred KiB of floats besides itself. The
// tap positions and weights of every output column and row are computed once.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ui/art.h"

namespace qvnui {
namespace {

// Catmull-Rom weights of p0..p3 at t in
// p1 + 0.5 t ((p2 - p0) + t ((2 p0 - 5 p1 + 4 p2 - p3) + t (3 p1 - 3 p2 + p3 - p0))).
void Weights(double t, float w[4]) {
  const double t2 = t * t, t3 = t2 * t;
  w[0] = static_cast<float>(0.5 * (-t + 2 * t2 - t3));
  w[1] = static_cast<float>(1 + 0.5 * (-5 * t2 + 3 * t3));
  w[2] = static_cast<float>(0.5 * (t + 4 * t2 - 3 * t3));
  w[3] = static_cast<float>(0.5 * (t3 - t2));
}

// Output position x = s * j + k lies at source coordinate j + (k + 0.5) / s - 0.5: its
// taps start at j + off - 1 and its weights depend on the phase k alone.
struct Phase {
  int off;  // -1 or 0
  float w[4];
};

std::vector<Phase> Phases(uint32_t s) {
  std::vector<Phase> ph(s);
  for (uint32_t k = 0; k < s; ++k) {
    const double f = (k + 0.5) / s - 0.5;
    const double fl = std::floor(f);
    ph[k].off = static_cast<int>(fl);
    Weights(f - fl, ph[k].w);
  }
  return ph;
}

inline uint32_t Clamp(int64_t v, uint32_t n) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, n - 1)); }

// One channel of a source row, padded by two repeated pixels on each side, resampled
// into the W = n * s outputs d.
void Horizontal(const float* __restrict pad, uint32_t n, const std::vector<Phase>& ph, float* __restrict tmp,
                float* __restrict d) {
  const uint32_t s = static_cast<uint32_t>(ph.size());
  for (uint32_t k = 0; k < s; ++k) {
    const float w0 = ph[k].w[0], w1 = ph[k].w[1], w2 = ph[k].w[2], w3 = ph[k].w[3];
    const float* p = pad + 1 + ph[k].off;  // pad[j + 2 + off - 1] is tap 0 of source j
    for (uint32_t j = 0; j < n; ++j) tmp[j] = w0 * p[j] + w1 * p[j + 1] + w2 * p[j + 2] + w3 * p[j + 3];
    for (uint32_t j = 0; j < n; ++j) d[size_t{j} * s + k] = tmp[j];
  }
}

// One sharpened channel of output row mid (rows above and below it given) as integers.
void Sharpen(const float* __restrict above, const float* __restrict mid, const float* __restrict below, uint32_t W,
             float* __restrict vs, int32_t* __restrict outc) {
  for (uint32_t x = 0; x < W; ++x) vs[x + 1] = above[x] + mid[x] + below[x];
  vs[0] = vs[1];  // columns outside the picture repeat the edge column
  vs[W + 1] = vs[W];
  for (uint32_t x = 0; x < W; ++x) {
    const float m = (vs[x] + vs[x + 1] + vs[x + 2]) * (1.f / 9.f);
    float v = mid[x] + 0.6f * (mid[x] - m);
    v = std::min(std::max(v, 0.f), 255.f);
    outc[x] = static_cast<int32_t>(v + 0.5f);
  }
}

}  // namespace

std::vector<uint32_t> Upscale(const uint32_t* rgba, uint32_t width, uint32_t height, uint32_t factor,
                              bool opaque) {
  if (!rgba || width == 0 || height == 0 || factor == 0) return {};
  const uint64_t W64 = uint64_t{width} * factor, H64 = uint64_t{height} * factor;
  if (W64 > 65536 || H64 > 65536 || W64 * H64 > (uint64_t{1} << 28)) return {};
  const uint32_t W = static_cast<uint32_t>(W64), H = static_cast<uint32_t>(H64);
  const int planes = opaque ? 3 : 4;
  const std::vector<Phase> ph = Phases(factor);

  // Padded source planes, four horizontally resampled rows (slot = source row & 3) and
  // three vertically resampled output rows (slot = output row % 3); planes of W floats.
  std::vector<float> pad(size_t{4} * (width + 4));
  std::vector<float> tmp(width);
  std::vector<float> hrow(size_t{4} * 4 * W);
  std::vector<float> orow(size_t{3} * 4 * W);
  std::vector<float> vs(size_t{W} + 2);
  std::vector<int32_t> chan(size_t{4} * W);
  int64_t hrow_of[4] = {-1, -1, -1, -1};
  std::vector<uint32_t> out(size_t{W} * H);

  auto horizontal = [&](uint32_t r) -> const float* {
    float* dst = &hrow[size_t{r & 3} * 4 * W];
    if (hrow_of[r & 3] == r) return dst;
    hrow_of[r & 3] = r;
    const uint32_t* s = rgba + size_t{r} * width;
    const size_t pw = width + 4;
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t p = s[x];
      pad[x + 2] = static_cast<float>(p & 0xFF);
      pad[pw + x + 2] = static_cast<float>((p >> 8) & 0xFF);
      pad[2 * pw + x + 2] = static_cast<float>((p >> 16) & 0xFF);
      pad[3 * pw + x + 2] = static_cast<float>(p >> 24);
    }
    for (int c = 0; c < planes; ++c) {
      float* pc = &pad[static_cast<size_t>(c) * pw];
      pc[0] = pc[1] = pc[2];
      pc[width + 2] = pc[width + 3] = pc[width + 1];
      Horizontal(pc, width, ph, tmp.data(), dst + static_cast<size_t>(c) * W);
    }
    return dst;
  };

  auto vertical = [&](uint32_t y) {
    const uint32_t i = y / factor;
    const Phase& p = ph[y % factor];
    const int64_t t0 = int64_t{i} + p.off - 1;
    const float* __restrict r0 = horizontal(Clamp(t0, height));
    const float* __restrict r1 = horizontal(Clamp(t0 + 1, height));
    const float* __restrict r2 = horizontal(Clamp(t0 + 2, height));
    const float* __restrict r3 = horizontal(Clamp(t0 + 3, height));
    const float a = p.w[0], b = p.w[1], c = p.w[2], d = p.w[3];
    float* __restrict o = &orow[size_t{y % 3} * 4 * W];
    const size_t n = static_cast<size_t>(planes) * W;
    for (size_t x = 0; x < n; ++x) o[x] = a * r0[x] + b * r1[x] + c * r2[x] + d * r3[x];
  };

  vertical(0);
  if (H > 1) vertical(1);
  int32_t* __restrict cr = chan.data();
  int32_t* __restrict cg = cr + W;
  int32_t* __restrict cb = cg + W;
  int32_t* __restrict ca = cb + W;
  for (uint32_t y = 0; y < H; ++y) {
    const float* above = &orow[size_t{(y ? y - 1 : 0) % 3} * 4 * W];
    const float* mid = &orow[size_t{y % 3} * 4 * W];
    const float* below = &orow[size_t{(y + 1 < H ? y + 1 : y) % 3} * 4 * W];
    for (uint32_t c = 0; c < 3; ++c) Sharpen(above + c * W, mid + c * W, below + c * W, W, vs.data(), cr + c * W);
    if (opaque) {
      for (uint32_t x = 0; x < W; ++x) ca[x] = 255;
    } else {
      const float* __restrict A = mid + size_t{3} * W;
      for (uint32_t x = 0; x < W; ++x) ca[x] = static_cast<int32_t>(std::min(std::max(A[x], 0.f), 255.f) + 0.5f);
    }
    uint32_t* __restrict dst = &out[size_t{y} * W];
    for (uint32_t x = 0; x < W; ++x)
      dst[x] = static_cast<uint32_t>(cr[x]) | static_cast<uint32_t>(cg[x]) << 8 | static_cast<uint32_t>(cb[x]) << 16 |
               static_cast<uint32_t>(ca[x]) << 24;
    // Row y + 2 takes the slot of row y - 1, which only row y needed.
    if (y + 2 < H) vertical(y + 2);
  }
  return out;
}

}  // namespace qvnui

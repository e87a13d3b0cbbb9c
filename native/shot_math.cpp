/*
 * Implements the shot arithmetic. ColourDiff feeds the DiffBuckets counters and the paintings.
 * CpuComposite replays the composite rule sample by sample over a scaled target, and Diff1x
 * compares the 1x redraw and composite with the GS frame. BoxDown averages scaled samples down to
 * 1x, PlanLive checks a live image's size against the region, and ParseDumpTex reads the
 * texture-dump list. No function keeps state between calls, so each result depends only on its
 * arguments and the arrays they point to.
 */
#include "native/shot_math.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace qvnnative {

namespace {

constexpr uint32_t kRgb = 0x00FFFFFFu;
constexpr uint32_t kAlpha = 0xFF000000u;

// The composite's depth test, in the pass's own float arithmetic.
bool DepthPasses(float native, float factor, uint32_t gs) {
  // The GS depth is turned into float first, as the pass does. The tolerance is 64 up to a GS
  // depth of 320000 (0.0002·320000 = 64) and grows beyond it: a GS depth of 1000000 allows a
  // native depth 200 short of it. The test is one-sided: a native depth far in front always
  // passes.
  const float gd = static_cast<float>(gs);
  return native * factor + std::max(64.0f, 0.0002f * gd) >= gd;
}

}  // namespace

uint32_t ColourDiff(uint32_t a, uint32_t b) {
  uint32_t d = 0;
  // c takes 0, 8 and 16, so only R, G and B are compared and alpha never counts. Example: a =
  // 0x0000000A and b = 0x00000305 give 5 for R, 3 for G and 0 for B, so 5.
  for (int c = 0; c < 24; c += 8) {
    const int x = static_cast<int>((a >> c) & 0xFF) - static_cast<int>((b >> c) & 0xFF);
    d = std::max(d, static_cast<uint32_t>(x < 0 ? -x : x));
  }
  return d;
}

void DiffBuckets::Add(uint32_t diff) {
  // The buckets do not overlap, so each call raises exactly one counter.
  if (diff == 0) {
    ++exact;
  } else if (diff <= 2) {
    ++le2;
  } else if (diff <= 8) {
    ++le8;
  } else {
    ++gt8;
  }
}

// Shifting the whole word lets bits slide into the byte below. Masking each byte with 0x3F drops
// them, so 0xFFFFFFFF becomes 0xFF3F3F3F.
uint32_t Quarter(uint32_t c) { return ((c >> 2) & 0x003F3F3Fu) | kAlpha; }

uint32_t DiffPaint(uint32_t diff) {
  if (diff == 0) return 0x00004000u | kAlpha;
  // The grey saturates from diff 32 on (32·8 = 256, capped at 255); diff 1 gives 8.
  const uint32_t g = std::min<uint32_t>(diff * 8, 255);
  return g | g << 8 | g << 16 | kAlpha;
}

void OwnerPaint(const uint32_t* gs_colour, const uint32_t* owner, size_t pixels, std::vector<uint32_t>& out) {
  out.resize(pixels);
  for (size_t i = 0; i < pixels; ++i) out[i] = owner[i] ? 0xFFFFFFFFu : Quarter(gs_colour[i]);
}

uint64_t OwnedCount(const uint32_t* owner, size_t pixels) {
  uint64_t n = 0;
  for (size_t i = 0; i < pixels; ++i) n += owner[i] != 0;
  return n;
}

void CpuComposite(const CompInput& in, std::vector<uint32_t>& out, CompStats* stats) {
  CompStats st;
  // A scale of 0 is treated as 1, so the divisions by s below cannot divide by zero.
  const uint32_t s = std::max<uint32_t>(in.scale, 1);
  const uint32_t w = in.width, h = in.height, m = in.margin;
  const uint32_t w1 = w + 2 * m;
  const size_t tw = size_t{w1} * s, th = size_t{h} * s;
  // out is sized and zeroed before the empty check. With width 0 and a margin it still holds 2m·s
  // by h·s black words, and the stats stay zero.
  out.assign(tw * th, 0);
  if (w == 0 || h == 0) {
    if (stats) *stats = st;
    return;
  }
  for (size_t py = 0; py < th; ++py) {
    const uint32_t qy = static_cast<uint32_t>(py / s);
    const uint32_t* gs_row = in.gs_colour + size_t{qy} * w;
    for (size_t px = 0; px < tw; ++px) {
      const size_t p = py * tw + px;
      const float nd = in.native_depth[p];
      const bool drawn = nd > 0.0f;
      if (drawn) ++st.covered;
      // qx is signed, so the left margin gives negative columns. Example with s = 2 and m = 4: px
      // 5 gives 2 − 4 = −2 (margin), and px 8 gives 0 (region column 0).
      const int64_t qx = static_cast<int64_t>(px / s) - m;
      if (qx < 0 || qx >= static_cast<int64_t>(w)) {
        // Side margin: the native picture or black, the alpha of the nearest GS column.
        const uint32_t a = gs_row[qx < 0 ? 0 : w - 1] & kAlpha;
        // In the margin there is no GS pixel, so the depth test and ownership are skipped and
        // every drawn sample is taken.
        out[p] = (drawn ? in.native[p] & kRgb : 0) | a;
        if (drawn) ++st.taken;
        continue;
      }
      const size_t i = size_t{qy} * w + static_cast<size_t>(qx);
      const uint32_t g = in.gs_colour[i];
      const uint32_t gd = in.gs_depth[i];
      if (drawn) {
        const bool passes = DepthPasses(nd, in.depth_factor, gd);
        bool win;
        if (in.owner) {
          win = in.owner[i] != 0;
          // A neighbour only helps an unowned pixel that passes the depth test. This widens the
          // owned area by one GS pixel in the four directions, with each neighbour checked to lie
          // inside the region.
          if (!win && passes) {
            win = (qx > 0 && in.owner[i - 1]) || (qx + 1 < w && in.owner[i + 1]) ||
                  (qy > 0 && in.owner[i - w]) || (qy + 1 < h && in.owner[i + w]);
          }
        } else {
          // p1 is the same position in the 1x target, whose rows are w1 wide. The doubled compare
          // keeps integers: with threshold 12, a diff of 12 gives 24 <= 25 and a diff of 13 gives
          // 26 > 25.
          const size_t p1 = (py / s) * w1 + px / s;
          // Channel difference within threshold + 0.5, in integers.
          win = passes && in.native1x_depth[p1] > 0.0f &&
                2 * static_cast<int64_t>(ColourDiff(in.native1x[p1], g)) <= 2 * int64_t{in.threshold} + 1;
        }
        if (win) {
          out[p] = (in.native[p] & kRgb) | (g & kAlpha);
          ++st.taken;
          continue;
        }
      }
      // Reached by samples with no native depth, and by drawn samples that lost; only the undrawn
      // owned ones are replaced.
      if (in.owner && !drawn && in.owner[i]) {
        // An owned pixel the native left empty: the nearest unowned GS pixel within two.
        int64_t best = INT64_MAX;
        uint32_t pick = g;
        // Doubled coordinates put the sample centre at an integer, so distances stay exact.
        const int64_t cx = 2 * static_cast<int64_t>(px) + 1, cy = 2 * static_cast<int64_t>(py) + 1;
        for (int dy = -2; dy <= 2; ++dy) {
          const int64_t y = int64_t{qy} + dy;
          if (y < 0 || y >= h) continue;
          for (int dx = -2; dx <= 2; ++dx) {
            const int64_t x = qx + dx;
            if (x < 0 || x >= w) continue;
            const size_t j = static_cast<size_t>(y) * w + static_cast<size_t>(x);
            if (in.owner[j]) continue;
            // The GS pixel (x, y) has its centre at (2(x+m)+1)·s in doubled target units. Example:
            // s = 2, m = 0, px = 0 gives cx = 1, and GS column 0 lies at 2, so ex = 1. The strict
            // < keeps the first of equal distances in scan order. pick stays g when every pixel
            // within two is owned.
            const int64_t ex = (2 * (x + m) + 1) * s - cx, ey = (2 * y + 1) * s - cy;
            const int64_t d2 = ex * ex + ey * ey;
            if (d2 < best) {
              best = d2;
              pick = in.gs_colour[j];
            }
          }
        }
        out[p] = (pick & kRgb) | (g & kAlpha);
        continue;
      }
      // The GS word is copied whole, alpha included.
      out[p] = g;
    }
  }
  if (stats) *stats = st;
}

DiffResult Diff1x(uint32_t width, uint32_t height, uint32_t margin, const uint32_t* gs_colour,
                  const uint32_t* gs_depth, const uint32_t* comp1x, const uint32_t* native1x,
                  const float* native1x_depth, float depth_factor, std::vector<uint32_t>& paint) {
  DiffResult r;
  const size_t w1 = size_t{width} + 2 * size_t{margin};
  paint.assign(size_t{width} * height, 0);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t i = size_t{y} * width + x;
      // t skips the left margin, so only the region part of the 1x targets is compared.
      const size_t t = size_t{y} * w1 + x + margin;
      const uint32_t g = gs_colour[i];
      r.whole.Add(ColourDiff(comp1x[t], g));
      const float nd = native1x_depth[t];
      // The negated test also treats a NaN depth as uncovered.
      if (!(nd > 0.0f)) {
        paint[i] = Quarter(g);
        continue;
      }
      const uint32_t d = ColourDiff(native1x[t], g);
      r.covered.Add(d);
      const double gd = gs_depth[i];
      // Unlike DepthPasses, this test works in double and is two-sided, so a native surface well
      // in front of the GS depth is covered but not counted as the surface.
      if (std::abs(double{nd} * depth_factor - gd) <= std::max(64.0, 0.0002 * gd)) r.surface.Add(d);
      paint[i] = DiffPaint(d);
    }
  }
  return r;
}

void BoxDown(const uint32_t* src, uint32_t src_w, uint32_t scale, uint32_t x0, uint32_t out_w,
             uint32_t out_h, std::vector<uint32_t>& out) {
  const uint32_t s = std::max<uint32_t>(scale, 1);
  // half rounds to nearest. With s = 2, n = 4 and half = 2, a sum of 5 gives (5 + 2) / 4 = 1 and a
  // sum of 6 gives 2. Source alpha is ignored; the result's alpha is 255.
  const uint32_t n = s * s, half = n / 2;
  out.assign(size_t{out_w} * out_h, 0);
  for (uint32_t y = 0; y < out_h; ++y) {
    for (uint32_t x = 0; x < out_w; ++x) {
      uint32_t sum[3] = {0, 0, 0};
      for (uint32_t sy = 0; sy < s; ++sy) {
        const uint32_t* row = src + (size_t{y} * s + sy) * src_w + x0 + size_t{x} * s;
        for (uint32_t sx = 0; sx < s; ++sx) {
          const uint32_t c = row[sx];
          sum[0] += c & 0xFF;
          sum[1] += (c >> 8) & 0xFF;
          sum[2] += (c >> 16) & 0xFF;
        }
      }
      out[size_t{y} * out_w + x] =
          (sum[0] + half) / n | ((sum[1] + half) / n) << 8 | ((sum[2] + half) / n) << 16 | kAlpha;
    }
  }
}

LivePlan PlanLive(uint32_t live_w, uint32_t live_h, uint32_t width, uint32_t height, uint32_t margin,
                  uint32_t scale) {
  LivePlan p;
  // Zero scale or size returns the all-false plan before any division.
  if (scale == 0 || width == 0 || height == 0) return p;
  // The products are taken in 64 bits so a large margin or scale cannot wrap.
  p.measures = uint64_t{live_w} == (uint64_t{width} + 2 * uint64_t{margin}) * scale &&
               uint64_t{live_h} == uint64_t{height} * scale;
  if (!p.measures) return p;
  p.w1 = live_w / scale;
  // Once measures holds, w1 equals width + 2·margin, so m comes out equal to margin, and wide is
  // set only for a non-zero margin.
  p.m = p.w1 > width ? (p.w1 - width) / 2 : 0;
  p.wide = p.m != 0;
  p.x0 = p.m * scale;
  return p;
}

namespace {

// Numbers of text in base, each followed by one separator; stops at the first non-number.
template <class T, class Keep>
void ParseList(const char* text, int base, Keep keep) {
  const char* p = text;
  while (p && *p) {
    char* end = nullptr;
    // errno is cleared so an ERANGE is seen only from this conversion.
    errno = 0;
    const unsigned long long v = std::strtoull(p, &end, base);
    if (end == p) break;
    // strtoull accepts a leading minus and negates the value. Looking for '-' in the consumed text
    // drops such a value instead of keeping the wrapped number.
    const bool negative = std::find(p, static_cast<const char*>(end), '-') != end;
    // An out-of-range or negative value is skipped, but parsing goes on with the next one.
    if (errno == 0 && !negative && v <= static_cast<unsigned long long>(static_cast<T>(~T{0})))
      keep(static_cast<T>(v));
    p = end;
    // Exactly one separator is skipped: "1,,2" keeps 1, then stops at the second comma.
    if (*p) ++p;
  }
}

}  // namespace

std::vector<uint64_t> ParseDumpTex(const char* text, size_t* ignored) {
  std::vector<uint64_t> out;
  size_t extra = 0;
  // Base 16 lets strtoull also accept a 0x prefix.
  ParseList<uint64_t>(text, 16, [&](uint64_t v) {
    // A repeated value is dropped and is not counted in ignored.
    if (std::find(out.begin(), out.end(), v) != out.end()) return;
    if (out.size() < kMaxDumpTex) {
      out.push_back(v);
    } else {
      // Only distinct values past kMaxDumpTex are counted as ignored.
      ++extra;
    }
  });
  if (ignored) *ignored = extra;
  return out;
}

}  // namespace qvnnative

// The art upscaler against fixed examples and a double-precision model of its algorithm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "ui/art.h"

namespace {

// Catmull-Rom cubic through p1 (at t=0) and p2 (at t=1), with p0 and p3 setting the slopes; its
// weights sum to one, so four equal inputs return that value.
double Cr(double p0, double p1, double p2, double p3, double t) {
  return p1 + 0.5 * t * ((p2 - p0) + t * ((2 * p0 - 5 * p1 + 4 * p2 - p3) + t * (3 * p1 - 3 * p2 + p3 - p0)));
}

// Straight from the description: resample every pixel, then sharpen.
std::vector<uint32_t> Model(const std::vector<uint32_t>& src, int w, int h, int s, bool opaque,
                            std::vector<double>* red_floats = nullptr) {
  const int W = w * s, H = h * s;
  std::vector<double> f(size_t(W) * H * 4);
  // Out-of-range taps repeat the nearest edge pixel, and c selects byte c of the word, so 0 is the
  // lowest byte and 3 the highest.
  auto px = [&](int x, int y, int c) {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return double((src[size_t(y) * w + x] >> (8 * c)) & 0xFF);
  };
  for (int y = 0; y < H; ++y) {
    // Maps output pixel centres onto source pixel centres: with s=2, y=0 gives fy=-0.25, so i=-1
    // and t=0.75, while y=1 gives i=0 and t=0.25.
    const double fy = (y + 0.5) / s - 0.5;
    const int i = int(std::floor(fy));
    const double t = fy - i;
    for (int x = 0; x < W; ++x) {
      const double fx = (x + 0.5) / s - 0.5;
      const int j = int(std::floor(fx));
      const double u = fx - j;
      for (int c = 0; c < 4; ++c) {
        double q[4];
        for (int k = 0; k < 4; ++k)
          q[k] = Cr(px(j - 1, i - 1 + k, c), px(j, i - 1 + k, c), px(j + 1, i - 1 + k, c), px(j + 2, i - 1 + k, c), u);
        // In opaque mode the top byte is set to 255 without interpolating it.
        f[(size_t(y) * W + x) * 4 + c] = opaque && c == 3 ? 255.0 : Cr(q[0], q[1], q[2], q[3], t);
      }
    }
  }
  // Exposes the first row's channel-0 values before sharpening and clamping, so overshoot below 0
  // and above 255 stays visible.
  if (red_floats) {
    red_floats->clear();
    for (int x = 0; x < W; ++x) red_floats->push_back(f[size_t(x) * 4]);
  }
  std::vector<uint32_t> out(size_t(W) * H);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      uint32_t word = 0;
      for (int c = 0; c < 4; ++c) {
        const double v0 = f[(size_t(y) * W + x) * 4 + c];
        double v = v0;
        if (c < 3) {
          // Unsharp mask: each colour channel moves 0.6 times away from its 3x3 mean, with edge
          // rows and columns repeated; the top byte is not sharpened.
          double m = 0;
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
              m += f[(size_t(std::clamp(y + dy, 0, H - 1)) * W + std::clamp(x + dx, 0, W - 1)) * 4 + c];
          v = v0 + 0.6 * (v0 - m / 9);
        }
        // Clamping to 0..255 and then adding 0.5 before truncation rounds to the nearest byte.
        word |= uint32_t(std::clamp(v, 0.0, 255.0) + 0.5) << (8 * c);
      }
      out[size_t(y) * W + x] = word;
    }
  }
  return out;
}

TEST(Upscale, OnePixelStaysItself) {
  const uint32_t p = 0x80402010;
  // With a single pixel every tap and the 3x3 mean equal that pixel, so only opaque mode changes
  // anything: it replaces the top byte 0x80 with 0xFF.
  EXPECT_EQ(qvnui::Upscale(&p, 1, 1, 2, false), std::vector<uint32_t>(4, 0x80402010u));
  EXPECT_EQ(qvnui::Upscale(&p, 1, 1, 2, true), std::vector<uint32_t>(4, 0xFF402010u));
}

TEST(Upscale, EdgeBetweenBlackAndRed) {
  const std::vector<uint32_t> src = {0xFF000000, 0xFF0000FF};
  std::vector<double> red;
  Model(src, 2, 1, 2, false, &red);
  const double want[4] = {-17.93, 51.80, 203.20, 272.93};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(red[i], want[i], 0.01) << i;
  // For example, x=1 has the 3x3 mean (-17.93+51.80+203.20)/9=79.02, and
  // 51.80+0.6*(51.80-79.02)=35.47 rounds to 0x23; -17.93 sharpens further down and clamps to 0.
  const std::vector<uint32_t> row = {0xFF000000, 0xFF000023, 0xFF0000DC, 0xFF0000FF};
  std::vector<uint32_t> both = row;
  // A one-row source scaled by 2 gives two output rows whose vertical taps all read that same row.
  both.insert(both.end(), row.begin(), row.end());
  EXPECT_EQ(qvnui::Upscale(src.data(), 2, 1, 2, false), both);
}

TEST(Upscale, RandomImagesFollowTheModel) {
  std::mt19937 rng(7);
  for (int opaque = 0; opaque < 2; ++opaque) {
    for (uint32_t s : {2u, 4u}) {
      std::vector<uint32_t> src(7 * 5);
      for (uint32_t& p : src) p = rng();
      const std::vector<uint32_t> got = qvnui::Upscale(src.data(), 7, 5, s, opaque);
      const std::vector<uint32_t> want = Model(src, 7, 5, int(s), opaque);
      ASSERT_EQ(got.size(), want.size());
      int worst = 0;
      for (size_t i = 0; i < got.size(); ++i)
        for (int c = 0; c < 4; ++c)
          worst = std::max(worst, std::abs(int((got[i] >> (8 * c)) & 0xFF) - int((want[i] >> (8 * c)) & 0xFF)));
      // Each byte may differ from the model by at most one step.
      EXPECT_LE(worst, 1) << "factor " << s << " opaque " << opaque;
    }
  }
}

TEST(Upscale, ThinAndEmptyImages) {
  std::mt19937 rng(3);
  // A width or height of 1 makes every tap along that axis clamp to the edge.
  for (auto [w, h] : {std::pair{1, 6}, std::pair{6, 1}, std::pair{1, 1}, std::pair{2, 2}}) {
    std::vector<uint32_t> src(size_t(w) * h);
    for (uint32_t& p : src) p = rng();
    const std::vector<uint32_t> got = qvnui::Upscale(src.data(), w, h, 3, false);
    const std::vector<uint32_t> want = Model(src, w, h, 3, false);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
      for (int c = 0; c < 4; ++c)
        EXPECT_LE(std::abs(int((got[i] >> (8 * c)) & 0xFF) - int((want[i] >> (8 * c)) & 0xFF)), 1);
  }
  const uint32_t p = 0;
  // A zero width or a zero factor yields an empty result.
  EXPECT_TRUE(qvnui::Upscale(&p, 0, 1, 2, false).empty());
  EXPECT_TRUE(qvnui::Upscale(&p, 1, 1, 0, false).empty());
}

}  // namespace

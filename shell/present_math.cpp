// Pure parts of the picture output: placement, downscale chain, screenshot size, CRT table.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "shell/present.h"

namespace qvnpresent {
namespace {

struct StyleRow {
  const char* name;
  CrtStyle style;
};

// The first row is the fallback for every unknown name.
constexpr StyleRow kStyles[] = {
    {"scanlines", {0.55f, 0.0f, 0.0f, 0.10f, 0.0f, 0.35f, 0}},
    {"trinitron", {0.5f, 0.4f, 0.15f, 0.15f, 0.03f, 0.6f, 1}},
    {"consumer", {0.35f, 0.4f, 0.25f, 0.25f, 0.06f, 1.1f, 2}},
    {"shadow", {0.4f, 0.5f, 0.2f, 0.2f, 0.08f, 0.8f, 3}},
    {"pvm", {0.75f, 0.3f, 0.05f, 0.05f, 0.0f, 0.3f, 4}},
};

}  // namespace

// Widescreen wins over any aspect name, and unknown names fall back to 4:3; "stretch" returns 1:1
// with its flag set, so Place keeps the whole target and ShotSize substitutes its own ratio.
Aspect AspectFor(std::string_view aspect, bool widescreen) {
  if (widescreen) return {2736, 1536, false};
  if (aspect == "16:9") return {16, 9, false};
  if (aspect == "stretch") return {1, 1, true};
  return {4, 3, false};
}

Placement Place(const PlaceIn& in) {
  // A zero target side is taken as 1, so the fit and centring below never work on an empty target.
  const int64_t tw = std::max<uint32_t>(in.target_w, 1);
  const int64_t th = std::max<uint32_t>(in.target_h, 1);
  const Aspect a = AspectFor(in.aspect, in.widescreen);
  int64_t w = tw, h = th;
  if (!a.stretch) {
    h = th;
    // Fit by height first, then by width if too wide: a 1000 x 1080 target at 4:3 gives w = 1440 >
    // 1000, so w = 1000 and h = 750.
    w = th * a.x / a.y;
    if (tw < w) {
      w = tw;
      h = tw * a.y / a.x;
    }
    // Integer mode shrinks h to the largest whole multiple of the source lines: h = 1080 with 448
    // lines gives k = 2, h = 896, w = 1194; when not even one multiple fits, the fitted size
    // stays.
    if (in.integer && in.source_lines > 0) {
      int64_t k = h / in.source_lines;
      if (k >= 1) {
        h = k * in.source_lines;
        w = h * a.x / a.y;
      }
    }
  }
  Placement p;
  p.x = static_cast<int32_t>((tw - w) / 2);
  p.y = static_cast<int32_t>((th - h) / 2);
  p.w = static_cast<int32_t>(w);
  p.h = static_cast<int32_t>(h);
  p.draw_x = p.x;
  p.draw_w = p.w;
  int64_t fx = p.x, fw = w;
  // The frame rectangle is the centred 512/684 of the width; without a margin drawing is limited
  // to it too, while with one the draw span keeps the full width.
  if (in.widescreen) {
    fw = w * 512 / 684;
    fx = p.x + (w - fw) / 2;
    if (!in.margin) {
      p.draw_x = static_cast<int32_t>(fx);
      p.draw_w = static_cast<int32_t>(fw);
    }
  }
  p.rect[0] = static_cast<float>(fx);
  p.rect[1] = static_cast<float>(p.y);
  p.rect[2] = static_cast<float>(fw);
  p.rect[3] = static_cast<float>(h);
  return p;
}

// Visible size is the scan clipped by the layer minus its origin; the margin is added on both
// sides of the width, then everything is scaled (0 taken as 1). A false result leaves *out zeroed.
bool NativeCrop(uint32_t scan_w, uint32_t scan_h, uint32_t lw, uint32_t lh, uint32_t dbx, uint32_t dby, uint32_t margin,
                uint32_t scale, Crop* out) {
  *out = {};
  // Signed: an origin beyond the image leaves nothing, not a wrapped-around huge size.
  const int64_t vw = std::min<int64_t>(scan_w, static_cast<int64_t>(lw) - dbx);
  const int64_t vh = std::min<int64_t>(static_cast<int64_t>(lh) - dby, scan_h);
  if (vw <= 0 || vh <= 0) return false;
  const int64_t k = std::max<uint32_t>(scale, 1);
  const int64_t w = (vw + 2 * static_cast<int64_t>(margin)) * k, h = vh * k;
  // Refuses results that would not fit the signed origin or unsigned size fields of Crop.
  if (dbx * k > INT32_MAX || dby * k > INT32_MAX || w > UINT32_MAX || h > UINT32_MAX) return false;
  out->x = static_cast<int32_t>(dbx * k);
  out->y = static_cast<int32_t>(dby * k);
  out->w = static_cast<uint32_t>(w);
  out->h = static_cast<uint32_t>(h);
  out->lines = static_cast<uint32_t>(vh);
  return true;
}

// Halves the source while a half is still at least the target on both axes: 2048 x 1792 to 512 x
// 448 yields steps 1024 x 896 and 512 x 448. Non-positive targets give an empty chain.
Chain DownscaleChain(uint32_t src_w, uint32_t src_h, int32_t w, int32_t h) {
  Chain chain;
  if (w < 1 || h < 1) return chain;
  uint64_t sw = src_w, sh = src_h;
  while (2 * static_cast<uint64_t>(w) <= sw && 2 * static_cast<uint64_t>(h) <= sh) {
    sw /= 2;
    sh /= 2;
    chain.step[chain.n++] = {static_cast<uint32_t>(sw), static_cast<uint32_t>(sh)};
  }
  return chain;
}

bool UseNearest(bool nearest, int32_t w, int32_t h, uint32_t src_w, uint32_t src_h) {
  // Nearest filtering only when not minifying; negative sizes are rejected before the unsigned
  // casts.
  return nearest && w >= 0 && h >= 0 && static_cast<uint32_t>(w) >= src_w && static_cast<uint32_t>(h) >= src_h;
}

bool ShotSize(const ShotIn& in, Size* out) {
  *out = {};
  const uint64_t max_dim = in.max_dim;
  uint64_t w = 0, h = 0;
  // An explicit request is used only when both sides are set; a single side is ignored.
  if (in.req_w != 0 && in.req_h != 0) {
    w = in.req_w;
    h = in.req_h;
  } else {
    const Aspect a = AspectFor(in.aspect, in.widescreen);
    // "stretch" keeps the source's width below; the 4:3 ratio only bounds it meanwhile.
    const uint64_t ax = a.stretch ? 4 : a.x, ay = a.stretch ? 3 : a.y;
    h = in.base_h;
    w = h * ax / ay;
    const uint64_t cap = std::min<uint64_t>(kShotWidthCap, max_dim);
    if (w > cap) {
      // In integer mode, k is how many base-height multiples fit the cap, and the width becomes
      // that multiple of the ratio's width; with h or k zero the width is simply the cap.
      uint64_t k = h ? (ay * cap / ax) / h : 0;
      w = (in.integer && k >= 1) ? k * h * ax / ay : cap;
    }
    if (in.aspect == "stretch") w = in.base_w;
  }
  // Fails on a zero side or one above max_dim, leaving *out zeroed.
  if (w == 0 || h == 0 || w > max_dim || h > max_dim) return false;
  out->w = static_cast<uint32_t>(w);
  out->h = static_cast<uint32_t>(h);
  return true;
}

CrtStyle CrtStyleFor(std::string_view name) {
  for (const StyleRow& r : kStyles) {
    // Exact matches only, so an empty name or wrong case falls through to the first row.
    if (name == r.name) return r.style;
  }
  return kStyles[0].style;
}

CrtStyle ApplyOverrides(CrtStyle s, const CrtOverrides& o) {
  // Negative overrides keep the style's value; others are percentages, with curvature scaled so
  // that 100 gives 0.25.
  if (o.scanlines >= 0) s.scanlines = static_cast<float>(o.scanlines) * 0.01f;
  if (o.mask >= 0) s.mask = static_cast<float>(o.mask) * 0.01f;
  if (o.halation >= 0) s.halation = static_cast<float>(o.halation) * 0.01f;
  if (o.bloom >= 0) s.bloom = static_cast<float>(o.bloom) * 0.01f;
  if (o.curvature >= 0) s.curvature = static_cast<float>(o.curvature) * 0.0025f;
  return s;
}

bool CrtWanted(std::string_view name) { return !name.empty() && name != "off"; }

CrtPush MakeCrtPush(const CrtStyle& s, int32_t lines, int32_t cols, int32_t view_w, int32_t view_h,
                    int strength_percent, bool interlace) {
  CrtPush p;
  p.lines = static_cast<float>(lines);
  p.cols = static_cast<float>(cols);
  p.view_w = static_cast<float>(view_w);
  p.view_h = static_cast<float>(view_h);
  p.scanlines = s.scanlines;
  p.mask = s.mask;
  p.halation = s.halation;
  p.bloom = s.bloom;
  p.curvature = s.curvature;
  p.param = s.param;
  p.strength = static_cast<float>(std::clamp(strength_percent, 0, 100)) * 0.01f;
  p.style = s.index;
  p.interlace = interlace ? 1 : 0;
  return p;
}

uint32_t CrtBeamRows(float lines, bool interlace) {
  // Interlace halves the beam rows: 448 lines gives beam 224, last 223 and 226 rows. A beam under
  // 0.5 gives 3, and the count is capped at 65536.
  const double beam = interlace ? lines * 0.5 : lines;
  // A pixel reads beam rows floor(y) and floor(y) + 1 for y from -0.5 to beam - 0.5.
  const double last = std::floor(std::max(beam, 0.5) - 0.5);
  return static_cast<uint32_t>(std::min(last + 3.0, 65536.0));
}

Size CrtGlowSize(float lines, float cols) {
  auto half = [](float v) {
    // Half size rounded up and kept within 1..16384: 512 cols by 448 lines gives 256 x 224.
    return static_cast<uint32_t>(std::clamp(std::ceil(static_cast<double>(v) * 0.5), 1.0, 16384.0));
  };
  return {half(cols), half(lines)};
}

CrtPassPush MakeCrtPassPush(const CrtPush& push) {
  CrtPassPush p;
  p.base = push;
  const double sigma = std::max(static_cast<double>(push.param), 0.05);
  double w[4], sum = 0;
  for (int i = 0; i < 4; ++i) {
    // Gaussian taps 0.5 apart with sigma at least 0.05. Taps 1 to 3 count twice in the sum because
    // the kernel is mirrored, so the seven taps add to 1.
    w[i] = std::exp(-0.25 * i * i / (2.0 * sigma * sigma));
    sum += i == 0 ? w[i] : 2 * w[i];
  }
  for (int i = 0; i < 4; ++i) p.w[i] = static_cast<float>(w[i] / sum);
  p.rows = static_cast<float>(CrtBeamRows(push.lines, push.interlace != 0));
  const Size g = CrtGlowSize(push.lines, push.cols);
  p.glow_w = static_cast<float>(g.w);
  p.glow_h = static_cast<float>(g.h);
  return p;
}

int32_t CrtCols(uint32_t src_w, uint32_t src_h, uint32_t lines) {
  if (src_h == 0) return 1;
  // Columns follow the source's aspect at the given line count, using a 64-bit product: 640 x 448
  // at 448 lines gives 640. A zero source height gives 1.
  uint64_t c = static_cast<uint64_t>(src_w) * lines / src_h;
  return static_cast<int32_t>(std::clamp<uint64_t>(c, 1, INT32_MAX));
}

}  // namespace qvnpresent

// Pure parts of the native redraw: region, sizes, matrices, blend, depth and scissor.
#include <algorithm>

#include "native/gpu.h"

namespace qvnnative {

namespace {
// The n bits of v from bit lo, as a 32-bit value: Bits(frame, 16, 6) is the FBW field in bits 16
// to 21.
uint32_t Bits(uint64_t v, int lo, int n) { return static_cast<uint32_t>((v >> lo) & ((uint64_t{1} << n) - 1)); }
}  // namespace

Region MakeRegion(uint64_t frame, uint64_t zbuf, uint64_t scissor, uint64_t xyoffset) {
  Region r;
  r.fbp = Bits(frame, 0, 9);
  const uint32_t fbw_field = Bits(frame, 16, 6);
  r.fbw = fbw_field < 2 ? 1 : fbw_field;
  r.psm = Bits(frame, 24, 6);
  r.zbp = Bits(zbuf, 0, 9);
  r.zpsm = Bits(zbuf, 24, 4);
  // An FBW field of 0 or 1 gives one 64-pixel page; otherwise the width is the smaller of FBW
  // pages and the scissor's right edge plus one. For example, FBW 10 with SCAX1 639 gives min(640,
  // 640) = 640.
  r.width = std::min(fbw_field < 2 ? 64u : fbw_field * 64u, Bits(scissor, 16, 11) + 1);
  r.height = Bits(scissor, 48, 11) + 1;
  // XYOFFSET is held in sixteenths of a pixel, so a field of 0x8000 becomes 2048.0.
  r.offset_x = static_cast<float>(Bits(xyoffset, 0, 16)) / 16.0f;
  r.offset_y = static_cast<float>(Bits(xyoffset, 32, 16)) / 16.0f;
  // Maps a raw depth value into [0, 1) by its width: 32-bit for ZPSM 0, 24-bit for 1, and 16-bit
  // for any other mode.
  r.depth_scale = r.zpsm == 0 ? 0x1p-32f : r.zpsm == 1 ? 0x1p-24f : 0x1p-16f;
  r.margin = 0;
  return r;
}

uint64_t TargetWidth(const Region& region, uint32_t scale) {
  // Computed in 64 bits so a large scale and margin cannot wrap. For example, scale 8, width 512
  // and margin 86 give 8 * 684 = 5472.
  return uint64_t{scale} * (uint64_t{region.width} + 2 * uint64_t{region.margin});
}
uint64_t TargetHeight(const Region& region, uint32_t scale) { return uint64_t{scale} * region.height; }

void Mul4(const float* a, const float* b, float* out) {
  // The product goes to a temporary first, so out may be the same array as a or b.
  float t[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      t[i * 4 + j] = a[i * 4] * b[j] + a[i * 4 + 1] * b[4 + j] + a[i * 4 + 2] * b[8 + j] + a[i * 4 + 3] * b[12 + j];
  std::copy(t, t + 16, out);
}

GsBlend BlendOf(uint64_t alpha) {
  const uint32_t a = Bits(alpha, 0, 2), b = Bits(alpha, 2, 2), c = Bits(alpha, 4, 2), d = Bits(alpha, 6, 2);
  GsBlend out;
  constexpr VkBlendFactor kOne = VK_BLEND_FACTOR_ONE, kZero = VK_BLEND_FACTOR_ZERO, kA = VK_BLEND_FACTOR_SRC_ALPHA,
                          kInvA = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  constexpr VkBlendOp kAdd = VK_BLEND_OP_ADD, kSub = VK_BLEND_OP_SUBTRACT, kRev = VK_BLEND_OP_REVERSE_SUBTRACT;
  struct Row {
    VkBlendFactor src, dst;
    VkBlendOp op;
    bool ok;
  };
  // The default row means drawn unblended and not expressible, which applies to any field set to
  // 3.
  Row row{kOne, kZero, kAdd, false};
  if (c == 1 || a == 3 || b == 3 || d == 3) {
    row.ok = false;  // the destination alpha has no blend factor; value 3 is reserved
  } else if (a == b) {
    // With A == B the term (A - B) * C is zero, so only D remains: Cs gives ONE/ZERO, Cd gives
    // ZERO/ONE, and zero gives ZERO/ZERO.
    row = d == 0 ? Row{kOne, kZero, kAdd, true} : d == 1 ? Row{kZero, kOne, kAdd, true} : Row{kZero, kZero, kAdd, true};
  } else {
    // Indexed by A, B (the pair, A != B) and D: 0 Cs, 1 Cd, 2 zero.
    static const Row kRows[3][3][3] = {
        // A = Cs
        {{},
         {{kA, kZero, kAdd, false}, {kA, kInvA, kAdd, true}, {kA, kA, kSub, true}},   // B = Cd
         {{kA, kZero, kAdd, false}, {kA, kOne, kAdd, true}, {kA, kZero, kAdd, true}}},  // B = 0
        // A = Cd
        {{{kInvA, kA, kAdd, true}, {kA, kOne, kRev, true}, {kA, kA, kRev, true}},  // B = Cs
         {},
         {{kOne, kA, kAdd, true}, {kA, kZero, kAdd, false}, {kZero, kA, kAdd, true}}},  // B = 0
        // A = 0
        {{{kInvA, kZero, kAdd, true}, {kA, kOne, kRev, true}, {kZero, kZero, kAdd, true}},   // B = Cs
         {{kOne, kA, kSub, true}, {kZero, kInvA, kAdd, true}, {kZero, kZero, kAdd, true}},  // B = Cd
         {}},
    };
    // Only C = As or FIX reaches here, and the diagonal entries are never read because A == B
    // returned above. For example, A Cs, B Cd, D Cd is Cs*C + Cd*(1 - C), so kRows[0][1][1] is
    // SRC_ALPHA, ONE_MINUS_SRC_ALPHA, ADD.
    row = kRows[a][b][d];
  }
  out.expressible = row.ok;
  out.state.enable = row.ok;
  if (row.ok) {
    // Colour and alpha take the same factors and operation.
    out.state.src_color = out.state.src_alpha = row.src;
    out.state.dst_color = out.state.dst_alpha = row.dst;
    out.state.color_op = out.state.alpha_op = row.op;
  }
  return out;
}

VkCompareOp DepthCompareOf(uint64_t test) {
  // Bit 16 is ZTE. With it clear every pixel passes; ZTST values 2 and 3 compare with
  // larger-is-nearer.
  if (!((test >> 16) & 1)) return VK_COMPARE_OP_ALWAYS;
  switch (Bits(test, 17, 2)) {
    case 0: return VK_COMPARE_OP_NEVER;
    case 1: return VK_COMPARE_OP_ALWAYS;
    case 2: return VK_COMPARE_OP_GREATER_OR_EQUAL;
    default: return VK_COMPARE_OP_GREATER;
  }
}

VkRect2D ScissorOf(uint64_t scissor, const Region& region, uint32_t scale) {
  const int64_t x0 = Bits(scissor, 0, 11), x1 = Bits(scissor, 16, 11), y0 = Bits(scissor, 32, 11),
                y1 = Bits(scissor, 48, 11);
  const int64_t s = scale, w = region.width, h = region.height, m = region.margin;
  // The scissor is shifted right by the margin and scaled, and its far edges are clipped to the
  // region. For example, scale 2, margin 0 and x0 16 give x 32.
  int64_t x = (m + x0) * s, y = y0 * s;
  int64_t width = (std::min(x1 + 1, w) - x0) * s, height = (std::min(y1 + 1, h) - y0) * s;
  // A scissor spanning the whole region width also covers both margins. For example, width 512,
  // margin 86 and scale 2 give x 0 and width 1368.
  if (m != 0 && x0 == 0 && x1 + 1 >= w) {
    x = 0;
    width = (w + 2 * m) * s;
  }
  // Negative values become 0, so a scissor starting past the region's edge yields an empty
  // rectangle.
  auto fit = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, INT32_MAX)); };
  return VkRect2D{{fit(x), fit(y)}, {static_cast<uint32_t>(fit(width)), static_cast<uint32_t>(fit(height))}};
}

}  // namespace qvnnative

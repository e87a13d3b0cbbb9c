// The GS's own picture as the composite reads it.
#include "native/gs_read.h"

#include <array>

#include "cfg/cfg.h"
#include "gsmem/gs_memory.h"
#include "gsmem/row_pool.h"
#include "native/gpu.h"
#include "platform/gs/gs_interface.h"

namespace qvnnative {

namespace {

using ps2host::gs::kMemoryMask;
using ps2host::gs::kMemorySize;
using ps2host::gs::Load16;
using ps2host::gs::Load32;

constexpr uint32_t kFlatSamples = 3761;
constexpr uint32_t kFlatStride = 244;  // bytes: every 61st word
constexpr uint32_t kFlatSpan = 0xE0000;

// Colour word of a pixel value read in mode psm: 16-bit modes expanded (alpha 0x80 with
// bit 15), 24-bit with alpha 0x80, else the word.
inline uint32_t ColourWord(uint32_t v, uint32_t psm) {
  if (psm == 2 || psm == 10) {
    return (v & 0x1F) << 3 | ((v >> 5) & 0x1F) << 11 | ((v >> 10) & 0x1F) << 19 | ((v & 0x8000) ? 0x80000000u : 0);
  }
  if (psm == 1) return (v & 0xFFFFFF) | 0x80000000u;
  return v;
}

// One plane of rows [y0, y1): psm the storage mode whose pixels are read (colour or
// 48 + ZPSM), bp the base block, value() turns the raw value into the plane's word.
template <typename Value>
void DecodeRows(const uint8_t* m, uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t width, uint32_t y0,
                uint32_t y1, uint32_t* out, Value value) {
  const uint32_t* tab = qvngs::Tab(psm);
  const bool sixteen = psm == 2 || psm == 10 || psm == 50 || psm == 58;  // 16-bit pixels
  if (tab[0] != 0 && fbw != 0) {
    const uint32_t ph = tab[0];
    for (uint32_t y = y0; y < y1; ++y) {
      uint32_t* row = out + static_cast<size_t>(y) * width;
      const uint32_t* trow = tab + 1 + 64 * (y % ph);
      const uint32_t page_row = fbp + fbw * (y / ph);
      for (uint32_t x0 = 0; x0 < width; x0 += 64) {
        // The page base is masked: a buffer near the top of memory wraps to its start.
        const uint32_t base = ((page_row + x0 / 64) * 8192u) & kMemoryMask;
        const uint32_t n = width - x0 < 64 ? width - x0 : 64;
        if (sixteen) {
          for (uint32_t i = 0; i < n; ++i) row[x0 + i] = value(Load16(m, base + trow[i]));
        } else {
          for (uint32_t i = 0; i < n; ++i) row[x0 + i] = value(Load32(m, base + trow[i]));
        }
      }
    }
    return;
  }
  for (uint32_t y = y0; y < y1; ++y) {
    uint32_t* row = out + static_cast<size_t>(y) * width;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t nibble = 0;
      const uint32_t a = ps2host::gs::Memory::Address(fbp * 32, fbw, x, y, psm, &nibble);
      // Byte addresses of 8- and 4-bit modes: the word or half-word around them.
      row[x] = value(sixteen ? Load16(m, a & (kMemoryMask & ~1u)) : Load32(m, a & (kMemoryMask & ~3u)));
    }
  }
}

}  // namespace

uint32_t DisplayFbp(const qvngs::PrivRegisterState& priv) {
  using P = qvngs::PrivRegisterState;
  const uint64_t pmode = priv[P::PMODE], dispfb1 = priv[P::DISPFB1], dispfb2 = priv[P::DISPFB2];
  if ((pmode & 3) == 2) return static_cast<uint32_t>(dispfb2 & 0x1FF);
  if (dispfb1 != 0) return static_cast<uint32_t>(dispfb1 & 0x1FF);
  if (priv[P::DISPLAY1] != 0) return 0;
  return static_cast<uint32_t>(dispfb2 & 0x1FF);
}

bool FlatFrameIn(const uint8_t* m, uint32_t fbp) {
  if (!m || uint64_t{fbp} * 8192 + kFlatSpan > kMemorySize) return false;
  const uint8_t* p = m + size_t{fbp} * 8192;
  std::array<uint16_t, 4096> count{};
  uint32_t mode = 0, best = 0;
  for (uint32_t i = 0; i < kFlatSamples; ++i) {
    const uint32_t v = Load32(p, i * kFlatStride);
    const uint32_t key = (v >> 4 & 0xF) | (v >> 8 & 0xF0) | (v >> 12 & 0xF00);
    if (++count[key] > best) {
      best = count[key];
      mode = v & 0xF0F0F0;
    }
  }
  const int centre[3] = {int(mode & 0xFF) + 8, int(mode >> 8 & 0xFF) + 8, int(mode >> 16 & 0xFF) + 8};
  if (centre[0] + centre[1] + centre[2] <= 63) return false;
  uint32_t near = 0;
  for (uint32_t i = 0; i < kFlatSamples; ++i) {
    const uint32_t v = Load32(p, i * kFlatStride);
    bool in = true;
    for (int c = 0; c < 3; ++c) {
      const int d = int(v >> (8 * c) & 0xFF) - centre[c];
      in = in && d >= -12 && d <= 12;
    }
    near += in;
  }
  return 4 * near > 11282;
}

bool FlatFrame(qvngs::GSInterface& gs, uint32_t fbp) {
  if (uint64_t{fbp} * 8192 + kFlatSpan > kMemorySize) return false;
  gs.flush();
  const auto* m = static_cast<const uint8_t*>(gs.map_vram_read(0, kMemorySize));
  return FlatFrameIn(m, fbp);
}

void DecodeGs(const uint8_t* memory, const Region& region, std::vector<uint32_t>& out) {
  const uint32_t w = region.width, h = region.height;
  const size_t plane = size_t{w} * h;
  out.resize(2 * plane);
  if (plane == 0) return;
  uint32_t* colour = out.data();
  uint32_t* depth = out.data() + plane;
  const uint32_t psm = region.psm, zpsm = region.zpsm;
  const uint32_t zmask = (zpsm == 2 || zpsm == 10) ? 0xFFFFu : zpsm == 1 ? 0xFFFFFFu : 0xFFFFFFFFu;
  ParallelRows(h, [&](uint32_t y0, uint32_t y1) {
    DecodeRows(memory, region.fbp, region.fbw, psm, w, y0, y1, colour,
               [psm](uint32_t v) { return ColourWord(v, psm); });
    DecodeRows(memory, region.zbp, region.fbw, zpsm + 48, w, y0, y1, depth,
               [zmask](uint32_t v) { return v & zmask; });
  });
}

uint32_t WideMargin(const Region& region, uint64_t scissor) {
  static uint32_t ver = ~0u;
  static bool wide = false;
  if (qvncfg::Version() != ver) {
    ver = qvncfg::Version();
    wide = qvncfg::GetBool("display.widescreen");
  }
  return wide && region.width == 512 && (scissor & 0x7FF) == 0 ? 86 : 0;
}

}  // namespace qvnnative

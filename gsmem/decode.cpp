// The texture decoder: one page-table lookup per texel, palettes expanded once per call.
#include "gsmem/decode.h"

#include <cstring>

#include "gsmem/clut.h"
#include "gsmem/gs_memory.h"
#include "gsmem/mirror.h"

namespace qvnnative {
namespace {

namespace gs = ps2host::gs;
using Layout = gs::Memory::PageLayout;

// The colour given to every texel when psm is none of the handled formats.
constexpr uint32_t kFill = 0xFF00FF80;

// TA0 is bits 0-7 of TEXA, TA1 is bits 32-39, and AEM is bit 15.
inline uint32_t Ta0(uint64_t texa) { return static_cast<uint32_t>(texa) & 0xFF; }
inline uint32_t Ta1(uint64_t texa) { return static_cast<uint32_t>(texa >> 32) & 0xFF; }
inline bool Aem(uint64_t texa) { return (texa >> 15) & 1; }

// A CLUT entry is expanded by its format: 32-bit stays as it is, 24-bit goes through Expand24, and
// any other format through Expand16.
uint32_t ExpandBy(uint32_t cpsm, uint32_t c, uint64_t texa) {
  if (cpsm == gs::PSMCT32) return c;
  if (cpsm == gs::PSMCT24) return Expand24(c, texa);
  return Expand16(c, texa);
}

// Fills w x h texels row by row: texel(a) turns the texel's address into RGBA, where a is
// the byte address (nibble address, byte * 2 + nibble, when nibbles is set).
template <bool nibbles, class Texel>
inline void DecodeRows(const Layout& l, uint32_t bp, uint32_t bw, uint32_t w, uint32_t h, uint32_t* out,
                       Texel texel) {
  // Wraps addresses into the memory image; nibble addresses carry one extra low bit, so the mask
  // is doubled plus one.
  const uint32_t mask = nibbles ? gs::kMemoryMask * 2 + 1 : gs::kMemoryMask;
  // Pages per row of the buffer: wide layouts count bw / 2 pages, and 0 becomes 1, e.g. a wide
  // layout with bw 1 gives 1.
  const uint32_t ppr = (l.wide ? bw / 2 : bw) ? (l.wide ? bw / 2 : bw) : 1;
  for (uint32_t y = 0; y < h; ++y) {
    // Offsets inside a page for this row, taken from y modulo the page height.
    const uint16_t* row = l.offsets + (y % l.height) * l.width;
    const uint32_t page_row = (y / l.height) * ppr;
    for (uint32_t x0 = 0; x0 < w; x0 += l.width) {
      const uint32_t n = w - x0 < l.width ? w - x0 : l.width;
      // Block pointers count 256-byte blocks, 32 to an 8 KiB page; e.g. the second page with bp 0
      // starts at byte 8192.
      uint32_t base = ((page_row + x0 / l.width) * 32 + bp) << 8;
      if (nibbles) base *= 2;
      uint32_t* o = out + size_t{y} * w + x0;
      for (uint32_t i = 0; i < n; ++i) o[i] = texel((base + row[i]) & mask);
    }
  }
}

// PSMCT32 by groups of 8 texels (pairs of adjacent words at +0, +16, +32, +48 bytes),
// the arrangement of every aligned 8 texels of a block row.
void DecodeRows32(const Layout& l, const uint8_t* m, uint32_t bp, uint32_t bw, uint32_t w, uint32_t h,
                  uint32_t* out) {
  const uint32_t ppr = bw ? bw : 1;
  for (uint32_t y = 0; y < h; ++y) {
    const uint16_t* row = l.offsets + (y % l.height) * l.width;
    const uint32_t page_row = (y / l.height) * ppr;
    for (uint32_t x0 = 0; x0 < w; x0 += l.width) {
      const uint32_t n = w - x0 < l.width ? w - x0 : l.width;
      const uint32_t base = ((page_row + x0 / l.width) * 32 + bp) << 8;
      uint32_t* o = out + size_t{y} * w + x0;
      uint32_t i = 0;
      // Fast path for whole groups of 8 texels; each memcpy copies two adjacent texels of the
      // group.
      for (; i + 8 <= n; i += 8) {
        const uint8_t* g = m + ((base + row[i]) & gs::kMemoryMask);
        std::memcpy(o + i, g, 8);
        std::memcpy(o + i + 2, g + 16, 8);
        std::memcpy(o + i + 4, g + 32, 8);
        std::memcpy(o + i + 6, g + 48, 8);
      }
      // A row end of fewer than 8 texels is copied one texel at a time.
      for (; i < n; ++i) std::memcpy(o + i, m + ((base + row[i]) & gs::kMemoryMask), 4);
    }
  }
}

using gs::Load16;
using gs::Load32;

}  // namespace

// Each 5-bit channel moves to the top of its byte; e.g. 0x801F gives R 0xF8 with alpha TA1,
// because bit 15 is set. AEM zeroes alpha only when all 16 bits are 0.
uint32_t Expand16(uint32_t c, uint64_t texa) {
  c &= 0xFFFF;
  const uint32_t rgb = ((c & 31) << 3) | (((c >> 5) & 31) << 11) | (((c >> 10) & 31) << 19);
  uint32_t a = (c & 0x8000) ? Ta1(texa) : Ta0(texa);
  if (Aem(texa) && c == 0) a = 0;
  return rgb | a << 24;
}

// With AEM set, black becomes 0 in both colour and alpha; otherwise alpha is TA0.
uint32_t Expand24(uint32_t c, uint64_t texa) {
  c &= 0xFFFFFF;
  if (Aem(texa) && c == 0) return 0;
  return c | Ta0(texa) << 24;
}

std::vector<uint32_t> DecodeTexture(const uint8_t* memory, uint64_t tex0, uint64_t texa,
                                    uint32_t* width, uint32_t* height, const uint16_t* clut) {
  // TEX0 fields: TBP bits 0-13, TBW 14-19, PSM 20-25, TW 26-29, TH 30-33.
  const uint32_t tbp = static_cast<uint32_t>(tex0) & 0x3FFF;
  const uint32_t tbw0 = static_cast<uint32_t>(tex0 >> 14) & 0x3F;
  const uint32_t psm = static_cast<uint32_t>(tex0 >> 20) & 0x3F;
  uint32_t tw = static_cast<uint32_t>(tex0 >> 26) & 0xF, th = static_cast<uint32_t>(tex0 >> 30) & 0xF;
  // Log sizes are capped at 10, so a texture is at most 1024 texels on a side.
  if (tw > 10) tw = 10;
  if (th > 10) th = 10;
  const uint32_t w = 1u << tw, h = 1u << th, bw = tbw0 ? tbw0 : 1;
  *width = w;
  *height = h;
  std::vector<uint32_t> out(size_t{w} * h);

  const bool pal256 = psm == gs::PSMT8 || psm == gs::PSMT8H;
  const bool pal16 = psm == gs::PSMT4 || psm == gs::PSMT4HL || psm == gs::PSMT4HH;
  uint32_t pal[256] = {};
  if (pal256 || pal16) {
    const uint32_t cbp = static_cast<uint32_t>(tex0 >> 37) & 0x3FFF;
    const uint32_t cpsm = static_cast<uint32_t>(tex0 >> 51) & 0xF;
    // Any CPSM with one of bits 1-3 set counts as a 16-bit palette.
    const bool c16 = (cpsm & 0xE) != 0;
    const uint32_t colours = pal256 ? 256 : 16;
    if (clut) {
      // CSA has 5 bits for 16-bit palettes and 4 for 32-bit ones; 4-bit textures start at entry 16
      // * csa, e.g. csa 3 selects entries 48-63.
      const uint32_t csa = static_cast<uint32_t>(tex0 >> 56) & (c16 ? 0x1F : 0xF);
      const uint32_t start = pal256 ? 0 : 16 * csa;
      for (uint32_t k = 0; k < colours; ++k) {
        // A 32-bit colour joins its low half at the entry with its high half 256 entries further
        // on.
        const uint32_t c = c16 ? clut[(start + k) & 511]
                               : uint32_t{clut[256 + ((start + k) & 255)]} << 16 | clut[(start + k) & 255];
        pal[k] = ExpandBy(cpsm, c, texa);
      }
    } else {
      for (uint32_t k = 0; k < colours; ++k) {
        uint32_t x, y;
        if (pal256) {
          // Swaps bits 3 and 4 of the index to find the palette texel: k 8 gives x 0, y 1, and k
          // 16 gives x 8, y 0.
          const uint32_t m = (k & ~0x18u) | ((k & 0x08) << 1) | ((k & 0x10) >> 1);
          x = m & 15, y = m >> 4;
        } else {
          x = k & 7, y = k >> 3;
        }
        uint32_t nib;
        const uint32_t a = gs::Memory::Address(cbp, 1, x, y, cpsm, &nib);
        pal[k] = ExpandBy(cpsm, c16 ? Load16(memory, a) : Load32(memory, a), texa);
      }
    }
  }

  const Layout* l = gs::Memory::Layout(psm);
  uint32_t* o = out.data();
  const uint8_t* m = memory;
  // Both alphas are shifted to bits 24-31, ready to be ORed in.
  const uint32_t ta0 = Ta0(texa) << 24, ta1 = Ta1(texa) << 24;
  const bool aem = Aem(texa);
  // Same result as Expand16 for a 16-bit value, computed without branches.
  auto e16 = [=](uint32_t c) {
    const uint32_t rgb = ((c & 31) << 3) | (((c >> 5) & 31) << 11) | (((c >> 10) & 31) << 19);
    // Branch-free: texels are random data to the branch predictor.
    uint32_t a = ta0 ^ ((ta0 ^ ta1) & (0u - ((c >> 15) & 1)));
    // The mask is all ones unless AEM is set and the texel is 0, in which case alpha is cleared.
    a &= 0u - static_cast<uint32_t>(!(aem && c == 0));
    return rgb | a;
  };
  switch (psm) {
    case gs::PSMCT32:
      DecodeRows32(*l, m, tbp, bw, w, h, o);
      break;
    case gs::PSMCT24:
      DecodeRows<false>(*l, tbp, bw, w, h, o, [=](uint32_t a) {
        const uint32_t c = Load32(m, a) & 0xFFFFFF;
        // Black under AEM becomes 0, the same as Expand24.
        return (c | ta0) & (0u - static_cast<uint32_t>(!(aem && c == 0)));
      });
      break;
    case gs::PSMCT16:
    case gs::PSMCT16S:
      DecodeRows<false>(*l, tbp, bw, w, h, o, [=](uint32_t a) { return e16(Load16(m, a)); });
      break;
    case gs::PSMT8:
      DecodeRows<false>(*l, tbp, bw, w, h, o, [&](uint32_t a) { return pal[m[a]]; });
      break;
    case gs::PSMT4:
      // a is a nibble address: the byte is a >> 1, and an even a takes that byte's low nibble.
      DecodeRows<true>(*l, tbp, bw, w, h, o, [&](uint32_t a) { return pal[(m[a >> 1] >> ((a & 1) * 4)) & 15]; });
      break;
    case gs::PSMT8H:
      // The index is byte 3 of each 32-bit texel; PSMT4HL takes its low nibble and PSMT4HH its
      // high nibble.
      DecodeRows<false>(*l, tbp, bw, w, h, o, [&](uint32_t a) { return pal[m[a + 3]]; });
      break;
    case gs::PSMT4HL:
      DecodeRows<false>(*l, tbp, bw, w, h, o, [&](uint32_t a) { return pal[m[a + 3] & 15]; });
      break;
    case gs::PSMT4HH:
      DecodeRows<false>(*l, tbp, bw, w, h, o, [&](uint32_t a) { return pal[m[a + 3] >> 4]; });
      break;
    default:
      for (uint32_t& v : out) v = kFill;
      break;
  }
  return out;
}

std::vector<uint32_t> DecodeMirrorTexture(uint64_t tex0, uint64_t texa, uint32_t* width,
                                          uint32_t* height) {
  const uint8_t* mem = MirrorData();  // flushes
  // Uses the CLUT buffer that earlier loads filled, not the memory at CBP.
  return DecodeTexture(mem, tex0, texa, width, height, CurrentClut().entries);
}

std::vector<uint32_t> DecodeVramTexture(const uint8_t* memory, uint64_t tex0, uint64_t texa,
                                        uint32_t* width, uint32_t* height) {
  // A null clut makes DecodeTexture read the palette from this image at CBP.
  return DecodeTexture(memory, tex0, texa, width, height, nullptr);
}

}  // namespace qvnnative

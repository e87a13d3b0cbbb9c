// CLUT loading with a 64-slot palette cache, and page/texture content hashes.
#include "gsmem/clut.h"

#include <cstring>

#include "gsmem/gs_memory.h"
#include "gsmem/mirror.h"

namespace qvnnative {
namespace {

namespace gs = ps2host::gs;

// The seed and multiplier of the FNV-style hashes used by the palette, page and texture hashes
// below.
constexpr uint64_t kFnvSeed = 0x14650FB0739D0383ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

// Both recorded palette bases start at a value no 14-bit cbp can equal, so the first load under
// cld 4 or 5 always reads memory; the hash starts odd, as every later hash is.
Clut g_cbuf = {{}, 0xFFFFFFFFu, 0xFFFFFFFFu, 1};

// A key of all ones never matches a real key, which stays below bit 21. The words hold raw palette
// words, with 16-bit colours in the low half.
struct Slot {
  uint64_t key = ~0ull;
  uint32_t gen = 0;
  uint32_t words[256] = {};
};

// The last_* fields record the previous load's key, generation and base, so an identical repeat
// load returns before touching the palette.
struct ClutCache {
  Slot slots[64];
  uint64_t last_key = ~0ull;
  uint32_t last_gen = 0;
  uint32_t last_base = 0;
};

ClutCache& Cache() {
  static ClutCache* cache = new ClutCache();  // lives for the process
  return *cache;
}

struct PageHashes {
  bool valid[512] = {};
  uint32_t at[512] = {};
  uint64_t hash[512] = {};
};

PageHashes& Hashes() {
  static PageHashes* h = new PageHashes();
  return *h;
}

}  // namespace

// cld 1 always loads; 2 and 3 load and record cbp; 4 and 5 load only when cbp differs from the
// recorded one. Every other cld, and any psm outside the five indexed formats, leaves the palette
// as it was.
void ClutLoad(uint64_t tex0) {
  const uint32_t psm = static_cast<uint32_t>(tex0 >> 20) & 0x3F;
  const uint32_t cld = static_cast<uint32_t>(tex0 >> 61) & 7;
  if (psm != gs::PSMT8 && psm != gs::PSMT4 && psm != gs::PSMT8H && psm != gs::PSMT4HL &&
      psm != gs::PSMT4HH)
    return;
  const uint32_t cbp = static_cast<uint32_t>(tex0 >> 37) & 0x3FFF;
  switch (cld) {
    case 1:
      break;
    case 2:
      g_cbuf.cbp0 = cbp;
      break;
    case 3:
      g_cbuf.cbp1 = cbp;
      break;
    case 4:
      if (cbp == g_cbuf.cbp0) return;
      g_cbuf.cbp0 = cbp;
      break;
    case 5:
      if (cbp == g_cbuf.cbp1) return;
      g_cbuf.cbp1 = cbp;
      break;
    default:  // 0 (and 6, 7): no load
      return;
  }
  const uint32_t cpsm = static_cast<uint32_t>(tex0 >> 51) & 0xF;
  const bool c32 = (cpsm & 0xE) == 0;
  const bool full = (psm & 0x37) == 0x13;
  const uint32_t csa = static_cast<uint32_t>(tex0 >> 56) & (c32 ? 0xF : 0x1F);
  // 16-colour palettes land at offset 16 * csa, e.g. csa 3 gives base 48.
  const uint32_t base = full ? 0 : 16 * csa;
  const uint32_t colours = full ? 256 : 16;
  const uint64_t key = uint64_t{cpsm} << 14 | cbp | (full ? 1u << 20 : 0);
  // cbp >> 5 is the palette's page. The palette may run into the next page (wrapping at 512), so
  // the newer of the two generations decides staleness.
  const uint32_t g0 = PageGen(cbp >> 5), g1 = PageGen(((cbp >> 5) + 1) % 512);
  const uint32_t gen = g0 > g1 ? g0 : g1;
  ClutCache& c = Cache();
  const bool open = XferOpen();
  if (key == c.last_key && gen == c.last_gen && base == c.last_base && !open) return;
  // A palette read while a transfer is still open may lack what that transfer has yet to
  // send: neither the shortcut nor the slot may hand it back once the transfer closes.
  c.last_key = open ? ~0ull : key;
  c.last_gen = gen;
  c.last_base = base;
  // The top 6 bits of the product pick one of the 64 slots, so two keys can share a slot and evict
  // each other.
  Slot& s = c.slots[(key * 0x9E3779B97F4A7C15ull) >> 58];
  if (s.key != key || s.gen != gen || open) {
    const gs::Memory& mem = MirrorMemory();
    for (uint32_t i = 0; i < colours; ++i) {
      uint32_t x, y;
      if (full) {
        // Swaps bits 3 and 4 of the index, e.g. i 8 gives m 16, read at x 0, y 1.
        const uint32_t m = (i & ~0x18u) | ((i & 0x08) << 1) | ((i & 0x10) >> 1);
        x = m & 15, y = m >> 4;
      } else {
        x = i & 7, y = i >> 3;
      }
      uint32_t nib;
      const uint32_t a = gs::Memory::Address(cbp, 1, x, y, cpsm, &nib);
      uint32_t w = 0;
      std::memcpy(&w, mem.data() + a, c32 ? 4 : 2);
      s.words[i] = w;
    }
    s.key = open ? ~0ull : key;
    s.gen = gen;
  }
  for (uint32_t k = 0; k < colours; ++k) {
    // A 32-bit colour is split: the low half goes to entries[base+k], the high half to
    // entries[256+base+k], each wrapping at 256.
    if (c32) {
      g_cbuf.entries[(base + k) & 255] = static_cast<uint16_t>(s.words[k]);
      g_cbuf.entries[256 + ((base + k) & 255)] = static_cast<uint16_t>(s.words[k] >> 16);
    } else {
      g_cbuf.entries[(base + k) & 511] = static_cast<uint16_t>(s.words[k]);
    }
  }
  uint64_t h = kFnvSeed;
  for (uint16_t e : g_cbuf.entries) h = (h ^ e) * kFnvPrime;
  // OR-ing 1 keeps the hash odd and never zero.
  g_cbuf.hash = h | 1;
}

const Clut& CurrentClut() { return g_cbuf; }

uint64_t ClutHash() { return g_cbuf.hash; }

// The hash is cached per page and recomputed only when the page's generation changes. The 8192
// bytes are read as 1024 words dealt round-robin to four lanes, which are then folded into one
// value.
uint64_t PageHash(uint32_t page) {
  page &= 511;
  PageHashes& ph = Hashes();
  const uint32_t gen = PageGen(page);
  if (ph.valid[page] && ph.at[page] == gen) return ph.hash[page];
  const uint8_t* p = MirrorMemory().data() + size_t{page} * 8192;
  uint64_t lane[4] = {kFnvSeed, 0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull};
  for (uint32_t j = 0; j < 1024; j += 4) {
    for (uint32_t l = 0; l < 4; ++l) {
      uint64_t w;
      std::memcpy(&w, p + (j + l) * 8, 8);
      lane[l] = (lane[l] ^ w) * kFnvPrime;
    }
  }
  uint64_t h = 0;
  for (uint64_t l : lane) h = (h ^ ((h << 6) + (h >> 2) + l)) * kFnvPrime;
  ph.valid[page] = true;
  ph.at[page] = gen;
  ph.hash[page] = h;
  return h;
}

uint32_t TexturePages(uint64_t tex0, uint32_t* first, uint32_t* count) {
  const uint32_t tbp = static_cast<uint32_t>(tex0) & 0x3FFF;
  const uint32_t tbw = static_cast<uint32_t>(tex0 >> 14) & 0x3F;
  const uint32_t psm = static_cast<uint32_t>(tex0 >> 20) & 0x3F;
  uint32_t tw = static_cast<uint32_t>(tex0 >> 26) & 0xF;
  uint32_t th = static_cast<uint32_t>(tex0 >> 30) & 0xF;
  // Exponents above 10 are clamped, so no side exceeds 1024 texels. A buffer width of 0 is treated
  // as 1.
  if (tw > 10) tw = 10;
  if (th > 10) th = 10;
  // A texture wider than its buffer reads on into the pages of the buffer's later rows.
  return RectPageRange(tbp, tbw ? tbw : 1, psm, 1u << tw, 1u << th, first, count);
}

uint64_t TextureHash(uint64_t tex0) {
  uint32_t first, count;
  TexturePages(tex0, &first, &count);
  uint64_t h = kFnvSeed;
  // The fold is order-dependent, so the same pages in a different order give a different hash.
  for (uint32_t i = 0; i < count; ++i) h = (h ^ PageHash((first + i) % 512)) * kFnvPrime;
  return h;
}

// Takes the newest generation over the texture's pages and the two pages the palette may occupy.
uint32_t TextureGen(uint64_t tex0) {
  uint32_t first, count;
  TexturePages(tex0, &first, &count);
  uint32_t g = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t v = PageGen((first + i) % 512);
    if (v > g) g = v;
  }
  const uint32_t cbp = static_cast<uint32_t>(tex0 >> 37) & 0x3FFF;
  const uint32_t c0 = PageGen(cbp >> 5), c1 = PageGen(((cbp >> 5) + 1) % 512);
  if (c0 > g) g = c0;
  if (c1 > g) g = c1;
  return g;
}

}  // namespace qvnnative

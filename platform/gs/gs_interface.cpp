// The software GS: public entry points, GIF paths, register writes, transfers, CLUT loads
// and the display circuits' scan-out.
#include "platform/gs/gs_interface.h"

#include <algorithm>
#include <bitset>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/gs/gs_impl.h"
#include "pool/pool.h"

namespace qvngs {
namespace gsi {
namespace {

using namespace ps2host::gs;

void Log(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fprintf(stderr, "[qvn-gpu] gs: %s\n", buf);
}

// Per-mode bits per pixel in transfers (0: unknown mode).
uint32_t TransferBits(uint32_t psm) {
  switch (psm) {
    case PSMCT32: case PSMZ32: return 32;
    case PSMCT24: case PSMZ24: return 24;
    case PSMCT16: case PSMCT16S: case PSMZ16: case PSMZ16S: return 16;
    case PSMT8: case PSMT8H: return 8;
    case PSMT4: case PSMT4HL: case PSMT4HH: return 4;
    default: return 0;
  }
}

}  // namespace

const Swizzle* SwizzleOf(uint32_t psm) {
  // The page tables of the local memory, with their sizes as shifts.
  struct Table {
    Swizzle swz[64];
    const Swizzle* index[64] = {};
  };
  static const Table* t = [] {
    auto* p = new Table();  // immutable once built; lives for the process
    for (uint32_t m = 0; m < 64; ++m) {
      const Memory::PageLayout* l = Memory::Layout(m);
      if (!l) continue;
      auto* wide_offsets = new int32_t[size_t{l->width} * l->height];
      for (uint32_t i = 0; i < l->width * l->height; ++i) wide_offsets[i] = l->offsets[i];
      p->swz[m] = {l->offsets, wide_offsets, static_cast<uint32_t>(__builtin_ctz(l->width)),
                   static_cast<uint32_t>(__builtin_ctz(l->height)), l->wide, m == PSMT4};
      p->index[m] = &p->swz[m];
    }
    return p;
  }();
  return psm < 64 ? t->index[psm] : nullptr;
}

// The 8 KiB pages a transfer rectangle touches (all of them for a mode without a known
// arrangement or a rectangle that wraps at 2048).
void MarkPages(std::bitset<512>& set, uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x0, uint32_t y0, uint32_t w,
               uint32_t h) {
  const Swizzle* sw = SwizzleOf(psm);
  if (!sw || x0 + w > 2048 || y0 + h > 2048) {
    set.set();
    return;
  }
  const uint32_t ppr = PagesPerRow(*sw, bw);
  const bool straddles = (bp & 31) != 0;  // blocks of one page then fall into two
  for (uint32_t py = y0 >> sw->height_shift; py <= (y0 + h - 1) >> sw->height_shift; ++py) {
    for (uint32_t px = x0 >> sw->width_shift; px <= (x0 + w - 1) >> sw->width_shift; ++px) {
      const uint32_t page = bp / 32 + py * ppr + px;
      set.set(page & 511);
      if (straddles) set.set((page + 1) & 511);
    }
  }
}

}  // namespace gsi

using namespace gsi;
using namespace ps2host::gs;

GSInterface::Impl::Impl() {}

GSInterface::Impl::~Impl() {
  SetThreads(1, true);
  FreeDrawState();
}

// ---------------------------------------------------------------------------------------
// Registers

void GSInterface::Impl::WriteRegister(uint32_t addr, uint64_t value) {
  switch (addr) {
    case R_PRIM:
      prim = value & 0x7FF;
      ResetQueue();
      state_dirty = true;
      return;
    case R_RGBAQ: {
      rgba = static_cast<uint32_t>(value);
      uint32_t qb = static_cast<uint32_t>(value >> 32);
      std::memcpy(&q, &qb, 4);
      return;
    }
    case R_ST: {
      uint32_t sb = static_cast<uint32_t>(value), tb = static_cast<uint32_t>(value >> 32);
      std::memcpy(&s, &sb, 4);
      std::memcpy(&t, &tb, 4);
      return;
    }
    case R_UV:
      u = static_cast<uint16_t>(Bits(value, 0, 14));
      v = static_cast<uint16_t>(Bits(value, 16, 14));
      return;
    case R_XYZF2:
    case R_XYZF3:
      vq[vcount].x = static_cast<uint16_t>(value);
      vq[vcount].y = static_cast<uint16_t>(value >> 16);
      vq[vcount].z = Bits(value, 32, 24);
      vq[vcount].f = Bits(value, 56, 8);
      VertexKick(addr == R_XYZF2);
      return;
    case R_XYZ2:
    case R_XYZ3:
      vq[vcount].x = static_cast<uint16_t>(value);
      vq[vcount].y = static_cast<uint16_t>(value >> 16);
      vq[vcount].z = static_cast<uint32_t>(value >> 32);
      vq[vcount].f = fog;
      VertexKick(addr == R_XYZ2);
      return;
    case R_FOG:
      fog = Bits(value, 56, 8);
      return;
    case R_TEX0_1:
    case R_TEX0_2:
      ctx[addr - R_TEX0_1].tex0 = value;
      LoadClut(value);
      state_dirty = true;
      return;
    case R_TEX2_1:
    case R_TEX2_2: {
      // PSM and the CLUT fields replace those of TEX0; the rest of TEX0 stays.
      const uint64_t mask = (uint64_t{0x3F} << 20) | (~uint64_t{0} << 37);
      Context& c = ctx[addr - R_TEX2_1];
      c.tex0 = (c.tex0 & ~mask) | (value & mask);
      LoadClut(c.tex0);
      state_dirty = true;
      return;
    }
    case R_CLAMP_1: case R_CLAMP_2: ctx[addr - R_CLAMP_1].clamp = value; break;
    case R_TEX1_1: case R_TEX1_2: ctx[addr - R_TEX1_1].tex1 = value; break;
    case R_XYOFFSET_1: case R_XYOFFSET_2: ctx[addr - R_XYOFFSET_1].xyoffset = value; break;
    case R_MIPTBP1_1: case R_MIPTBP1_2: ctx[addr - R_MIPTBP1_1].miptbp1 = value; break;
    case R_MIPTBP2_1: case R_MIPTBP2_2: ctx[addr - R_MIPTBP2_1].miptbp2 = value; break;
    case R_SCISSOR_1: case R_SCISSOR_2: ctx[addr - R_SCISSOR_1].scissor = value; break;
    case R_ALPHA_1: case R_ALPHA_2: ctx[addr - R_ALPHA_1].alpha = value; break;
    case R_TEST_1: case R_TEST_2: ctx[addr - R_TEST_1].test = value; break;
    case R_FBA_1: case R_FBA_2: ctx[addr - R_FBA_1].fba = value; break;
    case R_FRAME_1: case R_FRAME_2: ctx[addr - R_FRAME_1].frame = value; break;
    case R_ZBUF_1: case R_ZBUF_2: ctx[addr - R_ZBUF_1].zbuf = value; break;
    case R_PRMODECONT: prmodecont = value; break;
    case R_PRMODE: prmode = value; break;
    case R_TEXCLUT: texclut = value; break;
    case R_SCANMSK: scanmsk = value; break;
    case R_TEXA: texa = value; break;
    case R_FOGCOL: fogcol = value; break;
    case R_DIMX: dimx = value; break;
    case R_DTHE: dthe = value; break;
    case R_COLCLAMP: colclamp = value; break;
    case R_PABE: pabe = value; break;
    case R_BITBLTBUF: bitbltbuf = value; return;
    case R_TRXPOS: trxpos = value; return;
    case R_TRXREG: trxreg = value; return;
    case R_TRXDIR: Transfer(Bits(value, 0, 2)); return;
    case R_HWREG: {
      uint8_t b[8];
      std::memcpy(b, &value, 8);
      ImageData(b, 8);
      return;
    }
    case R_SIGNAL: {
      const uint32_t id = static_cast<uint32_t>(value), msk = static_cast<uint32_t>(value >> 32);
      uint64_t& lbl = priv[PrivRegisterState::SIGLBLID];
      lbl = (lbl & ~uint64_t{msk}) | (id & msk);
      priv[PrivRegisterState::CSR] |= 1;
      return;
    }
    case R_FINISH:
      priv[PrivRegisterState::CSR] |= 2;
      return;
    case R_LABEL: {
      const uint64_t id = static_cast<uint32_t>(value), msk = static_cast<uint32_t>(value >> 32);
      uint64_t& lbl = priv[PrivRegisterState::SIGLBLID];
      lbl = (lbl & ~(msk << 32)) | ((id & msk) << 32);
      return;
    }
    default:
      return;  // TEXFLUSH and unknown addresses
  }
  state_dirty = true;
}

// ---------------------------------------------------------------------------------------
// GIF

namespace {

struct GsSink : qvngif::Sink {
  GSInterface::Impl& gs;
  explicit GsSink(GSInterface::Impl& g) : gs(g) {}
  bool OnTag(const qvngif::Tag& t) {
    if (t.flg == qvngif::kPacked) {
      gs.gif_q = 0x3F800000;  // 1.0f at every PACKED tag
      if (t.pre) gs.WriteRegister(R_PRIM, t.prim);
    }
    return true;
  }
  void OnPacked(uint32_t desc, const uint8_t* qword) {
    uint32_t addr;
    uint64_t value;
    if (qvngif::PackedToRegister(desc, qword, &gs.gif_q, &addr, &value)) gs.WriteRegister(addr, value);
  }
  void OnReg(uint32_t addr, uint64_t value) { gs.WriteRegister(addr, value); }
  void OnImage(const uint8_t* qwords, uint32_t n) { gs.ImageData(qwords, size_t{n} * 16); }
};

}  // namespace

void GSInterface::Impl::Gif(uint32_t p, const uint8_t* data, size_t size) {
  GsSink sink(*this);
  qvngif::Feed(path[p], data, size / 16, sink);  // a trailing partial quadword is ignored
  ShowQueued();
}

// ---------------------------------------------------------------------------------------
// Transfers

void GSInterface::Impl::Transfer(uint32_t dir) {
  Sync();
  const uint32_t rrw = Bits(trxreg, 0, 12), rrh = Bits(trxreg, 32, 12);
  h2l = false;
  h2l_npending = 0;
  h2l_marked = false;
  switch (dir) {
    case 0:
      h2l_regs = {bitbltbuf, trxpos, trxreg};
      h2l_x = h2l_y = 0;
      h2l_left = rrw * rrh;
      h2l = h2l_left != 0;
      break;
    case 1:
      l2h_regs = {bitbltbuf, trxpos, trxreg};
      l2h_x = l2h_y = 0;
      l2h_left = rrw * rrh;
      l2h = l2h_left != 0;
      l2h_bytes.clear();
      l2h_head = 0;
      break;
    case 2:
      LocalToLocal();
      break;
    default:
      break;
  }
}

namespace {

// Transfer data mostly arrives straight from the writer's cache on another core; asking
// for it a little ahead of use hides most of that latency.
inline void Prefetch(const uint8_t* p) { __builtin_prefetch(p + 4096); }

// Stores n pixels of row y from column x (x + n <= 2048) straight from transfer data packed
// at the mode's bits per pixel (4-bit pixels low nibble first, the first one in the low
// nibble of src[0]); the same bytes as n calls of Memory::Write. Walks the row a page at a
// time; whole groups of 32- and 16-bit pixels go in 8-byte stores.
void WriteRowPacked(uint8_t* m, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t psm,
                    const uint8_t* src, uint32_t n) {
  const Swizzle* sw = SwizzleOf(psm);
  if (!sw) return;  // a mode Memory::Write stores nothing for
  const uint32_t width = 1u << sw->width_shift;
  const uint16_t* row = sw->offsets + ((y & ((1u << sw->height_shift) - 1)) << sw->width_shift);
  const uint32_t page_row = (y >> sw->height_shift) * PagesPerRow(*sw, bw);
  auto nibble = [src](uint32_t k) { return (src[k / 2] >> (4 * (k & 1))) & 15u; };
  for (uint32_t j = 0; j < n;) {
    const uint32_t cx = (x + j) & (width - 1);
    const uint32_t len = std::min(width - cx, n - j);
    const uint32_t block0 = (page_row + ((x + j) >> sw->width_shift)) * 32 + bp;
    const uint32_t base = block0 << 8;
    const uint16_t* r = row + cx;
    auto at = [&](uint32_t i) { return (base + r[i]) & kMemoryMask; };
    uint32_t i = 0;
    switch (psm) {
      case PSMCT32:
      case PSMZ32: {
        // Pixels 8k..8k+7 of a page row lie in one 64-byte column as pairs of adjacent
        // words 16 bytes apart.
        const uint8_t* s = src + size_t{j} * 4;
        for (; i < len && ((cx + i) & 7); ++i) std::memcpy(m + at(i), s + 4 * i, 4);
        for (; i + 8 <= len; i += 8) {
          uint8_t* d = m + at(i);
          const uint8_t* v = s + 4 * i;
          Prefetch(v);
          std::memcpy(d, v, 8);
          std::memcpy(d + 16, v + 8, 8);
          std::memcpy(d + 32, v + 16, 8);
          std::memcpy(d + 48, v + 24, 8);
        }
        for (; i < len; ++i) std::memcpy(m + at(i), s + 4 * i, 4);
        break;
      }
      case PSMCT16:
      case PSMCT16S:
      case PSMZ16:
      case PSMZ16S: {
        // Pixels 16k..16k+15: 8-byte units of (p, p + 8, p + 1, p + 9) 16 bytes apart.
        const uint8_t* s = src + size_t{j} * 2;
        for (; i < len && ((cx + i) & 15); ++i) std::memcpy(m + at(i), s + 2 * i, 2);
        for (; i + 16 <= len; i += 16) {
          uint8_t* d = m + at(i);
          const uint8_t* v = s + 2 * i;
          Prefetch(v);
#if defined(__SSE2__)
          const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
          const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 16));
          const __m128i lo = _mm_unpacklo_epi16(a, b), hi = _mm_unpackhi_epi16(a, b);
          _mm_storel_epi64(reinterpret_cast<__m128i*>(d), lo);
          _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), _mm_unpackhi_epi64(lo, lo));
          _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 32), hi);
          _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 48), _mm_unpackhi_epi64(hi, hi));
#else
          for (uint32_t q = 0; q < 4; ++q) {
            uint8_t u[8];
            std::memcpy(u, v + 4 * q, 2);
            std::memcpy(u + 2, v + 16 + 4 * q, 2);
            std::memcpy(u + 4, v + 4 * q + 2, 2);
            std::memcpy(u + 6, v + 16 + 4 * q + 2, 2);
            std::memcpy(d + 16 * q, u, 8);
          }
#endif
        }
        for (; i < len; ++i) std::memcpy(m + at(i), s + 2 * i, 2);
        break;
      }
      case PSMCT24:
      case PSMZ24: {
        const uint8_t* s = src + size_t{j} * 3;
        for (; i < len; ++i) std::memcpy(m + at(i), s + 3 * i, 3);
        break;
      }
      case PSMT8: {
        const uint8_t* s = src + j;
        for (; i < len; ++i) m[at(i)] = s[i];
        break;
      }
      case PSMT8H: {
        const uint8_t* s = src + j;
        for (; i < len; ++i) m[at(i) + 3] = s[i];
        break;
      }
      case PSMT4HL:
        for (; i < len; ++i) {
          uint8_t& b = m[at(i) + 3];
          b = static_cast<uint8_t>((b & 0xF0) | nibble(j + i));
        }
        break;
      case PSMT4HH:
        for (; i < len; ++i) {
          uint8_t& b = m[at(i) + 3];
          b = static_cast<uint8_t>((b & 0x0F) | nibble(j + i) << 4);
        }
        break;
      case PSMT4: {
        // Offsets are nibble addresses here.
        const uint32_t nbase = block0 << 9;
        for (; i < len; ++i) {
          const uint32_t a = (nbase + r[i]) & (kMemoryMask * 2 + 1);
          uint8_t& b = m[a / 2];
          b = (a & 1) ? static_cast<uint8_t>((b & 0x0F) | nibble(j + i) << 4)
                      : static_cast<uint8_t>((b & 0xF0) | nibble(j + i));
        }
        break;
      }
      default:
        break;
    }
    j += len;
  }
}

// How many rows WriteRowsPacked takes at once in a mode: 2 for the 32- and 16-bit modes, 4
// for PSMT8 and PSMT4; 1 where rows go one at a time.
uint32_t RowsTogether(uint32_t psm) {
#if defined(__SSE2__)
  switch (psm) {
    case PSMCT32: case PSMZ32: case PSMCT16: case PSMCT16S: case PSMZ16: case PSMZ16S: return 2;
    case PSMT8: case PSMT4: return 4;
    default: return 1;
  }
#else
  (void)psm;
  return 1;
#endif
}

#if defined(__SSE2__)
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Four 16-byte units to d, d + 16, d + 32, d + 48 from units that hold rows y (lo) and
// y + 1 (hi) as 8-byte halves: the low halves of a and b then their high halves.
inline void StoreColumn(uint8_t* d, __m128i a0, __m128i b0, __m128i a1, __m128i b1) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi64(a0, b0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_unpackhi_epi64(a0, b0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm_unpacklo_epi64(a1, b1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48), _mm_unpackhi_epi64(a1, b1));
}

// Swaps the two 4-pixel halves of every 8-pixel group of a row of 16 PSMT8 pixels (32-bit
// units) or 32 PSMT4 pixels (16-bit units).
inline __m128i SwapHalves8(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)); }
inline __m128i SwapHalves4(__m128i v) {
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
}
#endif

// RowsTogether(psm) rows from row y (a multiple of that count) of n pixels from column x
// (x + n <= 2048), row r of the data at src + r * stride; the same bytes as WriteRowPacked
// row by row. Those rows share the 64-byte columns of a block:
//  - 32/16-bit: a group of 8 (16) pixels of row y + 1 lies 8 bytes after that of row y;
//  - PSMT8: a column holds 16 x 4 pixels; rows 0 and 1 fill its even bytes and rows 2 and
//    3 the odd ones, each row's word k gathering pixels k, k + 8 of its 8-pixel groups;
//  - PSMT4: a column holds 32 x 4 pixels; rows 0 and 1 fill the low nibbles and rows 2 and
//    3 the high nibbles of the same bytes, word k gathering pixels k, k + 8, k + 16, k + 24.
// In both indexed modes the groups of row 2 (row 0 in the second column of a block) are
// stored with their 4-pixel halves swapped.
void WriteRowsPacked(uint8_t* m, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t psm,
                     const uint8_t* src, size_t stride, uint32_t n) {
  const uint32_t rows = RowsTogether(psm);
  const uint32_t bits = psm == PSMT4 ? 4 : psm == PSMT8 ? 8 : (psm == PSMCT32 || psm == PSMZ32) ? 32 : 16;
  const uint32_t group = rows == 2 ? 256 / bits : 128 / bits;  // pixels of a row in a column
  const uint32_t head = std::min(n, (group - (x & (group - 1))) & (group - 1));
  const uint32_t body = rows > 1 ? (n - head) & ~(group - 1) : 0;
  auto rows_one_by_one = [&](uint32_t from, uint32_t count) {
    for (uint32_t r = 0; r < rows; ++r)
      WriteRowPacked(m, bp, bw, x + from, y + r, psm, src + r * stride + size_t{from} * bits / 8, count);
  };
  if (bits == 4 && (x & 1)) {  // whole columns would start inside a byte of the data
    rows_one_by_one(0, n);
    return;
  }
  if (head) rows_one_by_one(0, head);
#if defined(__SSE2__)
  if (body) {
    const Swizzle& sw = *SwizzleOf(psm);
    const uint32_t ws = sw.width_shift, width = 1u << ws;
    const uint16_t* row = sw.offsets + ((y & ((1u << sw.height_shift) - 1)) << ws);
    const uint32_t page_row = (y >> sw.height_shift) * PagesPerRow(sw, bw);
    const bool second = (y & 4) != 0;  // indexed modes: rows 4-7 of a block
    for (uint32_t k = head; k < head + body; k += group) {
      const uint32_t px = x + k;
      uint32_t a = (((page_row + (px >> ws)) * 32 + bp) << 8) + (psm == PSMT4 ? row[px & (width - 1)] / 2
                                                                               : row[px & (width - 1)]);
      uint8_t* d = m + (a & kMemoryMask & ~63u);
      const uint8_t* v = src + size_t{k} * bits / 8;
      Prefetch(v);
      Prefetch(v + stride);
      if (rows == 2) {
        __m128i a0 = Load16(v), a1 = Load16(v + 16), b0 = Load16(v + stride), b1 = Load16(v + stride + 16);
        if (bits == 16) {
          // Per row: 8-byte units of pixels (p, p + 8, p + 1, p + 9).
          const __m128i l0 = _mm_unpacklo_epi16(a0, a1), h0 = _mm_unpackhi_epi16(a0, a1);
          const __m128i l1 = _mm_unpacklo_epi16(b0, b1), h1 = _mm_unpackhi_epi16(b0, b1);
          a0 = l0, a1 = h0, b0 = l1, b1 = h1;
        }
        StoreColumn(d, a0, b0, a1, b1);
        continue;
      }
      Prefetch(v + 2 * stride);
      Prefetch(v + 3 * stride);
      __m128i r0 = Load16(v), r1 = Load16(v + stride), r2 = Load16(v + 2 * stride), r3 = Load16(v + 3 * stride);
      __m128i lo0, hi0, lo1, hi1;  // per pair of rows (0, 2) and (1, 3): pixel bytes k, k + 8
      if (bits == 8) {
        if (second) {
          r0 = SwapHalves8(r0);
          r1 = SwapHalves8(r1);
        } else {
          r2 = SwapHalves8(r2);
          r3 = SwapHalves8(r3);
        }
        const __m128i x0 = _mm_unpacklo_epi8(r0, r2), y0 = _mm_unpackhi_epi8(r0, r2);
        const __m128i x1 = _mm_unpacklo_epi8(r1, r3), y1 = _mm_unpackhi_epi8(r1, r3);
        lo0 = _mm_unpacklo_epi16(x0, y0);
        hi0 = _mm_unpackhi_epi16(x0, y0);
        lo1 = _mm_unpacklo_epi16(x1, y1);
        hi1 = _mm_unpackhi_epi16(x1, y1);
      } else {
        if (second) {
          r0 = SwapHalves4(r0);
          r1 = SwapHalves4(r1);
        } else {
          r2 = SwapHalves4(r2);
          r3 = SwapHalves4(r3);
        }
        const __m128i low = _mm_set1_epi8(0x0F), high = _mm_set1_epi8(static_cast<char>(0xF0));
        // Bytes of (row 0 pixel | row 2 pixel << 4), pixels 0..15 and 16..31.
        auto merge = [&](__m128i p, __m128i q, __m128i* first, __m128i* last) {
          const __m128i even = _mm_or_si128(_mm_and_si128(p, low), _mm_slli_epi16(_mm_and_si128(q, low), 4));
          const __m128i odd = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(p, 4), low), _mm_and_si128(q, high));
          *first = _mm_unpacklo_epi8(even, odd);
          *last = _mm_unpackhi_epi8(even, odd);
        };
        auto words = [](__m128i first, __m128i last, __m128i* lo, __m128i* hi) {
          const __m128i t1 = _mm_unpacklo_epi8(first, _mm_srli_si128(first, 8));
          const __m128i t2 = _mm_unpacklo_epi8(last, _mm_srli_si128(last, 8));
          *lo = _mm_unpacklo_epi16(t1, t2);
          *hi = _mm_unpackhi_epi16(t1, t2);
        };
        __m128i f0, l0, f1, l1;
        merge(r0, r2, &f0, &l0);
        merge(r1, r3, &f1, &l1);
        words(f0, l0, &lo0, &hi0);
        words(f1, l1, &lo1, &hi1);
      }
      StoreColumn(d, lo0, lo1, hi0, hi1);
    }
  }
#endif
  if (head + body < n) rows_one_by_one(head + body, n - head - body);
}

}  // namespace

void GSInterface::Impl::ImageData(const uint8_t* data, size_t bytes) {
  if (!h2l) return;
  Sync();  // primitives may have been queued since the transfer began
  if (!h2l_marked) {
    // The whole rectangle counts as written from its first data on, once per vblank.
    const TransferRegs& r = h2l_regs;
    MarkPages(written, Bits(r.bitbltbuf, 32, 14), Bits(r.bitbltbuf, 48, 6), Bits(r.bitbltbuf, 56, 6),
              Bits(r.trxpos, 32, 11), Bits(r.trxpos, 48, 11), Bits(r.trxreg, 0, 12), Bits(r.trxreg, 32, 12));
    h2l_marked = true;
  }
  // Every sample gets the data: each from the same transfer position.
  if (ss_rate > 1) {
    const uint32_t x = h2l_x, y = h2l_y, left = h2l_left, npending = h2l_npending;
    uint8_t pending[8];
    std::memcpy(pending, h2l_pending, sizeof pending);
    for (uint32_t smp = 1; smp < ss_rate; ++smp) {
      h2l = true;
      h2l_x = x, h2l_y = y, h2l_left = left, h2l_npending = npending;
      std::memcpy(h2l_pending, pending, sizeof pending);
      ImageDataTo(Sample(smp), data, bytes);
    }
    h2l = true;
    h2l_x = x, h2l_y = y, h2l_left = left, h2l_npending = npending;
    std::memcpy(h2l_pending, pending, sizeof pending);
  }
  ImageDataTo(mem, data, bytes);
}

void GSInterface::Impl::ImageDataTo(Memory& target, const uint8_t* data, size_t bytes) {
  const TransferRegs& r = h2l_regs;
  const uint32_t dbp = Bits(r.bitbltbuf, 32, 14), dbw = Bits(r.bitbltbuf, 48, 6);
  const uint32_t dpsm = Bits(r.bitbltbuf, 56, 6);
  const uint32_t dsax = Bits(r.trxpos, 32, 11), dsay = Bits(r.trxpos, 48, 11);
  const uint32_t rrw = Bits(r.trxreg, 0, 12);
  uint32_t bits = TransferBits(dpsm);
  if (bits == 0) bits = 32;
  uint8_t* m = target.data();
  const uint32_t rows = RowsTogether(dpsm);
  auto advance = [&](uint32_t n) {
    h2l_x += n;
    if (h2l_x == rrw) {
      h2l_x = 0;
      ++h2l_y;
    }
    h2l_left -= n;
  };
  // The longest piece from the current position that stays in the row and does not cross
  // column 2048 (where the destination wraps to column 0).
  auto piece = [&](size_t avail) {
    const uint32_t x = (dsax + h2l_x) & 2047;
    return static_cast<uint32_t>(std::min<size_t>({avail, rrw - h2l_x, 2048 - x}));
  };
  auto put_row = [&](const uint8_t* src, uint32_t n) {
    WriteRowPacked(m, dbp, dbw, (dsax + h2l_x) & 2047, (dsay + h2l_y) & 2047, dpsm, src, n);
    advance(n);
  };
  // Several whole rows at once where the mode pairs them up, the data (avail pixels from
  // src) holds them all and they do not wrap at column 2048; false when that does not apply.
  auto put_rows = [&](const uint8_t* src, size_t avail) {
    const uint32_t y = (dsay + h2l_y) & 2047;
    if (rows == 1 || h2l_x != 0 || (y & (rows - 1)) || h2l_left < rows * rrw || avail < size_t{rows} * rrw ||
        dsax + rrw > 2048 || (bits == 4 && (rrw & 1))) {
      return false;
    }
    WriteRowsPacked(m, dbp, dbw, dsax, y, dpsm, src, size_t{rrw} * bits / 8, rrw);
    h2l_y += rows;
    h2l_left -= rows * rrw;
    return true;
  };
  if (bits == 4) {
    // Two pixels a byte, low nibble first; a row of odd width leaves the next one starting
    // in a high nibble, which is written on its own.
    const size_t nibbles = bytes * 2;
    size_t k = 0;
    while (h2l_left && k < nibbles) {
      if (k & 1) {
        target.Write(dbp, dbw, (dsax + h2l_x) & 2047, (dsay + h2l_y) & 2047, dpsm, data[k / 2] >> 4);
        advance(1);
        ++k;
        continue;
      }
      if (put_rows(data + k / 2, nibbles - k)) {
        k += size_t{rows} * rrw;
        continue;
      }
      const uint32_t n = piece(nibbles - k);
      put_row(data + k / 2, n);
      k += n;
    }
  } else {
    const uint32_t bpp = bits / 8;
    size_t i = 0;
    // First the rest of a pixel whose bytes began in the previous call (24-bit rows).
    while (h2l_npending && h2l_left && i < bytes) {
      h2l_pending[h2l_npending++] = data[i++];
      if (h2l_npending == bpp) {
        uint32_t v = 0;
        std::memcpy(&v, h2l_pending, bpp);
        h2l_npending = 0;
        target.Write(dbp, dbw, (dsax + h2l_x) & 2047, (dsay + h2l_y) & 2047, dpsm, v);
        advance(1);
      }
    }
    while (h2l_left && bytes - i >= bpp) {
      if (put_rows(data + i, (bytes - i) / bpp)) {
        i += size_t{rows} * rrw * bpp;
        continue;
      }
      const uint32_t n = piece((bytes - i) / bpp);
      put_row(data + i, n);
      i += size_t{n} * bpp;
    }
    while (h2l_left && i < bytes) h2l_pending[h2l_npending++] = data[i++];
  }
  if (h2l_left == 0) {
    h2l = false;
    h2l_npending = 0;
  }
}

void GSInterface::Impl::ProduceFifo(size_t want) {
  Sync();
  if (l2h_head > 0 && l2h_head == l2h_bytes.size()) {
    l2h_bytes.clear();
    l2h_head = 0;
  }
  if (!l2h) return;
  const TransferRegs& r = l2h_regs;
  const uint32_t sbp = Bits(r.bitbltbuf, 0, 14), sbw = Bits(r.bitbltbuf, 16, 6);
  const uint32_t spsm = Bits(r.bitbltbuf, 24, 6);
  const uint32_t ssax = Bits(r.trxpos, 0, 11), ssay = Bits(r.trxpos, 16, 11);
  const uint32_t rrw = Bits(r.trxreg, 0, 12);
  uint32_t bits = TransferBits(spsm);
  if (bits == 0) bits = 32;
  auto next = [&]() -> uint32_t {
    const uint32_t v = mem.Read(sbp, sbw, (ssax + l2h_x) & 2047, (ssay + l2h_y) & 2047, spsm);
    if (++l2h_x == rrw) {
      l2h_x = 0;
      ++l2h_y;
    }
    --l2h_left;
    return v;
  };
  while (l2h_left && l2h_bytes.size() - l2h_head < want) {
    if (bits == 4) {
      uint32_t lo4 = next() & 15;
      uint32_t hi4 = l2h_left ? next() & 15 : 0;
      l2h_bytes.push_back(static_cast<uint8_t>(lo4 | hi4 << 4));
    } else {
      const uint32_t v = next();
      for (uint32_t b = 0; b < bits / 8; ++b) l2h_bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
    }
  }
  if (l2h_left == 0) l2h = false;
}

// Each sample copies within itself.
void GSInterface::Impl::LocalToLocal() {
  // The draw window (set_draw_window) cuts the rectangle to its top left.
  uint32_t rrw = Bits(trxreg, 0, 12), rrh = Bits(trxreg, 32, 12);
  if (window_w) rrw = std::min(rrw, window_w);
  if (window_h) rrh = std::min(rrh, window_h);
  if (!rrw || !rrh) return;
  MarkPages(written, Bits(bitbltbuf, 32, 14), Bits(bitbltbuf, 48, 6), Bits(bitbltbuf, 56, 6), Bits(trxpos, 32, 11),
            Bits(trxpos, 48, 11), rrw, rrh);
  for (uint32_t smp = 1; smp < ss_rate; ++smp) LocalToLocalIn(Sample(smp), rrw, rrh);
  LocalToLocalIn(mem, rrw, rrh);
}

void GSInterface::Impl::LocalToLocalIn(Memory& mem, uint32_t rrw, uint32_t rrh) {
  const uint32_t sbp = Bits(bitbltbuf, 0, 14), sbw = Bits(bitbltbuf, 16, 6);
  const uint32_t spsm = Bits(bitbltbuf, 24, 6);
  const uint32_t dbp = Bits(bitbltbuf, 32, 14), dbw = Bits(bitbltbuf, 48, 6);
  const uint32_t dpsm = Bits(bitbltbuf, 56, 6);
  const uint32_t ssax = Bits(trxpos, 0, 11), ssay = Bits(trxpos, 16, 11);
  const uint32_t dsax = Bits(trxpos, 32, 11), dsay = Bits(trxpos, 48, 11);
  const uint32_t dir = Bits(trxpos, 59, 2);
  // Without shared pages the order does not matter: copy whole rows.
  std::bitset<512> src_pages, dst_pages;
  MarkPages(src_pages, sbp, sbw, spsm, ssax, ssay, rrw, rrh);
  MarkPages(dst_pages, dbp, dbw, dpsm, dsax, dsay, rrw, rrh);
  if (!(src_pages & dst_pages).any() && ssax + rrw <= 2048 && dsax + rrw <= 2048) {
    uint32_t row[2048];  // rrw <= 2048 here
    const Swizzle* sw = SwizzleOf(spsm);
    const uint32_t sppr = PagesPerRow(*sw, sbw);
    const uint8_t* m = mem.data();
    for (uint32_t j = 0; j < rrh; ++j) {
      const uint32_t sy = (ssay + j) & 2047, dy = (dsay + j) & 2047;
      if (spsm == PSMCT32 || spsm == PSMZ32) {
        for (uint32_t k = 0; k < rrw; ++k) std::memcpy(&row[k], m + SwzAddress(*sw, sbp, sppr, ssax + k, sy), 4);
      } else {
        for (uint32_t k = 0; k < rrw; ++k) row[k] = mem.Read(sbp, sbw, ssax + k, sy, spsm);
      }
      mem.WriteRun(dbp, dbw, dsax, dy, dpsm, row, rrw);
    }
    return;
  }
  // The direction bits say which corner the copy starts from, so overlapping copies
  // behave as the program expects.
  const bool up = dir & 1, left = dir & 2;
  for (uint32_t j = 0; j < rrh; ++j) {
    const uint32_t y = up ? rrh - 1 - j : j;
    const uint32_t sy = (ssay + y) & 2047, dy = (dsay + y) & 2047;
    for (uint32_t k = 0; k < rrw; ++k) {
      const uint32_t x = left ? rrw - 1 - k : k;
      mem.Write(dbp, dbw, (dsax + x) & 2047, dy, dpsm, mem.Read(sbp, sbw, (ssax + x) & 2047, sy, spsm));
    }
  }
}

// ---------------------------------------------------------------------------------------
// CLUT

void GSInterface::Impl::LoadClut(uint64_t tex0) {
  const uint32_t psm = Bits(tex0, 20, 6);
  const uint32_t cbp = Bits(tex0, 37, 14), cpsm = Bits(tex0, 51, 4);
  const uint32_t csm = Bits(tex0, 55, 1), csa = Bits(tex0, 56, 5), cld = Bits(tex0, 61, 3);
  bool load = false;
  switch (cld) {
    case 1: load = true; break;
    case 2: load = true; cbp0 = cbp; break;
    case 3: load = true; cbp1 = cbp; break;
    case 4: load = cbp != cbp0; cbp0 = cbp; break;
    case 5: load = cbp != cbp1; cbp1 = cbp; break;
    default: break;
  }
  const bool t8 = psm == PSMT8 || psm == PSMT8H;
  const bool t4 = psm == PSMT4 || psm == PSMT4HL || psm == PSMT4HH;
  if (!load || (!t8 && !t4)) return;
  const uint32_t n = t8 ? 256 : 16;
  const bool c32 = cpsm == PSMCT32 || cpsm == PSMCT24;
  const uint32_t mode = c32 ? PSMCT32 : (cpsm == PSMCT16S ? PSMCT16S : PSMCT16);
  if (bands) {
    // Queued primitives that write where the CLUT lies must be drawn first.
    if (csm == 0) {
      const Swizzle& sw = *SwizzleOf(mode);
      SyncPages(cbp / 32, cbp / 32 + 1 + (15u >> sw.width_shift) + (15u >> sw.height_shift));
    } else {
      Sync();
    }
  }
  ++clut_version;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t value;
    if (csm == 0) {
      // CSM1: a 16 x 16 (8 x 2 for 4-bit) rectangle at the buffer's origin, with bits
      // 3 and 4 of the index of an 8-bit CLUT swapped.
      uint32_t x, y;
      if (t8) {
        const uint32_t j = (i & ~0x18u) | ((i & 8) << 1) | ((i & 16) >> 1);
        x = j & 15;
        y = j >> 4;
      } else {
        x = i & 7;
        y = i >> 3;
      }
      value = mem.Read(cbp, 1, x, y, mode);
    } else {
      // CSM2: one row of 16-bit entries at (COU * 16, COV) of a CBW-wide buffer.
      const uint32_t cbw = Bits(texclut, 0, 6), cou = Bits(texclut, 6, 6), cov = Bits(texclut, 12, 10);
      value = mem.Read(cbp, cbw, (cou * 16 + i) & 2047, cov & 2047, cpsm == PSMCT16S ? PSMCT16S : PSMCT16);
    }
    const uint32_t base = t4 ? csa * 16 : 0;  // the offset applies to 4-bit CLUTs only
    if (c32 && csm == 0) {
      const uint32_t at = ((base & 255) + i) & 255;
      clut[at] = static_cast<uint16_t>(value);
      clut[at + 256] = static_cast<uint16_t>(value >> 16);
    } else {
      clut[(base + i) & 511] = static_cast<uint16_t>(value);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Public entry points

GSInterface::GSInterface() : impl_(std::make_unique<Impl>()) {}
GSInterface::~GSInterface() = default;

bool GSInterface::init(Vulkan::Device* device, const GSOptions& options) {
  if (options.vram_size != kMemorySize) {
    Log("local memory of %u bytes is not supported", options.vram_size);
    return false;
  }
  impl_->device = device;
  impl_->options = options;
  // One drawing lane per worker of the process's pool, at most 4 unless chosen: bench_gs_raster's
  // busy frame draws no faster on 7 lanes than on 4, for more processor time.
  if (impl_->threads == 0) set_worker_threads(std::clamp(qvnpool::Workers(), 1u, 4u));
  set_super_sampling_rate(options.super_sampling, options.ordered_super_sampling,
                          options.super_sampled_textures);
  return true;
}

void GSInterface::gif_transfer(uint32_t path, const void* data, size_t size) {
  uint32_t p = path & 3;
  if (p == 0) p = 1;
  if (!data) return;
  impl_->Gif(p, static_cast<const uint8_t*>(data), size);
}

PrivRegisterState& GSInterface::get_priv_register_state() { return impl_->priv; }

void GSInterface::flush() { impl_->Sync(); }

// A range that runs past the end of local memory wraps to its start, as GS addresses do;
// such a range is handed out as a copy (written back by end_vram_write).
uint8_t* GSInterface::Impl::MapRange(size_t offset, size_t size) {
  offset &= kMemoryMask;
  size = std::min<size_t>(size, kMemorySize);
  if (offset + size <= kMemorySize) return mem.data() + offset;
  const size_t first = kMemorySize - offset;
  staging.resize(size);
  std::memcpy(staging.data(), mem.data() + offset, first);
  std::memcpy(staging.data() + first, mem.data(), size - first);
  return staging.data();
}

const void* GSInterface::map_vram_read(size_t offset, size_t size) {
  flush();
  return impl_->MapRange(offset, size);
}

void* GSInterface::map_vram_write(size_t offset, size_t size) {
  flush();
  Impl& m = *impl_;
  // Pages handed out for writing are cleared by reset() even without end_vram_write.
  const size_t first = (offset & kMemoryMask) >> 13, n = (std::min<size_t>(size, kMemorySize) + 8191) >> 13;
  for (size_t i = 0; i <= n && i < 512; ++i) m.dirtied.set((first + i) & 511);
  return m.MapRange(offset, size);
}

void GSInterface::end_vram_write(size_t offset, size_t size) {
  // Ranges inside memory were written in place; a wrapping one comes back from its copy.
  Impl& m = *impl_;
  offset &= kMemoryMask;
  size = std::min<size_t>(size, kMemorySize);
  const size_t first = std::min(size, kMemorySize - offset);
  if (offset + size > kMemorySize && m.staging.size() == size) {
    std::memcpy(m.mem.data() + offset, m.staging.data(), first);
    std::memcpy(m.mem.data(), m.staging.data() + first, size - first);
  }
  if (size) m.MarkWritten(static_cast<uint32_t>(offset >> 13), static_cast<uint32_t>((offset + size - 1) >> 13));
  // What the host wrote goes to every sample.
  for (uint32_t smp = 1; smp < m.ss_rate; ++smp) {
    std::memcpy(m.Sample(smp).data() + offset, m.mem.data() + offset, first);
    std::memcpy(m.Sample(smp).data(), m.mem.data(), size - first);
  }
}

void GSInterface::read_transfer_fifo(void* dst, uint32_t qwords) {
  flush();
  Impl& m = *impl_;
  const size_t want = size_t{qwords} * 16;
  m.ProduceFifo(want);
  const size_t have = std::min(want, m.l2h_bytes.size() - m.l2h_head);
  uint8_t* out = static_cast<uint8_t*>(dst);
  if (have) std::memcpy(out, m.l2h_bytes.data() + m.l2h_head, have);
  std::memset(out + have, 0, want - have);
  m.l2h_head += have;
  if (!m.l2h || m.l2h_head == m.l2h_bytes.size()) {
    // What is left of the last quadword was padding; the FIFO is drained.
    if (!m.l2h) {
      m.l2h_bytes.clear();
      m.l2h_head = 0;
    }
  }
}

void GSInterface::set_super_sampling_rate(uint32_t rate, bool, bool textures) {
  Impl& m = *impl_;
  // Whatever is queued was drawn at the old rate; an open transfer goes on into every
  // sample of the new one.
  m.Sync();
  if (rate != 2 && rate != 4 && rate != 8 && rate != 16) rate = 1;
  textures = textures && rate > 1;
  if (rate == m.ss_rate && textures == m.ss_textures) return;
  // New samples start as copies of sample 0, so nothing drawn at another rate survives in
  // them; at 1x their memory is given back.
  m.samples.clear();
  m.samples.shrink_to_fit();
  for (uint32_t smp = 1; smp < rate; ++smp) m.samples.push_back(std::make_unique<Memory>(m.mem));
  m.ss_rate = rate;
  m.ss_textures = textures;
  m.state_dirty = true;
  m.written.set();  // every sample starts again from sample 0
  if (rate == 1) {
    m.sample_pic = {};
    m.sample_sum = {};
  }
}

uint32_t GSInterface::super_sampling_rate() const { return impl_->ss_rate; }

ps2host::gs::Memory& GSInterface::memory() {
  impl_->Sync();
  impl_->written.set();  // the caller may write anywhere, now or later
  impl_->dirtied.set();
  return impl_->mem;
}

uint64_t GSInterface::banded_primitives() const { return impl_->banded_count; }

void GSInterface::set_worker_threads(uint32_t n, bool by_load) {
  impl_->SetThreads(std::clamp<uint32_t>(n, 1, 16), by_load);
}

uint32_t GSInterface::worker_threads() const { return impl_->threads; }

void GSInterface::set_vector_pixels(bool on) {
  impl_->vector_pixels = on;
  impl_->state_dirty = true;
}

void GSInterface::set_draw_window(uint32_t width, uint32_t height) {
  impl_->window_w = std::min(width, 2048u);
  impl_->window_h = std::min(height, 2048u);
  impl_->state_dirty = true;
}

void GSInterface::reset() {
  Impl& m = *impl_;
  m.Sync();
  // Only the pages written since the last reset can hold anything but zero (everything that
  // writes local memory marks its pages for the scan-out).
  const std::bitset<512> pages = m.dirtied | m.written;
  for (uint32_t first = 0; first < 512;) {
    if (!pages[first]) {
      ++first;
      continue;
    }
    uint32_t end = first + 1;
    while (end < 512 && pages[end]) ++end;
    std::memset(m.mem.data() + size_t{first} * kPageSize, 0, size_t{end - first} * kPageSize);
    for (auto& s : m.samples) std::memset(s->data() + size_t{first} * kPageSize, 0, size_t{end - first} * kPageSize);
    first = end;
  }
  m.dirtied.reset();
  m.priv = PrivRegisterState{};
  m.prim = 0;
  m.prmodecont = 1;
  m.prmode = 0;
  m.rgba = 0;
  m.q = 1.0f;
  m.s = m.t = 0.0f;
  m.u = m.v = 0;
  m.fog = 0;
  m.texclut = m.scanmsk = m.texa = m.fogcol = m.dimx = m.dthe = m.colclamp = 0;
  m.pabe = m.bitbltbuf = m.trxpos = m.trxreg = m.label = m.signal = 0;
  m.ctx[0] = m.ctx[1] = gsi::Context();
  m.state_dirty = true;
  std::memset(m.clut, 0, sizeof m.clut);
  m.cbp0 = m.cbp1 = 0;
  m.clut_version++;
  m.vcount = 0;
  for (qvngif::Path& p : m.path) p = qvngif::Path();
  m.gif_q = 0x3F800000;
  m.h2l = false;
  m.h2l_regs = Impl::TransferRegs();
  m.h2l_x = m.h2l_y = m.h2l_left = 0;
  m.h2l_npending = 0;
  m.h2l_marked = false;
  m.l2h = false;
  m.l2h_regs = Impl::TransferRegs();
  m.l2h_x = m.l2h_y = m.l2h_left = 0;
  m.l2h_bytes.clear();
  m.l2h_head = 0;
  m.written.reset();
  m.scan_valid = false;  // the next vblank composes its picture afresh
}

}  // namespace qvngs

// GS local memory: the block/column arrangement of every storage mode, the per-mode
// page tables that turn it into one lookup per pixel, and pixel and row writes.
#include "gsmem/gs_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ps2host::gs {
namespace {

// Block numbers inside a page, by block row and block column.
constexpr uint8_t kBlock32[32] = {0,  1,  4,  5,  16, 17, 20, 21, 2,  3,  6,  7,  18, 19, 22, 23,
                                  8,  9,  12, 13, 24, 25, 28, 29, 10, 11, 14, 15, 26, 27, 30, 31};
// Indexed like kBlock32, by ((y >> 3) & 3) * 8 + ((x >> 3) & 7), and used for PSMZ32 and PSMZ24 in
// its place.
constexpr uint8_t kBlockZ32[32] = {24, 25, 28, 29, 8,  9,  12, 13, 26, 27, 30, 31, 10, 11, 14, 15,
                                   16, 17, 20, 21, 0,  1,  4,  5,  18, 19, 22, 23, 2,  3,  6,  7};
// The 16-bit block tables are indexed by ((y >> 3) & 7) * 4 + ((x >> 4) & 3): eight block rows of
// four blocks, each 16 pixels wide. kBlock16 also serves PSMT4, where each block is 32 pixels
// wide.
constexpr uint8_t kBlock16[32] = {0,  2,  8,  10, 1,  3,  9,  11, 4,  6,  12, 14, 5,  7,  13, 15,
                                  16, 18, 24, 26, 17, 19, 25, 27, 20, 22, 28, 30, 21, 23, 29, 31};
constexpr uint8_t kBlock16S[32] = {0, 2,  16, 18, 1, 3,  17, 19, 8,  10, 24, 26, 9,  11, 25, 27,
                                   4, 6,  20, 22, 5, 7,  21, 23, 12, 14, 28, 30, 13, 15, 29, 31};
constexpr uint8_t kBlockZ16[32] = {24, 26, 16, 18, 25, 27, 17, 19, 28, 30, 20, 22, 29, 31, 21, 23,
                                   8,  10, 0,  2,  9,  11, 1,  3,  12, 14, 4,  6,  13, 15, 5,  7};
constexpr uint8_t kBlockZ16S[32] = {24, 26, 8,  10, 25, 27, 9,  11, 16, 18, 0,  2,  17, 19, 1,  3,
                                    28, 30, 12, 14, 29, 31, 13, 15, 20, 22, 4,  6,  21, 23, 5,  7};

// Byte of a PSMT8 pixel inside its block, indexed (y & 7) * 16 + (x & 15); rows 8 to 15 of the
// 16-row block add 128.
constexpr uint8_t kColumn8[8 * 16] = {
    0,  4,   16,  20,  32,  36,  48,  52,  2,  6,   18,  22,  34,  38,  50,  54,   //
    8,  12,  24,  28,  40,  44,  56,  60,  10, 14,  26,  30,  42,  46,  58,  62,   //
    33, 37,  49,  53,  1,   5,   17,  21,  35, 39,  51,  55,  3,   7,   19,  23,   //
    41, 45,  57,  61,  9,   13,  25,  29,  43, 47,  59,  63,  11,  15,  27,  31,   //
    96, 100, 112, 116, 64,  68,  80,  84,  98, 102, 114, 118, 66,  70,  82,  86,   //
    104, 108, 120, 124, 72, 76,  88,  92,  106, 110, 122, 126, 74, 78,  90,  94,   //
    65, 69,  81,  85,  97,  101, 113, 117, 67, 71,  83,  87,  99,  103, 115, 119,  //
    73, 77,  89,  93,  105, 109, 121, 125, 75, 79,  91,  95,  107, 111, 123, 127};

// Nibble index of a PSMT4 pixel inside its block, indexed (y & 7) * 32 + (x & 31). Its low bit
// selects the high nibble and half of it is the byte, plus 128 for rows 8 to 15.
constexpr uint16_t kColumn4[8 * 32] = {
    0,   8,   32,  40,  64,  72,  96,  104, 2,   10,  34,  42,  66,  74,  98,  106,
    4,   12,  36,  44,  68,  76,  100, 108, 6,   14,  38,  46,  70,  78,  102, 110,
    16,  24,  48,  56,  80,  88,  112, 120, 18,  26,  50,  58,  82,  90,  114, 122,
    20,  28,  52,  60,  84,  92,  116, 124, 22,  30,  54,  62,  86,  94,  118, 126,
    65,  73,  97,  105, 1,   9,   33,  41,  67,  75,  99,  107, 3,   11,  35,  43,
    69,  77,  101, 109, 5,   13,  37,  45,  71,  79,  103, 111, 7,   15,  39,  47,
    81,  89,  113, 121, 17,  25,  49,  57,  83,  91,  115, 123, 19,  27,  51,  59,
    85,  93,  117, 125, 21,  29,  53,  61,  87,  95,  119, 127, 23,  31,  55,  63,
    192, 200, 224, 232, 128, 136, 160, 168, 194, 202, 226, 234, 130, 138, 162, 170,
    196, 204, 228, 236, 132, 140, 164, 172, 198, 206, 230, 238, 134, 142, 166, 174,
    208, 216, 240, 248, 144, 152, 176, 184, 210, 218, 242, 250, 146, 154, 178, 186,
    212, 220, 244, 252, 148, 156, 180, 188, 214, 222, 246, 254, 150, 158, 182, 190,
    129, 137, 161, 169, 193, 201, 225, 233, 131, 139, 163, 171, 195, 203, 227, 235,
    133, 141, 165, 173, 197, 205, 229, 237, 135, 143, 167, 175, 199, 207, 231, 239,
    145, 153, 177, 185, 209, 217, 241, 249, 147, 155, 179, 187, 211, 219, 243, 251,
    149, 157, 181, 189, 213, 221, 245, 253, 151, 159, 183, 191, 215, 223, 247, 255};

// Byte offsets of the 8 pixels of a 32-bit row group from its first pixel. Build checks a table
// against these before WriteRun may store the group as four 8-byte pieces.
constexpr uint16_t kGroup[8] = {0, 4, 16, 20, 32, 36, 48, 52};
// The same for 16 pixels of a 16-bit mode.
constexpr uint16_t kGroup16[16] = {0, 4, 16, 20, 32, 36, 48, 52, 2, 6, 18, 22, 34, 38, 50, 54};

// Word index of pixel (x, y) inside an 8x8 block of 32-bit pixels; for (3, 2) it is 1 * 16 + 0 + 1
// * 4 + 1 = 21, which is byte 84.
constexpr uint32_t Column32(uint32_t x, uint32_t y) {
  return (y >> 1) * 16 + (y & 1) * 2 + (x >> 1) * 4 + (x & 1);
}
// Halfword index inside a 16x8 block of 16-bit pixels; for (9, 1) it is 0 + 4 + 0 + 2 + 1 = 7,
// which is byte 14.
constexpr uint32_t Column16(uint32_t x, uint32_t y) {
  return (y >> 1) * 32 + (y & 1) * 4 + ((x & 7) >> 1) * 8 + (x & 1) * 2 + (x >> 3);
}

struct PageTable {
  uint32_t width = 0;
  uint32_t height = 0;
  // wide marks a page two width units across (128 pixels), so PagesPerRow uses bw / 2.
  bool wide = false;
  // Row-major, width * height entries, each the pixel's byte offset inside its page. For PSMT4 it
  // is the nibble offset byte * 2 + nibble, which still fits in 16 bits.
  std::vector<uint16_t> offsets;
  // run8 and run16 enable WriteRun's group stores. Build leaves them false unless every group of
  // the page matches kGroup or kGroup16.
  bool run8 = false;
  bool run16 = false;
};

struct PageTables {
  PageTable tables[8];
  // Both arrays are indexed by mode number. Entries stay null for modes without a table, and
  // several modes share one table.
  const PageTable* index[64] = {};
  Memory::PageLayout layouts[8];
  const Memory::PageLayout* layout_index[64] = {};
};

// Calls AddressReference at base block 0 for each pixel of one page. With width 1 (2 for wide
// pages) every such pixel lies in page 0, so each address is already the offset inside the page.
void Build(PageTable& t, uint32_t psm, uint32_t width, uint32_t height, bool wide) {
  t.width = width;
  t.height = height;
  t.wide = wide;
  t.offsets.assign(width * height, 0);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t nib = 0;
      uint32_t a = Memory::AddressReference(0, wide ? 2 : 1, x, y, psm, &nib);
      t.offsets[y * width + x] = static_cast<uint16_t>(psm == PSMT4 ? a * 2 + nib : a);
    }
  }
  if (psm == PSMCT32 || psm == PSMZ32) {
    bool ok = width % 8 == 0;
    for (uint32_t y = 0; ok && y < height; ++y) {
      for (uint32_t x = 0; ok && x < width; x += 8) {
        const uint16_t* e = &t.offsets[y * width + x];
        // With bits 0x37 clear, the group starts at byte 0 or 8 of a 64-byte span, so its last
        // word (+52 to +55) ends by byte 63 of that span.
        if ((e[0] & 0x37) != 0) ok = false;
        for (uint32_t k = 1; ok && k < 8; ++k) ok = e[k] == e[0] + kGroup[k];
      }
    }
    t.run8 = ok;
  }
  if (psm == PSMCT16 || psm == PSMCT16S || psm == PSMZ16 || psm == PSMZ16S) {
    bool ok = width % 16 == 0;
    for (uint32_t y = 0; ok && y < height; ++y) {
      for (uint32_t x = 0; ok && x < width; x += 16) {
        const uint16_t* e = &t.offsets[y * width + x];
        // The first halfword must start at most 8 bytes into its 64-byte span, so the last one, at
        // +54, still ends inside it.
        if ((e[0] & 0x3F) > 8) ok = false;
        for (uint32_t k = 1; ok && k < 16; ++k) ok = e[k] == e[0] + kGroup16[k];
      }
    }
    t.run16 = ok;
  }
}

// Built on first use (thread-safe function-static), so no static-initialisation order.
const PageTables& Tables() {
  // The lambda runs once and the tables are never freed, so pointers returned by Layout stay
  // valid.
  static const PageTables* tables = [] {
    auto* p = new PageTables();  // lives for the process
    Build(p->tables[0], PSMCT32, 64, 32, false);
    Build(p->tables[1], PSMZ32, 64, 32, false);
    Build(p->tables[2], PSMCT16, 64, 64, false);
    Build(p->tables[3], PSMCT16S, 64, 64, false);
    Build(p->tables[4], PSMZ16, 64, 64, false);
    Build(p->tables[5], PSMZ16S, 64, 64, false);
    Build(p->tables[6], PSMT8, 128, 64, true);
    Build(p->tables[7], PSMT4, 128, 128, true);
    // AddressReference handles these modes in the same case as PSMCT32, so they share its table,
    // just as PSMZ24 shares PSMZ32's.
    for (uint32_t m : {PSMCT32, PSMCT24, PSMT8H, PSMT4HL, PSMT4HH}) p->index[m] = &p->tables[0];
    p->index[PSMZ32] = p->index[PSMZ24] = &p->tables[1];
    p->index[PSMCT16] = &p->tables[2];
    p->index[PSMCT16S] = &p->tables[3];
    p->index[PSMZ16] = &p->tables[4];
    p->index[PSMZ16S] = &p->tables[5];
    p->index[PSMT8] = &p->tables[6];
    p->index[PSMT4] = &p->tables[7];
    for (uint32_t i = 0; i < 8; ++i) {
      const PageTable& t = p->tables[i];
      p->layouts[i] = {t.width, t.height, t.wide, t.offsets.data()};
    }
    // A mode's layout sits at the same position in layouts as its table does in tables; the
    // position is found by pointer difference.
    for (uint32_t m = 0; m < 64; ++m)
      if (p->index[m]) p->layout_index[m] = &p->layouts[p->index[m] - p->tables];
    return p;
  }();
  return *tables;
}

// Matches AddressReference: bw pages per row, or bw / 2 for 128-pixel pages, never fewer than 1.
inline uint32_t PagesPerRow(const PageTable& t, uint32_t bw) {
  uint32_t n = t.wide ? bw / 2 : bw;
  return n ? n : 1;
}

inline void Store64(uint8_t* m, uint32_t a, uint64_t v) { std::memcpy(m + a, &v, 8); }

// Stores one pixel at byte address a (masked, aligned to the mode's unit) and nibble nib.
inline void StorePixel(uint8_t* m, uint32_t a, uint32_t nib, uint32_t psm, uint32_t v) {
  // Modes not listed store nothing. PSMCT24 leaves the word's top byte alone; PSMT8H, PSMT4HL and
  // PSMT4HH touch only byte a + 3, and the 4-bit ones only one nibble of it.
  switch (psm) {
    case PSMCT32:
    case PSMZ32:
      Store32(m, a, v);
      break;
    case PSMCT24:
    case PSMZ24:
      m[a] = static_cast<uint8_t>(v);
      m[a + 1] = static_cast<uint8_t>(v >> 8);
      m[a + 2] = static_cast<uint8_t>(v >> 16);
      break;
    case PSMCT16:
    case PSMCT16S:
    case PSMZ16:
    case PSMZ16S:
      Store16(m, a, v);
      break;
    case PSMT8:
      m[a] = static_cast<uint8_t>(v);
      break;
    case PSMT4:
      m[a] = nib ? static_cast<uint8_t>((m[a] & 0x0F) | ((v & 15) << 4))
                 : static_cast<uint8_t>((m[a] & 0xF0) | (v & 15));
      break;
    case PSMT8H:
      m[a + 3] = static_cast<uint8_t>(v);
      break;
    case PSMT4HL:
      m[a + 3] = static_cast<uint8_t>((m[a + 3] & 0xF0) | (v & 15));
      break;
    case PSMT4HH:
      m[a + 3] = static_cast<uint8_t>((m[a + 3] & 0x0F) | ((v & 15) << 4));
      break;
    default:
      break;
  }
}

}  // namespace

namespace {

size_t Guard() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

uint8_t* MapImage() {
  const size_t guard = Guard();
  // Reserves the image plus one guard on each side with no access, then opens only the middle. Any
  // failure aborts the process, so bytes_ is never null.
  void* p = mmap(nullptr, kMemorySize + 2 * guard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  uint8_t* bytes = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p) + guard;
  if (!bytes || mprotect(bytes, kMemorySize, PROT_READ | PROT_WRITE) != 0) {
    std::fprintf(stderr, "[gs] no memory for a %u KiB image\n", kMemorySize >> 10);
    std::abort();
  }
  return bytes;
}

}  // namespace

Memory::Memory() : bytes_(MapImage()) {}
// Unmaps the whole reservation, guards included, starting from the address MapImage offset.
Memory::~Memory() { munmap(bytes_ - Guard(), kMemorySize + 2 * Guard()); }
Memory::Memory(const Memory& other) : bytes_(MapImage()) { std::memcpy(bytes_, other.bytes_, kMemorySize); }
Memory& Memory::operator=(const Memory& other) {
  // Assignment reuses the existing mapping and skips self-assignment.
  if (this != &other) std::memcpy(bytes_, other.bytes_, kMemorySize);
  return *this;
}

uint32_t Memory::AddressReference(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t psm,
                                  uint32_t* nibble) {
  *nibble = 0;
  // A width of 0 counts as 1 for the 32- and 16-bit modes; the PSMT8 and PSMT4 cases derive their
  // own count from bw / 2.
  const uint32_t bw1 = bw ? bw : 1;
  switch (psm) {
    case PSMCT32:
    case PSMCT24:
    case PSMT8H:
    case PSMT4HL:
    case PSMT4HH:
    case PSMZ32:
    case PSMZ24: {
      const uint8_t* table = (psm == PSMZ32 || psm == PSMZ24) ? kBlockZ32 : kBlock32;
      // Pages are 64x32 pixels. With bw 1, pixel (70, 5) is in page 1, so its address is 8192 plus
      // block * 256 plus the column byte.
      uint32_t page = x / 64 + (y / 32) * bw1;
      uint32_t block = table[((y >> 3) & 3) * 8 + ((x >> 3) & 7)];
      uint32_t col = Column32(x & 7, y & 7);
      // bp counts 256-byte blocks and is added before the shift. The mask wraps any address past 4
      // MiB back to the start.
      return (((page * 32 + block + bp) << 8) + col * 4) & kMemoryMask;
    }
    case PSMCT16:
    case PSMCT16S:
    case PSMZ16:
    case PSMZ16S: {
      const uint8_t* table = psm == PSMCT16    ? kBlock16
                             : psm == PSMCT16S ? kBlock16S
                             : psm == PSMZ16   ? kBlockZ16
                                               : kBlockZ16S;
      uint32_t page = x / 64 + (y / 64) * bw1;
      uint32_t block = table[((y >> 3) & 7) * 4 + ((x >> 4) & 3)];
      uint32_t col = Column16(x & 15, y & 7);
      return (((page * 32 + block + bp) << 8) + col * 2) & kMemoryMask;
    }
    case PSMT8: {
      // PSMT8 pages are 128 pixels wide (two width units), so bw 0 or 1 still gives one page per
      // row.
      uint32_t ppr = bw / 2 ? bw / 2 : 1;
      uint32_t page = x / 128 + (y / 64) * ppr;
      uint32_t block = kBlock32[((y >> 4) & 3) * 8 + ((x >> 4) & 7)];
      uint32_t byte = kColumn8[(y & 7) * 16 + (x & 15)] + 128 * ((y >> 3) & 1);
      return ((page * 32 + block + bp) * 256 + byte) & kMemoryMask;
    }
    case PSMT4: {
      uint32_t ppr = bw / 2 ? bw / 2 : 1;
      uint32_t page = x / 128 + (y / 128) * ppr;
      uint32_t block = kBlock16[((y >> 4) & 7) * 4 + ((x >> 5) & 3)];
      uint32_t t = kColumn4[(y & 7) * 32 + (x & 31)];
      *nibble = t & 1;
      return ((page * 32 + block + bp) * 256 + t / 2 + 128 * ((y >> 3) & 1)) & kMemoryMask;
    }
    default:
      // Other modes use a linear arrangement of 4-byte pixels, 64 per width unit. The mask keeps
      // the address inside 4 MiB and a multiple of 4.
      return (((bp + bw * y) * 64 + x) * 4) & 0x3FFFFC;
  }
}

const Memory::PageLayout* Memory::Layout(uint32_t psm) {
  return psm < 64 ? Tables().layout_index[psm] : nullptr;
}

uint32_t Memory::Address(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t psm,
                         uint32_t* nibble) {
  // psm & 63 keeps the index in range. The psm > 63 test then sends any number that only aliases a
  // table through the arithmetic form.
  const PageTable* t = Tables().index[psm & 63];
  if (!t || psm > 63) return AddressReference(bp, bw, x, y, psm, nibble);
  // The entry comes from the position modulo the page size, and the page from the quotient. For
  // PSMCT16 with bw 4 at (130, 70), this reads entry 6 * 64 + 2 in page 2 + 1 * 4 = 6.
  uint32_t e = t->offsets[(y % t->height) * t->width + (x % t->width)];
  uint32_t page = x / t->width + (y / t->height) * PagesPerRow(*t, bw);
  if (psm == PSMT4) {
    *nibble = e & 1;
    // PSMT4 entries are nibble offsets, so the byte is half the entry.
    return ((page * 32 + bp) * 256 + e / 2) & kMemoryMask;
  }
  *nibble = 0;
  // The entry already includes block * 256, so only the page and bp are added.
  return (((page * 32 + bp) << 8) + e) & kMemoryMask;
}

void Memory::Write(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t psm, uint32_t value) {
  uint32_t nib;
  uint32_t a = Address(bp, bw, x, y, psm, &nib);
  StorePixel(bytes_, a, nib, psm, value);
}

uint32_t Memory::Read(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t psm) const {
  uint32_t nib;
  uint32_t a = Address(bp, bw, x, y, psm, &nib);
  const uint8_t* m = bytes_;
  switch (psm) {
    case PSMCT32:
    case PSMZ32:
      return Load32(m, a);
    case PSMCT24:
    case PSMZ24:
      // Drops the top byte, which Write never sets in 24-bit modes.
      return Load32(m, a) & 0xFFFFFF;
    case PSMCT16:
    case PSMCT16S:
    case PSMZ16:
    case PSMZ16S:
      return Load16(m, a);
    case PSMT8:
      return m[a];
    case PSMT4:
      return nib ? m[a] >> 4 : m[a] & 15;
    // The H modes keep their value in the top byte of the 32-bit word.
    case PSMT8H:
      return m[a + 3];
    case PSMT4HL:
      return m[a + 3] & 15;
    case PSMT4HH:
      return m[a + 3] >> 4;
    default:
      return 0;
  }
}

void Memory::WriteRun(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t psm,
                      const uint32_t* values, uint32_t n) {
  if (n == 0) return;
  // Modes without a table, and numbers above 63, go pixel by pixel through Write.
  const PageTable* t = psm < 64 ? Tables().index[psm] : nullptr;
  if (!t) {
    for (uint32_t i = 0; i < n; ++i) Write(bp, bw, x + i, y, psm, values[i]);
    return;
  }
  uint8_t* m = bytes_;
  const uint32_t width = t->width;
  // Every pixel of the run is in row y, so one table row serves every page the run crosses.
  const uint16_t* row = &t->offsets[(y % t->height) * width];
  const uint32_t page_row = (y / t->height) * PagesPerRow(*t, bw);
  while (n) {
    const uint32_t cx = x % width;
    // Each piece stops at the end of the current page's row. With width 64, x 60 and n 10, the
    // first piece is 4 pixels and the next 6 start at column 0 of the next page.
    const uint32_t piece = (width - cx) < n ? (width - cx) : n;
    // First byte of the page holding x: page row plus x / width, times 32 blocks, plus bp, times
    // 256.
    const uint32_t base = ((page_row + x / width) * 32 + bp) << 8;
    uint32_t i = 0;
    // Single stores run until cx + i is a multiple of 8, then whole groups follow. Requiring piece
    // > 7 leaves short pieces to the plain loop.
    if (t->run8 && (psm == PSMCT32 || psm == PSMZ32) && piece > 7) {
      for (; ((cx + i) & 7) && i < piece; ++i) Store32(m, (base + row[cx + i]) & kMemoryMask, values[i]);
      // A group of 8 lies inside one 64-byte column of a block, so one mask covers it.
      for (; i + 8 <= piece; i += 8) {
        const uint32_t g = (base + row[cx + i]) & kMemoryMask;
        const uint32_t* v = values + i;
        // Pixels 2k and 2k+1 are adjacent words (little-endian, as the memory is).
        std::memcpy(m + g, v, 8);
        std::memcpy(m + g + 16, v + 2, 8);
        std::memcpy(m + g + 32, v + 4, 8);
        std::memcpy(m + g + 48, v + 6, 8);
      }
    } else if (t->run16 && piece > 15) {
      // As in the 32-bit path, but with groups of 16 starting at multiples of 16.
      for (; ((cx + i) & 15) && i < piece; ++i) Store16(m, (base + row[cx + i]) & kMemoryMask, values[i]);
      for (; i + 16 <= piece; i += 16) {
        const uint32_t g = (base + row[cx + i]) & kMemoryMask;
        const uint32_t* v = values + i;
        // Packs four 16-bit pixels, little-endian, into one 64-bit value.
        auto q = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
          return uint64_t{a & 0xFFFF} | uint64_t{b & 0xFFFF} << 16 | uint64_t{c & 0xFFFF} << 32 |
                 uint64_t{d & 0xFFFF} << 48;
        };
        // By kGroup16, pixels 0, 8, 1 and 9 sit at offsets 0, 2, 4 and 6 from the group start,
        // filling its first 8 bytes. Each following store repeats this pattern 16 bytes further
        // on.
        Store64(m, g, q(v[0], v[8], v[1], v[9]));
        Store64(m, g + 16, q(v[2], v[10], v[3], v[11]));
        Store64(m, g + 32, q(v[4], v[12], v[5], v[13]));
        Store64(m, g + 48, q(v[6], v[14], v[7], v[15]));
      }
    }
    // Stores whatever the fast paths left, or the whole piece when neither applies.
    const uint16_t* r = row + cx;
    switch (psm) {
      case PSMT4:
        // Half the entry is the byte and its low bit selects the nibble.
        for (; i < piece; ++i) StorePixel(m, (base + r[i] / 2) & kMemoryMask, r[i] & 1, PSMT4, values[i]);
        break;
      case PSMT8:
        for (; i < piece; ++i) m[(base + r[i]) & kMemoryMask] = static_cast<uint8_t>(values[i]);
        break;
      case PSMCT32:
      case PSMZ32:
        for (; i < piece; ++i) Store32(m, (base + r[i]) & kMemoryMask, values[i]);
        break;
      case PSMCT16:
      case PSMCT16S:
      case PSMZ16:
      case PSMZ16S:
        for (; i < piece; ++i) Store16(m, (base + r[i]) & kMemoryMask, values[i]);
        break;
      default:
        // The other tabled modes (24-bit and H modes) use byte offsets, so the nibble is 0 and
        // StorePixel keeps the bits they don't use.
        for (; i < piece; ++i) StorePixel(m, (base + r[i]) & kMemoryMask, 0, psm, values[i]);
        break;
    }
    values += piece;
    x += piece;
    n -= piece;
  }
}

}  // namespace ps2host::gs

namespace qvngs {

const uint32_t* Tab(uint32_t psm) {
  static const uint32_t* tabs = [] {
    // Holds 4097 words for each of the 64 mode numbers. The block is zero-filled, so any mode not
    // listed below reads height 0.
    auto* t = new uint32_t[64 * 4097]();  // zeroed; lives for the process
    using namespace ps2host::gs;
    for (uint32_t m : {PSMCT32, PSMCT24, PSMCT16, PSMCT16S, PSMZ32, PSMZ24, PSMZ16, PSMZ16S}) {
      uint32_t* w = t + m * 4097;
      // 16-bit modes have 64-row pages and fill all 4096 address words; the others use 32 rows and
      // leave the rest zero.
      const uint32_t h = (m == PSMCT16 || m == PSMCT16S || m == PSMZ16 || m == PSMZ16S) ? 64 : 32;
      w[0] = h;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
          uint32_t nib;
          // At base block 0 and width 1, every address is an offset within the first page.
          w[1 + x + 64 * y] = Memory::Address(0, 1, x, y, m, &nib);
        }
      }
    }
    return t;
  }();
  // Masking psm keeps the pointer inside the allocation for any input.
  return tabs + (psm & 63) * 4097;
}

}  // namespace qvngs

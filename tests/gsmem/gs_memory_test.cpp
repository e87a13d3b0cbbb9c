/*
 * Tests GS memory addressing and the Memory image. The table-driven Address is compared with
 * AddressReference, and each page is checked to be covered exactly once. Fixed anchor addresses
 * and the XOR link between depth and colour blocks are checked too. Write, Read and WriteRun are
 * tested for the bits each mode keeps, and for runs matching pixel-by-pixel writes. Fresh images
 * must take no resident memory and copies must be deep, and Tab entries are checked against the
 * reference. kModes gives each format its page size in pixels and bytes per pixel, and most loops
 * run over it.
 */
#include "gsmem/gs_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

using namespace ps2host::gs;

namespace {

struct Mode {
  uint32_t psm;
  // Pixel size of one 8192-byte page: page_w × page_h × unit fills it exactly, e.g. 64 × 32 × 4 =
  // 8192, or 128 × 128 half-bytes for PSMT4.
  uint32_t page_w, page_h;
  uint32_t unit;  // bytes a pixel owns (0 = one nibble)
};
constexpr Mode kModes[] = {
    {PSMCT32, 64, 32, 4}, {PSMCT24, 64, 32, 4}, {PSMCT16, 64, 64, 2}, {PSMCT16S, 64, 64, 2},
    {PSMT8, 128, 64, 1},  {PSMT4, 128, 128, 0}, {PSMT8H, 64, 32, 4},  {PSMT4HL, 64, 32, 4},
    {PSMT4HH, 64, 32, 4}, {PSMZ32, 64, 32, 4},  {PSMZ24, 64, 32, 4},  {PSMZ16, 64, 64, 2},
    {PSMZ16S, 64, 64, 2},
};

TEST(GsMemAddress, TableFormEqualsReference) {
  std::mt19937 rng(7);
  for (const Mode& m : kModes) {
    // bw 0 and 63 are the extremes of the width field; bp 0x3FFF is the last block, so addresses
    // must wrap rather than run past memory.
    for (uint32_t bw : {0u, 1u, 2u, 3u, 10u, 63u}) {
      for (uint32_t bp : {0u, 37u, 0x3FFFu}) {
        // Two whole pages side by side and one page row down, then far coordinates.
        for (uint32_t y = 0; y < m.page_h * 2; ++y) {
          for (uint32_t x = 0; x < m.page_w * 2; ++x) {
            // Preset to 9, outside 0 and 1, so a nibble set by only one of the two calls shows as
            // a mismatch.
            uint32_t n1 = 9, n2 = 9;
            uint32_t a = Memory::AddressReference(bp, bw, x, y, m.psm, &n1);
            uint32_t b = Memory::Address(bp, bw, x, y, m.psm, &n2);
            ASSERT_EQ(a, b) << "psm " << m.psm << " bw " << bw << " x " << x << " y " << y;
            ASSERT_EQ(n1, n2);
            ASSERT_LT(a, kMemorySize);
          }
        }
        for (int i = 0; i < 2000; ++i) {
          // Coordinates up to 65535, far past any page, where the two forms must still agree.
          uint32_t x = rng() & 0xFFFF, y = rng() & 0xFFFF;
          uint32_t n1 = 9, n2 = 9;
          ASSERT_EQ(Memory::AddressReference(bp, bw, x, y, m.psm, &n1),
                    Memory::Address(bp, bw, x, y, m.psm, &n2))
              << "psm " << m.psm << " x " << x << " y " << y;
          ASSERT_EQ(n1, n2);
        }
      }
    }
  }
  // Modes without a table (and PSM values past 63) take the linear raster both ways.
  for (uint32_t psm : {3u, 64u, 100u}) {
    uint32_t n1 = 9, n2 = 9;
    // Tracing the linear fallback: ((5 + 2 × 3) × 64 + 7) × 4 = 2844, with nibble 0.
    EXPECT_EQ(Memory::Address(5, 2, 7, 3, psm, &n1), ((5u + 2 * 3) * 64 + 7) * 4);
    EXPECT_EQ(Memory::AddressReference(5, 2, 7, 3, psm, &n2), ((5u + 2 * 3) * 64 + 7) * 4);
    EXPECT_EQ(n1, 0u);
    EXPECT_EQ(n2, 0u);
  }
}

TEST(GsMemAddress, EveryUnitOfAPageIsHitOnce) {
  for (const Mode& m : kModes) {
    // One counter per nibble of a single 8192-byte page.
    std::vector<int> hits(8192 * 2, 0);  // per nibble
    for (uint32_t y = 0; y < m.page_h; ++y) {
      for (uint32_t x = 0; x < m.page_w; ++x) {
        uint32_t nib;
        // bw 2 with only one page of pixels scanned; every pixel must stay inside the first 8192
        // bytes.
        uint32_t a = Memory::Address(0, 2, x, y, m.psm, &nib);
        ASSERT_LT(a, 8192u);
        if (m.unit == 0) {
          hits[a * 2 + nib]++;
        } else {
          // Whole-byte modes must land aligned to their unit and then claim all 2 × unit nibbles;
          // PSMT8H and the 4H modes claim a whole 4-byte word.
          ASSERT_EQ(a % m.unit, 0u);
          for (uint32_t k = 0; k < m.unit * 2; ++k) hits[a * 2 + k]++;
        }
      }
    }
    // Exactly one hit per nibble means the page's pixels and bytes correspond one to one, with no
    // gaps or overlaps.
    for (uint32_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i], 1) << "psm " << m.psm << " nibble " << i;
  }
}

TEST(GsMemAddress, AnchorValues) {
  struct Case {
    uint32_t psm, x, y, addr, nib;
  };
  const Case cases[] = {
      {PSMCT32, 1, 0, 4, 0}, {PSMCT32, 0, 1, 8, 0}, {PSMCT32, 8, 0, 256, 0},
      {PSMT4, 1, 0, 4, 0},   {PSMT4, 4, 2, 0, 1},   {PSMT4, 0, 8, 128, 0},
  };
  // With bw 1: in CT32, x 1 is 4 bytes on but y 1 is 8, and x 8 starts the next 256-byte block; in
  // PSMT4, (4, 2) is the high nibble of byte 0.
  for (const Case& c : cases) {
    uint32_t nib = 9;
    EXPECT_EQ(Memory::Address(0, 1, c.x, c.y, c.psm, &nib), c.addr) << c.psm << " " << c.x << "," << c.y;
    EXPECT_EQ(nib, c.nib);
  }
  // Pixel (0, 0) is at address 0 in the colour modes; the depth modes start at block 24.
  for (const Mode& m : kModes) {
    uint32_t nib = 9;
    const bool depth = m.psm >= PSMZ32;
    // 24 × 256 = 6144 is the first byte of block 24.
    EXPECT_EQ(Memory::Address(0, 1, 0, 0, m.psm, &nib), depth ? 24u * 256 : 0u) << m.psm;
    EXPECT_EQ(nib, 0u);
  }
  // Past 4 MiB the address wraps to the start: block 1 of a buffer at the last block.
  uint32_t nib;
  // Block 0x3FFF is the last; x 8 steps one block further, which wraps to address 0.
  EXPECT_EQ(Memory::Address(0x3FFF, 1, 8, 0, PSMCT32, &nib), 0u);
}

TEST(GsMemAddress, DepthBlocksAreColourBlocksXor24) {
  const std::pair<uint32_t, uint32_t> pairs[] = {
      {PSMCT32, PSMZ32}, {PSMCT24, PSMZ24}, {PSMCT16, PSMZ16}, {PSMCT16S, PSMZ16S}};
  for (auto [c, z] : pairs) {
    for (uint32_t y = 0; y < 64; ++y) {
      for (uint32_t x = 0; x < 64; ++x) {
        uint32_t n;
        // XOR with 24 << 8 flips bits 3 and 4 of the block number, checked for every pixel of a 64
        // × 64 area.
        ASSERT_EQ(Memory::Address(0, 1, x, y, z, &n), Memory::Address(0, 1, x, y, c, &n) ^ (24u << 8))
            << z << " " << x << "," << y;
      }
    }
  }
}

TEST(GsMemory, WriteTouchesOnlyTheModesBits) {
  struct Case {
    uint32_t psm;
    uint32_t value;
    uint32_t expect;  // the 32-bit word at the address after writing over 0xA5A5A5A5
  };
  const Case cases[] = {
      {PSMCT32, 0x12345678, 0x12345678}, {PSMCT24, 0x12345678, 0xA5345678},
      {PSMT8H, 0x123456F7, 0xF7A5A5A5},  {PSMT4HL, 0xFFFFFFF3, 0xA3A5A5A5},
      {PSMT4HH, 0xFFFFFFF3, 0x35A5A5A5}, {PSMZ24, 0xFFFFFFFF, 0xA5FFFFFF},
  };
  // Over 0xA5A5A5A5: CT24 and Z24 keep the top byte; 8H puts the value's low byte in bits 24 to 31
  // (0xF7A5A5A5); 4HL puts its low nibble in bits 24 to 27 (0xA3...), 4HH in bits 28 to 31
  // (0x35...).
  for (const Case& c : cases) {
    Memory mem;
    std::memset(mem.data(), 0xA5, mem.size());
    mem.Write(3, 1, 9, 5, c.psm, c.value);
    uint32_t nib;
    uint32_t a = Memory::Address(3, 1, 9, 5, c.psm, &nib);
    uint32_t w;
    std::memcpy(&w, mem.data() + a, 4);
    EXPECT_EQ(w, c.expect) << c.psm;
  }
  Memory mem;
  std::memset(mem.data(), 0xA5, mem.size());
  mem.Write(0, 1, 4, 2, PSMT4, 0x3C);  // high nibble of byte 0
  mem.Write(0, 1, 1, 0, PSMT4, 0x7);   // low nibble of byte 4
  EXPECT_EQ(mem.data()[0], 0xC5);
  EXPECT_EQ(mem.data()[4], 0xA7);
  // Only the low 16 bits land, low byte first: 0x34 then 0x12, and byte 2 keeps 0xA5.
  mem.Write(0, 1, 0, 0, PSMCT16, 0xBEEF1234);
  EXPECT_EQ(mem.data()[0], 0x34);
  EXPECT_EQ(mem.data()[1], 0x12);
  EXPECT_EQ(mem.data()[2], 0xA5);
  mem.Write(0, 1, 0, 0, 3, 0);  // no such mode: nothing stored
  EXPECT_EQ(mem.data()[8], 0xA5);
}

TEST(GsMemory, ReadInvertsWrite) {
  std::mt19937 rng(11);
  Memory mem;
  for (const Mode& m : kModes) {
    // The bits each mode stores; a Read gives back only these.
    const uint32_t mask = m.psm == PSMCT32 || m.psm == PSMZ32 ? 0xFFFFFFFF
                          : m.psm == PSMCT24 || m.psm == PSMZ24 ? 0xFFFFFF
                          : m.unit == 2                            ? 0xFFFF
                          : m.psm == PSMT8 || m.psm == PSMT8H      ? 0xFF
                                                                   : 0xF;
    for (int i = 0; i < 500; ++i) {
      // One image is shared across modes, so each check reads straight after its own write, before
      // a later write can overlap it.
      uint32_t x = rng() & 2047, y = rng() & 2047, v = rng();
      mem.Write(100, 5, x, y, m.psm, v);
      ASSERT_EQ(mem.Read(100, 5, x, y, m.psm), v & mask) << m.psm;
    }
  }
}

TEST(GsMemory, WriteRunEqualsPixelWrites) {
  std::mt19937 rng(3);
  std::vector<uint32_t> vals(700);
  for (const Mode& m : kModes) {
    Memory a, b;
    for (int i = 0; i < 300; ++i) {
      // Every fifth run starts within 32 blocks of the top so that runs wrap past the end of
      // memory.
      const uint32_t bp = (i % 5 == 0) ? 0x3FFF - (rng() & 31) : rng() & 0x3FFF;
      const uint32_t bw = rng() % 12;
      // Even runs start 0 to 3 pixels past a multiple of 64; odd runs start anywhere up to 2047,
      // so x + k can pass 2047 and both paths must treat that alike.
      const uint32_t x = (i & 1) ? rng() & 2047 : (rng() & 7) * 64 + (rng() & 3);
      const uint32_t y = rng() & 1023;
      // Every seventh run is empty and must change nothing.
      const uint32_t n = (i % 7 == 0) ? 0 : rng() % vals.size();
      for (auto& v : vals) v = rng();
      a.WriteRun(bp, bw, x, y, m.psm, vals.data(), n);
      for (uint32_t k = 0; k < n; ++k) b.Write(bp, bw, x + k, y, m.psm, vals[k]);
      // The whole image is compared after each run, so a stray write anywhere is caught.
      ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size()), 0)
          << "psm " << m.psm << " run " << i << " bp " << bp << " x " << x << " n " << n;
    }
  }
}

// Pages of the image that are resident.
size_t Resident(const Memory& m) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in(kMemorySize / page);
  // mincore gives one byte per system page, whose low bit means resident; on failure all-ones is
  // returned so the expectations below fail.
  if (mincore(const_cast<uint8_t*>(m.data()), kMemorySize, in.data()) != 0) return ~size_t{0};
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// A new image costs no resident memory until written (art keeps hundreds of mostly empty
// snapshot images), reads zero, and copies are deep.
TEST(GsMemory, NewImagesAreZeroAndUntouchedCopiesDeep) {
  Memory a;
  EXPECT_EQ(Resident(a), 0u);
  a.data()[kMemorySize / 2] = 7;
  // Touching one byte must make exactly one page resident.
  EXPECT_EQ(Resident(a), 1u);

  Memory b(a);
  EXPECT_EQ(b.data()[kMemorySize / 2], 7);
  b.data()[0] = 9;
  // Writing the copy leaves the source unchanged, so the copy holds its own bytes.
  EXPECT_EQ(a.data()[0], 0);
  Memory c;
  c = b;
  EXPECT_EQ(std::memcmp(c.data(), b.data(), kMemorySize), 0);
  EXPECT_EQ(a.data()[kMemorySize / 2], 7);
  const Memory z;
  // Sampled every 1021 bytes across the whole image.
  for (uint32_t i = 0; i < kMemorySize; i += 1021) ASSERT_EQ(z.data()[i], 0) << i;
}

TEST(GsTab, TablesHoldPageAddresses) {
  // t[0] is the table's row count: 0 for PSM 19 and 20, 64 for 2, 32 for 0.
  EXPECT_EQ(qvngs::Tab(19)[0], 0u);
  EXPECT_EQ(qvngs::Tab(20)[0], 0u);
  EXPECT_EQ(qvngs::Tab(2)[0], 64u);
  EXPECT_EQ(qvngs::Tab(0)[0], 32u);
  // PSM 64 gets the same table pointer as PSM 0.
  EXPECT_EQ(qvngs::Tab(64), qvngs::Tab(0));
  for (uint32_t psm : {0u, 1u, 2u, 10u, 48u, 49u, 50u, 58u}) {
    const uint32_t* t = qvngs::Tab(psm);
    for (uint32_t y = 0; y < t[0]; ++y) {
      for (uint32_t x = 0; x < 64; ++x) {
        uint32_t nib;
        // Rows of 64 entries follow t[0]: entry 1 + x + 64y is the byte address of (x, y) with bp
        // 0 and bw 1.
        ASSERT_EQ(t[1 + x + 64 * y], Memory::AddressReference(0, 1, x, y, psm, &nib)) << psm;
      }
    }
  }
}

}  // namespace

// The GS's 4 MiB local memory and its address arrangement for every pixel storage mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ps2host::gs {

// Storage modes (GS numbering).
enum : uint32_t {
  PSMCT32 = 0, PSMCT24 = 1, PSMCT16 = 2, PSMCT16S = 10, PSMT8 = 19, PSMT4 = 20,
  PSMT8H = 27, PSMT4HL = 36, PSMT4HH = 44, PSMZ32 = 48, PSMZ24 = 49, PSMZ16 = 50, PSMZ16S = 58,
};

constexpr uint32_t kMemorySize = 0x400000;  // 4 MiB
constexpr uint32_t kMemoryMask = kMemorySize - 1;
constexpr uint32_t kPageSize = 8192;  // a page: 32 blocks of 256 bytes; 512 pages in all

// Little-endian values at byte address a of a memory image (a already masked and aligned).
inline uint32_t Load32(const uint8_t* m, uint32_t a) {
  uint32_t v;
  std::memcpy(&v, m + a, 4);
  return v;
}
inline uint32_t Load16(const uint8_t* m, uint32_t a) {
  uint16_t v;
  std::memcpy(&v, m + a, 2);
  return v;
}
inline void Store32(uint8_t* m, uint32_t a, uint32_t v) { std::memcpy(m + a, &v, 4); }
inline void Store16(uint8_t* m, uint32_t a, uint32_t v) {
  const uint16_t h = static_cast<uint16_t>(v);
  std::memcpy(m + a, &h, 2);
}

// The image is its own anonymous mapping between two inaccessible guard pages: a new one
// reads zero without a page of it resident (a snapshot that fills 256 KiB of it costs
// 256 KiB, not 4 MiB), and an access past either end faults instead of reading a neighbour.
class Memory {
 public:
  Memory();
  ~Memory();
  Memory(const Memory& other);
  Memory& operator=(const Memory& other);

  // Arithmetic definition of the arrangement. Returns the byte address (masked into 4 MiB)
  // and always stores the nibble select (1 = high nibble of the byte, PSMT4 only; else 0).
  static uint32_t AddressReference(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t psm,
                                   uint32_t* nibble);
  // Table-driven form; equal to AddressReference for every input. nibble must be valid.
  static uint32_t Address(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t psm,
                          uint32_t* nibble);

  // Stores one pixel (only the bits the mode uses); other bits of the touched bytes stay.
  void Write(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t psm, uint32_t value);
  // n consecutive pixels of row y from column x; equal to n calls of Write.
  void WriteRun(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t psm,
                const uint32_t* values, uint32_t n);
  // Reads one pixel value as Write would store it (only the bits the mode uses).
  uint32_t Read(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t psm) const;

  // The page arrangement behind Address for readers that walk whole rows: page size in
  // pixels and, row-major, each pixel's byte offset inside its page (PSMT4: nibble offset,
  // byte * 2 + 1 for the high nibble). Pixel (x, y) of a buffer lies in page
  // x / width + (y / height) * max(wide ? bw / 2 : bw, 1), whose first byte is
  // (page * 32 + bp) * 256; mask the sum with kMemoryMask. Null for modes without a table.
  struct PageLayout {
    uint32_t width;
    uint32_t height;
    bool wide;
    const uint16_t* offsets;
  };
  static const PageLayout* Layout(uint32_t psm);

  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }
  static constexpr size_t size() { return kMemorySize; }

 private:
  uint8_t* bytes_;
};

}  // namespace ps2host::gs

namespace qvngs {
// Per-mode table of 4097 words: word 0 the page height in rows (0 where no table), word
// 1 + x + 64*y the byte address of pixel (x, y) of a buffer at base block 0, width 1.
const uint32_t* Tab(uint32_t psm);
}  // namespace qvngs

// Builds GIF byte streams for tests: tags, raw qwords, A+D writes and image uploads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "gsmem/gif.h"
#include "gsmem/gs_memory.h"

namespace gsmem_test {

struct Stream {
  std::vector<uint8_t> b;
  void Tag(uint32_t nloop, uint32_t flg, uint32_t nreg, uint64_t regs, bool pre = false, bool eop = false,
           uint32_t prim = 0) {
    b.resize(b.size() + 16);
    qvngif::EncodeTag(&b[b.size() - 16], nloop, eop, pre, prim, flg, nreg, regs);
  }
  void Q(uint64_t lo, uint64_t hi) {
    b.resize(b.size() + 16);
    std::memcpy(&b[b.size() - 16], &lo, 8);
    std::memcpy(&b[b.size() - 8], &hi, 8);
  }
  // One PACKED A+D tag with the given (address, value) writes.
  void AD(std::initializer_list<std::pair<uint32_t, uint64_t>> writes) {
    Tag(static_cast<uint32_t>(writes.size()), qvngif::kPacked, 1, qvngif::kDescAD);
    for (auto [a, v] : writes) Q(v, a);
  }
  // Sets up a host-to-local transfer of a w x h rectangle.
  void StartUpload(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                   uint32_t xdir = 0) {
    AD({{0x50, uint64_t{bp} << 32 | uint64_t{bw} << 48 | uint64_t{psm} << 56},
        {0x51, uint64_t{x} << 32 | uint64_t{y} << 48},
        {0x52, uint64_t{w} | uint64_t{h} << 32},
        {0x53, xdir}});
  }
  // IMAGE tags carrying the bytes (padded to whole qwords), at most max_nloop qwords a tag.
  void Image(const std::vector<uint8_t>& bytes, uint32_t max_nloop = 0x7FFF) {
    std::vector<uint8_t> d = bytes;
    d.resize((d.size() + 15) / 16 * 16, 0);
    size_t q = 0, n = d.size() / 16;
    while (q < n) {
      const uint32_t k = static_cast<uint32_t>(std::min<size_t>(n - q, max_nloop));
      Tag(k, qvngif::kImage, 1, 0);
      b.insert(b.end(), d.begin() + q * 16, d.begin() + (q + k) * 16);
      q += k;
    }
  }
  size_t qwords() const { return b.size() / 16; }
};

// Packs pixel values the way the GS takes them from a host-to-local transfer.
inline std::vector<uint8_t> PackPixels(uint32_t psm, const std::vector<uint32_t>& v) {
  using namespace ps2host::gs;
  std::vector<uint8_t> out;
  switch (psm) {
    case PSMCT32: case PSMZ32:
      for (uint32_t p : v) for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(p >> (8 * k)));
      break;
    case PSMCT24: case PSMZ24:
      for (uint32_t p : v) for (int k = 0; k < 3; ++k) out.push_back(static_cast<uint8_t>(p >> (8 * k)));
      break;
    case PSMT8: case PSMT8H:
      for (uint32_t p : v) out.push_back(static_cast<uint8_t>(p));
      break;
    case PSMT4: case PSMT4HL: case PSMT4HH:
      for (size_t i = 0; i < v.size(); i += 2)
        out.push_back(static_cast<uint8_t>((v[i] & 15) | (i + 1 < v.size() ? (v[i + 1] & 15) << 4 : 0)));
      break;
    default:
      for (uint32_t p : v) for (int k = 0; k < 2; ++k) out.push_back(static_cast<uint8_t>(p >> (8 * k)));
      break;
  }
  return out;
}

}  // namespace gsmem_test

// GS memory addressing and row writes, each next to a memcpy of the same byte count.
// QVN_BENCH_LIBS: qvn_gsmem
#include <benchmark/benchmark.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "gsmem/gs_memory.h"

using namespace ps2host::gs;

namespace {

constexpr uint32_t kW = 640, kH = 448;

// Stored size of a pixel run: 4, 2 or 1 byte per pixel, and half a byte for PSMT4 or any other
// mode. Example: 640 * 448 = 286720 pixels gives 1146880 bytes for PSMCT32 and 143360 for PSMT4.
uint32_t StoredBytes(uint32_t psm, uint32_t pixels) {
  switch (psm) {
    case PSMCT32: return pixels * 4;
    case PSMCT16: return pixels * 2;
    case PSMT8: return pixels;
    default: return pixels / 2;
  }
}

void BM_Address(benchmark::State& state) {
  const uint32_t psm = static_cast<uint32_t>(state.range(0));
  uint32_t sum = 0;
  for (auto _ : state) {
    // Only the first 64 rows are addressed, so items are counted as 64 * kW per iteration.
    for (uint32_t y = 0; y < 64; ++y) {
      for (uint32_t x = 0; x < kW; ++x) {
        uint32_t nib;
        // The addresses are summed so the calls stay live; the nibble output is discarded.
        sum += Memory::Address(0x100, 10, x, y, psm, &nib);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 64 * kW);
}
BENCHMARK(BM_Address)->Arg(PSMCT32)->Arg(PSMCT16)->Arg(PSMT8)->Arg(PSMT4);

void BM_WriteRun(benchmark::State& state) {
  const uint32_t psm = static_cast<uint32_t>(state.range(0));
  Memory mem;
  std::vector<uint32_t> row(kW);
  // Each byte of an entry repeats the low byte of i, for example 0x03030303 for i = 3.
  for (uint32_t i = 0; i < kW; ++i) row[i] = i * 0x01010101u;
  for (auto _ : state) {
    // Each iteration writes all kH rows of kW pixels from the same source row.
    for (uint32_t y = 0; y < kH; ++y) mem.WriteRun(0x100, 10, 0, y, psm, row.data(), kW);
    benchmark::ClobberMemory();
  }
  // Bytes are counted at their stored size, so the rate compares directly with BM_Memcpy for the
  // same mode.
  state.SetBytesProcessed(state.iterations() * StoredBytes(psm, kW * kH));
}
BENCHMARK(BM_WriteRun)->Arg(PSMCT32)->Arg(PSMCT16)->Arg(PSMT8)->Arg(PSMT4);

// memcpy of the bytes the same WriteRun stores.
void BM_Memcpy(benchmark::State& state) {
  // Takes the same mode arguments as BM_WriteRun so that each copy moves exactly the bytes that
  // mode stores.
  const uint32_t bytes = StoredBytes(static_cast<uint32_t>(state.range(0)), kW * kH);
  std::vector<uint8_t> src(bytes, 1), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_Memcpy)->Arg(PSMCT32)->Arg(PSMCT16)->Arg(PSMT8)->Arg(PSMT4);

// A 512 x 448 frame read through the page address table, as the frame readers do.
template <uint32_t psm>
void BM_TabRead(benchmark::State& state) {
  using Pixel = std::conditional_t<psm == PSMCT16, uint16_t, uint32_t>;
  // 4 bytes are read per pixel for PSMCT32 and 2 for PSMCT16; this also sets the byte count
  // reported.
  constexpr uint32_t bpp = sizeof(Pixel);
  Memory mem;
  std::vector<uint32_t> out(512 * 448);
  const uint32_t* tab = qvngs::Tab(psm);
  // tab[0] is the row period of the table, and h rows of 64 offsets follow it. bw 8 is 512 / 64
  // columns of 8192-byte blocks.
  const uint32_t h = tab[0], bw = 8, fbp = 0x40;
  const uint8_t* m = mem.data();
  for (auto _ : state) {
    for (uint32_t y = 0; y < 448; ++y) {
      // Picks the table row for y within its period; the block row advances every h lines.
      const uint32_t* row = tab + 1 + 64 * (y % h);
      for (uint32_t px = 0; px < 512; px += 64) {
        // Byte base of the 64-pixel column block. If h were 32, then y = 40 and px = 128 would
        // give (1 * 8 + 2) * 8192 + 0x40 * 256 = 98304.
        const uint32_t base = ((y / h) * bw + px / 64) * 8192 + fbp * 256;
        uint32_t* o = &out[y * 512 + px];
        for (uint32_t x = 0; x < 64; ++x) {
          // The mask keeps base plus table offset inside memory.
          const uint32_t a = (base + row[x]) & kMemoryMask;
          Pixel v;
          // memcpy loads bpp bytes without an alignment requirement; a PSMCT16 value is
          // zero-extended into the 32-bit output.
          std::memcpy(&v, m + a, bpp);
          o[x] = v;
        }
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 512 * 448 * bpp);
}
BENCHMARK(BM_TabRead<PSMCT32>);
BENCHMARK(BM_TabRead<PSMCT16>);

void BM_MemcpyFrame(benchmark::State& state) {
  // The argument is bytes per pixel, 4 or 2, matching the PSMCT32 and PSMCT16 byte counts of
  // BM_TabRead.
  const uint32_t bytes = 512 * 448 * static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> src(bytes, 1), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_MemcpyFrame)->Arg(4)->Arg(2);

}  // namespace

BENCHMARK_MAIN();

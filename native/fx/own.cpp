// The ownership stream: the rewritten copy of the GIF stream that the parser builds for the
// ownership GS, its register-write packets and its hand-over. Until the ownership GS exists
// the stream is dropped at each hand-over; a test seam attaches a second GS fed on the
// calling thread.
#include <cstring>
#include <memory>

#include "native/fx/internal.h"
#include "platform/gs/gs_interface.h"
#include "prof/prof.h"

namespace qvnfx {

namespace {

constexpr uint32_t kMemBytes = 0x400000;
constexpr uint32_t kPageBytes = 8192;

ParallelGS::GSInterface* g_own = nullptr;

// The pending bytes; growth leaves new bytes uninitialised.
struct Buf {
  std::unique_ptr<uint8_t[]> p;
  size_t size = 0, cap = 0;
};
Buf g_obuf;
uint32_t g_obuf_path = 0;
std::vector<uint8_t>* g_tap = nullptr;

void Grow(size_t need) {
  size_t cap = g_obuf.size + need + 0x40000;
  if (cap < 2 * g_obuf.cap) cap = 2 * g_obuf.cap;
  std::unique_ptr<uint8_t[]> p(new uint8_t[cap]);
  if (g_obuf.size) std::memcpy(p.get(), g_obuf.p.get(), g_obuf.size);
  g_obuf.p = std::move(p);
  g_obuf.cap = cap;
}

}  // namespace

bool OwnOn() { return g_own != nullptr; }
bool OwnThread() { return false; }
bool OwnPending() { return g_obuf.size != 0; }
void OwnSetPath(uint32_t path) { g_obuf_path = path; }
uint32_t OwnPath() { return g_obuf_path; }

void OwnAppend(const uint8_t* bytes, size_t n) {
  if (g_obuf.cap - g_obuf.size < n) Grow(n);
  std::memcpy(g_obuf.p.get() + g_obuf.size, bytes, n);
  g_obuf.size += n;
}

void OwnAd(uint32_t reg, uint64_t value) {
  uint64_t q[4] = {0x1000000000008001ull, 0xE, value, reg};
  uint8_t b[32];
  std::memcpy(b, q, 32);
  OwnAppend(b, 32);
}

void OwnQueue() {}
void OwnSync() {}

void OwnFlush(uint32_t path) {
  qvnprof::Scope stage(3);
  if (!g_own) {
    g_obuf.size = 0;
    return;
  }
  if (!g_obuf.size) return;
  if (g_tap) g_tap->insert(g_tap->end(), g_obuf.p.get(), g_obuf.p.get() + g_obuf.size);
  g_own->gif_transfer(path, g_obuf.p.get(), g_obuf.size);
  g_obuf.size = 0;
}

void OwnVsync() {
  if (g_own) g_own->flush();
}

void OwnSnapshot(uint32_t count, uint32_t first, std::vector<uint8_t>& target) {
  if (!g_own) return;
  g_own->flush();
  target.resize(kMemBytes);
  uint32_t page = first & 511;
  while (count) {
    const uint32_t run = count < 512 - page ? count : 512 - page;
    const void* src = g_own->map_vram_read(size_t{page} * kPageBytes, size_t{run} * kPageBytes);
    if (src) std::memcpy(target.data() + size_t{page} * kPageBytes, src, size_t{run} * kPageBytes);
    count -= run;
    page = (page + run) & 511;
  }
}

void SeedOwn(const uint8_t* vram) {
  OwnSync();
  g_post.clear();
  if (!g_own || !vram) return;
  void* dst = g_own->map_vram_write(0, kMemBytes);
  if (dst) std::memcpy(dst, vram, kMemBytes);
  g_own->end_vram_write(0, kMemBytes);
}

void OwnReset() {
  g_own = nullptr;
  g_obuf.size = 0;
  g_obuf_path = 0;
  g_tap = nullptr;
}

void OwnAttachForTest(ParallelGS::GSInterface* gs) { g_own = gs; }
void OwnTapForTest(std::vector<uint8_t>* tap) { g_tap = tap; }

}  // namespace qvnfx

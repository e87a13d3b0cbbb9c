// Object picking over the composite: the outline pass around the game's selected and
// hovered objects, and the read-back of the object id under the pointer, handed to the
// pointer exchange a few vblanks later without waiting for the GPU.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/gpu.h"
#include "platform/vk/vulkan.h"

namespace qvnnative {

// Push constants of the outline pass.
struct OutlinePush {
  int32_t selected = 0;
  int32_t hovered = 0;
  int32_t radius = 2;  // max(scale, 2)
  uint32_t pad0 = 0;
  float sel_color[4] = {0.957f, 0.769f, 0.384f, 0.9f};
  float hov_color[4] = {0.463f, 0.839f, 1.0f, 0.85f};
  int32_t px = -1, py = -1;  // target pixel under the pointer, (-1, -1) when not over the picture
  uint32_t pad1 = 0, pad2 = 0;
  uint32_t mask[8] = {};  // bit k: id k + 1 may be hovered
};
static_assert(sizeof(OutlinePush) == 96);
static_assert(offsetof(OutlinePush, selected) == 0 && offsetof(OutlinePush, hovered) == 4);
static_assert(offsetof(OutlinePush, radius) == 8 && offsetof(OutlinePush, sel_color) == 16);
static_assert(offsetof(OutlinePush, hov_color) == 32 && offsetof(OutlinePush, px) == 48);
static_assert(offsetof(OutlinePush, py) == 52 && offsetof(OutlinePush, mask) == 64);

// The largest ring radius the pass draws (the internal scale goes to 8).
constexpr int kOutlineMaxRadius = 8;

// The pointer in game pixels -> the target pixel of the region at scale; false when it is
// not over the picture (x from -margin to width + margin, y from 0 to height).
bool PointerPixel(int x, int y, const Region& region, uint32_t scale, int32_t* px, int32_t* py);

// The pass on the CPU: ids (w x h), colour (w x h RGBA8 words, changed in place).
void CpuOutline(const uint16_t* ids, uint32_t w, uint32_t h, const OutlinePush& push, uint32_t* colour);
// Rounding of the ring offsets (nearest, halves away from zero), as the pass does it.
float RoundAway(float v);
// The ring's offsets for a radius: 24 directions, each at a third, two thirds and all of
// the radius.
struct RingStep {
  int32_t x[3], y[3];
};
void RingOffsets(int radius, RingStep out[24]);

// The outline's three programs (binding 0 the id image, 1 the colour as a read-write
// storage image, 2 the work list): find flags the 8 x 8 tiles holding an outlined id, list
// gathers the tiles a ring can reach, ring changes the pixels of those tiles alone.
struct OutlinePasses {
  Vulkan::Program* find = nullptr;
  Vulkan::Program* list = nullptr;
  Vulkan::Program* ring = nullptr;
  explicit operator bool() const { return find && list && ring; }
};
OutlinePasses OutlinePrograms(Vulkan::Device& device);
// Records the pass over colour (GENERAL) with the id image (SHADER_READ_ONLY), the same
// size. The work list is a buffer of the device's, reused by every pass.
void RecordOutline(Vulkan::CommandBuffer& cmd, const OutlinePasses& passes, const Vulkan::Image& ids,
                   const Vulkan::Image& colour, const OutlinePush& push);

// The read-back queue's rules apart from the GPU objects. R has `buffer` and `fence`; a
// fence that tests false is none yet.
//   AttachFence: the submission's fence goes to the newest read-back without one.
//   Collect: reports signalled read-backs oldest first (their buffers back to the pool);
//   stops at the first unsignalled one, dropping it (buffer released, not pooled: the GPU
//   may still write it) when more than 7 are outstanding.
constexpr size_t kPickMax = 8;
template <class R, class F>
void AttachFence(std::vector<R>& picks, const F& fence) {
  if (fence && !picks.empty() && !picks.back().fence) picks.back().fence = fence;
}
template <class R, class B, class Signalled, class Report>
void Collect(std::vector<R>& picks, std::vector<B>& pool, Signalled signalled, Report report) {
  while (!picks.empty()) {
    R& oldest = picks.front();
    if (oldest.fence && signalled(oldest)) {
      report(oldest);
      pool.push_back(std::move(oldest.buffer));
      picks.erase(picks.begin());
      continue;
    }
    if (picks.size() > kPickMax - 1) picks.erase(picks.begin());
    break;
  }
}

// Test seams: read-backs outstanding and buffers pooled; everything dropped.
size_t PicksOutstanding();
size_t PickPoolSize();
void PickResetForTest();

}  // namespace qvnnative

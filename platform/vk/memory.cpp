// Device memory: small images and buffers share large blocks (drivers limit the
// number of memory objects, some to 4096); large ones get their own.
#include <algorithm>

#include "platform/vk/internal.h"

using qvnvk::Log;
using qvnvk::ResultName;

namespace Vulkan {

namespace {

// Upper bound on a shared block, 64 MiB; the actual size also depends on the heap and max_alloc.
constexpr VkDeviceSize kBlockSize = 64ull << 20;

// Alignments of 0 or 1 leave v unchanged. Division makes it work for any alignment, not just
// powers of two: v=100, a=64 gives 128.
VkDeviceSize AlignUp(VkDeviceSize v, VkDeviceSize a) { return a > 1 ? (v + a - 1) / a * a : v; }

// Takes size bytes at alignment from the block's free ranges (first fit); false when none
// fits. The range taken may leave a piece before it and one after it.
bool Fit(MemoryBlock &b, VkDeviceSize size, VkDeviceSize align, VkDeviceSize *offset) {
  for (size_t i = 0; i < b.free.size(); ++i) {
    const VkDeviceSize off = b.free[i].first, len = b.free[i].second, at = AlignUp(off, align);
    // The range is too small once its start is aligned. Example: free {100, 200}, align 64, size
    // 50 gives at=128 and end 178 ≤ 300, so it fits with 28 bytes before and tail {178, 122}
    // after.
    if (at + size > off + len) continue;
    const bool before = at > off, after = at + size < off + len;
    const std::pair<VkDeviceSize, VkDeviceSize> tail{at + size, off + len - (at + size)};
    if (before && after) {
      b.free[i].second = at - off;
      // The tail goes right after range i, so the list stays sorted by offset; release relies on
      // that for its lower_bound.
      b.free.insert(b.free.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
    } else if (before) {
      b.free[i].second = at - off;
    } else if (after) {
      b.free[i] = tail;
    } else {
      // Exact fit: the whole range is used, so it leaves the list.
      b.free.erase(b.free.begin() + static_cast<std::ptrdiff_t>(i));
    }
    *offset = at;
    return true;
  }
  return false;
}

// A block is empty when a single free range spans all of it, which release produces by merging
// neighbours.
bool Empty(const MemoryBlock &b) { return b.free.size() == 1 && b.free[0].second == b.size; }

}  // namespace

VkDeviceMemory Device::Impl::allocate_object(uint32_t type, VkDeviceSize size, VkResult *r) {
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = size;
  ai.memoryTypeIndex = type;
  VkDeviceMemory m = VK_NULL_HANDLE;
  *r = vkAllocateMemory(dev, &ai, nullptr, &m);
  if (*r != VK_SUCCESS) return VK_NULL_HANDLE;
  // Counts memory objects only on success; on failure *r carries the Vulkan result to the caller.
  memory_objects.fetch_add(1);
  return m;
}

bool Device::Impl::allocate(const VkMemoryRequirements &req, VkMemoryPropertyFlags want,
                            VkMemoryPropertyFlags need, bool image, VkMemoryPropertyFlags *got,
                            const char *what, MemoryAllocation *out) {
  if (req.size > max_alloc) {
    Log("%s: %llu bytes exceed the device's largest allocation (%llu)", what,
        (unsigned long long)req.size, (unsigned long long)max_alloc);
    return false;
  }
  // The first candidate is chosen with both the wanted and the needed flags. The second, chosen
  // with only the needed flags, is a fallback; it is skipped when it is missing or the same type.
  const int first = memory_type(req.memoryTypeBits, want, need);
  if (first < 0) {
    Log("%s: no suitable memory type", what);
    return false;
  }
  const int candidates[2] = {first, memory_type(req.memoryTypeBits, need, need)};
  // Starts as out of device memory so the final log has a reason even when every candidate was
  // skipped because its heap was too small.
  VkResult r = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  for (int k = 0; k < 2; k++) {
    const int t = candidates[k];
    if (t < 0 || (k == 1 && t == first)) continue;
    const VkMemoryPropertyFlags flags = mem.memoryTypes[t].propertyFlags;
    const VkDeviceSize heap = mem.memoryHeaps[mem.memoryTypes[t].heapIndex].size;
    if (req.size > heap) continue;
    const bool host = (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
    // The block size is the heap size divided by 8, clamped to at least 1 MiB and at most 64 MiB,
    // then limited by max_alloc. A 256 MiB heap gives 32 MiB, a 4 GiB heap gives 64 MiB, and a 4
    // MiB heap gives 1 MiB.
    VkDeviceSize block_size = std::min(kBlockSize, std::max<VkDeviceSize>(heap / 8, 1u << 20));
    block_size = std::min(block_size, max_alloc);

    // Only resources up to a quarter of a block share one; with 64 MiB blocks that means up to 16
    // MiB. mem_mu is held even while a new block is allocated.
    if (req.size <= block_size / 4) {
      std::lock_guard<std::mutex> lock(mem_mu);
      for (auto &b : blocks) {
        VkDeviceSize off;
        // A block serves one memory type, and images and buffers never share one.
        if (b->type != uint32_t(t) || b->image != image || !Fit(*b, req.size, req.alignment, &off)) continue;
        *out = {b->memory, off, req.size, b.get(),
                b->mapped ? static_cast<uint8_t *>(b->mapped) + off : nullptr};
        *got = flags;
        return true;
      }
      VkDeviceMemory m = allocate_object(uint32_t(t), block_size, &r);
      if (m) {
        auto b = std::make_unique<MemoryBlock>();
        b->memory = m;
        b->size = block_size;
        b->type = uint32_t(t);
        b->image = image;
        // A failed map leaves the block unmapped; allocations from it still succeed, with a null
        // mapped pointer.
        if (host && vkMapMemory(dev, m, 0, VK_WHOLE_SIZE, 0, &b->mapped) != VK_SUCCESS) b->mapped = nullptr;
        b->free.reserve(32);
        b->free.push_back({0, block_size});
        VkDeviceSize off = 0;
        // The result is not checked because a fresh block always fits. Offset 0 is aligned for any
        // alignment, and the size is at most a quarter of the block, so off stays 0.
        Fit(*b, req.size, req.alignment, &off);
        *out = {m, off, req.size, b.get(), b->mapped ? static_cast<uint8_t *>(b->mapped) + off : nullptr};
        blocks.push_back(std::move(b));
        *got = flags;
        return true;
      }
      // No room for a new block: try a memory object of just this size.
    }
    // A dedicated object of exactly the requested size, with a null block. If it fails, the loop
    // moves on to the next candidate type.
    VkDeviceMemory m = allocate_object(uint32_t(t), req.size, &r);
    if (!m) continue;
    void *p = nullptr;
    if (host && vkMapMemory(dev, m, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS) p = nullptr;
    *out = {m, 0, req.size, nullptr, p};
    *got = flags;
    return true;
  }
  // Reached only after both candidates were skipped or failed; r holds the last allocation result.
  Log("%s: cannot allocate %llu bytes (%s)", what, (unsigned long long)req.size, ResultName(r));
  return false;
}

void Device::Impl::release(const MemoryAllocation &a) {
  // An allocation with null memory was never made and is ignored. A null block marks a dedicated
  // object, which is freed outright.
  if (!a.memory) return;
  if (!a.block) {
    vkFreeMemory(dev, a.memory, nullptr);
    memory_objects.fetch_sub(1);
    return;
  }
  std::lock_guard<std::mutex> lock(mem_mu);
  MemoryBlock *b = static_cast<MemoryBlock *>(a.block);
  const VkDeviceSize off = a.offset, len = a.size;
  // The first free range after this one; join it and the one before when they touch.
  auto next = std::lower_bound(b->free.begin(), b->free.end(), off,
                               [](const std::pair<VkDeviceSize, VkDeviceSize> &r, VkDeviceSize o) { return r.first < o; });
  // The previous range touches the freed one when it ends exactly at off; the next range touches
  // it when it starts at off+len.
  const bool join_prev = next != b->free.begin() && std::prev(next)->first + std::prev(next)->second == off;
  const bool join_next = next != b->free.end() && off + len == next->first;
  VkDeviceSize whole = 0;
  // Each of the four cases leaves the list sorted and non-overlapping; whole is the length of the
  // range that now contains the freed bytes.
  if (join_prev && join_next) {
    std::prev(next)->second += len + next->second;
    whole = std::prev(next)->second;
    b->free.erase(next);
  } else if (join_prev) {
    std::prev(next)->second += len;
    whole = std::prev(next)->second;
  } else if (join_next) {
    next->first = off;
    next->second += len;
    whole = next->second;
  } else {
    b->free.insert(next, {off, len});
    whole = len;
  }
  // The block is fully free only when the merged range covers its whole size.
  if (whole != b->size) return;
  // Empty: keep one empty block per kind for the next allocations, free others.
  for (auto &o : blocks) {
    // b is freed only when another empty block of the same type and kind exists; otherwise b
    // itself stays as the spare. vkFreeMemory also implicitly unmaps a mapped block.
    if (o.get() != b && o->type == b->type && o->image == b->image && Empty(*o)) {
      vkFreeMemory(dev, b->memory, nullptr);
      memory_objects.fetch_sub(1);
      // Erasing the owning pointer destroys the block, so b must not be used after this line; the
      // function returns at once.
      blocks.erase(std::find_if(blocks.begin(), blocks.end(), [b](auto &p) { return p.get() == b; }));
      return;
    }
  }
}

}  // namespace Vulkan

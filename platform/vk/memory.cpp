// Device memory: small images and buffers share large blocks (drivers limit the
// number of memory objects, some to 4096); large ones get their own.
#include <algorithm>

#include "platform/vk/internal.h"

using qvnvk::Log;
using qvnvk::ResultName;

namespace Vulkan {

namespace {

constexpr VkDeviceSize kBlockSize = 64ull << 20;

VkDeviceSize AlignUp(VkDeviceSize v, VkDeviceSize a) { return a > 1 ? (v + a - 1) / a * a : v; }

// Takes size bytes at alignment from the block's free ranges; false when none fits.
bool Fit(MemoryBlock &b, VkDeviceSize size, VkDeviceSize align, VkDeviceSize *offset) {
  for (auto it = b.free.begin(); it != b.free.end(); ++it) {
    const VkDeviceSize off = it->first, len = it->second, at = AlignUp(off, align);
    if (at + size > off + len) continue;
    b.free.erase(it);
    if (at > off) b.free[off] = at - off;
    if (at + size < off + len) b.free[at + size] = off + len - (at + size);
    *offset = at;
    return true;
  }
  return false;
}

}  // namespace

VkDeviceMemory Device::Impl::allocate_object(uint32_t type, VkDeviceSize size, VkResult *r) {
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = size;
  ai.memoryTypeIndex = type;
  VkDeviceMemory m = VK_NULL_HANDLE;
  *r = vkAllocateMemory(dev, &ai, nullptr, &m);
  if (*r != VK_SUCCESS) return VK_NULL_HANDLE;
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
  const int first = memory_type(req.memoryTypeBits, want, need);
  if (first < 0) {
    Log("%s: no suitable memory type", what);
    return false;
  }
  const int candidates[2] = {first, memory_type(req.memoryTypeBits, need, need)};
  VkResult r = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  for (int k = 0; k < 2; k++) {
    const int t = candidates[k];
    if (t < 0 || (k == 1 && t == first)) continue;
    const VkMemoryPropertyFlags flags = mem.memoryTypes[t].propertyFlags;
    const VkDeviceSize heap = mem.memoryHeaps[mem.memoryTypes[t].heapIndex].size;
    if (req.size > heap) continue;
    const bool host = (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
    VkDeviceSize block_size = std::min(kBlockSize, std::max<VkDeviceSize>(heap / 8, 1u << 20));
    block_size = std::min(block_size, max_alloc);

    if (req.size <= block_size / 4) {
      std::lock_guard<std::mutex> lock(mem_mu);
      for (auto &b : blocks) {
        VkDeviceSize off;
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
        if (host && vkMapMemory(dev, m, 0, VK_WHOLE_SIZE, 0, &b->mapped) != VK_SUCCESS) b->mapped = nullptr;
        b->free[0] = block_size;
        VkDeviceSize off = 0;
        Fit(*b, req.size, req.alignment, &off);
        *out = {m, off, req.size, b.get(), b->mapped ? static_cast<uint8_t *>(b->mapped) + off : nullptr};
        blocks.push_back(std::move(b));
        *got = flags;
        return true;
      }
      // No room for a new block: try a memory object of just this size.
    }
    VkDeviceMemory m = allocate_object(uint32_t(t), req.size, &r);
    if (!m) continue;
    void *p = nullptr;
    if (host && vkMapMemory(dev, m, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS) p = nullptr;
    *out = {m, 0, req.size, nullptr, p};
    *got = flags;
    return true;
  }
  Log("%s: cannot allocate %llu bytes (%s)", what, (unsigned long long)req.size, ResultName(r));
  return false;
}

void Device::Impl::release(const MemoryAllocation &a) {
  if (!a.memory) return;
  if (!a.block) {
    vkFreeMemory(dev, a.memory, nullptr);
    memory_objects.fetch_sub(1);
    return;
  }
  std::lock_guard<std::mutex> lock(mem_mu);
  MemoryBlock *b = static_cast<MemoryBlock *>(a.block);
  VkDeviceSize off = a.offset, len = a.size;
  auto next = b->free.lower_bound(off);
  if (next != b->free.end() && off + len == next->first) {
    len += next->second;
    next = b->free.erase(next);
  }
  if (next != b->free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == off) {
      off = prev->first;
      len += prev->second;
      b->free.erase(prev);
    }
  }
  b->free[off] = len;
  if (len != b->size) return;
  // Empty: keep one empty block per kind for the next allocations, free others.
  for (auto &o : blocks) {
    if (o.get() != b && o->type == b->type && o->image == b->image && o->free.size() == 1 &&
        o->free.begin()->second == o->size) {
      vkFreeMemory(dev, b->memory, nullptr);
      memory_objects.fetch_sub(1);
      blocks.erase(std::find_if(blocks.begin(), blocks.end(), [b](auto &p) { return p.get() == b; }));
      return;
    }
  }
}

}  // namespace Vulkan

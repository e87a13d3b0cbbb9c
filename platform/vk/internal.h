// Internals shared by the Vulkan layer's sources.
#pragma once

#include <cstdarg>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/vk/vulkan.h"

namespace qvnvk {

// One line to stderr with the layer's tag.
void Log(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *ResultName(VkResult r);

// 64-bit FNV-1 (multiply, then xor).
inline uint64_t Fnv1(const void *data, size_t size, uint64_t h = 0xcbf29ce484222325ull) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < size; i++) {
    h *= 0x100000001b3ull;
    h ^= p[i];
  }
  return h;
}

bool IsDepthFormat(VkFormat f);
bool HasStencil(VkFormat f);
uint32_t FormatBytes(VkFormat f);  // bytes per texel of the formats the layer knows, 0 else

}  // namespace qvnvk

namespace Vulkan {

struct DeviceLink {
  std::atomic<bool> alive{true};
};

// A memory object shared by small resources of one memory type; images and
// buffers never share a block (so buffer-image granularity never matters).
struct MemoryBlock {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  uint32_t type = 0;
  bool image = false;
  void *mapped = nullptr;
  // Free ranges (offset, size), sorted by offset and coalesced. A sorted array rather
  // than a tree: freeing and taking ranges allocates nothing once it has grown.
  std::vector<std::pair<VkDeviceSize, VkDeviceSize>> free;
};

// A block of host-visible memory handed out linearly to one command buffer.
struct TransientChunk {
  BufferHandle buffer;
  VkDeviceSize offset = 0;
};

// Per command buffer: its pool, descriptor pools and transient memory; recycled
// together once the submission has finished.
struct CommandResources {
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  std::vector<VkDescriptorPool> desc_pools;
  size_t desc_pool_used = 0;
  std::vector<TransientChunk> chunks;
};

struct Submission {
  FenceHandle fence;
  CommandResources res;
  std::vector<Handle<RefCounted>> refs;
};

struct FrameContext {
  std::vector<FenceHandle> fences;
};

// What a command buffer records besides the Vulkan commands.
struct CommandBuffer::Impl {
  CommandResources res;
  std::vector<Handle<RefCounted>> refs;
  bool touches_swapchain = false;
  bool submitted = false;
  struct Recording;
  std::unique_ptr<Recording> rec;
  Impl();
  ~Impl();
};

struct Device::Impl {
  Device *self = nullptr;
  std::shared_ptr<DeviceLink> link = std::make_shared<DeviceLink>();
  VkDevice dev = VK_NULL_HANDLE;
  VkPhysicalDevice gpu = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t family = 0;
  VkPhysicalDeviceProperties props{};
  VkPhysicalDeviceMemoryProperties mem{};
  VkPhysicalDeviceFeatures features{};
  VkDeviceSize max_alloc = 0;
  std::atomic<uint64_t> sets_allocated{0};
  bool timestamps = false;
  std::atomic<int64_t> live{0};  // images and buffers alive

  std::recursive_mutex mu;  // queue, pools, caches, frame contexts
  std::vector<Submission> inflight;  // oldest first; a short list, taken from the front
  std::vector<CommandResources> free_res;
  std::vector<BufferHandle> free_chunks;
  std::vector<VkFence> free_fences;
  std::vector<FrameContext> frames;
  unsigned frame_index = 0;
  // Command buffers and fence holders whose last handle went, and the reference lists of
  // retired submissions, kept for reuse: steady-state frames allocate none of them.
  std::vector<CommandBuffer *> free_cmds;
  std::vector<FenceHolder *> free_fence_holders;
  std::vector<std::vector<Handle<RefCounted>>> free_refs;

  // Uploads recorded by create_image/create_buffer, submitted ahead of the next
  // submission.
  CommandBufferHandle init_cmd;

  VkSampler samplers[static_cast<unsigned>(StockSampler::Count)] = {};

  std::unordered_map<uint64_t, std::unique_ptr<Shader>> shaders;
  std::unordered_map<uint64_t, std::unique_ptr<Program>> programs;
  std::unordered_map<std::string, VkDescriptorSetLayout> set_layouts;
  std::unordered_map<std::string, VkPipeline> pipelines;
  VkPipelineCache pcache = VK_NULL_HANDLE;
  bool pcache_from_blob = false;

  VkQueryPool query_pool = VK_NULL_HANDLE;
  std::vector<uint32_t> free_queries;

  // The WSI's current frame.
  Image *swapchain_image = nullptr;
  VkSemaphore acquire_sem = VK_NULL_HANDLE;
  VkSemaphore release_sem = VK_NULL_HANDLE;
  bool swapchain_consumed = true;

  bool init(Device *device, const Context &ctx);
  void shutdown();
  int memory_type(uint32_t bits, VkMemoryPropertyFlags want, VkMemoryPropertyFlags need);
  // Memory for one image or buffer: a range of a shared block for small ones, a
  // memory object of its own for large ones. false (logged) on failure.
  bool allocate(const VkMemoryRequirements &req, VkMemoryPropertyFlags want, VkMemoryPropertyFlags need,
                bool image, VkMemoryPropertyFlags *got, const char *what, MemoryAllocation *out);
  void release(const MemoryAllocation &a);
  VkDeviceMemory allocate_object(uint32_t type, VkDeviceSize size, VkResult *r);
  std::mutex mem_mu;
  std::vector<std::unique_ptr<MemoryBlock>> blocks;
  std::atomic<int64_t> memory_objects{0};
  // Large images whose last reference went, oldest first, each with the number of frame
  // contexts begun when it came in. The lock is the innermost: images leaving the cache
  // are destroyed after it is given up.
  struct KeptImage {
    Image *image;
    uint64_t since;
  };
  std::mutex kept_mu;
  std::vector<KeptImage> kept;
  VkDeviceSize kept_bytes = 0;
  VkDeviceSize kept_budget = VkDeviceSize(1) << 30;
  uint64_t frame_contexts_begun = 0;
  bool keeping = true;  // false from shutdown on
  std::atomic<uint64_t> images_recycled{0};
  // Takes the image into the cache; false when it is not kept (to be destroyed).
  bool keep_image(Image *image);
  // A kept image made with the same Vulkan create info, taken out of the cache; or null.
  Image *take_image(VkFormat format, uint32_t width, uint32_t height, uint32_t levels, VkImageUsageFlags usage);
  // Destroys the kept images unused for too many frame contexts, or all of them.
  void trim_kept(bool all);
  bool take_resources(CommandResources &out);
  void recycle_resources(CommandResources &res);
  // Transient host memory: returns false when none can be had.
  bool transient(CommandResources &res, VkDeviceSize size, VkDeviceSize align, Buffer **buffer,
                 VkDeviceSize *offset, void **ptr);
  VkDescriptorSet allocate_set(CommandResources &res, VkDescriptorSetLayout layout);
  VkFence take_fence();
  void give_fence(VkFence f);
  void retire(bool wait_all);
  void submit_locked(CommandBufferHandle &cmd, Fence *fence);
  CommandBuffer *get_init_cmd();
  bool build_layout(Program &p, Shader *const *stages, unsigned count);
  VkDescriptorSetLayout set_layout(const DescriptorSetLayout &l, VkShaderStageFlags stages);
  VkPipeline graphics_pipeline(const std::string &key, const void *state);
  uint32_t take_query();
  void give_query(uint32_t q);
};

// Adds bytes written into host-visible memory to Device::host_write_bytes.
void CountHostWrite(VkDeviceSize bytes);

}  // namespace Vulkan

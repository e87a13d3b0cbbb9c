// Device: submission, frame contexts, memory, buffers, images, fences, timestamps,
// shaders and programs, pipeline cache.
#include <algorithm>
#include <cstring>

#include "platform/vk/internal.h"

using qvnvk::Log;
using qvnvk::ResultName;

namespace {

// Size of each pooled transient upload buffer (4 MiB). A request larger than this gets a buffer of
// its own size, and that buffer is never returned to the pool.
constexpr VkDeviceSize kChunkSize = 4u << 20;
// Cap on chunks that recycle_resources keeps in free_chunks; chunks beyond it are dropped when
// their command buffer's resources are recycled.
constexpr size_t kMaxFreeChunks = 16;
// Number of timestamp queries in the single pool; take_query returns UINT32_MAX once all of them
// are handed out.
constexpr uint32_t kQueryCount = 1024;
constexpr size_t kListRoom = 256;  // initial room of the device's free and in-flight lists
constexpr size_t kRefRoom = 64;   // initial room of a command buffer's reference list
constexpr uint64_t kKeptFrames = 8;  // frame contexts a kept image waits to be taken again

// Memory property preference for a buffer domain. memory_type first looks for a type with all of
// want, and only falls back to a type with all of need when none has want.
struct DomainFlags {
  VkMemoryPropertyFlags want, need;
};

// Maps a buffer domain to its want/need pair. For example, CachedHost first seeks host-visible,
// cached and coherent memory; failing that it takes any host-visible type, so the result may be
// non-coherent and need flushes. The trailing return covers values outside the enum.
DomainFlags FlagsOf(Vulkan::BufferDomain d) {
  using Vulkan::BufferDomain;
  const VkMemoryPropertyFlags dl = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  const VkMemoryPropertyFlags hv = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  const VkMemoryPropertyFlags hc = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  const VkMemoryPropertyFlags ca = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  switch (d) {
    case BufferDomain::Device: return {dl, 0};
    case BufferDomain::LinkedDeviceHost: return {dl | hv | hc, hv | hc};
    case BufferDomain::LinkedDeviceHostPreferDevice: return {dl | hv | hc, dl};
    case BufferDomain::Host: return {hv | hc, hv | hc};
    case BufferDomain::CachedHost: return {hv | ca | hc, hv};
  }
  return {dl, 0};
}

// Execution model of the SPIR-V module's first entry point.
bool StageOf(const uint32_t *code, size_t size, VkShaderStageFlagBits *stage) {
  // A module must be a whole number of 32-bit words with the magic word first and a five-word
  // header, hence the 20-byte minimum and the scan from word 5.
  if (!code || size < 20 || size % 4 || code[0] != 0x07230203u) return false;
  size_t n = size / 4;
  for (size_t i = 5; i < n;) {
    // Each instruction's first word packs the opcode in its low half and its word count in its
    // high half.
    uint32_t op = code[i] & 0xFFFF, wc = code[i] >> 16;
    // A zero count would loop forever and an overlong one would read past the module, so both end
    // the scan as malformed.
    if (wc == 0 || i + wc > n) return false;
    if (op == 15 && wc >= 2) {  // OpEntryPoint
      // Only the first entry point decides the stage. Any other execution model rejects the module
      // rather than searching further.
      switch (code[i + 1]) {
        case 0: *stage = VK_SHADER_STAGE_VERTEX_BIT; return true;
        case 4: *stage = VK_SHADER_STAGE_FRAGMENT_BIT; return true;
        case 5: *stage = VK_SHADER_STAGE_COMPUTE_BIT; return true;
        default: return false;
      }
    }
    i += wc;
  }
  return false;
}

// True when the set declares any binding of any of the four types; build_layout uses it to choose
// the stages and the number of sets.
bool SetUsed(const Vulkan::DescriptorSetLayout &l) {
  return l.sampled_image_mask | l.storage_image_mask | l.uniform_buffer_mask | l.storage_buffer_mask;
}

}  // namespace

namespace Vulkan {

// ---------------------------------------------------------------------------
// Counted objects.

Buffer::~Buffer() {
  // After shutdown the device's Vulkan objects and memory blocks are gone, so an outliving buffer
  // only frees its C++ object.
  if (!link_ || !link_->alive) return;
  VkDevice dev = device_->get_device();
  if (buffer_) vkDestroyBuffer(dev, buffer_, nullptr);
  device_->impl()->release(alloc_);
  device_->impl()->live.fetch_sub(1);
}

Image::~Image() {
  if (!link_ || !link_->alive) return;
  VkDevice dev = device_->get_device();
  if (view_) vkDestroyImageView(dev, view_, nullptr);
  // Swapchain images own neither the VkImage nor its memory and are not counted in live. An image
  // with cached_ set had live decremented when keep_image parked it.
  if (!swapchain_) {
    if (image_) vkDestroyImage(dev, image_, nullptr);
    device_->impl()->release(alloc_);
    if (!cached_) device_->impl()->live.fetch_sub(1);
  }
}

// Runs when the last reference goes. Only a device-owned image with a view-independent VkImage,
// memory and no block in its allocation is offered to keep_image; if keep_image refuses (shutdown
// begun or over budget), the image is deleted.
void Image::last_release() {
  // Every submission that used the image has finished (they hold references until their
  // fence signalled), so it can serve as a new image at once.
  if (!swapchain_ && link_ && link_->alive && image_ && alloc_.memory && !alloc_.block &&
      device_->impl()->keep_image(this))
    return;
  delete this;
}

// Depth formats report depth plus stencil when the format has stencil; every other format is
// treated as colour.
VkImageAspectFlags Image::get_aspect() const {
  if (qvnvk::IsDepthFormat(info_.format))
    return VK_IMAGE_ASPECT_DEPTH_BIT |
           (qvnvk::HasStencil(info_.format) ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
  return VK_IMAGE_ASPECT_COLOR_BIT;
}

// Sampled-only image whose requested layout makes create_image record a transition to shader-read
// on the init command buffer.
ImageCreateInfo ImageCreateInfo::immutable_2d_image(uint32_t w, uint32_t h, VkFormat fmt) {
  ImageCreateInfo i;
  i.width = w;
  i.height = h;
  i.format = fmt;
  i.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
  i.initial_layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  return i;
}

// Attachment usage follows the format kind, and the transfer bits allow copies both ways. The
// undefined layout lets create_image hand out a recycled image.
ImageCreateInfo ImageCreateInfo::render_target(uint32_t w, uint32_t h, VkFormat fmt) {
  ImageCreateInfo i;
  i.width = w;
  i.height = h;
  i.format = fmt;
  i.usage = (qvnvk::IsDepthFormat(fmt) ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                       : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) |
            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
            VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  i.initial_layout = VK_IMAGE_LAYOUT_UNDEFINED;
  return i;
}

// Runs only for holders actually deleted. last_release clears fence_ before pooling a holder, so a
// pooled holder deleted in shutdown does not return its fence a second time.
FenceHolder::~FenceHolder() {
  if (fence_ && link_ && link_->alive) device_->impl()->give_fence(fence_);
}

// While the device lives, the holder is not deleted but returns its fence, resets, and waits in
// free_fence_holders for submit_locked to take it again.
void FenceHolder::last_release() {
  if (!link_ || !link_->alive) {
    delete this;
    return;
  }
  Device::Impl *d = device_->impl();
  if (fence_) d->give_fence(fence_);
  fence_ = VK_NULL_HANDLE;
  signalled_ = false;
  std::lock_guard<std::recursive_mutex> lock(d->mu);
  d->free_fence_holders.push_back(this);
}

namespace {
// Process-wide statistics shared by every device; relaxed ordering suffices because nothing else
// is ordered by them.
std::atomic<uint64_t> g_blocking_waits{0};
std::atomic<uint64_t> g_host_write_bytes{0};
}  // namespace

void CountHostWrite(VkDeviceSize bytes) { g_host_write_bytes.fetch_add(bytes, std::memory_order_relaxed); }
uint64_t Device::host_write_bytes() { return g_host_write_bytes.load(std::memory_order_relaxed); }

uint64_t FenceHolder::blocking_waits() { return g_blocking_waits.load(std::memory_order_relaxed); }

// Counts each call that may block. If the wait fails, signalled_ stays false, so a later wait
// tries again.
void FenceHolder::wait() {
  if (signalled_) return;
  g_blocking_waits.fetch_add(1, std::memory_order_relaxed);
  if (vkWaitForFences(device_->get_device(), 1, &fence_, VK_TRUE, UINT64_MAX) == VK_SUCCESS)
    signalled_ = true;
}

// A zero timeout polls with vkGetFenceStatus and is not counted as a blocking wait. Once
// signalled, the answer is cached and the fence is not queried again.
bool FenceHolder::wait_timeout(uint64_t timeout_ns) {
  if (signalled_) return true;
  if (timeout_ns != 0) g_blocking_waits.fetch_add(1, std::memory_order_relaxed);
  VkResult r = timeout_ns == 0 ? vkGetFenceStatus(device_->get_device(), fence_)
                               : vkWaitForFences(device_->get_device(), 1, &fence_, VK_TRUE, timeout_ns);
  if (r == VK_SUCCESS) signalled_ = true;
  return signalled_;
}

TimestampHolder::~TimestampHolder() {
  if (valid_ && link_ && link_->alive) device_->impl()->give_query(index_);
}

// Without the wait flag, vkGetQueryPoolResults reports not-ready until the timestamp is written,
// so this only polls. The first successful value is cached in ticks_.
bool TimestampHolder::is_signalled() {
  if (done_) return true;
  if (!valid_) return false;
  Device::Impl *d = device_->impl();
  uint64_t v = 0;
  if (vkGetQueryPoolResults(d->dev, d->query_pool, index_, 1, sizeof v, &v, sizeof v,
                            VK_QUERY_RESULT_64_BIT) == VK_SUCCESS) {
    ticks_ = v;
    done_ = true;
  }
  return done_;
}

// Returns 0 while the result is unavailable or when the holder got no query.
uint64_t TimestampHolder::get_ticks() { return is_signalled() ? ticks_ : 0; }

// ---------------------------------------------------------------------------
// Device::Impl.

bool Device::Impl::init(Device *device, const Context &ctx) {
  self = device;
  dev = ctx.get_device();
  gpu = ctx.get_gpu();
  queue = ctx.get_queue();
  family = ctx.get_queue_family();
  props = ctx.get_gpu_props();
  mem = ctx.get_mem_props();
  features = ctx.get_enabled_features();
  // With no VkDevice in the context, init stops here and dev stays null; every Device entry point
  // checks that before using Vulkan.
  if (!dev) return false;
  // The largest allocation comes from the maintenance3 properties chained into properties2. A zero
  // value falls back to 2 GiB, and create_buffer rejects anything larger.
  VkPhysicalDeviceMaintenance3Properties m3{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES};
  VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  p2.pNext = &m3;
  vkGetPhysicalDeviceProperties2(gpu, &p2);
  max_alloc = m3.maxMemoryAllocationSize ? m3.maxMemoryAllocationSize : (VkDeviceSize(1) << 31);

  // One sampler per stock kind, indexed by enum value. The linear kinds filter linearly and the
  // wrap kinds repeat; the others use nearest filtering and clamp. maxLod 0 limits sampling to the
  // base level.
  for (unsigned i = 0; i < unsigned(StockSampler::Count); i++) {
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    const bool linear = i == unsigned(StockSampler::LinearClamp) || i == unsigned(StockSampler::LinearWrap);
    const bool wrap = i == unsigned(StockSampler::NearestWrap) || i == unsigned(StockSampler::LinearWrap);
    si.magFilter = si.minFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW =
        wrap ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.maxLod = 0.0f;
    if (vkCreateSampler(dev, &si, nullptr, &samplers[i]) != VK_SUCCESS) {
      Log("vkCreateSampler failed");
      return false;
    }
  }
  // Timestamps are optional. Without a pool, timestamps stays false and get_timestamp_period_ns
  // reports 0.
  if (ctx.supports_timestamps()) {
    VkQueryPoolCreateInfo qi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = kQueryCount;
    if (vkCreateQueryPool(dev, &qi, nullptr, &query_pool) == VK_SUCCESS) {
      timestamps = true;
      // Pushed from highest to lowest, so take_query, which pops from the back, hands out index 0
      // first.
      for (uint32_t i = kQueryCount; i-- > 0;) free_queries.push_back(i);
    } else {
      query_pool = VK_NULL_HANDLE;
    }
  }
  // Two frame contexts until init_frame_contexts sets another count.
  frames.assign(2, FrameContext{});
  frame_index = 0;
  // Room for the usual number of submissions in flight and command buffers alive, so the
  // lists rarely grow once frames run.
  inflight.reserve(kListRoom);
  free_res.reserve(kListRoom);
  free_refs.reserve(kListRoom);
  free_cmds.reserve(kListRoom);
  free_fence_holders.reserve(kListRoom);
  free_fences.reserve(kListRoom);
  kept.reserve(kListRoom);
  return true;
}

// Order matters. Pending work is submitted and the GPU drained, then submissions are retired so
// their references drop. Kept images are deleted while the Vulkan objects still exist, and only
// then are the pools, caches and memory blocks destroyed.
void Device::Impl::shutdown() {
  if (!dev) return;
  {
    std::lock_guard<std::recursive_mutex> lock(mu);
    if (init_cmd) {
      // Moving it out leaves init_cmd empty, so submit_locked does not try to submit it again
      // ahead of itself.
      CommandBufferHandle c = std::move(init_cmd);
      submit_locked(c, nullptr);
    }
    vkDeviceWaitIdle(dev);
    retire(true);
    for (auto &f : frames) f.fences.clear();
  }
  {
    std::lock_guard<std::mutex> lock(kept_mu);
    // Stops keep_image from parking further images, so trim_kept(true) empties the list for good.
    keeping = false;
  }
  trim_kept(true);
  {
    std::lock_guard<std::recursive_mutex> lock(mu);
    // Pooled command buffers and fence holders are plain objects owned by these lists; the holders
    // gave their fences back in last_release.
    for (CommandBuffer *c : free_cmds) delete c;
    free_cmds.clear();
    for (FenceHolder *f : free_fence_holders) delete f;
    free_fence_holders.clear();
    free_refs.clear();
  }
  for (auto &r : free_res) {
    for (VkDescriptorPool p : r.desc_pools) vkDestroyDescriptorPool(dev, p, nullptr);
    vkDestroyCommandPool(dev, r.pool, nullptr);
  }
  free_res.clear();
  // Dropping the pooled chunk handles releases their buffers while the memory blocks they live in
  // still exist.
  free_chunks.clear();
  for (VkFence f : free_fences) vkDestroyFence(dev, f, nullptr);
  free_fences.clear();
  for (auto &p : pipelines) vkDestroyPipeline(dev, p.second, nullptr);
  pipelines.clear();
  for (auto &p : programs) {
    if (p.second->compute_pipeline_) vkDestroyPipeline(dev, p.second->compute_pipeline_, nullptr);
    vkDestroyPipelineLayout(dev, p.second->pipeline_layout_, nullptr);
  }
  programs.clear();
  for (auto &s : shaders) vkDestroyShaderModule(dev, s.second->module_, nullptr);
  shaders.clear();
  for (auto &l : set_layouts) vkDestroyDescriptorSetLayout(dev, l.second, nullptr);
  set_layouts.clear();
  for (VkSampler &s : samplers)
    if (s) vkDestroySampler(dev, s, nullptr), s = VK_NULL_HANDLE;
  if (pcache) vkDestroyPipelineCache(dev, pcache, nullptr);
  pcache = VK_NULL_HANDLE;
  if (query_pool) vkDestroyQueryPool(dev, query_pool, nullptr);
  query_pool = VK_NULL_HANDLE;
  {
    std::lock_guard<std::mutex> lock(mem_mu);
    // Blocks are freed after the buffers and images destroyed above; objects still alive past this
    // point are reported through live.
    for (auto &b : blocks) vkFreeMemory(dev, b->memory, nullptr);
    blocks.clear();
  }
  if (live.load() != 0) Log("%lld images or buffers outlive their device", (long long)live.load());
  // Handles released later see alive false, and their destructors skip every Vulkan call.
  link->alive = false;
  dev = VK_NULL_HANDLE;
}

// Two passes over the types allowed by bits, each taking the lowest matching index: first a type
// with all want flags, then one with all need flags. For example, want DEVICE_LOCAL|HOST_VISIBLE
// on a GPU without such a type falls through to need. Returns -1 when nothing qualifies.
int Device::Impl::memory_type(uint32_t bits, VkMemoryPropertyFlags want, VkMemoryPropertyFlags need) {
  for (uint32_t i = 0; i < mem.memoryTypeCount; i++)
    if ((bits & (1u << i)) && (mem.memoryTypes[i].propertyFlags & want) == want) return int(i);
  for (uint32_t i = 0; i < mem.memoryTypeCount; i++)
    if ((bits & (1u << i)) && (mem.memoryTypes[i].propertyFlags & need) == need) return int(i);
  return -1;
}

// Refused once shutdown has begun, or when the image alone exceeds the budget. A parked image
// leaves the live count and records the current frame counter so trim_kept can age it.
bool Device::Impl::keep_image(Image *image) {
  {
    std::lock_guard<std::mutex> lock(kept_mu);
    if (!keeping || image->alloc_.size > kept_budget) return false;
    image->cached_ = true;
    live.fetch_sub(1);
    kept.push_back({image, frame_contexts_begun});
    kept_bytes += image->alloc_.size;
  }
  // Called after kept_mu is released because trim_kept takes the same non-recursive mutex. The
  // image just added is newest and fits the budget alone, so trimming by budget keeps it.
  trim_kept(false);
  return true;
}

// Needs an exact match on format, size, mip count and usage. The image found rejoins live and is
// counted as recycled.
Image *Device::Impl::take_image(VkFormat format, uint32_t width, uint32_t height, uint32_t levels,
                                VkImageUsageFlags usage) {
  std::lock_guard<std::mutex> lock(kept_mu);
  // The newest first: the oldest are left to age out when fewer are wanted.
  for (size_t i = kept.size(); i-- > 0;) {
    Image *img = kept[i].image;
    const ImageCreateInfo &c = img->info_;
    if (c.format != format || c.width != width || c.height != height || c.levels != levels || c.usage != usage)
      continue;
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
    kept_bytes -= img->alloc_.size;
    img->cached_ = false;
    live.fetch_add(1);
    images_recycled.fetch_add(1, std::memory_order_relaxed);
    return img;
  }
  return nullptr;
}

// Collects images under kept_mu and deletes them after releasing it. Example: budget 64 MiB,
// kept_bytes 80 MiB, oldest image 20 MiB. That image goes and 60 MiB remains, so the loop stops,
// unless the next one is too old, e.g. since 10 with 19 contexts begun (19 - 10 = 9 > 8).
void Device::Impl::trim_kept(bool all) {
  std::vector<Image *> gone;
  {
    std::lock_guard<std::mutex> lock(kept_mu);
    // Oldest first, so both the images unused for too long and those over the budget
    // (the oldest) are a prefix of the list.
    size_t n = 0;
    while (n < kept.size() &&
           (all || kept_bytes > kept_budget || frame_contexts_begun - kept[n].since > kKeptFrames)) {
      kept_bytes -= kept[n].image->alloc_.size;
      gone.push_back(kept[n++].image);
    }
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Deleting runs Image::~Image, which destroys the view and image and releases memory; cached_ is
  // still set, so live is not decremented twice.
  for (Image *g : gone) delete g;
}

// Reuses a recycled set first. Otherwise it builds a transient command pool holding exactly one
// primary command buffer, which recycle_resources then resets as a whole.
bool Device::Impl::take_resources(CommandResources &out) {
  if (!free_res.empty()) {
    out = std::move(free_res.back());
    free_res.pop_back();
    return true;
  }
  VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pi.queueFamilyIndex = family;
  if (vkCreateCommandPool(dev, &pi, nullptr, &out.pool) != VK_SUCCESS) return false;
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = out.pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  if (vkAllocateCommandBuffers(dev, &ai, &out.cmd) != VK_SUCCESS) {
    vkDestroyCommandPool(dev, out.pool, nullptr);
    out.pool = VK_NULL_HANDLE;
    return false;
  }
  out.desc_pools.reserve(4);
  out.chunks.reserve(4);
  return true;
}

// Resetting the pool resets its one command buffer. Only the descriptor pools handed out since the
// last reset are reset, and every pool stays in desc_pools for reuse. Only full-size chunks go
// back to free_chunks, up to kMaxFreeChunks; the rest are released with their handles.
void Device::Impl::recycle_resources(CommandResources &res) {
  if (!res.pool) return;
  vkResetCommandPool(dev, res.pool, 0);
  for (size_t i = 0; i < res.desc_pool_used && i < res.desc_pools.size(); i++)
    vkResetDescriptorPool(dev, res.desc_pools[i], 0);
  res.desc_pool_used = 0;
  for (auto &c : res.chunks)
    if (free_chunks.size() < kMaxFreeChunks && c.buffer->get_size() == kChunkSize)
      free_chunks.push_back(std::move(c.buffer));
  res.chunks.clear();
  free_res.push_back(std::move(res));
  // Leaves the caller's object with a null pool, so a second call on it returns at once.
  res = CommandResources{};
}

// Bump allocation from the command buffer's newest chunk. Example: align 256, chunk offset 100,
// size 64. Then o = (100+255)/256*256 = 256, the chunk offset becomes 320, and the caller gets
// bytes 256..319 of the mapped buffer.
bool Device::Impl::transient(CommandResources &res, VkDeviceSize size, VkDeviceSize align,
                             Buffer **buffer, VkDeviceSize *offset, void **ptr) {
  // Raised to 16 and to both buffer-offset alignments of the device, so any slice can be bound as
  // a uniform or storage buffer.
  align = std::max<VkDeviceSize>({align, 16, props.limits.minUniformBufferOffsetAlignment,
                                  props.limits.minStorageBufferOffsetAlignment});
  // A zero-size request still reserves 4 bytes, so it gets its own offset.
  if (size == 0) size = 4;
  if (!res.chunks.empty()) {
    TransientChunk &c = res.chunks.back();
    VkDeviceSize o = (c.offset + align - 1) / align * align;
    if (o + size <= c.buffer->get_size()) {
      c.offset = o + size;
      *buffer = c.buffer.get();
      *offset = o;
      *ptr = static_cast<uint8_t *>(c.buffer->get_mapped()) + o;
      return true;
    }
  }
  BufferHandle b;
  // A pooled chunk is taken only when the request fits in 4 MiB; a larger request gets a new host
  // buffer sized to it.
  if (size <= kChunkSize && !free_chunks.empty()) {
    b = std::move(free_chunks.back());
    free_chunks.pop_back();
  } else {
    BufferCreateInfo bi;
    bi.domain = BufferDomain::Host;
    bi.size = std::max(size, kChunkSize);
    bi.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
               VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
               VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    b = self->create_buffer(bi);
    if (!b || !b->get_mapped()) return false;
  }
  // The new chunk starts with size bytes already used; any space left in the previous chunk is
  // abandoned.
  res.chunks.push_back(TransientChunk{b, size});
  *buffer = b.get();
  *offset = 0;
  *ptr = b->get_mapped();
  return true;
}

// Allocates from the current pool and moves on to the next on out-of-pool or fragmentation. Pools
// are created only past the end of desc_pools, so pools kept from earlier recordings are reused
// first. Any other error returns null.
VkDescriptorSet Device::Impl::allocate_set(CommandResources &res, VkDescriptorSetLayout layout) {
  // desc_pool_used counts the pools handed out since the last reset; the last of
  // them is the one being filled.
  while (true) {
    if (res.desc_pool_used == 0) res.desc_pool_used = 1;
    if (res.desc_pool_used > res.desc_pools.size()) {
      // Each new pool holds up to 256 sets and the per-type counts below, covering the four
      // descriptor types that set_layout produces.
      VkDescriptorPoolSize sizes[] = {
          {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1024},
          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 512},
          {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 512},
          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 512},
      };
      VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
      pi.maxSets = 256;
      pi.poolSizeCount = 4;
      pi.pPoolSizes = sizes;
      VkDescriptorPool p = VK_NULL_HANDLE;
      if (vkCreateDescriptorPool(dev, &pi, nullptr, &p) != VK_SUCCESS) {
        Log("vkCreateDescriptorPool failed");
        return VK_NULL_HANDLE;
      }
      res.desc_pools.push_back(p);
    }
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = res.desc_pools[res.desc_pool_used - 1];
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkResult r = vkAllocateDescriptorSets(dev, &ai, &set);
    if (r == VK_SUCCESS) {
      sets_allocated.fetch_add(1, std::memory_order_relaxed);
      return set;
    }
    if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) {
      Log("vkAllocateDescriptorSets: %s", ResultName(r));
      return VK_NULL_HANDLE;
    }
    // Caps growth at 4096 pools per command buffer; reaching the cap fails like the other errors.
    if (res.desc_pools.size() >= 4096) {
      Log("too many descriptor sets in one command buffer");
      return VK_NULL_HANDLE;
    }
    res.desc_pool_used++;
  }
}

// give_fence resets recycled fences, so both paths return an unsignalled fence. Returns null when
// creation fails, which submit_locked treats as a failed submission.
VkFence Device::Impl::take_fence() {
  std::lock_guard<std::recursive_mutex> lock(mu);
  if (!free_fences.empty()) {
    VkFence f = free_fences.back();
    free_fences.pop_back();
    return f;
  }
  VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence f = VK_NULL_HANDLE;
  if (vkCreateFence(dev, &fi, nullptr, &f) != VK_SUCCESS) return VK_NULL_HANDLE;
  return f;
}

void Device::Impl::give_fence(VkFence f) {
  std::lock_guard<std::recursive_mutex> lock(mu);
  // A fence that never signalled (its submission failed) is not reused.
  if (vkGetFenceStatus(dev, f) == VK_SUCCESS && vkResetFences(dev, 1, &f) == VK_SUCCESS)
    free_fences.push_back(f);
  else
    vkDestroyFence(dev, f, nullptr);
}

// Retires in submission order. Unless wait_all is set, it stops at the first unfinished fence, so
// later finished submissions wait behind it. Each retired submission returns its command resources
// and its emptied reference list to the pools.
void Device::Impl::retire(bool wait_all) {
  std::lock_guard<std::recursive_mutex> lock(mu);
  while (!inflight.empty()) {
    Submission &s = inflight.front();
    if (wait_all)
      s.fence->wait();
    else if (!s.fence->wait_timeout(0))
      break;
    // Moved out before erasing because s refers into inflight.
    Submission done = std::move(s);
    inflight.erase(inflight.begin());
    recycle_resources(done.res);
    done.fence = nullptr;
    done.refs.clear();  // may destroy objects the GPU has finished with
    free_refs.push_back(std::move(done.refs));
  }
}

// Lazily started command buffer that gathers upload copies and layout transitions. submit_locked
// sends it ahead of any other submission; frame changes, wait_idle and shutdown flush it too.
CommandBuffer *Device::Impl::get_init_cmd() {
  if (!init_cmd) init_cmd = self->request_command_buffer();
  return init_cmd.get();
}

// Each query handed out is reset on the host before use; UINT32_MAX means none are left.
uint32_t Device::Impl::take_query() {
  std::lock_guard<std::recursive_mutex> lock(mu);
  if (free_queries.empty()) return UINT32_MAX;
  uint32_t q = free_queries.back();
  free_queries.pop_back();
  vkResetQueryPool(dev, query_pool, q, 1);
  return q;
}

void Device::Impl::give_query(uint32_t q) {
  std::lock_guard<std::recursive_mutex> lock(mu);
  free_queries.push_back(q);
}

// Caches layouts by the raw bytes of the layout struct plus the stage mask. Each set bit becomes
// one binding of count 1. A bit present in several masks takes the first type in the order sampled
// image, storage image, dynamic uniform buffer, storage buffer.
VkDescriptorSetLayout Device::Impl::set_layout(const DescriptorSetLayout &l, VkShaderStageFlags stages) {
  std::string key(reinterpret_cast<const char *>(&l), sizeof l);
  key.append(reinterpret_cast<const char *>(&stages), sizeof stages);
  std::lock_guard<std::recursive_mutex> lock(mu);
  auto it = set_layouts.find(key);
  if (it != set_layouts.end()) return it->second;
  std::vector<VkDescriptorSetLayoutBinding> b;
  for (uint32_t i = 0; i < VULKAN_NUM_BINDINGS; i++) {
    VkDescriptorType t;
    if (l.sampled_image_mask & (1u << i)) t = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    else if (l.storage_image_mask & (1u << i)) t = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    else if (l.uniform_buffer_mask & (1u << i)) t = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    else if (l.storage_buffer_mask & (1u << i)) t = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    else continue;
    b.push_back({i, t, 1, stages, nullptr});
  }
  VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  ci.bindingCount = uint32_t(b.size());
  ci.pBindings = b.data();
  VkDescriptorSetLayout out = VK_NULL_HANDLE;
  if (vkCreateDescriptorSetLayout(dev, &ci, nullptr, &out) != VK_SUCCESS) {
    Log("vkCreateDescriptorSetLayout failed");
    return VK_NULL_HANDLE;
  }
  set_layouts.emplace(key, out);
  return out;
}

// ---------------------------------------------------------------------------
// Device.

Device::Device() : impl_(new Impl) {}

// shutdown clears link->alive, so handles released after the device is gone skip their Vulkan
// calls.
Device::~Device() {
  impl_->shutdown();
}

// Keeps a pointer to the context, which must outlive the device for get_instance. A failed set-up
// is only logged.
void Device::set_context(const Context &context) {
  context_ = &context;
  if (!impl_->init(this, context)) Log("device set-up failed");
}

VkDevice Device::get_device() const { return impl_->dev; }
VkPhysicalDevice Device::get_physical_device() const { return impl_->gpu; }
VkInstance Device::get_instance() const { return context_ ? context_->get_instance() : VK_NULL_HANDLE; }
const VkPhysicalDeviceProperties &Device::get_gpu_properties() const { return impl_->props; }
const VkPhysicalDeviceMemoryProperties &Device::get_memory_properties() const { return impl_->mem; }
const char *Device::get_device_name() const { return impl_->props.deviceName; }
uint32_t Device::get_api_version() const { return impl_->props.apiVersion; }
// Zero when the timestamp query pool could not be created.
double Device::get_timestamp_period_ns() const {
  return impl_->timestamps ? double(impl_->props.limits.timestampPeriod) : 0.0;
}
const VkPhysicalDeviceFeatures &Device::get_enabled_features() const { return impl_->features; }
// Reports only optimal-tiling features, the tiling create_image always uses.
VkFormatFeatureFlags Device::get_format_features(VkFormat format) const {
  if (!impl_->gpu || format == VK_FORMAT_UNDEFINED) return 0;
  VkFormatProperties fp{};
  vkGetPhysicalDeviceFormatProperties(impl_->gpu, format, &fp);
  return fp.optimalTilingFeatures;
}
uint64_t Device::descriptor_set_count() const { return impl_->sets_allocated.load(); }
Image *Device::get_swapchain_image() { return impl_->swapchain_image; }
// A negative counter reads as 0 instead of wrapping in size_t.
size_t Device::memory_object_count() const {
  return size_t(std::max<int64_t>(0, impl_->memory_objects.load()));
}
size_t Device::live_resource_count() const { return size_t(std::max<int64_t>(0, impl_->live.load())); }
uint64_t Device::recycled_image_count() const { return impl_->images_recycled.load(std::memory_order_relaxed); }
VkDeviceSize Device::recycled_image_bytes() const {
  std::lock_guard<std::mutex> lock(impl_->kept_mu);
  return impl_->kept_bytes;
}
// A lower budget trims at once rather than at the next frame change.
void Device::set_recycled_image_budget(VkDeviceSize bytes) {
  {
    std::lock_guard<std::mutex> lock(impl_->kept_mu);
    impl_->kept_budget = bytes;
  }
  impl_->trim_kept(false);
}

// Drains the GPU first, so no fence of the replaced contexts is still pending. A count of 0
// becomes 1.
void Device::init_frame_contexts(unsigned count) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  wait_idle();
  impl_->frames.assign(std::max(1u, count), FrameContext{});
  impl_->frame_index = 0;
}

unsigned Device::get_num_frame_contexts() const { return unsigned(impl_->frames.size()); }

// Advances to the next context and waits on the fences of the submissions made when it was last
// current. For example, with 3 contexts, entering context 1 waits for work from three frame
// changes ago. It then retires finished submissions and ages kept images by one frame.
void Device::next_frame_context() {
  Impl &d = *impl_;
  std::lock_guard<std::recursive_mutex> lock(d.mu);
  if (!d.dev) return;
  if (d.init_cmd) {
    CommandBufferHandle c = std::move(d.init_cmd);
    d.submit_locked(c, nullptr);
  }
  d.frame_index = (d.frame_index + 1) % unsigned(d.frames.size());
  // Waiting here before retire lets retire free this context's submissions unless older unfinished
  // work is queued ahead of them.
  for (FenceHandle &f : d.frames[d.frame_index].fences) f->wait();
  d.frames[d.frame_index].fences.clear();
  d.retire(false);
  {
    std::lock_guard<std::mutex> lock(d.kept_mu);
    d.frame_contexts_begun++;
  }
  d.trim_kept(false);
}

bool Device::try_next_frame_context() {
  Impl &d = *impl_;
  std::lock_guard<std::recursive_mutex> lock(d.mu);
  if (!d.dev) return false;
  if (d.init_cmd) {
    CommandBufferHandle c = std::move(d.init_cmd);
    d.submit_locked(c, nullptr);
  }
  // Checks the next context's fences without blocking. If all have signalled, next_frame_context
  // re-enters the recursive mutex and its waits return at once.
  const unsigned next = (d.frame_index + 1) % unsigned(d.frames.size());
  for (FenceHandle &f : d.frames[next].fences)
    if (!f->wait_timeout(0)) return false;
  next_frame_context();
  return true;
}

// After vkDeviceWaitIdle every fence has signalled, so retire(true) finishes without blocking and
// every frame's fence list can be dropped.
void Device::wait_idle() {
  Impl &d = *impl_;
  std::lock_guard<std::recursive_mutex> lock(d.mu);
  if (!d.dev) return;
  if (d.init_cmd) {
    CommandBufferHandle c = std::move(d.init_cmd);
    d.submit_locked(c, nullptr);
  }
  vkDeviceWaitIdle(d.dev);
  d.retire(true);
  for (auto &f : d.frames) f.fences.clear();
}

void Device::submit(CommandBufferHandle &cmd, Fence *fence) {
  // Cleared first, so every early return leaves the caller's fence null.
  if (fence) *fence = nullptr;
  if (!cmd) return;
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->submit_locked(cmd, fence);
}

// Submits cmd and hands it to the device. It takes a fence and a holder, moves the command
// resources and reference list into an inflight Submission, and clears the caller's handle. The
// pending init command buffer is submitted first, so uploads recorded there reach the queue before
// this work.
void Device::Impl::submit_locked(CommandBufferHandle &cmd, Fence *fence) {
  if (init_cmd && init_cmd != cmd) {
    CommandBufferHandle c = std::move(init_cmd);
    submit_locked(c, nullptr);
  }
  CommandBuffer::Impl &ci = *cmd->impl_;
  // A second submit of the same command buffer only drops the caller's handle.
  if (ci.submitted) {
    cmd = nullptr;
    return;
  }
  cmd->end_recording();
  ci.submitted = true;

  Submission s;
  VkFence vf = take_fence();
  FenceHolder *fh = nullptr;
  if (!free_fence_holders.empty()) {
    fh = free_fence_holders.back();
    free_fence_holders.pop_back();
    fh->renew_serial();
  } else {
    fh = new FenceHolder;
  }
  fh->device_ = self;
  fh->link_ = link;
  fh->fence_ = vf;
  s.fence = FenceHandle(fh);
  s.res = std::move(ci.res);
  // Emptied so the command buffer no longer owns the pool that is now in flight.
  ci.res = CommandResources{};
  // The command buffer's reference list goes with the submission; it gets an emptied
  // one back that keeps its room.
  if (!free_refs.empty()) {
    s.refs = std::move(free_refs.back());
    free_refs.pop_back();
  } else {
    s.refs.reserve(kRefRoom);
  }
  // A swap rather than a move: the command buffer gets back a vector with room for its next
  // recording.
  s.refs.swap(ci.refs);

  VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  cbi.commandBuffer = s.res.cmd;
  VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  si.commandBufferInfoCount = 1;
  si.pCommandBufferInfos = &cbi;
  // The first submission that touches the frame's swapchain image waits until the
  // presentation engine has released it; the WSI signals the present semaphore
  // after the frame's last submission.
  if (ci.touches_swapchain && !swapchain_consumed && acquire_sem) {
    wait.semaphore = acquire_sem;
    wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    si.waitSemaphoreInfoCount = 1;
    si.pWaitSemaphoreInfos = &wait;
    swapchain_consumed = true;
  }
  // A missing fence is handled the same way as a failed submit.
  VkResult r = vf ? vkQueueSubmit2(queue, 1, &si, vf) : VK_ERROR_OUT_OF_HOST_MEMORY;
  // On failure the device is drained and the resources are recycled at once. The submission is
  // neither queued in inflight nor added to the frame list. The caller still gets a fence that
  // reads as done; its unsignalled VkFence is later destroyed by give_fence rather than pooled.
  if (r != VK_SUCCESS) {
    Log("vkQueueSubmit2: %s", ResultName(r));
    vkDeviceWaitIdle(dev);
    fh->signalled_ = true;  // waiting on it returns at once
    recycle_resources(s.res);
    if (fence) *fence = s.fence;
  } else {
    // A process that never advances its frame context keeps only unfinished fences.
    std::vector<FenceHandle> &fl = frames[frame_index].fences;
    // For example, a list of 64 fences with 60 signalled shrinks to 4 before the new fence is
    // added.
    if (fl.size() >= 64)
      fl.erase(std::remove_if(fl.begin(), fl.end(), [](FenceHandle &f) { return f->wait_timeout(0); }),
               fl.end());
    fl.push_back(s.fence);
    if (fence) *fence = s.fence;
    inflight.push_back(std::move(s));
  }
  cmd = nullptr;
  // Every submission also retires whatever has finished, so pools come back without waiting for a
  // frame change.
  retire(false);
}

// Resources are taken from the pool under the lock, and recording begins outside it. The type
// argument is ignored, and each command buffer is begun for a single submission.
CommandBufferHandle Device::request_command_buffer(CommandBuffer::Type) {
  Impl &d = *impl_;
  if (!d.dev) return {};
  CommandResources res;
  {
    std::lock_guard<std::recursive_mutex> lock(d.mu);
    if (!d.take_resources(res)) {
      Log("cannot allocate a command buffer");
      return {};
    }
  }
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (vkBeginCommandBuffer(res.cmd, &bi) != VK_SUCCESS) {
    std::lock_guard<std::recursive_mutex> lock(d.mu);
    d.recycle_resources(res);
    Log("vkBeginCommandBuffer failed");
    return {};
  }
  CommandBuffer *c = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(d.mu);
    // CommandBuffer objects are reused from free_cmds; a new one is made only when the list is
    // empty.
    if (!d.free_cmds.empty()) {
      c = d.free_cmds.back();
      d.free_cmds.pop_back();
    }
  }
  if (c) {
    c->renew_serial();
  } else {
    c = new CommandBuffer;
  }
  c->device_ = this;
  c->link_ = d.link;
  c->cmd_ = res.cmd;
  c->impl_->res = std::move(res);
  return CommandBufferHandle(c);
}

// ---------------------------------------------------------------------------
// Buffers.

BufferHandle Device::create_buffer(const BufferCreateInfo &info, const void *initial) {
  Impl &d = *impl_;
  if (!d.dev) return {};
  // Zero sizes and sizes over max_alloc are rejected before any Vulkan object exists.
  if (info.size == 0) {
    Log("create_buffer: zero size");
    return {};
  }
  if (info.size > d.max_alloc) {
    Log("create_buffer: %llu bytes exceed the device's largest allocation (%llu)",
        (unsigned long long)info.size, (unsigned long long)d.max_alloc);
    return {};
  }
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = info.size;
  // Transfer usage is always added, so initial data can be staged in and buffers can serve as copy
  // sources and targets.
  bi.usage = info.usage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer vb = VK_NULL_HANDLE;
  VkResult r = vkCreateBuffer(d.dev, &bi, nullptr, &vb);
  if (r != VK_SUCCESS) {
    Log("vkCreateBuffer (%llu bytes): %s", (unsigned long long)info.size, ResultName(r));
    return {};
  }
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(d.dev, vb, &req);
  DomainFlags df = FlagsOf(info.domain);
  VkMemoryPropertyFlags got = 0;
  MemoryAllocation mem;
  // The domain's want/need pair picks the memory type; got returns that type's flags, which set
  // coherent_.
  if (!d.allocate(req, df.want, df.need, false, &got, "create_buffer", &mem)) {
    vkDestroyBuffer(d.dev, vb, nullptr);
    return {};
  }
  if (vkBindBufferMemory(d.dev, vb, mem.memory, mem.offset) != VK_SUCCESS) {
    Log("vkBindBufferMemory failed");
    vkDestroyBuffer(d.dev, vb, nullptr);
    d.release(mem);
    return {};
  }
  Buffer *b = new Buffer;
  b->device_ = this;
  b->link_ = d.link;
  b->buffer_ = vb;
  b->alloc_ = mem;
  b->info_ = info;
  b->coherent_ = (got & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
  b->mapped_ = mem.mapped;
  d.live.fetch_add(1);
  BufferHandle h(b);
  // Host-visible memory is written directly and flushed if non-coherent. Otherwise the data goes
  // into a host staging buffer, made by a recursive call, and a copy plus barrier is recorded on
  // the init command buffer, which runs before the next submission.
  if (initial) {
    if (b->mapped_) {
      memcpy(b->mapped_, initial, info.size);
      CountHostWrite(info.size);
      unmap_host_buffer(*b, MEMORY_ACCESS_WRITE_BIT);
    } else {
      BufferCreateInfo si;
      si.domain = BufferDomain::Host;
      si.size = info.size;
      si.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
      BufferHandle staging = create_buffer(si, initial);
      // On failure the new buffer's handle h is dropped, releasing the buffer.
      if (!staging) return {};
      std::lock_guard<std::recursive_mutex> lock(d.mu);
      CommandBuffer *c = d.get_init_cmd();
      if (!c) return {};
      c->copy_buffer(*b, 0, *staging, 0, info.size);
      c->barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                 VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    }
  }
  return h;
}

namespace {
// The buffer's range widened to the non-coherent atom (or to the end of its memory).
VkMappedMemoryRange RangeOf(const MemoryAllocation &a, VkDeviceSize atom) {
  VkMappedMemoryRange mr{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
  mr.memory = a.memory;
  if (!a.block) {
    mr.offset = 0;
    mr.size = VK_WHOLE_SIZE;
    return mr;
  }
  atom = std::max<VkDeviceSize>(atom, 1);
  const VkDeviceSize block_size = static_cast<const MemoryBlock *>(a.block)->size;
  mr.offset = a.offset / atom * atom;
  const VkDeviceSize end = (a.offset + a.size + atom - 1) / atom * atom;
  mr.size = end >= block_size ? VK_WHOLE_SIZE : end - mr.offset;
  return mr;
}
}  // namespace

// Write access counts the buffer's whole size as written. For reads, non-coherent memory is
// invalidated first so the host sees GPU writes.
void *Device::map_host_buffer(const Buffer &buffer, MemoryAccessFlags access) {
  if (!buffer.mapped_) return nullptr;
  if (access & MEMORY_ACCESS_WRITE_BIT) CountHostWrite(buffer.get_create_info().size);
  if (!buffer.coherent_ && (access & MEMORY_ACCESS_READ_BIT)) {
    VkMappedMemoryRange mr = RangeOf(buffer.alloc_, impl_->props.limits.nonCoherentAtomSize);
    vkInvalidateMappedMemoryRanges(impl_->dev, 1, &mr);
  }
  return buffer.mapped_;
}

void Device::unmap_host_buffer(const Buffer &buffer, MemoryAccessFlags access) {
  // Flushes only host writes to non-coherent memory; it pairs with map_host_buffer.
  if (!buffer.mapped_ || buffer.coherent_ || !(access & MEMORY_ACCESS_WRITE_BIT)) return;
  VkMappedMemoryRange mr = RangeOf(buffer.alloc_, impl_->props.limits.nonCoherentAtomSize);
  vkFlushMappedMemoryRanges(impl_->dev, 1, &mr);
}

// ---------------------------------------------------------------------------
// Images.

ImageHandle Device::create_image(const ImageCreateInfo &info, const ImageInitialData *initial) {
  Impl &d = *impl_;
  if (!d.dev) return {};
  const uint32_t max_dim = d.props.limits.maxImageDimension2D;
  // Checked against the general 2D limit here, and against the per-format, per-usage limit queried
  // below.
  if (info.width == 0 || info.height == 0 || info.width > max_dim || info.height > max_dim) {
    Log("create_image: %ux%u is outside 1..%u", info.width, info.height, max_dim);
    return {};
  }
  uint32_t max_levels = 1;
  while ((std::max(info.width, info.height) >> max_levels) != 0) max_levels++;
  const uint32_t levels = std::max(1u, std::min(info.levels, max_levels));
  const bool data = initial && initial->data;
  const uint32_t bpp = qvnvk::FormatBytes(info.format);
  // Uploads need bytes per pixel; FormatBytes reports 0 for formats it does not size.
  if (data && bpp == 0) {
    Log("create_image: no initial data for format %d", int(info.format));
    return {};
  }
  VkImageUsageFlags usage = info.usage;
  if (data) usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (!usage) {
    Log("create_image: no usage");
    return {};
  }
  // Only images that need neither data nor a layout transition may be recycled, since a recycled
  // image's contents and layout are undefined. Its view and memory are kept; only its info and
  // tracked layout are reset.
  if (!data && info.initial_layout == VK_IMAGE_LAYOUT_UNDEFINED) {
    if (Image *img = d.take_image(info.format, info.width, info.height, levels, usage)) {
      img->renew_serial();
      img->info_ = info;
      img->info_.levels = levels;
      img->info_.usage = usage;
      img->layout_ = VK_IMAGE_LAYOUT_UNDEFINED;
      return ImageHandle(img);
    }
  }
  VkImageFormatProperties fp;
  // Confirms that the format supports this usage with optimal tiling and reports its maximum
  // extent.
  VkResult r = vkGetPhysicalDeviceImageFormatProperties(d.gpu, info.format, VK_IMAGE_TYPE_2D,
                                                        VK_IMAGE_TILING_OPTIMAL, usage, 0, &fp);
  if (r != VK_SUCCESS) {
    Log("create_image: format %d with usage 0x%x is not supported", int(info.format), usage);
    return {};
  }
  if (info.width > fp.maxExtent.width || info.height > fp.maxExtent.height) {
    Log("create_image: %ux%u exceeds %ux%u for format %d", info.width, info.height,
        fp.maxExtent.width, fp.maxExtent.height, int(info.format));
    return {};
  }
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = info.format;
  ci.extent = {info.width, info.height, 1};
  ci.mipLevels = levels;
  ci.arrayLayers = 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImage vi = VK_NULL_HANDLE;
  r = vkCreateImage(d.dev, &ci, nullptr, &vi);
  if (r != VK_SUCCESS) {
    Log("vkCreateImage %ux%u: %s", info.width, info.height, ResultName(r));
    return {};
  }
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(d.dev, vi, &req);
  VkMemoryPropertyFlags got = 0;
  MemoryAllocation mem;
  // Images prefer device-local memory but accept any allowed type.
  if (!d.allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0, true, &got, "create_image", &mem)) {
    vkDestroyImage(d.dev, vi, nullptr);
    return {};
  }
  if (vkBindImageMemory(d.dev, vi, mem.memory, mem.offset) != VK_SUCCESS) {
    Log("vkBindImageMemory failed");
    vkDestroyImage(d.dev, vi, nullptr);
    d.release(mem);
    return {};
  }
  Image *img = new Image;
  img->device_ = this;
  img->link_ = d.link;
  img->image_ = vi;
  img->alloc_ = mem;
  img->info_ = info;
  img->info_.levels = levels;
  img->info_.usage = usage;
  d.live.fetch_add(1);
  ImageHandle h(img);

  VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vci.image = vi;
  vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vci.format = info.format;
  // The view drops stencil, and depth formats use the depth aspect alone, so a depth-stencil
  // image's view samples depth only.
  vci.subresourceRange = {img->get_aspect() & ~VkImageAspectFlags(VK_IMAGE_ASPECT_STENCIL_BIT), 0,
                          levels, 0, 1};
  if (qvnvk::IsDepthFormat(info.format)) vci.subresourceRange.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
  const VkImageUsageFlags view_usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                       VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT |
                                       VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
  // A view is made only for usages that access the image through a view; transfer-only images get
  // none.
  r = (usage & view_usage) ? vkCreateImageView(d.dev, &vci, nullptr, &img->view_) : VK_SUCCESS;
  if (r != VK_SUCCESS) {
    img->view_ = VK_NULL_HANDLE;
    Log("vkCreateImageView: %s", ResultName(r));
    // Dropping h releases the image and its memory.
    return {};
  }

  // Images with no data and no requested layout stay UNDEFINED and need no commands.
  if (!data && info.initial_layout == VK_IMAGE_LAYOUT_UNDEFINED) return h;

  BufferHandle staging;
  if (data) {
    // row_length is in pixels, and 0 means tightly packed rows.
    const uint32_t row = initial->row_length ? initial->row_length : info.width;
    if (row < info.width) {
      Log("create_image: row length %u below width %u", row, info.width);
      return {};
    }
    BufferCreateInfo si;
    si.domain = BufferDomain::Host;
    // The staging buffer holds tightly packed rows. Example: width 100, row_length 128, 4 bytes
    // per pixel. Each 400-byte line is copied from a 512-byte source stride.
    si.size = VkDeviceSize(info.width) * info.height * bpp;
    si.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    staging = create_buffer(si);
    if (!staging || !staging->get_mapped()) return {};
    uint8_t *dst = static_cast<uint8_t *>(staging->get_mapped());
    const uint8_t *src = static_cast<const uint8_t *>(initial->data);
    const size_t line = size_t(info.width) * bpp;
    CountHostWrite(si.size);
    if (row == info.width) {
      memcpy(dst, src, line * info.height);
    } else {
      for (uint32_t y = 0; y < info.height; y++)
        memcpy(dst + y * line, src + size_t(y) * row * bpp, line);
    }
  }
  // Commands go onto the init command buffer under mu; it is submitted ahead of the next
  // submission, so the image is ready before any later work uses it.
  std::lock_guard<std::recursive_mutex> lock(d.mu);
  CommandBuffer *c = d.get_init_cmd();
  if (!c) return {};
  // With data but no requested layout, the image is left in TRANSFER_DST_OPTIMAL after the copy.
  const VkImageLayout final_layout =
      info.initial_layout != VK_IMAGE_LAYOUT_UNDEFINED ? info.initial_layout
                                                       : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  if (data) {
    // The transition from UNDEFINED discards prior contents; the barrier after the copy makes the
    // write visible to every later command.
    c->image_barrier(*img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COPY_BIT,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT);
    c->copy_buffer_to_image(*img, *staging, 0, {0, 0}, {info.width, info.height});
    c->image_barrier(*img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, final_layout,
                     VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                     VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
  } else {
    c->image_barrier(*img, VK_IMAGE_LAYOUT_UNDEFINED, final_layout, VK_PIPELINE_STAGE_2_NONE, 0,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                     VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
  }
  return h;
}

// ---------------------------------------------------------------------------
// Shaders and programs.

Shader *Device::request_shader(const uint32_t *code, size_t size, const ResourceLayout *layout) {
  Impl &d = *impl_;
  if (!d.dev) return nullptr;
  VkShaderStageFlagBits stage;
  // The stage is read from the module itself, not supplied by the caller.
  if (!StageOf(code, size, &stage)) {
    Log("request_shader: not a SPIR-V module with a vertex, fragment or compute entry point");
    return nullptr;
  }
  ResourceLayout l = layout ? *layout : ResourceLayout{};
  // The cache key covers both code and layout, so the same module with another layout becomes a
  // separate shader.
  uint64_t h = qvnvk::Fnv1(code, size);
  h = qvnvk::Fnv1(&l, sizeof l, h);
  std::lock_guard<std::recursive_mutex> lock(d.mu);
  auto it = d.shaders.find(h);
  // Cached shaders are owned by d.shaders until shutdown. A cached shader is returned before the
  // checks below, which run only on its first request.
  if (it != d.shaders.end()) return it->second.get();
  for (auto &set : l.sets)
    for (uint8_t a : set.array_size)
      if (a > 1) {
        Log("request_shader: descriptor arrays are not supported");
        return nullptr;
      }
  // Any bit at or above VULKAN_NUM_SPEC_CONSTANTS leaves a non-zero value after the shift.
  if (l.spec_constant_mask >> VULKAN_NUM_SPEC_CONSTANTS) {
    Log("request_shader: specialisation constant ids must be below %u", unsigned(VULKAN_NUM_SPEC_CONSTANTS));
    return nullptr;
  }
  // The size must fit both the device limit and the fixed push-constant storage.
  if (l.push_constant_size > d.props.limits.maxPushConstantsSize ||
      l.push_constant_size > VULKAN_PUSH_CONSTANT_SIZE) {
    Log("request_shader: %u bytes of push constants are too many", l.push_constant_size);
    return nullptr;
  }
  VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  ci.codeSize = size;
  ci.pCode = code;
  VkShaderModule mod = VK_NULL_HANDLE;
  VkResult r = vkCreateShaderModule(d.dev, &ci, nullptr, &mod);
  if (r != VK_SUCCESS) {
    Log("vkCreateShaderModule: %s", ResultName(r));
    return nullptr;
  }
  auto s = std::make_unique<Shader>();
  s->module_ = mod;
  s->stage_ = stage;
  s->layout_ = l;
  s->hash_ = h;
  Shader *out = s.get();
  d.shaders.emplace(h, std::move(s));
  return out;
}

// Merges the stage layouts into combined_. Inputs come from vertex or compute stages, outputs from
// the fragment stage, and the push size is the largest declared. Set masks are OR'd, recording
// which stages use each set and which declare push constants.
bool Device::Impl::build_layout(Program &p, Shader *const *stages, unsigned count) {
  Impl &d = *this;
  ResourceLayout &c = p.combined_;
  c = ResourceLayout{};
  for (unsigned i = 0; i < count; i++) {
    const ResourceLayout &l = stages[i]->get_layout();
    if (stages[i]->get_stage() == VK_SHADER_STAGE_VERTEX_BIT || stages[i]->get_stage() == VK_SHADER_STAGE_COMPUTE_BIT)
      c.input_mask |= l.input_mask;
    if (stages[i]->get_stage() == VK_SHADER_STAGE_FRAGMENT_BIT) c.output_mask |= l.output_mask;
    c.push_constant_size = std::max(c.push_constant_size, l.push_constant_size);
    c.spec_constant_mask |= l.spec_constant_mask;
    if (l.push_constant_size) p.push_stages_ |= stages[i]->get_stage();
    for (unsigned s = 0; s < VULKAN_NUM_DESCRIPTOR_SETS; s++) {
      const DescriptorSetLayout &a = l.sets[s];
      DescriptorSetLayout &b = c.sets[s];
      b.sampled_image_mask |= a.sampled_image_mask;
      b.storage_image_mask |= a.storage_image_mask;
      b.uniform_buffer_mask |= a.uniform_buffer_mask;
      b.storage_buffer_mask |= a.storage_buffer_mask;
      if (SetUsed(a)) p.set_stages_[s] |= stages[i]->get_stage();
    }
  }
  // A binding may appear in only one type mask across all stages. Example: a sampled mask of 0b101
  // and a uniform mask of 0b100 leave overlap 0b100, so the program is rejected.
  for (unsigned s = 0; s < VULKAN_NUM_DESCRIPTOR_SETS; s++) {
    const DescriptorSetLayout &b = c.sets[s];
    uint32_t all = 0, overlap = 0;
    for (uint32_t m : {b.sampled_image_mask, b.storage_image_mask, b.uniform_buffer_mask, b.storage_buffer_mask}) {
      overlap |= all & m;
      all |= m;
    }
    if (overlap) {
      Log("request_program: set %u declares a binding with two types", s);
      return false;
    }
  }
  // nsets is one past the highest used set. A lower unused set still gets a layout: an empty one
  // visible to all stages.
  unsigned nsets = 0;
  for (unsigned s = 0; s < VULKAN_NUM_DESCRIPTOR_SETS; s++)
    if (SetUsed(c.sets[s])) nsets = s + 1;
  VkDescriptorSetLayout layouts[VULKAN_NUM_DESCRIPTOR_SETS] = {};
  for (unsigned s = 0; s < nsets; s++) {
    layouts[s] = d.set_layout(c.sets[s], p.set_stages_[s] ? p.set_stages_[s] : VkShaderStageFlags(VK_SHADER_STAGE_ALL));
    if (!layouts[s]) return false;
    p.set_layouts_[s] = layouts[s];
  }
  // A single range from 0 to the largest size, visible to each stage that declared push constants;
  // it is omitted when no stage has any.
  VkPushConstantRange range{p.push_stages_, 0, c.push_constant_size};
  VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  ci.setLayoutCount = nsets;
  ci.pSetLayouts = layouts;
  ci.pushConstantRangeCount = c.push_constant_size ? 1 : 0;
  ci.pPushConstantRanges = &range;
  // Set layouts belong to the shared cache, not the program; only the pipeline layout is the
  // program's, destroyed in shutdown.
  if (vkCreatePipelineLayout(d.dev, &ci, nullptr, &p.pipeline_layout_) != VK_SUCCESS) {
    Log("vkCreatePipelineLayout failed");
    return false;
  }
  return true;
}

// Programs are cached by the ordered pair of shader hashes. A graphics program gets its pipeline
// layout here; no pipeline is created for it.
Program *Device::request_program(Shader *vertex, Shader *fragment) {
  Impl &d = *impl_;
  if (!vertex || !fragment || vertex->get_stage() != VK_SHADER_STAGE_VERTEX_BIT ||
      fragment->get_stage() != VK_SHADER_STAGE_FRAGMENT_BIT) {
    Log("request_program: needs a vertex and a fragment shader");
    return nullptr;
  }
  uint64_t h = qvnvk::Fnv1(&vertex->hash_, 8);
  h = qvnvk::Fnv1(&fragment->hash_, 8, h);
  std::lock_guard<std::recursive_mutex> lock(d.mu);
  auto it = d.programs.find(h);
  if (it != d.programs.end()) return it->second.get();
  auto p = std::make_unique<Program>();
  p->vert_ = vertex;
  p->frag_ = fragment;
  p->hash_ = h;
  Shader *st[2] = {vertex, fragment};
  // A failed build discards the program; nothing is cached, so a later request tries again.
  if (!d.build_layout(*p, st, 2)) return nullptr;
  Program *out = p.get();
  d.programs.emplace(h, std::move(p));
  return out;
}

Program *Device::request_program(Shader *compute) {
  Impl &d = *impl_;
  if (!compute || compute->get_stage() != VK_SHADER_STAGE_COMPUTE_BIT) {
    Log("request_program: needs a compute shader");
    return nullptr;
  }
  // The compute key hashes the one shader hash with an explicit seed, unlike the graphics key.
  uint64_t h = qvnvk::Fnv1(&compute->hash_, 8, 0x1234567);
  std::lock_guard<std::recursive_mutex> lock(d.mu);
  auto it = d.programs.find(h);
  if (it != d.programs.end()) return it->second.get();
  auto p = std::make_unique<Program>();
  p->compute_ = compute;
  p->hash_ = h;
  Shader *st[1] = {compute};
  if (!d.build_layout(*p, st, 1)) return nullptr;
  VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  ci.stage.module = compute->get_module();
  // The shader's entry point must be named main.
  ci.stage.pName = "main";
  ci.layout = p->pipeline_layout_;
  // Created through pcache, which stays null until init_pipeline_cache succeeds.
  VkResult r = vkCreateComputePipelines(d.dev, d.pcache, 1, &ci, nullptr, &p->compute_pipeline_);
  if (r != VK_SUCCESS) {
    Log("vkCreateComputePipelines: %s", ResultName(r));
    vkDestroyPipelineLayout(d.dev, p->pipeline_layout_, nullptr);
    return nullptr;
  }
  Program *out = p.get();
  d.programs.emplace(h, std::move(p));
  return out;
}

Program *Device::request_program(const uint32_t *vcode, size_t vsize, const uint32_t *fcode,
                                 size_t fsize, const ResourceLayout *vlayout,
                                 const ResourceLayout *flayout) {
  // Both shaders are requested before either is checked, so one may be cached even when the other
  // fails.
  Shader *v = request_shader(vcode, vsize, vlayout);
  Shader *f = request_shader(fcode, fsize, flayout);
  if (!v || !f) return nullptr;
  return request_program(v, f);
}

Program *Device::request_program(const uint32_t *ccode, size_t csize, const ResourceLayout *clayout) {
  Shader *c = request_shader(ccode, csize, clayout);
  return c ? request_program(c) : nullptr;
}

// ---------------------------------------------------------------------------
// Pipeline cache.

bool Device::init_pipeline_cache(const void *data, size_t size, bool) {
  Impl &d = *impl_;
  if (!d.dev) return false;
  std::lock_guard<std::recursive_mutex> lock(d.mu);
  if (d.pcache) vkDestroyPipelineCache(d.dev, d.pcache, nullptr);
  d.pcache = VK_NULL_HANDLE;
  d.pcache_from_blob = false;
  // The blob starts with a 24-byte header: the device's pipeline-cache UUID (VK_UUID_SIZE bytes),
  // then at byte 16 an 8-byte hash of everything after the header, then the driver's data. A
  // short, foreign or damaged blob leads to an empty cache instead. The third argument is unused.
  const uint8_t *p = static_cast<const uint8_t *>(data);
  VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  if (p && size) {
    uint64_t stored = 0;
    if (size < 24) {
      Log("pipeline cache: a blob of %zu bytes is too short; starting fresh", size);
    } else if (memcmp(p, d.props.pipelineCacheUUID, VK_UUID_SIZE) != 0) {
      Log("pipeline cache: made by another device or driver; starting fresh");
    } else if (memcpy(&stored, p + 16, 8), stored != qvnvk::Fnv1(p + 24, size - 24)) {
      Log("pipeline cache: hash mismatch; starting fresh");
    } else {
      ci.initialDataSize = size - 24;
      ci.pInitialData = p + 24;
    }
  }
  // If the driver rejects data that passed the header checks, an empty cache is made and
  // pcache_from_blob stays false.
  if (ci.initialDataSize && vkCreatePipelineCache(d.dev, &ci, nullptr, &d.pcache) == VK_SUCCESS) {
    d.pcache_from_blob = true;
    return true;
  }
  ci.initialDataSize = 0;
  ci.pInitialData = nullptr;
  if (vkCreatePipelineCache(d.dev, &ci, nullptr, &d.pcache) != VK_SUCCESS) {
    d.pcache = VK_NULL_HANDLE;
    Log("vkCreatePipelineCache failed");
    return false;
  }
  return true;
}

bool Device::pipeline_cache_from_blob() const { return impl_->pcache_from_blob; }

// The size callers must pass to get_pipeline_cache_data: the driver's data plus the 24-byte
// header.
size_t Device::get_pipeline_cache_size() {
  Impl &d = *impl_;
  std::lock_guard<std::recursive_mutex> lock(d.mu);
  if (!d.pcache) return 0;
  size_t n = 0;
  if (vkGetPipelineCacheData(d.dev, d.pcache, &n, nullptr) != VK_SUCCESS) return 0;
  return n + 24;
}

bool Device::get_pipeline_cache_data(uint8_t *data, size_t size) {
  Impl &d = *impl_;
  std::lock_guard<std::recursive_mutex> lock(d.mu);
  if (!d.pcache || !data || size < 24) return false;
  size_t n = size - 24;
  // The call fails if the driver returns fewer bytes or reports the data incomplete, for instance
  // because the cache grew after get_pipeline_cache_size; the size must match exactly.
  if (vkGetPipelineCacheData(d.dev, d.pcache, &n, data + 24) != VK_SUCCESS || n != size - 24)
    return false;
  // The header is written after the data, so the hash covers exactly the n bytes the driver
  // returned.
  memcpy(data, d.props.pipelineCacheUUID, VK_UUID_SIZE);
  uint64_t h = qvnvk::Fnv1(data + 24, n);
  memcpy(data + 16, &h, 8);
  return true;
}

}  // namespace Vulkan

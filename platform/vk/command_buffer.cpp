// Command recording: barriers, transfers, render passes, lazily built pipelines,
// descriptor sets, draws and dispatches.
#include <algorithm>
#include <cstring>

#include "platform/vk/internal.h"

using qvnvk::Log;
using qvnvk::ResultName;

namespace Vulkan {

namespace {

// Fixed-function state that goes into the pipeline key. Only 32-bit fields, so the
// bytes have no padding.
struct AttachmentBlend {
  // Each field holds a Vulkan enum or a flag widened to uint32_t, so the struct can be appended to
  // the pipeline key byte for byte.
  uint32_t blend, src_color, dst_color, src_alpha, dst_alpha, color_op, alpha_op;
  bool operator==(const AttachmentBlend &o) const {
    return blend == o.blend && src_color == o.src_color && dst_color == o.dst_color &&
           src_alpha == o.src_alpha && dst_alpha == o.dst_alpha && color_op == o.color_op && alpha_op == o.alpha_op;
  }
};

// The whole struct goes into the pipeline key as raw bytes, so changing any field, even for an
// attachment the pass does not use, selects a different pipeline.
struct GraphicsState {
  uint32_t topology, restart, cull, front;
  AttachmentBlend att[VULKAN_NUM_ATTACHMENTS - 1];
  uint32_t depth_test, depth_write, depth_compare;
  uint32_t write_mask;  // four bits per attachment
};

struct Attrib {
  uint32_t binding, format, offset;
};

struct VertexBinding {
  uint32_t stride, rate;
};

// kNone marks a slot that was never bound. FlushSets treats it as a type mismatch for any binding
// the program declares.
enum DescType : uint32_t { kNone = 0, kSampled, kStorageImage, kUniform, kStorageBuffer };

struct Desc {
  DescType type = kNone;
  VkDescriptorImageInfo image{};
  // Storage buffers keep their real offset here. Uniform buffers keep offset 0 and carry their
  // position in dynamic_offset, so moving within the same buffer needs no new descriptor set.
  VkDescriptorBufferInfo buffer{};  // uniform buffers: offset 0, the offset is dynamic
  uint32_t dynamic_offset = 0;
};

// The state that every recording starts with and that set_opaque_state restores: triangle lists,
// no culling, blending off with src*1 + dst*0, depth test and write with LESS_OR_EQUAL, and every
// colour channel written.
GraphicsState OpaqueState() {
  GraphicsState s{};
  s.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  s.restart = 0;
  s.cull = VK_CULL_MODE_NONE;
  s.front = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  for (AttachmentBlend &a : s.att) {
    a.blend = 0;
    a.src_color = a.src_alpha = VK_BLEND_FACTOR_ONE;
    a.dst_color = a.dst_alpha = VK_BLEND_FACTOR_ZERO;
    a.color_op = a.alpha_op = VK_BLEND_OP_ADD;
  }
  s.depth_test = 1;
  s.depth_write = 1;
  s.depth_compare = VK_COMPARE_OP_LESS_OR_EQUAL;
  s.write_mask = 0xFFFF;
  return s;
}

VkImageLayout SampledLayout(const Image &img) {
  // The image's tracked layout is used when shaders can already read it in that layout. Any other
  // layout is recorded as SHADER_READ_ONLY_OPTIMAL, so the image must be moved there with
  // image_barrier before the work runs.
  switch (img.get_layout()) {
    case VK_IMAGE_LAYOUT_GENERAL:
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
    case VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL:
    case VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL: return img.get_layout();
    default: return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  }
}

// Clamps a region to an image of size (w, h); false when nothing is left.
bool Clip(VkOffset2D &o, VkExtent2D &e, uint32_t w, uint32_t h) {
  // The math is done in 64 bits so that offset plus extent cannot overflow. Example: offset (-5,
  // 10), extent (20, 30) on a 12x25 image gives x0 0, y0 10, x1 min(15, 12) = 12, y1 min(40, 25) =
  // 25, so the result is offset (0, 10) and extent (12, 15).
  int64_t x0 = std::max<int64_t>(o.x, 0), y0 = std::max<int64_t>(o.y, 0);
  int64_t x1 = std::min<int64_t>(int64_t(o.x) + e.width, w);
  int64_t y1 = std::min<int64_t>(int64_t(o.y) + e.height, h);
  if (x1 <= x0 || y1 <= y0) return false;
  o = {int32_t(x0), int32_t(y0)};
  e = {uint32_t(x1 - x0), uint32_t(y1 - y0)};
  return true;
}

VkImageSubresourceLayers Layers(const Image &img) {
  VkImageAspectFlags a = img.get_aspect();
  // For a depth-stencil image only the depth aspect is named, because a copy or blit region takes
  // one aspect at a time. Every region covers mip 0 and array layer 0 only.
  if (a & VK_IMAGE_ASPECT_DEPTH_BIT) a = VK_IMAGE_ASPECT_DEPTH_BIT;
  return {a, 0, 0, 1};
}

}  // namespace

// Per-recording state that the setters change and the flush functions turn into commands. The
// dirty bits and bound handles let a draw send only what changed since the last one.
struct CommandBuffer::Impl::Recording {
  bool in_pass = false;
  VkFormat color_formats[VULKAN_NUM_ATTACHMENTS - 1] = {};
  uint32_t num_colors = 0;
  VkFormat depth_format = VK_FORMAT_UNDEFINED;
  VkRect2D area{};

  Program *program = nullptr;
  GraphicsState gs = OpaqueState();
  // A location whose format is 0 (VK_FORMAT_UNDEFINED) counts as undeclared in GraphicsKey.
  Attrib attribs[VULKAN_NUM_VERTEX_ATTRIBS] = {};
  VertexBinding bindings[VULKAN_NUM_VERTEX_BUFFERS] = {};
  VkBuffer vbuf[VULKAN_NUM_VERTEX_BUFFERS] = {};
  VkDeviceSize voff[VULKAN_NUM_VERTEX_BUFFERS] = {};
  // One bit per vertex binding that was changed but not yet bound.
  uint32_t vbuf_dirty = 0;

  Desc desc[VULKAN_NUM_DESCRIPTOR_SETS][VULKAN_NUM_BINDINGS];
  // Every bit is set at the start, so each set a program uses is written before its first draw or
  // dispatch.
  uint32_t set_dirty = ~0u;
  uint32_t offset_dirty = 0;  // sets whose dynamic offsets alone changed
  // The set last bound at each index. It is bound again when only its dynamic offsets change.
  VkDescriptorSet bound_set[VULKAN_NUM_DESCRIPTOR_SETS] = {};
  uint8_t push[VULKAN_PUSH_CONSTANT_SIZE] = {};
  bool push_dirty = true;
  uint32_t spec_mask = 0;
  uint32_t spec[VULKAN_NUM_SPEC_CONSTANTS] = {};

  VkViewport viewport{};
  VkRect2D scissor{};
  bool viewport_dirty = true, scissor_dirty = true;

  VkPipeline bound_graphics = VK_NULL_HANDLE;
  VkPipeline bound_compute = VK_NULL_HANDLE;
  // MAX_ENUM matches neither bind point, so the first flush marks every set and the push constants
  // dirty.
  VkPipelineBindPoint last_point = VK_PIPELINE_BIND_POINT_MAX_ENUM;
  VkPipelineLayout last_layout = VK_NULL_HANDLE;
  // warned and blend_warned make each kind of skip message appear once per recording instead of
  // once per draw.
  bool warned = false;
  bool blend_warned = false;
  std::string key, last_key;  // pipeline key of this draw and of the last one
  VkPipeline last_pipeline = VK_NULL_HANDLE;

  // Back to a fresh recording; the key strings keep their room.
  void reset() {
    // The key strings are moved out before the whole struct is assigned anew and moved back
    // afterwards, so their buffers survive the reset.
    std::string k = std::move(key), lk = std::move(last_key);
    *this = Recording();
    k.clear();
    lk.clear();
    key = std::move(k);
    last_key = std::move(lk);
  }
};

// Reserving room for 64 references keeps typical recordings from growing the vector while they
// record.
CommandBuffer::Impl::Impl() : rec(new Recording) { refs.reserve(64); }
CommandBuffer::Impl::~Impl() = default;

CommandBuffer::CommandBuffer() : impl_(new Impl) {}

CommandBuffer::~CommandBuffer() {
  // Only when the buffer was begun but never submitted, and the device still exists, is recording
  // closed and its pool resources given back under the device mutex.
  if (!impl_->submitted && impl_->res.pool && link_ && link_->alive) {
    end_recording();
    Device::Impl *d = device_->impl();
    std::lock_guard<std::recursive_mutex> lock(d->mu);
    d->recycle_resources(impl_->res);
  }
}

// Called when the last reference goes away. The object is deleted only when the device is gone.
// Otherwise it is reset and put on the device's free list for reuse, so a new recording starts
// with empty references and a fresh Recording.
void CommandBuffer::last_release() {
  if (!link_ || !link_->alive) {
    delete this;
    return;
  }
  Device::Impl *d = device_->impl();
  std::lock_guard<std::recursive_mutex> lock(d->mu);
  if (!impl_->submitted && impl_->res.pool) {
    end_recording();
    d->recycle_resources(impl_->res);
  }
  impl_->refs.clear();
  impl_->touches_swapchain = false;
  impl_->submitted = false;
  impl_->rec->reset();
  // The Vulkan handle is cleared; whoever takes the object from free_cmds is expected to set a new
  // one.
  cmd_ = VK_NULL_HANDLE;
  d->free_cmds.push_back(this);
}

void CommandBuffer::end_recording() {
  // vkEndCommandBuffer may not be called inside dynamic rendering, so an open pass is closed
  // first.
  if (impl_->rec->in_pass) {
    Log("a command buffer ended inside a render pass");
    end_render_pass();
  }
  VkResult r = vkEndCommandBuffer(cmd_);
  if (r != VK_SUCCESS) Log("vkEndCommandBuffer: %s", ResultName(r));
}

void CommandBuffer::use(const Image &image) {
  if (image.is_swapchain_image()) impl_->touches_swapchain = true;
  RefCounted *p = const_cast<Image *>(&image);
  // Each reference keeps the image alive until the recording's references are cleared. Only a
  // direct repeat of the last entry is skipped, so an object used in turns with others is listed
  // several times.
  if (impl_->refs.empty() || impl_->refs.back().get() != p) impl_->refs.emplace_back(p);
}

void CommandBuffer::use(const Buffer &buffer) {
  RefCounted *p = const_cast<Buffer *>(&buffer);
  if (impl_->refs.empty() || impl_->refs.back().get() != p) impl_->refs.emplace_back(p);
}

// ---------------------------------------------------------------------------
// Synchronisation.

void CommandBuffer::barrier(VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access,
                            VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access) {
  VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  b.srcStageMask = src_stages;
  b.srcAccessMask = src_access;
  b.dstStageMask = dst_stages;
  b.dstAccessMask = dst_access;
  VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  di.memoryBarrierCount = 1;
  di.pMemoryBarriers = &b;
  // A global memory barrier: it orders every resource between the given stages, with no layout
  // change.
  vkCmdPipelineBarrier2(cmd_, &di);
}

void CommandBuffer::image_barrier(const Image &image, VkImageLayout old_layout, VkImageLayout new_layout,
                                  VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access,
                                  VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access) {
  use(image);
  VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  b.srcStageMask = src_stages;
  b.srcAccessMask = src_access;
  b.dstStageMask = dst_stages;
  b.dstAccessMask = dst_access;
  b.oldLayout = old_layout;
  b.newLayout = new_layout;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image.get_image();
  // The range covers every mip level but only array layer 0.
  b.subresourceRange = {image.get_aspect(), 0, VK_REMAINING_MIP_LEVELS, 0, 1};
  VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  di.imageMemoryBarrierCount = 1;
  di.pImageMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cmd_, &di);
  // The new layout is recorded on the image at record time. Later calls in this and other
  // recordings (clears, copies, SampledLayout, attachment layouts) read it as if the barrier had
  // already run.
  const_cast<Image &>(image).set_layout(new_layout);
}

void CommandBuffer::buffer_barrier(const Buffer &buffer, VkPipelineStageFlags2 src_stages,
                                   VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stages,
                                   VkAccessFlags2 dst_access) {
  use(buffer);
  VkBufferMemoryBarrier2 b{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
  b.srcStageMask = src_stages;
  b.srcAccessMask = src_access;
  b.dstStageMask = dst_stages;
  b.dstAccessMask = dst_access;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.buffer = buffer.get_buffer();
  b.offset = 0;
  // The barrier always covers the whole buffer.
  b.size = VK_WHOLE_SIZE;
  VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  di.bufferMemoryBarrierCount = 1;
  di.pBufferMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cmd_, &di);
}

// ---------------------------------------------------------------------------
// Transfers.

void CommandBuffer::clear_image(const Image &image, const VkClearValue &value) {
  use(image);
  VkImageSubresourceRange r = {image.get_aspect(), 0, VK_REMAINING_MIP_LEVELS, 0, 1};
  // The aspect decides between a colour clear and a depth-stencil clear. The image is cleared in
  // its tracked layout, which Vulkan requires to be GENERAL or TRANSFER_DST_OPTIMAL.
  if (r.aspectMask & VK_IMAGE_ASPECT_COLOR_BIT)
    vkCmdClearColorImage(cmd_, image.get_image(), image.get_layout(), &value.color, 1, &r);
  else
    vkCmdClearDepthStencilImage(cmd_, image.get_image(), image.get_layout(), &value.depthStencil, 1, &r);
}

void CommandBuffer::blit_image(const Image &dst, const Image &src, VkOffset2D dst_offset,
                               VkExtent2D dst_extent, VkOffset2D src_offset, VkExtent2D src_extent,
                               VkFilter filter) {
  // Each region is clipped to its own image on its own, and an empty region on either side records
  // nothing.
  if (!Clip(dst_offset, dst_extent, dst.get_width(), dst.get_height())) return;
  if (!Clip(src_offset, src_extent, src.get_width(), src.get_height())) return;
  use(dst);
  use(src);
  VkImageBlit b{};
  b.srcSubresource = Layers(src);
  b.dstSubresource = Layers(dst);
  // The z range from 0 to 1 makes the blit one slice deep.
  b.srcOffsets[0] = {src_offset.x, src_offset.y, 0};
  b.srcOffsets[1] = {src_offset.x + int32_t(src_extent.width), src_offset.y + int32_t(src_extent.height), 1};
  b.dstOffsets[0] = {dst_offset.x, dst_offset.y, 0};
  b.dstOffsets[1] = {dst_offset.x + int32_t(dst_extent.width), dst_offset.y + int32_t(dst_extent.height), 1};
  vkCmdBlitImage(cmd_, src.get_image(), src.get_layout(), dst.get_image(), dst.get_layout(), 1, &b,
                 filter);
}

void CommandBuffer::copy_image(const Image &dst, const Image &src, VkOffset2D dst_offset,
                               VkOffset2D src_offset, VkExtent2D extent) {
  // Clip both regions together so that they keep corresponding.
  int64_t sx = src_offset.x, sy = src_offset.y, dx = dst_offset.x, dy = dst_offset.y;
  // Both regions are cut by the same amount. Example: source x -3, destination x 2, width 10 gives
  // cut max(0, 3, -2) = 3, so the source starts at 0, the destination at 5, and the width is 7.
  int64_t w = extent.width, h = extent.height;
  auto lead = [](int64_t &a, int64_t &b, int64_t &len) {
    int64_t cut = std::max<int64_t>({0, -a, -b});
    a += cut;
    b += cut;
    len -= cut;
  };
  lead(sx, dx, w);
  lead(sy, dy, h);
  // The width is then shortened to what fits in both images from the moved starts.
  w = std::min<int64_t>({w, int64_t(src.get_width()) - sx, int64_t(dst.get_width()) - dx});
  h = std::min<int64_t>({h, int64_t(src.get_height()) - sy, int64_t(dst.get_height()) - dy});
  if (w <= 0 || h <= 0) return;
  src_offset = {int32_t(sx), int32_t(sy)};
  dst_offset = {int32_t(dx), int32_t(dy)};
  const VkExtent2D e = {uint32_t(w), uint32_t(h)};
  use(dst);
  use(src);
  VkImageCopy c{};
  c.srcSubresource = Layers(src);
  c.dstSubresource = Layers(dst);
  c.srcOffset = {src_offset.x, src_offset.y, 0};
  c.dstOffset = {dst_offset.x, dst_offset.y, 0};
  c.extent = {e.width, e.height, 1};
  vkCmdCopyImage(cmd_, src.get_image(), src.get_layout(), dst.get_image(), dst.get_layout(), 1, &c);
}

namespace {
// The region of a copy between an image and a buffer; false (logged) when the rows from
// offset do not fit the buffer.
bool BufferImageRegion(const char* what, const Image &image, const Buffer &buffer, VkDeviceSize offset,
                       VkOffset2D image_offset, VkExtent2D extent, uint32_t row_length, VkBufferImageCopy *c) {
  // Formats of unknown size count as 1 byte per texel here. The last row only needs extent.width
  // texels. Example: width 100, height 10, bpp 4, offset 0 needs (100*9 + 100)*4 = 4000 bytes
  // packed, or (128*9 + 100)*4 = 5008 with row_length 128. Callers have clipped first, so the
  // height is at least 1.
  const uint32_t bpp = std::max(1u, qvnvk::FormatBytes(image.get_format()));
  const uint32_t row = row_length ? row_length : extent.width;
  const VkDeviceSize need = offset + (VkDeviceSize(row) * (extent.height - 1) + extent.width) * bpp;
  if (need > buffer.get_size()) {
    Log("%s: %llu bytes do not fit a buffer of %llu", what, (unsigned long long)need,
        (unsigned long long)buffer.get_size());
    return false;
  }
  *c = VkBufferImageCopy{};
  c->bufferOffset = offset;
  // A row_length of 0 is passed through unchanged, and Vulkan reads it as tightly packed rows.
  c->bufferRowLength = row_length;
  c->imageSubresource = Layers(image);
  c->imageOffset = {image_offset.x, image_offset.y, 0};
  c->imageExtent = {extent.width, extent.height, 1};
  return true;
}
}  // namespace

void CommandBuffer::copy_image_to_buffer(const Buffer &dst, const Image &src, VkDeviceSize offset,
                                         VkOffset2D src_offset, VkExtent2D extent, uint32_t row_length) {
  // The source region is clipped, and the buffer layout is then worked out from the clipped
  // extent.
  if (!Clip(src_offset, extent, src.get_width(), src.get_height())) return;
  VkBufferImageCopy c;
  if (!BufferImageRegion("copy_image_to_buffer", src, dst, offset, src_offset, extent, row_length, &c)) return;
  use(dst);
  use(src);
  vkCmdCopyImageToBuffer(cmd_, src.get_image(), src.get_layout(), dst.get_buffer(), 1, &c);
}

void CommandBuffer::copy_buffer_to_image(const Image &dst, const Buffer &src, VkDeviceSize offset,
                                         VkOffset2D dst_offset, VkExtent2D extent, uint32_t row_length) {
  // Unlike copy_image_to_buffer, the region must lie wholly inside the image: any clipping counts
  // as failure, because the caller's buffer rows were laid out for the region as given.
  VkOffset2D o = dst_offset;
  VkExtent2D e = extent;
  if (!Clip(o, e, dst.get_width(), dst.get_height()) || o.x != dst_offset.x || o.y != dst_offset.y ||
      e.width != extent.width || e.height != extent.height) {
    Log("copy_buffer_to_image: region outside the image");
    return;
  }
  VkBufferImageCopy c;
  if (!BufferImageRegion("copy_buffer_to_image", dst, src, offset, dst_offset, extent, row_length, &c)) return;
  use(dst);
  use(src);
  vkCmdCopyBufferToImage(cmd_, src.get_buffer(), dst.get_image(), dst.get_layout(), 1, &c);
}

void CommandBuffer::copy_buffer(const Buffer &dst, VkDeviceSize dst_offset, const Buffer &src,
                                VkDeviceSize src_offset, VkDeviceSize size) {
  if (size == 0) return;
  // Each range must end within its buffer.
  if (dst_offset + size > dst.get_size() || src_offset + size > src.get_size()) {
    Log("copy_buffer: range outside a buffer");
    return;
  }
  use(dst);
  use(src);
  VkBufferCopy c{src_offset, dst_offset, size};
  vkCmdCopyBuffer(cmd_, src.get_buffer(), dst.get_buffer(), 1, &c);
}

void CommandBuffer::fill_buffer(const Buffer &dst, uint32_t value, VkDeviceSize offset, VkDeviceSize size) {
  use(dst);
  // The call is recorded as given, with no range check.
  vkCmdFillBuffer(cmd_, dst.get_buffer(), offset, size, value);
}

void *CommandBuffer::update_image(const Image &image, VkOffset2D offset, VkExtent2D extent) {
  // The image is written from transient staging memory with tightly packed rows. The returned
  // pointer is where the caller writes the pixels. The copy only runs when the buffer is
  // submitted, so the data may be filled in after this returns.
  const uint32_t bpp = qvnvk::FormatBytes(image.get_format());
  VkOffset2D o = offset;
  VkExtent2D e = extent;
  // Partial regions are rejected as in copy_buffer_to_image, and a format of unknown size is
  // rejected too, because the staging size depends on it.
  if (bpp == 0 || !Clip(o, e, image.get_width(), image.get_height()) || o.x != offset.x ||
      o.y != offset.y || e.width != extent.width || e.height != extent.height) {
    Log("update_image: region outside the image or unknown format");
    return nullptr;
  }
  Device::Impl *d = device_->impl();
  Buffer *buf = nullptr;
  VkDeviceSize off = 0;
  void *ptr = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(d->mu);
    // The staging piece is extent.width * extent.height * bpp bytes, aligned to bpp. Example:
    // 64x32 RGBA8 takes 8192 bytes.
    if (!d->transient(impl_->res, VkDeviceSize(extent.width) * extent.height * bpp, bpp, &buf, &off, &ptr))
      return nullptr;
  }
  copy_buffer_to_image(image, *buf, off, offset, extent);
  return ptr;
}

// ---------------------------------------------------------------------------
// Render passes.

void CommandBuffer::begin_render_pass(const RenderPassInfo &info) {
  Impl::Recording &r = *impl_->rec;
  // Render passes do not nest; a second begin is ignored, and the open pass stays as it was.
  if (r.in_pass) {
    Log("begin_render_pass inside a render pass");
    return;
  }
  VkRenderingAttachmentInfo color[VULKAN_NUM_ATTACHMENTS - 1] = {};
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  // Attachments beyond the supported number are dropped.
  const unsigned n = std::min<unsigned>(info.num_color_attachments, VULKAN_NUM_ATTACHMENTS - 1);
  VkExtent2D size = {0, 0};
  r.num_colors = n;
  for (VkFormat &f : r.color_formats) f = VK_FORMAT_UNDEFINED;
  for (unsigned i = 0; i < n; i++) {
    const Image *img = info.color_attachments[i];
    color[i].sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    // A null slot stays in the count with format UNDEFINED and a null view, which dynamic
    // rendering treats as unused.
    r.color_formats[i] = VK_FORMAT_UNDEFINED;
    if (!img) continue;
    use(*img);
    r.color_formats[i] = img->get_format();
    color[i].imageView = img->get_view();
    // No transition is recorded. The layout given to Vulkan is GENERAL when the image is tracked
    // as GENERAL, and the attachment-optimal layout otherwise.
    color[i].imageLayout = img->get_layout() == VK_IMAGE_LAYOUT_GENERAL
                               ? VK_IMAGE_LAYOUT_GENERAL
                               : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Per attachment bit i, a clear outranks a load, and with neither the old contents are
    // don't-care.
    color[i].loadOp = (info.clear_attachments & (1u << i))  ? VK_ATTACHMENT_LOAD_OP_CLEAR
                      : (info.load_attachments & (1u << i)) ? VK_ATTACHMENT_LOAD_OP_LOAD
                                                            : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    color[i].storeOp = (info.store_attachments & (1u << i)) ? VK_ATTACHMENT_STORE_OP_STORE
                                                            : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    color[i].clearValue.color = info.clear_color[i];
    // The render size comes from the first non-null attachment, colour before depth.
    if (size.width == 0) size = {img->get_width(), img->get_height()};
  }
  r.depth_format = VK_FORMAT_UNDEFINED;
  const bool has_depth = info.depth_stencil != nullptr;
  if (has_depth) {
    const Image *img = info.depth_stencil;
    use(*img);
    r.depth_format = img->get_format();
    depth.imageView = img->get_view();
    // A format with stencil uses the combined depth-stencil layout. The same attachment info is
    // also handed over as the stencil attachment below.
    depth.imageLayout = img->get_layout() == VK_IMAGE_LAYOUT_GENERAL ? VK_IMAGE_LAYOUT_GENERAL
                        : qvnvk::HasStencil(img->get_format())
                            ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                            : VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    depth.loadOp = (info.op_flags & RENDER_PASS_OP_CLEAR_DEPTH_STENCIL_BIT)  ? VK_ATTACHMENT_LOAD_OP_CLEAR
                   : (info.op_flags & RENDER_PASS_OP_LOAD_DEPTH_STENCIL_BIT) ? VK_ATTACHMENT_LOAD_OP_LOAD
                                                                           : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    depth.storeOp = (info.op_flags & RENDER_PASS_OP_STORE_DEPTH_STENCIL_BIT) ? VK_ATTACHMENT_STORE_OP_STORE
                                                                             : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    depth.clearValue.depthStencil = info.clear_depth_stencil;
    if (size.width == 0) size = {img->get_width(), img->get_height()};
  }
  if (size.width == 0) {
    Log("begin_render_pass without attachments");
    return;
  }
  VkRect2D area = info.render_area;
  // A zero-width or zero-height area means the whole attachment. Any other area is clipped to the
  // attachment size.
  if (area.extent.width == 0 || area.extent.height == 0) area = {{0, 0}, size};
  if (!Clip(area.offset, area.extent, size.width, size.height)) {
    Log("begin_render_pass: empty render area");
    return;
  }
  VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = area;
  ri.layerCount = 1;
  ri.colorAttachmentCount = n;
  ri.pColorAttachments = color;
  ri.pDepthAttachment = has_depth ? &depth : nullptr;
  if (has_depth && qvnvk::HasStencil(r.depth_format)) {
    ri.pStencilAttachment = &depth;
  }
  vkCmdBeginRendering(cmd_, &ri);
  r.in_pass = true;
  r.area = area;
  // Each pass starts with the viewport and scissor set to the render area, marked dirty so the
  // next draw sends them.
  r.viewport = {float(area.offset.x), float(area.offset.y), float(area.extent.width),
                float(area.extent.height), 0.0f, 1.0f};
  r.scissor = area;
  r.viewport_dirty = r.scissor_dirty = true;
}

void CommandBuffer::end_render_pass() {
  Impl::Recording &r = *impl_->rec;
  // Ending with no open pass does nothing.
  if (!r.in_pass) return;
  vkCmdEndRendering(cmd_);
  r.in_pass = false;
}

// ---------------------------------------------------------------------------
// State.

void CommandBuffer::set_opaque_state() { impl_->rec->gs = OpaqueState(); }

void CommandBuffer::set_program(Program *program) {
  Impl::Recording &r = *impl_->rec;
  if (r.program == program) return;
  r.program = program;
  // The dirty bits are reset only when the new program's layout differs from the layout last
  // flushed. Programs that share a layout keep their bound sets and push constants.
  if (program && program->get_pipeline_layout() != r.last_layout) {
    r.set_dirty = ~0u;
    r.push_dirty = true;
  }
}

void CommandBuffer::set_primitive_topology(VkPrimitiveTopology t) { impl_->rec->gs.topology = t; }
void CommandBuffer::set_primitive_restart(bool enable) { impl_->rec->gs.restart = enable; }
void CommandBuffer::set_cull_mode(VkCullModeFlags mode) { impl_->rec->gs.cull = mode; }
void CommandBuffer::set_front_face(VkFrontFace face) { impl_->rec->gs.front = face; }
void CommandBuffer::set_blend_enable(bool enable) {
  // Sets the switch on every attachment, not only those of the current pass.
  for (AttachmentBlend &a : impl_->rec->gs.att) a.blend = enable;
}

void CommandBuffer::set_blend_state(unsigned attachment, const BlendState &state) {
  if (attachment >= VULKAN_NUM_ATTACHMENTS - 1) {
    Log("set_blend_state: attachment %u out of range", attachment);
    return;
  }
  AttachmentBlend &a = impl_->rec->gs.att[attachment];
  a.blend = state.enable;
  a.src_color = state.src_color;
  a.dst_color = state.dst_color;
  a.color_op = state.color_op;
  a.src_alpha = state.src_alpha;
  a.dst_alpha = state.dst_alpha;
  a.alpha_op = state.alpha_op;
}

void CommandBuffer::set_blend_factors(VkBlendFactor src_color, VkBlendFactor src_alpha,
                                      VkBlendFactor dst_color, VkBlendFactor dst_alpha) {
  for (AttachmentBlend &a : impl_->rec->gs.att) {
    a.src_color = src_color;
    a.src_alpha = src_alpha;
    a.dst_color = dst_color;
    a.dst_alpha = dst_alpha;
  }
}

void CommandBuffer::set_blend_op(VkBlendOp color_op, VkBlendOp alpha_op) {
  for (AttachmentBlend &a : impl_->rec->gs.att) {
    a.color_op = color_op;
    a.alpha_op = alpha_op;
  }
}

void CommandBuffer::set_depth_test(bool test, bool write) {
  impl_->rec->gs.depth_test = test;
  impl_->rec->gs.depth_write = write;
}

void CommandBuffer::set_depth_compare(VkCompareOp compare) { impl_->rec->gs.depth_compare = compare; }
// Each attachment takes four bits (R, G, B, A) in order, and the mask is cut to 16 bits.
void CommandBuffer::set_color_write_mask(uint32_t packed_mask) { impl_->rec->gs.write_mask = packed_mask & 0xFFFF; }

void CommandBuffer::set_color_write_mask(unsigned attachment, VkColorComponentFlags mask) {
  if (attachment >= VULKAN_NUM_ATTACHMENTS) return;
  uint32_t &m = impl_->rec->gs.write_mask;
  // Example: attachment 1 with mask 0x3 on 0xFFFF clears bits 4 to 7 and puts in 0x30, which gives
  // 0xFF3F.
  m = (m & ~(0xFu << (4 * attachment))) | ((mask & 0xFu) << (4 * attachment));
}

void CommandBuffer::set_viewport(const VkViewport &viewport) {
  impl_->rec->viewport = viewport;
  impl_->rec->viewport_dirty = true;
}

void CommandBuffer::set_scissor(const VkRect2D &rect) {
  VkRect2D r = rect;
  if (r.offset.x < 0) {
    // A negative start is cut off, together with the part of the extent before 0. Example: x -10,
    // width 30 gives x 0, width 20; x -10, width 5 gives width 0.
    r.extent.width = uint32_t(std::max<int64_t>(0, int64_t(r.extent.width) + r.offset.x));
    r.offset.x = 0;
  }
  if (r.offset.y < 0) {
    r.extent.height = uint32_t(std::max<int64_t>(0, int64_t(r.extent.height) + r.offset.y));
    r.offset.y = 0;
  }
  impl_->rec->scissor = r;
  impl_->rec->scissor_dirty = true;
}

void CommandBuffer::set_vertex_attrib(uint32_t location, uint32_t binding, VkFormat format, VkDeviceSize offset) {
  if (location >= VULKAN_NUM_VERTEX_ATTRIBS || binding >= VULKAN_NUM_VERTEX_BUFFERS) {
    Log("set_vertex_attrib: location %u or binding %u out of range", location, binding);
    return;
  }
  // The offset is stored in 32 bits as part of the pipeline key, since vertex input offsets are
  // part of the pipeline.
  impl_->rec->attribs[location] = {binding, uint32_t(format), uint32_t(offset)};
}

void CommandBuffer::set_vertex_binding(uint32_t binding, const Buffer &buffer, VkDeviceSize offset,
                                       VkDeviceSize stride, VkVertexInputRate rate) {
  if (binding >= VULKAN_NUM_VERTEX_BUFFERS) {
    Log("set_vertex_binding: binding %u out of range", binding);
    return;
  }
  use(buffer);
  Impl::Recording &r = *impl_->rec;
  // Stride and rate go into the pipeline key; the buffer and its offset are bound when a draw
  // flushes.
  r.bindings[binding] = {uint32_t(stride), uint32_t(rate)};
  r.vbuf[binding] = buffer.get_buffer();
  r.voff[binding] = offset;
  r.vbuf_dirty |= 1u << binding;
}

void CommandBuffer::set_index_buffer(const Buffer &buffer, VkDeviceSize offset, VkIndexType type) {
  use(buffer);
  // The index buffer is bound right away, because it is not part of the pipeline.
  vkCmdBindIndexBuffer(cmd_, buffer.get_buffer(), offset, type);
}

namespace {
// A piece of the device's per-frame transient memory for one command buffer; null when
// there is none.
void *Transient(Device::Impl &d, CommandResources &res, VkDeviceSize size, VkDeviceSize align,
                Buffer **buf, VkDeviceSize *off) {
  void *ptr = nullptr;
  // The device's transient allocator is shared by all command buffers, so it is called under the
  // device mutex. The bytes handed out are counted as host writes.
  std::lock_guard<std::recursive_mutex> lock(d.mu);
  if (!d.transient(res, size, align, buf, off, &ptr)) return nullptr;
  CountHostWrite(size);
  return ptr;
}
}  // namespace

void *CommandBuffer::allocate_vertex_data(uint32_t binding, VkDeviceSize size, VkDeviceSize stride,
                                          VkVertexInputRate rate) {
  Buffer *buf = nullptr;
  VkDeviceSize off = 0;
  // Vertex and index data are aligned to 16 bytes.
  void *ptr = Transient(*device_->impl(), impl_->res, size, 16, &buf, &off);
  if (!ptr) return nullptr;
  set_vertex_binding(binding, *buf, off, stride, rate);
  return ptr;
}

void *CommandBuffer::allocate_index_data(VkDeviceSize size, VkIndexType type) {
  Buffer *buf = nullptr;
  VkDeviceSize off = 0;
  void *ptr = Transient(*device_->impl(), impl_->res, size, 16, &buf, &off);
  if (!ptr) return nullptr;
  set_index_buffer(*buf, off, type);
  return ptr;
}

void *CommandBuffer::allocate_constant_data(uint32_t set, uint32_t binding, VkDeviceSize size) {
  Buffer *buf = nullptr;
  VkDeviceSize off = 0;
  // Uniform and storage data are aligned to 256 bytes, the largest offset alignment Vulkan allows
  // a device to require for these buffers.
  void *ptr = Transient(*device_->impl(), impl_->res, size, 256, &buf, &off);
  if (!ptr) return nullptr;
  set_uniform_buffer(set, binding, *buf, off, size);
  return ptr;
}

void *CommandBuffer::allocate_storage_data(uint32_t set, uint32_t binding, VkDeviceSize size) {
  Buffer *buf = nullptr;
  VkDeviceSize off = 0;
  void *ptr = Transient(*device_->impl(), impl_->res, size, 256, &buf, &off);
  if (!ptr) return nullptr;
  set_storage_buffer(set, binding, *buf, off, size);
  return ptr;
}

namespace {
bool SlotOk(uint32_t set, uint32_t binding, const char *what) {
  if (set < VULKAN_NUM_DESCRIPTOR_SETS && binding < VULKAN_NUM_BINDINGS) return true;
  Log("%s: set %u binding %u out of range", what, set, binding);
  return false;
}
}  // namespace

void CommandBuffer::set_texture(uint32_t set, uint32_t binding, const Image &image, StockSampler sampler) {
  if (!SlotOk(set, binding, "set_texture")) return;
  use(image);
  Desc &d = impl_->rec->desc[set][binding];
  d.type = kSampled;
  // The sampler index is reduced modulo the number of stock samplers, so every value picks an
  // existing sampler.
  d.image = {device_->impl()->samplers[unsigned(sampler) % unsigned(StockSampler::Count)], image.get_view(),
             SampledLayout(image)};
  impl_->rec->set_dirty |= 1u << set;
}

void CommandBuffer::set_storage_texture(uint32_t set, uint32_t binding, const Image &image) {
  if (!SlotOk(set, binding, "set_storage_texture")) return;
  use(image);
  Desc &d = impl_->rec->desc[set][binding];
  d.type = kStorageImage;
  // Storage images are always described in GENERAL layout, without a sampler.
  d.image = {VK_NULL_HANDLE, image.get_view(), VK_IMAGE_LAYOUT_GENERAL};
  impl_->rec->set_dirty |= 1u << set;
}

void CommandBuffer::set_uniform_buffer(uint32_t set, uint32_t binding, const Buffer &buffer,
                                       VkDeviceSize offset, VkDeviceSize range) {
  if (!SlotOk(set, binding, "set_uniform_buffer")) return;
  const VkDeviceSize size = buffer.get_size();
  const VkDeviceSize max_range = device_->get_gpu_properties().limits.maxUniformBufferRange;
  // VK_WHOLE_SIZE becomes the rest of the buffer, capped at the device's maxUniformBufferRange.
  if (range == VK_WHOLE_SIZE && offset < size) range = std::min(size - offset, max_range);
  // The offset must fit in 32 bits because it becomes a dynamic offset.
  if (offset >= size || range == 0 || range > size - offset || range > max_range || offset > UINT32_MAX) {
    Log("set_uniform_buffer: %llu bytes at %llu do not fit a buffer of %llu (or the range limit)",
        (unsigned long long)range, (unsigned long long)offset, (unsigned long long)size);
    return;
  }
  use(buffer);
  Impl::Recording &r = *impl_->rec;
  Desc &d = r.desc[set][binding];
  // With the same buffer and range, only the dynamic offset is changed. The set is bound again
  // with the new offset instead of a new set being written. Example: two allocate_constant_data
  // calls of the same size that land in the same transient buffer take this path.
  if (d.type == kUniform && d.buffer.buffer == buffer.get_buffer() && d.buffer.range == range) {
    if (d.dynamic_offset != offset) {
      d.dynamic_offset = uint32_t(offset);
      r.offset_dirty |= 1u << set;
    }
    return;
  }
  d.type = kUniform;
  d.buffer = {buffer.get_buffer(), 0, range};
  d.dynamic_offset = uint32_t(offset);
  r.set_dirty |= 1u << set;
}

void CommandBuffer::set_storage_buffer(uint32_t set, uint32_t binding, const Buffer &buffer,
                                       VkDeviceSize offset, VkDeviceSize range) {
  if (!SlotOk(set, binding, "set_storage_buffer")) return;
  use(buffer);
  Desc &d = impl_->rec->desc[set][binding];
  d.type = kStorageBuffer;
  // Storage buffers get no range check; the offset and range go into the descriptor as given.
  d.buffer = {buffer.get_buffer(), offset, range};
  impl_->rec->set_dirty |= 1u << set;
}

void CommandBuffer::push_constants(const void *data, uint32_t offset, uint32_t size) {
  // The second test catches a sum that wraps around 32 bits.
  if (offset + size > VULKAN_PUSH_CONSTANT_SIZE || offset + size < offset) {
    Log("push_constants: %u bytes at %u exceed %u", size, offset, unsigned(VULKAN_PUSH_CONSTANT_SIZE));
    return;
  }
  memcpy(impl_->rec->push + offset, data, size);
  // The whole block is sent again from offset 0 at the next flush, not just the bytes changed.
  impl_->rec->push_dirty = true;
}

void CommandBuffer::set_specialization_constant_mask(uint32_t mask) {
  // Bits at or above the number of constants are dropped.
  impl_->rec->spec_mask = mask & ((1u << VULKAN_NUM_SPEC_CONSTANTS) - 1);
}

void CommandBuffer::set_specialization_constant(uint32_t index, uint32_t value) {
  if (index >= VULKAN_NUM_SPEC_CONSTANTS) {
    Log("set_specialization_constant: id %u is not below %u", index, unsigned(VULKAN_NUM_SPEC_CONSTANTS));
    return;
  }
  impl_->rec->spec[index] = value;
}

// ---------------------------------------------------------------------------
// Flushing state before work.

namespace {

// Writes and binds every dirty set the program uses. false when a binding is
// missing or of the wrong type.
bool FlushSets(Device::Impl &d, CommandResources &res, CommandBuffer::Impl::Recording &r,
               VkCommandBuffer cmd, VkPipelineBindPoint point, bool &warned) {
  // Each set the program uses and that is marked dirty is handled. A set whose bindings changed is
  // written into a new set allocated from this buffer's resources. A set where only dynamic
  // offsets changed has its bound set bound again. The first binding of the wrong type stops the
  // flush, and sets before it stay bound.
  Program *p = r.program;
  const ResourceLayout &l = p->get_combined_layout();
  for (uint32_t s = 0; s < VULKAN_NUM_DESCRIPTOR_SETS; s++) {
    const DescriptorSetLayout &sl = l.sets[s];
    const uint32_t all = sl.sampled_image_mask | sl.storage_image_mask | sl.uniform_buffer_mask |
                         sl.storage_buffer_mask;
    // Sets the program does not declare are skipped and keep their dirty bits.
    if (!all || !((r.set_dirty | r.offset_dirty) & (1u << s))) continue;
    uint32_t offsets[VULKAN_NUM_BINDINGS];
    uint32_t noff = 0;
    for (uint32_t b = 0; b < VULKAN_NUM_BINDINGS; b++)
      if (sl.uniform_buffer_mask & (1u << b)) offsets[noff++] = r.desc[s][b].dynamic_offset;
    if (!(r.set_dirty & (1u << s))) {
      // Only the dynamic offsets moved: bind the same set again with the new ones.
      if ((r.offset_dirty & (1u << s)) && r.bound_set[s] && noff) {
        vkCmdBindDescriptorSets(cmd, point, p->get_pipeline_layout(), s, 1, &r.bound_set[s], noff, offsets);
      }
      r.offset_dirty &= ~(1u << s);
      continue;
    }
    VkWriteDescriptorSet writes[VULKAN_NUM_BINDINGS];
    uint32_t n = 0;
    for (uint32_t b = 0; b < VULKAN_NUM_BINDINGS; b++) {
      if (!(all & (1u << b))) continue;
      const Desc &dd = r.desc[s][b];
      // The program's layout, not the bound Desc, decides the expected type. A binding in more
      // than one mask counts as the first of sampled, storage image, uniform.
      DescType want = (sl.sampled_image_mask & (1u << b))   ? kSampled
                      : (sl.storage_image_mask & (1u << b)) ? kStorageImage
                      : (sl.uniform_buffer_mask & (1u << b)) ? kUniform
                                                             : kStorageBuffer;
      if (dd.type != want) {
        if (!warned) Log("set %u binding %u is not bound (or has the wrong type); work skipped", s, b);
        warned = true;
        return false;
      }
      VkWriteDescriptorSet &w = writes[n++];
      w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      w.dstBinding = b;
      w.descriptorCount = 1;
      switch (want) {
        case kSampled:
          w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
          w.pImageInfo = &dd.image;
          break;
        case kStorageImage:
          w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
          w.pImageInfo = &dd.image;
          break;
        case kUniform:
          w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
          w.pBufferInfo = &dd.buffer;
          break;
        default:
          w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
          w.pBufferInfo = &dd.buffer;
          break;
      }
    }
    VkDescriptorSet set;
    {
      std::lock_guard<std::recursive_mutex> lock(d.mu);
      // A new set is allocated on each write. Sets are never reused within a recording.
      set = d.allocate_set(res, p->get_set_layout(s));
    }
    // A failed allocation leaves this set dirty, so a later flush tries again.
    if (!set) return false;
    for (uint32_t i = 0; i < n; i++) writes[i].dstSet = set;
    vkUpdateDescriptorSets(d.dev, n, writes, 0, nullptr);
    vkCmdBindDescriptorSets(cmd, point, p->get_pipeline_layout(), s, 1, &set, noff, offsets);
    r.bound_set[s] = set;
    r.set_dirty &= ~(1u << s);
    r.offset_dirty &= ~(1u << s);
  }
  return true;
}

}  // namespace

namespace {

// The steps of CommandBuffer::flush_render_state.

// The graphics pipeline's key, into r.key (reused: no allocation per draw): program,
// attachment formats, fixed-function state, vertex input. *used_bindings: the vertex buffer
// bindings of the locations the program reads. False (logged once) when a location it reads
// has no attribute.
bool GraphicsKey(CommandBuffer::Impl::Recording &r, const Program &p, uint32_t *used_bindings) {
  // The key is the program hash, the colour count and formats, the depth format, the whole
  // fixed-function state, the spec mask and the values of the constant ids both used and declared,
  // each (location, attribute) the program reads, and the stride and rate of the bindings those
  // attributes use. Attributes and bindings the program does not read stay out of the key.
  const ResourceLayout &l = p.get_combined_layout();
  std::string &key = r.key;
  key.clear();
  auto put = [&](const void *v, size_t n) { key.append(static_cast<const char *>(v), n); };
  uint64_t ph = p.get_hash();
  put(&ph, 8);
  put(&r.num_colors, 4);
  put(r.color_formats, sizeof r.color_formats);
  put(&r.depth_format, 4);
  put(&r.gs, sizeof r.gs);
  const uint32_t spec = r.spec_mask & l.spec_constant_mask;
  put(&spec, 4);
  for (uint32_t i = 0; i < VULKAN_NUM_SPEC_CONSTANTS; i++)
    if (spec & (1u << i)) put(&r.spec[i], 4);
  *used_bindings = 0;
  for (uint32_t loc = 0; loc < VULKAN_NUM_VERTEX_ATTRIBS; loc++) {
    if (!(l.input_mask & (1u << loc))) continue;
    // Format 0 means the location was never declared with set_vertex_attrib.
    if (r.attribs[loc].format == 0) {
      if (!r.warned) Log("vertex input %u is not declared; draw skipped", loc);
      r.warned = true;
      return false;
    }
    put(&loc, 4);
    put(&r.attribs[loc], sizeof(Attrib));
    *used_bindings |= 1u << r.attribs[loc].binding;
  }
  for (uint32_t b = 0; b < VULKAN_NUM_VERTEX_BUFFERS; b++)
    if (*used_bindings & (1u << b)) put(&r.bindings[b], sizeof(VertexBinding));
  return true;
}

// The pipeline of r.key made before: the last one used when the key is unchanged, else the
// device's; null when there is none yet.
VkPipeline KnownPipeline(Device::Impl &d, const CommandBuffer::Impl::Recording &r) {
  // With the same key as the last draw, the last pipeline is used without taking the device mutex
  // or searching the map.
  if (r.last_pipeline && r.key == r.last_key) return r.last_pipeline;
  std::lock_guard<std::recursive_mutex> lock(d.mu);
  auto it = d.pipelines.find(r.key);
  return it != d.pipelines.end() ? it->second : VK_NULL_HANDLE;
}

// Creates the graphics pipeline of the recording's state for program p (its vertex and
// fragment modules vert and frag) and keeps it in the device's map under r.key. Null
// (logged) when the state cannot be made or the driver fails.
VkPipeline CreateGraphicsPipeline(Device::Impl &d, CommandBuffer::Impl::Recording &r, const Program &p,
                                  VkShaderModule vert, VkShaderModule frag, uint32_t used_bindings) {
  const ResourceLayout &l = p.get_combined_layout();
  // The given specialisation constants of the ids the program declares; a stage ignores
  // the ids it does not declare.
  VkSpecializationMapEntry spec_entries[VULKAN_NUM_SPEC_CONSTANTS];
  uint32_t spec_values[VULKAN_NUM_SPEC_CONSTANTS];
  VkSpecializationInfo spec{};
  const uint32_t spec_ids = r.spec_mask & l.spec_constant_mask;
  for (uint32_t i = 0; i < VULKAN_NUM_SPEC_CONSTANTS; i++) {
    if (!(spec_ids & (1u << i))) continue;
    // The constants are packed: the k-th constant taken sits at byte 4*k. Example: ids 1 and 4
    // give entries {1, 0, 4} and {4, 4, 4}, with data [spec[1], spec[4]].
    spec_entries[spec.mapEntryCount] = {i, uint32_t(spec.mapEntryCount * sizeof(uint32_t)), sizeof(uint32_t)};
    spec_values[spec.mapEntryCount++] = r.spec[i];
  }
  spec.pMapEntries = spec_entries;
  spec.dataSize = spec.mapEntryCount * sizeof(uint32_t);
  spec.pData = spec_values;
  VkPipelineShaderStageCreateInfo stages[2] = {};
  for (int i = 0; i < 2; i++) {
    stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[i].module = i == 0 ? vert : frag;
    stages[i].pName = "main";
    stages[i].pSpecializationInfo = spec.mapEntryCount ? &spec : nullptr;
  }
  VkVertexInputAttributeDescription attrs[VULKAN_NUM_VERTEX_ATTRIBS];
  VkVertexInputBindingDescription binds[VULKAN_NUM_VERTEX_BUFFERS];
  uint32_t na = 0, nb = 0;
  for (uint32_t loc = 0; loc < VULKAN_NUM_VERTEX_ATTRIBS; loc++)
    if (l.input_mask & (1u << loc))
      attrs[na++] = {loc, r.attribs[loc].binding, VkFormat(r.attribs[loc].format), r.attribs[loc].offset};
  for (uint32_t b = 0; b < VULKAN_NUM_VERTEX_BUFFERS; b++)
    if (used_bindings & (1u << b))
      binds[nb++] = {b, r.bindings[b].stride, VkVertexInputRate(r.bindings[b].rate)};
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vi.vertexAttributeDescriptionCount = na;
  vi.pVertexAttributeDescriptions = attrs;
  vi.vertexBindingDescriptionCount = nb;
  vi.pVertexBindingDescriptions = binds;
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VkPrimitiveTopology(r.gs.topology);
  ia.primitiveRestartEnable = r.gs.restart;
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vp.viewportCount = 1;
  // One viewport and one scissor, whose values are dynamic state set by FlushDrawState, so they
  // stay out of the key.
  vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.cullMode = r.gs.cull;
  rs.frontFace = VkFrontFace(r.gs.front);
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  const bool has_depth = r.depth_format != VK_FORMAT_UNDEFINED;
  // Depth test and depth write are on only when the pass has a depth attachment, whatever the
  // state says.
  ds.depthTestEnable = has_depth && r.gs.depth_test;
  ds.depthWriteEnable = has_depth && r.gs.depth_write;
  ds.depthCompareOp = VkCompareOp(r.gs.depth_compare);
  VkPipelineColorBlendAttachmentState att[VULKAN_NUM_ATTACHMENTS - 1] = {};
  for (uint32_t i = 0; i < r.num_colors; i++) {
    const AttachmentBlend &a = r.gs.att[i];
    att[i].blendEnable = a.blend;
    att[i].srcColorBlendFactor = VkBlendFactor(a.src_color);
    att[i].dstColorBlendFactor = VkBlendFactor(a.dst_color);
    att[i].colorBlendOp = VkBlendOp(a.color_op);
    att[i].srcAlphaBlendFactor = VkBlendFactor(a.src_alpha);
    att[i].dstAlphaBlendFactor = VkBlendFactor(a.dst_alpha);
    att[i].alphaBlendOp = VkBlendOp(a.alpha_op);
    att[i].colorWriteMask = (r.gs.write_mask >> (4 * i)) & 0xF;
  }
  // Without the independentBlend feature, every colour attachment must match attachment 0 in blend
  // state and write mask. Otherwise no pipeline is made and the draw is skipped.
  if (!d.features.independentBlend) {
    for (uint32_t i = 1; i < r.num_colors; i++) {
      if (r.gs.att[i] == r.gs.att[0] && att[i].colorWriteMask == att[0].colorWriteMask) continue;
      if (!r.blend_warned)
        Log("colour attachments differ in blend state or write mask without independentBlend; draw skipped");
      r.blend_warned = true;
      return VK_NULL_HANDLE;
    }
  }
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = r.num_colors;
  cb.pAttachments = att;
  VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dy.dynamicStateCount = 2;
  dy.pDynamicStates = dyn;
  VkPipelineRenderingCreateInfo rci{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rci.colorAttachmentCount = r.num_colors;
  rci.pColorAttachmentFormats = r.color_formats;
  rci.depthAttachmentFormat = r.depth_format;
  // The stencil format is the depth format when that format has stencil, matching how
  // begin_render_pass sets up the stencil attachment.
  rci.stencilAttachmentFormat = qvnvk::HasStencil(r.depth_format) ? r.depth_format : VK_FORMAT_UNDEFINED;
  VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  ci.pNext = &rci;
  ci.stageCount = 2;
  ci.pStages = stages;
  ci.pVertexInputState = &vi;
  ci.pInputAssemblyState = &ia;
  ci.pViewportState = &vp;
  ci.pRasterizationState = &rs;
  ci.pMultisampleState = &ms;
  ci.pDepthStencilState = &ds;
  ci.pColorBlendState = &cb;
  ci.pDynamicState = &dy;
  ci.layout = p.get_pipeline_layout();
  // Creation and insertion happen under the device mutex so that the shared pipeline map is
  // changed by one thread at a time.
  std::lock_guard<std::recursive_mutex> lock(d.mu);
  VkPipeline pipe = VK_NULL_HANDLE;
  VkResult res = vkCreateGraphicsPipelines(d.dev, d.pcache, 1, &ci, nullptr, &pipe);
  if (res != VK_SUCCESS) {
    Log("vkCreateGraphicsPipelines: %s", ResultName(res));
    return VK_NULL_HANDLE;
  }
  d.pipelines.emplace(r.key, pipe);
  return pipe;
}

// The vertex buffers of used_bindings, the viewport and the scissor, where they changed.
void FlushDrawState(VkCommandBuffer cmd, CommandBuffer::Impl::Recording &r, uint32_t used_bindings) {
  for (uint32_t b = 0; b < VULKAN_NUM_VERTEX_BUFFERS; b++) {
    // Only bindings that the current program reads, that are dirty and that have a buffer are
    // bound. Other dirty bits stay set until a program uses that binding.
    if ((used_bindings & r.vbuf_dirty & (1u << b)) && r.vbuf[b]) {
      vkCmdBindVertexBuffers(cmd, b, 1, &r.vbuf[b], &r.voff[b]);
      r.vbuf_dirty &= ~(1u << b);
    }
  }
  if (r.viewport_dirty) {
    vkCmdSetViewport(cmd, 0, 1, &r.viewport);
    r.viewport_dirty = false;
  }
  if (r.scissor_dirty) {
    // Rendering must stay inside the render area.
    VkRect2D sc = r.scissor;
    // The scissor is cut to the render area. Example: area (0, 0, 800, 600) and scissor (700, 500,
    // 200, 200) give (700, 500, 100, 100); a scissor wholly outside gives a zero extent, which
    // draws nothing.
    const int64_t x0 = std::max<int64_t>(sc.offset.x, r.area.offset.x);
    const int64_t y0 = std::max<int64_t>(sc.offset.y, r.area.offset.y);
    const int64_t x1 = std::min<int64_t>(int64_t(sc.offset.x) + sc.extent.width,
                                         int64_t(r.area.offset.x) + r.area.extent.width);
    const int64_t y1 = std::min<int64_t>(int64_t(sc.offset.y) + sc.extent.height,
                                         int64_t(r.area.offset.y) + r.area.extent.height);
    sc.offset = {int32_t(x0), int32_t(y0)};
    sc.extent = {uint32_t(std::max<int64_t>(0, x1 - x0)), uint32_t(std::max<int64_t>(0, y1 - y0))};
    vkCmdSetScissor(cmd, 0, 1, &sc);
    r.scissor_dirty = false;
  }
}

}  // namespace

// The order is: build the key, find or create the pipeline, mark everything dirty when the bind
// point or layout changed, bind the pipeline if it differs, write the sets, then send push
// constants and the draw state. Any failure skips the draw.
bool CommandBuffer::flush_render_state() {
  Impl::Recording &r = *impl_->rec;
  Device::Impl &d = *device_->impl();
  Program *p = r.program;
  if (!r.in_pass || !p || p->is_compute()) {
    if (!r.warned) Log("draw without a render pass or a graphics program; skipped");
    r.warned = true;
    return false;
  }
  uint32_t used_bindings = 0;
  if (!GraphicsKey(r, *p, &used_bindings)) return false;
  VkPipeline pipe = KnownPipeline(d, r);
  if (!pipe) {
    pipe = CreateGraphicsPipeline(d, r, *p, p->vert_->get_module(), p->frag_->get_module(), used_bindings);
    if (!pipe) return false;
  }
  // Sets and push constants bound under another layout or bind point do not carry over, so all of
  // them are flushed again.
  if (r.last_point != VK_PIPELINE_BIND_POINT_GRAPHICS || r.last_layout != p->get_pipeline_layout()) {
    r.set_dirty = ~0u;
    r.push_dirty = true;
  }
  r.last_key = r.key;
  r.last_pipeline = pipe;
  if (pipe != r.bound_graphics) {
    vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    r.bound_graphics = pipe;
  }
  if (!FlushSets(d, impl_->res, r, cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, r.warned)) return false;
  // The last bind point and layout are recorded only after the sets are flushed. A failed flush
  // leaves them as they were, so the next draw marks everything dirty again.
  r.last_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
  r.last_layout = p->get_pipeline_layout();
  const ResourceLayout &l = p->get_combined_layout();
  if (r.push_dirty && l.push_constant_size) {
    // Push constants are sent only when the program declares any. The range always starts at 0 and
    // has the program's declared size.
    vkCmdPushConstants(cmd_, p->get_pipeline_layout(), p->get_push_constant_stages(), 0, l.push_constant_size, r.push);
    r.push_dirty = false;
  }
  FlushDrawState(cmd_, r, used_bindings);
  return true;
}

bool CommandBuffer::flush_compute_state() {
  Impl::Recording &r = *impl_->rec;
  Device::Impl &d = *device_->impl();
  Program *p = r.program;
  // Compute work is refused inside a render pass and for a graphics program.
  if (r.in_pass || !p || !p->is_compute()) {
    if (!r.warned) Log("dispatch inside a render pass or without a compute program; skipped");
    r.warned = true;
    return false;
  }
  if (r.last_point != VK_PIPELINE_BIND_POINT_COMPUTE || r.last_layout != p->get_pipeline_layout()) {
    r.set_dirty = ~0u;
    r.push_dirty = true;
  }
  // The compute pipeline comes with the program itself, with no key or cache step.
  if (p->compute_pipeline_ != r.bound_compute) {
    vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, p->compute_pipeline_);
    r.bound_compute = p->compute_pipeline_;
  }
  if (!FlushSets(d, impl_->res, r, cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, r.warned)) return false;
  r.last_point = VK_PIPELINE_BIND_POINT_COMPUTE;
  r.last_layout = p->get_pipeline_layout();
  const ResourceLayout &l = p->get_combined_layout();
  if (r.push_dirty && l.push_constant_size) {
    vkCmdPushConstants(cmd_, p->get_pipeline_layout(), p->get_push_constant_stages(), 0, l.push_constant_size, r.push);
    r.push_dirty = false;
  }
  return true;
}

void CommandBuffer::draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
                         uint32_t first_instance) {
  // Zero counts return before any state is flushed, so pending changes stay pending.
  if (vertex_count == 0 || instance_count == 0) return;
  if (!flush_render_state()) return;
  vkCmdDraw(cmd_, vertex_count, instance_count, first_vertex, first_instance);
}

void CommandBuffer::draw_indexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                                 int32_t vertex_offset, uint32_t first_instance) {
  if (index_count == 0 || instance_count == 0) return;
  if (!flush_render_state()) return;
  vkCmdDrawIndexed(cmd_, index_count, instance_count, first_index, vertex_offset, first_instance);
}

void CommandBuffer::dispatch(uint32_t x, uint32_t y, uint32_t z) {
  if (x == 0 || y == 0 || z == 0) return;
  const uint32_t *lim = device_->get_gpu_properties().limits.maxComputeWorkGroupCount;
  // Each group count is checked against the device's per-axis limit.
  if (x > lim[0] || y > lim[1] || z > lim[2]) {
    Log("dispatch %ux%ux%u exceeds the device's limits", x, y, z);
    return;
  }
  if (!flush_compute_state()) return;
  vkCmdDispatch(cmd_, x, y, z);
}

void CommandBuffer::dispatch_indirect(const Buffer &buffer, VkDeviceSize offset) {
  // The arguments are three uint32_t group counts (12 bytes) at an offset that is a multiple of 4.
  // The buffer must also have been created with the indirect usage bit.
  if (offset % 4 != 0 || offset > buffer.get_size() || buffer.get_size() - offset < 12 ||
      !(buffer.get_create_info().usage & VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT)) {
    Log("dispatch_indirect: no indirect arguments at offset %llu", static_cast<unsigned long long>(offset));
    return;
  }
  if (!flush_compute_state()) return;
  use(buffer);
  vkCmdDispatchIndirect(cmd_, buffer.get_buffer(), offset);
}

TimestampHandle CommandBuffer::write_timestamp(VkPipelineStageFlags2 stage) {
  Device::Impl &d = *device_->impl();
  // Without timestamp support an empty handle is returned and nothing is recorded.
  if (!d.timestamps) return {};
  // UINT32_MAX from take_query means no query slot is free.
  uint32_t q = d.take_query();
  if (q == UINT32_MAX) {
    Log("no free timestamp query");
    return {};
  }
  TimestampHolder *t = new TimestampHolder;
  t->device_ = device_;
  t->link_ = d.link;
  t->index_ = q;
  t->valid_ = true;
  TimestampHandle h(t);
  vkCmdWriteTimestamp2(cmd_, stage, d.query_pool, q);
  // The command buffer holds a reference to the holder as well as the caller, so the holder stays
  // alive until this recording's references are cleared.
  impl_->refs.emplace_back(t);
  return h;
}

}  // namespace Vulkan

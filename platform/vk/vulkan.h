// The project's Vulkan layer: one include for every user.
//
// Include this header instead of <vulkan/vulkan.h>: it declares the Vulkan types
// without prototypes and makes every entry point (vkCreateImage, vkCmdDraw, ...)
// a function pointer that Context::init_loader and instance creation fill in, so a
// machine without a Vulkan loader is a reportable start-up failure rather than a
// dynamic-link error.
//
// Shape:
//   Context      loader, instance and device (headless, or for a surface)
//   Device       frame contexts, command buffers, submission and fences, buffers,
//                images, shaders and programs, pipeline cache, timestamps
//   CommandBuffer  barriers, copies, blits, render passes, state, draws, dispatches
//   WSI / WSIPlatform  swapchain on a platform-made surface
//
// Resources are reference counted (ImageHandle, BufferHandle, ...). A command
// buffer keeps a reference to everything it uses until the GPU has finished the
// submission, so dropping the last user reference while the GPU still reads an
// object is safe: the object is destroyed once that submission's fence signalled (large
// images are kept a while for reuse instead; see Device::create_image).
// Creation failures (out of memory, sizes beyond the device's limits) log one line
// and return an empty handle; nothing aborts.
//
// Needs a Vulkan 1.3 device (synchronization2, dynamic rendering); one queue does
// graphics, compute and transfer. Render passes are dynamic rendering, pipelines
// are built on first use from the draw state, descriptor sets come from pools
// owned by each command buffer.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Entry points, as pointers with the standard names. The symbols carry a prefix so
// that they never interpose on the loader library's own exports.
#define QVN_VK_GLOBAL(name) extern PFN_##name qvn_##name;
#define QVN_VK_FN(name) extern PFN_##name qvn_##name;
#include "platform/vk/vk_functions.inc"
#undef QVN_VK_GLOBAL
#undef QVN_VK_FN
extern PFN_vkGetInstanceProcAddr qvn_vkGetInstanceProcAddr;
#include "platform/vk/vk_names.inc"

namespace Util {
// Threads that record or submit declare their index (0 .. number of thread indices
// the Context was created with - 1). Recording is per command buffer and needs no
// index; the call exists so that worker threads can say who they are.
void register_thread_index(unsigned index);
unsigned get_current_thread_index();
}  // namespace Util

namespace Vulkan {

class Device;
class Context;
class WSI;
struct DeviceLink;  // lets objects that outlive their device skip their destruction

// ---------------------------------------------------------------------------
// Reference counting.

// Base of every counted object. The count is atomic; the last release destroys
// the object (Device-owned objects go back to their device).
// Where an image's or buffer's memory lives: its own memory object, or a range
// of a larger block shared with other resources.
struct MemoryAllocation {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;
  void *block = nullptr;   // the shared block, null for a dedicated allocation
  void *mapped = nullptr;  // host address of offset, when host-visible
};

class RefCounted {
 public:
  RefCounted();
  virtual ~RefCounted();
  RefCounted(const RefCounted &) = delete;
  RefCounted &operator=(const RefCounted &) = delete;
  void add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release_ref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) last_release();
  }
  // A process-wide unique number given at creation; handles compare by it.
  uint64_t get_serial() const { return serial_; }

 protected:
  // The last reference went: destroys the object. Objects that their device keeps for
  // reuse (command buffers, fences) go back to it instead.
  virtual void last_release() { delete this; }
  // A reused object is a new object to its handles.
  void renew_serial();

 private:
  std::atomic<uint32_t> refs_{0};
  uint64_t serial_;
};

template <typename T>
class Handle {
 public:
  Handle() = default;
  Handle(std::nullptr_t) {}
  explicit Handle(T *p) : p_(p) {
    if (p_) p_->add_ref();
  }
  Handle(const Handle &o) : p_(o.p_) {
    if (p_) p_->add_ref();
  }
  Handle(Handle &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  template <typename U>
  Handle(const Handle<U> &o) : Handle(static_cast<T *>(o.get())) {}
  ~Handle() { reset(); }
  Handle &operator=(const Handle &o) {
    if (o.p_) o.p_->add_ref();
    reset();
    p_ = o.p_;
    return *this;
  }
  Handle &operator=(Handle &&o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  Handle &operator=(std::nullptr_t) {
    reset();
    return *this;
  }
  void reset() {
    if (p_) p_->release_ref();
    p_ = nullptr;
  }
  T *get() const { return p_; }
  T *operator->() const { return p_; }
  T &operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Comparison by serial: two handles are equal when they refer to the same object.
  uint64_t serial() const { return p_ ? p_->get_serial() : 0; }
  bool operator==(const Handle &o) const { return serial() == o.serial(); }
  bool operator!=(const Handle &o) const { return serial() != o.serial(); }
  bool operator<(const Handle &o) const { return serial() < o.serial(); }
  bool operator==(std::nullptr_t) const { return p_ == nullptr; }
  bool operator!=(std::nullptr_t) const { return p_ != nullptr; }

 private:
  T *p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Context.

// Creation flags. The values are this layer's own.
enum ContextCreationFlagBits : uint32_t {
  // Fail unless the device offers synchronization2 (the layer always uses it).
  CONTEXT_CREATION_REQUIRE_SYNCHRONIZATION2_BIT = 0x040,
  // Among several devices prefer a discrete one.
  CONTEXT_CREATION_PREFER_DISCRETE_GPU_BIT = 0x200,
  // Pick a queue family with timestamps when one exists.
  CONTEXT_CREATION_TIMESTAMPS_BIT = 0x400,
};
using ContextCreationFlags = uint32_t;

class Context {
 public:
  // Placeholder for services a caller may hand in; none are used yet.
  struct SystemHandles {
    void *filesystem = nullptr;
    void *thread_group = nullptr;
  };

  // Loads the Vulkan loader library (or uses the given vkGetInstanceProcAddr) and
  // the instance-independent entry points. false when no loader is found. Cheap
  // when already loaded unless force_reload.
  static bool init_loader(PFN_vkGetInstanceProcAddr addr = nullptr, bool force_reload = false);
  // Points the instance-level entry points at this instance (they dispatch through
  // the loader, so any instance's objects work afterwards too).
  static void load_instance(VkInstance instance);

  // Test support: enable the Khronos validation layer on instances created from now
  // on, with a messenger that logs and counts every error it reports.
  static void set_validation(bool on);
  static bool validation_available();
  static uint32_t validation_error_count();

  Context();
  explicit Context(unsigned num_thread_indices);
  ~Context();
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;

  void set_num_thread_indices(unsigned n) { num_thread_indices_ = n ? n : 1; }
  unsigned get_num_thread_indices() const { return num_thread_indices_; }
  void set_system_handles(const SystemHandles &h) { handles_ = h; }

  // Headless: instance and device with the given extra extensions.
  bool init_instance_and_device(const char **instance_ext, uint32_t instance_ext_count,
                                const char **device_ext, uint32_t device_ext_count,
                                ContextCreationFlags flags = 0);
  // For a surface: first the instance (with the platform's instance extensions),
  // then, once a surface exists, the device, whose queue must present to it.
  bool init_instance(const char **instance_ext, uint32_t instance_ext_count,
                     ContextCreationFlags flags = 0);
  bool init_device(VkPhysicalDevice gpu, VkSurfaceKHR surface, const char **device_ext,
                   uint32_t device_ext_count, ContextCreationFlags flags = 0);

  VkInstance get_instance() const { return instance_; }
  VkPhysicalDevice get_gpu() const { return gpu_; }
  VkDevice get_device() const { return device_; }
  VkQueue get_queue() const { return queue_; }
  uint32_t get_queue_family() const { return queue_family_; }
  const VkPhysicalDeviceProperties &get_gpu_props() const { return props_; }
  const VkPhysicalDeviceMemoryProperties &get_mem_props() const { return mem_props_; }
  // The core features the device was created with (all false before init_device).
  const VkPhysicalDeviceFeatures &get_enabled_features() const { return enabled_features_; }
  bool supports_timestamps() const { return timestamp_bits_ != 0; }

 private:
  bool pick_gpu(VkSurfaceKHR surface, ContextCreationFlags flags, VkPhysicalDevice want);
  unsigned num_thread_indices_ = 1;
  SystemHandles handles_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
  VkPhysicalDevice gpu_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  uint32_t queue_family_ = 0;
  uint32_t timestamp_bits_ = 0;
  VkPhysicalDeviceProperties props_{};
  VkPhysicalDeviceMemoryProperties mem_props_{};
  VkPhysicalDeviceFeatures enabled_features_{};
};

// ---------------------------------------------------------------------------
// Buffers.

enum class BufferDomain {
  Device,                     // device-local, not mapped
  LinkedDeviceHost,           // device-local and host-visible when there is such memory, else host
  LinkedDeviceHostPreferDevice,  // device-local and host-visible when there is such memory, else device
  Host,                       // host-visible, coherent, for the CPU to write
  CachedHost,                 // host-visible, cached, for read-back
};

struct BufferCreateInfo {
  BufferDomain domain = BufferDomain::Device;
  VkDeviceSize size = 0;
  VkBufferUsageFlags usage = 0;
};

enum MemoryAccessFlagBits : uint32_t {
  MEMORY_ACCESS_READ_BIT = 1,
  MEMORY_ACCESS_WRITE_BIT = 2,
  MEMORY_ACCESS_READ_WRITE_BIT = 3,
};
using MemoryAccessFlags = uint32_t;

class Buffer : public RefCounted {
 public:
  ~Buffer() override;
  VkBuffer get_buffer() const { return buffer_; }
  const BufferCreateInfo &get_create_info() const { return info_; }
  VkDeviceSize get_size() const { return info_.size; }
  // Persistent mapping; null for memory the host cannot see. For memory that is
  // not coherent use Device::map_host_buffer / unmap_host_buffer around accesses.
  void *get_mapped() const { return mapped_; }
  bool is_host_coherent() const { return coherent_; }

 private:
  friend class Device;
  Buffer() = default;
  Device *device_ = nullptr;
  std::shared_ptr<DeviceLink> link_;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  MemoryAllocation alloc_;
  void *mapped_ = nullptr;
  bool coherent_ = true;
  BufferCreateInfo info_;
};
using BufferHandle = Handle<Buffer>;

// ---------------------------------------------------------------------------
// Images (2D, one layer).

struct ImageCreateInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t levels = 1;
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkImageUsageFlags usage = 0;
  // The layout the image is in once create_image returns (after the upload of the
  // initial data, if any). VK_IMAGE_LAYOUT_UNDEFINED leaves it as created, or in
  // TRANSFER_DST_OPTIMAL when initial data was uploaded.
  VkImageLayout initial_layout = VK_IMAGE_LAYOUT_UNDEFINED;

  // Sampled only, starts in the shader-read-only layout (textures with initial data).
  static ImageCreateInfo immutable_2d_image(uint32_t w, uint32_t h, VkFormat fmt);
  // Colour or depth attachment that can also be sampled and copied, starting undefined.
  static ImageCreateInfo render_target(uint32_t w, uint32_t h, VkFormat fmt);
};

// Tightly packed rows unless row_length (in pixels) says otherwise.
struct ImageInitialData {
  const void *data = nullptr;
  uint32_t row_length = 0;
};

class Image : public RefCounted {
 public:
  ~Image() override;
  VkImage get_image() const { return image_; }
  VkImageView get_view() const { return view_; }
  VkFormat get_format() const { return info_.format; }
  uint32_t get_width() const { return info_.width; }
  uint32_t get_height() const { return info_.height; }
  const ImageCreateInfo &get_create_info() const { return info_; }
  VkImageAspectFlags get_aspect() const;
  bool is_swapchain_image() const { return swapchain_; }
  // The layout recorded by the last barrier (or creation); blits, copies, clears and
  // render passes use it. Recording order is taken as execution order.
  VkImageLayout get_layout() const { return layout_; }
  void set_layout(VkImageLayout layout) { layout_ = layout; }

 protected:
  // A large image (a memory object of its own) goes to its device's cache of images for
  // reuse by create_image; others are destroyed.
  void last_release() override;

 private:
  friend class Device;
  friend class WSI;
  Image() = default;
  Device *device_ = nullptr;
  std::shared_ptr<DeviceLink> link_;
  VkImage image_ = VK_NULL_HANDLE;
  VkImageView view_ = VK_NULL_HANDLE;
  MemoryAllocation alloc_;
  ImageCreateInfo info_;
  VkImageLayout layout_ = VK_IMAGE_LAYOUT_UNDEFINED;
  bool swapchain_ = false;
  bool cached_ = false;  // in the device's cache: not counted as live
};
using ImageHandle = Handle<Image>;

// Stock samplers, all without mipmapping.
enum class StockSampler : uint32_t {
  NearestClamp = 0,
  LinearClamp = 1,
  NearestWrap = 2,
  LinearWrap = 3,
  Count = 4,
};

// ---------------------------------------------------------------------------
// Fences and timestamps.

class FenceHolder : public RefCounted {
 public:
  ~FenceHolder() override;
  // Blocks until the submission has finished.
  void wait();
  // true when it finished within timeout (0 polls).
  bool wait_timeout(uint64_t timeout_ns);
  // Waits of the process so far that could block (wait, or wait_timeout above 0, on a
  // fence not yet seen signalled); polls are not counted. For tests and diagnostics.
  static uint64_t blocking_waits();

 protected:
  void last_release() override;  // the fence and this object go back to the device

 private:
  friend class Device;
  FenceHolder() = default;
  Device *device_ = nullptr;
  std::shared_ptr<DeviceLink> link_;
  VkFence fence_ = VK_NULL_HANDLE;
  std::atomic<bool> signalled_{false};  // set by any thread that saw the fence signal
};
using FenceHandle = Handle<FenceHolder>;
using Fence = FenceHandle;

class TimestampHolder : public RefCounted {
 public:
  ~TimestampHolder() override;
  // true once the GPU wrote the timestamp (never blocks).
  bool is_signalled();
  // Ticks of the device's timestamp clock; multiply by
  // Device::get_timestamp_period_ns() for nanoseconds. 0 until signalled.
  uint64_t get_ticks();

 private:
  friend class Device;
  friend class CommandBuffer;
  TimestampHolder() = default;
  Device *device_ = nullptr;
  std::shared_ptr<DeviceLink> link_;
  uint32_t index_ = 0;
  bool valid_ = false;
  bool done_ = false;
  uint64_t ticks_ = 0;
};
using TimestampHandle = Handle<TimestampHolder>;

// ---------------------------------------------------------------------------
// Shaders and programs.

enum { VULKAN_NUM_DESCRIPTOR_SETS = 4, VULKAN_NUM_BINDINGS = 16, VULKAN_NUM_ATTACHMENTS = 4,
       VULKAN_NUM_VERTEX_ATTRIBS = 16, VULKAN_NUM_VERTEX_BUFFERS = 4,
       VULKAN_PUSH_CONSTANT_SIZE = 128, VULKAN_NUM_SPEC_CONSTANTS = 8 };

// What one set of a shader uses, one bit per binding.
struct DescriptorSetLayout {
  uint32_t sampled_image_mask = 0;   // combined image samplers
  uint32_t storage_image_mask = 0;
  uint32_t uniform_buffer_mask = 0;
  uint32_t storage_buffer_mask = 0;
  // Descriptor arrays are not supported: 0 or 1 only (request_shader refuses more).
  uint8_t array_size[VULKAN_NUM_BINDINGS] = {};
};

// The explicit resource interface of one shader stage.
struct ResourceLayout {
  uint32_t input_mask = 0;    // vertex input locations
  uint32_t output_mask = 0;   // fragment colour outputs
  uint32_t push_constant_size = 0;
  // The specialisation constant ids (below VULKAN_NUM_SPEC_CONSTANTS) the stage declares;
  // only these go into its pipelines' keys.
  uint32_t spec_constant_mask = 0;
  DescriptorSetLayout sets[VULKAN_NUM_DESCRIPTOR_SETS];
};

class Shader {
 public:
  VkShaderModule get_module() const { return module_; }
  VkShaderStageFlagBits get_stage() const { return stage_; }
  const ResourceLayout &get_layout() const { return layout_; }

 private:
  friend class Device;
  VkShaderModule module_ = VK_NULL_HANDLE;
  VkShaderStageFlagBits stage_ = VK_SHADER_STAGE_VERTEX_BIT;
  ResourceLayout layout_;
  uint64_t hash_ = 0;
};

// A linked program (vertex + fragment, or compute). Owned by the device; lives as
// long as the device.
class Program {
 public:
  bool is_compute() const { return compute_ != nullptr; }
  VkPipelineLayout get_pipeline_layout() const { return pipeline_layout_; }
  const ResourceLayout &get_combined_layout() const { return combined_; }
  uint64_t get_hash() const { return hash_; }
  VkDescriptorSetLayout get_set_layout(unsigned set) const {
    return set < VULKAN_NUM_DESCRIPTOR_SETS ? set_layouts_[set] : VK_NULL_HANDLE;
  }
  VkShaderStageFlags get_push_constant_stages() const { return push_stages_; }

 private:
  friend class Device;
  friend class CommandBuffer;
  Shader *vert_ = nullptr;
  Shader *frag_ = nullptr;
  Shader *compute_ = nullptr;
  ResourceLayout combined_;
  VkShaderStageFlags set_stages_[VULKAN_NUM_DESCRIPTOR_SETS] = {};
  VkShaderStageFlags push_stages_ = 0;
  VkDescriptorSetLayout set_layouts_[VULKAN_NUM_DESCRIPTOR_SETS] = {};
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkPipeline compute_pipeline_ = VK_NULL_HANDLE;
  uint64_t hash_ = 0;
};

// ---------------------------------------------------------------------------
// Command buffers.

enum RenderPassOpFlagBits : uint32_t {
  RENDER_PASS_OP_CLEAR_DEPTH_STENCIL_BIT = 1,
  RENDER_PASS_OP_LOAD_DEPTH_STENCIL_BIT = 2,
  RENDER_PASS_OP_STORE_DEPTH_STENCIL_BIT = 4,
};
using RenderPassOpFlags = uint32_t;

// Attachments must be in an attachment layout (or GENERAL) when the pass begins;
// the layer does not move them. Colour attachment i is loaded when bit i of
// load_attachments is set, cleared when bit i of clear_attachments is set (else its
// old contents are undefined), and stored when bit i of store_attachments is set.
struct RenderPassInfo {
  const Image *color_attachments[VULKAN_NUM_ATTACHMENTS - 1] = {};
  unsigned num_color_attachments = 0;
  const Image *depth_stencil = nullptr;
  uint32_t clear_attachments = 0;
  uint32_t load_attachments = 0;
  uint32_t store_attachments = 0;
  RenderPassOpFlags op_flags = 0;
  VkClearColorValue clear_color[VULKAN_NUM_ATTACHMENTS - 1] = {};
  VkClearDepthStencilValue clear_depth_stencil = {0.0f, 0};
  // Zero extent means the whole of the first attachment.
  VkRect2D render_area = {{0, 0}, {0, 0}};
};

// The blend state of one colour attachment.
struct BlendState {
  bool enable = false;
  VkBlendFactor src_color = VK_BLEND_FACTOR_ONE;
  VkBlendFactor dst_color = VK_BLEND_FACTOR_ZERO;
  VkBlendOp color_op = VK_BLEND_OP_ADD;
  VkBlendFactor src_alpha = VK_BLEND_FACTOR_ONE;
  VkBlendFactor dst_alpha = VK_BLEND_FACTOR_ZERO;
  VkBlendOp alpha_op = VK_BLEND_OP_ADD;
};

class CommandBuffer : public RefCounted {
 public:
  enum class Type { Generic, AsyncCompute, AsyncTransfer };
  ~CommandBuffer() override;

 protected:
  void last_release() override;  // back to the device's free command buffers

 public:

  VkCommandBuffer get_command_buffer() const { return cmd_; }
  Device &get_device() { return *device_; }

  // --- Synchronisation (synchronization2 stage and access masks).
  void barrier(VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access,
               VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access);
  void image_barrier(const Image &image, VkImageLayout old_layout, VkImageLayout new_layout,
                     VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access,
                     VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access);
  void buffer_barrier(const Buffer &buffer, VkPipelineStageFlags2 src_stages,
                      VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stages,
                      VkAccessFlags2 dst_access);

  // --- Transfers. Images must be in TRANSFER_SRC/DST_OPTIMAL or GENERAL (their
  // recorded layout is used). Regions are clipped to the images; empty ones are
  // skipped.
  void clear_image(const Image &image, const VkClearValue &value);
  void blit_image(const Image &dst, const Image &src, VkOffset2D dst_offset, VkExtent2D dst_extent,
                  VkOffset2D src_offset, VkExtent2D src_extent, VkFilter filter);
  void copy_image(const Image &dst, const Image &src, VkOffset2D dst_offset, VkOffset2D src_offset,
                  VkExtent2D extent);
  // row_length in pixels, 0 = tightly packed.
  void copy_image_to_buffer(const Buffer &dst, const Image &src, VkDeviceSize offset,
                            VkOffset2D src_offset, VkExtent2D extent, uint32_t row_length = 0);
  void copy_buffer_to_image(const Image &dst, const Buffer &src, VkDeviceSize offset,
                            VkOffset2D dst_offset, VkExtent2D extent, uint32_t row_length = 0);
  void copy_buffer(const Buffer &dst, VkDeviceSize dst_offset, const Buffer &src,
                   VkDeviceSize src_offset, VkDeviceSize size);
  void fill_buffer(const Buffer &dst, uint32_t value, VkDeviceSize offset = 0,
                   VkDeviceSize size = VK_WHOLE_SIZE);
  // Returns a pointer to per-frame staging memory of extent.width * extent.height
  // texels (tightly packed) whose contents are copied into the image at this point
  // of the command stream; null when the memory cannot be had.
  void *update_image(const Image &image, VkOffset2D offset, VkExtent2D extent);

  // --- Render passes.
  void begin_render_pass(const RenderPassInfo &info);
  void end_render_pass();

  // --- Pipeline state (applies to the next draw or dispatch).
  void set_opaque_state();  // triangle list, back-face culling off, depth test+write on
                            // (LESS_OR_EQUAL), blending off, all channels written
  void set_program(Program *program);
  void set_primitive_topology(VkPrimitiveTopology topology);
  void set_primitive_restart(bool enable);
  void set_cull_mode(VkCullModeFlags mode);
  void set_front_face(VkFrontFace face);
  // The blend setters without an attachment apply to every colour attachment; a state
  // per attachment needs the independentBlend feature (as do differing write masks):
  // without it a draw whose attachments differ is skipped (logged once).
  void set_blend_enable(bool enable);
  void set_blend_state(unsigned attachment, const BlendState &state);
  void set_blend_factors(VkBlendFactor src_color, VkBlendFactor src_alpha, VkBlendFactor dst_color,
                         VkBlendFactor dst_alpha);
  void set_blend_factors(VkBlendFactor src, VkBlendFactor dst) { set_blend_factors(src, src, dst, dst); }
  void set_blend_op(VkBlendOp color_op, VkBlendOp alpha_op);
  void set_blend_op(VkBlendOp op) { set_blend_op(op, op); }
  void set_depth_test(bool test, bool write);
  void set_depth_compare(VkCompareOp compare);
  // Four bits (VkColorComponentFlags) per attachment, attachment 0 in the lowest bits.
  void set_color_write_mask(uint32_t packed_mask);
  void set_color_write_mask(unsigned attachment, VkColorComponentFlags mask);
  void set_viewport(const VkViewport &viewport);
  void set_scissor(const VkRect2D &rect);

  // --- Vertex input.
  void set_vertex_attrib(uint32_t location, uint32_t binding, VkFormat format, VkDeviceSize offset);
  void set_vertex_binding(uint32_t binding, const Buffer &buffer, VkDeviceSize offset,
                          VkDeviceSize stride, VkVertexInputRate rate = VK_VERTEX_INPUT_RATE_VERTEX);
  void set_index_buffer(const Buffer &buffer, VkDeviceSize offset, VkIndexType type);
  // Per-frame transient data, bound at once; null when the memory cannot be had.
  void *allocate_vertex_data(uint32_t binding, VkDeviceSize size, VkDeviceSize stride,
                             VkVertexInputRate rate = VK_VERTEX_INPUT_RATE_VERTEX);
  void *allocate_index_data(VkDeviceSize size, VkIndexType type);
  void *allocate_constant_data(uint32_t set, uint32_t binding, VkDeviceSize size);
  // The same as a read-only storage buffer (a descriptor set per call). Lavapipe rebuilds
  // the shader for the values of a uniform block that steer its branches each time the
  // block moves, and keeps every build; a per-draw block read from a storage buffer is
  // not specialised that way.
  void *allocate_storage_data(uint32_t set, uint32_t binding, VkDeviceSize size);

  // --- Resources.
  void set_texture(uint32_t set, uint32_t binding, const Image &image, StockSampler sampler);
  void set_storage_texture(uint32_t set, uint32_t binding, const Image &image);
  // Uniform buffers are bound with dynamic offsets: binding the same buffer with the same
  // range at another offset only rebinds the set (no new descriptor set). The offset must
  // be a multiple of minUniformBufferOffsetAlignment; VK_WHOLE_SIZE means the rest of
  // the buffer up to maxUniformBufferRange.
  void set_uniform_buffer(uint32_t set, uint32_t binding, const Buffer &buffer,
                          VkDeviceSize offset = 0, VkDeviceSize range = VK_WHOLE_SIZE);
  void set_storage_buffer(uint32_t set, uint32_t binding, const Buffer &buffer,
                          VkDeviceSize offset = 0, VkDeviceSize range = VK_WHOLE_SIZE);
  void push_constants(const void *data, uint32_t offset, uint32_t size);
  // 32-bit specialisation constants for the graphics pipelines of later draws: the ids in
  // mask are given (their values as last set), the others keep the shader's defaults. A
  // program's pipelines are keyed by the given values of the ids it declares.
  void set_specialization_constant_mask(uint32_t mask);
  void set_specialization_constant(uint32_t index, uint32_t value);

  // --- Work.
  void draw(uint32_t vertex_count, uint32_t instance_count = 1, uint32_t first_vertex = 0,
            uint32_t first_instance = 0);
  void draw_indexed(uint32_t index_count, uint32_t instance_count = 1, uint32_t first_index = 0,
                    int32_t vertex_offset = 0, uint32_t first_instance = 0);
  void dispatch(uint32_t groups_x, uint32_t groups_y, uint32_t groups_z);
  // The group counts are three u32 at offset (a multiple of 4) in buffer, made with
  // VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT; counts beyond the device's limits are the
  // writer's fault, as with any indirect dispatch.
  void dispatch_indirect(const Buffer &buffer, VkDeviceSize offset);

  // Empty handle when the device or queue has no timestamps.
  TimestampHandle write_timestamp(VkPipelineStageFlags2 stage);

 struct Impl;

 private:
  friend class Device;
  CommandBuffer();
  void end_recording();
  bool flush_render_state();
  bool flush_compute_state();
  void use(const Image &image);
  void use(const Buffer &buffer);
  Device *device_ = nullptr;
  std::shared_ptr<DeviceLink> link_;
  VkCommandBuffer cmd_ = VK_NULL_HANDLE;
  std::unique_ptr<Impl> impl_;
};
using CommandBufferHandle = Handle<CommandBuffer>;

// ---------------------------------------------------------------------------
// Device.

class Device {
 public:
  Device();
  ~Device();
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  // Attaches the context (which must outlive the device).
  void set_context(const Context &context);
  const Context *get_context() const { return context_; }
  VkDevice get_device() const;
  VkPhysicalDevice get_physical_device() const;
  VkInstance get_instance() const;

  // Frame contexts bound how far the CPU runs ahead and recycle the per-frame
  // transient memory. next_frame_context waits for the work submitted during the
  // frame context it is about to reuse.
  void init_frame_contexts(unsigned count);
  unsigned get_num_frame_contexts() const;
  void next_frame_context();
  // Submits the pending uploads, then moves on to the next frame context only when the work
  // submitted during it has finished (never waits). true when it moved on.
  bool try_next_frame_context();

  CommandBufferHandle request_command_buffer(CommandBuffer::Type type = CommandBuffer::Type::Generic);
  // Submits and empties cmd. When fence is given it receives a fence for this
  // submission.
  void submit(CommandBufferHandle &cmd, Fence *fence = nullptr);
  void wait_idle();

  BufferHandle create_buffer(const BufferCreateInfo &info, const void *initial = nullptr);
  // Large images (a memory object of their own) whose last reference went are kept for a
  // while: a later call without initial data and with an undefined initial layout takes
  // one of the same format, size, levels and usage back. It comes as a new image (a new
  // serial, layout undefined) whose contents are undefined, as those of any new image.
  ImageHandle create_image(const ImageCreateInfo &info, const ImageInitialData *initial = nullptr);
  // The most bytes the kept images may hold (default 1 GiB; 0 keeps none). Images not
  // taken back within 8 frame contexts are destroyed; so is everything at shutdown.
  void set_recycled_image_budget(VkDeviceSize bytes);
  // create_image calls served by a kept image since the device was made, and the bytes
  // kept now (diagnostics).
  uint64_t recycled_image_count() const;
  VkDeviceSize recycled_image_bytes() const;
  // For buffers whose memory is not coherent: invalidate before reading, flush after
  // writing. Returns the persistent mapping (null when not host-visible).
  void *map_host_buffer(const Buffer &buffer, MemoryAccessFlags access);
  void unmap_host_buffer(const Buffer &buffer, MemoryAccessFlags access);
  // Bytes the process has handed to host-visible memory so far, all devices: initial
  // buffer and image data, buffers mapped for writing (their whole size) and a command
  // buffer's transient vertex, index, constant and storage data. For benchmarks.
  static uint64_t host_write_bytes();

  // SPIR-V code (size in bytes) with its explicit resource layout. Shaders and
  // programs are cached by content and live as long as the device; null on failure.
  Shader *request_shader(const uint32_t *code, size_t size, const ResourceLayout *layout);
  Program *request_program(Shader *vertex, Shader *fragment);
  Program *request_program(Shader *compute);
  Program *request_program(const uint32_t *vcode, size_t vsize, const uint32_t *fcode, size_t fsize,
                           const ResourceLayout *vlayout, const ResourceLayout *flayout);
  Program *request_program(const uint32_t *ccode, size_t csize, const ResourceLayout *clayout);

  // Pipeline cache. The blob is the physical device's pipeline-cache UUID (16
  // bytes), a 64-bit FNV-1 hash of everything after byte 24, then the Vulkan cache
  // data. init_pipeline_cache returns true when the device has a pipeline cache
  // afterwards (a rejected or missing blob gives a fresh one).
  bool init_pipeline_cache(const void *data, size_t size, bool persistent_mapping = false);
  bool pipeline_cache_from_blob() const;  // the last init accepted its blob
  size_t get_pipeline_cache_size();       // 0 without a cache
  bool get_pipeline_cache_data(uint8_t *data, size_t size);  // size must be current

  // The physical device.
  const VkPhysicalDeviceProperties &get_gpu_properties() const;
  const VkPhysicalDeviceMemoryProperties &get_memory_properties() const;
  const char *get_device_name() const;
  uint32_t get_api_version() const;
  double get_timestamp_period_ns() const;  // 0 when timestamps are not supported
  // The core features the device was created with: a feature is usable only when set here.
  const VkPhysicalDeviceFeatures &get_enabled_features() const;
  // What images of the format with optimal tiling can do (VK_FORMAT_FEATURE_* bits; 0 for
  // an unknown format), e.g. COLOR_ATTACHMENT_BLEND_BIT or STORAGE_IMAGE_BIT.
  VkFormatFeatureFlags get_format_features(VkFormat format) const;

  // The swapchain image of the current frame (inside WSI::begin_frame ..
  // end_frame); null otherwise. Its layout starts undefined every frame.
  Image *get_swapchain_image();

  // Images and buffers of this device in use, kept images not counted (diagnostics).
  size_t live_resource_count() const;
  // Vulkan memory objects held, those of kept images included; small resources share
  // blocks (diagnostics).
  size_t memory_object_count() const;
  // Descriptor sets allocated so far by all command buffers (diagnostics).
  uint64_t descriptor_set_count() const;

  struct Impl;
  Impl *impl() { return impl_.get(); }

 private:
  friend class WSI;
  friend class CommandBuffer;
  const Context *context_ = nullptr;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Window-system integration.

class WSI;

// Opaque input handler type handed through poll_input_async.
struct InputHandler;

// The window side of the swapchain. The order of the virtual functions is fixed.
class WSIPlatform {
 public:
  virtual ~WSIPlatform();
  virtual VkSurfaceKHR create_surface(VkInstance instance, VkPhysicalDevice gpu) = 0;
  // Default: vkDestroySurfaceKHR.
  virtual void destroy_surface(VkInstance instance, VkSurfaceKHR surface);
  virtual std::vector<const char *> get_instance_extensions() = 0;
  // Default: VK_KHR_swapchain.
  virtual std::vector<const char *> get_device_extensions();
  // Default: VK_FORMAT_UNDEFINED (let the WSI choose).
  virtual VkFormat get_preferred_format();
  // Called by the WSI after it (re)created the swapchain; clears the resize request.
  virtual void notify_current_swapchain_dimensions(unsigned width, unsigned height);
  virtual uint32_t get_surface_width() = 0;
  virtual uint32_t get_surface_height() = 0;
  virtual float get_aspect_ratio();
  virtual bool alive(WSI &wsi) = 0;
  virtual void poll_input() = 0;
  virtual void poll_input_async(InputHandler *handler) = 0;

  // The resize request: set by the platform when the surface size changed; the WSI
  // recreates the swapchain at the next begin_frame.
  void request_resize() { resize = true; }
  bool should_resize() const { return resize; }
  unsigned get_swapchain_width() const { return swapchain_width_; }
  unsigned get_swapchain_height() const { return swapchain_height_; }

 protected:
  bool resize = false;

 private:
  unsigned swapchain_width_ = 0;
  unsigned swapchain_height_ = 0;
};

class WSI {
 public:
  // In this order: synchronised to the vblank (FIFO), unlocked and allowed to tear
  // (FIFO relaxed), unlocked with forced tearing (immediate), unlocked without
  // tearing (mailbox). A mode the surface lacks falls back to FIFO.
  enum class PresentMode : uint32_t {
    SyncToVBlank = 0,
    UnlockedMaybeTear = 1,
    UnlockedForceTearing = 2,
    UnlockedNoTearing = 3,
  };
  // 0: an UNORM back buffer (the picture does its own gamma); 1: sRGB.
  enum class BackbufferFormat : uint32_t { UNORM = 0, sRGB = 1 };

  WSI();
  ~WSI();
  WSI(const WSI &) = delete;
  WSI &operator=(const WSI &) = delete;

  void set_platform(WSIPlatform *platform) { platform_ = platform; }
  WSIPlatform *get_platform() { return platform_; }
  void set_backbuffer_format(BackbufferFormat format) { backbuffer_format_ = format; }
  // Extra usage of the swapchain images besides colour attachment (e.g.
  // VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT = 3).
  void set_extra_usage_flags(VkImageUsageFlags flags) { extra_usage_ = flags; }
  // Stores the mode; with a swapchain it is recreated at once. false when recreation failed.
  bool set_present_mode(PresentMode mode);
  PresentMode get_present_mode() const { return present_mode_; }
  // The Vulkan present mode actually in use (after fallback).
  VkPresentModeKHR get_active_present_mode() const { return active_mode_; }

  // Context with the platform's instance extensions, a surface from the platform,
  // and a device whose queue presents to it.
  bool init_context_from_platform(unsigned num_thread_indices, const Context::SystemHandles &handles,
                                  ContextCreationFlags flags = 0, uint32_t reserved = 0);
  // The Device on that context (4 frame contexts).
  bool init_device();
  bool init_surface_swapchain();
  void deinit_surface_and_swapchain();

  // Advances the frame context, recreates the swapchain when the platform asked for
  // a resize, and acquires an image (Device::get_swapchain_image). Never pumps
  // events. false when no image could be had this time.
  bool begin_frame();
  // Presents the acquired image. The frame's submissions must leave it in
  // PRESENT_SRC_KHR.
  bool end_frame();

  Context &get_context() { return *context_; }
  Device &get_device() { return *device_; }
  uint32_t get_width() const { return extent_.width; }
  uint32_t get_height() const { return extent_.height; }
  VkFormat get_format() const { return format_; }

 private:
  bool create_swapchain(VkSwapchainKHR old);
  void destroy_frame_sync();
  WSIPlatform *platform_ = nullptr;
  std::unique_ptr<Context> context_;
  std::unique_ptr<Device> device_;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  VkFormat format_ = VK_FORMAT_UNDEFINED;
  VkExtent2D extent_ = {0, 0};
  VkImageUsageFlags extra_usage_ = 0;
  BackbufferFormat backbuffer_format_ = BackbufferFormat::UNORM;
  PresentMode present_mode_ = PresentMode::SyncToVBlank;
  VkPresentModeKHR active_mode_ = VK_PRESENT_MODE_FIFO_KHR;
  std::vector<ImageHandle> images_;
  std::vector<VkSemaphore> acquire_sems_;
  std::vector<VkSemaphore> release_sems_;
  uint32_t acquired_ = UINT32_MAX;
  bool frame_active_ = false;
  bool recreate_ = false;
};

}  // namespace Vulkan

// An offscreen Vulkan device for tests (lavapipe in CI): opening it, images with initial
// texels, and reading an image back after the work submitted so far.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/vk/vulkan.h"

namespace qvntest {

struct Offscreen {
  Vulkan::Context* ctx = nullptr;
  Vulkan::Device* dev = nullptr;
};

// The first device with four frame contexts; with the Khronos validation layer when asked
// (false when it is not installed). Opening an open one does nothing.
inline bool OpenOffscreen(Offscreen& o, bool validation) {
  if (o.dev) return true;
  if (!Vulkan::Context::init_loader(nullptr, false)) return false;
  if (validation) {
    if (!Vulkan::Context::validation_available()) return false;
    Vulkan::Context::set_validation(true);
  }
  o.ctx = new Vulkan::Context(1);
  if (!o.ctx->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640)) {
    delete o.ctx;
    o.ctx = nullptr;
    return false;
  }
  o.dev = new Vulkan::Device;
  o.dev->set_context(*o.ctx);
  o.dev->init_frame_contexts(4);
  return true;
}

inline void CloseOffscreen(Offscreen& o) {
  if (o.dev) o.dev->wait_idle();
  delete o.dev;
  delete o.ctx;
  o.dev = nullptr;
  o.ctx = nullptr;
}

// A sampled w x h image of format holding data (tightly packed), in SHADER_READ_ONLY_OPTIMAL.
inline Vulkan::ImageHandle UploadImage(Vulkan::Device& dev, uint32_t w, uint32_t h, VkFormat format,
                                       const void* data) {
  const Vulkan::ImageInitialData init{data, 0};
  return dev.create_image(Vulkan::ImageCreateInfo::immutable_2d_image(w, h, format), &init);
}

// The image's texels, bpp bytes each, tightly packed, once the work submitted before has
// run; the image is left in TRANSFER_SRC_OPTIMAL unless it was in GENERAL. Empty on failure.
inline std::vector<uint8_t> Readback(Vulkan::Device& dev, Vulkan::Image& img, uint32_t bpp) {
  Vulkan::BufferCreateInfo bi;
  bi.domain = Vulkan::BufferDomain::CachedHost;
  bi.size = VkDeviceSize{img.get_width()} * img.get_height() * bpp;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  Vulkan::BufferHandle buf = dev.create_buffer(bi);
  if (!buf) return {};
  Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
  if (!cmd) return {};
  if (img.get_layout() != VK_IMAGE_LAYOUT_GENERAL)
    cmd->image_barrier(img, img.get_layout(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
  else
    cmd->barrier(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                 VK_ACCESS_2_TRANSFER_READ_BIT);
  cmd->copy_image_to_buffer(*buf, img, 0, {0, 0}, {img.get_width(), img.get_height()});
  cmd->barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
               VK_ACCESS_2_HOST_READ_BIT);
  Vulkan::Fence fence;
  dev.submit(cmd, &fence);
  if (!fence) return {};
  fence->wait();
  const auto* p = static_cast<const uint8_t*>(dev.map_host_buffer(*buf, Vulkan::MEMORY_ACCESS_READ_BIT));
  if (!p) return {};
  return std::vector<uint8_t>(p, p + bi.size);
}

// The same as 32-bit words (RGBA8, R32 and the like).
inline std::vector<uint32_t> Readback32(Vulkan::Device& dev, Vulkan::Image& img) {
  const std::vector<uint8_t> bytes = Readback(dev, img, 4);
  std::vector<uint32_t> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

}  // namespace qvntest

#include "native/composite.h"

namespace qvnnative {

bool CreateCompositeImages(Vulkan::Device& device, uint32_t width, uint32_t height, Vulkan::ImageHandle* colour,
                           Vulkan::ImageHandle* depth) {
  Vulkan::ImageCreateInfo ci;
  ci.width = width;
  ci.height = height;
  ci.format = VK_FORMAT_R8G8B8A8_UNORM;
  ci.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
             VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  *colour = device.create_image(ci);
  ci.format = VK_FORMAT_R32_UINT;
  ci.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  *depth = device.create_image(ci);
  if (!*colour || !*depth) {
    *colour = nullptr;
    *depth = nullptr;
    return false;
  }
  return true;
}

void RecordComposite(Vulkan::CommandBuffer& cmd, Vulkan::Program* comp, const Vulkan::Image& native,
                     const Vulkan::Image& native_depth, const Vulkan::Image& native1x,
                     const Vulkan::Image& native1x_depth, const Vulkan::Buffer& gs_words, const CompPush& push,
                     const Vulkan::Image& colour, const Vulkan::Image& depth) {
  for (const Vulkan::Image* img : {&colour, &depth}) {
    cmd.image_barrier(*img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  }
  cmd.set_program(comp);
  cmd.set_texture(0, 0, native, Vulkan::StockSampler::NearestClamp);
  cmd.set_texture(0, 1, native_depth, Vulkan::StockSampler::NearestClamp);
  cmd.set_texture(0, 2, native1x, Vulkan::StockSampler::NearestClamp);
  cmd.set_texture(0, 3, native1x_depth, Vulkan::StockSampler::NearestClamp);
  cmd.set_storage_buffer(0, 4, gs_words);
  cmd.set_storage_texture(0, 5, colour);
  cmd.set_storage_texture(0, 6, depth);
  cmd.push_constants(&push, 0, sizeof push);
  cmd.dispatch((colour.get_width() + 7) / 8, (colour.get_height() + 7) / 8, 1);
  cmd.barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT,
              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                  VK_ACCESS_2_TRANSFER_READ_BIT);
}

}  // namespace qvnnative

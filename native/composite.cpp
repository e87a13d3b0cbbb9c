/*
 * Records the GPU work that builds a scaled composite colour (RGBA8) and depth (R32_UINT) image
 * pair from native renders and a GS word buffer. CreateCompositeImages makes the target pair.
 * RecordComposite then moves both targets to GENERAL and dispatches the caller's composite
 * program. With push.tiles at zero it covers every 8x8 tile. Otherwise ListTiles first has a
 * lister program write a tile list whose header drives an indirect dispatch, EnlargeGsPlanes blits
 * the nearest-enlarged GS planes into the targets, and only the listed tiles are composited.
 * Barriers between steps order each step's writes before the next step's reads.
 */
#include "native/composite.h"

#include "native/programs.h"

namespace qvnnative {

bool CreateCompositeImages(Vulkan::Device& device, uint32_t width, uint32_t height, Vulkan::ImageHandle* colour,
                           Vulkan::ImageHandle* depth) {
  // One create-info serves both images, so the depth image gets the same size and only its format
  // and usage are changed.
  Vulkan::ImageCreateInfo ci;
  ci.width = width;
  ci.height = height;
  ci.format = VK_FORMAT_R8G8B8A8_UNORM;
  ci.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
             VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  *colour = device.create_image(ci);
  // Depth drops the sampled bit, so it can be bound only as storage or used in transfers.
  ci.format = VK_FORMAT_R32_UINT;
  ci.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  *depth = device.create_image(ci);
  // If either image fails, both handles are cleared, so the caller never holds half a pair.
  if (!*colour || !*depth) {
    *colour = nullptr;
    *depth = nullptr;
    return false;
  }
  return true;
}

namespace {

uint32_t g_group_limit = 0;  // test seam: the most groups in a row, 0 = the device's

// The GS colour plane (and with depth the GS depth plane) of the words, enlarged by the
// scale into the composite images over the region (the side margins are left alone).
bool EnlargeGsPlanes(Vulkan::CommandBuffer& cmd, const Vulkan::Buffer& gs_words, const CompPush& push,
                     const Vulkan::Image& colour, const Vulkan::Image& depth, bool with_depth) {
  Vulkan::Device& dev = cmd.get_device();
  Vulkan::ImageCreateInfo ci;
  ci.width = push.width;
  ci.height = push.height;
  ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  ci.format = VK_FORMAT_R8G8B8A8_UNORM;
  Vulkan::ImageHandle gs_colour = dev.create_image(ci);
  ci.format = VK_FORMAT_R32_UINT;
  Vulkan::ImageHandle gs_depth = with_depth ? dev.create_image(ci) : Vulkan::ImageHandle{};
  // Returns before any copy is recorded, but RecordComposite has already recorded barriers on the
  // command buffer by this point.
  if (!gs_colour || (with_depth && !gs_depth)) return false;
  const VkExtent2D size{push.width, push.height};
  // Example: width 640 at scale 2 gives a 1280-wide blit target; a margin of 16 starts it at x 32,
  // leaving the side margins untouched.
  const VkExtent2D scaled{push.width * push.scale, push.height * push.scale};
  const VkOffset2D at{static_cast<int32_t>(push.margin * push.scale), 0};
  // The depth plane follows the colour plane in gs_words at 4 bytes per pixel, so 640x448 puts it
  // at byte 1,146,880.
  const VkDeviceSize plane = VkDeviceSize{push.width} * push.height * 4;
  for (const Vulkan::ImageHandle* img : {&gs_colour, &gs_depth}) {
    if (!*img) continue;
    // UNDEFINED discards the staging image's contents, which the copy then overwrites.
    cmd.image_barrier(**img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_NONE,
                      0, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    cmd.copy_buffer_to_image(**img, gs_words, img == &gs_colour ? 0 : plane, {0, 0}, size);
    cmd.image_barrier(**img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_BLIT_BIT,
                      VK_ACCESS_2_TRANSFER_READ_BIT);
    // Nearest at an integer scale: every target sample takes the GS pixel it lies in.
    cmd.blit_image(img == &gs_colour ? colour : depth, **img, at, scaled, {0, 0}, size, VK_FILTER_NEAREST);
  }
  return true;
}

}  // namespace

void SetGroupLimitForTest(uint32_t most) { g_group_limit = most; }

namespace {

// Lists the tiles near owned pixels into *list (made or grown on the command buffer's
// device) and sizes the composite's indirect dispatch to them. false when the lister or the
// list cannot be had.
bool ListTiles(Vulkan::CommandBuffer& cmd, const Vulkan::Buffer& gs_words, const CompPush& push, uint32_t tiles_x,
               uint32_t tiles_y, Vulkan::BufferHandle* list) {
  Vulkan::Device& dev = cmd.get_device();
  Vulkan::Program* lister = CompListProgram(dev);
  if (!lister) return false;
  // The header comes first, then 4 bytes per tile; 160x112 tiles need 71,680 bytes after the
  // header.
  const VkDeviceSize bytes = kTileListHeader + 4 * VkDeviceSize{tiles_x} * tiles_y;
  // An existing list is reused when it is large enough, so the buffer only ever grows.
  if (!*list || (*list)->get_size() < bytes) {
    Vulkan::BufferCreateInfo bi;
    bi.domain = Vulkan::BufferDomain::Device;
    bi.size = bytes;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
               VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
    *list = dev.create_buffer(bi);
    if (!*list) return false;
  }
  const Vulkan::Buffer& l = **list;
  // An earlier composite's use of the list comes first.
  cmd.barrier(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                  VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT | VK_ACCESS_2_TRANSFER_READ_BIT,
              VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
  // Only the header is zeroed. dispatch_indirect in RecordComposite reads its group counts from
  // offset 0.
  cmd.fill_buffer(l, 0, 0, kTileListHeader);
  cmd.barrier(VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  const VkPhysicalDeviceLimits& limits = dev.get_gpu_properties().limits;
  // Passed to the lister as the most groups in one row; a test can lower it through
  // SetGroupLimitForTest.
  const uint32_t row = g_group_limit ? g_group_limit : limits.maxComputeWorkGroupCount[0];
  const uint32_t lp[5] = {push.width, push.height, push.scale, push.margin, row};
  cmd.set_program(lister);
  cmd.set_storage_buffer(0, 0, gs_words);
  cmd.set_storage_buffer(0, 1, l);
  cmd.push_constants(lp, 0, sizeof lp);
  // One invocation per tile in 8x8 groups: 160x112 tiles give 20x14 groups.
  cmd.dispatch((tiles_x + 7) / 8, (tiles_y + 7) / 8, 1);
  // Makes the list visible to the indirect command read and to the composite shader.
  cmd.barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
              VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
              VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
  return true;
}

}  // namespace

bool RecordComposite(Vulkan::CommandBuffer& cmd, Vulkan::Program* comp, const Vulkan::Image& native,
                     const Vulkan::Image& native_depth, const Vulkan::Image& native1x,
                     const Vulkan::Image& native1x_depth, const Vulkan::Buffer& gs_words, const CompPush& push,
                     const Vulkan::Image& colour, const Vulkan::Image& depth, Vulkan::BufferHandle* list,
                     bool gs_depth) {
  // A nonzero push.tiles selects the listed path.
  const bool listed = push.tiles != 0;
  if (listed && !list) return false;
  // In the listed path the blits also write the targets, so the layout barrier must come before
  // them as well.
  const VkPipelineStageFlags2 dst = listed ? VK_PIPELINE_STAGE_2_BLIT_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT
                                           : VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
  const VkAccessFlags2 dst_access = listed ? VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT
                                           : VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
  const VkAccessFlags2 later = VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                               VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT;
  // Tiles are 8x8 target pixels, rounded up: a 1280x896 target gives 160x112. ListTiles receives
  // these same counts.
  const uint32_t gx = (colour.get_width() + 7) / 8, gy = (colour.get_height() + 7) / 8;
  if (listed && !ListTiles(cmd, gs_words, push, gx, gy, list)) return false;
  // Starting from UNDEFINED, whatever the targets held before this composite is not kept.
  for (const Vulkan::Image* img : {&colour, &depth})
    cmd.image_barrier(*img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0, dst,
                      dst_access);
  if (listed) {
    if (!EnlargeGsPlanes(cmd, gs_words, push, colour, depth, gs_depth)) return false;
    // The blitted planes must land before the composite shader reads or overwrites them and before
    // later transfers.
    cmd.barrier(VK_PIPELINE_STAGE_2_BLIT_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT, later);
  }
  cmd.set_program(comp);
  cmd.set_texture(0, 0, native, Vulkan::StockSampler::NearestClamp);
  cmd.set_texture(0, 1, native_depth, Vulkan::StockSampler::NearestClamp);
  cmd.set_texture(0, 2, native1x, Vulkan::StockSampler::NearestClamp);
  cmd.set_texture(0, 3, native1x_depth, Vulkan::StockSampler::NearestClamp);
  cmd.set_storage_buffer(0, 4, gs_words);
  cmd.set_storage_texture(0, 5, colour);
  cmd.set_storage_texture(0, 6, depth);
  cmd.set_storage_buffer(0, 7, listed ? **list : gs_words);  // not read without a list
  cmd.push_constants(&push, 0, sizeof push);
  // The group counts come from the list header, so only tiles the lister found are dispatched.
  if (listed)
    cmd.dispatch_indirect(**list, 0);
  else
    cmd.dispatch(gx, gy, 1);
  // Makes the composite's writes visible to later compute work and transfer reads of the targets.
  cmd.barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT,
              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                  VK_ACCESS_2_TRANSFER_READ_BIT);
  return true;
}

}  // namespace qvnnative

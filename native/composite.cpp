#include "native/composite.h"

#include <algorithm>
#include <cstring>
#include <utility>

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
  ci.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  *depth = device.create_image(ci);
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
  if (!gs_colour || (with_depth && !gs_depth)) return false;
  const VkExtent2D size{push.width, push.height};
  const VkExtent2D scaled{push.width * push.scale, push.height * push.scale};
  const VkOffset2D at{static_cast<int32_t>(push.margin * push.scale), 0};
  const VkDeviceSize plane = VkDeviceSize{push.width} * push.height * 4;
  for (const Vulkan::ImageHandle* img : {&gs_colour, &gs_depth}) {
    if (!*img) continue;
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

void TileGroups(uint64_t n, uint32_t max_x, uint32_t max_y, uint32_t* x, uint32_t* y) {
  *x = *y = 0;
  if (!n || !max_x || !max_y) return;
  const uint64_t rows = (n + max_x - 1) / max_x;
  if (rows > max_y) return;
  *x = static_cast<uint32_t>(std::min<uint64_t>(n, max_x));
  *y = static_cast<uint32_t>(rows);
}

void SetGroupLimitForTest(uint32_t most) { g_group_limit = most; }

bool RecordComposite(Vulkan::CommandBuffer& cmd, Vulkan::Program* comp, const Vulkan::Image& native,
                     const Vulkan::Image& native_depth, const Vulkan::Image& native1x,
                     const Vulkan::Image& native1x_depth, const Vulkan::Buffer& gs_words, const CompPush& push,
                     const Vulkan::Image& colour, const Vulkan::Image& depth, uint32_t tiles, bool gs_depth) {
  const bool listed = push.tiles != 0;
  const VkPipelineStageFlags2 dst = listed ? VK_PIPELINE_STAGE_2_BLIT_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT
                                           : VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
  const VkAccessFlags2 dst_access = listed ? VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT
                                           : VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
  const VkAccessFlags2 later = VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                               VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT;
  uint32_t gx = (colour.get_width() + 7) / 8, gy = (colour.get_height() + 7) / 8;
  if (listed) {
    const VkPhysicalDeviceLimits& limits = cmd.get_device().get_gpu_properties().limits;
    const uint32_t mx = g_group_limit ? g_group_limit : limits.maxComputeWorkGroupCount[0];
    const uint32_t my = limits.maxComputeWorkGroupCount[1];
    TileGroups(tiles, mx, my, &gx, &gy);
    if (tiles && !gx) return false;
  }
  for (const Vulkan::Image* img : {&colour, &depth})
    cmd.image_barrier(*img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0, dst,
                      dst_access);
  if (listed) {
    if (!EnlargeGsPlanes(cmd, gs_words, push, colour, depth, gs_depth)) return false;
    cmd.barrier(VK_PIPELINE_STAGE_2_BLIT_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT, later);
    if (!tiles) return true;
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
  cmd.dispatch(gx, gy, 1);
  cmd.barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT,
              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                  VK_ACCESS_2_TRANSFER_READ_BIT);
  return true;
}

namespace {

// dst[i] |= src[i] for n bytes, eight at a time.
void OrInto(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a |= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] |= src[i];
}

}  // namespace

void OwnedTiles(const uint32_t* owner, uint32_t width, uint32_t height, uint32_t scale, uint32_t margin,
                std::vector<uint32_t>& out) {
  if (!width || !height || !scale) return;
  const uint64_t tw = uint64_t{scale} * (width + 2 * uint64_t{margin}), th = uint64_t{scale} * height;
  // Each GS row's owned pixels as bytes, with a zero byte on each side.
  const size_t stride = size_t{width} + 2;
  std::vector<uint8_t> own(stride * height, 0);
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t* in = owner + size_t{y} * width;
    uint8_t* o = own.data() + size_t{y} * stride + 1;
    for (uint32_t x = 0; x < width; ++x) o[x] = in[x] != 0;
  }
  // Owned, or beside an owned pixel (left, right, above, below): the pixels whose samples
  // the native redraw may take. Each row is the OR of five rows of bytes: its own shifted
  // one each way and not, and those of the rows above and below.
  std::vector<uint8_t> near(size_t{width} * height);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* o = own.data() + size_t{y} * stride;  // the left zero byte
    uint8_t* row = near.data() + size_t{y} * width;
    std::memcpy(row, o, width);
    OrInto(row, o + 1, width);
    OrInto(row, o + 2, width);
    if (y > 0) OrInto(row, o + 1 - stride, width);
    if (y + 1 < height) OrInto(row, o + 1 + stride, width);
  }
  // A tile is listed when a near pixel lies in its GS columns of the GS rows its samples
  // cover, or when it reaches a side margin. Each column of tiles' GS columns, margin
  // included, worked out once.
  std::vector<std::pair<int64_t, int64_t>> columns;
  for (uint64_t tx = 0; tx * 8 < tw; ++tx)
    columns.emplace_back(static_cast<int64_t>(tx * 8 / scale) - margin,
                         static_cast<int64_t>((std::min(tx * 8 + 8, tw) - 1) / scale) - margin);
  std::vector<uint8_t> band(width);
  for (uint64_t ty = 0; ty * 8 < th; ++ty) {
    const uint64_t y0 = ty * 8 / scale, y1 = (std::min(ty * 8 + 8, th) - 1) / scale;
    std::memcpy(band.data(), near.data() + y0 * width, width);
    for (uint64_t y = y0 + 1; y <= y1; ++y) OrInto(band.data(), near.data() + y * width, width);
    for (size_t tx = 0; tx < columns.size(); ++tx) {
      const auto [x0, x1] = columns[tx];
      bool listed = x0 < 0 || x1 >= static_cast<int64_t>(width);
      for (int64_t x = x0; x <= x1 && !listed; ++x) listed = band[static_cast<uint64_t>(x)] != 0;
      if (listed) out.push_back(static_cast<uint32_t>(tx | ty << 16));
    }
  }
}

}  // namespace qvnnative

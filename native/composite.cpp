#include "native/composite.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "gsmem/row_pool.h"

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

void RecordComposite(Vulkan::CommandBuffer& cmd, Vulkan::Program* comp, const Vulkan::Image& native,
                     const Vulkan::Image& native_depth, const Vulkan::Image& native1x,
                     const Vulkan::Image& native1x_depth, const Vulkan::Buffer& gs_words, const CompPush& push,
                     const Vulkan::Image& colour, const Vulkan::Image& depth, const Vulkan::Buffer* base,
                     uint32_t base_depth, uint32_t tiles) {
  const VkPipelineStageFlags2 dst = base ? VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT
                                         : VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
  const VkAccessFlags2 dst_access =
      base ? VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT : VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
  for (const Vulkan::Image* img : {&colour, &depth})
    cmd.image_barrier(*img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0, dst,
                      dst_access);
  const VkAccessFlags2 later = VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                               VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT;
  if (base) {
    const VkExtent2D size{colour.get_width(), colour.get_height()};
    cmd.copy_buffer_to_image(colour, *base, 0, {0, 0}, size);
    if (base_depth) cmd.copy_buffer_to_image(depth, *base, VkDeviceSize{base_depth} * 4, {0, 0}, size);
    cmd.barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT, later);
    if (!tiles) return;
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
  if (base)
    cmd.dispatch(tiles, 1, 1);
  else
    cmd.dispatch((colour.get_width() + 7) / 8, (colour.get_height() + 7) / 8, 1);
  cmd.barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT,
              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                  VK_ACCESS_2_TRANSFER_READ_BIT);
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

void ScalePlane(const uint32_t* plane, uint32_t width, uint32_t height, uint32_t scale, uint32_t margin,
                uint32_t* out) {
  const size_t tw = size_t{scale} * (width + 2 * size_t{margin});
  ParallelRows(height, [&](uint32_t first, uint32_t end) {
    for (uint32_t y = first; y < end; ++y) {
      uint32_t* row = out + size_t{y} * scale * tw;
      std::fill(row, row + size_t{scale} * margin, 0u);
      uint32_t* o = row + size_t{scale} * margin;
      const uint32_t* in = plane + size_t{y} * width;
      for (uint32_t x = 0; x < width; ++x)
        for (uint32_t k = 0; k < scale; ++k) *o++ = in[x];
      std::fill(o, row + tw, 0u);
      for (uint32_t k = 1; k < scale; ++k) std::copy(row, row + tw, row + k * tw);
    }
  });
}

}  // namespace qvnnative

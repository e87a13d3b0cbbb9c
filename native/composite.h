// The composite pass: the native redraw merged with the GS picture, pixel by pixel.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/vk/vulkan.h"

namespace qvnnative {

// The composite's push constants (36 bytes).
struct CompPush {
  uint32_t width = 0;   // the region at 1x
  uint32_t height = 0;
  uint32_t scale = 1;
  int32_t threshold = 12;
  float depth_factor = 1.0f;  // 1 / the region's depth scale
  uint32_t owner = 0;         // the GS word buffer holds an owner plane
  uint32_t margin = 0;        // widescreen side margin in GS pixels
  // 0: one work group per 8 x 8 target pixels; else one per tile the device lists as near
  // owned pixels (the owner plane must be present).
  uint32_t tiles = 0;
  // The GS word buffer holds a fourth plane: the depth (float bits) of the last depth cut
  // the redraw put over each GS pixel, all ones where none did (the owner plane must be
  // present). A sample still at that depth shows what the GS drew over.
  uint32_t cuts = 0;
};
static_assert(sizeof(CompPush) == 36);

// The composite's images: colour RGBA8 (storage, sampled, transfer source and
// destination) and depth R32 uint (storage, transfer source), scale * (width + 2 * margin)
// by scale * height, both left in GENERAL. false (both empty) when they cannot be made.
bool CreateCompositeImages(Vulkan::Device& device, uint32_t width, uint32_t height, Vulkan::ImageHandle* colour,
                           Vulkan::ImageHandle* depth);

// The tile list's header ahead of its tiles: the composite's dispatch (x, y, z groups) and
// the number of tiles; then the tiles, x | y << 16 (in 8 x 8 tiles of the target).
constexpr uint32_t kTileListHeader = 16;

// Records the composite pass with the program `comp` (CompProgram): native and native1x
// are the redraw at scale and at 1x (colour and depth, in SHADER_READ_ONLY_OPTIMAL);
// gs_words the GS colour, depth and owner planes (and the cut plane with push.cuts); colour
// and depth the composite images (in GENERAL). Ends with a barrier that makes the writes
// visible to later compute work.
//
// With push.tiles the composite is the GS picture wherever no owned GS pixel is at or
// beside a target pixel's: the device lists the 8 x 8 tiles of the target that reach a side
// margin or hold such a pixel into *list (made, or grown, on the command buffer's device;
// the caller keeps it for the next composite), enlarges the words' GS colour plane (and,
// with `gs_depth`, the GS depth plane) into the images, and runs the pass over the listed
// tiles alone, one group per tile in rows within the device's limits. false when the
// list, its program or the enlargement's images cannot be had (the recording is then
// unusable).
bool RecordComposite(Vulkan::CommandBuffer& cmd, Vulkan::Program* comp, const Vulkan::Image& native,
                     const Vulkan::Image& native_depth, const Vulkan::Image& native1x,
                     const Vulkan::Image& native1x_depth, const Vulkan::Buffer& gs_words, const CompPush& push,
                     const Vulkan::Image& colour, const Vulkan::Image& depth, Vulkan::BufferHandle* list = nullptr,
                     bool gs_depth = false);

// Test seam: the most groups in a row of the listed tiles' dispatch (0: the device's limit).
void SetGroupLimitForTest(uint32_t most);
}  // namespace qvnnative

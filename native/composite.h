// The composite pass: the native redraw merged with the GS picture, pixel by pixel.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/vk/vulkan.h"

namespace qvnnative {

// The composite's push constants (32 bytes).
struct CompPush {
  uint32_t width = 0;   // the region at 1x
  uint32_t height = 0;
  uint32_t scale = 1;
  int32_t threshold = 12;
  float depth_factor = 1.0f;  // 1 / the region's depth scale
  uint32_t owner = 0;         // the GS word buffer holds an owner plane
  uint32_t margin = 0;        // widescreen side margin in GS pixels
  // 0: one work group per 8 x 8 target pixels; else the word of the GS word buffer where a
  // list of 8 x 8 tiles starts: its length, then the tiles (x | y << 16, in tiles), one
  // work group per tile.
  uint32_t tiles = 0;
};
static_assert(sizeof(CompPush) == 32);

// The composite's images: colour RGBA8 (storage, sampled, transfer source and
// destination) and depth R32 uint (storage, transfer source), scale * (width + 2 * margin)
// by scale * height, both left in GENERAL. false (both empty) when they cannot be made.
bool CreateCompositeImages(Vulkan::Device& device, uint32_t width, uint32_t height, Vulkan::ImageHandle* colour,
                           Vulkan::ImageHandle* depth);

// Records the composite pass with the program `comp` (CompProgram): native and native1x
// are the redraw at scale and at 1x (colour and depth, in SHADER_READ_ONLY_OPTIMAL);
// gs_words the GS colour, depth and owner planes; colour and depth the composite images
// (in GENERAL). Ends with a barrier that makes the writes visible to later compute work.
//
// With a list of tiles (push.tiles, `tiles` of them) the composite is the GS picture
// wherever no owned GS pixel is at or beside a target pixel's: the device enlarges the
// words' GS colour plane (and, with `gs_depth`, the GS depth plane) into the images first,
// and the pass runs over the listed tiles alone, its groups spread over rows within the
// device's limits. false when the enlargement's images cannot be had (nothing recorded).
bool RecordComposite(Vulkan::CommandBuffer& cmd, Vulkan::Program* comp, const Vulkan::Image& native,
                     const Vulkan::Image& native_depth, const Vulkan::Image& native1x,
                     const Vulkan::Image& native1x_depth, const Vulkan::Buffer& gs_words, const CompPush& push,
                     const Vulkan::Image& colour, const Vulkan::Image& depth, uint32_t tiles = 0,
                     bool gs_depth = false);

// The work groups (x, y) for n tiles, one group each, when a dimension may hold at most
// max_x and max_y groups: rows of max_x groups (x = n when fewer), the last one partial;
// (0, 0) when n does not fit.
void TileGroups(uint64_t n, uint32_t max_x, uint32_t max_y, uint32_t* x, uint32_t* y);
// Test seam: the most groups in a row of the listed tiles' dispatch (0: the device's limit).
void SetGroupLimitForTest(uint32_t most);

// The 8 x 8 tiles of the composite (target pixels, scale * (width + 2 * margin) by scale *
// height) that the owner plane (width x height words) can give to the native redraw: those
// reaching into a side margin, and those holding a GS pixel that is owned or has an owned
// one among its four neighbours. Appended to out as x | y << 16.
void OwnedTiles(const uint32_t* owner, uint32_t width, uint32_t height, uint32_t scale, uint32_t margin,
                std::vector<uint32_t>& out);
}  // namespace qvnnative

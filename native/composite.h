// The composite pass: the native redraw merged with the GS picture, pixel by pixel.
#pragma once
#include <cstdint>

#include "platform/vk/vulkan.h"

namespace qvnnative {

// The composite's push constants (28 bytes).
struct CompPush {
  uint32_t width = 0;   // the region at 1x
  uint32_t height = 0;
  uint32_t scale = 1;
  int32_t threshold = 12;
  float depth_factor = 1.0f;  // 1 / the region's depth scale
  uint32_t owner = 0;         // the GS word buffer holds an owner plane
  uint32_t margin = 0;        // widescreen side margin in GS pixels
};
static_assert(sizeof(CompPush) == 28);

// The composite's images: colour RGBA8 (storage, sampled, transfer source and
// destination) and depth R32 uint (storage, transfer source), scale * (width + 2 * margin)
// by scale * height, both left in GENERAL. false (both empty) when they cannot be made.
bool CreateCompositeImages(Vulkan::Device& device, uint32_t width, uint32_t height, Vulkan::ImageHandle* colour,
                           Vulkan::ImageHandle* depth);

// Records the composite pass with the program `comp` (CompProgram): native and native1x
// are the redraw at scale and at 1x (colour and depth, in SHADER_READ_ONLY_OPTIMAL);
// gs_words the GS colour, depth and owner planes; colour and depth the composite images
// (in GENERAL). Ends with a barrier that makes the writes visible to later compute work.
void RecordComposite(Vulkan::CommandBuffer& cmd, Vulkan::Program* comp, const Vulkan::Image& native,
                     const Vulkan::Image& native_depth, const Vulkan::Image& native1x,
                     const Vulkan::Image& native1x_depth, const Vulkan::Buffer& gs_words, const CompPush& push,
                     const Vulkan::Image& colour, const Vulkan::Image& depth);

}  // namespace qvnnative

// The native debug shots: for a chosen vblank, the GS picture, the native redraw at 1x and
// at the internal scale, the CPU composite, the ownership plane, difference pictures, the
// live composite and the motion vectors, as PNG files with statistics lines in the log.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/vk/vulkan.h"

namespace qvnnative {

struct Region;
struct Stored;

// A redraw read back: (region width + 2·margin)·scale by region height·scale samples,
// colour as RGBA8 words and the native depth (0 where nothing was drawn), rows top down.
struct Target {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> colour;
  std::vector<float> depth;
};

// Draws the batches at scale in a submission of their own and reads both images back
// (waits for the device). Empty when the target could not be made.
Target Render(const std::vector<const Stored*>& list, const Region& region, uint32_t scale);
// The image's 4-byte texels once the work submitted before has run; image is in layout and
// is left in it. Empty on failure.
std::vector<uint32_t> Readback(Vulkan::Image& image, VkImageLayout layout);

}  // namespace qvnnative

// The native renderer's interface to the host shell's per-vblank pipeline and picture
// output. Not built yet: native/native.cpp gives do-nothing bodies (always off, no image).
#pragma once
#include <cstdint>

#include "platform/vk/vulkan.h"

namespace ParallelGS {
class GSInterface;
}

namespace qvnnative {

// The renderer is on.
bool On();
// Re-reads its settings after a settings change.
void Apply(ParallelGS::GSInterface& gs);
// Its vblank work (redraw, composite, publish the composite image).
void Vsync(uint32_t vsync, ParallelGS::GSInterface& gs, bool present);
// A GIF packet for the GS, through the renderer's own parser.
void Gif(uint32_t path, const uint8_t* data, uint32_t size, ParallelGS::GSInterface& gs);

// The current composite image (empty when none) with its size at 1x and its widescreen
// side margin in 1x pixels. `serial` tells pictures apart: a new picture always has a new
// serial, even when its image memory is reused.
struct Live {
  Vulkan::ImageHandle image;
  uint64_t serial = 0;
};
Live LiveImage(uint32_t* width, uint32_t* height, uint32_t* margin);
// The internal scale of the composite image.
uint32_t Scale();

}  // namespace qvnnative

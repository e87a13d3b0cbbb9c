// The effects layer's entries the native renderer's front end calls. Main thread only.
#pragma once

#include <cstdint>

namespace Vulkan {
class Device;
}
namespace ParallelGS {
class GSInterface;
}

namespace qvnfx {

// Sets up the effects layer and its ownership GS.
bool Init(Vulkan::Device* device);
// Seeds the ownership GS with a 4 MiB image of GS local memory.
void SeedOwn(const uint8_t* vram);
// n native draws follow in the stream.
void NativeNext(uint32_t n);
// The frame and depth buffers the next native draw goes to.
void NativeFbp(uint32_t fbp, uint32_t zbp);
// True when the texture's pages were last written by the GS's own drawing.
bool GsRenderedTexture(uint64_t tex0);
// Per native vblank bookkeeping.
void Vsync(uint32_t vsync, ParallelGS::GSInterface& gs);

}  // namespace qvnfx

// The effects layer's entries the native renderer's front end calls. Main thread only.
#pragma once

#include <cstdint>

#include <vector>

namespace Vulkan {
class Device;
class CommandBuffer;
class Image;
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

// The frame a per-pixel read of the ownership GS covers.
struct Surface {
  uint32_t fbp = 0, fbw = 0, psm = 0, zbp = 0, zpsm = 0, width = 0, height = 0;
};
// The post phase of a frame buffer: 0 none complete, 1 complete and replayable, 2 complete
// and not replayable (reason set to a text). PostTrigger names what started it; PreVram is
// the GS memory from before it (or null).
int PostState(uint32_t fbp, const char** reason);
const char* PostTrigger(uint32_t fbp);
const uint8_t* PreVram(uint32_t fbp);
// The frame buffer has an overlay record; its colour goes into the GS colour plane.
bool Overlay(uint32_t fbp);
void OverlayColour(const Surface& surface, std::vector<uint32_t>& gs_words);
// Appends the owner plane (width x height words) and returns true, or returns false.
bool OwnerPlane(const Surface& surface, std::vector<uint32_t>& gs_words);
// The post-processing replay and the PMODE merge over the composite.
void Replay(Vulkan::CommandBuffer& cmd, uint32_t fbp, uint32_t scale, uint32_t width, uint32_t height,
            const Vulkan::Image& colour, const Vulkan::Image& depth, uint32_t margin);
void Pmode(Vulkan::CommandBuffer& cmd, ParallelGS::GSInterface& gs, uint32_t scale, uint32_t width, uint32_t height,
           const Vulkan::Image& colour, const Vulkan::Image& depth);

}  // namespace qvnfx

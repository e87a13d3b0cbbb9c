// Placeholder until the effects layer is built: it records nothing and owns no pixels.
#include "native/fx/fx.h"

namespace qvnfx {

bool Init(Vulkan::Device*) { return true; }
void SeedOwn(const uint8_t*) {}
void NativeNext(uint32_t) {}
void NativeFbp(uint32_t, uint32_t) {}
bool GsRenderedTexture(uint64_t) { return false; }
void Vsync(uint32_t, ParallelGS::GSInterface&) {}
int PostState(uint32_t, const char** reason) {
  if (reason) *reason = "";
  return 0;
}
const char* PostTrigger(uint32_t) { return ""; }
const uint8_t* PreVram(uint32_t) { return nullptr; }
bool Overlay(uint32_t) { return false; }
void OverlayColour(const Surface&, std::vector<uint32_t>&) {}
bool OwnerPlane(const Surface&, std::vector<uint32_t>&) { return false; }
void Replay(Vulkan::CommandBuffer&, uint32_t, uint32_t, uint32_t, uint32_t, const Vulkan::Image&, const Vulkan::Image&,
            uint32_t) {}
void Pmode(Vulkan::CommandBuffer&, ParallelGS::GSInterface&, uint32_t, uint32_t, uint32_t, const Vulkan::Image&,
           const Vulkan::Image&) {}

}  // namespace qvnfx

// Placeholder until the effects layer is built: it records nothing and owns no pixels.
#include "native/fx/fx.h"

namespace qvnfx {

bool Init(Vulkan::Device*) { return true; }
void SeedOwn(const uint8_t*) {}
void NativeNext(uint32_t) {}
void NativeFbp(uint32_t, uint32_t) {}
bool GsRenderedTexture(uint64_t) { return false; }
void Vsync(uint32_t, ParallelGS::GSInterface&) {}

}  // namespace qvnfx

// Placeholders until the shadow map and the debug shots are built: no shadow state, no
// shot written.
#include "native/live.h"

namespace qvnnative {

const ShadowState* Shadow() { return nullptr; }
bool ShadowReady() { return false; }
void ShadowPass(Vulkan::CommandBuffer&, const std::vector<const Stored*>&, const Region&, const Vulkan::Image&,
                const Vulkan::Image&, const Vulkan::Image&, int) {}
void Shot(uint32_t, ParallelGS::GSInterface&) {}

}  // namespace qvnnative

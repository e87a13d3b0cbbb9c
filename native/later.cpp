// Placeholders until the shadow map is built: no shadow state.
#include "native/live.h"

namespace qvnnative {

const ShadowState* Shadow() { return nullptr; }
bool ShadowReady() { return false; }
void ShadowPass(Vulkan::CommandBuffer&, const std::vector<const Stored*>&, const Region&, const Vulkan::Image&,
                const Vulkan::Image&, const Vulkan::Image&, int) {}

}  // namespace qvnnative

// Placeholders until the shadow map, the pick outline and readback and the debug shots
// are built: no shadow state, nothing drawn or read back, no shot written.
#include "native/live.h"

namespace qvnnative {

const ShadowState* Shadow() { return nullptr; }
bool ShadowReady() { return false; }
void ShadowPass(Vulkan::CommandBuffer&, const std::vector<const Stored*>&, const Region&, const Vulkan::Image&,
                const Vulkan::Image&, const Vulkan::Image&, int) {}
bool OutlineAndPick(Vulkan::CommandBuffer&, const Vulkan::Image&, const GpuTarget&, const Region&, uint32_t) {
  return false;
}
void CollectPicks(const Vulkan::Fence&) {}
void Shot(uint32_t, ParallelGS::GSInterface&) {}

}  // namespace qvnnative

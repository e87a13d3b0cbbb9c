// Placeholders until the replay, the ownership GS's reads and the PMODE merge are built: no
// pixel is owned, no overlay colour is taken and nothing is replayed.
#include "native/fx/fx.h"

namespace qvnfx {

void OverlayColour(const Surface&, std::vector<uint32_t>&) {}
bool OwnerPlane(const Surface&, std::vector<uint32_t>&) { return false; }
void Replay(Vulkan::CommandBuffer&, uint32_t, uint32_t, uint32_t, uint32_t, const Vulkan::Image&, const Vulkan::Image&,
            uint32_t) {}
void Pmode(Vulkan::CommandBuffer&, ParallelGS::GSInterface&, uint32_t, uint32_t, uint32_t, const Vulkan::Image&,
           const Vulkan::Image&) {}

}  // namespace qvnfx

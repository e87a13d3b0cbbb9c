// Placeholders until the replay and the PMODE merge are built: nothing is replayed or merged.
#include "native/fx/fx.h"

namespace qvnfx {

void Replay(Vulkan::CommandBuffer&, uint32_t, uint32_t, uint32_t, uint32_t, const Vulkan::Image&, const Vulkan::Image&,
            uint32_t) {}
void Pmode(Vulkan::CommandBuffer&, ParallelGS::GSInterface&, uint32_t, uint32_t, uint32_t, const Vulkan::Image&,
           const Vulkan::Image&) {}

}  // namespace qvnfx

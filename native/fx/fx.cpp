// Placeholders until the replay and the PMODE merge are built: nothing is replayed, merged
// or checked.
#include "native/fx/fx.h"

namespace qvnfx {

void Replay(Vulkan::CommandBuffer&, uint32_t, uint32_t, uint32_t, uint32_t, const Vulkan::Image&, const Vulkan::Image&,
            uint32_t) {}
void Pmode(Vulkan::CommandBuffer&, ParallelGS::GSInterface&, uint32_t, uint32_t, uint32_t, const Vulkan::Image&,
           const Vulkan::Image&) {}
bool Validate1x(const Surface&, const uint8_t*, uint64_t*, std::vector<uint32_t>*) { return false; }

}  // namespace qvnfx

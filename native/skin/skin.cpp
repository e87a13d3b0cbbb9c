// Placeholder until the skinned and lit models are built: no draws, no history.
#include "native/skin/skin.h"

namespace qvnskin {

bool Init(Vulkan::Device*) { return true; }
std::shared_ptr<const Draw> Message(uint32_t, uint32_t, const uint8_t*, uint32_t) { return nullptr; }
bool Set0Prev(const GpuNativeBatch&, const uint8_t*, uint32_t, GpuNativeVertex*, float*) { return false; }
void Vsync(uint32_t) {}

}  // namespace qvnskin

// Placeholder until the skinned and lit models are built: no draws, no history.
#include "native/skin/skin.h"

namespace qvnskin {

bool Init(Vulkan::Device*) { return true; }
std::shared_ptr<const Draw> Message(uint32_t, uint32_t, const uint8_t*, uint32_t) { return nullptr; }
bool Set0Prev(const GpuNativeBatch&, const uint8_t*, uint32_t, GpuNativeVertex*, float*) { return false; }
void Vsync(uint32_t) {}
void Begin() {}
uint32_t Bind(Vulkan::CommandBuffer&, const Draw&, int32_t) { return 0; }
uint32_t BindShadow(Vulkan::CommandBuffer&, const Draw&, const float*, const float*, const float*) { return 0; }
void ResolveMv(Vulkan::CommandBuffer&, const Vulkan::Image&, const Vulkan::Image&, const Vulkan::Image&,
               const Vulkan::Image&, const uint32_t*, float, uint32_t, bool, uint32_t, uint32_t) {}
void ShotMv(qvndebug::Dir&, const char*) {}

}  // namespace qvnskin

// Placeholder bodies until the overlay renderer is built: nothing is drawn, no texture is
// created (callers treat id 0 as "no image").
#include "menu/render/render.h"

namespace qvnmenu {

bool RenderInit(Vulkan::Device*) { return false; }
void RenderFonts() {}
void RenderDraw(Vulkan::CommandBuffer&, const ImDrawData*, uint32_t, uint32_t) {}
uint64_t RenderTexture(uint64_t, const uint32_t*, uint32_t, uint32_t) { return 0; }
void BlendAdd(ImDrawList*) {}
void BlendAlpha(ImDrawList*) {}

}  // namespace qvnmenu

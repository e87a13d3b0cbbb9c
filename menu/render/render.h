// The overlay's Vulkan renderer: draws Dear ImGui's draw data into the current render
// pass and holds the overlay's textures. Below the menu and the rebuilt UI, which both
// upload images through RenderTexture and mark their draws with BlendAdd / BlendAlpha.
#pragma once
#include <cstdint>

struct ImDrawData;
struct ImDrawList;

namespace Vulkan {
class CommandBuffer;
class Device;
}  // namespace Vulkan

namespace qvnmenu {

// Creates the overlay's program and sampler once; false when the device cannot take it.
bool RenderInit(Vulkan::Device* device);
// Rebuilds the font image from ImGui's atlas (texture id 1).
void RenderFonts();
// Records the draw data into the command buffer's current render pass.
void RenderDraw(Vulkan::CommandBuffer& cmd, const ImDrawData* data, uint32_t width, uint32_t height);
// Creates (id 0: a new id) or replaces the RGBA image under `id`; returns its id, or 0
// when nothing was created (no device, an empty size).
uint64_t RenderTexture(uint64_t id, const uint32_t* rgba, uint32_t width, uint32_t height);
// Draws after BlendAdd blend additively, until BlendAlpha.
void BlendAdd(ImDrawList* list);
void BlendAlpha(ImDrawList* list);

}  // namespace qvnmenu

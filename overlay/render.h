// The overlay's Vulkan renderer: draws Dear ImGui's draw data into the current render
// pass and holds the overlay's textures. Below the menu and the rebuilt UI, which both
// upload images through RenderTexture and mark their draws with BlendAdd / BlendAlpha.
//
// Texture ids (ImGui's ImTextureID carried through uintptr_t): 0 none (drawn with the
// font atlas), 1 the font atlas, 2 and up images from RenderTexture, never reused.
#pragma once
#include <cstdint>

struct ImDrawCmd;
struct ImDrawData;
struct ImDrawList;
struct ImVec2;

namespace Vulkan {
class CommandBuffer;
class Device;
}  // namespace Vulkan

namespace qvnmenu {

// Creates the overlay's program once; false when the device cannot take it. A different
// device (null too) drops the images made on the old one.
bool RenderInit(Vulkan::Device* device);
// Rebuilds the font image from the current ImGui context's atlas and sets the atlas's
// texture id to 1. Call after every atlas build.
void RenderFonts();
// Records the draw data into the command buffer's current render pass, whose colour
// target is width x height pixels. Nothing without vertices or without a font image.
void RenderDraw(Vulkan::CommandBuffer& cmd, const ImDrawData* data, uint32_t width, uint32_t height);
// Creates (id 0: a new id) or replaces the RGBA image under `id` (pixels: 32-bit words,
// red in the low byte, straight alpha, rows tightly packed); returns its id, or 0 when
// nothing was created (no device, an empty size).
uint64_t RenderTexture(uint64_t id, const uint32_t* rgba, uint32_t width, uint32_t height);

// Draws `list` (display units; display_size x fb_scale pixels) once into an image of its
// own, registered under `id` (0: a new id) and returned; 0 when it could not be made. The
// image holds the list's picture over nothing with premultiplied alpha: drawn back with
// BlendPremultiplied (one quad instead of the list's layers) it gives what the list itself
// would give, to within a step of 8-bit rounding. The image of an id made here is made
// again only when its size changes; the draw goes to the device at once, before any
// frame recorded later.
uint64_t RenderLayer(uint64_t id, const ImDrawList& list, ImVec2 display_size, ImVec2 fb_scale);

// Blend markers. The draws that follow BlendAdd in a draw list (and in the lists after
// it) blend additively, until BlendAlpha; those after BlendPremultiplied take their
// colour as premultiplied by its alpha (a RenderLayer image), until BlendAlpha.
// BlendAdd(list) / BlendAlpha(list) / BlendPremultiplied(list) add the marker to `list`;
// the two-argument forms are the markers themselves (ImGui draw callbacks recognised by
// address, never called).
// Eight arms, two at each corner of min..max, pointing inward (overlay/brackets.cpp).
void DrawBrackets(ImDrawList* list, ImVec2 min, ImVec2 max, uint32_t colour, float length, float thickness);
void BlendAdd(ImDrawList* list);
void BlendAlpha(ImDrawList* list);
void BlendAdd(const ImDrawList* list, const ImDrawCmd* cmd);
void BlendAlpha(const ImDrawList* list, const ImDrawCmd* cmd);
void BlendPremultiplied(ImDrawList* list);
void BlendPremultiplied(const ImDrawList* list, const ImDrawCmd* cmd);

// Tests: make the per-frame vertex and index blocks fail, as when the device has no
// memory for them.
void RenderFailBlocksForTest(bool fail);

}  // namespace qvnmenu

// The GPU redraw of native batches: the frame-buffer region, the render targets, the GS
// blend equation in Vulkan's terms and the draw block.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/vk/vulkan.h"

namespace qvnnative {

struct Stored;
struct Tex;

// The frame buffer being redrawn (from one batch's snapshot; the margin is set by the
// composite).
struct Region {
  uint32_t fbp = 0, fbw = 1, psm = 0;
  uint32_t zbp = 0, zpsm = 0;
  uint32_t width = 0, height = 0;
  float offset_x = 0.0f, offset_y = 0.0f;
  float depth_scale = 1.0f;
  uint32_t margin = 0;  // widescreen side margin in GS pixels
};

// The region of a frame buffer from the batch's FRAME, ZBUF, SCISSOR and XYOFFSET.
Region MakeRegion(uint64_t frame, uint64_t zbuf, uint64_t scissor, uint64_t xyoffset);
// The region of the batch's frame buffer (margin 0).
Region MakeRegion(const Stored& batch);

// The redrawn frame at scale: colour RGBA8, depth D32F, motion RG16F, id R16, each made
// ending in SHADER_READ_ONLY_OPTIMAL (motion and id are null when the redraw was not asked
// for them). Empty images when they could not be made.
struct GpuTarget {
  uint32_t width = 0, height = 0;
  Vulkan::ImageHandle colour, depth, motion, id;
  explicit operator bool() const { return colour && depth; }
};

// The targets a redraw makes besides colour and depth: motion vectors, object ids.
enum RedrawOutputs : uint32_t { kRedrawMotion = 1, kRedrawId = 2, kRedrawAll = 3 };

// The target size of a region at scale, in 64 bits: scale * (width + 2 * margin) by
// scale * height.
uint64_t TargetWidth(const Region& region, uint32_t scale);
uint64_t TargetHeight(const Region& region, uint32_t scale);

// Whether the device can make a w x h target (sizes in 64 bits against its image limit);
// an impossible size is logged once.
bool TargetSizeOk(const Vulkan::Device& device, uint64_t w, uint64_t h);
// Whether the device has what the redraw and the composite need (independent blend for the
// per-target blend and write masks; the formats' attachment, blend, storage and sampling
// features). Logs each lack.
bool DeviceSupportsRedraw(const Vulkan::Device& device);

// Draws the batches, in order, into a fresh target at scale (1 to 8) with the GS state of
// each batch's snapshot; unblendable (may be null) receives the number of blended batches
// whose blend Vulkan cannot express (drawn unblended). In shadow mode (Shadow() not null)
// only the characters are drawn, with the light's matrix. Records into cmd. An empty
// target when the images cannot be made (logged once per size). outputs: the motion and
// id targets to make as well (RedrawOutputs); one left out is neither made, cleared nor
// written.
GpuTarget RenderGpu(Vulkan::CommandBuffer& cmd, const std::vector<const Stored*>& batches, const Region& region,
                    int scale, uint32_t* unblendable = nullptr, uint32_t outputs = kRedrawAll);
// Test seam: false draws every batch with the general programs, which read the texture
// mode, alpha test, lighting and outputs from the blocks (true, the default: programs
// specialised for each draw's).
void SetPixelVariantsForTest(bool on);
// The uploaded texture images: at most this many, of at most this many texel bytes, after
// each vblank's trim.
constexpr size_t kTexImageMax = 512;
constexpr uint64_t kTexImageBytes = 256ull << 20;
// Once per vblank, after its draws: drops the images of replaced textures that no draw of
// this vblank used; once the map holds more than 512, those of textures nothing but the map
// refers to; then, while it holds more than 512 or more than 256 MiB, the least recently
// drawn that no draw of this vblank used.
void TrimTextures();
// A newer decode took this texture's place: its image goes at the next trim that finds it
// unused in its vblank.
void ReplaceTexImage(const Tex* tex);
size_t TexImageCount();
// Images made since start, and the texel bytes of those in the map.
uint64_t TexUploads();
uint64_t TexImageBytes();
// Test seam: the byte bound (0: the default).
void SetTexImageBudgetForTest(uint64_t bytes);
// Drops every uploaded texture image (test seam: a new device makes new ones).
void DropTexImagesForTest();

// out = a * b for row-major 4 x 4 matrices.
void Mul4(const float* a, const float* b, float* out);

// The GS blend (A - B) * C + D (A, B, D: 0 Cs, 1 Cd, 2 zero; C: 0 As, 1 Ad, 2 FIX) as a
// Vulkan blend whose source factor alpha is C. `expressible` false: drawn unblended.
struct GsBlend {
  bool expressible = true;
  Vulkan::BlendState state;
};
GsBlend BlendOf(uint64_t alpha_register);

// The depth compare of TEST (ZTE, ZTST); larger depth is nearer, as on the GS.
VkCompareOp DepthCompareOf(uint64_t test);

// The shadow map's state while it is drawn (the light's matrix), or null: RenderGpu then
// draws the characters into a shadow map instead of the scene.
struct ShadowState {
  float light[16];
};
const ShadowState* Shadow();

// The scissor of a batch in target pixels.
VkRect2D ScissorOf(uint64_t scissor, const Region& region, uint32_t scale);

}  // namespace qvnnative

// The native renderer's GPU programs: the batch redraw (kVert + kFrag) and the composite (kComp).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/vk/vulkan.h"

namespace qvnnative {

// Embedded SPIR-V of the three shaders (sizes in bytes).
extern const uint32_t* const kVert;
extern const uint32_t* const kFrag;
extern const uint32_t* const kComp;
size_t VertSize();
size_t FragSize();
size_t CompSize();

// The bytes of the draw block (binding 0 of set 0) and of the composite's push constants.
constexpr uint32_t kDrawBlockSize = 352;
constexpr uint32_t kCompPushSize = 36;
// The specialisation constants of the draw programs' pixel rules (fragment stage, ids 0
// and 1): the draw's texture mode (0 none, 1 nearest, 2 bilinear) and alpha test (0, 1).
// A program built without them reads both from the draw block.
constexpr uint32_t kPixelSpecMask = 3;
// The skinned program's lighting (id 2): 1 the lights again per pixel, 0 the vertex colour.
constexpr uint32_t kLightSpecId = 2;
// Both programs' outputs beside colour (id 3): the RedrawOutputs the redraw has targets for.
constexpr uint32_t kOutputSpecId = 3;

// The batch redraw: vertex inputs 0-3, draw block at binding 0 and the texture at binding
// 1 of set 0, three colour outputs. Null on failure. vert_bytes (test seam): hand the
// device only that many bytes of the vertex shader, 0 for all of it.
Vulkan::Program* DrawProgram(Vulkan::Device& device, size_t vert_bytes = 0);
// The composite: sampled images at bindings 0-3, the GS word buffer at 4, storage images
// at 5 (colour) and 6 (depth), the tile list at 7, 36 bytes of push constants. Null on
// failure.
Vulkan::Program* CompProgram(Vulkan::Device& device);
// The depth cut drawn into the redraw before a batch: one triangle over the target (no
// vertex input), the cut's depths at binding 0 of set 0, push constants of 24 bytes (the
// cut's box in GS pixels, the scale, the side margin), depth alone written. Null on failure.
constexpr uint32_t kCutPushSize = 24;
Vulkan::Program* CutProgram(Vulkan::Device& device);
// The composite's tile lister: the GS word buffer at binding 0, the tile list at 1, 20
// bytes of push constants (width, height, scale, margin, groups in a row). Null on failure.
constexpr uint32_t kCompListPushSize = 20;
Vulkan::Program* CompListProgram(Vulkan::Device& device);

}  // namespace qvnnative

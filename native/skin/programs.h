// The skinned models' GPU programs: the skinned draw (vertex + fragment) and the motion
// resolve (compute).
#pragma once
#include <cstdint>

#include "platform/vk/vulkan.h"

namespace qvnskin {

// Embedded SPIR-V of the shaders.
extern const uint32_t* const kVert;
extern const uint32_t* const kFrag;
extern const uint32_t* const kMv;

// The shadow casters' skinning pass: its push constants and its record of a caster.
struct ShadowSkinPush {
  float scale[4] = {};   // the map's screen mapping
  float offset[4] = {};
  float inv_size = 1.0f;  // 1 / the map's side
  float depth_scale = 1.0f;
  float pad[2] = {};
};
static_assert(sizeof(ShadowSkinPush) == 48);
struct ShadowSkinCaster {
  float rows[16];        // object to the map's clip space
  int32_t mode, palette_base;
  uint32_t first;        // the first vertex's vec4 in the bound vertex range
  uint32_t count;        // vertices
  uint32_t out_first;    // the first vertex's vec4 in the positions buffer
  uint32_t pad[3];
};
static_assert(sizeof(ShadowSkinCaster) == 96);

// The motion resolve's push constants.
struct MvPush {
  int32_t width = 1, height = 1;  // the composite
  int32_t view = 0;
  float full = 16.0f;             // scale * the view's full-brightness length
  int32_t scale = 1;
  float depth_factor = 1.0f;
  int32_t owner = 0;
  int32_t w1 = 0;                 // the region's width at 1x
  int32_t margin = 0;
  int32_t mode = 0;               // 0 resolve, 1 paint the view
};
static_assert(sizeof(MvPush) == 40);

// The skinned draw: vertex inputs 0-5; set 0: the per-draw block (0), texture (1), the
// draw's block (2), the palette ring (3); three colour outputs. Null on failure.
Vulkan::Program* SkinProgram(Vulkan::Device& device);
// The shadow casters' skinning (compute): the vertices (0), the positions written (1), the
// palette ring (3), the casters (4).
Vulkan::Program* ShadowSkinProgram(Vulkan::Device& device);
// The motion resolve: sampled images 0-2, storage images 3-4, the GS words at 5.
Vulkan::Program* MvProgram(Vulkan::Device& device);

void MotionResetForTest();

}  // namespace qvnskin

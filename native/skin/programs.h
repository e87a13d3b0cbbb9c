// The skinned models' GPU programs: the skinned draw (vertex + fragment) and the motion
// resolve (compute).
#pragma once
#include <cstdint>

#include "platform/vk/vulkan.h"

namespace qvnskin {

// Embedded SPIR-V of the three shaders.
extern const uint32_t* const kVert;
extern const uint32_t* const kFrag;
extern const uint32_t* const kMv;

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
// The motion resolve: sampled images 0-2, storage images 3-4, the GS words at 5.
Vulkan::Program* MvProgram(Vulkan::Device& device);

void MotionResetForTest();

}  // namespace qvnskin

// The shadow map: the frame's characters rendered from one sun into a depth map, and the
// composite's native pixels darkened where the map puts them in shadow.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "native/gpu.h"
#include "native/store.h"

namespace qvnnative {

// What a frame's batches and the settings give the shadow pass.
struct ShadowSetup {
  bool ok = false;              // a sun, a character and a camera were found
  float sign = 1.0f;            // the sun's vertical side (the key light's)
  float L[3] = {}, X[3] = {}, Y[3] = {}, U[3] = {};
  float centre[3] = {};
  float radius = 0.0f;
  int characters = 0;           // origins gathered
  std::vector<std::array<float, 3>> cylinders;  // distinct origins, at most 32
  float light[16] = {};         // world to light, rows
  const Camera* camera = nullptr;
};

// Shadow settings, clamped as the pass uses them.
struct ShadowSettings {
  int angle = 40;     // degrees from the vertical, 0 to 85
  int azimuth = 135;  // degrees around it
  int margin = 30;    // 0.1 world units added to the radius, at least 1
};
ShadowSetup SetupShadow(const std::vector<const Stored*>& batches, const ShadowSettings& settings);

// Whether a batch casts a shadow: a skinned or lit draw with a camera, its first pass, not
// mirrored and not blended.
bool ShadowCaster(const Stored& batch);
// Whether a batch counts as a character (an origin, a cylinder, a source of the sun's
// side): as a caster, blended ones included.
bool ShadowCharacter(const Stored& batch);

// What the map is drawn with.
struct ShadowMapTargets {
  const Vulkan::Image* map = nullptr;          // D32, square
  Vulkan::Program* casters_program = nullptr;  // positions skinned ahead, passed through
  Vulkan::Program* depth_program = nullptr;    // skinned by the draw (casters past the buffer)
  const Vulkan::Buffer* positions = nullptr;   // the skinned positions, vec4 each
  uint64_t position_cap = 0;                   // vertices the positions buffer holds
};

// Renders the casters' depth into the map seen through light: the casters are skinned by
// one compute pass into the positions buffer and drawn depth-only through the pass-through
// program; casters past the buffer's room are skinned by their own vertex program. The map
// ends in SHADER_READ_ONLY_OPTIMAL. Returns the casters drawn.
uint32_t RenderShadowMap(Vulkan::CommandBuffer& cmd, const std::vector<const Stored*>& batches, const float* light,
                         const ShadowMapTargets& targets);

// The darkening pass alone, over the map the last ShadowPass rendered (what ShadowPass
// records after the map; bias and radius are the settings' values).
void ShadowDispatch(Vulkan::CommandBuffer& cmd, const ShadowSetup& setup, const Region& region,
                    const Vulkan::Image& native_depth, const Vulkan::Image& colour, const Vulkan::Image& depth,
                    int shadows, int bias, int radius);

// The shadow map's size and the pass's uniform block size.
inline constexpr uint32_t kShadowMapSize = 2048;
inline constexpr uint32_t kShadowBlockSize = 736;

void ShadowResetForTest();

}  // namespace qvnnative

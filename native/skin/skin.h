// Skinned and lit models: the draws the batch intake files for sub-types 2, 3 and 6, and
// the set-0 strips' motion history. Main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "shell/channel.h"

namespace Vulkan {
class Device;
class CommandBuffer;
class Image;
}

namespace qvndebug {
struct Dir;
}

namespace qvnskin {

// A skinned or lit draw, immutable once Message returns it.
struct Draw {
  uint8_t header[kSkinHeaderSize] = {};  // as received
  uint32_t index_count = 0;
  uint64_t vertex_offset = 0, index_offset = 0, uniform_offset = 0;
  uint64_t palette_id = 0, prev_palette_id = 0;
  float prev_matrix[16] = {};
  uint32_t prev_mirror = 0;
  uint8_t has_history = 0, prev_mirror_flag = 0;
  uint32_t mode = 0;
  uint32_t variant = 0;  // 0 to 3
};

// Builds the skinned-draw programs and buffers. False when they cannot be made.
bool Init(Vulkan::Device* device);
// A skinned draw (2), bone palette (3) or lit draw (6): the draw, or null.
std::shared_ptr<const Draw> Message(uint32_t sub_type, uint32_t count, const uint8_t* data, uint32_t size);
// Set-0 strip motion history. True when the object has history; with out pointers given,
// writes the previous positions into out's prev fields and the previous matrix.
bool Set0Prev(const GpuNativeBatch& batch, const uint8_t* vertices, uint32_t count,
              GpuNativeVertex* out, float* out_prev_matrix);
// Per native vblank: statistics line, history pruning.
void Vsync(uint32_t vsync);

// The redraw's calls. Begin: once per redraw. Bind: binds the skinned program and buffers
// of the draw for pass; the index count, 0 = nothing to draw. BindShadow: the same for the
// shadow map with its matrix and viewport.
void Begin();
uint32_t Bind(Vulkan::CommandBuffer& cmd, const Draw& draw, int32_t pass);
uint32_t BindShadow(Vulkan::CommandBuffer& cmd, const Draw& draw, const float* matrix, const float* viewport_scale,
                    const float* viewport_offset);
// Motion vectors of the composite (from the native motion target where the native colour
// was taken, else from the GS depth).
void ResolveMv(Vulkan::CommandBuffer& cmd, const Vulkan::Image& composite, const Vulkan::Image& native_colour,
               const Vulkan::Image& native_depth, const Vulkan::Image& native_motion, const uint32_t* gs_words,
               float depth_units, uint32_t scale, bool owner, uint32_t width, uint32_t margin);
// The debug shot's motion files: the resolved and the raw motion of the latest composite,
// named by prefix in the shot folder.
void ShotMv(qvndebug::Dir& dir, const char* prefix);

}  // namespace qvnskin

// Skinned and lit models: the draws the batch intake files for sub-types 2, 3 and 6 (their
// vertices, indices and uniform block in one host-visible arena, the bone palettes in a
// ring), the objects' motion histories, and the motion vectors of the composite. Main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "platform/vk/vulkan.h"

namespace qvndebug {
struct Dir;
}

namespace qvnskin {

// A skinned or lit draw, immutable once Message returns it.
struct Draw {
  uint8_t header[kSkinHeaderSize] = {};  // as received
  uint32_t index_count = 0;
  uint64_t vertex_offset = 0, index_offset = 0, uniform_offset = 0;  // running arena positions
  uint64_t palette_id = 0, prev_palette_id = 0;
  float prev_matrix[16] = {};
  uint32_t prev_mirror = 0;
  uint8_t has_history = 0, prev_mirror_flag = 0;
  uint32_t mode = 0;     // skinning mode 0 to 4
  uint32_t variant = 0;  // 0 to 3
  uint8_t per_pixel = 0;  // its block asks for the lights per pixel
};

// The uniform block of a skinned draw (set 0 binding 2), as the shaders read it.
struct SkinUbo {
  float m0[16];      // object-to-clip matrix rows
  float m1[4];       // screen scale
  float m2[4];       // screen offset
  float m3[12];      // light directions (xyz columns), reflection origin (w)
  float m4[16];      // light colours 0 to 2, ambient
  float m5[4], m6[4], m7[4], m8[4], m9[4], m10[4], m11[4];
  float m12[12];     // reflection mapping rows
  float m13[4];      // header i32s as floats
  int32_t m14[4];    // mode, variant, per-pixel lighting, flags
  int32_t m15[4];    // exponent steps, variant-1 cap bits, fog, palette base
  int32_t m16[4];    // previous palette base
  float m17[16];     // previous matrix
  float m18[4];      // z: previous mirror value
  float m19[4];      // fog constants of lit draws
};
static_assert(sizeof(SkinUbo) == 528);
static_assert(offsetof(SkinUbo, m1) == 64);
static_assert(offsetof(SkinUbo, m2) == 80);
static_assert(offsetof(SkinUbo, m3) == 96);
static_assert(offsetof(SkinUbo, m4) == 144);
static_assert(offsetof(SkinUbo, m5) == 208);
static_assert(offsetof(SkinUbo, m11) == 304);
static_assert(offsetof(SkinUbo, m12) == 320);
static_assert(offsetof(SkinUbo, m13) == 368);
static_assert(offsetof(SkinUbo, m14) == 384);
static_assert(offsetof(SkinUbo, m15) == 400);
static_assert(offsetof(SkinUbo, m16) == 416);
static_assert(offsetof(SkinUbo, m17) == 432);
static_assert(offsetof(SkinUbo, m18) == 496);
static_assert(offsetof(SkinUbo, m19) == 512);

// Flag bits of m14.w.
enum : int32_t {
  kFlagNormalise = 1,
  kFlagMirror = 2,
  kFlagHistory = 4,
  kFlagPrevMirror = 8,
  kFlagLit = 16,
};

// Sizes of the arena and the palette ring.
inline constexpr uint64_t kArenaBytes = 0x10000000;  // 256 MiB
inline constexpr uint64_t kPaletteSlots = 16384;
inline constexpr uint64_t kPaletteRingBytes = kPaletteSlots * kPaletteBytes;
inline constexpr uint32_t kArenaVertexSize = 96;  // received vertex + previous position
inline constexpr uint32_t kMaxVertices = 65536;   // 16-bit indices

// Builds the skinned-draw and motion programs and the arena and palette buffers. False
// when one of them cannot be made.
bool Init(Vulkan::Device* device);
// A skinned draw (2), bone palette (3) or lit draw (6): the draw, or null (palettes,
// malformed messages, and everything before Init).
std::shared_ptr<const Draw> Message(uint32_t sub_type, uint32_t count, const uint8_t* data, uint32_t size);
// The variant of a sub-type 2 loop id, or -1.
int Variant(uint32_t loop_id);
// Set-0 strip motion history. True when the object has history; with out pointers given,
// writes the previous positions into out's prev fields and the previous matrix.
bool Set0Prev(const GpuNativeBatch& batch, const uint8_t* vertices, uint32_t count, GpuNativeVertex* out,
              float* out_prev_matrix);
// Per native vblank: statistics line, history pruning.
void Vsync(uint32_t vsync);

// The redraw's calls. Begin: once per redraw, before its pass. Bind: binds the skinned
// program and buffers of the draw; the index count, 0 = nothing to draw. BindShadow: the
// same for the shadow map with its matrix and screen mapping.
void Begin();
uint32_t Bind(Vulkan::CommandBuffer& cmd, const Draw& draw, int32_t pass);
uint32_t BindShadow(Vulkan::CommandBuffer& cmd, const Draw& draw, const float* matrix, const float* viewport_scale,
                    const float* viewport_offset);

// The shadow map's casters skinned ahead of its depth-only draw (outside a render pass).
// ShadowVertices: a draw's vertices, 0 when it cannot be drawn. SkinShadow records the
// skinning of n casters: each one's vertices as clip positions on a map of map_size texels
// (its matrix and the screen mapping as for BindShadow, depth times depth_scale) into
// positions from vec4 `first` on; false when nothing could be recorded. BindShadowIndices:
// binds a draw's indices; the index count.
struct ShadowCaster {
  const Draw* draw;
  const float* matrix;
  uint32_t first;
};
uint32_t ShadowVertices(const Draw& draw);
bool SkinShadow(Vulkan::CommandBuffer& cmd, const ShadowCaster* casters, size_t n, const float* viewport_scale,
                const float* viewport_offset, uint32_t map_size, float depth_scale, const Vulkan::Buffer& positions);
uint32_t BindShadowIndices(Vulkan::CommandBuffer& cmd, const Draw& draw);

// Motion vectors of the composite. Decide runs right after the composite pass (the
// composite as that pass left it tells native from GS pixels); View paints the debug view
// over the finished composite.
struct MvInputs {
  const Vulkan::Image* composite = nullptr;  // RGBA8 storage, GENERAL
  const Vulkan::Image* native_colour = nullptr;
  const Vulkan::Image* native_depth = nullptr;
  Vulkan::ImageHandle raw_motion;             // the redraw's motion target
  const Vulkan::Buffer* gs_words = nullptr;   // GS colour, depth and owner planes
  uint32_t scale = 1;
  float depth_factor = 1.0f;  // 1 / the region's depth scale
  bool owner = false;         // gs_words holds an owner plane
  uint32_t width = 0;         // the region at 1x
  uint32_t margin = 0;        // widescreen side margin, 1x pixels
};
void ResolveMv(Vulkan::CommandBuffer& cmd, const MvInputs& in);
// Whether the debug view is on (debug.mv_view); false: ViewMv records nothing.
bool ViewOn();
void ViewMv(Vulkan::CommandBuffer& cmd, const Vulkan::Image& composite);
// The debug shot's motion files: the resolved and the raw motion of the latest composite,
// named by prefix in the shot folder (pictures, and with debug.native_mv_dump the values).
void ShotMv(qvndebug::Dir& dir, const char* prefix);

}  // namespace qvnskin

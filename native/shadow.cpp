// The shadow map: after the composite, the frame's characters are rendered from one sun
// into a depth map, and the composite's native pixels that the map puts in shadow are
// darkened by renderer.shadows percent.
#include "native/shadow.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cfg/cfg.h"
#include "native/live.h"
#include "native/native.h"
#include "native/skin/skin.h"
#include "shaders/qvn_spv.h"

namespace qvnnative {

namespace {

// Finds the frame's characters and a key light among their batches, fits an orthographic
// world-to-light matrix around them, draws their depth into a square map, then runs a compute pass
// that darkens the composite where the map sees something between a pixel and the light.
// ShadowPass drives the steps in order: it reads the settings, calls SetupShadow, creates the map
// and the positions buffer on first need, renders the map with the shadow mode raised, and
// finishes with ShadowDispatch. The programs, the map and the positions buffer are module state
// tied to one device and rebuilt when the device changes.
constexpr float kPi = 3.14159265f;
// Upper bound on the cylinders SetupShadow keeps; it matches the 32 rows of ShadowBlock::cyl, so
// the copy in ShadowDispatch stays inside the block.
constexpr size_t kMaxCylinders = 32;

// The pass's uniform block, as the shader reads it.
struct ShadowBlock {
  float inverse[16];
  float light[16];
  float vp_scale[4];
  float vp_offset[4];
  float origin[2];
  float inv_depth;
  float strength;
  int32_t width, height, scale, map_size;
  float bias;
  int32_t cylinders;
  // Padding that moves up to offset 208, a 16-byte boundary, as the asserts below require.
  int32_t pad[2];
  float up[4];
  // Per character: the origin's x, y and z, and the shared cylinder radius in the fourth slot;
  // only the first cylinders rows are filled.
  float cyl[32][4];
};
// These asserts pin the C++ layout to the block the shader reads; a field change must keep them
// true. For example cyl at 224 plus 32 rows of 16 bytes gives 736.
static_assert(sizeof(ShadowBlock) == kShadowBlockSize);
static_assert(offsetof(ShadowBlock, origin) == 160);
static_assert(offsetof(ShadowBlock, width) == 176);
static_assert(offsetof(ShadowBlock, bias) == 192);
static_assert(offsetof(ShadowBlock, up) == 208);
static_assert(offsetof(ShadowBlock, cyl) == 224);

// Set only while the map is drawn.
struct ShadowMode {
  // Raised by ShadowPass only around RenderShadowMap; Shadow() exposes state only while it is
  // true, and only its light matrix is filled.
  bool on = false;
  ShadowState state{};
} g_shadow_mode;

// The device the programs and resources were made on; BuildPrograms compares against it to notice
// a new device.
Vulkan::Device* g_shadow_dev = nullptr;
Vulkan::Program* g_shadow = nullptr;  // the per-pixel pass
Vulkan::Program* g_depth = nullptr;    // the map's depth-only draw, skinning itself
Vulkan::Program* g_casters = nullptr;  // the map's depth-only draw of skinned positions
Vulkan::ImageHandle g_map;             // kept across vblanks
Vulkan::BufferHandle g_positions;      // the casters' skinned positions, grown as needed
uint64_t g_position_cap = 0;           // vertices it holds
// The casters' positions are kept within 8 MiB; casters past it skin themselves.
constexpr uint64_t kMaxPositions = uint64_t{1} << 19;
// Counts ShadowPass calls that got a valid setup, so the light is logged on the first and then
// every 600th.
uint64_t g_calls = 0;


// Cross product a × b into o; o must not alias a or b, because later components read inputs after
// o[0] is written.
void Cross(const float* a, const float* b, float* o) {
  o[0] = a[1] * b[2] - a[2] * b[1];
  o[1] = a[2] * b[0] - a[0] * b[2];
  o[2] = a[0] * b[1] - a[1] * b[0];
}
float Dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Requests the three programs once per device and returns at once for the same device. A new
// device also drops the map and the positions buffer and zeroes the capacity.
void BuildPrograms(Vulkan::Device& dev) {
  if (g_shadow_dev == &dev) return;
  g_shadow_dev = &dev;
  g_map.reset();
  g_positions.reset();
  g_position_cap = 0;
  Vulkan::ResourceLayout cl;
  // Set 0 matches ShadowDispatch: bindings 0 and 1 sampled (native depth, map), 2 and 4 storage
  // images (colour, depth), 3 the uniform block.
  cl.sets[0].sampled_image_mask = 3;
  cl.sets[0].storage_image_mask = 4 | 16;
  cl.sets[0].uniform_buffer_mask = 8;
  g_shadow = dev.request_program(kSpv_shadow_comp, kSpv_shadow_comp_size, &cl);
  Vulkan::ResourceLayout vl;
  vl.input_mask = 0x3F;
  vl.sets[0].storage_buffer_mask = 1 | 4 | 8;
  Vulkan::ResourceLayout fl;
  g_depth = dev.request_program(kSpv_skin_vert, kSpv_skin_vert_size, kSpv_shadow_frag, kSpv_shadow_frag_size, &vl, &fl);
  Vulkan::ResourceLayout pl;
  // The pass-through program reads only vertex input 0, the pre-skinned position.
  pl.input_mask = 1;
  g_casters = dev.request_program(kSpv_shadow_pos_vert, kSpv_shadow_pos_vert_size, kSpv_shadow_frag,
                                  kSpv_shadow_frag_size, &pl, &fl);
}

// The positions buffer grown to hold n vertices (within kMaxPositions).
void GrowPositions(Vulkan::Device& dev, uint64_t n) {
  // Clamping first means a frame needing more than kMaxPositions vertices gets a full-size buffer
  // and no larger.
  n = std::min(n, kMaxPositions);
  if (n <= g_position_cap && g_positions) return;
  // Capacity starts at 16384 vertices and doubles: 20000 from empty gives 32768, while 600000
  // stops at 524288. The old capacity is the floor, so the buffer never shrinks.
  uint64_t cap = std::max<uint64_t>(g_position_cap, 1 << 14);
  while (cap < n) cap *= 2;
  cap = std::min(cap, kMaxPositions);
  Vulkan::BufferCreateInfo pi;
  pi.size = 16 * cap;
  pi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  g_positions = dev.create_buffer(pi);
  // A failed creation leaves the capacity at zero, so the next call tries again.
  g_position_cap = g_positions ? cap : 0;
}

}  // namespace

const ShadowState* Shadow() { return g_shadow_mode.on ? &g_shadow_mode.state : nullptr; }

bool ShadowReady() {
  if (!Dev()) return false;
  BuildPrograms(*Dev());
  return g_shadow && g_depth && g_casters;
}

bool ShadowCharacter(const Stored& s) {
  // A character needs its draw, a camera with an inverse, pass 0, and a zero 32-bit word at offset
  // 504 of the draw header.
  return s.draw && s.cam && s.cam->has_inverse && s.pass == 0 && U32(s.draw->header + 504) == 0;
}

// Characters with bit 6 of the PRIM register set still count for placement and cylinders but are
// not casters.
bool ShadowCaster(const Stored& s) { return ShadowCharacter(s) && !(s.reg[kRegPrim] >> 6 & 1); }

// Every character adds its origin and makes its camera the result's, so the last one wins. The
// first character with a usable key light fixes only sign; the light's direction itself comes from
// the settings.
ShadowSetup SetupShadow(const std::vector<const Stored*>& batches, const ShadowSettings& set) {
  ShadowSetup o;
  std::vector<std::array<float, 3>> origins;
  bool sun = false;
  for (const Stored* s : batches) {
    if (!ShadowCharacter(*s)) continue;
    const uint8_t* h = s->draw->header;
    float model[16], m[16];
    // The model matrix sits at byte 32 of the header; after combining with the camera's inverse,
    // m[12..14] is taken as the character's origin.
    std::memcpy(model, h + 32, sizeof model);
    Mul4(model, s->cam->inverse, m);
    origins.push_back({m[12], m[13], m[14]});
    o.camera = s->cam.get();
    if (sun) continue;
    // The key light: the brightest of the three with a direction.
    int best = -1;
    float best_sum = 0.0f;
    for (int i = 0; i < 3; ++i) {
      // Each light's direction is stored by component: x at 128, y at 144, z at 160, 4 bytes apart
      // per light.
      const float d[3] = {F32(h + 128 + 4 * i), F32(h + 144 + 4 * i), F32(h + 160 + 4 * i)};
      // The negated test rejects zero-length and NaN directions alike.
      if (!(Dot3(d, d) > 1e-8f)) continue;
      // Brightness is the sum of the three floats at 192 + 16·i; since best_sum starts at 0, a
      // light must sum above zero, and on a tie the lower index wins.
      const float sum = F32(h + 192 + 16 * i) + F32(h + 196 + 16 * i) + F32(h + 200 + 16 * i);
      if (sum > best_sum) {
        best_sum = sum;
        best = i;
      }
    }
    if (best < 0) continue;
    const float d[3] = {F32(h + 128 + 4 * best), F32(h + 144 + 4 * best), F32(h + 160 + 4 * best)};
    float w[3];
    for (int j = 0; j < 3; ++j) w[j] = d[0] * m[j] + d[1] * m[4 + j] + d[2] * m[8 + j];
    const float len = std::sqrt(Dot3(w, w));
    if (!(len > 1e-6f) || !std::isfinite(len)) continue;
    sun = true;
    // Only whether the world direction points down (y below zero) is kept, as -1, else +1.
    o.sign = w[1] / len < 0.0f ? -1.0f : 1.0f;
  }
  o.characters = static_cast<int>(origins.size());
  // Without a sun or a camera, ok stays false, yet characters still reports the count.
  if (!sun || origins.empty() || !o.camera) return o;

  for (const auto& p : origins)
    for (int k = 0; k < 3; ++k) o.centre[k] += p[k];
  for (float& c : o.centre) c /= static_cast<float>(origins.size());
  float far = 0.0f;
  for (const auto& p : origins) {
    const float v[3] = {p[0] - o.centre[0], p[1] - o.centre[1], p[2] - o.centre[2]};
    far = std::max(far, std::sqrt(Dot3(v, v)));
  }
  // Origins (0,0,0) and (2,0,0) give centre (1,0,0) and far 1; with margin 30 the radius is 4.0. A
  // margin below 1 counts as 1.
  o.radius = far + static_cast<float>(std::max(set.margin, 1)) * 0.1f;

  // Only the angle is clamped. With 40° and 135°, L is about (-0.455, 0.766·sign, 0.455), a unit
  // vector.
  const float a = static_cast<float>(std::clamp(set.angle, 0, 85)) * kPi / 180.0f;
  const float z = static_cast<float>(set.azimuth) * kPi / 180.0f;
  o.L[0] = std::sin(a) * std::cos(z);
  o.L[1] = o.sign * std::cos(a);
  o.L[2] = std::sin(a) * std::sin(z);
  o.U[0] = o.U[1] = o.U[2] = 0.0f;
  // Above 0.95 (under about 18° from vertical) L is nearly parallel to world up, so world x is the
  // helper axis instead, keeping the cross product from vanishing.
  if (std::fabs(o.L[1]) > 0.95f)
    o.U[0] = 1.0f;
  else
    o.U[1] = 1.0f;
  Cross(o.U, o.L, o.X);
  const float xl = std::sqrt(Dot3(o.X, o.X));
  for (float& c : o.X) c /= xl;
  // L and X are unit and orthogonal, so Y needs no normalising.
  Cross(o.L, o.X, o.Y);

  const float r = o.radius, *c = o.centre;
  // The matrix maps a world point p to x = X·(p−c)/r, y = Y·(p−c)/r, z = L·(p−c)/(2r), so the
  // fitted sphere spans −1..1 across and −0.5..0.5 in depth.
  for (int i = 0; i < 3; ++i) {
    o.light[i * 4 + 0] = o.X[i] / r;
    o.light[i * 4 + 1] = o.Y[i] / r;
    o.light[i * 4 + 2] = o.L[i] / (2 * r);
    o.light[i * 4 + 3] = 0.0f;
  }
  o.light[12] = -Dot3(o.X, c) / r;
  o.light[13] = -Dot3(o.Y, c) / r;
  o.light[14] = -Dot3(o.L, c) / (2 * r);
  o.light[15] = 1.0f;

  for (const auto& p : origins) {
    // Origins within 0.001 in summed absolute difference of a kept one are duplicates; the first
    // 32 distinct ones are kept, in batch order.
    if (o.cylinders.size() >= kMaxCylinders) break;
    bool seen = false;
    for (const auto& q : o.cylinders)
      seen = seen || std::fabs(p[0] - q[0]) + std::fabs(p[1] - q[1]) + std::fabs(p[2] - q[2]) < 0.001f;
    if (!seen) o.cylinders.push_back(p);
  }
  o.ok = true;
  return o;
}

// Settings are read on every call, so changes apply on the next frame. Nothing is drawn when the
// programs are missing, the region is empty, setup fails or the map cannot be made.
void ShadowPass(Vulkan::CommandBuffer& cmd, const std::vector<const Stored*>& batches, const Region& region,
                const Vulkan::Image& native_depth, const Vulkan::Image& colour, const Vulkan::Image& depth,
                int shadows) {
  if (!ShadowReady() || region.height == 0) return;
  ShadowSettings set;
  set.angle = qvncfg::GetInt("renderer.shadow_angle");
  set.azimuth = qvncfg::GetInt("renderer.shadow_azimuth");
  set.margin = qvncfg::GetInt("debug.shadow_margin");
  const int bias = qvncfg::GetInt("debug.shadow_bias");
  const int radius = qvncfg::GetInt("debug.shadow_char_radius");
  const ShadowSetup s = SetupShadow(batches, set);
  if (!s.ok) return;
  if (g_calls++ % 600 == 0)
    Log("shadows: light (%.2f %.2f %.2f), %d characters, centre (%.2f %.2f %.2f) radius %.2f", s.L[0], s.L[1], s.L[2],
        s.characters, s.centre[0], s.centre[1], s.centre[2], s.radius);

  Vulkan::Device& dev = cmd.get_device();
  if (!g_map) {
    g_map = dev.create_image(Vulkan::ImageCreateInfo::render_target(kShadowMapSize, kShadowMapSize, VK_FORMAT_D32_SFLOAT));
    if (!g_map) return;
  }
  uint64_t vertices = 0;
  // Only casters are counted; GrowPositions clamps the total to its limit.
  for (const Stored* b : batches)
    if (ShadowCaster(*b)) vertices += qvnskin::ShadowVertices(*b->draw);
  GrowPositions(dev, vertices);
  ShadowMapTargets t;
  t.map = g_map.get();
  t.casters_program = g_casters;
  t.depth_program = g_depth;
  t.positions = g_positions.get();
  t.position_cap = g_position_cap;
  g_shadow_mode.on = true;
  std::memcpy(g_shadow_mode.state.light, s.light, sizeof s.light);
  RenderShadowMap(cmd, batches, s.light, t);
  g_shadow_mode.on = false;

  ShadowDispatch(cmd, s, region, native_depth, colour, depth, shadows, bias, radius);
}

void ShadowDispatch(Vulkan::CommandBuffer& cmd, const ShadowSetup& s, const Region& region,
                    const Vulkan::Image& native_depth, const Vulkan::Image& colour, const Vulkan::Image& depth,
                    int shadows, int bias, int radius) {
  if (!g_map || !g_shadow || !s.camera || region.height == 0) return;
  // Native pixels per GS pixel, from the heights: 1792 native rows over a 448-row region gives 4;
  // a native image no taller than the region gives 1.
  const uint32_t scale = std::max(1u, native_depth.get_height() / region.height);
  ShadowBlock b{};
  std::memcpy(b.inverse, s.camera->inverse, sizeof b.inverse);
  std::memcpy(b.light, s.light, sizeof b.light);
  std::memcpy(b.vp_scale, s.camera->viewport_scale, sizeof b.vp_scale);
  std::memcpy(b.vp_offset, s.camera->viewport_offset, sizeof b.vp_offset);
  // The origin moves left by one margin because the width includes a margin on each side.
  b.origin[0] = region.offset_x - static_cast<float>(region.margin);
  b.origin[1] = region.offset_y;
  b.inv_depth = 1.0f / region.depth_scale;
  // Percent to a factor, capped at 100: shadows 40 gives 0.4.
  b.strength = static_cast<float>(std::min(shadows, 100)) * 0.01f;
  b.width = static_cast<int32_t>(region.width + 2 * region.margin);
  b.height = static_cast<int32_t>(region.height);
  b.scale = static_cast<int32_t>(scale);
  b.map_size = kShadowMapSize;
  // Bias in units of 1e-5, at least 1: 20 gives 0.0002.
  b.bias = static_cast<float>(std::max(bias, 1)) * 1e-5f;
  b.cylinders = static_cast<int32_t>(s.cylinders.size());
  b.up[1] = s.sign;
  for (size_t i = 0; i < s.cylinders.size(); ++i) {
    for (int k = 0; k < 3; ++k) b.cyl[i][k] = s.cylinders[i][k];
    // All cylinders share one radius in hundredths, at least 0.01: 35 gives 0.35.
    b.cyl[i][3] = static_cast<float>(std::max(radius, 1)) * 0.01f;
  }

  // The composite pass (and the motion resolve) before this pass reads and writes.
  cmd.barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  cmd.set_program(g_shadow);
  cmd.set_texture(0, 0, native_depth, Vulkan::StockSampler::NearestClamp);
  cmd.set_texture(0, 1, *g_map, Vulkan::StockSampler::NearestClamp);
  cmd.set_storage_texture(0, 2, colour);
  void* block = cmd.allocate_constant_data(0, 3, sizeof b);
  // Without constant space the resources stay bound but nothing is dispatched.
  if (!block) return;
  std::memcpy(block, &b, sizeof b);
  cmd.set_storage_texture(0, 4, depth);
  // 8×8 groups, rounded up: a 640-wide region with 32-pixel margins at scale 2 is 1408 pixels, 176
  // groups.
  const uint32_t w = (region.width + 2 * region.margin) * scale, h = region.height * scale;
  cmd.dispatch((w + 7) / 8, (h + 7) / 8, 1);
  // Makes the pass's writes visible to later compute shaders and copies, such as a read-back.
  cmd.barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_COPY_BIT,
              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                  VK_ACCESS_2_TRANSFER_READ_BIT);
}

// Returns every global to its start, so the next ShadowReady rebuilds the programs even on the
// same device.
void ShadowResetForTest() {
  g_shadow_dev = nullptr;
  g_shadow = g_depth = g_casters = nullptr;
  g_map.reset();
  g_positions.reset();
  g_position_cap = 0;
  g_calls = 0;
  g_shadow_mode = ShadowMode{};
}

}  // namespace qvnnative

// The GPU redraw of stored native batches at the internal scale: colour, depth, motion
// and object id, per batch with the GS state of its snapshot.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "native/fx/fx.h"
#include "native/gpu.h"
#include "native/native.h"
#include "native/programs.h"
#include "native/shadow.h"
#include "native/skin/skin.h"
#include "native/store.h"

namespace qvnnative {

namespace {

// A shadow caster of this vblank: its matrix into the map and where its skinned positions
// start (kDrawnBySelf: skinned by its own vertex program; kNothing: nothing to draw).
struct ShadowCasterRec {
  // The caster's stored batch; its draw, camera and header are read when the caster is skinned and
  // drawn.
  const Stored* s;
  // Model, then camera inverse, then the light, combined by Mul4.
  float m[16];
  // A vertex index into the positions buffer (16 bytes a vertex), or one of the two markers below.
  uint32_t first;
};
// Both markers sit at the top of the uint32_t range, above any real first index, which the
// position cap keeps below them.
constexpr uint32_t kDrawnBySelf = ~0u, kNothing = ~0u - 1;
// Cleared and refilled by each RenderShadowMap call; its capacity carries over.
std::vector<ShadowCasterRec> g_shadow_casters;  // reused across vblanks
// The pre-skinned casters of one RenderShadowMap call, handed to SkinShadow as one array.
std::vector<qvnskin::ShadowCaster> g_shadow_skin;

// Takes n bits starting at bit lo, with n below 64; for example, Bits(0xABCD, 4, 8) is 0xBC.
uint32_t Bits(uint64_t v, int lo, int n) { return static_cast<uint32_t>((v >> lo) & ((uint64_t{1} << n) - 1)); }

// Each decoded texture's GPU image, uploaded once, by the texture's address. The entry
// keeps neither the texture nor its texels alive: once every holder (batches, the decode
// caches) let it go nothing can draw it again, and the entry goes at the next trim (or when
// a new texture takes the address first). `used` is the vblank (g_tex_vblank) of its last
// draw; a replaced texture (a newer decode took its place) goes as soon as no draw of the
// current vblank uses it.
struct TexImage {
  // Weak, so the map never keeps a texture alive; an expired pointer marks the entry dead.
  std::weak_ptr<const Tex> tex;
  Vulkan::ImageHandle image;
  // Four bytes a texel, counted into g_teximg_bytes while the entry stays in the map.
  uint64_t bytes = 0;
  // Set to g_tex_vblank on every lookup or upload; TrimTextures compares it with the vblank it is
  // trimming.
  uint64_t used = 0;
  // Set only by ReplaceTexImage; a later lookup of the same texture leaves it set.
  bool replaced = false;
};
// Keyed by raw address, so a new texture at a freed one's address can find the old entry;
// TexImageOf tells the two apart by the weak pointer.
std::unordered_map<const Tex*, TexImage> g_teximg;
uint64_t g_teximg_bytes = 0;  // texels of the images in the map
// Starts at 1, so no entry made by TexImageOf ever has used 0.
uint64_t g_tex_vblank = 1;    // vblanks trimmed so far, plus 1
uint64_t g_uploads = 0;       // images made since start
// The byte limit TrimTextures keeps to; tests may lower it.
uint64_t g_teximg_budget = kTexImageBytes;

// A 1x1 opaque white texture that stands in for missing or malformed ones. The static copy lives
// until exit, so its map entry never expires.
const std::shared_ptr<const Tex>& WhiteTex() {
  static const std::shared_ptr<const Tex> white = [] {
    auto t = std::make_shared<Tex>();
    t->width = t->height = 1;
    t->texels.assign(1, 0xFFFFFFFFu);
    return std::shared_ptr<const Tex>(std::move(t));
  }();
  return white;
}

Vulkan::Image* TexImageOf(Vulkan::Device& device, const std::shared_ptr<const Tex>& tex) {
  // A texture needs nonzero sides and at least width x height texels; otherwise the white one is
  // drawn.
  const bool usable = tex && tex->width && tex->height && tex->texels.size() >= size_t{tex->width} * tex->height;
  const std::shared_ptr<const Tex>& t = usable ? tex : WhiteTex();
  auto it = g_teximg.find(t.get());
  if (it != g_teximg.end()) {
    if (!it->second.tex.expired()) {
      // Marks the entry drawn this vblank, which guards it from this vblank's trim.
      it->second.used = g_tex_vblank;
      return it->second.image.get();
    }
    // The entry of a texture that went, whose address this one now has.
    g_teximg_bytes -= it->second.bytes;
    g_teximg.erase(it);
  }
  const Vulkan::ImageInitialData init{t->texels.data(), 0};
  Vulkan::ImageHandle img = device.create_image(
      Vulkan::ImageCreateInfo::immutable_2d_image(t->width, t->height, VK_FORMAT_R8G8B8A8_UNORM), &init);
  // On failure nothing enters the map and the caller skips the draw.
  if (!img) return nullptr;
  ++g_uploads;
  Vulkan::Image* raw = img.get();
  TexImage e;
  e.tex = t;
  e.image = std::move(img);
  // For example, a 256x256 texture counts 262144 bytes.
  e.bytes = uint64_t{t->width} * t->height * 4;
  e.used = g_tex_vblank;
  g_teximg_bytes += e.bytes;
  g_teximg.emplace(t.get(), std::move(e));
  return raw;
}

// The per-draw block, as the shaders read it (352 bytes).
struct DrawBlock {
  // The layout must match the shaders' block field for field: 64 + 80 + 112 + 64 + 32 bytes give
  // 352, which the assert below checks.
  float rows[16];
  float vp_scale[4], vp_offset[4], colour_scale[4], uv_offset[4], fog[4];
  float region[4];
  float depth[4];
  float fogcol[4];
  int32_t gs[4];
  float fix[4];
  int32_t wrap[4];
  int32_t clamp_region[4];
  float prev_rows[16];
  float motion[4];
  float object[4];
};
static_assert(sizeof(DrawBlock) == kDrawBlockSize);

void FillBlock(const Stored& s, const Region& r, uint32_t scale, DrawBlock& b) {
  // Zeroing first leaves unset lanes at 0, and prev_rows stays 0 when the batch has no previous
  // matrix.
  std::memset(&b, 0, sizeof b);
  const uint64_t prim = s.reg[kRegPrim], tex0 = s.reg[kRegTex0], test = s.reg[kRegTest], alpha = s.reg[kRegAlpha];
  const uint64_t clamp = s.reg[kRegClamp], fogcol = s.reg[kRegFogcol];
  std::memcpy(b.rows, s.batch.matrix, sizeof b.rows);
  std::memcpy(b.vp_scale, s.batch.viewport_scale, 16);
  std::memcpy(b.vp_offset, s.batch.viewport_offset, 16);
  std::memcpy(b.colour_scale, s.batch.colour_scale, 16);
  std::memcpy(b.uv_offset, s.batch.uv_offset, 16);
  std::memcpy(b.fog, s.batch.fog, 16);
  // The region's full width counts the margin on both sides; with width 640 and margin 32,
  // region[0] is offset_x - 32 and region[2] is 1/704. An empty region gives 0 rather than a
  // division by zero.
  const double full_w = double(r.width) + 2.0 * double(r.margin);
  b.region[0] = r.offset_x - static_cast<float>(r.margin);
  b.region[1] = r.offset_y;
  b.region[2] = full_w > 0 ? static_cast<float>(1.0 / full_w) : 0.0f;
  b.region[3] = r.height ? 1.0f / static_cast<float>(r.height) : 0.0f;
  b.depth[0] = r.depth_scale;
  // The fog colour's three low bytes go over as 0-255 floats.
  b.fogcol[0] = static_cast<float>(Bits(fogcol, 0, 8));
  b.fogcol[1] = static_cast<float>(Bits(fogcol, 8, 8));
  b.fogcol[2] = static_cast<float>(Bits(fogcol, 16, 8));
  // Packs TEX0 bits 35-36 into bits 0-1, TEX0 bit 34 into bit 2, and PRIM bits 4 and 5 into bits 3
  // and 4. SetPixelVariant reads bit 3 as textured.
  b.gs[0] = static_cast<int32_t>(Bits(tex0, 35, 2) | Bits(tex0, 34, 1) << 2 | Bits(prim, 4, 1) << 3 | Bits(prim, 5, 1) << 4);
  // TEST bit 0 lands in bit 0, which SetPixelVariant uses as the alpha test switch; TEST bits 1-3
  // and 12-13 follow it in bits 1-3 and 4-5.
  b.gs[1] = static_cast<int32_t>(Bits(test, 0, 1) | Bits(test, 1, 3) << 1 | Bits(test, 12, 2) << 4);
  b.gs[2] = static_cast<int32_t>(Bits(test, 4, 8));
  b.gs[3] = static_cast<int32_t>(Bits(alpha, 4, 2));
  b.fix[0] = static_cast<float>(Bits(alpha, 32, 8));
  b.wrap[0] = static_cast<int32_t>(Bits(clamp, 0, 2));
  b.wrap[1] = static_cast<int32_t>(Bits(clamp, 2, 2));
  // TEX1 bit 5: when set, a textured draw takes the bilinear texture mode in SetPixelVariant.
  b.wrap[2] = static_cast<int32_t>(Bits(s.reg[kRegTex1], 5, 1));
  // Four 10-bit CLAMP fields, at bits 4, 14, 24 and 34.
  b.clamp_region[0] = static_cast<int32_t>(Bits(clamp, 4, 10));
  b.clamp_region[1] = static_cast<int32_t>(Bits(clamp, 14, 10));
  b.clamp_region[2] = static_cast<int32_t>(Bits(clamp, 24, 10));
  b.clamp_region[3] = static_cast<int32_t>(Bits(clamp, 34, 10));
  if (s.has_prev) std::memcpy(b.prev_rows, s.prev_matrix, sizeof b.prev_rows);
  // The viewport scale in target pixels; with internal scale 2 and a viewport scale of 320,
  // motion[0] is 640.
  b.motion[0] = static_cast<float>(scale) * s.batch.viewport_scale[0];
  b.motion[1] = static_cast<float>(scale) * s.batch.viewport_scale[1];
  b.motion[2] = s.has_prev ? 1.0f : 0.0f;
  b.motion[3] = static_cast<float>(s.pass);
  // Maps the object id onto the R16_UNORM id target, where id 65535 becomes 1.0.
  b.object[0] = static_cast<float>(s.obj) / 65535.0f;
}

// When off, RenderGpu sets no specialisation constants, and the program reads texture mode and
// alpha test from the draw block.
bool g_pixel_variants = true;  // draws use programs specialised for their state

// The program variant of a draw whose block is b: its texture mode and alpha test.
void SetPixelVariant(Vulkan::CommandBuffer& cmd, const DrawBlock& b) {
  const bool textured = (b.gs[0] & 8) != 0;
  // Untextured gives 0; textured gives 2 when TEX1 bit 5 is set, else 1.
  cmd.set_specialization_constant(0, !textured ? 0u : b.wrap[2] ? 2u : 1u);
  cmd.set_specialization_constant(1, static_cast<uint32_t>(b.gs[1] & 1));
}

// to_read false moves each made target out of UNDEFINED into attachment layout, dropping old
// contents that the render pass clears anyway. to_read true makes the attachment writes visible to
// fragment, compute and transfer reads. Motion and id are skipped when not made; depth is always
// expected.
void ToLayout(Vulkan::CommandBuffer& cmd, const GpuTarget& t, bool to_read) {
  const VkPipelineStageFlags2 att = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
  const VkPipelineStageFlags2 tests = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
  const VkPipelineStageFlags2 readers = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT |
                                        VK_PIPELINE_STAGE_2_TRANSFER_BIT;
  const VkAccessFlags2 read = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_TRANSFER_READ_BIT;
  for (const Vulkan::Image* img : {t.colour.get(), t.motion.get(), t.id.get()}) {
    if (!img) continue;
    if (to_read)
      cmd.image_barrier(*img, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, att,
                        VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, readers, read);
    else
      cmd.image_barrier(*img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_NONE,
                        0, att, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT);
  }
  if (to_read)
    cmd.image_barrier(*t.depth, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, tests,
                      VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, readers, read);
  else
    cmd.image_barrier(*t.depth, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_NONE,
                      0, tests, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT);
}

// The vertex inputs of strip batches (GpuNativeVertex).
void SetStripInputs(Vulkan::CommandBuffer& cmd) {
  // The GpuNativeVertex layout: two vec4s at 0 and 16, a float at 32 and a vec3 at 36. The stride
  // comes from set_vertex_binding.
  cmd.set_vertex_attrib(0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0);
  cmd.set_vertex_attrib(1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16);
  cmd.set_vertex_attrib(2, 0, VK_FORMAT_R32_SFLOAT, 32);
  cmd.set_vertex_attrib(3, 0, VK_FORMAT_R32G32B32_SFLOAT, 36);
}

// Puts a depth cut into the depth target: the target pixels over the GS pixels whose depth
// the GS changed take the GS's, whatever they held. False when it could not be drawn
// (logged once).
bool DrawCut(Vulkan::CommandBuffer& cmd, const qvnfx::DepthCut& cut, const Region& r, uint32_t scale,
             const GpuTarget& t) {
  // Rejects an empty cut, or one whose depths hold fewer than w x h values.
  if (!cut.w || !cut.h || cut.depth.size() < size_t{cut.w} * cut.h) return false;
  // GS pixels to target pixels: x moves past the side margin, then both axes are scaled and
  // clipped to the target. With margin 16, cut.x 100, cut.w 50 and scale 2, the box spans x 232 to
  // 332.
  const uint64_t x0 = uint64_t{r.margin + cut.x} * scale, y0 = uint64_t{cut.y} * scale;
  const uint64_t x1 = std::min<uint64_t>(x0 + uint64_t{cut.w} * scale, t.width);
  const uint64_t y1 = std::min<uint64_t>(y0 + uint64_t{cut.h} * scale, t.height);
  if (x0 >= x1 || y0 >= y1) return false;
  // Shared by every call, so only the first failure of the run is logged.
  static bool logged = false;
  Vulkan::Program* prog = CutProgram(cmd.get_device());
  const size_t bytes = cut.depth.size() * sizeof(float);
  // The depths go into storage memory at set 0, binding 0, taken from the command buffer for this
  // draw.
  void* data = prog ? cmd.allocate_storage_data(0, 0, bytes) : nullptr;
  if (!data) {
    if (!logged) Log("vsync %u: a depth cut could not be drawn (its %s); batches after it keep the depth of those before",
                     LastVsync(), prog ? "buffer" : "program");
    logged = true;
    return false;
  }
  std::memcpy(data, cut.depth.data(), bytes);
  cmd.set_program(prog);
  // Depth always passes and is written, so the cut overwrites whatever the earlier batches left.
  // All three colour masks are 0, so only depth changes.
  cmd.set_blend_state(0, Vulkan::BlendState{});
  cmd.set_depth_test(true, true);
  cmd.set_depth_compare(VK_COMPARE_OP_ALWAYS);
  for (uint32_t i = 0; i < 3; ++i) cmd.set_color_write_mask(i, 0);
  cmd.set_scissor({{static_cast<int32_t>(x0), static_cast<int32_t>(y0)},
                   {static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)}});
  cmd.set_primitive_topology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  // Six 32-bit words, the 24 bytes of kCutPushSize, in the order the cut shader reads them.
  const uint32_t push[6] = {cut.x, cut.y, cut.w, cut.h, scale, r.margin};
  cmd.push_constants(push, 0, sizeof push);
  cmd.draw(3);
  return true;
}

// Sizes already logged as impossible (once each).
bool FirstFailure(uint64_t w, uint64_t h) {
  // Holds at most 64 sizes; once it is full, a new size is not recorded and logs on each of its
  // failures.
  static std::vector<std::pair<uint64_t, uint64_t>> seen;
  for (const auto& s : seen)
    if (s.first == w && s.second == h) return false;
  if (seen.size() < 64) seen.emplace_back(w, h);
  return true;
}

}  // namespace

Region MakeRegion(const Stored& s) {
  // The target region from the snapshot's FRAME, ZBUF, SCISSOR and XYOFFSET registers.
  return MakeRegion(s.reg[kRegFrame], s.reg[kRegZbuf], s.reg[kRegScissor], s.reg[kRegXyoffset]);
}

bool TargetSizeOk(const Vulkan::Device& device, uint64_t w, uint64_t h) {
  const uint64_t max = device.get_gpu_properties().limits.maxImageDimension2D;
  // A zero side, or one beyond the device's 2D image limit, fails the size.
  if (w != 0 && h != 0 && w <= max && h <= max) return true;
  if (FirstFailure(w, h))
    Log("vsync %u: a %llux%llu target is beyond the device's %llu; the GS picture is shown", LastVsync(),
        static_cast<unsigned long long>(w), static_cast<unsigned long long>(h), static_cast<unsigned long long>(max));
  return false;
}

bool DeviceSupportsRedraw(const Vulkan::Device& device) {
  // Every check runs even after one fails, so each missing feature or format is logged.
  bool ok = true;
  if (!device.get_enabled_features().independentBlend) {
    Log("the device lacks independentBlend (per-target blend and write masks)");
    ok = false;
  }
  if (!device.get_enabled_features().shaderStorageImageExtendedFormats) {
    Log("the device lacks shaderStorageImageExtendedFormats (RG16F motion vectors)");
    ok = false;
  }
  struct Need {
    VkFormat format;
    VkFormatFeatureFlags features;
    const char* what;
  } const needs[] = {
      {VK_FORMAT_R8G8B8A8_UNORM,
       VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT | VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT |
           VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT,
       "RGBA8 blendable, storage and sampled"},
      {VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT,
       "RG16F attachment"},
      {VK_FORMAT_R16_UNORM, VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT,
       "R16 attachment"},
      {VK_FORMAT_D32_SFLOAT, VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT,
       "D32F depth attachment, sampled"},
      {VK_FORMAT_R32_UINT, VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT, "R32UI storage"},
      {VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT, "RG16F storage (motion vectors)"},
  };
  for (const Need& n : needs) {
    // All of a format's listed feature bits must be present. RG16F appears twice, so the
    // attachment and storage needs are logged apart.
    if ((device.get_format_features(n.format) & n.features) != n.features) {
      Log("the device lacks %s images", n.what);
      ok = false;
    }
  }
  return ok;
}

GpuTarget RenderGpu(Vulkan::CommandBuffer& cmd, const std::vector<const Stored*>& batches, const Region& region,
                    int scale_in, uint32_t* unblendable, uint32_t outputs) {
  Vulkan::Device& device = cmd.get_device();
  // The internal scale is clamped to 1-8 before any size is derived from it.
  const uint32_t scale = static_cast<uint32_t>(std::clamp(scale_in, 1, 8));
  // Zeroed first, so the early returns report no unblendable draws.
  if (unblendable) *unblendable = 0;
  GpuTarget t;
  const uint64_t w64 = TargetWidth(region, scale), h64 = TargetHeight(region, scale);
  // An empty target tells the caller to show the GS picture.
  if (!TargetSizeOk(device, w64, h64)) return t;
  const uint32_t w = static_cast<uint32_t>(w64), h = static_cast<uint32_t>(h64);
  t.width = w;
  t.height = h;
  t.colour = device.create_image(Vulkan::ImageCreateInfo::render_target(w, h, VK_FORMAT_R8G8B8A8_UNORM));
  t.depth = device.create_image(Vulkan::ImageCreateInfo::render_target(w, h, VK_FORMAT_D32_SFLOAT));
  const bool want_motion = (outputs & kRedrawMotion) != 0, want_id = (outputs & kRedrawId) != 0;
  if (want_motion) t.motion = device.create_image(Vulkan::ImageCreateInfo::render_target(w, h, VK_FORMAT_R16G16_SFLOAT));
  if (want_id) t.id = device.create_image(Vulkan::ImageCreateInfo::render_target(w, h, VK_FORMAT_R16_UNORM));
  // A failed image yields an empty target, and the failure is logged once per size.
  if (!t || (want_motion && !t.motion) || (want_id && !t.id)) {
    if (FirstFailure(w64, h64)) Log("vsync %u: the %ux%u redraw targets could not be made", LastVsync(), w, h);
    return GpuTarget{};
  }
  ToLayout(cmd, t, false);

  // One storage buffer (a block per batch; see native_draw.glsl) and one vertex buffer for the call.
  const VkDeviceSize align = std::max<VkDeviceSize>(16, device.get_gpu_properties().limits.minStorageBufferOffsetAlignment);
  // Each block slot is 352 bytes rounded up to the storage offset alignment, at least 16: 352 when
  // the alignment is 16, 512 when it is 256.
  const VkDeviceSize stride = (kDrawBlockSize + align - 1) / align * align;
  uint64_t vbytes = 0;
  for (const Stored* s : batches)
    if (!s->draw) vbytes += uint64_t{s->verts.size()} * sizeof(GpuNativeVertex);
  Vulkan::BufferCreateInfo ui;
  ui.domain = StreamDomain(device, true);
  // Slot i belongs to batch i, even when that batch is skipped; one slot is kept for an empty
  // list.
  ui.size = stride * std::max<size_t>(batches.size(), 1);
  ui.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  Vulkan::BufferHandle ubo = device.create_buffer(ui);
  Vulkan::BufferHandle vbo;
  if (vbytes) {
    Vulkan::BufferCreateInfo vi;
    vi.domain = StreamDomain(device, true);
    vi.size = vbytes;
    vi.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    vbo = device.create_buffer(vi);
  }
  auto* umap = ubo ? static_cast<uint8_t*>(device.map_host_buffer(*ubo, Vulkan::MEMORY_ACCESS_WRITE_BIT)) : nullptr;
  auto* vmap = vbo ? static_cast<uint8_t*>(device.map_host_buffer(*vbo, Vulkan::MEMORY_ACCESS_WRITE_BIT)) : nullptr;
  // The vertex buffer must map only when some strip batch has vertices.
  const bool mapped = umap && (vbytes == 0 || vmap);

  Vulkan::RenderPassInfo rp;
  rp.color_attachments[0] = t.colour.get();
  // Outputs 1 (motion) and 2 (id) left out are written nowhere.
  rp.color_attachments[1] = t.motion.get();
  rp.color_attachments[2] = t.id.get();
  // An id target needs three attachments even without motion, and slot 1 then stays null.
  rp.num_color_attachments = want_id ? 3 : want_motion ? 2 : 1;
  rp.depth_stencil = t.depth.get();
  // Only the targets actually made are cleared and stored; depth is always cleared and stored.
  rp.clear_attachments = rp.store_attachments = 1u | (want_motion ? 2u : 0u) | (want_id ? 4u : 0u);
  rp.op_flags = Vulkan::RENDER_PASS_OP_CLEAR_DEPTH_STENCIL_BIT | Vulkan::RENDER_PASS_OP_STORE_DEPTH_STENCIL_BIT;
  cmd.begin_render_pass(rp);
  cmd.set_opaque_state();
  cmd.set_program(qvnnative::DrawProgram());
  cmd.set_cull_mode(VK_CULL_MODE_NONE);
  cmd.set_primitive_topology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
  SetStripInputs(cmd);
  // With variants on, ids 0-3 are specialised; with them off, none are.
  cmd.set_specialization_constant_mask(g_pixel_variants ? kPixelSpecMask | 1u << kLightSpecId | 1u << kOutputSpecId : 0);
  cmd.set_specialization_constant(kOutputSpecId, outputs & kRedrawAll);
  // True once a skinned draw or a depth cut has changed the bound program or vertex inputs. The
  // next strip batch then sets its inputs again.
  bool after_skin = false;
  qvnskin::Begin();
  uint32_t unblendable_count = 0;
  // With no mapping or no program, nothing is drawn, but the render pass still runs, so the
  // returned targets hold cleared contents.
  if (!mapped || !qvnnative::DrawProgram()) {
    Log("vsync %u: a per-pass buffer could not be mapped; native draws skipped", LastVsync());
  } else {
    const ShadowState* shadow = Shadow();
    // Outside shadow mode, DepthCutsReady is called once, before any draw, if any batch carries a
    // depth cut.
    for (const Stored* s : batches) {
      if (s->cut && !shadow) {
        qvnfx::DepthCutsReady();
        break;
      }
    }
    VkDeviceSize voff = 0;
    const Vulkan::Image* last_tex = nullptr;
    DrawBlock block;
    for (size_t i = 0; i < batches.size(); ++i) {
      const Stored& s = *batches[i];
      // A batch's cut goes in before the batch itself; cuts are ignored in shadow mode.
      if (s.cut && !shadow && DrawCut(cmd, *s.cut, region, scale, t)) {
        after_skin = true;  // the batch sets its program, inputs and texture again
        last_tex = nullptr;
      }
      const uint64_t prim = s.reg[kRegPrim];
      // PRIM bit 6: only such batches are considered for blending.
      const bool abe = Bits(prim, 6, 1) != 0;
      uint32_t count = 0;
      bool indexed = false;
      if (shadow) {
        // Shadow mode: the characters' opaque first passes into the shadow map.
        if (!ShadowCaster(s)) continue;
        float model[16], m[16];
        // The model matrix is read from the draw's header at offset 32 and then taken through the
        // camera inverse and the light.
        std::memcpy(model, s.draw->header + 32, sizeof model);
        Mul4(model, s.cam->inverse, m);
        Mul4(m, shadow->light, m);
        // The same viewport numbers RenderShadowMap uses for its map.
        const float vs[4] = {region.width / 2.0f, region.height / 2.0f, 8220836.0f, 0.0f};
        const float vo[4] = {region.width / 2.0f, region.height / 2.0f, 8388608.0f, 0.0f};
        count = qvnskin::BindShadow(cmd, *s.draw, m, vs, vo);
        after_skin = true;
        if (!count) continue;
        indexed = true;
        // The block starts from the batch's state, and the light-space matrix and viewport then
        // overwrite it; the FillBlock below is skipped in shadow mode so these survive.
        FillBlock(s, region, scale, block);
        std::memcpy(block.rows, m, sizeof block.rows);
        std::memcpy(block.vp_scale, vs, sizeof vs);
        std::memcpy(block.vp_offset, vo, sizeof vo);
      } else if (s.draw) {
        count = qvnskin::Bind(cmd, *s.draw, s.pass);
        after_skin = true;
        if (!count) continue;
        indexed = true;
      } else {
        // An empty strip batch draws nothing and leaves its block slot unused.
        if (s.verts.empty()) continue;
        const size_t bytes = s.verts.size() * sizeof(GpuNativeVertex);
        // Strip vertices are packed back to back; voff moves only for batches that reach this
        // point, so the total stays within vbytes.
        std::memcpy(vmap + voff, s.verts.data(), bytes);
        if (after_skin) {
          SetStripInputs(cmd);  // a skinned draw set its own vertex inputs
          after_skin = false;
        }
        cmd.set_program(qvnnative::DrawProgram());
        cmd.set_vertex_binding(0, *vbo, voff, sizeof(GpuNativeVertex));
        // A batch marked as a list draws triangles from every three vertices; otherwise it draws a
        // strip.
        cmd.set_primitive_topology(s.list ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
        voff += bytes;
        count = static_cast<uint32_t>(s.verts.size());
      }
      if (!shadow) FillBlock(s, region, scale, block);

      // Blend on the colour target only; motion and id are replaced or kept.
      Vulkan::BlendState blend;
      bool blended = false;
      // Blending applies only to enabled batches outside shadow mode. A GS blend that BlendOf
      // cannot express is counted and drawn unblended.
      if (abe && !shadow) {
        const GsBlend g = BlendOf(s.reg[kRegAlpha]);
        if (g.expressible) {
          blend = g.state;
          blended = true;
        } else {
          ++unblendable_count;
        }
      }
      cmd.set_blend_state(0, blend);
      const uint64_t zbuf = s.reg[kRegZbuf];
      // ZBUF bit 32 turns depth writes off; shadow casters always write. Their GREATER_OR_EQUAL
      // compare matches RenderShadowMap's.
      cmd.set_depth_test(true, shadow ? true : !Bits(zbuf, 32, 1));
      cmd.set_depth_compare(shadow ? VK_COMPARE_OP_GREATER_OR_EQUAL : DepthCompareOf(s.reg[kRegTest]));
      // A colour channel is written unless all 8 bits of its FBMSK byte are masked, and alpha is
      // always written. With an FBMSK of 0x00FF0000, for example, red, green and alpha are written
      // but blue is not.
      const uint32_t fbmsk = Bits(s.reg[kRegFrame], 32, 32);
      uint32_t mask0 = VK_COLOR_COMPONENT_A_BIT;
      if ((fbmsk & 0xFF) != 0xFF) mask0 |= VK_COLOR_COMPONENT_R_BIT;
      if ((fbmsk & 0xFF00) != 0xFF00) mask0 |= VK_COLOR_COMPONENT_G_BIT;
      if ((fbmsk & 0xFF0000) != 0xFF0000) mask0 |= VK_COLOR_COMPONENT_B_BIT;
      // Motion and id are written only by an unblended draw that writes some colour. A blended or
      // fully masked draw leaves the motion and id of what lies under it.
      const bool extra = (mask0 & 7) != 0 && !blended;
      cmd.set_color_write_mask(0, mask0);
      cmd.set_color_write_mask(1, extra ? VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT : 0);
      cmd.set_color_write_mask(2, extra ? VK_COLOR_COMPONENT_R_BIT : 0);

      Vulkan::Image* tex = TexImageOf(device, s.tex);
      // A texture that could not be uploaded skips the draw; its vertices have already been
      // consumed.
      if (!tex) continue;
      // The same image as the previous draw is not bound again; a cut or skinned draw clears
      // last_tex to force a rebind.
      if (tex != last_tex) {
        cmd.set_texture(0, 1, *tex, Vulkan::StockSampler::NearestClamp);
        last_tex = tex;
      }
      cmd.set_scissor(shadow ? VkRect2D{{0, 0}, {region.width, region.height}} : ScissorOf(s.reg[kRegScissor], region, scale));
      SetPixelVariant(cmd, block);
      // The block is written into slot i of the mapped buffer and bound at that offset, with the
      // block's size as its range.
      std::memcpy(umap + stride * i, &block, sizeof block);
      cmd.set_storage_buffer(0, 0, *ubo, stride * i, kDrawBlockSize);
      if (indexed)
        cmd.draw_indexed(count);
      else
        cmd.draw(count);
    }
  }
  cmd.end_render_pass();
  // Reset so that later work on this command buffer does not inherit the redraw's specialisation.
  cmd.set_specialization_constant_mask(0);
  ToLayout(cmd, t, true);
  if (umap) device.unmap_host_buffer(*ubo, Vulkan::MEMORY_ACCESS_WRITE_BIT);
  if (vmap) device.unmap_host_buffer(*vbo, Vulkan::MEMORY_ACCESS_WRITE_BIT);
  // Set only here, after the loop, so the count covers every batch that was drawn.
  if (unblendable) *unblendable = unblendable_count;
  return t;
}

uint32_t RenderShadowMap(Vulkan::CommandBuffer& cmd, const std::vector<const Stored*>& batches, const float* light,
                         const ShadowMapTargets& t) {
  const VkPipelineStageFlags2 tests = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
  const Vulkan::Image& map = *t.map;
  // The map as a region: square, no offset, 24-bit depth.
  Region r;
  r.width = r.height = map.get_width();
  r.depth_scale = 5.9604645e-8f;
  const float half = static_cast<float>(r.width) / 2.0f;
  const float vs[4] = {half, half, 8220836.0f, 0.0f}, vo[4] = {half, half, 8388608.0f, 0.0f};

  // The casters: their matrices, and whether their vertices fit the positions buffer.
  qvnskin::Begin();
  // Each caster gets a run of positions buffer vertices if its count fits after the earlier ones.
  // Each caster is checked on its own: with a cap of 1200 and casters of 1000, 500 and 200
  // vertices, the second draws itself while the third starts at 1000.
  std::vector<ShadowCasterRec>& casters = g_shadow_casters;
  casters.clear();
  uint64_t used = 0;
  for (const Stored* s : batches) {
    if (!ShadowCaster(*s)) continue;
    const uint32_t n = qvnskin::ShadowVertices(*s->draw);
    if (!n) continue;
    ShadowCasterRec c;
    c.s = s;
    float model[16];
    std::memcpy(model, s->draw->header + 32, sizeof model);
    Mul4(model, s->cam->inverse, c.m);
    Mul4(c.m, light, c.m);
    c.first = kDrawnBySelf;
    if (t.positions && used + n <= t.position_cap) {
      c.first = static_cast<uint32_t>(used);
      used += n;
    }
    casters.push_back(c);
  }

  // Skinning ahead of the draw (the previous vblank's map drawing read the positions).
  if (used) {
    std::vector<qvnskin::ShadowCaster>& skin = g_shadow_skin;
    skin.clear();
    for (const ShadowCasterRec& c : casters)
      if (c.first != kDrawnBySelf) skin.push_back({c.s->draw.get(), c.m, c.first});
    // An execution-only barrier: the vertex reads of the last map drawing finish before skinning
    // overwrites the positions.
    cmd.barrier(VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT, 0, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, 0);
    // If skinning fails, every pre-skinned caster is dropped; casters that skin themselves still
    // draw.
    if (!qvnskin::SkinShadow(cmd, skin.data(), skin.size(), vs, vo, r.width, r.depth_scale, *t.positions))
      for (ShadowCasterRec& c : casters)
        if (c.first != kDrawnBySelf) c.first = kNothing;
    // Makes the skinned positions visible as vertex input to the draws below.
    cmd.barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT, VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT);
  }

  // The previous vblank's shadow pass read the map; its contents are not needed.
  cmd.image_barrier(map, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                    VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, 0, tests,
                    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT);
  Vulkan::RenderPassInfo rp;
  rp.depth_stencil = &map;
  rp.op_flags = Vulkan::RENDER_PASS_OP_CLEAR_DEPTH_STENCIL_BIT | Vulkan::RENDER_PASS_OP_STORE_DEPTH_STENCIL_BIT;
  cmd.begin_render_pass(rp);
  cmd.set_opaque_state();
  cmd.set_cull_mode(VK_CULL_MODE_NONE);
  cmd.set_depth_test(true, true);
  cmd.set_depth_compare(VK_COMPARE_OP_GREATER_OR_EQUAL);
  cmd.set_scissor({{0, 0}, {r.width, r.height}});
  uint32_t drawn = 0;
  DrawBlock block;
  // Skips dropped casters and any caster whose program, indices or block memory is missing. Only
  // casters actually drawn are counted in the return value.
  for (const ShadowCasterRec& c : casters) {
    if (c.first == kNothing) continue;
    uint32_t count = 0;
    if (c.first != kDrawnBySelf) {
      // Skinned already: the positions pass straight through.
      if (!t.casters_program) continue;
      count = qvnskin::BindShadowIndices(cmd, *c.s->draw);
      if (!count) continue;
      cmd.set_program(t.casters_program);
      // Pre-skinned casters read their run of vec4 positions from vertex first, at 16 bytes each.
      cmd.set_vertex_binding(0, *t.positions, uint64_t{16} * c.first, 16);
      cmd.set_vertex_attrib(0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0);
    } else {
      // Skinned by the draw's own vertex program.
      if (!t.depth_program) continue;
      count = qvnskin::BindShadow(cmd, *c.s->draw, c.m, vs, vo);
      if (!count) continue;
      cmd.set_program(t.depth_program);
      // Scale 1, because the map is drawn at its own size; motion[3] is zeroed below.
      FillBlock(*c.s, r, 1, block);
      std::memcpy(block.rows, c.m, sizeof block.rows);
      std::memcpy(block.vp_scale, vs, sizeof vs);
      std::memcpy(block.vp_offset, vo, sizeof vo);
      block.motion[3] = 0.0f;
      void* p = cmd.allocate_storage_data(0, 0, kDrawBlockSize);
      if (!p) continue;
      std::memcpy(p, &block, sizeof block);
    }
    cmd.draw_indexed(count);
    ++drawn;
  }
  cmd.end_render_pass();
  // Readies the map for sampling by compute shaders after the pass.
  cmd.image_barrier(map, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, tests,
                    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                    VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  return drawn;
}

void TrimTextures() {
  // Entries looked up since the last trim carry the value held in now; lookups after this trim
  // carry the next value.
  const uint64_t now = g_tex_vblank++;
  auto drop = [](std::unordered_map<const Tex*, TexImage>::iterator it) {
    g_teximg_bytes -= it->second.bytes;
    return g_teximg.erase(it);
  };
  // Textures that went (nothing can draw them again) and replaced ones that no draw of
  // this vblank used.
  for (auto it = g_teximg.begin(); it != g_teximg.end();) {
    const TexImage& e = it->second;
    if (e.tex.expired() || (e.replaced && e.used != now))
      it = drop(it);
    else
      ++it;
  }
  // Nothing more is dropped while both the entry count and the bytes are within limits.
  if (g_teximg.size() <= kTexImageMax && g_teximg_bytes <= g_teximg_budget) return;
  // Still too many or too large: the least recently drawn go, never one this vblank drew
  // (a later draw of theirs uploads them again).
  std::vector<std::pair<uint64_t, const Tex*>> old;
  // Only entries not drawn this vblank are candidates. Sorted by used, then by address, the oldest
  // go first until both limits hold. For example, with entries used at 3, 5 and 7 and now equal to
  // 7, the entry at 3 goes first, then the one at 5; the entry at 7 stays even when the map
  // remains over the limits.
  for (const auto& [key, e] : g_teximg)
    if (e.used != now) old.emplace_back(e.used, key);
  std::sort(old.begin(), old.end());
  for (const auto& [used, key] : old) {
    if (g_teximg.size() <= kTexImageMax && g_teximg_bytes <= g_teximg_budget) break;
    drop(g_teximg.find(key));
  }
}

// Only marks the entry, so draws of the current vblank keep it and the next trim can drop it. An
// address with no entry is ignored.
void ReplaceTexImage(const Tex* tex) {
  auto it = g_teximg.find(tex);
  if (it != g_teximg.end()) it->second.replaced = true;
}

void SetPixelVariantsForTest(bool on) { g_pixel_variants = on; }

uint64_t TexUploads() { return g_uploads; }
uint64_t TexImageBytes() { return g_teximg_bytes; }
// Zero restores the default budget.
void SetTexImageBudgetForTest(uint64_t bytes) { g_teximg_budget = bytes ? bytes : kTexImageBytes; }

size_t TexImageCount() { return g_teximg.size(); }

// Drops every entry and resets the bytes and the budget; g_uploads and g_tex_vblank keep their
// values.
void DropTexImagesForTest() {
  g_teximg.clear();
  g_teximg_bytes = 0;
  g_teximg_budget = kTexImageBytes;
}

}  // namespace qvnnative

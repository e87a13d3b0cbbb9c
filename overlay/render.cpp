// The overlay renderer: one program, the font image, the id -> image registry and the
// recording of ImGui's draw data with our Vulkan layer.
#include "overlay/render.h"

#include <imgui/imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "platform/vk/vulkan.h"
#include "shaders/qvn_spv.h"

namespace qvnmenu {

namespace {

// The device that the program and every image here belong to; RenderInit drops the images when it
// changes.
Vulkan::Device* g_dev = nullptr;
Vulkan::Program* g_prog = nullptr;
Vulkan::ImageHandle g_font;
std::unordered_map<uint64_t, Vulkan::ImageHandle> g_tex;
// Ids 0 and 1 are taken by "none" and the font atlas, so new ids start at 2; each new id is taken
// by incrementing this counter and is never handed out again.
uint64_t g_next_tex = 2;
uint64_t g_bound = 1;  // the id bound last, kept across recordings
// Test switch read by RenderDraw; g_logged_blocks keeps the failure message to one line per
// process.
bool g_fail_blocks = false;
bool g_logged_blocks = false;

// The format attribute lets the compiler check the arguments against the format string; vsnprintf
// below cuts messages longer than 1023 characters.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::fprintf(stderr, "[qvn-gpu] menu: %s\n", buf);
}

// The handle may be null when creation fails; RenderTexture stores it as it is, and Resolve then
// falls back to the font image.
Vulkan::ImageHandle CreateImage(const void* rgba, uint32_t width, uint32_t height) {
  Vulkan::ImageCreateInfo info =
      Vulkan::ImageCreateInfo::immutable_2d_image(width, height, VK_FORMAT_R8G8B8A8_UNORM);
  Vulkan::ImageInitialData init{rgba, 0};
  return g_dev->create_image(info, &init);
}

enum class Blend { Normal, Add, Premultiplied };

// Factors go as source colour, source alpha, destination colour, destination alpha. Normal builds
// premultiplied alpha in the target: a source of colour 1.0 and alpha 0.5 over a cleared target
// leaves colour 0.5 and alpha 0.5.
void SetBlend(Vulkan::CommandBuffer& cmd, Blend mode) {
  if (mode == Blend::Add)
    cmd.set_blend_factors(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE,
                          VK_BLEND_FACTOR_ONE);
  else if (mode == Blend::Premultiplied)
    cmd.set_blend_factors(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                          VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
  else
    cmd.set_blend_factors(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE,
                          VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
}

// The image for a texture id and the id it counts as: registered ids above 1 use their
// own image (the font image when theirs could not be made), every other id the font.
const Vulkan::Image& Resolve(uint64_t id, uint64_t* resolved) {
  // Ids 0 and 1 and unknown ids all resolve to 1, so RenderDraw sees them as one binding and does
  // not rebind between them.
  if (id > 1) {
    auto it = g_tex.find(id);
    if (it != g_tex.end()) {
      *resolved = id;
      return it->second ? *it->second : *g_font;
    }
  }
  *resolved = 1;
  return *g_font;
}

}  // namespace

// g_next_tex is not reset, so ids spent on the old device are never reused.
bool RenderInit(Vulkan::Device* device) {
  if (device != g_dev) {  // images of another device are of no use (ids stay spent)
    g_font = nullptr;
    g_tex.clear();
  }
  g_dev = device;
  // Cleared before the null check, so a failed init leaves RenderDraw and RenderLayer returning
  // early instead of using an old device's program.
  g_prog = nullptr;
  if (!device) return false;
  Vulkan::ResourceLayout vl;
  vl.input_mask = 0x7;  // position, texture coordinate, colour
  // Four floats: the scale and offset that RenderDraw pushes.
  vl.push_constant_size = 16;
  Vulkan::ResourceLayout fl;
  fl.output_mask = 1;
  // One sampled image at set 0, binding 0, which is what set_texture(0, 0, ...) fills.
  fl.sets[0].sampled_image_mask = 1;
  fl.sets[0].array_size[0] = 1;
  Vulkan::Shader* vert = device->request_shader(kSpv_menu_vert, kSpv_menu_vert_size, &vl);
  Vulkan::Shader* frag = device->request_shader(kSpv_menu_frag, kSpv_menu_frag_size, &fl);
  if (vert && frag) g_prog = device->request_program(vert, frag);
  return g_prog != nullptr;
}

// Without an ImGui context nothing changes. Otherwise the old font image is dropped first, so with
// no device or an empty atlas g_font stays null and nothing is drawn until the next call succeeds;
// the atlas id is set to 1 either way.
void RenderFonts() {
  if (!ImGui::GetCurrentContext()) return;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  atlas->GetTexDataAsRGBA32(&px, &w, &h);
  g_font = nullptr;
  if (g_dev && px && w > 0 && h > 0) g_font = CreateImage(px, uint32_t(w), uint32_t(h));
  atlas->SetTexID(reinterpret_cast<ImTextureID>(uintptr_t(1)));
}

// An explicit id overwrites whatever is under it, including an image made by RenderLayer. Failed
// checks return 0 without taking a new id.
uint64_t RenderTexture(uint64_t id, const uint32_t* rgba, uint32_t width, uint32_t height) {
  if (!g_dev || width == 0 || height == 0 || !rgba) return 0;
  if (id == 0) id = g_next_tex++;
  Vulkan::ImageHandle img = CreateImage(rgba, width, height);
  g_tex[id] = std::move(img);  // replaces (and releases) an older image
  return id;
}

void BlendAdd(const ImDrawList*, const ImDrawCmd*) {}
void BlendAlpha(const ImDrawList*, const ImDrawCmd*) {}
void BlendPremultiplied(const ImDrawList*, const ImDrawCmd*) {}
void BlendAdd(ImDrawList* list) { list->AddCallback(static_cast<ImDrawCallback>(&BlendAdd), nullptr); }
void BlendAlpha(ImDrawList* list) { list->AddCallback(static_cast<ImDrawCallback>(&BlendAlpha), nullptr); }
void BlendPremultiplied(ImDrawList* list) {
  list->AddCallback(static_cast<ImDrawCallback>(&BlendPremultiplied), nullptr);
}

// The !(x > 0) form also rejects NaN. For example, a display of 800 x 600 at a scale of 1.5 gives
// a 1200 x 900 target, which must fit maxImageDimension2D.
uint64_t RenderLayer(uint64_t id, const ImDrawList& list, ImVec2 display_size, ImVec2 fb_scale) {
  if (!g_dev || !g_font || !g_prog || !(display_size.x > 0) || !(display_size.y > 0)) return 0;
  const float px_w = std::round(display_size.x * fb_scale.x), px_h = std::round(display_size.y * fb_scale.y);
  const uint32_t max_dim = g_dev->get_gpu_properties().limits.maxImageDimension2D;
  if (!(px_w >= 1) || !(px_h >= 1) || px_w > float(max_dim) || px_h > float(max_dim)) return 0;
  const uint32_t w = uint32_t(px_w), h = uint32_t(px_h);
  Vulkan::ImageHandle* img = nullptr;
  if (id != 0) {
    auto it = g_tex.find(id);
    if (it != g_tex.end()) img = &it->second;
  }
  Vulkan::ImageHandle fresh;
  // The registered image is reused only if it has the same size and can be a colour attachment. An
  // image from RenderTexture is immutable and has no attachment use, so a new image replaces it
  // under the same id.
  if (!img || !*img || (*img)->get_width() != w || (*img)->get_height() != h ||
      !((*img)->get_create_info().usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)) {
    Vulkan::ImageCreateInfo info;
    info.width = w;
    info.height = h;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    fresh = g_dev->create_image(info);
    // On failure the id keeps its old image and no new id is spent.
    if (!fresh) return 0;
    img = &fresh;
  }
  Vulkan::Image& target = **img;

  // ImDrawData holds non-const list pointers; RenderDraw only reads from the list.
  ImDrawList* lists[1] = {const_cast<ImDrawList*>(&list)};
  ImDrawData data;
  data.Valid = true;
  data.CmdLists = lists;
  data.CmdListsCount = 1;
  data.TotalVtxCount = list.VtxBuffer.Size;
  data.TotalIdxCount = list.IdxBuffer.Size;
  data.DisplayPos = ImVec2(0, 0);
  data.DisplaySize = display_size;
  data.FramebufferScale = fb_scale;
  Vulkan::CommandBufferHandle cmd = g_dev->request_command_buffer();
  // Over nothing: colour (times alpha) and alpha build up as premultiplied colour.
  cmd->image_barrier(target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT);
  Vulkan::RenderPassInfo rp;
  rp.color_attachments[0] = &target;
  rp.num_color_attachments = 1;
  // Cleared at the start, so the list is drawn over nothing, and stored for later sampling.
  rp.clear_attachments = 1;
  rp.store_attachments = 1;
  cmd->begin_render_pass(rp);
  RenderDraw(*cmd, &data, w, h);
  cmd->end_render_pass();
  // Moves the image to the layout that set_texture sampling in later frames expects.
  cmd->image_barrier(target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  g_dev->submit(cmd);
  // The id is taken only now, so the early returns above spend no id.
  if (id == 0) id = g_next_tex++;
  // Only a newly made image is registered; a reused one is already under id.
  if (fresh) g_tex[id] = std::move(fresh);
  return id;
}

void RenderFailBlocksForTest(bool fail) { g_fail_blocks = fail; }

// Every list is copied into one vertex block and one index block, and each command draws at its
// list's base offsets in those blocks.
void RenderDraw(Vulkan::CommandBuffer& cmd, const ImDrawData* data, uint32_t width, uint32_t height) {
  if (!data || data->TotalVtxCount <= 0 || !g_font || !g_prog) return;
  if (!(data->DisplaySize.x > 0) || !(data->DisplaySize.y > 0)) return;

  // Sizes from the lists themselves, so the copies below can never overrun the blocks.
  size_t vtx_total = 0, idx_total = 0;
  for (int n = 0; n < data->CmdListsCount; n++) {
    vtx_total += size_t(data->CmdLists[n]->VtxBuffer.Size);
    idx_total += size_t(data->CmdLists[n]->IdxBuffer.Size);
  }
  // A frame with vertices but no indices, or the reverse, draws nothing.
  if (vtx_total == 0 || idx_total == 0) return;

  // Resets all state first, so nothing left by the caller's earlier draws affects the blend, depth
  // or cull settings set here.
  cmd.set_opaque_state();
  cmd.set_program(g_prog);
  cmd.set_depth_test(false, false);
  cmd.set_cull_mode(VK_CULL_MODE_NONE);
  cmd.set_primitive_topology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  cmd.set_blend_enable(true);
  cmd.set_blend_op(VK_BLEND_OP_ADD);
  SetBlend(cmd, Blend::Normal);

  VkViewport vp = {0, 0, float(width), float(height), 0, 1};
  cmd.set_viewport(vp);

  const ImVec2 P = data->DisplayPos, S = data->DisplaySize;
  // Maps display units to clip space: x_clip = x * 2 / S.x - 1 - 2 * P.x / S.x. With S = (800,
  // 600) and P = 0, x = 0 gives -1, x = 400 gives 0 and x = 800 gives 1.
  const float push[4] = {2.0f / S.x, 2.0f / S.y, -1.0f - 2.0f * P.x / S.x, -1.0f - 2.0f * P.y / S.y};
  cmd.push_constants(push, 0, sizeof push);

  // A bind left over from an earlier recording says nothing about this command buffer.
  g_bound = 1;
  // The font is bound before any command, matching g_bound = 1.
  cmd.set_texture(0, 0, *g_font, Vulkan::StockSampler::LinearClamp);

  static_assert(sizeof(ImDrawVert) == 20, "ImGui's draw vertex is 20 bytes");
  static_assert(sizeof(ImDrawIdx) == 2, "ImGui's indices are 16-bit");
  void* vtx = g_fail_blocks ? nullptr
                            : cmd.allocate_vertex_data(0, vtx_total * sizeof(ImDrawVert), sizeof(ImDrawVert));
  // The index block is requested only after the vertex block succeeds.
  void* idx = g_fail_blocks || !vtx ? nullptr
                                    : cmd.allocate_index_data(idx_total * sizeof(ImDrawIdx), VK_INDEX_TYPE_UINT16);
  // A failed block skips the whole frame's overlay; the message is logged only the first time.
  if (!vtx || !idx) {
    if (!g_logged_blocks) Log("no memory for the overlay's vertices; the overlay is not drawn");
    g_logged_blocks = true;
    return;
  }
  auto* vdst = static_cast<ImDrawVert*>(vtx);
  auto* idst = static_cast<ImDrawIdx*>(idx);
  for (int n = 0; n < data->CmdListsCount; n++) {
    const ImDrawList* list = data->CmdLists[n];
    std::memcpy(vdst, list->VtxBuffer.Data, size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    std::memcpy(idst, list->IdxBuffer.Data, size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    vdst += list->VtxBuffer.Size;
    idst += list->IdxBuffer.Size;
  }
  // The attributes follow ImDrawVert's layout: two floats of position, two floats of texture
  // coordinate, and four normalised bytes of colour, in a 20-byte stride.
  cmd.set_vertex_attrib(0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(ImDrawVert, pos));
  cmd.set_vertex_attrib(1, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(ImDrawVert, uv));
  cmd.set_vertex_attrib(2, 0, VK_FORMAT_R8G8B8A8_UNORM, offsetof(ImDrawVert, col));

  // Clip rectangles map as the viewport does: the frame's display size onto the whole
  // target (its frame buffer scale, unless the frame is drawn again into a target of
  // another size, a window resized since).
  const ImVec2 F(float(width) / S.x, float(height) / S.y);
  const ImDrawCallback add = &BlendAdd, alpha = &BlendAlpha, premultiplied = &BlendPremultiplied;
  uint32_t vtx_base = 0, idx_base = 0;
  for (int n = 0; n < data->CmdListsCount; n++) {
    const ImDrawList* list = data->CmdLists[n];
    for (int c = 0; c < list->CmdBuffer.Size; c++) {
      const ImDrawCmd& dc = list->CmdBuffer[c];
      // Markers are recognised by function address and only switch the blend mode, which holds
      // into later lists. ImGui's reset marker is passed over without a call; any other callback
      // is called.
      if (dc.UserCallback) {
        if (dc.UserCallback == add)
          SetBlend(cmd, Blend::Add);
        else if (dc.UserCallback == alpha)
          SetBlend(cmd, Blend::Normal);
        else if (dc.UserCallback == premultiplied)
          SetBlend(cmd, Blend::Premultiplied);
        else if (dc.UserCallback != ImDrawCallback_ResetRenderState)
          dc.UserCallback(list, &dc);
        continue;
      }
      // For example, a clip rectangle of (100, 50, 300, 250) with P = 0 and F = 1.5 becomes a
      // scissor at (150, 75) of size 300 x 300, clamped to the target.
      const float x0 = std::max(0.0f, (dc.ClipRect.x - P.x) * F.x);
      const float y0 = std::max(0.0f, (dc.ClipRect.y - P.y) * F.y);
      const float x1 = std::min(float(width), (dc.ClipRect.z - P.x) * F.x);
      const float y1 = std::min(float(height), (dc.ClipRect.w - P.y) * F.y);
      // Empty, inverted or NaN rectangles are skipped without drawing.
      if (!(x0 < x1) || !(y0 < y1)) continue;
      VkRect2D sc;
      sc.offset = {int32_t(x0), int32_t(y0)};
      sc.extent = {uint32_t(x1 - x0), uint32_t(y1 - y0)};
      cmd.set_scissor(sc);

      uint64_t resolved = 1;
      const Vulkan::Image& img = Resolve(uint64_t(reinterpret_cast<uintptr_t>(dc.TextureId)), &resolved);
      // Rebinds when the resolved id changes, and also on each list's first command.
      if (resolved != g_bound || c == 0) {
        cmd.set_texture(0, 0, img, Vulkan::StockSampler::LinearClamp);
        g_bound = resolved;
      }
      // The first index and vertex offset are shifted by the totals of earlier lists, because all
      // lists share the same blocks.
      cmd.draw_indexed(dc.ElemCount, 1, idx_base + dc.IdxOffset, int32_t(vtx_base + dc.VtxOffset), 0);
    }
    vtx_base += uint32_t(list->VtxBuffer.Size);
    idx_base += uint32_t(list->IdxBuffer.Size);
  }
}

}  // namespace qvnmenu

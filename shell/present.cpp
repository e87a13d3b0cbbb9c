// Picture output: the blit into the window or an offscreen image, the CRT pass, the
// swapchain present and screenshots.
#include "shell/present.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include <stb/stb_image_write.h>

#include "cfg/cfg.h"
#include "menu/menu.h"
#include "native/native.h"
#include "shaders/qvn_spv.h"
#include "shell/log.h"
#include "shell/loop.h"
#include "shell/platform.h"
#include "shell/renderer.h"

namespace {

// The picture a blit starts from: the scan-out, or the native composite image cropped to
// the displayed area.
struct Source {
  // The image a blit reads from; null means there is no picture to show.
  Vulkan::Image* image = nullptr;
  Vulkan::ImageHandle hold;  // keeps a native image alive while it is used
  // The region of image that is read: the whole scan-out, or the crop of the native composite
  // image in its own pixels.
  int32_t x = 0, y = 0;
  uint32_t w = 0, h = 0;
  // Source lines used for integer scaling and the CRT pass: the scan-out height, or the crop's
  // visible height at 1x.
  uint32_t lines = 0;
  bool margin = false;
  // Set only when the native image was chosen; it enables the widescreen aspect and becomes
  // BlitGame's return value.
  bool native = false;
};

// Extracts n bits starting at bit lo, so Bits(0x1F0, 4, 4) is 0xF. n must stay below 64, since
// shifting 1ull by 64 is undefined.
constexpr uint64_t Bits(uint64_t v, int lo, int n) { return (v >> lo) & ((1ull << n) - 1); }

// Each step falls back to the plain scan-out when the native path cannot be used: native output
// off, no live composite image, or a crop with nothing visible. With no scan-out image the result
// stays empty even when a native image exists, and callers then draw nothing. Width and height are
// taken as at least 1.
Source SelectSource(qvngs::GSInterface& gs, const qvngs::ScanoutResult& scan) {
  Source s;
  if (!scan.image) return s;
  s.image = scan.image;
  s.w = std::max<uint32_t>(scan.image->get_width(), 1);
  s.h = std::max<uint32_t>(scan.image->get_height(), 1);
  s.lines = s.h;
  if (!qvnnative::On()) return s;
  uint32_t lw = 0, lh = 0, m = 0;
  qvnnative::Live live = qvnnative::LiveImage(&lw, &lh, &m);
  if (!live.image) return s;
  const qvngs::PrivRegisterState& regs = gs.get_priv_register_state();
  // When the low two bits of PMODE are 2, the second display buffer register is used; any other
  // value selects the first.
  const uint64_t fb = (regs[qvngs::PrivRegisterState::PMODE] & 3) == 2 ? regs[qvngs::PrivRegisterState::DISPFB2]
                                                                            : regs[qvngs::PrivRegisterState::DISPFB1];
  qvnpresent::Crop crop;
  // Bits 32 to 42 and 43 to 53 of the chosen register are passed as the displayed buffer's origin
  // x and y. A false result keeps the scan-out source.
  if (!qvnpresent::NativeCrop(scan.width, scan.height, lw, lh, static_cast<uint32_t>(Bits(fb, 32, 11)),
                              static_cast<uint32_t>(Bits(fb, 43, 11)), m, qvnnative::Scale(), &crop)) {
    return s;
  }
  // The handle is copied into the Source so that the raw pointer stored next stays valid for as
  // long as the Source lives.
  s.hold = live.image;
  s.image = live.image.get();
  s.x = crop.x;
  s.y = crop.y;
  s.w = crop.w;
  s.h = crop.h;
  s.lines = crop.lines;
  s.margin = m != 0;
  s.native = true;
  return s;
}

// Starting from UNDEFINED discards the old contents. That is fine because every caller clears or
// fully overwrites the image. The ALL_COMMANDS source stage orders the transition after any
// earlier work on the image, such as a frame still in flight.
void ToTransferDst(Vulkan::CommandBuffer& cmd, Vulkan::Image& img) {
  cmd.image_barrier(img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                    VK_ACCESS_2_TRANSFER_WRITE_BIT);
}

// A global barrier between transfers. BlitGame uses it so that its blits into the target start
// only after the clear has written the target.
void TransferToTransfer(Vulkan::CommandBuffer& cmd) {
  cmd.barrier(VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
              VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
}

// After a half-size step is written, this makes it readable as the source of the next blit.
void DstToSrc(Vulkan::CommandBuffer& cmd, Vulkan::Image& img) {
  cmd.image_barrier(img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                    VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                    VK_ACCESS_2_TRANSFER_READ_BIT);
}

// Used after the blits so that a render pass that loads the attachment sees the blitted picture
// before the tube or menu draws over it.
void DstToAttachment(Vulkan::CommandBuffer& cmd, Vulkan::Image& img) {
  cmd.image_barrier(img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                    VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
}

// Creates every folder on the way to path (the file itself excluded); errors are ignored.
void MakeFolders(const std::string& path) {
  // The loop starts at 1 so that an absolute path never calls mkdir on an empty string. For
  // "shots/a/b.png" it makes "shots" and then "shots/a". A folder that already exists simply makes
  // mkdir fail, and that is ignored.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

// The settings the picture output reads every frame, read again only when the settings
// changed (the store's change counter moved).
struct Settings {
  // A store version of 0 never matches the check in Current, so while qvncfg::Version() reports 0
  // the settings are read again on every call.
  uint32_t version = 0;  // qvncfg::Version when read; 0: never
  bool crt = false;      // `display.crt` asks for the CRT pass
  qvnpresent::CrtStyle crt_style;
  int crt_strength = 100;
  bool crt_interlace = false;
  bool widescreen = false;
};
// The one shared cache; Current() returns references into it, so those references show the latest
// read.
Settings g_set;

const Settings& Current() {
  const uint32_t v = qvncfg::Version();
  if (g_set.version == v && v != 0) return g_set;
  g_set.version = v;
  const char* crt = qvncfg::CStr("display.crt");
  // A missing `display.crt` becomes an empty name for both CrtWanted and CrtStyleFor.
  const std::string_view name = crt ? crt : "";
  g_set.crt = qvnpresent::CrtWanted(name);
  qvnpresent::CrtOverrides o;
  o.scanlines = qvncfg::GetInt("display.crt_scanlines");
  o.mask = qvncfg::GetInt("display.crt_mask");
  o.halation = qvncfg::GetInt("display.crt_halation");
  o.bloom = qvncfg::GetInt("display.crt_bloom");
  o.curvature = qvncfg::GetInt("display.crt_curvature");
  // The named style comes first, and the per-field overrides are applied on top of it.
  g_set.crt_style = qvnpresent::ApplyOverrides(qvnpresent::CrtStyleFor(name), o);
  g_set.crt_strength = qvncfg::GetInt("display.crt_strength");
  g_set.crt_interlace = qvncfg::GetBool("display.crt_interlace");
  g_set.widescreen = qvncfg::GetBool("display.widescreen");
  return g_set;
}

}  // namespace

namespace {

// Half-float RGBA lets the intermediate images hold linear light with more precision than 8 bits
// per channel.
constexpr VkFormat kCrtLinearFormat = VK_FORMAT_R16G16B16A16_SFLOAT;

// The image held in *img when it has the size, else a new one (colour attachment, sampled).
bool CrtImage(Vulkan::Device& dev, Vulkan::ImageHandle* img, uint32_t w, uint32_t h) {
  // The image is reused only when both sides match. When creation fails, *img is left empty and
  // the function returns false.
  if (*img && (*img)->get_width() == w && (*img)->get_height() == h) return true;
  Vulkan::ImageCreateInfo info;
  info.width = w;
  info.height = h;
  info.format = kCrtLinearFormat;
  info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  *img = dev.create_image(info);
  return *img != nullptr;
}

// Every CRT pass shares this state: no blending, no depth and no culling, so the single
// three-vertex triangle always lands.
void CrtState(Vulkan::CommandBuffer& cmd, Vulkan::Program* program) {
  cmd.set_opaque_state();
  cmd.set_depth_test(false, false);
  cmd.set_cull_mode(VK_CULL_MODE_NONE);
  cmd.set_primitive_topology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  cmd.set_program(program);
}

// One triangle over the whole of target with program, which reads source.
void CrtFill(Vulkan::CommandBuffer& cmd, Vulkan::Program* program, const Vulkan::Image& source,
             const Vulkan::Image& target, const qvnpresent::CrtPassPush& push) {
  // UNDEFINED is enough because the triangle covers the whole target and nothing is loaded. The
  // FRAGMENT_SHADER source stage makes the write wait for earlier passes that sampled this image.
  cmd.image_barrier(target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                    VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  Vulkan::RenderPassInfo rp;
  rp.color_attachments[0] = &target;
  rp.num_color_attachments = 1;
  // The result is stored so that the next pass or the tube can sample it.
  rp.store_attachments = 1;
  cmd.begin_render_pass(rp);
  CrtState(cmd, program);
  const float w = static_cast<float>(target.get_width()), h = static_cast<float>(target.get_height());
  cmd.set_viewport({0, 0, w, h, 0, 1});
  cmd.set_scissor({{0, 0}, {target.get_width(), target.get_height()}});
  cmd.set_texture(0, 0, source, Vulkan::StockSampler::LinearClamp);
  cmd.push_constants(&push, 0, sizeof(push));
  // No vertex buffer is bound; three vertices are drawn for the one triangle.
  cmd.draw(3);
  cmd.end_render_pass();
  // Turns the result into a sampled texture for the pass that reads it next.
  cmd.image_barrier(target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                    VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// The glow pass and its image are needed only when bloom or halation is positive.
bool GlowOn(const qvnpresent::CrtPush& push) { return push.bloom > 0 || push.halation > 0; }

}  // namespace

bool qvnpresent::CrtPrepare(Vulkan::CommandBuffer& cmd, const CrtPrograms& programs, const Vulkan::Image& source,
                            const CrtPush& push, CrtImages* images) {
  // Without all four programs nothing is recorded, and callers fall back to the plain picture.
  if (!programs.ok()) return false;
  const CrtPassPush pp = MakeCrtPassPush(push);
  Vulkan::Device& dev = cmd.get_device();
  // Two places per source column, with at least one column. For cols 512 that gives 1024 places:
  // the tap image is 1032 wide and the beam-row image 1026.
  const uint64_t places = 2 * static_cast<uint64_t>(std::max(push.cols, 1.0f));
  const uint32_t max_w = dev.get_gpu_properties().limits.maxImageDimension2D;
  // If the widest image would exceed the device's 2D limit, the pass gives up before any image is
  // made.
  if (places + 2 * kCrtTapMargin > max_w) return false;
  const uint32_t rows = static_cast<uint32_t>(pp.rows);
  const bool glow = GlowOn(push);
  // The glow image is made only when glow is on. A glow image from an earlier frame stays held
  // while glow is off.
  if (!CrtImage(dev, &images->taps, static_cast<uint32_t>(places + 2 * kCrtTapMargin), rows) ||
      !CrtImage(dev, &images->rows, static_cast<uint32_t>(places + 2 * kCrtRowMargin), rows) ||
      (glow && !CrtImage(dev, &images->glow, static_cast<uint32_t>(pp.glow_w), static_cast<uint32_t>(pp.glow_h))))
    return false;
  // The order matters: the taps read the picture, the rows read the taps (CrtFill's closing
  // barrier orders this), and the glow reads the picture directly.
  CrtFill(cmd, programs.taps, source, *images->taps, pp);
  CrtFill(cmd, programs.rows, *images->taps, *images->rows, pp);
  if (glow) CrtFill(cmd, programs.glow, source, *images->glow, pp);
  return true;
}

void qvnpresent::DrawCrt(Vulkan::CommandBuffer& cmd, const CrtPrograms& programs, const Vulkan::Image& source,
                         const CrtImages& images, const int32_t view[4], const CrtPush& push) {
  // Nothing is drawn when a program or the beam-row image is missing, or when the view has no
  // area.
  if (!programs.ok() || !images.rows || view[2] <= 0 || view[3] <= 0) return;
  const bool glow = GlowOn(push);
  // When glow is on, the tube reads binding 2 as glow, so a missing glow image skips the draw.
  if (glow && !images.glow) return;
  CrtState(cmd, programs.tube);
  VkViewport vp{static_cast<float>(view[0]), static_cast<float>(view[1]), static_cast<float>(view[2]),
                static_cast<float>(view[3]), 0.0f, 1.0f};
  cmd.set_viewport(vp);
  // Vulkan requires scissor offsets to be non-negative, so the origin is clamped while the
  // viewport may start off-screen.
  cmd.set_scissor({{std::max(view[0], 0), std::max(view[1], 0)},
                   {static_cast<uint32_t>(view[2]), static_cast<uint32_t>(view[3])}});
  cmd.set_texture(0, 0, source, Vulkan::StockSampler::LinearClamp);
  cmd.set_texture(0, 1, *images.rows, Vulkan::StockSampler::LinearClamp);
  // Without glow the tube does not read binding 2; any image fills it.
  cmd.set_texture(0, 2, glow ? *images.glow : *images.rows, Vulkan::StockSampler::LinearClamp);
  const CrtPassPush pp = MakeCrtPassPush(push);
  cmd.push_constants(&pp, 0, sizeof(pp));
  cmd.draw(3);
}

Vulkan::ImageHandle qvnpresent::UploadScanout(Vulkan::Device& device, const uint32_t* pixels, uint32_t width,
                                              uint32_t height) {
  // Returns an empty handle on null pixels or a zero side.
  if (!pixels || width == 0 || height == 0) return {};
  Vulkan::ImageCreateInfo info;
  info.width = width;
  info.height = height;
  info.format = VK_FORMAT_R8G8B8A8_UNORM;
  info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // Starts in the transfer-source layout, so BlitGame can blit from it the same way it blits from
  // a scan-out image.
  info.initial_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  Vulkan::ImageInitialData init{pixels, 0};
  return device.create_image(info, &init);
}

// The vertex stage needs only the push block. The first three passes each sample one image at
// binding 0 and write one output. The tube's mask of 7 opens bindings 0 to 2, matching DrawCrt's
// three set_texture calls.
qvnpresent::CrtPrograms qvnpresent::CrtProgramsFor(Vulkan::Device& device) {
  Vulkan::ResourceLayout vl;
  vl.push_constant_size = sizeof(CrtPassPush);
  Vulkan::ResourceLayout one;  // the passes between: one image each
  one.output_mask = 1;
  one.push_constant_size = sizeof(CrtPassPush);
  one.sets[0].sampled_image_mask = 1;
  Vulkan::ResourceLayout tube = one;  // the picture, the beam rows and the glow
  tube.sets[0].sampled_image_mask = 7;
  CrtPrograms p;
  p.taps = device.request_program(kSpv_crt_vert, kSpv_crt_vert_size, kSpv_crt_taps_frag, kSpv_crt_taps_frag_size, &vl,
                                  &one);
  p.rows = device.request_program(kSpv_crt_vert, kSpv_crt_vert_size, kSpv_crt_rows_frag, kSpv_crt_rows_frag_size, &vl,
                                  &one);
  p.glow = device.request_program(kSpv_crt_vert, kSpv_crt_vert_size, kSpv_crt_glow_frag, kSpv_crt_glow_frag_size, &vl,
                                  &one);
  p.tube = device.request_program(kSpv_crt_vert, kSpv_crt_vert_size, kSpv_crt_frag, kSpv_crt_frag_size, &vl, &tube);
  return p;
}

// Without a device the programs stay empty, so ok() is false and Present never asks for the CRT
// pass.
void Renderer::InitCrt() {
  if (!device) return;
  crt_programs = qvnpresent::CrtProgramsFor(*device);
  if (!crt_programs.ok()) Log("CRT program could not be built; the CRT filter is off");
}

// Clears the target to black, then fits and blits the source into it. It returns true only when
// the native image was drawn, and false when there is no picture. With crt set it blits only into
// crt_source and leaves the target for the tube.
bool Renderer::BlitGame(Vulkan::CommandBuffer& cmd, Vulkan::Image& target, const qvngs::ScanoutResult& scan,
                        bool crt) {
  VkClearValue black{};
  cmd.clear_image(target, black);
  Source src = SelectSource(gs, scan);
  if (!src.image) {
    std::fill(crt_view, crt_view + 4, 0);  // no picture: the CRT pass draws nothing either
    return false;
  }

  // The widescreen aspect applies only to the native source.
  const bool widescreen = src.native && Current().widescreen;
  qvnpresent::PlaceIn pin;
  pin.target_w = target.get_width();
  pin.target_h = target.get_height();
  pin.source_lines = src.lines;
  pin.aspect = aspect;
  pin.integer = integer;
  pin.widescreen = widescreen;
  pin.margin = src.margin;
  const qvnpresent::Placement p = qvnpresent::Place(pin);
  // The source size and the frame rectangle stay on the renderer after the call; crt_cols below is
  // derived from src_w and src_h.
  src_w = src.w;
  src_h = src.h;
  std::copy(p.rect, p.rect + 4, rect);
  TransferToTransfer(cmd);

  // Halve while both halves still cover the picture, so the last blit never shrinks by 2
  // or more in both directions. The half-size images stay from blit to blit while their
  // sizes stand (a frame in flight keeps its own reference; the next blit's barrier waits
  // for it).
  const qvnpresent::Chain steps = qvnpresent::DownscaleChain(src.w, src.h, p.w, p.h);
  // With capacity for all 32 possible steps, the push_back below never reallocates.
  if (chain.capacity() < std::size(steps.step)) chain.reserve(std::size(steps.step));
  // Steps beyond this frame's count are released.
  if (chain.size() > static_cast<size_t>(steps.n)) chain.resize(static_cast<size_t>(steps.n));
  Vulkan::Image* from = src.image;
  VkOffset2D from_off{src.x, src.y};
  VkExtent2D from_ext{src.w, src.h};
  for (int i = 0; i < steps.n; ++i) {
    const qvnpresent::Size& s = steps.step[i];
    const size_t k = static_cast<size_t>(i);
    // A missing step, or one of another size, is dropped together with every later step, and they
    // are then made again below.
    if (k < chain.size() && (!chain[k] || chain[k]->get_width() != s.w || chain[k]->get_height() != s.h)) {
      chain.resize(k);  // this step and those after it are made again
    }
    // Reached only when this step must be created, either new or after the drop above.
    if (k == chain.size()) {
      Vulkan::ImageCreateInfo info;
      info.width = s.w;
      info.height = s.h;
      info.format = VK_FORMAT_R8G8B8A8_UNORM;
      info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
      Vulkan::ImageHandle half = cmd.get_device().create_image(info);
      if (!half) break;  // logged by the device; blit from what we have
      chain.push_back(half);
    }
    Vulkan::Image& half = *chain[k];
    // Each step is written, then made readable before the next step or the final blit reads it.
    ToTransferDst(cmd, half);
    // For example, with steps of 1024x896 and then 512x448, the first blit reads the source region
    // and the second reads the whole 1024x896 image.
    cmd.blit_image(half, *from, {0, 0}, {s.w, s.h}, from_off, from_ext, VK_FILTER_LINEAR);
    DstToSrc(cmd, half);
    // From here on, every blit reads the whole previous step from the origin.
    from = &half;
    from_off = {0, 0};
    from_ext = {s.w, s.h};
  }

  if (!crt) {
    const VkFilter filter = qvnpresent::UseNearest(nearest, p.draw_w, p.h, from_ext.width, from_ext.height)
                                ? VK_FILTER_NEAREST
                                : VK_FILTER_LINEAR;
    // With an empty placement nothing is blitted, and the target stays black.
    if (p.draw_w > 0 && p.h > 0) {
      cmd.blit_image(target, *from, {p.draw_x, p.y},
                     {static_cast<uint32_t>(p.draw_w), static_cast<uint32_t>(p.h)}, from_off, from_ext, filter);
    }
    return src.native;
  }

  // Made again when the final size changes. It is sampled so that the CRT fragment shaders can
  // read it.
  if (!crt_source || crt_source->get_width() != from_ext.width || crt_source->get_height() != from_ext.height) {
    Vulkan::ImageCreateInfo info;
    info.width = from_ext.width;
    info.height = from_ext.height;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    crt_source = cmd.get_device().create_image(info);
  }
  // If creation failed, crt_source stays empty and PrepareCrt later refuses the tube.
  if (crt_source) {
    ToTransferDst(cmd, *crt_source);
    // A one-to-one copy, so nearest filtering leaves the pixels unchanged. It moves the cropped or
    // downscaled picture to the origin of a sampled image.
    cmd.blit_image(*crt_source, *from, {0, 0}, from_ext, from_off, from_ext, VK_FILTER_NEAREST);
    cmd.image_barrier(*crt_source, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                      VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  }
  // The tube's viewport in target pixels, matching where the plain blit would draw.
  crt_view[0] = p.draw_x;
  crt_view[1] = p.y;
  crt_view[2] = p.draw_w;
  crt_view[3] = p.h;
  crt_lines = static_cast<int32_t>(src.lines);
  crt_cols = qvnpresent::CrtCols(src_w, src_h, src.lines);
  return src.native;
}

namespace {

// Combines the current settings with the lines, columns and view size that the last BlitGame with
// crt set stored, so it must follow that call.
qvnpresent::CrtPush CrtPushOf(const Renderer& r) {
  const Settings& set = Current();
  return qvnpresent::MakeCrtPush(set.crt_style, r.crt_lines, r.crt_cols, r.crt_view[2], r.crt_view[3],
                                 set.crt_strength, set.crt_interlace);
}

// The passes before the window's render pass; false when the tube cannot be drawn.
bool PrepareCrt(Renderer& r, Vulkan::CommandBuffer& cmd) {
  // Depends on the last BlitGame with crt set having produced crt_source and a view with area.
  if (!r.crt_source || r.crt_view[2] <= 0 || r.crt_view[3] <= 0) return false;
  return qvnpresent::CrtPrepare(cmd, r.crt_programs, *r.crt_source, CrtPushOf(r), &r.crt_images);
}

void DrawCrt(Renderer& r, Vulkan::CommandBuffer& cmd) {
  // Counts every tube draw, warm-ups included.
  ++r.crt_passes;
  qvnpresent::DrawCrt(cmd, r.crt_programs, *r.crt_source, r.crt_images, r.crt_view, CrtPushOf(r));
}

// Whether the CRT's first frame has been drawn offscreen (StartCrtWarmUp); until then the
// window shows the plain picture. Counts this present as a plain one when it has not.
bool CrtReady(Renderer& r) {
  if (r.crt_warm == Renderer::CrtWarm::Ready) return true;
  // wait_timeout(0) polls the warm-up fence without blocking. The state becomes Ready only after
  // that submission has finished.
  if (r.crt_warm == Renderer::CrtWarm::Warming && r.crt_warm_done && r.crt_warm_done->wait_timeout(0)) {
    r.crt_warm = Renderer::CrtWarm::Ready;
    r.crt_warm_done.reset();
    Log("CRT filter ready after %llu plain presents (%.0f ms)", static_cast<unsigned long long>(r.crt_plain),
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r.crt_warm_start).count());
    return true;
  }
  // Every present before Ready counts here, both before the warm-up starts and while it runs.
  ++r.crt_plain;
  return false;
}

// Once this present (plain) is on its way: records and submits one CRT frame from its
// picture into an image of the window's format and size, so that the device builds
// everything the CRT frames need before one depends on it (a CPU device compiles a shader
// for each combination of formats, sizes and samplers it first meets, when it first draws
// with it). The window goes on with the plain picture meanwhile.
// It waits for kCrtWarmAfter plain presents: the window's first pictures and the device's
// own first builds (the plain blit's) go ahead of it, rather than queue behind it.
constexpr uint64_t kCrtWarmAfter = 3;
// Runs only from the None state and needs a scan-out image. Every later call returns at once.
void StartCrtWarmUp(Renderer& r, const qvngs::ScanoutResult& scan, uint32_t w, uint32_t h) {
  if (r.crt_warm != Renderer::CrtWarm::None || !scan.image) return;
  r.crt_warm_start = std::chrono::steady_clock::now();
  Vulkan::Device& dev = *r.device;
  Vulkan::ImageCreateInfo info;
  info.width = w;
  info.height = h;
  // Uses the swapchain's format and the window's size, so the device meets the same combinations
  // the real CRT frames will.
  info.format = r.wsi->get_format();
  info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  Vulkan::ImageHandle target = dev.create_image(info);
  if (!target) {
    r.crt_warm = Renderer::CrtWarm::Ready;  // the first CRT frame builds what it needs
    return;
  }
  Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
  ToTransferDst(*cmd, *target);
  // This fills the same crt_source, crt_view and CRT images that Present uses.
  r.BlitGame(*cmd, *target, scan, true);
  if (PrepareCrt(r, *cmd)) {
    // The tube is drawn only when the preparation succeeded. The buffer is submitted either way,
    // so the fence signals and the state moves to Warming.
    DstToAttachment(*cmd, *target);
    Vulkan::RenderPassInfo rp;
    rp.color_attachments[0] = target.get();
    rp.num_color_attachments = 1;
    rp.load_attachments = 1;
    rp.store_attachments = 1;
    cmd->begin_render_pass(rp);
    DrawCrt(r, *cmd);
    ++r.crt_warmups;
    cmd->end_render_pass();
  }
  dev.submit(cmd, &r.crt_warm_done);
  r.crt_warm = Renderer::CrtWarm::Warming;
}

}  // namespace

void Renderer::Present(const qvngs::ScanoutResult& scan, bool with_overlay) {
  if (!windowed || !platform || !wsi) return;
  // A closed window asks the loop to end; this call still goes on with the frame.
  if (!platform->alive_flag) {
    Log("window closed");
    qvnloop::End();
  }
  if (platform->minimized || (qvnsdl::GetWindowFlags(platform->window) & qvnsdl::kWindowMinimized)) return;
  if (!wsi->begin_frame()) return;
  Vulkan::Device& dev = wsi->get_device();
  Vulkan::Image* img = dev.get_swapchain_image();
  // begin_frame succeeded, so end_frame is still called to close the frame.
  if (!img) {
    wsi->end_frame();
    return;
  }
  Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
  ToTransferDst(*cmd, *img);
  // Both the programs and the `display.crt` setting are needed. Until CrtReady reports the warm-up
  // done, the plain picture is shown.
  const bool crt_wanted = crt_programs.ok() && Current().crt;
  const bool crt_on = crt_wanted && CrtReady(*this);
  // While the CRT is off, its images are released; they are made again the next time it turns on.
  if (!crt_on) {
    crt_source.reset();
    crt_images = {};
  }
  if (BlitGame(*cmd, *img, scan, crt_on)) ++native_presents;
  // Must follow BlitGame, which leaves crt_source and crt_view for the tube.
  const bool tube = crt_on && PrepareCrt(*this, *cmd);
  // When the CRT source exists but the tube cannot be drawn, the picture is blitted again without
  // the CRT, which clears the image first.
  if (crt_on && !tube && crt_source) BlitGame(*cmd, *img, scan, false);  // the plain picture rather than none
  const bool overlay = with_overlay && qvnmenu::Visible();
  // A render pass runs only when something is drawn on top of the blit. Otherwise the image goes
  // straight from the transfer layout to the present layout.
  if (tube || overlay) {
    DstToAttachment(*cmd, *img);
    Vulkan::RenderPassInfo rp;
    rp.color_attachments[0] = img;
    rp.num_color_attachments = 1;
    rp.load_attachments = 1;
    rp.store_attachments = 1;
    cmd->begin_render_pass(rp);
    if (tube) {
      DrawCrt(*this, *cmd);
      ++crt_presents;
    }
    if (overlay) {
      qvnmenu::Draw(*cmd, std::max<uint32_t>(img->get_width(), 1), std::max<uint32_t>(img->get_height(), 1));
    }
    cmd->end_render_pass();
    cmd->image_barrier(*img, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                       VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0);
  } else {
    cmd->image_barrier(*img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0);
  }
  // The size is read before submission, for the warm-up image below.
  const uint32_t w = img->get_width(), h = img->get_height();
  dev.submit(cmd);
  wsi->end_frame();
  ++presents;
  // The warm-up starts only after kCrtWarmAfter plain presents, and only once.
  if (crt_wanted && crt_plain >= kCrtWarmAfter) StartCrtWarmUp(*this, scan, w, h);
}

bool Renderer::WritePngOf(const qvngs::ScanoutResult& scan, const std::string& path, uint32_t width,
                          uint32_t height, bool with_overlay) {
  gs.flush();
  if (!device) return false;
  const Source src = SelectSource(gs, scan);
  if (!src.image) {
    Log("screenshot: no image yet");
    return false;
  }
  qvnpresent::ShotIn sin;
  sin.base_w = src.w;
  sin.base_h = src.h;
  sin.req_w = width;
  sin.req_h = height;
  sin.aspect = aspect;
  sin.integer = integer;
  // The same widescreen rule as BlitGame, so the screenshot matches the window's framing.
  sin.widescreen = src.native && Current().widescreen;
  sin.max_dim = device->get_gpu_properties().limits.maxImageDimension2D;
  qvnpresent::Size size;
  if (!qvnpresent::ShotSize(sin, &size)) {
    Log("FAILED to write %s (no image of that size: source %ux%u, asked %ux%u, device limit %u)", path.c_str(), src.w,
        src.h, width, height, sin.max_dim);
    return false;
  }
  const uint32_t w = size.w, h = size.h;
  // Four bytes per RGBA pixel, so 1920x1080 needs 8294400 bytes.
  const uint64_t bytes = static_cast<uint64_t>(w) * h * 4;

  Vulkan::ImageCreateInfo info;
  info.width = w;
  info.height = h;
  info.format = VK_FORMAT_R8G8B8A8_UNORM;
  info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  Vulkan::ImageHandle img = device->create_image(info);
  Vulkan::BufferCreateInfo binfo;
  // Host-visible cached memory, so the CPU can read the copy through map_host_buffer.
  binfo.domain = Vulkan::BufferDomain::CachedHost;
  binfo.size = bytes;
  binfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  Vulkan::BufferHandle buf = img ? device->create_buffer(binfo) : Vulkan::BufferHandle();
  if (!img || !buf) {
    Log("%s %s (%ux%u)", "FAILED to write", path.c_str(), w, h);
    return false;
  }

  Vulkan::CommandBufferHandle cmd = device->request_command_buffer();
  ToTransferDst(*cmd, *img);
  // Screenshots never include the CRT pass. The picture is cleared to black and placed by the same
  // rules as the window.
  BlitGame(*cmd, *img, scan, false);
  if (with_overlay && qvnmenu::Visible()) {
    DstToAttachment(*cmd, *img);
    Vulkan::RenderPassInfo rp;
    rp.color_attachments[0] = img.get();
    rp.num_color_attachments = 1;
    rp.load_attachments = 1;
    rp.store_attachments = 1;
    cmd->begin_render_pass(rp);
    qvnmenu::Draw(*cmd, w, h);
    cmd->end_render_pass();
    cmd->image_barrier(*img, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
  } else {
    DstToSrc(*cmd, *img);
  }
  cmd->copy_image_to_buffer(*buf, *img, 0, {0, 0}, {w, h});
  // Makes the copy's writes visible to host reads once the fence has signalled.
  cmd->barrier(VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
               VK_ACCESS_2_HOST_READ_BIT);
  Vulkan::Fence fence;
  device->submit(cmd, &fence);
  // Waits for the GPU before the buffer is mapped and read.
  if (fence) fence->wait();

  const auto* px = static_cast<const uint8_t*>(device->map_host_buffer(*buf, Vulkan::MEMORY_ACCESS_READ_BIT));
  const uint64_t rgb_bytes = static_cast<uint64_t>(w) * h * 3;
  // Drops alpha, so 4-byte pixels become 3-byte RGB rows for the PNG.
  uint8_t* rgb = px ? static_cast<uint8_t*>(std::malloc(rgb_bytes)) : nullptr;
  if (rgb) {
    for (uint64_t i = 0, n = static_cast<uint64_t>(w) * h; i < n; ++i) {
      rgb[i * 3 + 0] = px[i * 4 + 0];
      rgb[i * 3 + 1] = px[i * 4 + 1];
      rgb[i * 3 + 2] = px[i * 4 + 2];
    }
  }
  if (px) device->unmap_host_buffer(*buf, Vulkan::MEMORY_ACCESS_READ_BIT);

  MakeFolders(path);
  bool ok = false;
  // stb takes the row stride as an int, so w * 3 must fit. At kShotWidthCap that stride is
  // 3145728.
  if (rgb && static_cast<uint64_t>(w) * 3 <= INT32_MAX) {
    std::vector<uint8_t> png;
    // stb hands over the encoded PNG in pieces, and each piece is appended, so the file is opened
    // only once the encoding has finished.
    auto sink = [](void* ctx, void* data, int size) {
      auto* v = static_cast<std::vector<uint8_t>*>(ctx);
      v->insert(v->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    };
    if (stbi_write_png_to_func(sink, &png, static_cast<int>(w), static_cast<int>(h), 3, rgb, static_cast<int>(w * 3)) &&
        !png.empty()) {
      if (FILE* f = std::fopen(path.c_str(), "wb")) {
        ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
        // The fclose result counts as well, because a buffered write error can appear only when
        // the file is closed.
        ok = (std::fclose(f) == 0) && ok;
        if (!ok) std::remove(path.c_str());  // no truncated picture left behind
      }
    }
  }
  std::free(rgb);
  Log("%s %s (%ux%u)", ok ? "wrote" : "FAILED to write", path.c_str(), w, h);
  return ok;
}

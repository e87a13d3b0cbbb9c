// The native debug shot of one vblank: everything needed to judge the redraw against the
// GS, written through the debug-file writer, statistics in the log. Slow by design: every
// read-back waits for the device.
#include "native/shot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfg/cfg.h"
#include "gsmem/debug_out.h"
#include "gsmem/decode.h"
#include "native/fx/fx.h"
#include "native/gpu.h"
#include "native/gs_read.h"
#include "native/live.h"
#include "native/native.h"
#include "native/shot_math.h"
#include "native/skin/skin.h"
#include "native/store.h"
#include "platform/gs/gs_interface.h"

namespace qvnnative {

namespace {

// Takes the debug shot of one vblank: it dumps any textures named in the settings, gathers the
// batches drawn to the displayed frame buffer, snapshots the GS memory, and redraws those batches
// natively at 1x and at the configured scale. The GS frame is decoded from the snapshot and
// compared with CPU composites of the redraw; each picture is written as a PNG and difference
// counts per bucket go to the log. When the live composite is on, its published image is read back
// and compared as well. Readback serves every step: it copies one image to host memory on its own
// command buffer and returns the words.
constexpr uint32_t kVram = 0x400000;

using ull = unsigned long long;

// Set once and never reset, so the ignored-values message appears at most once per process.
bool g_dump_capped = false;  // "more than N texture dumps" logged

// Log callback handed to qvndebug::Open for the directory's own messages.
void DirLog(const char* line) { Log("%s", line); }

// One PNG of the shot: "native_%06u_<label>.png", RGB from RGBA8 words.
void WritePng(qvndebug::Dir& dir, uint32_t v, const char* label, uint32_t width, uint32_t height,
              const std::vector<uint32_t>& words) {
  // Skips empty sizes and word vectors shorter than width × height, so a failed read-back writes
  // nothing. Frame 42 with label gs_1x becomes native_000042_gs_1x.png.
  if (words.size() < size_t{width} * height || width == 0 || height == 0) return;
  char name[96];
  std::snprintf(name, sizeof name, "native_%06u_%s.png", v, label);
  qvndebug::WritePngWords(dir, name, width, height, words.data(), false);
}

void LogBuckets(const char* what, const DiffBuckets& b) {
  Log("%s: exact %llu, <=2 %llu, <=8 %llu, >8 %llu", what, static_cast<ull>(b.exact), static_cast<ull>(b.le2),
      static_cast<ull>(b.le8), static_cast<ull>(b.gt8));
}

// Step 2: the textures named by debug.dump_tex, decoded from the GS memory, opaque.
void DumpTextures(qvndebug::Dir& dir, uint32_t v, qvngs::GSInterface& gs) {
  // An unset or empty setting disables the dump.
  const char* list = qvncfg::CStr("debug.dump_tex");
  if (!list || !*list) return;
  size_t ignored = 0;
  const std::vector<uint64_t> tex0s = ParseDumpTex(list, &ignored);
  if (ignored && !g_dump_capped) {
    g_dump_capped = true;
    Log("debug.dump_tex: %zu values beyond the first %zu ignored", ignored, kMaxDumpTex);
  }
  if (tex0s.empty()) return;
  // Flushed first so the mapped memory reflects all GS work queued so far.
  gs.flush();
  const auto* memory = static_cast<const uint8_t*>(gs.map_vram_read(0, kVram));
  if (!memory) return;
  for (uint64_t tex0 : tex0s) {
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> px = DecodeVramTexture(memory, tex0, 0, &w, &h);
    // Alpha is forced to 0xFF so every texel is written opaque.
    for (uint32_t& c : px) c |= 0xFF000000u;
    char name[64];
    std::snprintf(name, sizeof name, "tex_%06u_%llx.png", v, static_cast<ull>(tex0));
    if (w && h && px.size() >= size_t{w} * h) qvndebug::WritePngWords(dir, name, w, h, px.data(), false);
    // The line is logged even when decoding gave no picture and no file was made.
    Log("  texture %llx -> %s/%s", static_cast<ull>(tex0), dir.path.c_str(), name);
  }
}

// Step 15: the live composite as published, and its region part at 1x against the GS.
void ShootLive(qvndebug::Dir& dir, uint32_t v, const Region& region, uint32_t scale, const uint32_t* gs_colour) {
  uint32_t lw = 0, lh = 0, lm = 0;
  // Only the image is used; the width, height and margin it reports are not.
  Live live = LiveImage(&lw, &lh, &lm);
  if (!live.image) return;
  Vulkan::Image& image = *live.image;
  const uint32_t iw = image.get_width(), ih = image.get_height();
  // The live image is read in GENERAL layout, so Readback uses a memory barrier and changes no
  // layout.
  const std::vector<uint32_t> words = Readback(image, VK_IMAGE_LAYOUT_GENERAL);
  if (words.empty()) return;
  char label[32];
  std::snprintf(label, sizeof label, "live_%ux", scale);
  WritePng(dir, v, label, iw, ih, words);
  // The published picture may be a held one of another size or scale: compare only the
  // picture of this region.
  const LivePlan plan = PlanLive(iw, ih, region.width, region.height, region.margin, scale);
  if (!plan.measures) {
    Log("  live %ux%u is not the picture of this %ux%u region at %ux (a held composite?): not compared", iw, ih,
        region.width, region.height, scale);
    return;
  }
  std::vector<uint32_t> down;
  // A wide plan also saves the first w1 columns from x 0 at 1x, before the region's own part is
  // cut out from x0.
  if (plan.wide) {
    BoxDown(words.data(), iw, scale, 0, plan.w1, region.height, down);
    WritePng(dir, v, "live_wide_1x", plan.w1, region.height, down);
  }
  BoxDown(words.data(), iw, scale, plan.x0, region.width, region.height, down);
  WritePng(dir, v, "live_down_1x", region.width, region.height, down);
  DiffBuckets b;
  for (size_t i = 0; i < down.size(); ++i) b.Add(ColourDiff(down[i], gs_colour[i]));
  char what[96];
  std::snprintf(what, sizeof what, "  live %ux composite, box-downsampled to 1x vs the GS", scale);
  LogBuckets(what, b);
}

}  // namespace

// Copies an image of 4-byte texels into a host-cached buffer on a command buffer of its own,
// submits it, waits on the fence and returns width × height words. Any failure returns an empty
// vector. The image is handed back in the layout it came in.
std::vector<uint32_t> Readback(Vulkan::Image& image, VkImageLayout layout) {
  Vulkan::Device* dev = Dev();
  if (!dev) return {};
  const uint32_t w = std::max(image.get_width(), 1u), h = std::max(image.get_height(), 1u);
  Vulkan::BufferCreateInfo bi;
  bi.domain = Vulkan::BufferDomain::CachedHost;
  bi.size = VkDeviceSize{w} * h * 4;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  Vulkan::BufferHandle buf = dev->create_buffer(bi);
  Vulkan::CommandBufferHandle cmd = dev->request_command_buffer();
  if (!buf || !cmd) return {};
  const bool general = layout == VK_IMAGE_LAYOUT_GENERAL;
  // The wrapper is told the image's current layout before the barriers that depend on it.
  image.set_layout(layout);
  // GENERAL allows the copy in place, so only a memory barrier orders earlier writes before it;
  // other layouts go to TRANSFER_SRC and back afterwards.
  if (general) {
    cmd->barrier(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                 VK_ACCESS_2_TRANSFER_READ_BIT);
  } else {
    cmd->image_barrier(image, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
  }
  cmd->copy_image_to_buffer(*buf, image, 0, {0, 0}, {image.get_width(), image.get_height()});
  if (!general) {
    cmd->image_barrier(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout, VK_PIPELINE_STAGE_2_COPY_BIT, 0,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
  }
  // Makes the copied bytes visible to the host read after the fence.
  cmd->buffer_barrier(*buf, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                      VK_ACCESS_2_HOST_READ_BIT);
  Vulkan::Fence fence;
  dev->submit(cmd, &fence);
  if (!fence) return {};
  fence->wait();
  const void* p = dev->map_host_buffer(*buf, Vulkan::MEMORY_ACCESS_READ_BIT);
  if (!p) return {};
  std::vector<uint32_t> out(size_t{w} * h);
  std::memcpy(out.data(), p, out.size() * 4);
  dev->unmap_host_buffer(*buf, Vulkan::MEMORY_ACCESS_READ_BIT);
  return out;
}

// Records the native redraw of list at scale, waits for it, and reads back colour and depth. An
// empty Target means no device or program, a size the device refuses, or a failed draw or
// read-back.
Target Render(const std::vector<const Stored*>& list, const Region& region, uint32_t scale) {
  Target t;
  Vulkan::Device* dev = Dev();
  if (!dev || !DrawProgram()) return t;
  const uint64_t tw = TargetWidth(region, scale), th = TargetHeight(region, scale);
  if (!TargetSizeOk(*dev, tw, th)) return t;
  Vulkan::CommandBufferHandle cmd = dev->request_command_buffer();
  if (!cmd) return t;
  uint32_t opaque = 0;
  GpuTarget g = RenderGpu(*cmd, list, region, static_cast<int>(scale), &opaque);
  if (!g) {
    // The command buffer is dropped unsubmitted when RenderGpu made no target.
    cmd.reset();
    return t;
  }
  Vulkan::Fence fence;
  dev->submit(cmd, &fence);
  if (fence) fence->wait();
  t.colour = Readback(*g.colour, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  const std::vector<uint32_t> depth = Readback(*g.depth, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  const size_t n = size_t{g.width} * g.height;
  // Both read-backs must hold exactly width × height words, or the whole target is discarded.
  if (t.colour.size() != n || depth.size() != n) return Target{};
  t.width = g.width;
  t.height = g.height;
  t.depth.resize(n);
  // Depth words are copied bit for bit into t.depth.
  std::memcpy(t.depth.data(), depth.data(), n * 4);
  Log("  %ux: %zu batches drawn (%u with an unsupported blend drawn opaque)", scale, list.size(), opaque);
  return t;
}

void Shot(uint32_t v, qvngs::GSInterface& gs) {
  qvndebug::Dir dir;
  qvndebug::Open(dir, DebugDir().c_str(), DirLog);  // a refusal is logged; the lines go on
  DumpTextures(dir, v, gs);

  uint32_t fbp = 0;
  const std::vector<const Stored*> list = DisplayList(gs, &fbp);
  if (list.empty()) {
    Log("vsync %u: no native batches for the displayed FBP 0x%x", v, fbp);
    qvndebug::Close(dir);
    return;
  }
  const Stored& first = *list.front();
  Region region = MakeRegion(first);
  // The margin, taken from the first batch's scissor, widens the region on both sides.
  region.margin = WideMargin(region, first.reg[kRegScissor]);
  Log("vsync %u: %zu batches to the displayed FBP 0x%x, %ux%u, FBW %u PSM 0x%x, ZBP 0x%x ZPSM 0x%x, "
      "XYOFFSET (%.1f, %.1f)",
      v, list.size(), fbp, region.width, region.height, region.fbw, region.psm, region.zbp, region.zpsm + 0x30,
      static_cast<double>(region.offset_x), static_cast<double>(region.offset_y));

  gs.flush();
  const auto* mapped = static_cast<const uint8_t*>(gs.map_vram_read(0, kVram));
  if (!mapped) {
    Log("  the GS memory cannot be read: no shot");
    qvndebug::Close(dir);
    return;
  }
  // A private copy of GS memory, so every later decode and the post-phase replay see the same
  // state.
  const std::vector<uint8_t> memory(mapped, mapped + kVram);

  const uint32_t scale = Scale();
  const Target t1 = Render(list, region, 1);
  // At scale 1 the 1x target is reused rather than drawn twice.
  const Target ts = scale < 2 ? t1 : Render(list, region, scale);
  if (t1.colour.empty() || ts.colour.empty()) {
    Log("  the redraw could not be made: no shot");
    qvndebug::Close(dir);
    return;
  }
  Log("  %zu texture images (%llu decoded so far, %llu uploaded; %llu composites made)", TexImageCount(),
      static_cast<ull>(TexDecodes()), static_cast<ull>(TexUploads()), static_cast<ull>(LiveFrames()));

  const uint32_t w = region.width, h = region.height;
  const size_t px = size_t{w} * h;
  std::vector<uint32_t> gsbuf;
  // The decoded buffer holds colour, then depth, then, when OwnerPlane succeeds and room allows,
  // an ownership plane, each px words long.
  DecodeGs(memory.data(), region, gsbuf);
  const qvnfx::Surface surface{region.fbp, region.fbw, region.psm, region.zbp, region.zpsm, w, h};
  const bool owner = qvnfx::OwnerPlane(surface, gsbuf) && gsbuf.size() >= 3 * px;
  // Padding to two planes keeps gs_depth inside the buffer when decoding produced less.
  gsbuf.resize(std::max(gsbuf.size(), 2 * px));
  const std::vector<uint32_t> gs_colour(gsbuf.begin(), gsbuf.begin() + static_cast<ptrdiff_t>(px));
  const uint32_t* gs_depth = gsbuf.data() + px;
  const uint32_t* plane = owner ? gsbuf.data() + 2 * px : nullptr;
  WritePng(dir, v, "gs_1x", w, h, gs_colour);

  std::vector<uint32_t> pic;
  if (plane) {
    OwnerPaint(gs_colour.data(), plane, px, pic);
    WritePng(dir, v, "owner_1x", w, h, pic);
    Log("  ownership: native owns %llu of %zu px%s", static_cast<ull>(OwnedCount(plane, px)), px,
        qvnfx::PreVram(fbp) ? " (before the post phase)" : "");
  }

  const char* reason = nullptr;
  // PostState 0 means no post phase and 1 a phase replayable at native scale; any other value is
  // not replayable, with reason possibly set.
  const int post = qvnfx::PostState(fbp, &reason);
  if (post != 0) {
    const char* trigger = qvnfx::PostTrigger(fbp);
    Log("  post phase: %zu draws, %s%s; started by %s", qvnfx::PostCount(fbp),
        post == 1 ? "replayed at native scale" : "NOT replayable: ", post == 1 ? "" : (reason ? reason : ""),
        trigger ? trigger : "");
    uint64_t c[4] = {};
    std::vector<uint32_t> replayed;
    // c receives the exact, ≤2, ≤8 and >8 counts of the 1x replay.
    if (post == 1 && qvnfx::Validate1x(surface, memory.data(), c, &replayed)) {
      WritePng(dir, v, "replay_1x", w, h, replayed);
      Log("  replay at 1x on the pre-effect GS frame vs the GS: exact %llu, <=2 %llu, <=8 %llu, >8 %llu",
          static_cast<ull>(c[0]), static_cast<ull>(c[1]), static_cast<ull>(c[2]), static_cast<ull>(c[3]));
    }
  }

  WritePng(dir, v, "native_only_1x", t1.width, t1.height, t1.colour);
  CompInput in;
  in.width = w;
  in.height = h;
  in.margin = region.margin;
  in.gs_colour = gs_colour.data();
  in.gs_depth = gs_depth;
  in.owner = plane;
  in.native1x = t1.colour.data();
  in.native1x_depth = t1.depth.data();
  in.depth_factor = 1.0f / region.depth_scale;
  in.threshold = Threshold();
  in.scale = 1;
  // At 1x, native and native1x both point at the 1x redraw; the scaled pass below changes only
  // scale, native and native_depth.
  in.native = t1.colour.data();
  in.native_depth = t1.depth.data();
  CompStats st1;
  std::vector<uint32_t> comp1;
  CpuComposite(in, comp1, &st1);
  WritePng(dir, v, "comp_1x", t1.width, t1.height, comp1);

  // pic is reused: the difference picture replaces the ownership painting.
  const DiffResult d = Diff1x(w, h, region.margin, gs_colour.data(), gs_depth, comp1.data(), t1.colour.data(),
                              t1.depth.data(), in.depth_factor, pic);
  WritePng(dir, v, "diff_1x", w, h, pic);
  Log("  1x: native covers %llu px, composite takes %llu; vs the GS where covered: exact %llu, <=2 %llu, "
      "<=8 %llu, >8 %llu",
      static_cast<ull>(st1.covered), static_cast<ull>(st1.taken), static_cast<ull>(d.covered.exact),
      static_cast<ull>(d.covered.le2), static_cast<ull>(d.covered.le8), static_cast<ull>(d.covered.gt8));
  LogBuckets("  1x: where the GS depth is the native surface's", d.surface);
  char what[96];
  std::snprintf(what, sizeof what, "  1x composite vs the GS, whole frame (%zu px)", px);
  LogBuckets(what, d.whole);

  // The scaled composite is only saved and counted, not compared with the GS.
  if (scale > 1) {
    in.scale = scale;
    in.native = ts.colour.data();
    in.native_depth = ts.depth.data();
    CompStats sts;
    std::vector<uint32_t> comps;
    CpuComposite(in, comps, &sts);
    char label[32];
    std::snprintf(label, sizeof label, "comp_%ux", scale);
    WritePng(dir, v, label, ts.width, ts.height, comps);
    std::snprintf(label, sizeof label, "native_only_%ux", scale);
    WritePng(dir, v, label, ts.width, ts.height, ts.colour);
    Log("  %ux: native covers %llu samples, composite takes %llu", scale, static_cast<ull>(sts.covered),
        static_cast<ull>(sts.taken));
  }

  if (LiveOn()) {
    ShootLive(dir, v, region, scale, gs_colour.data());
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "native_%06u_", v);
    // The skinning module writes its own images under the same name prefix.
    qvnskin::ShotMv(dir, prefix);
  }
  Log("  images: %s/native_%06u_*.png", DebugDir().c_str(), v);
  qvndebug::Close(dir);
}

}  // namespace qvnnative

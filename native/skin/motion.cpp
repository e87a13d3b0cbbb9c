// Motion vectors of the composite: the redraw's raw motion kept where the composite shows
// the native pixel, zero where the GS picture shows through; the debug view that paints
// them over the picture, and the dumps of the debug shots.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfg/cfg.h"
#include "gsmem/debug_out.h"
#include "native/native.h"
#include "native/skin/internal.h"
#include "native/skin/programs.h"
#include "native/store.h"

namespace qvnskin {

namespace {

// Recreated whenever the composite's size changes; it stays in GENERAL layout between resolves.
Vulkan::ImageHandle g_mv;     // resolved motion, RG16F, GENERAL
// Replaced on every resolve that has all its inputs, and kept until the next such resolve or the
// test reset.
Vulkan::ImageHandle g_rawmv;  // the latest redraw's motion target
bool g_view = false;
// Stays 16 unless debug.mv_view is a number above 1.
float g_view_full = 16.0f;
MvPush g_last;  // the last resolve's constants (the view reuses them)
// The last resolve's inputs: the view binds them again (its pass reads only the motion).
Vulkan::ImageHandle g_in_colour, g_in_depth;
Vulkan::BufferHandle g_in_words;
// Read on the first dump only, so a change of the setting afterwards has no effect.
int g_dump = -1;  // debug.native_mv_dump, read once; -1 not yet

float HalfToFloat(uint16_t h) {
  // Binary16 has a 5-bit exponent with bias 15 and a 10-bit mantissa. Normal values are (1024 +
  // m)·2^(e−25); for example 0x3C00 has e = 15 and m = 0, giving 1024·2^−10 = 1.0. Subnormals are
  // m·2^−24, and the sign is applied last, so 0x8000 yields −0.0.
  const int e = (h >> 10) & 31, m = h & 1023;
  float v;
  if (e == 0)
    v = std::ldexp(static_cast<float>(m), -24);
  else if (e == 31)
    v = m ? NAN : INFINITY;
  else
    v = std::ldexp(static_cast<float>(m | 1024), e - 25);
  return (h & 0x8000) ? -v : v;
}

}  // namespace

void ReadViewSetting() {
  // Resetting first means a missing, empty or non-numeric setting turns the view off.
  g_view = false;
  g_view_full = 16.0f;
  const char* t = qvncfg::CStr("debug.mv_view");
  if (!t || !*t) return;
  char* end = nullptr;
  const double v = std::strtod(t, &end);
  // Any finite non-zero number turns the view on. "0.5" or "−5" keep the full scale at 16, while
  // "32" sets it to 32.
  if (end == t || v == 0.0 || !std::isfinite(v)) return;
  g_view = true;
  if (v > 1.0) g_view_full = static_cast<float>(v);
}

bool ViewOn() { return g_view; }
float ViewFull() { return g_view_full; }
Vulkan::ImageHandle MotionImage() { return g_mv; }
Vulkan::ImageHandle RawMotionImage() { return g_rawmv; }

void ResolveMv(Vulkan::CommandBuffer& cmd, const MvInputs& in) {
  Vulkan::Program* prog = MvProgram(cmd.get_device());
  // With any input missing, nothing is recorded or dispatched, and the images of the last resolve
  // stay as they were.
  if (!prog || !in.composite || !in.native_colour || !in.native_depth || !in.raw_motion || !in.gs_words) return;
  g_rawmv = in.raw_motion;
  // Clamping to 1 keeps a zero-sized composite from asking for a zero-sized image.
  const uint32_t w = std::max(1u, in.composite->get_width()), h = std::max(1u, in.composite->get_height());
  // A new image goes from UNDEFINED to GENERAL, so its earlier contents count as discarded.
  if (!g_mv || g_mv->get_width() != w || g_mv->get_height() != h) {
    Vulkan::ImageCreateInfo ci;
    ci.width = w;
    ci.height = h;
    ci.format = VK_FORMAT_R16G16_SFLOAT;
    ci.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    g_mv = cmd.get_device().create_image(ci);
    if (!g_mv) return;
    cmd.image_barrier(*g_mv, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  } else {
    // The previous vblank's resolve (and a dump's copy) before this one's writes.
    cmd.image_barrier(*g_mv, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_COPY_BIT,
                      VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  }
  // Orders earlier compute-shader writes before this dispatch's reads and writes of the bound
  // images.
  cmd.barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  MvPush p;
  p.width = static_cast<int32_t>(w);
  p.height = static_cast<int32_t>(h);
  p.view = g_view ? 1 : 0;
  const uint32_t scale = std::max(1u, in.scale);
  // The full scale is in target samples: scale 3 with the setting 16 gives 48.
  p.full = static_cast<float>(scale) * g_view_full;
  p.scale = static_cast<int32_t>(scale);
  p.depth_factor = in.depth_factor;
  p.owner = in.owner ? 1 : 0;
  // Without an explicit width, the 1x width is derived from the composite: 1920 samples at scale 3
  // give 640.
  p.w1 = static_cast<int32_t>(in.width ? in.width : w / scale);
  p.margin = static_cast<int32_t>(in.margin);
  // Mode 0 is the resolve; ViewMv dispatches the same constants with mode 1.
  p.mode = 0;
  cmd.set_program(prog);
  cmd.set_texture(0, 0, *in.native_colour, Vulkan::StockSampler::NearestClamp);
  cmd.set_texture(0, 1, *in.native_depth, Vulkan::StockSampler::NearestClamp);
  cmd.set_texture(0, 2, *in.raw_motion, Vulkan::StockSampler::NearestClamp);
  cmd.set_storage_texture(0, 3, *in.composite);
  cmd.set_storage_texture(0, 4, *g_mv);
  cmd.set_storage_buffer(0, 5, *in.gs_words);
  cmd.push_constants(&p, 0, sizeof p);
  // One group per 8x8 tile, rounded up: a width of 1921 gives 241 groups.
  cmd.dispatch((w + 7) / 8, (h + 7) / 8, 1);
  // Makes the motion and composite writes available to any later stage that reads them.
  cmd.barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
  g_last = p;
  // The inputs are kept as handles so ViewMv can bind the same images and buffer again; the
  // const_casts only adapt the pointers to the handle constructors.
  g_in_colour = Vulkan::ImageHandle(const_cast<Vulkan::Image*>(in.native_colour));
  g_in_depth = Vulkan::ImageHandle(const_cast<Vulkan::Image*>(in.native_depth));
  g_in_words = Vulkan::BufferHandle(const_cast<Vulkan::Buffer*>(in.gs_words));
}

void ViewMv(Vulkan::CommandBuffer& cmd, const Vulkan::Image& composite) {
  // The view runs only when enabled and when the resolved motion still matches the composite's
  // size; otherwise nothing is recorded.
  if (!g_view || !g_mv || g_mv->get_width() != composite.get_width() || g_mv->get_height() != composite.get_height())
    return;
  Vulkan::Program* prog = MvProgram(cmd.get_device());
  if (!prog) return;
  // Everything that wrote the composite since the resolve (shadows, replay, PMODE merge).
  cmd.barrier(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_MEMORY_READ_BIT,
              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  // The inputs are checked after the barrier, so the barrier is recorded even when no dispatch
  // follows.
  if (!g_in_colour || !g_in_depth || !g_rawmv || !g_in_words) return;
  // Reusing the resolve's constants keeps the scale, margin and ownership setting of that resolve.
  MvPush p = g_last;
  p.mode = 1;
  cmd.set_program(prog);
  cmd.set_texture(0, 0, *g_in_colour, Vulkan::StockSampler::NearestClamp);
  cmd.set_texture(0, 1, *g_in_depth, Vulkan::StockSampler::NearestClamp);
  cmd.set_texture(0, 2, *g_rawmv, Vulkan::StockSampler::NearestClamp);
  cmd.set_storage_buffer(0, 5, *g_in_words);
  cmd.set_storage_texture(0, 3, composite);
  cmd.set_storage_texture(0, 4, *g_mv);
  cmd.push_constants(&p, 0, sizeof p);
  cmd.dispatch((composite.get_width() + 7) / 8, (composite.get_height() + 7) / 8, 1);
  cmd.barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
}

MvPicture MvPictureOf(const float* xy, uint32_t width, uint32_t height) {
  MvPicture o;
  const size_t n = size_t{width} * height;
  o.rgb.resize(n * 3);
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const float mx = xy[2 * i], my = xy[2 * i + 1];
    const float len = std::sqrt(mx * mx + my * my);
    float c[3] = {0.25f, 0.25f, 0.25f};
    // Vectors shorter than 0.05 are painted grey (0.25·255 + 0.5 gives 64) and are left out of the
    // statistics.
    if (len >= 0.05f) {
      // The hue is the direction mapped to 0..1, and each channel is a clamped triangle of it.
      // Example: motion (1, 0) gives h = 0.5, so R = 0 while G and B are 1, a cyan. Its brightness
      // is 0.25 + 0.75/64, about 0.26, reaching 1 at a length of 64.
      const float h = std::atan2(my, mx) / 6.2831855f + 0.5f;
      const float b = 0.25f + 0.75f * std::min(len / 64.0f, 1.0f);
      const float off[3] = {0.0f, 2.0f / 3.0f, 1.0f / 3.0f};
      for (int k = 0; k < 3; ++k) {
        float f = h + off[k];
        f -= std::floor(f);
        c[k] = std::clamp(std::fabs(f * 6.0f - 3.0f) - 1.0f, 0.0f, 1.0f) * b;
      }
      ++o.samples;
      sum += len;
      o.max = std::max(o.max, static_cast<double>(len));
    }
    for (int k = 0; k < 3; ++k) o.rgb[3 * i + k] = static_cast<uint8_t>(static_cast<int>(c[k] * 255.0f + 0.5f));
  }
  // The mean is over counted samples only, and 0 when there are none.
  o.mean = o.samples ? sum / static_cast<double>(o.samples) : 0.0;
  return o;
}

void DumpMv(qvndebug::Dir& dir, const Vulkan::Image& image, VkImageLayout layout, const std::string& prefix) {
  if (!qvnnative::Dev()) return;
  Vulkan::Device& dev = *qvnnative::Dev();
  const uint32_t w = image.get_width(), h = image.get_height();
  Vulkan::BufferCreateInfo bi;
  bi.domain = Vulkan::BufferDomain::CachedHost;
  // Four bytes per texel hold the two halves of an RG16F texel.
  bi.size = VkDeviceSize{w} * h * 4;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  Vulkan::BufferHandle buf = dev.create_buffer(bi);
  // Every failure below returns without a file or a log line.
  Vulkan::CommandBufferHandle cmd = buf ? dev.request_command_buffer() : Vulkan::CommandBufferHandle{};
  if (!cmd) return;
  // The image goes to transfer-source layout for the copy and back to the caller's layout
  // afterwards, so the caller sees it unchanged.
  cmd->image_barrier(image, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                     VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
  cmd->copy_image_to_buffer(*buf, image, 0, {0, 0}, {w, h});
  cmd->image_barrier(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout, VK_PIPELINE_STAGE_2_COPY_BIT, 0,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
  // Makes the copied bytes visible to the host reads after the fence.
  cmd->barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
               VK_ACCESS_2_HOST_READ_BIT);
  Vulkan::Fence fence;
  dev.submit(cmd, &fence);
  if (!fence) return;
  // Blocks until the device has finished the copy.
  fence->wait();
  const auto* p = static_cast<const uint16_t*>(dev.map_host_buffer(*buf, Vulkan::MEMORY_ACCESS_READ_BIT));
  if (!p) return;
  std::vector<float> xy(size_t{w} * h * 2);
  // The halves are read in order, two per texel, row by row, as the copy packed them.
  for (size_t i = 0; i < xy.size(); ++i) xy[i] = HalfToFloat(p[i]);
  const MvPicture pic = MvPictureOf(xy.data(), w, h);
  if (g_dump < 0) g_dump = qvncfg::GetInt("debug.native_mv_dump") != 0;
  if (g_dump) {
    // The raw file is the width and height as 4-byte words followed by the floats, in host byte
    // order.
    std::vector<uint8_t> f32(8 + xy.size() * 4);
    std::memcpy(f32.data(), &w, 4);
    std::memcpy(f32.data() + 4, &h, 4);
    std::memcpy(f32.data() + 8, xy.data(), xy.size() * 4);
    qvndebug::Write(dir, (prefix + "mv.f32").c_str(), f32.data(), f32.size());
  }
  qvndebug::WritePng(dir, (prefix + "mv.png").c_str(), w, h, 3, pic.rgb.data(), size_t{w} * 3);
  std::fprintf(stderr,
               "[native]   motion vectors %ux%u: %llu non-zero samples, mean %.2f px, max %.2f px -> %s/%smv.{png,f32}\n",
               w, h, static_cast<unsigned long long>(pic.samples), pic.mean, pic.max, dir.path.c_str(), prefix.c_str());
}

void ShotMv(qvndebug::Dir& dir, const char* prefix) {
  // A null prefix is treated as empty. The raw motion gets "raw" appended, so its files are named
  // prefix + "rawmv".
  const std::string p = prefix ? prefix : "";
  if (g_mv) DumpMv(dir, *g_mv, VK_IMAGE_LAYOUT_GENERAL, p);
  // The raw motion is passed in SHADER_READ_ONLY_OPTIMAL and the resolved one in GENERAL; DumpMv
  // restores each to that layout.
  if (g_rawmv) DumpMv(dir, *g_rawmv, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, p + "raw");
}

// Returns every global to its starting value, so the next resolve creates the motion image again.
void MotionResetForTest() {
  g_mv.reset();
  g_rawmv.reset();
  g_in_colour.reset();
  g_in_depth.reset();
  g_in_words.reset();
  g_view = false;
  g_view_full = 16.0f;
  g_dump = -1;
  g_last = MvPush{};
}

}  // namespace qvnskin

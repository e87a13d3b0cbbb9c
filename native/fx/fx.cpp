// The effects program on the main device, GS memory reads by pixel, the display circuits'
// merge over the finished picture, and the 1x check of a replay against the GS.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>

#include "gsmem/gs_memory.h"
#include "native/fx/fx_model.h"
#include "native/fx/internal.h"
#include "native/native.h"
#include "platform/gs/gs_interface.h"
#include "shaders/qvn_spv.h"

namespace qvnfx {

namespace {

// The base effects program and the device it was built on; when FxProgram is called with another
// device it rebuilds this and clears every variant, since those belong to the old device.
Vulkan::Device* g_prog_dev = nullptr;
Vulkan::Program* g_prog = nullptr;
// Programs built for a pass and a state, by their constants; at most kMaxVariants with
// state (a pass's program without state is always had).
constexpr size_t kMaxVariants = 96;
using Constants = std::array<uint32_t, kFxConstants>;
// Keyed by the full constant array: pass, known mask, eleven key fields and scale. g_stateful
// counts only entries whose known mask (c[1]) is non-zero, against kMaxVariants.
std::map<Constants, Vulkan::Program*> g_variants;
size_t g_stateful = 0;
// Programs with state built per frame. Each is a pipeline compile (tens of milliseconds on a
// GPU driver, a few hundred on the CPU device); a scene that brings a hundred new states at
// once stalled its first frame for seconds. The states past the budget take their pass's
// program (the same picture) until a later frame builds theirs.
constexpr size_t kNewPerFrame = 2;
// Stateful builds since the last FxNewFrame, checked against kNewPerFrame.
size_t g_new_this_frame = 0;
// When false, FxProgramFor hands out the base program for every pass and key.
bool g_specialise = true;
// Per device: the 1 x 1 white image and a record's worth of zeros for passes without
// primitives or tiles.
Vulkan::Device* g_res_dev = nullptr;
Vulkan::ImageHandle g_white;
Vulkan::BufferHandle g_zeros;
bool g_fail_logged = false;
Vulkan::Device* g_dev = nullptr;

}  // namespace

Vulkan::Device* FxDevice() { return g_dev; }
void SetDeviceForTest(Vulkan::Device* device) { g_dev = device; }

const uint32_t* const kFx = kSpv_fx_comp;
size_t FxSize() { return kSpv_fx_comp_size; }

// Storage buffers sit at bindings 0, 4 and 5, storage images at 1 and 2, and the sampled image at
// 3; Pmode binds to this layout. A device change resets the variant cache and stateful count but
// not the per-frame budget.
Vulkan::Program* FxProgram(Vulkan::Device& dev) {
  if (g_prog_dev != &dev) {
    Vulkan::ResourceLayout cl;
    cl.push_constant_size = sizeof(FxPush);
    cl.sets[0].storage_buffer_mask = 1u << 0 | 1u << 4 | 1u << 5;
    cl.sets[0].storage_image_mask = 1u << 1 | 1u << 2;
    cl.sets[0].sampled_image_mask = 1u << 3;
    g_prog = dev.request_program(kFx, FxSize(), &cl);
    g_prog_dev = &dev;
    g_variants.clear();
    g_stateful = 0;
  }
  return g_prog;
}

// Patches SPIR-V spec constants in a copy of the module. Past the 5-word header each instruction's
// word count is in the high 16 bits and its opcode in the low 16. The first walk maps each SpecId
// (OpDecorate with decoration 1) below n to its result id. The second sets the literal of each
// one-word OpSpecConstant with that result id. For example, `OpDecorate %17 SpecId 13` followed by
// `OpSpecConstant %uint %17 0` becomes value values[13].
std::vector<uint32_t> Specialise(const uint32_t* code, size_t words, const uint32_t* values, size_t n) {
  std::vector<uint32_t> out(code, code + words);
  // Result id of each constant id.
  std::vector<uint32_t> id_of(n, 0);
  for (size_t i = 5; i < words;) {
    const uint32_t len = out[i] >> 16, op = out[i] & 0xFFFF;
    // A zero word count would loop forever, and an overrun would read past the module; either one
    // ends the walk, leaving the rest of the copy unchanged.
    if (!len || i + len > words) break;
    if (op == 71 && len >= 4 && out[i + 2] == 1 && out[i + 3] < n) id_of[out[i + 3]] = out[i + 1];  // SpecId
    i += len;
  }
  for (size_t i = 5; i < words;) {
    const uint32_t len = out[i] >> 16, op = out[i] & 0xFFFF;
    if (!len || i + len > words) break;
    if (op == 50 && len == 4) {  // a 32-bit OpSpecConstant
      for (size_t k = 0; k < n; ++k)
        if (id_of[k] && id_of[k] == out[i + 2]) out[i + 3] = values[k];
    }
    i += len;
  }
  return out;
}

// Normalises a primitive's state so primitives that differ only in fields their other state
// ignores share one key and one program. All 11 fields are marked known.
FxKey FxKeyOf(const GpuPrim& p) {
  FxKey k;
  uint32_t prim = p.prim & 0x178, test = p.test & 0x7F00F, flags = p.flags & 0xFF;
  const bool tme = prim & 0x10;
  k.kind = p.kind;
  // Fields a primitive does not use under its other state are set to 0.
  if (p.kind == 6) prim &= ~0x8u;
  // Bit 0x100 of the primitive word only counts with texturing (0x10).
  if (!tme) prim &= ~0x100u;
  k.source = tme ? p.source : 0;
  // A frame read's texel format (TEX0's PSM: 0 as stored, 1 24 bits, 2 16 bits).
  if (k.source == 2) {
    const uint32_t tpsm = static_cast<uint32_t>(p.tex0 >> 20) & 63;
    // For example, a frame read whose TEX0 PSM is 10 gets 2 << 2, so source becomes 2 | 8 = 10.
    k.source |= (tpsm == 1 ? 1u : (tpsm == 2 || tpsm == 10) ? 2u : 0u) << 2;
  }
  k.texfn = tme ? static_cast<uint32_t>(p.tex0 >> 32) & 0x1C : 0;
  k.wrap = tme ? static_cast<uint32_t>(p.clamp) & 0xF : 0;
  k.mmag = tme ? p.tex1 & 0x20 : 0;
  k.alpha = (prim & 0x40) ? p.alpha[0] : 0;
  // PABE only with blending; COLCLAMP also for a dithered 16-bit frame; DTHE only there.
  if (!(flags & 8)) flags &= ~16u;
  if (!(prim & 0x40)) flags &= (flags & 16) ? ~2u : ~6u;
  // With test bit 0 clear, bits 0x300E are dropped; likewise bit 0x8000 follows bit 0x4000, and
  // bits 0x60000 follow bit 0x10000.
  if (!(test & 1)) test &= ~0x300Eu;
  if (!(test & 0x4000)) test &= ~0x8000u;
  if (!(test & 0x10000)) test &= ~0x60000u;
  k.prim = prim;
  k.test = test;
  k.flags = flags;
  k.fbmsk = p.fbmsk == 0;
  k.zmsk = p.zmsk != 0;
  k.known = 0x7FF;
  return k;
}

// Intersects two keys: bit i of known survives only if both keys know field i and agree on it.
// into's field values are left as they were; FxProgramFor zeroes any field whose bit is gone. For
// example, merging keys that differ only in alpha clears bit 6, so c[8] becomes 0.
void FxKeyMerge(FxKey& into, const FxKey& k) {
  // Field i of the key is bit i of known.
  uint32_t differ = (into.kind != k.kind) | (into.prim != k.prim) << 1 | (into.source != k.source) << 2 |
                    (into.texfn != k.texfn) << 3 | (into.wrap != k.wrap) << 4 | (into.mmag != k.mmag) << 5 |
                    (into.alpha != k.alpha) << 6 | (into.test != k.test) << 7 | (into.flags != k.flags) << 8 |
                    (into.fbmsk != k.fbmsk) << 9 | (into.zmsk != k.zmsk) << 10;
  into.known &= k.known & ~differ;
}

// The constants are c[0] the pass, c[1] the known mask, c[2..12] the known fields (0 where
// unknown) and c[13] the scale. Past the stateful limits it recurses with known 0, reaching the
// stateless variant, which counts against neither limit. A failed build returns the base program
// without caching, so the next call tries again.
Vulkan::Program* FxProgramFor(Vulkan::Device& dev, FxPass pass, const FxKey* key, uint32_t scale) {
  if (!FxProgram(dev)) return nullptr;
  if (!g_specialise) return g_prog;
  Constants c{};
  c[0] = static_cast<uint32_t>(pass);
  // With no key, or nothing known, c[1..12] stay 0: one stateless variant per pass and scale.
  if (key && key->known) {
    const uint32_t v[11] = {key->kind, key->prim, key->source, key->texfn, key->wrap, key->mmag,
                            key->alpha, key->test, key->flags, key->fbmsk, key->zmsk};
    c[1] = key->known & 0x7FF;
    for (int i = 0; i < 11; ++i) c[2 + i] = (c[1] >> i & 1) ? v[i] : 0;
  }
  c[13] = scale;
  auto it = g_variants.find(c);
  if (it != g_variants.end()) return it->second;
  if (c[1] && (g_stateful >= kMaxVariants || g_new_this_frame >= kNewPerFrame)) {
    // Too many states seen, or this frame has built its share: the pass's program without
    // them.
    FxKey none;
    none.known = 0;
    return FxProgramFor(dev, pass, &none, scale);
  }
  const std::vector<uint32_t> code = Specialise(kFx, FxSize() / 4, c.data(), c.size());
  Vulkan::ResourceLayout cl;
  cl.push_constant_size = sizeof(FxPush);
  cl.sets[0].storage_buffer_mask = 1u << 0 | 1u << 4 | 1u << 5;
  cl.sets[0].storage_image_mask = 1u << 1 | 1u << 2;
  cl.sets[0].sampled_image_mask = 1u << 3;
  Vulkan::Program* prog = dev.request_program(code.data(), code.size() * 4, &cl);
  if (!prog) return g_prog;
  // Only stateful builds use up the per-frame budget and the kMaxVariants cap.
  if (c[1]) ++g_stateful, ++g_new_this_frame;
  g_variants.emplace(c, prog);
  return prog;
}

void FxSpecialiseForTest(bool on) { g_specialise = on; }
size_t FxVariantsForTest() { return g_variants.size(); }

// Lets up to kNewPerFrame more stateful programs be built.
void FxNewFrame() { g_new_this_frame = 0; }

// Logs only the first failure until FxReset clears g_fail_logged.
void FxFailed(const char* what) {
  if (g_fail_logged) return;
  g_fail_logged = true;
  Log("effects pass skipped: %s could not be created", what);
}

// The image starts in GENERAL with storage, sampled and transfer usage, filled from data when data
// is given.
Vulkan::ImageHandle Storage(Vulkan::Device& dev, uint32_t w, uint32_t h, VkFormat format, const void* data) {
  Vulkan::ImageCreateInfo ci;
  ci.width = w;
  ci.height = h;
  ci.format = format;
  ci.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
             VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  ci.initial_layout = VK_IMAGE_LAYOUT_GENERAL;
  const Vulkan::ImageInitialData init{data, 0};
  return dev.create_image(ci, data ? &init : nullptr);
}

// Cached per device; a device change drops both resources. A resource that failed stays null and
// is retried on the next call. The zeros buffer is one zeroed GpuPrim.
bool FxResources(Vulkan::Device& dev, const Vulkan::Image** white, const Vulkan::Buffer** zeros) {
  if (g_res_dev != &dev) {
    g_white = nullptr;
    g_zeros = nullptr;
    g_res_dev = &dev;
  }
  if (!g_white) {
    const uint32_t texel = 0xFFFFFFFFu;
    g_white = Storage(dev, 1, 1, VK_FORMAT_R8G8B8A8_UNORM, &texel);
  }
  if (!g_zeros) {
    const GpuPrim zero{};
    Vulkan::BufferCreateInfo bi;
    bi.domain = qvnnative::StreamDomain(dev, false);
    bi.size = sizeof(GpuPrim);
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    g_zeros = dev.create_buffer(bi, &zero);
  }
  if (!g_white || !g_zeros) {
    FxFailed(!g_white ? "the white texture" : "the placeholder buffer");
    return false;
  }
  *white = g_white.get();
  *zeros = g_zeros.get();
  return true;
}

// Returns every cache to its first-use state, including the specialisation switch and the
// once-only failure log.
void FxReset() {
  g_dev = nullptr;
  g_prog_dev = nullptr;
  g_prog = nullptr;
  g_variants.clear();
  g_stateful = 0;
  g_new_this_frame = 0;
  g_specialise = true;
  g_res_dev = nullptr;
  g_white = nullptr;
  g_zeros = nullptr;
  g_fail_logged = false;
}

// With a table for psm, the address is the page (bp in pages, bw pages per page row, tab[0] rows
// per page) times 8192 plus tab's offset for the pixel within its 64-wide page. For example, bw
// 10, tab[0] 32, x 70, y 40 gives page bp + 10 + 1 and offset entry tab[1 + 6 + 64 * 8]. Otherwise
// Memory::Address takes bp * 32 as its base. Both results wrap to GS memory.
uint32_t GsAddr(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x, uint32_t y) {
  const uint32_t* tab = psm < 64 ? qvngs::Tab(psm) : nullptr;
  if (tab && tab[0] && bw) {
    const uint32_t h = tab[0];
    return ((bp + bw * (y / h) + x / 64) * 8192u + tab[1 + (x % 64) + 64 * (y % h)]) & ps2host::gs::kMemoryMask;
  }
  uint32_t nibble = 0;
  return ps2host::gs::Memory::Address(bp * 32, bw, x, y, psm, &nibble) & ps2host::gs::kMemoryMask;
}

// Returns the pixel as R in the low byte up to A in the high byte. In 16-bit formats each 5-bit
// channel is shifted left by 3, and the top bit becomes alpha 0x80. For example, 0x801F gives
// 0x800000F8. Format 1 forces alpha to 0x80.
uint32_t GsPixel(const uint8_t* vram, uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t x, uint32_t y) {
  const uint32_t a = GsAddr(fbp, fbw, psm, x, y);
  if (psm == 2 || psm == 10) {
    const uint32_t v = ps2host::gs::Load16(vram, a & ~1u);
    return (v & 0x1F) << 3 | ((v >> 5) & 0x1F) << 11 | ((v >> 10) & 0x1F) << 19 | ((v & 0x8000) ? 0x80000000u : 0);
  }
  const uint32_t v = ps2host::gs::Load32(vram, a & ~3u);
  return psm == 1 ? (v & 0xFFFFFF) | 0x80000000u : v;
}

// zm 0x32 and 0x3A read 16 bits, 0x30 the full 32 bits, and any other value the low 24 bits;
// addresses are aligned down to the word size.
uint32_t DepthWord(const uint8_t* mem, uint32_t a, uint32_t zm) {
  if (zm == 0x32 || zm == 0x3A) return ps2host::gs::Load16(mem, a & ~1u);
  const uint32_t v = ps2host::gs::Load32(mem, a & ~3u);
  return zm == 0x30 ? v : v & 0xFFFFFF;
}

uint32_t GsDepth(const uint8_t* vram, uint32_t zbp, uint32_t fbw, uint32_t zm, uint32_t x, uint32_t y) {
  return DepthWord(vram, GsAddr(zbp, fbw, zm, x, y), zm);
}

// Returns false when circuit 1 is off, when circuit 2 and the background are both off, or when
// both circuits show different frame buffers without a background. With a background (0x80), the
// merge pass (mode -1) runs over the scaled picture in 8 x 8 groups; for example, scale 2 and
// width 640 give 160 groups across.
bool Pmode(Vulkan::CommandBuffer& cmd, qvngs::GSInterface& gs, uint32_t scale, uint32_t width, uint32_t height,
           const Vulkan::Image& colour, const Vulkan::Image& depth) {
  using Priv = qvngs::PrivRegisterState;
  const Priv& priv = gs.get_priv_register_state();
  uint32_t pmode = static_cast<uint32_t>(priv[Priv::PMODE]);
  const bool en1 = pmode & 1, en2 = pmode & 2, slbg = pmode & 0x80;
  if (!en1 || (!en2 && !slbg)) return false;
  if (en2 && !slbg && (priv[Priv::DISPFB1] & 0x1FF) != (priv[Priv::DISPFB2] & 0x1FF)) return false;
  // Both circuits show the same frame buffer: the merge leaves the picture as it is.
  if (!slbg) return true;
  Vulkan::Device& dev = cmd.get_device();
  Vulkan::Program* prog = FxProgramFor(dev, FxPass::kMerge, nullptr);
  const Vulkan::Image* white = nullptr;
  const Vulkan::Buffer* zeros = nullptr;
  if (!prog) {
    FxFailed("the effects program");
    return false;
  }
  if (!FxResources(dev, &white, &zeros)) return false;
  cmd.set_program(prog);
  cmd.set_storage_buffer(0, 0, *zeros);
  cmd.set_storage_buffer(0, 4, *zeros);
  cmd.set_storage_buffer(0, 5, *zeros);
  cmd.set_storage_texture(0, 1, colour);
  cmd.set_storage_texture(0, 2, depth);
  cmd.set_texture(0, 3, *white, Vulkan::StockSampler::NearestClamp);
  FxPush pc;
  pc.mode = -1;
  pc.scale = static_cast<int32_t>(scale);
  pc.w = static_cast<int32_t>(width);
  pc.h = static_cast<int32_t>(height);
  pc.pmode = pmode;
  pc.bgcolor = static_cast<uint32_t>(priv[Priv::BGCOLOR]);
  cmd.push_constants(&pc, 0, sizeof(pc));
  cmd.dispatch((scale * width + 7) / 8, (scale * height + 7) / 8, 1);
  // Makes the merge's storage writes visible to whatever reads the images next.
  cmd.barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
  return true;
}

// Replays the frame buffer's post record at 1x over its snapshot and compares the result with
// gs_after. counters count pixels by the largest RGB channel difference (alpha is ignored): exact,
// at most 2, at most 8, and above. For example, 0x102030 against 0x102035 differs by 5 and goes to
// counters[2]. It blocks on a fence, and out receives the replayed pixels.
bool Validate1x(const Surface& sf, const uint8_t* gs_after, uint64_t counters[4], std::vector<uint32_t>* out) {
  for (int i = 0; i < 4; ++i) counters[i] = 0;
  auto it = g_post.find(sf.fbp);
  if (it == g_post.end() || !it->second.complete || !it->second.snapshotted || !gs_after || !sf.width ||
      !sf.height)
    return false;
  const std::vector<uint8_t>& snap = g_snap[sf.fbp].gs;
  Vulkan::Device* dev = FxDevice();
  if (snap.size() != ps2host::gs::kMemorySize || !dev) return false;
  const uint32_t w = sf.width, h = sf.height;
  const size_t n = size_t{w} * h;
  std::vector<uint32_t> colours(n), depths(n);
  // The depth format in the 0x30 range that DepthWord expects.
  const uint32_t zm = 0x30 | (sf.zpsm & 0xF);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      colours[size_t{y} * w + x] = GsPixel(snap.data(), sf.fbp, sf.fbw, sf.psm, x, y);
      depths[size_t{y} * w + x] = GsDepth(snap.data(), sf.zbp, sf.fbw, zm, x, y);
    }
  }
  Vulkan::ImageHandle colour = Storage(*dev, w, h, VK_FORMAT_R8G8B8A8_UNORM, colours.data());
  Vulkan::ImageHandle depth = Storage(*dev, w, h, VK_FORMAT_R32_UINT, depths.data());
  Vulkan::BufferCreateInfo bi;
  bi.domain = Vulkan::BufferDomain::CachedHost;
  bi.size = n * 4;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  Vulkan::BufferHandle back = dev->create_buffer(bi);
  Vulkan::CommandBufferHandle cmd = dev->request_command_buffer();
  if (!colour || !depth || !back || !cmd) {
    FxFailed("the 1x check's images");
    return false;
  }
  // The snapshot already holds the overlays (the GS drew them before the phase): only the
  // post record is replayed over it.
  if (!ReplayPost(*cmd, sf.fbp, 1, w, h, *colour, *depth, 0)) {
    cmd.reset();
    return false;
  }
  // The replay's writes must land before the copy reads the image, and the copy must finish before
  // the host maps the buffer.
  cmd->barrier(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
               VK_ACCESS_2_TRANSFER_READ_BIT);
  cmd->copy_image_to_buffer(*back, *colour, 0, {0, 0}, {w, h});
  cmd->barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
               VK_ACCESS_2_HOST_READ_BIT);
  Vulkan::Fence fence;
  dev->submit(cmd, &fence);
  // Without a fence there is nothing to wait on, so the result is never read.
  if (!fence) return false;
  fence->wait();
  const auto* px = static_cast<const uint32_t*>(dev->map_host_buffer(*back, Vulkan::MEMORY_ACCESS_READ_BIT));
  if (!px) return false;
  if (out) out->assign(px, px + n);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t a = px[size_t{y} * w + x], b = GsPixel(gs_after, sf.fbp, sf.fbw, sf.psm, x, y);
      int32_t d = 0;
      for (int ch = 0; ch < 24; ch += 8) {
        const int32_t e = std::abs(static_cast<int32_t>((a >> ch) & 255) - static_cast<int32_t>((b >> ch) & 255));
        d = std::max(d, e);
      }
      ++counters[d == 0 ? 0 : d <= 2 ? 1 : d <= 8 ? 2 : 3];
    }
  }
  return true;
}

}  // namespace qvnfx

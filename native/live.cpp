// The per-vblank composite: the displayed frame buffer's batches redrawn at the internal
// scale and merged with the GS's own picture, published as the live image; the last good
// composite held through fades.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "cfg/cfg.h"
#include "gsmem/decode.h"
#include "native/composite.h"
#include "native/fx/fx.h"
#include "native/gpu.h"
#include "native/gs_read.h"
#include "native/live.h"
#include "native/native.h"
#include "native/skin/skin.h"
#include "native/store.h"
#include "platform/gs/gs_interface.h"
#include "prof/prof.h"

namespace qvnnative {

namespace {

constexpr uint32_t kHoldVsyncs = 180;  // a held composite is shown for fewer vblanks than this
constexpr uint32_t kMaxAge = 4;        // batches older than this many native vblanks are not redrawn
// Motion vectors are resolved this many vblanks ahead of a planned debug shot (the shot
// dumps those of the composite it finds, which may be an earlier one reused).
constexpr uint32_t kMotionAhead = 64;

uint32_t g_good_vsync = 0;  // the vblank of the last composite with a replayable post phase
bool g_have_good = false;

// One profiled composite: a timestamp before the first pass and one after each pass (a
// pass that did not run ends where it began).
struct TsGroup {
  uint32_t vsync;
  Vulkan::TimestampHandle t[kLivePasses + 1];
};
std::deque<TsGroup> g_ts;
double g_pass_ms[kLivePasses] = {};  // GPU milliseconds per pass, summed over g_pass_n composites
uint64_t g_pass_n = 0;

// The timestamps of the composite being recorded (cmd null: profiling is off).
struct Stamps {
  Vulkan::CommandBuffer* cmd = nullptr;
  TsGroup group{};
  int next = 0;  // passes stamped so far
  // The end of pass (and of any pass before it that did not run).
  void After(LivePass pass) {
    if (!cmd) return;
    Vulkan::TimestampHandle t = cmd->write_timestamp(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    Take(pass, t);
  }
  // The end of pass, written by the pass itself.
  void Take(LivePass pass, const Vulkan::TimestampHandle& t) {
    for (; next < pass; ++next) group.t[next + 1] = group.t[next];  // passes that did not run
    group.t[pass + 1] = t;
    next = pass + 1;
  }
};

// The composite's memory of the last one it made.
struct LiveState {
  uint32_t last_fbp = ~0u, last_gen = ~0u;
  bool motion = false;  // the motion vectors of the live picture were resolved
  std::string last_why;
  std::vector<uint32_t> gsbuf;  // reused every vblank
  std::vector<uint32_t> tiles;  // the composite's tiles near owned pixels, reused
};
LiveState& State() {
  static LiveState s;
  return s;
}

FbFrame* DisplayFrame(ParallelGS::GSInterface& gs, uint32_t* fbp) {
  *fbp = DisplayFbp(gs.get_priv_register_state());
  auto it = Frames().find(*fbp);
  if (it == Frames().end() || it->second.batches.empty()) return nullptr;
  if (NativeVsyncs() - it->second.vsync > kMaxAge) return nullptr;
  return &it->second;
}

void Publish(Picture& p, const Vulkan::ImageHandle& image, const Region& r) {
  p.image = image;
  p.width = r.width;
  p.height = r.height;
  p.margin = r.margin;
  p.serial = image.serial();
}

void Drop(Picture& p) { p = Picture{}; }

// The last decode of each texture the GS drew itself, by (TEX0, TEXA, palette copy); the
// entry holds the palette copy so that its address names it while the entry lives. Only
// the uploaded-image map keeps the decode alive.
struct GsTexKey {
  uint64_t tex0, texa;
  uintptr_t clut;
  auto operator<=>(const GsTexKey&) const = default;
};
struct GsTexLast {
  std::shared_ptr<const ClutCopy> clut;
  std::weak_ptr<const Tex> tex;
};
std::map<GsTexKey, GsTexLast> g_gstex;
constexpr size_t kGsTexMax = 2 * kTexImageMax;

bool SameTexels(const Tex& a, const Tex& b) {
  return a.width == b.width && a.height == b.height && a.texels == b.texels;
}

// Textures the GS drew itself are decoded again from its current memory, once per distinct
// (TEX0, TEXA, palette copy) in this composite. A decode equal to the key's last one is
// replaced by it, so that its image is not uploaded again; a different one takes the key's
// place and the last one's image goes once no draw of this vblank uses it.
void RedecodeGsTextures(FbFrame& frame, const uint8_t* memory) {
  std::map<GsTexKey, std::shared_ptr<const Tex>> fresh;
  for (Stored& s : frame.batches) {
    if (!s.gs_tex) continue;
    const uint64_t tex0 = s.reg[kRegTex0], texa = s.reg[kRegTexa];
    const GsTexKey key{tex0, texa, reinterpret_cast<uintptr_t>(s.clut.get())};
    auto it = fresh.find(key);
    if (it == fresh.end()) {
      auto t = std::make_shared<Tex>();
      t->texels = DecodeTexture(memory, tex0, texa, &t->width, &t->height, s.clut ? s.clut->data() : nullptr);
      std::shared_ptr<const Tex> decoded = std::move(t);
      GsTexLast& last = g_gstex[key];
      std::shared_ptr<const Tex> before = last.tex.lock();
      if (before && SameTexels(*before, *decoded)) {
        decoded = std::move(before);
      } else {
        if (before) ReplaceTexImage(before.get());
        last.clut = s.clut;
        last.tex = decoded;
      }
      it = fresh.emplace(key, std::move(decoded)).first;
    }
    s.tex = it->second;
  }
  if (g_gstex.size() > kGsTexMax) {
    // Keys whose last decode is gone (its image trimmed, no batch holding it) are forgotten.
    std::erase_if(g_gstex, [](const auto& e) { return e.second.tex.expired(); });
    if (g_gstex.size() > kGsTexMax) g_gstex.clear();
  }
}

// A failure that leaves this vblank without a composite (the GS picture is shown); the
// next vblank tries again.
void Fail(LiveState& st) {
  Drop(LivePicture());
  st.last_fbp = st.last_gen = ~0u;
}

// Whether anything reads the motion vectors of a composite made in vblank v: the debug
// view, or a debug shot of v or of a vblank soon after.
bool MotionWanted(uint32_t v) {
  if (qvnskin::ViewOn()) return true;
  const std::set<uint32_t>& shots = ShotVsyncs();
  auto it = shots.lower_bound(v);
  return it != shots.end() && *it - v < kMotionAhead;
}

}  // namespace

std::vector<const Stored*> DisplayList(ParallelGS::GSInterface& gs, uint32_t* fbp) {
  std::vector<const Stored*> out;
  if (FbFrame* f = DisplayFrame(gs, fbp)) {
    out.reserve(f->batches.size());
    for (const Stored& s : f->batches) out.push_back(&s);
  }
  return out;
}

const char* const kLivePassName[kLivePasses] = {"redraw", "redraw 1x", "composite", "motion", "shadow",
                                               "replay", "pmode",  "motion view", "outline", "pick"};

void LivePassTimes(double ms[kLivePasses], uint64_t* composites) {
  for (int i = 0; i < kLivePasses; ++i) ms[i] = g_pass_ms[i];
  *composites = g_pass_n;
}

void ProfGpu() {
  Vulkan::Device* dev = Dev();
  const double period = dev ? dev->get_timestamp_period_ns() : 0.0;
  while (!g_ts.empty() && g_ts.front().t[kLivePasses]->is_signalled()) {
    const TsGroup& g = g_ts.front();
    double pass[kLivePasses];
    for (int i = 0; i < kLivePasses; ++i) {
      const uint64_t a = g.t[i]->get_ticks(), b = g.t[i + 1]->get_ticks();
      pass[i] = b > a ? static_cast<double>(b - a) * period * 1e-6 : 0.0;
      g_pass_ms[i] += pass[i];
    }
    ++g_pass_n;
    // The profiler's three: the redraw at scale, the 1x redraw, and everything after.
    double ms[3] = {pass[kPassRedraw], pass[kPassRedraw1x], 0.0};
    for (int i = kPassComposite; i < kLivePasses; ++i) ms[2] += pass[i];
    for (int i = 0; i < 3; ++i) qvnprof::g_gpu_ms[i] += ms[i];
    ++qvnprof::g_gpu_n;
    if (ms[0] + ms[1] + ms[2] > 8.0)
      std::fprintf(stderr, "[prof] vsync %u: slow live pass on the GPU: Sx %.1f, 1x %.1f, post %.1f ms\n", g.vsync,
                   ms[0], ms[1], ms[2]);
    g_ts.pop_front();
  }
  while (g_ts.size() > 64) g_ts.pop_front();
}

void Composite(ParallelGS::GSInterface& gs) {
  LiveState& st = State();
  const uint32_t vsync = LastVsync();
  uint32_t fbp = 0;
  FbFrame* frame = DisplayFrame(gs, &fbp);
  Picture& live = LivePicture();
  Picture& held = HeldPicture();
  if (!frame) {
    if (held.image && g_have_good && vsync - g_good_vsync < kHoldVsyncs && FlatFrame(gs, fbp)) {
      live = held;
    } else {
      Drop(live);
    }
    return;
  }
  // Nothing changed: the same picture (made again for a shot that needs its motion).
  if (live.image && fbp == st.last_fbp && frame->vsync == st.last_gen && (st.motion || !ShotVsyncs().count(vsync)))
    return;
  st.last_fbp = fbp;
  st.last_gen = frame->vsync;

  Vulkan::Device* dev = Dev();
  Vulkan::Program* comp = CompositeProgram();
  if (!dev || !comp || !DrawProgram()) return Fail(st);
  const uint32_t scale = Scale();
  const Stored& first = frame->batches.front();
  Region region = MakeRegion(first);
  region.margin = WideMargin(region, first.reg[kRegScissor]);
  const uint64_t tw = TargetWidth(region, scale), th = TargetHeight(region, scale);
  if (!TargetSizeOk(*dev, tw, th)) return Fail(st);

  // The post phase.
  const char* reason = "";
  const int post = qvnfx::PostState(fbp, &reason);
  if (post == 2) {
    const bool hold = held.image && g_have_good && vsync - g_good_vsync < kHoldVsyncs;
    if (!reason) reason = "";
    if (st.last_why != reason) {
      const char* trigger = qvnfx::PostTrigger(fbp);
      Log("vsync %u: post effect not replayable (%s; started by %s): %s", vsync, reason, trigger ? trigger : "",
          hold ? "holding the last frame" : "drawn without it");
      st.last_why = reason;
    }
    if (hold) {
      live = held;
      return;
    }
  } else {
    g_good_vsync = vsync;
    g_have_good = true;
  }

  // The GS memory: as it was before the post phase, or as the GS holds it now.
  const uint8_t* memory = qvnfx::PreVram(fbp);
  if (!memory) {
    qvnprof::Scope wait(11);
    gs.flush();
    memory = static_cast<const uint8_t*>(gs.map_vram_read(0, 0x400000));
  }
  if (!memory) return Fail(st);
  RedecodeGsTextures(*frame, memory);
  std::vector<const Stored*> batches;
  batches.reserve(frame->batches.size());
  for (const Stored& s : frame->batches) batches.push_back(&s);

  std::vector<uint32_t>& gsbuf = st.gsbuf;
  {
    qvnprof::Scope decode(12);
    DecodeGs(memory, region, gsbuf);
  }
  const qvnfx::Surface surface{region.fbp, region.fbw, region.psm, region.zbp, region.zpsm, region.width, region.height};
  qvnfx::OverlayColour(surface, gsbuf);
  const bool owner = qvnfx::OwnerPlane(surface, gsbuf);
  const size_t plane = size_t{region.width} * region.height;
  gsbuf.resize(owner ? std::max(gsbuf.size(), 3 * plane) : 3 * plane);
  if (!owner) std::fill(gsbuf.begin() + 2 * plane, gsbuf.end(), 0u);

  // The passes after the composite; those that read its depth.
  const int shadows = qvncfg::GetInt("renderer.shadows");
  const bool shadow_pass = shadows > 0 && ShadowReady();
  const bool replay = post == 1 || qvnfx::Overlay(fbp);
  const uint64_t pmode = gs.get_priv_register_state()[ParallelGS::PrivRegisterState::PMODE];
  const bool depth_read = shadow_pass || replay || (pmode & 0x81) == 0x81;
  // With an owner plane the composite's rule can only give native pixels in the tiles near
  // owned GS pixels: elsewhere it is the GS picture at scale, copied in, and the composite
  // pass runs over those tiles alone. Their list follows the planes in the word buffer.
  uint32_t tiles_at = 0, tile_count = 0;
  if (owner) {
    std::vector<uint32_t>& tiles = st.tiles;
    tiles.clear();
    OwnedTiles(gsbuf.data() + 2 * plane, region.width, region.height, scale, region.margin, tiles);
    gsbuf.resize(3 * plane);
    tiles_at = static_cast<uint32_t>(gsbuf.size());
    tile_count = static_cast<uint32_t>(tiles.size());
    gsbuf.insert(gsbuf.end(), tiles.begin(), tiles.end());
  }

  Vulkan::CommandBufferHandle cmd;
  Vulkan::ImageHandle colour, depth;
  GpuTarget native, native1;
  {
    qvnprof::Scope record(14);
    Vulkan::BufferCreateInfo bi;
    bi.domain = StreamDomain(*dev, false);
    bi.size = gsbuf.size() * sizeof(uint32_t);
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    Vulkan::BufferHandle words = dev->create_buffer(bi, gsbuf.data());
    Vulkan::BufferHandle base;
    if (owner) {
      const size_t samples = size_t{tw} * th;
      Vulkan::BufferCreateInfo ci;
      ci.domain = StreamDomain(*dev, false);
      ci.size = samples * (depth_read ? 2 : 1) * sizeof(uint32_t);
      ci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
      base = dev->create_buffer(ci);
      auto* out = base ? static_cast<uint32_t*>(dev->map_host_buffer(*base, Vulkan::MEMORY_ACCESS_WRITE_BIT)) : nullptr;
      if (!out) {
        Log("vsync %u: the composite's GS picture buffer could not be had", vsync);
        return Fail(st);
      }
      ScalePlane(gsbuf.data(), region.width, region.height, scale, region.margin, out);
      if (depth_read) ScalePlane(gsbuf.data() + plane, region.width, region.height, scale, region.margin, out + samples);
      dev->unmap_host_buffer(*base, Vulkan::MEMORY_ACCESS_WRITE_BIT);
    }
    cmd = dev->request_command_buffer();
    if (!words || !cmd) {
      Log("vsync %u: the composite's GS buffer or command buffer could not be had", vsync);
      return Fail(st);
    }
    Stamps stamps;
    if (qvnprof::g_on) {
      stamps.cmd = cmd.get();
      stamps.group.vsync = vsync;
      stamps.group.t[0] = cmd->write_timestamp(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    }
    native = RenderGpu(*cmd, batches, region, static_cast<int>(scale));
    stamps.After(kPassRedraw);
    if (owner || scale < 2) {
      native1 = native;
    } else {
      native1 = RenderGpu(*cmd, batches, region, 1);
      stamps.After(kPassRedraw1x);
    }
    if (!native || !native1 ||
        !CreateCompositeImages(*dev, static_cast<uint32_t>(tw), static_cast<uint32_t>(th), &colour, &depth)) {
      cmd.reset();  // recorded work is dropped unsubmitted
      return Fail(st);
    }
    CompPush push;
    push.width = region.width;
    push.height = region.height;
    push.scale = scale;
    push.threshold = Threshold();
    push.depth_factor = 1.0f / region.depth_scale;
    push.owner = owner;
    push.margin = region.margin;
    push.tiles = tiles_at;
    RecordComposite(*cmd, comp, *native.colour, *native.depth, *native1.colour, *native1.depth, *words, push, *colour,
                    *depth, base.get(), depth_read ? static_cast<uint32_t>(tw * th) : 0, tile_count);
    stamps.After(kPassComposite);
    // Motion is decided on the composite as this pass left it: shadows, the replay and the
    // PMODE merge change native pixels' colours afterwards. Only when something reads it.
    st.motion = MotionWanted(vsync);
    qvnskin::MvInputs mv;
    mv.composite = colour.get();
    mv.native_colour = native.colour.get();
    mv.native_depth = native.depth.get();
    mv.raw_motion = native.motion;
    mv.gs_words = words.get();
    mv.scale = scale;
    mv.depth_factor = 1.0f / region.depth_scale;
    mv.owner = owner;
    mv.width = region.width;
    mv.margin = region.margin;
    if (st.motion) {
      qvnskin::ResolveMv(*cmd, mv);
      stamps.After(kPassMotion);
    }
    if (shadow_pass) {
      ShadowPass(*cmd, batches, region, *native.depth, *colour, *depth, shadows);
      stamps.After(kPassShadow);
    }
    if (replay) {
      qvnfx::Replay(*cmd, fbp, scale, region.width, region.height, *colour, *depth, region.margin);
      stamps.After(kPassReplay);
    }
    if (qvnfx::Pmode(*cmd, gs, scale, region.width + 2 * region.margin, region.height, *colour, *depth))
      stamps.After(kPassPmode);
    if (qvnskin::ViewOn()) {
      qvnskin::ViewMv(*cmd, *colour);
      stamps.After(kPassView);
    }
    Vulkan::TimestampHandle outlined;
    const bool want_fence =
        OutlineAndPick(*cmd, *colour, native, region, scale, stamps.cmd ? &outlined : nullptr);
    if (outlined) stamps.Take(kPassOutline, outlined);
    // Hand-over: the presenter blits from GENERAL in a later submission.
    cmd->image_barrier(*colour, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    stamps.After(kPassPick);
    if (stamps.cmd) {
      bool all = true;
      for (const Vulkan::TimestampHandle& t : stamps.group.t) all = all && t;
      if (all) g_ts.push_back(std::move(stamps.group));
    }
    qvnprof::Scope submit(15);
    Vulkan::Fence fence;
    dev->submit(cmd, want_fence ? &fence : nullptr);
    CollectPicks(fence);
  }
  ProfGpu();

  Publish(live, colour, region);
  if (post != 2) held = live;
  CountLiveFrame();
}

void DropPictures() {
  Drop(LivePicture());
  Drop(HeldPicture());
  State().last_fbp = State().last_gen = ~0u;
}

void LiveResetForTest() {
  DropPictures();
  State().last_why.clear();
  g_have_good = false;
  g_good_vsync = 0;
  g_ts.clear();
  g_gstex.clear();
  for (double& ms : g_pass_ms) ms = 0.0;
  g_pass_n = 0;
}

}  // namespace qvnnative

// The per-vblank composite: the displayed frame buffer's batches redrawn at the internal
// scale and merged with the GS's own picture, published as the live image; the last good
// composite held through fades.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
// Motion vectors are resolved this many vblanks ahead of a planned debug shot: the shot
// dumps those of the composite it shows, which may be an earlier one reused or a held one
// (shown for fewer than kHoldVsyncs vblanks after it was made).
constexpr uint32_t kMotionAhead = kHoldVsyncs;

uint32_t g_good_vsync = 0;  // the vblank of the last composite with a replayable post phase
bool g_have_good = false;

using Clock = std::chrono::steady_clock;

// The device's pace: the last composite's submission and what the last ones took there. A
// new composite starts only once the device has finished the last one and PaceAllows it.
struct Pace {
  Vulkan::Fence fence;                      // the last composite's submission; empty once seen finished
  Vulkan::TimestampHandle begin, end;       // its start and end on the device (empty without timestamps)
  Clock::time_point submitted;
  Clock::time_point finished;               // when it was seen finished
  double device_ms[kPaceKept] = {};         // what the last finished composites took on the device
  uint32_t measured = 0;                    // composites measured so far
  uint64_t skipped = 0;                     // composites due at a vblank and not made
  bool due = false;                         // the last vblank's composite is still to be made
};
Pace g_pace;
bool g_paced = true;  // test seam: off, every due composite is made at once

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
  uint32_t last_gs_writes = 0;  // the GS's own writes into last_fbp when it was made
  bool motion = false;  // the motion vectors of the live picture were resolved
  std::string last_why;
  std::vector<uint32_t> gsbuf;  // reused every vblank
  // The composite's list of tiles near owned pixels, kept on its device for the next one.
  Vulkan::BufferHandle tiles;
  Vulkan::Device* tiles_dev = nullptr;
};
LiveState& State() {
  static LiveState s;
  return s;
}

// The displayed frame buffer's batches, when they are recent at the native vblank now
// (the one the last vblank counted, for a composite made after it).
FbFrame* DisplayFrame(qvngs::GSInterface& gs, uint32_t now, uint32_t* fbp) {
  *fbp = DisplayFbp(gs.get_priv_register_state());
  auto it = Frames().find(*fbp);
  if (it == Frames().end() || it->second.batches.empty()) return nullptr;
  if (now - it->second.vsync > kMaxAge) return nullptr;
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

// The last decode of each texture the GS drew itself, by (TEX0, TEXA), kept to compare
// the next decode with (an equal one keeps its uploaded image): a new palette for it is a
// new decode of the same texture, which takes the old one's place as a change of its pixels
// does. A texture no composite decoded in the last kGsTexKeep is forgotten (drawn again,
// it is uploaded again).
struct GsTexKey {
  uint64_t tex0, texa;
  auto operator<=>(const GsTexKey&) const = default;
};
struct GsTexLast {
  std::shared_ptr<const Tex> tex;
  uint64_t used = 0;  // g_gstex_round of its last decode
};
std::map<GsTexKey, GsTexLast> g_gstex;
uint64_t g_gstex_round = 0;  // composites that decoded GS-rendered textures
constexpr uint64_t kGsTexKeep = 8;

bool SameTexels(const Tex& a, const Tex& b) {
  return a.width == b.width && a.height == b.height && a.texels == b.texels;
}

// Textures the GS drew itself are decoded again from its current memory, once per distinct
// (TEX0, TEXA, palette copy) in this composite. A decode equal to the texture's last one is
// replaced by it, so that its image is not uploaded again; a different one (new pixels or
// a new palette) takes its place and the last one's image goes once no draw of this vblank
// uses it.
void RedecodeGsTextures(FbFrame& frame, const uint8_t* memory) {
  struct Fresh {
    uint64_t tex0, texa;
    uintptr_t clut;
    auto operator<=>(const Fresh&) const = default;
  };
  std::map<Fresh, std::shared_ptr<const Tex>> fresh;
  const uint64_t round = ++g_gstex_round;
  for (Stored& s : frame.batches) {
    if (!s.gs_tex) continue;
    const uint64_t tex0 = s.reg[kRegTex0], texa = s.reg[kRegTexa];
    const Fresh key{tex0, texa, reinterpret_cast<uintptr_t>(s.clut.get())};
    auto it = fresh.find(key);
    if (it == fresh.end()) {
      auto t = std::make_shared<Tex>();
      t->texels = DecodeTexture(memory, tex0, texa, &t->width, &t->height, s.clut ? s.clut->data() : nullptr);
      std::shared_ptr<const Tex> decoded = std::move(t);
      GsTexLast& last = g_gstex[GsTexKey{tex0, texa}];
      last.used = round;
      if (last.tex && SameTexels(*last.tex, *decoded)) {
        decoded = last.tex;
      } else {
        if (last.tex) ReplaceTexImage(last.tex.get());
        last.tex = decoded;
      }
      it = fresh.emplace(key, std::move(decoded)).first;
    }
    s.tex = it->second;
  }
  std::erase_if(g_gstex, [round](const auto& e) { return round - e.second.used >= kGsTexKeep; });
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

std::vector<const Stored*> DisplayList(qvngs::GSInterface& gs, uint32_t* fbp) {
  std::vector<const Stored*> out;
  if (FbFrame* f = DisplayFrame(gs, NativeVsyncs(), fbp)) {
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

namespace {

// The last composite has finished: what it took on the device, from its timestamps, or
// else (no timestamps) from its submission to now.
void Finished(Pace& p) {
  p.finished = Clock::now();
  double ms = std::chrono::duration<double, std::milli>(p.finished - p.submitted).count();
  Vulkan::Device* dev = Dev();
  if (dev && p.begin && p.end && p.begin->is_signalled() && p.end->is_signalled()) {
    const uint64_t a = p.begin->get_ticks(), b = p.end->get_ticks();
    if (b >= a) ms = static_cast<double>(b - a) * dev->get_timestamp_period_ns() * 1e-6;
  }
  p.device_ms[p.measured++ % kPaceKept] = ms;
  p.fence.reset();
  p.begin.reset();
  p.end.reset();
}

void Submitted(Vulkan::Fence fence, Vulkan::TimestampHandle begin, Vulkan::TimestampHandle end) {
  Pace& p = g_pace;
  p.fence = std::move(fence);
  p.begin = std::move(begin);
  p.end = std::move(end);
  p.submitted = Clock::now();
  if (!p.fence) Finished(p);  // nothing was submitted after all
}

}  // namespace

bool DeviceBusy() {
  Pace& p = g_pace;
  if (!p.fence) return false;
  if (!p.fence->wait_timeout(0)) return true;
  Finished(p);
  return false;
}

bool PaceAllows(bool shares_processor, double idle_ms, const double* recent_ms, uint32_t n) {
  if (!shares_processor || n < 2) return true;
  double least = recent_ms[0];
  for (uint32_t i = 1; i < n && i < kPaceKept; ++i) least = recent_ms[i] < least ? recent_ms[i] : least;
  return idle_ms >= least;
}

bool DeviceReady() {
  if (DeviceBusy()) return false;
  Vulkan::Device* dev = Dev();
  const Pace& p = g_pace;
  const double idle = std::chrono::duration<double, std::milli>(Clock::now() - p.finished).count();
  return PaceAllows(dev && SharesProcessor(*dev), idle, p.device_ms, std::min(p.measured, kPaceKept));
}

void PaceForTest(bool on) { g_paced = on; }

void WaitForDevice() {
  Pace& p = g_pace;
  if (!p.fence) return;
  p.fence->wait();
  Finished(p);
}

uint64_t CompositesSkipped() { return g_pace.skipped; }

namespace {

// What one composite works from: the displayed frame buffer's region at scale, its post
// phase, and the passes after the composite.
struct CompositeJob {
  uint32_t vsync = 0, fbp = 0, scale = 1;
  Region region{};
  uint64_t tw = 0, th = 0;  // the target's size
  int post = 0;             // the post phase's state (2: not replayable)
  int shadows = 0;
  bool owner = false;  // the GS words carry an owner plane
  bool cuts = false;   // and a cut plane after it
  bool shadow_pass = false, replay = false;
  bool depth_read = false;  // a pass after the composite reads its depth
  bool motion = false;      // something reads the motion vectors (resolved, so redrawn too)
  bool ids = false;         // the outline or the pick reads the object ids
};

// The post phase. False when the composite shows the last good picture instead, as a post
// effect it cannot replay is on screen.
bool PostPhase(LiveState& st, CompositeJob& job) {
  const char* reason = "";
  job.post = qvnfx::PostState(job.fbp, &reason);
  if (job.post != 2) {
    g_good_vsync = job.vsync;
    g_have_good = true;
    return true;
  }
  const Picture& held = HeldPicture();
  const bool hold = held.image && g_have_good && job.vsync - g_good_vsync < kHoldVsyncs;
  if (!reason) reason = "";
  if (st.last_why != reason) {
    const char* trigger = qvnfx::PostTrigger(job.fbp);
    Log("vsync %u: post effect not replayable (%s; started by %s): %s", job.vsync, reason, trigger ? trigger : "",
        hold ? "holding the last frame" : "drawn without it");
    st.last_why = reason;
  }
  if (!hold) return true;
  LivePicture() = held;
  return false;
}

// Appends to the GS words the cut plane: over each GS pixel of the region, the depth (float
// bits) of the last depth cut the redraw of the frame's batches puts there, all ones where
// none does. False (nothing appended) when the batches follow no cut.
bool CutPlane(const FbFrame& frame, const Region& region, std::vector<uint32_t>& gsbuf) {
  bool any = false;
  for (const Stored& s : frame.batches) any = any || s.cut;
  if (!any) return false;
  qvnfx::DepthCutsReady();
  any = false;
  for (const Stored& s : frame.batches) any = any || (s.cut && s.cut->w);
  if (!any) return false;
  const size_t at = gsbuf.size();
  gsbuf.resize(at + size_t{region.width} * region.height, ~0u);
  uint32_t* plane = gsbuf.data() + at;
  for (const Stored& s : frame.batches) {
    if (!s.cut) continue;
    const qvnfx::DepthCut& c = *s.cut;
    const uint32_t y1 = std::min(c.y + c.h, region.height), x1 = std::min(c.x + c.w, region.width);
    for (uint32_t y = c.y; y < y1; ++y) {
      for (uint32_t x = c.x; x < x1; ++x) {
        const float d = c.depth[size_t{y - c.y} * c.w + (x - c.x)];
        if (d >= 0.0f) std::memcpy(&plane[size_t{y} * region.width + x], &d, 4);
      }
    }
  }
  return true;
}

// The GS side of the composite into st.gsbuf: the region's colour, depth and owner planes
// from the GS memory as it was before the post phase (or as the GS holds it now), with the
// overlays' colours. The frame's GS-rendered textures are decoded again from the same
// memory. False when the memory cannot be read.
bool GsWords(qvngs::GSInterface& gs, FbFrame& frame, LiveState& st, CompositeJob& job) {
  const uint8_t* memory = qvnfx::PreVram(job.fbp);
  if (!memory) {
    qvnprof::Scope wait(11);
    gs.flush();
    memory = static_cast<const uint8_t*>(gs.map_vram_read(0, 0x400000));
  }
  if (!memory) return false;
  RedecodeGsTextures(frame, memory);
  const Region& region = job.region;
  std::vector<uint32_t>& gsbuf = st.gsbuf;
  {
    qvnprof::Scope decode(12);
    DecodeGs(memory, region, gsbuf);
  }
  const qvnfx::Surface surface{region.fbp, region.fbw, region.psm, region.zbp, region.zpsm, region.width, region.height};
  qvnfx::OverlayColour(surface, gsbuf);
  job.owner = qvnfx::OwnerPlane(surface, gsbuf);
  const size_t plane = size_t{region.width} * region.height;
  gsbuf.resize(3 * plane);
  if (!job.owner) std::fill(gsbuf.begin() + 2 * plane, gsbuf.end(), 0u);
  job.cuts = job.owner && CutPlane(frame, region, gsbuf);
  return true;
}

// The passes after the composite; those that read its depth; whether the motion vectors
// and the object ids are read.
void PlanPasses(qvngs::GSInterface& gs, CompositeJob& job) {
  job.shadows = qvncfg::GetInt("renderer.shadows");
  job.shadow_pass = job.shadows > 0 && ShadowReady();
  job.replay = job.post == 1 || qvnfx::Overlay(job.fbp);
  const uint64_t pmode = gs.get_priv_register_state()[qvngs::PrivRegisterState::PMODE];
  job.depth_read = job.shadow_pass || job.replay || (pmode & 0x81) == 0x81;
  job.motion = MotionWanted(job.vsync);
  job.ids = IdsWanted(job.region, job.scale);
}

// The passes after the composite, each stamped as it ends: motion (decided on the
// composite as its pass left it: shadows, the replay and the PMODE merge change native
// pixels' colours afterwards; resolved only when something reads it), shadows, the replay,
// the PMODE merge, the motion view, the outline and the pick, then the hand-over to the
// presenter. Returns whether the pick wants the submission's fence.
bool RecordAfterComposite(Vulkan::CommandBuffer& cmd, qvngs::GSInterface& gs, LiveState& st,
                          const CompositeJob& job, const std::vector<const Stored*>& batches, const GpuTarget& native,
                          const Vulkan::Buffer& words, Vulkan::Image& colour, Vulkan::Image& depth, Stamps& stamps) {
  const Region& region = job.region;
  st.motion = job.motion;
  if (st.motion) {
    qvnskin::MvInputs mv;
    mv.composite = &colour;
    mv.native_colour = native.colour.get();
    mv.native_depth = native.depth.get();
    mv.raw_motion = native.motion;
    mv.gs_words = &words;
    mv.scale = job.scale;
    mv.depth_factor = 1.0f / region.depth_scale;
    mv.owner = job.owner;
    mv.width = region.width;
    mv.margin = region.margin;
    qvnskin::ResolveMv(cmd, mv);
    stamps.After(kPassMotion);
  }
  if (job.shadow_pass) {
    ShadowPass(cmd, batches, region, *native.depth, colour, depth, job.shadows);
    stamps.After(kPassShadow);
  }
  if (job.replay) {
    qvnfx::Replay(cmd, job.fbp, job.scale, region.width, region.height, colour, depth, region.margin);
    stamps.After(kPassReplay);
  }
  if (qvnfx::Pmode(cmd, gs, job.scale, region.width + 2 * region.margin, region.height, colour, depth))
    stamps.After(kPassPmode);
  if (qvnskin::ViewOn()) {
    qvnskin::ViewMv(cmd, colour);
    stamps.After(kPassView);
  }
  Vulkan::TimestampHandle outlined;
  const bool want_fence = OutlineAndPick(cmd, colour, native, region, job.scale, stamps.cmd ? &outlined : nullptr);
  if (outlined) stamps.Take(kPassOutline, outlined);
  // Hand-over: the presenter blits from GENERAL in a later submission.
  cmd.image_barrier(colour, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                    VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
  stamps.After(kPassPick);
  return want_fence;
}

// Records the redraws, the composite and the passes after it, and submits them. The
// composite's colour image comes back in colour; false when a resource could not be had
// (nothing is submitted then).
bool RecordAndSubmit(Vulkan::Device& dev, Vulkan::Program* comp, qvngs::GSInterface& gs, LiveState& st,
                     const CompositeJob& job, const std::vector<const Stored*>& batches,
                     Vulkan::ImageHandle* colour) {
  const Region& region = job.region;
  const std::vector<uint32_t>& gsbuf = st.gsbuf;
  Vulkan::BufferCreateInfo bi;
  bi.domain = StreamDomain(dev, false);
  bi.size = gsbuf.size() * sizeof(uint32_t);
  bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  Vulkan::BufferHandle words = dev.create_buffer(bi, gsbuf.data());
  Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
  if (!words || !cmd) {
    Log("vsync %u: the composite's GS buffer or command buffer could not be had", job.vsync);
    return false;
  }
  Vulkan::TimestampHandle begin = cmd->write_timestamp(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
  Stamps stamps;
  if (qvnprof::g_on) {
    stamps.cmd = cmd.get();
    stamps.group.vsync = job.vsync;
    stamps.group.t[0] = cmd->write_timestamp(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
  }
  const uint32_t outputs = (job.motion ? kRedrawMotion : 0u) | (job.ids ? kRedrawId : 0u);
  const GpuTarget native = RenderGpu(*cmd, batches, region, static_cast<int>(job.scale), nullptr, outputs);
  stamps.After(kPassRedraw);
  GpuTarget native1;
  if (job.owner || job.scale < 2) {
    native1 = native;
  } else {
    native1 = RenderGpu(*cmd, batches, region, 1, nullptr, 0);
    stamps.After(kPassRedraw1x);
  }
  Vulkan::ImageHandle depth;
  if (!native || !native1 ||
      !CreateCompositeImages(dev, static_cast<uint32_t>(job.tw), static_cast<uint32_t>(job.th), colour, &depth)) {
    cmd.reset();  // recorded work is dropped unsubmitted
    return false;
  }
  CompPush push;
  push.width = region.width;
  push.height = region.height;
  push.scale = job.scale;
  push.threshold = Threshold();
  push.depth_factor = 1.0f / region.depth_scale;
  push.owner = job.owner;
  push.margin = region.margin;
  push.cuts = job.cuts;
  // With an owner plane the composite's rule can only give native pixels in the tiles near
  // owned GS pixels: elsewhere it is the GS picture at scale, which the device enlarges from
  // the 1x words, and the pass runs over the tiles the device lists.
  push.tiles = job.owner;
  if (st.tiles_dev != &dev) {
    st.tiles = nullptr;
    st.tiles_dev = &dev;
  }
  if (!RecordComposite(*cmd, comp, *native.colour, *native.depth, *native1.colour, *native1.depth, *words, push,
                       **colour, *depth, &st.tiles, job.depth_read)) {
    Log("vsync %u: the composite could not be recorded (its tile list or images could not be had)", job.vsync);
    cmd.reset();
    return false;
  }
  stamps.After(kPassComposite);
  const bool want_fence = RecordAfterComposite(*cmd, gs, st, job, batches, native, *words, **colour, *depth, stamps);
  if (stamps.cmd) {
    bool all = true;
    for (const Vulkan::TimestampHandle& t : stamps.group.t) all = all && t;
    if (all) g_ts.push_back(std::move(stamps.group));
  }
  Vulkan::TimestampHandle end = cmd->write_timestamp(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
  qvnprof::Scope submit(15);
  Vulkan::Fence fence;
  dev.submit(cmd, &fence);
  CollectPicks(want_fence ? fence : Vulkan::Fence());
  Submitted(std::move(fence), std::move(begin), std::move(end));
  return true;
}

}  // namespace

namespace {

// The composite of the vblank LastVsync: made now when it is due and may be (present, or a
// debug shot of that vblank; at the device's pace), else left due. late: after that vblank
// (the native vblank count has moved on past it), for a composite it left due.
void Compose(qvngs::GSInterface& gs, bool present, bool late) {
  LiveState& st = State();
  CompositeJob job;
  job.vsync = LastVsync();
  FbFrame* frame = DisplayFrame(gs, NativeVsyncs() - (late ? 1 : 0), &job.fbp);
  Picture& live = LivePicture();
  Picture& held = HeldPicture();
  g_pace.due = false;
  // A flat bright frame (a fade) shows the last good composite for a while.
  const auto hold = [&] {
    return held.image && g_have_good && job.vsync - g_good_vsync < kHoldVsyncs && FlatFrame(gs, job.fbp);
  };
  if (!frame) {
    if (hold()) {
      live = held;
    } else {
      Drop(live);
    }
    return;
  }
  // Nothing changed: the same picture (made again for a shot that needs its motion). The
  // GS drawing the frame anew by itself over the batches of an earlier one (a loading
  // screen) is a change: a new composite shows it, or the held one a fade.
  const bool shot = !late && ShotVsyncs().count(job.vsync) != 0;
  const uint32_t gs_writes = qvnfx::GsWrites(job.fbp);
  if (live.image && job.fbp == st.last_fbp && frame->vsync == st.last_gen) {
    if (gs_writes == st.last_gs_writes && (st.motion || !shot)) return;
    if (gs_writes != st.last_gs_writes && hold()) {
      live = held;
      st.last_gs_writes = gs_writes;
      return;
    }
  }
  // A composite is due. A shot of this vblank waits for the device; otherwise it is made
  // when the vblank may be presented and the device is ready for it, and else later
  // (ComposeLate, or a later vblank: the frame buffer's batches are not marked as composed).
  if (shot) {
    WaitForDevice();
  } else if (!present || (g_paced && !DeviceReady())) {
    if (!late) ++g_pace.skipped;
    g_pace.due = true;
    return;
  }
  st.last_fbp = job.fbp;
  st.last_gen = frame->vsync;
  st.last_gs_writes = gs_writes;

  Vulkan::Device* dev = Dev();
  Vulkan::Program* comp = CompositeProgram();
  if (!dev || !comp || !DrawProgram()) return Fail(st);
  job.scale = Scale();
  const Stored& first = frame->batches.front();
  job.region = MakeRegion(first);
  job.region.margin = WideMargin(job.region, first.reg[kRegScissor]);
  job.tw = TargetWidth(job.region, job.scale);
  job.th = TargetHeight(job.region, job.scale);
  if (!TargetSizeOk(*dev, job.tw, job.th)) return Fail(st);
  if (!PostPhase(st, job)) return;
  if (!GsWords(gs, *frame, st, job)) return Fail(st);
  std::vector<const Stored*> batches;
  batches.reserve(frame->batches.size());
  for (const Stored& s : frame->batches) batches.push_back(&s);
  PlanPasses(gs, job);

  Vulkan::ImageHandle colour;
  {
    qvnprof::Scope record(14);
    if (!RecordAndSubmit(*dev, comp, gs, st, job, batches, &colour)) return Fail(st);
  }
  ProfGpu();

  Publish(live, colour, job.region);
  if (job.post != 2) held = live;
  CountLiveFrame();
}

}  // namespace

void Composite(qvngs::GSInterface& gs, bool present) { Compose(gs, present, false); }

bool CompositeDue() { return g_pace.due && On() && LiveOn(); }

bool ComposeLate(qvngs::GSInterface& gs) {
  if (!CompositeDue() || !DeviceReady()) return false;
  const uint64_t made = LiveFrames();
  Compose(gs, true, true);
  if (LiveFrames() == made) return false;
  --g_pace.skipped;  // made after all
  return true;
}

void DropPictures() {
  Drop(LivePicture());
  Drop(HeldPicture());
  State().last_fbp = State().last_gen = ~0u;
}

void LiveResetForTest() {
  DropPictures();
  g_pace = Pace{};
  g_paced = true;
  State().last_why.clear();
  State().tiles = nullptr;
  State().tiles_dev = nullptr;
  g_have_good = false;
  g_good_vsync = 0;
  g_ts.clear();
  g_gstex.clear();
  g_gstex_round = 0;
  for (double& ms : g_pass_ms) ms = 0.0;
  g_pass_n = 0;
}

}  // namespace qvnnative

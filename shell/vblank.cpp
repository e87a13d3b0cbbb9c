// The per-vblank pipeline: everything done once per MsgVsync.
#include "shell/vblank.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfg/cfg.h"
#include "menu/menu.h"
#include "native/native.h"
#include "platform/sdl/sdl.h"
#include "shell/audio/audio.h"
#include "input/input.h"
#include "shell/log.h"
#include "shell/loop.h"
#include "shell/pipeline_cache.h"
#include "shell/platform.h"
#include "shell/present.h"
#include "prof/prof.h"
#include "shell/renderer.h"
#include "channel/seqword.h"
#include "shell/stream.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

void ReapplySettings(Renderer& r) {
  const uint32_t v = qvncfg::Version();
  if (v == r.cfg_version) return;
  r.cfg_version = v;
  const qvnvblank::SsaaChange c =
      qvnvblank::SsaaReapply(r.ssaa, qvncfg::GetInt("renderer.ssaa"), qvncfg::GetBool("renderer.ssaa_textures"));
  if (c.apply) {
    r.gs.flush();
    r.gs.set_super_sampling_rate(c.rate, true, c.textures);
    Log("SSAA %dx%s (live)", static_cast<int>(c.rate), c.textures ? " +textures" : "");
  }
  r.hires = c.rate >= 4 ? qvncfg::GetInt("renderer.hires_scanout") : 0;
  qvnnative::Apply(r.gs);
}

void FeedbackWrite(Renderer& r) {
  using Regs = qvngs::PrivRegisterState;
  const Regs& regs = r.gs.get_priv_register_state();
  qvnvblank::FeedbackRegs f;
  f.extwrite = regs[Regs::EXTWRITE];
  f.extbuf = regs[Regs::EXTBUF];
  f.extdata = regs[Regs::EXTDATA];
  f.dispfb1 = regs[Regs::DISPFB1];
  f.dispfb2 = regs[Regs::DISPFB2];
  uint8_t packet[qvnvblank::kFeedbackPacketSize];
  if (!qvnvblank::FeedbackPacket(f, packet)) return;
  if (qvnnative::On()) {
    qvnnative::Gif(2, packet, sizeof(packet), r.gs);
  } else {
    r.gs.gif_transfer(2, packet, sizeof(packet));
  }
}

void PollEvents(Renderer& r) {
  if (r.platform) {
    r.platform->poll_input();
    return;
  }
  if (!qvnsdl::WasInit(qvnsdl::kInitEvents)) return;
  qvnsdl::Event e;
  while (qvnsdl::PollEvent(&e)) {
    if (!qvnmenu::Event(e)) qvninput::Event(e);
  }
}

// The window's close request, the overlay menu's quit or a SIGTERM ends the process at the
// vblank that sees it, whether or not this vblank presents.
void EndIfClosed(const Renderer& r) {
  if (qvnloop::Gone(false)) qvnloop::EndGone();
  if (!r.windowed || !r.platform || r.platform->alive_flag) return;
  Log("window closed");
  qvnloop::End();
}

// Whether what shapes the window's picture besides the game's messages differs from the
// previous vblank's (never at the first), or the window was uncovered (what another window
// left there goes with the next present); keeps this vblank's.
bool ViewChanged(Renderer& r, bool menu) {
  const bool first = !r.view;
  if (first) r.view.emplace();
  qvnvblank::View& v = *r.view;
  uint32_t w = 0, h = 0;
  bool minimized = false;
  if (r.windowed && r.platform) {
    w = r.platform->width;
    h = r.platform->height;
    minimized = r.platform->minimized;
  }
  const bool changed = v.aspect != r.aspect || v.integer != r.integer || v.nearest != r.nearest || v.win_w != w ||
                       v.win_h != h || v.minimized != minimized || v.menu != menu;
  if (changed) {
    v.aspect = r.aspect;  // into the stored text's buffer
    v.integer = r.integer;
    v.nearest = r.nearest;
    v.win_w = w;
    v.win_h = h;
    v.minimized = minimized;
    v.menu = menu;
  }
  bool exposed = false;
  if (r.windowed && r.platform) {
    exposed = r.platform->exposed;
    r.platform->exposed = false;
  }
  return (changed && !first) || exposed;
}

// Stage-profiler times of one vblank: t0 start, t1 after the native vblank, t2 after the
// GS flush, t3 after the scan-out, t4 before and t5 after the overlay frame.
struct Times {
  bool on = false;
  uint64_t stage0[qvnprof::kStages] = {};
  uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0;
};

uint64_t Stamp(const Times& t) { return t.on ? qvnprof::Now() : 0; }

// The GS flush and the software GS's scan-out for this field. A scan-out that comes as pixels
// only is put into an image for the blits (held by uploaded until the end of the vblank).
qvngs::ScanoutResult Scanout(Renderer& r, uint32_t field, Times& t, Vulkan::ImageHandle* uploaded) {
  r.gs.flush();
  t.t2 = Stamp(t);
  qvngs::VSyncInfo info;
  info.phase = field;
  info.dst_layout = 6;  // VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL
  info.dst_stage = 0x400000000ull;  // VK_PIPELINE_STAGE_2_BLIT_BIT
  info.dst_access = 0x800;          // VK_ACCESS_2_TRANSFER_READ_BIT
  info.anti_blur = true;
  info.force_progressive = false;
  info.overscan = true;
  info.crop_overscan = false;
  info.weave_deinterlace = true;
  info.raw_fields = false;
  info.high_resolution_scanout = r.hires != 0;
  info.reserved = false;
  qvngs::ScanoutResult scan = r.gs.vsync(info);
  if (!scan.image && scan.pixels && r.device) {
    *uploaded = qvnpresent::UploadScanout(*r.device, scan.pixels, scan.width, scan.height);
    scan.image = uploaded->get();
  }
  t.t3 = Stamp(t);
  return scan;
}

// The statistics record the overlay menu reads this vblank; moves the batch count on.
qvnmenu::Stats FillStats(Renderer& r, const qvngs::ScanoutResult& scan, bool test, uint32_t test_w,
                         uint32_t test_h) {
  qvnmenu::Stats stats;
  if (r.windowed && r.platform && !test) {
    // The swapchain's size once there is one: the window system's size events can miss a
    // change (a fullscreen switch without a window manager), the surface's size cannot.
    const uint32_t sw = r.platform->get_swapchain_width(), sh = r.platform->get_swapchain_height();
    stats.win_w = sw && sh ? sw : r.platform->width;
    stats.win_h = sw && sh ? sh : r.platform->height;
  } else {
    stats.win_w = test_w;
    stats.win_h = test_h;
  }
  stats.src_w = r.src_w;
  stats.src_h = r.src_h;
  if (scan.image || scan) {
    stats.scan_w = std::max<uint32_t>(scan.image ? scan.image->get_width() : scan.width, 1);
    stats.scan_h = std::max<uint32_t>(scan.image ? scan.image->get_height() : scan.height, 1);
  }
  stats.present = r.windowed && r.wsi ? qvnplatform::PresentModeName(r.wsi->get_present_mode()) : "headless";
  if (shm) {
    stats.ring_used = qvnshm::Load(Header().write_pos) - qvnshm::Load(Header().read_pos);
  }
  stats.ring_size = kRingSize;
  stats.vsyncs = r.vsyncs;
  stats.presents = r.windowed ? r.presents : r.vsyncs;
  stats.native_presents = r.native_presents;
  stats.batches = r.batches;
  r.batches_last = r.batches;
  r.batches = 0;
  stats.native = qvnnative::On();
  stats.real_window = r.windowed && !test;
  std::copy(r.rect, r.rect + 4, stats.rect);
  return stats;
}

// The serial of the native composite image on offer (0: none).
uint64_t LiveSerial() {
  if (!qvnnative::On()) return 0;
  uint32_t lw = 0, lh = 0, m = 0;
  qvnnative::Live live = qvnnative::LiveImage(&lw, &lh, &m);
  if (!live.image) return 0;
  return live.serial ? live.serial : live.image.serial();
}

// The present decision's inputs known before the native step (the vblank numbers are read
// once here, so that the decision after it is the one the native step was told of).
qvnvblank::PresentIn EarlyPresentIn(const Renderer& r, uint32_t a, bool test) {
  qvnvblank::PresentIn pin;
  pin.menu_open = qvnmenu::IsOpen();
  pin.menu_test = test;
  pin.live = LiveSerial();
  pin.game_vsync = shm ? qvnshm::Load(Header().game_vsync) : a;
  pin.vsync = a;
  pin.vsyncs = r.vsyncs;
  pin.last_present_vsync = r.last_present_vsync;
  pin.shot = !r.shot_path.empty();
  return pin;
}

// Whether this vblank shows a new picture, and the present when it does. pin holds what
// was known before the native step.
void PresentIfNew(Renderer& r, const qvngs::ScanoutResult& scan, bool test, qvnvblank::PresentIn pin) {
  pin.menu_open = qvnmenu::IsOpen();
  pin.menu_test = test;
  pin.changed = ViewChanged(r, pin.menu_open || test);
  pin.overlay = qvnmenu::DrawnSerial();
  pin.live = LiveSerial();
  pin.composing = qvnnative::Composing();
  pin.due = qvnnative::CompositeDue();
  pin.messages = r.messages;
  if (qvnvblank::DecidePresent(r.decision, pin)) {
    r.Present(scan, !test);
    r.last_present_vsync = r.vsyncs;
  }
}

// A slow vblank's line, by phase, and the native stages that took the time.
void ReportSlow(uint32_t a, const Times& t) {
  static const char* const* names = qvnprof::kName;
  const uint64_t tend = qvnprof::Now();
  const double total = Ms(tend - t.t0);
  if (total <= 12.0) return;
  const double native = Ms(t.t1 - t.t0);
  Log("[prof] slow vsync %u: %.1f ms = native %.1f, gs %.1f (flush %.1f), input %.1f, menu/ui %.1f, present %.1f", a,
      total, native, Ms(t.t3 - t.t1), Ms(t.t2 - t.t1), Ms(t.t4 - t.t3), Ms(t.t5 - t.t4), Ms(tend - t.t5));
  if (native <= 6.0) return;
  char buf[512];
  size_t n = 0;
  buf[0] = 0;
  for (int i = 0; i < qvnprof::kStages && n <= 479; ++i) {
    const double d = Ms(qvnprof::g_ns[i] - t.stage0[i]);
    if (d < 0.3) continue;
    int k = std::snprintf(buf + n, sizeof(buf) - n, " %s %.1f", names[i], d);
    if (k < 0) break;
    n = std::min(sizeof(buf) - 1, n + static_cast<size_t>(k));
  }
  Log("[prof]   native stages this vsync:%s", buf);
}

// The menu test's shot and a pending screenshot.
void WriteShots(Renderer& r, const qvngs::ScanoutResult& scan) {
  uint32_t shot_w = 0, shot_h = 0;
  const std::string test_shot = qvnmenu::TestShot(&shot_w, &shot_h);
  if (!test_shot.empty()) r.WritePngOf(scan, test_shot, shot_w, shot_h, true);
  if (!r.shot_path.empty()) {
    r.WritePngOf(scan, r.shot_path, 0, 0, false);
    r.shot_path.clear();
  }
}

// The interval since the previous vblank (last: its time) into the period's statistics.
void CountInterval(Renderer& r, uint32_t a, Clock::time_point now, Clock::time_point* last) {
  const double d = std::chrono::duration<double, std::milli>(now - *last).count();
  *last = now;
  if (d > r.worst_ms) {
    r.worst_ms = d;
    r.worst_vsync = a;
  }
  if (d > 20.0) ++r.over20;
}

// Every 600 vblanks counted here: the period's report line, and a new period.
void Report(Renderer& r, uint32_t a, Clock::time_point now) {
  if (r.vsyncs % 600 != 0) return;
  const double s = std::chrono::duration<double>(now - r.report_start).count();
  const double secs = s > 0 ? s : 1e-9;
  // Every vblank so far counts once: repeats, skipped, held or presented.
  const qvnvblank::PresentState& d = r.decision;
  Log("vsync %u: %.1f vsyncs/s, %.1f MB/s GIF, %llu presents (%llu native); worst %.1f ms at vsync %u, %u over 20 "
      "ms, %llu repeats not presented, %llu skipped behind the game, %llu held for the device, %llu presented "
      "(%llu more between vblanks), %u audio underruns; native composites %llu made, %llu skipped",
      a, 600.0 / secs, static_cast<double>(r.gif_bytes) / secs / 1000000.0,
      static_cast<unsigned long long>(r.presents), static_cast<unsigned long long>(r.native_presents), r.worst_ms,
      r.worst_vsync, r.over20, static_cast<unsigned long long>(d.repeats), static_cast<unsigned long long>(d.skipped),
      static_cast<unsigned long long>(d.held), static_cast<unsigned long long>(d.presented),
      static_cast<unsigned long long>(d.between), qvnaudio::Underruns(),
      static_cast<unsigned long long>(qvnnative::CompositesMade()),
      static_cast<unsigned long long>(qvnnative::CompositesSkipped()));
  if (r.crt_passes || r.crt_plain || r.crt_warmups) {
    Log("CRT filter: %llu passes: %llu for presents (%llu plain while it was being built), %llu offscreen warm-up",
        static_cast<unsigned long long>(r.crt_passes), static_cast<unsigned long long>(r.crt_presents),
        static_cast<unsigned long long>(r.crt_plain), static_cast<unsigned long long>(r.crt_warmups));
  }
  if (const uint64_t dropped = qvnstream::TakeDropped()) {
    Log("stream: %llu frames dropped in the last 600 vsyncs (the reader is slower than the vblanks)",
        static_cast<unsigned long long>(dropped));
  }
  r.worst_ms = 0;
  r.over20 = 0;
  r.gif_bytes = 0;
  r.report_start = now;
}

}  // namespace

void Renderer::Vsync(uint32_t a, uint32_t b) {
  static Clock::time_point last = Clock::now();

  Times t;
  t.on = qvnprof::g_on;
  if (t.on) {
    t.t0 = qvnprof::Now();
    std::memcpy(t.stage0, qvnprof::g_ns, sizeof(t.stage0));
  }

  ReapplySettings(*this);
  qvnaudio::Poll();
  // The present decision is partly known now: a vblank that will not be presented (the
  // game is ahead) makes no composite.
  uint32_t early_w = 0, early_h = 0;
  const qvnvblank::PresentIn early = EarlyPresentIn(*this, a, qvnmenu::TestRunning(&early_w, &early_h));
  if (qvnnative::On()) qvnnative::Vsync(a, gs, qvnvblank::MayCompose(decision, early));
  t.t1 = Stamp(t);

  FeedbackWrite(*this);
  last_upload.reset();
  const qvngs::ScanoutResult scan = Scanout(*this, b, t, &last_upload);

  qvninput::BeginFrame(a);
  PollEvents(*this);
  qvninput::Publish();

  uint32_t test_w = 0, test_h = 0;
  const bool test = qvnmenu::TestRunning(&test_w, &test_h);
  qvnmenu::Stats stats = FillStats(*this, scan, test, test_w, test_h);
  t.t4 = Stamp(t);
  qvnmenu::Frame(a, stats);
  t.t5 = Stamp(t);
  EndIfClosed(*this);

  PresentIfNew(*this, scan, test, early);
  last_scan = scan;
  last_overlay = !test;
  if (t.on) ReportSlow(a, t);
  WriteShots(*this, scan);

  // Without a window the frame context moves on here; not while its work is unfinished (a
  // composite the device is still making), which would stop the loop until it is done.
  if (!windowed && device) device->try_next_frame_context();
  if (qvnstream::Active()) qvnstream::Frame(gs);

  ++vsyncs;
  if (shm) qvnshm::Store(Header().gpu_vsync, static_cast<uint32_t>(vsyncs));
  messages_at_vsync = messages;

  const Clock::time_point now = Clock::now();
  vblank_end = now;
  CountInterval(*this, a, now, &last);
  PipelineCacheSave(device);
  Report(*this, a, now);
}

namespace {

// No vblank for this long after the last one (about a vblank and a half): the game has
// paused (a loading pause, a debugger), and what the last vblank left for the device goes
// out without waiting for the next. Before that the next vblank does it, at the game's
// pace.
constexpr auto kPause = std::chrono::milliseconds(25);

}  // namespace

int64_t Renderer::IdleWaitNs() const {
  constexpr int64_t kWindow = 16000000, kDevice = 2000000;
  if (!windowed) return 100000000;
  if (!decision.pending && !qvnnative::CompositeDue()) return kWindow;
  const int64_t to_pause = std::chrono::duration_cast<std::chrono::nanoseconds>(vblank_end + kPause - Clock::now()).count();
  return to_pause > 0 ? std::clamp(to_pause, kDevice, kWindow) : kDevice;
}

void Renderer::Idle() {
  if (!windowed || !platform || !view) return;  // no picture before the first vblank
  platform->PollWindowEvents();
  EndIfClosed(*this);
  qvnvblank::IdleIn in;
  in.changed = ViewChanged(*this, view->menu);
  in.paused = Clock::now() - vblank_end >= kPause;
  // The composite the last vblank left due, while nothing came after it (its frame buffer
  // and batches are those it saw); its picture goes out at a later wake, once made.
  if (in.paused && messages == messages_at_vsync) qvnnative::ComposeLate(gs);
  in.live = LiveSerial();
  in.messages = messages;
  in.composing = qvnnative::Composing();
  if (qvnvblank::IdlePresent(decision, in)) {
    Present(last_scan, last_overlay);
    last_present_vsync = vsyncs;
  }
}

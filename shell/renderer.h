// The host shell's state object: one function-static instance in main, reached by the
// overlay's callbacks through g_r. Everything here is touched by the main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gs/gs_interface.h"
#include "platform/vk/vulkan.h"
#include "shell/present.h"
#include "shell/vblank.h"

class SdlPlatform;

// Releases the window platform (defined next to the platform; may be null).
struct SdlPlatformDelete {
  void operator()(SdlPlatform* p) const;
};

struct Renderer {
  Renderer();
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Stores seq into the header's reply_seq (after the reply data) and wakes every waiter.
  void Reply(uint32_t seq);
  // The per-vblank pipeline for MsgVsync (a = the game's vblank number, b = the field).
  void Vsync(uint32_t a, uint32_t b);
  // Between vblanks, while the ring is empty (the message loop's idle wait), with a window:
  // the window's own events and F11, and the last picture again when the window was
  // uncovered or resized. Once no vblank has come for a while (the game paused), what the
  // last vblank left for the device: its picture held while a composite was on the device,
  // presented once the device is done; the composite it left due, made once the device is
  // ready, then presented. Never waits for the device.
  void Idle();
  // How long the idle wait may sleep before Idle: a frame's time with a window (its
  // events), down to a few ms while a picture or a composite waits for the device once the
  // game paused; without a window 100 ms.
  int64_t IdleWaitNs() const;
  // Sets up the CRT pass (needs device).
  void InitCrt();

  // Declared in this order so that destruction runs: the presentation block, aspect,
  // shot_path, gs, wsi, platform, own_device, ctx.
  std::unique_ptr<Vulkan::Context> ctx;         // own context when there is no window
  std::unique_ptr<Vulkan::Device> own_device;   // own device when there is no window
  std::unique_ptr<SdlPlatform, SdlPlatformDelete> platform;  // null without SDL video
  std::unique_ptr<Vulkan::WSI> wsi;             // null when headless
  Vulkan::Device* device = nullptr;             // the WSI's device or own_device
  qvngs::GSInterface gs;
  bool windowed = false;
  uint64_t vsyncs = 0;        // vblanks processed
  uint64_t gif_bytes = 0;     // GIF payload bytes received
  uint64_t messages = 0;      // counted messages (all but vblank and wrap)
  uint32_t batches = 0;       // MsgBatch since the last vblank
  std::string shot_path;      // pending screenshot path
  int32_t window_scale = 2;   // display.window_scale, at least 1
  bool pmode_raw = false;     // debug.pmode_raw, read once at construction
  bool pmode_logged = false;  // the PMODE rewrite has been logged
  std::chrono::steady_clock::time_point report_start;  // start of the 600-vblank period
  int32_t hires = 0;          // high-resolution scan-out in use
  std::string aspect = "4:3"; // display.aspect
  bool integer = false;       // display.scale_mode is "integer"
  bool nearest = false;       // display.filter is "nearest"

  // ---- Presentation and statistics (per-vblank pipeline, picture output) ----
  // Display callbacks of the overlay menu (shell/platform.cpp).
  void ApplyDisplay();                  // re-reads the display settings
  void RequestShot(const char* path);   // the next vblank writes a screenshot there
  void Quit();                          // ends at once headless, else at the next present
  // Picture output (shell/present.cpp). BlitGame returns whether the native image was shown.
  bool BlitGame(Vulkan::CommandBuffer& cmd, Vulkan::Image& target, const qvngs::ScanoutResult& scan,
                bool crt);
  void Present(const qvngs::ScanoutResult& scan, bool with_overlay);
  // False when nothing was written (logged).
  bool WritePngOf(const qvngs::ScanoutResult& scan, const std::string& path, uint32_t width,
                  uint32_t height, bool with_overlay);

  uint32_t cfg_version = 0;          // qvncfg::Version at the last re-apply
  qvnvblank::Ssaa ssaa;              // super-sampling rate and textures last set
  uint32_t batches_last = 0;         // MsgBatch in the previous vblank
  uint64_t presents = 0;             // presents made
  uint64_t native_presents = 0;      // of which showed the native image
  uint64_t last_present_vsync = 0;   // vsyncs at the last present
  qvnvblank::PresentState decision;  // repeats, skipped, last seen native picture
  std::optional<qvnvblank::View> view;  // the previous vblank's view (none before the first)
  double worst_ms = 0;               // longest vblank interval of the report period
  uint32_t worst_vsync = 0;          // game vblank at which it ended
  uint32_t over20 = 0;               // intervals over 20 ms in the report period
  uint32_t src_w = 0, src_h = 0;     // source size of the last blit
  float rect[4] = {0, 0, 0, 0};      // game frame of the last blit: x, y, w, h
  qvnpresent::CrtPrograms crt_programs;
  int32_t crt_view[4] = {0, 0, 0, 0};  // CRT viewport: x, y, w, h
  int32_t crt_lines = 448, crt_cols = 512;
  std::vector<Vulkan::ImageHandle> chain;  // half-size images of the last blit
  Vulkan::ImageHandle crt_source;          // the picture copied for the CRT pass
  qvnpresent::CrtImages crt_images;        // the CRT pass's beam taps, rows and glow
  // The CRT's first frame, drawn offscreen after a plain present so that the device builds
  // what CRT frames need: none yet, on its way (crt_warm_done signals its end), or over.
  // Presents before it is over show the plain picture.
  enum class CrtWarm { None, Warming, Ready };
  CrtWarm crt_warm = CrtWarm::None;
  Vulkan::Fence crt_warm_done;
  std::chrono::steady_clock::time_point crt_warm_start;
  uint64_t crt_plain = 0;  // presents made without the CRT while it was wanted and not ready
  uint64_t crt_passes = 0;     // CRT passes recorded: for presents and the first frame's offscreen
  uint64_t crt_presents = 0;   // presents drawn through the CRT pass
  uint64_t crt_warmups = 0;    // passes drawn offscreen for the first frame (the warm-up)
  // The last vblank's picture, for presents between vblanks: its scan-out (whose image the
  // software GS keeps until its next scan-out) and the image its pixels were put into when
  // it came without one, whether the overlay was drawn, and the counted messages then.
  qvngs::ScanoutResult last_scan;
  Vulkan::ImageHandle last_upload;
  bool last_overlay = true;
  uint64_t messages_at_vsync = 0;
  std::chrono::steady_clock::time_point vblank_end;  // when the last vblank's work ended
  // ---- end of presentation and statistics ----
};

// The instance, for the overlay's callbacks; set once start-up has built it.
extern Renderer* g_r;

// The host shell's state object: one function-static instance in main, reached by the
// overlay's callbacks through g_r. Everything here is touched by the main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/gs/gs_interface.h"
#include "platform/vk/vulkan.h"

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
  // Sets up the CRT pass (needs device).
  void InitCrt();

  // Declared in this order so that destruction runs: the presentation block, aspect,
  // shot_path, gs, wsi, platform, own_device, ctx.
  std::unique_ptr<Vulkan::Context> ctx;         // own context when there is no window
  std::unique_ptr<Vulkan::Device> own_device;   // own device when there is no window
  std::unique_ptr<SdlPlatform, SdlPlatformDelete> platform;  // null without SDL video
  std::unique_ptr<Vulkan::WSI> wsi;             // null when headless
  Vulkan::Device* device = nullptr;             // the WSI's device or own_device
  ParallelGS::GSInterface gs;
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
  // ---- end of presentation and statistics ----
};

// The instance, for the overlay's callbacks; set once start-up has built it.
extern Renderer* g_r;

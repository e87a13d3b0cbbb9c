// The native renderer's control: turning it on and off from the settings, its GPU
// programs, the GIF entry while it is on, its per-vblank bookkeeping and the answers to the
// host shell's picture queries.
#include "native/native.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfg/cfg.h"
#include "gsmem/mirror.h"
#include "native/fx/fx.h"
#include "native/gpu.h"
#include "native/intake.h"
#include "native/live.h"
#include "native/programs.h"
#include "native/shadow.h"
#include "native/skin/internal.h"
#include "native/skin/skin.h"
#include "native/store.h"
#include "platform/gs/gs_interface.h"
#include "prof/prof.h"

namespace qvnnative {

namespace {

bool g_on = false;
bool g_ready = false;   // resources built
bool g_failed = false;  // resource set-up failed once; never tried again
Vulkan::Device* g_dev = nullptr;
int g_scale = 2;
bool g_live = true;
int32_t g_thr = 12;
std::string g_dir = "/tmp/qvn_native";
std::set<uint32_t> g_shots;
Vulkan::Program* g_prog = nullptr;
Vulkan::Program* g_comp = nullptr;
Picture g_live_pic;
Picture g_hold_pic;
bool g_break_programs = false;  // test seam: the programs' code is refused
int g_bar = -1;                 // streamed buffers in host-visible VRAM; -1 undecided
uint64_t g_live_frames = 0;     // composites made

int ClampScale(long v) { return v < 1 ? 1 : v > 8 ? 8 : static_cast<int>(v); }

// A truncated module is what a broken build or driver would hand the device.
Vulkan::Program* BuildDrawProgram(Vulkan::Device& dev) { return DrawProgram(dev, g_break_programs ? 8 : 0); }

// Decimal debug value, or fallback when the key is empty.
long DebugLong(const char* key, long fallback) {
  const char* t = qvncfg::CStr(key);
  return t ? std::strtol(t, nullptr, 10) : fallback;
}

// Builds everything the renderer needs, once. The programs are checked before anything
// large is set up, and a failure is remembered: set-up is never attempted again.
bool InitResources() {
  if (g_ready) return true;
  if (g_failed || !g_dev) return false;
  qvnprof::Init();
  g_live = DebugLong("debug.native_live", 1) != 0;
  g_thr = static_cast<int32_t>(DebugLong("debug.native_thr", 12));
  if (const char* d = qvncfg::CStr("debug.native_dir")) g_dir = d;
  if (const char* s = qvncfg::CStr("debug.native_shot")) {
    size_t ignored = 0;
    g_shots = ParseShots(s, &ignored);
    if (ignored) Log("debug.native_shot: %zu vsyncs beyond the first %zu ignored", ignored, kMaxShots);
  }

  if (!DeviceSupportsRedraw(*g_dev)) {
    g_failed = true;
    return false;
  }
  g_prog = BuildDrawProgram(*g_dev);
  g_comp = CompProgram(*g_dev);
  if (!g_prog || !g_comp || !qvnskin::Init(g_dev)) {
    g_failed = true;
    return false;
  }
  qvnfx::Init(g_dev);
  Log("on: set-0 strip batches, scale %dx, live %s, %zu shot vsyncs -> %s", g_scale, g_live ? "on" : "off",
      g_shots.size(), g_dir.c_str());
  g_ready = true;
  return true;
}

}  // namespace

void Log(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::fprintf(stderr, "[native] %s\n", buf);
}

bool Init(Vulkan::Device* device) {
  g_dev = device;
  const std::string scale = qvncfg::Get("renderer.native_scale");
  if (!scale.empty()) g_scale = ClampScale(std::strtol(scale.c_str(), nullptr, 10));
  const std::string want = qvncfg::Get("renderer.native");
  if (want.empty() || want == "0") return false;
  if (!InitResources()) {
    Log("cannot turn on: resource setup failed");
    return false;
  }
  Follow(true);
  g_on = true;
  return true;
}

void Apply(qvngs::GSInterface& gs) {
  const int scale = ClampScale(qvncfg::GetInt("renderer.native_scale"));
  if (scale != g_scale) {
    // The presenter crops the picture with the current scale: a picture of the old one
    // would be cut wrong, so both go and the next composite is made at the new scale.
    DropPictures();
    g_scale = scale;
  }
  const bool want = qvncfg::GetBool("renderer.native");
  if (want == g_on) return;
  if (!want) {
    g_on = false;
    DropPictures();
    IntakeDropBatches();
    Log("off (menu)");
    return;
  }
  if (!InitResources()) {
    Log("cannot turn on: resource setup failed");
    return;
  }
  // The mirror takes the GS memory as it stands; from now on it follows every packet.
  gs.flush();
  const uint8_t* vram = static_cast<const uint8_t*>(gs.map_vram_read(0, 0x400000));
  XferFlush();
  if (vram) {
    MirrorSeed(vram);
    qvnfx::SeedOwn(vram);
  } else {
    MirrorRenewAll();
  }
  Follow(true);
  qvnfx::Resume();  // a half-read packet from before the pause must not be resumed
  g_on = true;
  Log("on (menu): scale %dx, state seeded from the GS", g_scale);
}

bool On() { return g_on; }

uint32_t Scale() { return static_cast<uint32_t>(g_scale); }

Live LiveImage(uint32_t* width, uint32_t* height, uint32_t* margin) {
  *width = g_live_pic.width;
  *height = g_live_pic.height;
  if (margin) *margin = g_live_pic.margin;
  return Live{g_live_pic.image, g_live_pic.serial};
}

void Gif(uint32_t path, const uint8_t* data, uint32_t size, qvngs::GSInterface& gs) {
  // The effects layer parses the packet once, hands every qword to the mirror and forwards
  // the packet to the GS.
  qvnfx::Gif(path, data, size, gs, TrackQword, TrackPath(path), TrackImage);
  XferFlush();
}

void Vsync(uint32_t vsync, qvngs::GSInterface& gs, bool present) {
  XferFlush();
  IntakeBeginVsync(vsync);
  {
    qvnprof::Scope s(10);
    qvnfx::Vsync(vsync, gs);
  }
  {
    qvnprof::Scope s(16);
    qvnskin::Vsync(vsync);
  }
  if (g_live) Composite(gs, present);
  if (g_shots.count(vsync)) Shot(vsync, gs);
  if (vsync % 600 == 0)
    Log("vsync %u: %llu batches, %llu vertices, %llu live composites so far", vsync,
        static_cast<unsigned long long>(BatchCount()), static_cast<unsigned long long>(VertexCount()),
        static_cast<unsigned long long>(LiveFrames()));
  TrimTextures();
  IntakeEndVsync();
  qvnprof::Vsync(vsync);
}

Vulkan::BufferDomain StreamDomain(const Vulkan::Device& device, bool prefer_device) {
  int& bar = g_bar;
  if (bar < 0) {
    const VkPhysicalDeviceMemoryProperties& mp = device.get_memory_properties();
    const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    VkDeviceSize heap = 0;
    for (uint32_t i = 0; i < mp.memoryTypeCount; ++i) {
      if ((mp.memoryTypes[i].propertyFlags & want) != want) continue;
      const uint32_t h = mp.memoryTypes[i].heapIndex;
      if (h < mp.memoryHeapCount && mp.memoryHeaps[h].size > heap) heap = mp.memoryHeaps[h].size;
    }
    bar = heap > 0x40000000ull;
    if (const char* r = qvncfg::CStr("debug.rebar")) bar = std::strtol(r, nullptr, 10) != 0;
    Log("host-visible VRAM heap %llu MiB: streamed buffers in %s", static_cast<unsigned long long>(heap >> 20),
        bar ? "VRAM (Resizable BAR)" : "host memory (no Resizable BAR)");
  }
  if (!bar) return Vulkan::BufferDomain::Host;
  return prefer_device ? Vulkan::BufferDomain::LinkedDeviceHostPreferDevice : Vulkan::BufferDomain::LinkedDeviceHost;
}

// ---- Control state for the rest of the renderer ----

Vulkan::Device* Dev() { return g_dev; }
bool LiveOn() { return g_live; }
int32_t Threshold() { return g_thr; }
const std::string& DebugDir() { return g_dir; }
const std::set<uint32_t>& ShotVsyncs() { return g_shots; }
Vulkan::Program* DrawProgram() { return g_prog; }
Vulkan::Program* CompositeProgram() { return g_comp; }
Picture& LivePicture() { return g_live_pic; }
Picture& HeldPicture() { return g_hold_pic; }

uint64_t LiveFrames() { return g_live_frames; }
void CountLiveFrame() { ++g_live_frames; }
uint64_t CompositesMade() { return g_live_frames; }
bool Composing() { return DeviceBusy(); }

bool SharesProcessor(const Vulkan::Device& device) {
  return device.get_gpu_properties().deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
}

void BreakProgramsForTest(bool broken) { g_break_programs = broken; }
void StreamDomainResetForTest() { g_bar = -1; }

void ControlResetForTest() {
  g_on = g_ready = g_failed = g_break_programs = false;
  g_dev = nullptr;
  g_scale = 2;
  g_live = true;
  g_thr = 12;
  g_dir = "/tmp/qvn_native";
  g_shots.clear();
  g_prog = g_comp = nullptr;
  g_live_frames = 0;
  LiveResetForTest();  // the pictures and the composite's memory of the last one
  DropTexImagesForTest();
  ShadowResetForTest();      // programs and the map of the old device
  qvnskin::ResetForTest();   // buffers, histories and motion images of the old device
}

}  // namespace qvnnative

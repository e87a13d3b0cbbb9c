// The window platform and the display callbacks of the overlay menu.
#include "shell/platform.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "cfg/cfg.h"
#include "input/input.h"
#include "menu/menu.h"
#include "shell/log.h"
#include "shell/loop.h"
#include "shell/renderer.h"

namespace {

bool MenuFilter(const qvnsdl::Event& e) { return qvnmenu::Event(e); }
bool InputFilter(const qvnsdl::Event& e) { return qvninput::Event(e); }

// Plain function pointers that start as the real filters; SetFiltersForTest swaps them.
qvnplatform::Filter g_menu_filter = MenuFilter;
qvnplatform::Filter g_input_filter = InputFilter;

struct ModeRow {
  const char* text;
  Vulkan::WSI::PresentMode mode;
};

// Exact lowercase matches: "fifo" and "vsync" give the same mode, and any other text falls through
// to UnlockedNoTearing in PresentModeFor.
constexpr ModeRow kModes[] = {
    {"fifo", Vulkan::WSI::PresentMode::SyncToVBlank},
    {"vsync", Vulkan::WSI::PresentMode::SyncToVBlank},
    {"auto", Vulkan::WSI::PresentMode::UnlockedMaybeTear},
    {"immediate", Vulkan::WSI::PresentMode::UnlockedForceTearing},
};

// Indexed by the mode's numeric value, so this order has to follow the enum's values.
const char* const kModeNames[] = {"FIFO (vsync)", "Auto", "Immediate", "Mailbox"};

}  // namespace

namespace qvnplatform {

Vulkan::WSI::PresentMode PresentModeFor(std::string_view text) {
  for (const ModeRow& r : kModes) {
    if (text == r.text) return r.mode;
  }
  return Vulkan::WSI::PresentMode::UnlockedNoTearing;
}

const char* PresentModeName(Vulkan::WSI::PresentMode mode) {
  uint32_t i = static_cast<uint32_t>(mode);
  // Any value of 4 or more shows the last name.
  return i < 4 ? kModeNames[i] : kModeNames[3];
}

void SetFiltersForTest(Filter menu, Filter input) {
  g_menu_filter = menu ? menu : MenuFilter;
  g_input_filter = input ? input : InputFilter;
}

}  // namespace qvnplatform

VkSurfaceKHR SdlPlatform::create_surface(VkInstance instance, VkPhysicalDevice) {
  uint64_t surface = 0;
  if (!qvnsdl::VulkanCreateSurface(window, instance, &surface)) {
    Log("SDL_Vulkan_CreateSurface: %s", qvnsdl::GetError());
    return VK_NULL_HANDLE;
  }
  return reinterpret_cast<VkSurfaceKHR>(surface);
}

void SdlPlatform::destroy_surface(VkInstance instance, VkSurfaceKHR surface) {
  qvnsdl::VulkanDestroySurface(instance, reinterpret_cast<uint64_t>(surface));
}

std::vector<const char*> SdlPlatform::get_instance_extensions() {
  return qvnsdl::VulkanGetInstanceExtensions(window);
}

void SdlPlatform::poll_input() {
  qvnsdl::Event e;
  while (qvnsdl::PollEvent(&e)) HandleEvent(e);
}

void SdlPlatform::PollWindowEvents() {
  // F11 waits for its turn while the menu takes keys in theirs (HandleEvent).
  qvnsdl::TakeWindowEvents(!qvnmenu::QueueingKeys(), &window_events_);
  for (const qvnsdl::Event& e : window_events_) HandleEvent(e);
}

void SdlPlatform::ToggleFullscreen() {
  fullscreen = !fullscreen;
  qvnsdl::SetWindowFullscreen(window, fullscreen);
  // Stored as "1" or "0", the same setting that ApplyDisplay and BringUpWindow read.
  qvncfg::Set("display.fullscreen", fullscreen ? "1" : "0");
  Log("F11: fullscreen %s", fullscreen ? "on" : "off");
}

void SdlPlatform::HandleEvent(const qvnsdl::Event& e) {
  using qvnsdl::EventType;
  // While the menu takes keys in their turn, F11 waits for its own (the menu calls back).
  if (e.type == EventType::KeyDown && e.key.scancode == qvnsdl::kScancodeF11 && !e.key.repeat &&
      !qvnmenu::QueueingKeys()) {
    ToggleFullscreen();
    return;
  }
  // The menu gets the first look, then input; an event either filter consumes never reaches the
  // switch below, so a consumed Quit would not clear alive_flag.
  if (g_menu_filter(e)) return;
  if (g_input_filter(e)) return;
  switch (e.type) {
    case EventType::Quit:
    case EventType::WindowCloseRequested:
      alive_flag = false;
      break;
    case EventType::WindowMinimized:
      minimized = true;
      break;
    case EventType::WindowExposed:
      exposed = true;
      break;
    case EventType::WindowShown:
    case EventType::WindowMaximized:
    case EventType::WindowRestored:
      // A resize is requested only when coming back from a minimised window.
      if (minimized) request_resize();
      minimized = false;
      break;
    case EventType::WindowPixelSizeChanged:
      request_resize();
      // Clamped to at least 1: a data1 of 0 or -5 gives a width of 1.
      width = e.window.data1 > 1 ? static_cast<uint32_t>(e.window.data1) : 1;
      height = e.window.data2 > 1 ? static_cast<uint32_t>(e.window.data2) : 1;
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- display callbacks

void Renderer::ApplyDisplay() {
  // Read first so that the picture settings apply even without a window.
  qvnplatform::ReadPictureSettings(*this);
  if (!windowed || !platform) return;
  SdlPlatform& p = *platform;
  const bool fs = qvncfg::GetBool("display.fullscreen");
  // Compared with the current state, so an unchanged setting does not switch fullscreen again.
  if (fs != p.fullscreen) {
    p.fullscreen = fs;
    qvnsdl::SetWindowFullscreen(p.window, fs);
  }
  int s = qvncfg::GetInt("display.window_scale");
  if (s < 1) s = 1;
  if (s != window_scale) {
    window_scale = s;
    // While fullscreen the new scale is only recorded, and the window is not resized.
    if (!fs) qvnsdl::SetWindowSize(p.window, 512 * s, 448 * s);
  }
  if (!wsi) return;
  const std::string present = qvncfg::Get("display.present");
  const Vulkan::WSI::PresentMode mode = qvnplatform::PresentModeFor(present);
  // Only a mode that differs from the current one is set, so unchanged settings leave the
  // swapchain alone.
  if (mode == wsi->get_present_mode()) return;
  Log("present mode -> %s (swapchain recreated)", present.c_str());
  wsi->set_present_mode(mode);
}

// A null path is stored as the empty string.
void Renderer::RequestShot(const char* path) { shot_path = path ? path : ""; }

void Renderer::Quit() {
  // End never returns, so the dereference below runs only when there is a platform.
  if (!platform) qvnloop::End();
  platform->alive_flag = false;
}

namespace qvnplatform {

void ReadPictureSettings(Renderer& r) {
  r.aspect = qvncfg::Get("display.aspect");
  // Exact matches; any other value means fit scaling and the linear filter.
  r.integer = qvncfg::Get("display.scale_mode") == "integer";
  r.nearest = qvncfg::Get("display.filter") == "nearest";
}

bool BringUpWindow(Renderer& r) {
  if (!qvnsdl::Init(qvnsdl::kInitVideo | qvnsdl::kInitGamepad)) {
    Log("SDL_Init: %s", qvnsdl::GetError());
    return false;
  }
  // A setting below 1 gives a scale of 1.
  r.window_scale = std::max(qvncfg::GetInt("display.window_scale"), 1);
  const int s = r.window_scale;
  r.platform.reset(new SdlPlatform());
  SdlPlatform& p = *r.platform;
  p.window = qvnsdl::CreateWindow("Quorvane Book One (qvn-gpu)", 512 * s, 448 * s,
                                  qvnsdl::kWindowVulkan | qvnsdl::kWindowHighPixelDensity | qvnsdl::kWindowResizable);
  if (!p.window) {
    Log("SDL_CreateWindow: %s", qvnsdl::GetError());
    r.platform.reset();
    return false;
  }
  qvnsdl::SetWindowMinimumSize(p.window, 320, 240);
  if (qvncfg::Get("display.fullscreen") != "0") {
    p.fullscreen = true;
    qvnsdl::SetWindowFullscreen(p.window, true);
    // Synced before the pixel size is read below, so that read comes after the fullscreen switch.
    qvnsdl::SyncWindow(p.window);
  }
  int pw = 0, ph = 0;
  qvnsdl::GetWindowSizeInPixels(p.window, &pw, &ph);
  // A size the window does not report falls back to the scaled 512x448.
  p.width = static_cast<uint32_t>(pw > 0 ? pw : 512 * s);
  p.height = static_cast<uint32_t>(ph > 0 ? ph : 448 * s);

  r.wsi = std::make_unique<Vulkan::WSI>();
  r.wsi->set_platform(&p);
  r.wsi->set_backbuffer_format(Vulkan::WSI::BackbufferFormat::UNORM);
  r.wsi->set_extra_usage_flags(VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  const std::string present = qvncfg::Get("display.present");
  r.wsi->set_present_mode(PresentModeFor(present));

  ReadPictureSettings(r);
  Log("window: present %s, aspect %s, %s scaling, %s filter, F11 fullscreen", present.c_str(), r.aspect.c_str(),
      r.integer ? "integer" : "fit", r.nearest ? "nearest" : "linear");

  // Context, device, then surface and swapchain, stopping at the first failure; on success
  // r.device points into the WSI, so the WSI has to outlive its use.
  if (r.wsi->init_context_from_platform(1, Vulkan::Context::SystemHandles{}, 0x640, 0) && r.wsi->init_device() &&
      r.wsi->init_surface_swapchain()) {
    r.windowed = true;
    r.device = &r.wsi->get_device();
    return true;
  }
  Log("WSI init failed");
  // The WSI goes first, then the window, and then the platform, whose destructor does not destroy
  // the window.
  r.wsi.reset();
  qvnsdl::DestroyWindow(p.window);
  r.platform.reset();
  return false;
}

qvnmenu::Host MenuHost() {
  qvnmenu::Host h;
  // The callbacks capture nothing and go through g_r, so each does nothing until main sets g_r;
  // without a platform the fullscreen one does nothing either.
  h.apply = [] {
    if (g_r) g_r->ApplyDisplay();
  };
  h.shot = [](const char* path) {
    if (g_r) g_r->RequestShot(path);
  };
  h.quit = [] {
    if (g_r) g_r->Quit();
  };
  h.fullscreen = [] {
    if (g_r && g_r->platform) g_r->platform->ToggleFullscreen();
  };
  return h;
}

}  // namespace qvnplatform

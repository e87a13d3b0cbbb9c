// The window platform: connects the window to the WSI (surface, pixel size, alive flag)
// and pumps the window system's events: F11 first, then the overlay menu, then input.
#pragma once
#include <cstdint>
#include <string_view>

#include "menu/menu.h"
#include "platform/sdl/sdl.h"
#include "platform/vk/vulkan.h"

class SdlPlatform : public Vulkan::WSIPlatform {
 public:
  ~SdlPlatform() override = default;  // the window is not ours to destroy

  VkSurfaceKHR create_surface(VkInstance instance, VkPhysicalDevice gpu) override;
  void destroy_surface(VkInstance instance, VkSurfaceKHR surface) override;
  std::vector<const char*> get_instance_extensions() override;
  uint32_t get_surface_width() override { return width; }
  uint32_t get_surface_height() override { return height; }
  bool alive(Vulkan::WSI& wsi) override { return alive_flag; }
  void poll_input() override;
  void poll_input_async(Vulkan::InputHandler* handler) override { poll_input(); }

  // The handling of one event taken off the queue (the pump's body).
  void HandleEvent(const qvnsdl::Event& event);
  // Between vblanks: handles the window's own events (closing, exposure, size, minimising)
  // and F11 presses now, as the pump would; every other event waits in the queue for the
  // next vblank's pump, in its order (input and the menu take theirs per vblank).
  void PollWindowEvents();
  // F11: fullscreen on or off, kept in display.fullscreen.
  void ToggleFullscreen();

  qvnsdl::Window* window = nullptr;  // set by start-up
  bool alive_flag = true;            // false once the window is to close
  bool fullscreen = false;
  bool minimized = false;
  bool exposed = false;              // uncovered since the last present decision
  uint32_t width = 1024, height = 896;  // pixel size, never below 1 once set by events

 private:
  std::vector<qvnsdl::Event> window_events_;  // PollWindowEvents' take, reused
};

struct Renderer;

namespace qvnplatform {

// Start-up of the window: SDL video, the platform, the window (fullscreen unless the
// setting is exactly "0"), the WSI and its swapchain. On success r.windowed is set and
// r.device is the WSI's device; on failure everything made here is released again and
// the reason logged (the caller goes on headless).
bool BringUpWindow(Renderer& r);

// The picture settings that apply with or without a window (screenshots use them too):
// `display.aspect`, `display.scale_mode` ("integer") and `display.filter` ("nearest").
void ReadPictureSettings(Renderer& r);

// The WSI present mode for `display.present` (exact texts; anything else is mailbox).
Vulkan::WSI::PresentMode PresentModeFor(std::string_view text);
// The name the statistics show for a WSI present mode.
const char* PresentModeName(Vulkan::WSI::PresentMode mode);

// The event filters the pump offers every event to, in order; replaceable for tests
// (null restores the real ones). True means the event was consumed.
using Filter = bool (*)(const qvnsdl::Event&);
void SetFiltersForTest(Filter menu, Filter input);

// The overlay menu's host callbacks: Renderer::ApplyDisplay, RequestShot and Quit on g_r.
qvnmenu::Host MenuHost();

}  // namespace qvnplatform

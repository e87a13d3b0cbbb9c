// The overlay menu's interface to the host shell: the statistics record it reads each
// vblank, the host callbacks, start-up, the event filter, the per-vblank frame, drawing
// and the test hooks. The overlay owns the process's one Dear ImGui context. Main thread
// only.
#pragma once
#include <cstdint>
#include <string>

#include "platform/sdl/sdl.h"

namespace Vulkan {
class CommandBuffer;
class Device;
}  // namespace Vulkan

namespace qvnmenu {

// Per-vblank statistics the host shell fills for the overlay.
struct Stats {
  uint32_t win_w = 0, win_h = 0;  // window pixels (a menu test's size while one runs)
  uint32_t src_w = 0, src_h = 0;  // source of the last blit
  uint32_t scan_w = 0, scan_h = 0;  // this vblank's scan-out, 0 x 0 without an image
  const char* present = "headless";  // present-mode name
  uint32_t ring_used = 0, ring_size = 0;
  uint64_t vsyncs = 0;
  uint64_t presents = 0;  // the vblank count when headless
  uint64_t native_presents = 0;
  uint32_t batches = 0;
  bool native = false;
  bool real_window = false;
  float rect[4] = {0, 0, 0, 0};  // the game frame in window pixels: x, y, w, h
};

// The host shell's callbacks, copied by Init.
struct Host {
  void (*apply)() = nullptr;              // re-read the display settings
  void (*shot)(const char* path) = nullptr;  // request a screenshot
  void (*quit)() = nullptr;               // close the window / end the process
  void (*fullscreen)() = nullptr;         // toggle fullscreen, as F11 does
};

// Once at start: the device to draw with, the window (null headless), the settings
// record in the shared memory (null when there is none) and the host's callbacks.
void Init(Vulkan::Device* device, qvnsdl::Window* window, uint8_t* settings, const Host& host);
// Window events first go here; true when the overlay consumed the event.
bool Event(const qvnsdl::Event& event);
// Key presses reach the menu in their turn now (it is open in a window, or keys typed for
// it still wait for frames of their own): the host then hands F11 to Event as well, and
// the menu toggles fullscreen through the host's callback when F11's turn comes.
bool QueueingKeys();
// One overlay frame per vblank (and per setup-screen frame), after the event pump;
// `vsync` is the game's vblank number.
void Frame(uint32_t vsync, const Stats& stats);
// The settings menu is open (the presenter then presents every vblank).
bool IsOpen();
// Changes whenever what the overlay draws differs from what the frame before drew (the
// menu opened or closed, its contents, the performance overlay, a rebuilt-UI element
// appearing, changing or going): the presenter shows the next vblank then.
uint64_t DrawnSerial();
// The overlay renderer was set up: the overlay (and the setup screen) can be shown.
bool Ready();
// Something of the overlay is to be drawn this frame.
bool Visible();
// Records the overlay into the current render pass.
void Draw(Vulkan::CommandBuffer& cmd, uint32_t width, uint32_t height);
// A menu test runs: true, with the window size it asks for.
bool TestRunning(uint32_t* width, uint32_t* height);
// A menu test's pending shot: its path (empty when none) and size.
std::string TestShot(uint32_t* width, uint32_t* height);

}  // namespace qvnmenu

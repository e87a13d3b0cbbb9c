// ImGui's platform side over our window layer, frame half: display size, framebuffer
// scale and time step. Events reach ImGui through the event filter (menu/routing.cpp).
#include "menu/host.h"
#include "platform/sdl/sdl.h"

namespace qvnmenu {

namespace {
uint64_t g_last_ns = 0;
}

void GlueNewFrame(qvnsdl::Window* window, uint32_t surface_w, uint32_t surface_h) {
  ImGuiIO& io = ImGui::GetIO();
  int w = 0, h = 0, pw = 0, ph = 0;
  qvnsdl::GetWindowSize(window, &w, &h);
  qvnsdl::GetWindowSizeInPixels(window, &pw, &ph);
  const bool minimized = (qvnsdl::GetWindowFlags(window) & qvnsdl::kWindowMinimized) != 0;
  // The display is the surface the overlay is drawn into, in window units: the window
  // system's own sizes can lag behind it (a fullscreen switch without a window manager),
  // so they give only the pixel density.
  const float d = w > 0 && h > 0 && pw > 0 && ph > 0 ? float(ph) / float(h) : 1.0f;
  const float sw = surface_w ? float(surface_w) : float(pw), sh = surface_h ? float(surface_h) : float(ph);
  if (minimized || !(sw > 0) || !(sh > 0)) {
    io.DisplaySize = ImVec2(0, 0);
  } else {
    io.DisplaySize = ImVec2(sw / d, sh / d);
    io.DisplayFramebufferScale = ImVec2(d, d);
  }
  const uint64_t now = qvnsdl::GetTicksNs();
  const double dt = g_last_ns ? double(now - g_last_ns) / 1e9 : 1.0 / 60.0;
  io.DeltaTime = dt > 0 ? float(dt) : 0.0001f;
  if (!(io.DeltaTime > 0)) io.DeltaTime = 0.0001f;
  g_last_ns = now;
}

}  // namespace qvnmenu

namespace qvnmenu {

void GlueInit() {
  // io.KeysDown is indexed by the window system's scancodes (USB usage ids).
  int* map = ImGui::GetIO().KeyMap;
  map[ImGuiKey_Tab] = 43;
  map[ImGuiKey_LeftArrow] = 80;
  map[ImGuiKey_RightArrow] = 79;
  map[ImGuiKey_UpArrow] = 82;
  map[ImGuiKey_DownArrow] = 81;
  map[ImGuiKey_PageUp] = 75;
  map[ImGuiKey_PageDown] = 78;
  map[ImGuiKey_Home] = 74;
  map[ImGuiKey_End] = 77;
  map[ImGuiKey_Insert] = 73;
  map[ImGuiKey_Delete] = 76;
  map[ImGuiKey_Backspace] = 42;
  map[ImGuiKey_Space] = 44;
  map[ImGuiKey_Enter] = 40;
  map[ImGuiKey_Escape] = qvnsdl::kScancodeEscape;
  map[ImGuiKey_KeyPadEnter] = 88;
  map[ImGuiKey_A] = 4;
  map[ImGuiKey_C] = 6;
  map[ImGuiKey_V] = 25;
  map[ImGuiKey_X] = 27;
  map[ImGuiKey_Y] = 28;
  map[ImGuiKey_Z] = 29;
}

}  // namespace qvnmenu

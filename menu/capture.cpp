// Binding capture state shared by the controls page and the event and gamepad routing:
// starting a capture, ending it, and storing the key or button it caught.
#include "input/input.h"
#include "menu/host.h"
#include "platform/sdl/sdl.h"
#include "platform/sdl/sdl_input.h"

namespace qvnmenu {

int g_cap = 0;
uint32_t g_cap_mask = 0;
int g_cap_old = -1;
double g_cap_t = 0;
uint32_t g_cap_pad_prev = 0;

void CaptureStart(int kind, uint32_t mask, int old) {
  g_cap = kind;
  g_cap_mask = mask;
  g_cap_old = old;
  g_cap_t = Now();
  g_cap_pad_prev = 0;
  qvninput::MenuPad(&g_cap_pad_prev, nullptr, nullptr);
}

void CaptureEnd() { g_cap = 0; }

void FinishCapture(int code) {
  if (g_cap == 1) {
    // A key the window system could not name (scancode 0) would not read back from the
    // settings file: it binds nothing and the capture goes on.
    if (code <= 0 || code >= qvnsdl::kNumScancodes) return;
    if (g_cap_old >= 0) qvninput::SetKeyBind(g_cap_old, 0);
    qvninput::SetKeyBind(code, g_cap_mask);
    Log("bind: key %s -> %s", qvnsdl::GetScancodeName(code), qvninput::TargetNames(g_cap_mask).c_str());
  } else if (g_cap == 2) {
    if (code < 0) return;
    // An action keeps one gamepad button: every button (and trigger) bound to exactly it
    // is cleared first.
    for (const auto& [button, mask] : qvninput::PadBinds())
      if (mask == g_cap_mask) qvninput::SetPadBind(button, 0);
    qvninput::SetPadBind(code, g_cap_mask);
    Log("bind: gamepad %s -> %s", qvninput::PadButtonName(code), qvninput::TargetNames(g_cap_mask).c_str());
  } else {
    return;
  }
  qvninput::SaveBinds();
  g_cap = 0;
}

}  // namespace qvnmenu

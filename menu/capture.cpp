// Binding capture state shared by the controls page and the event and gamepad routing:
// starting and ending a capture. Storing the captured key or button is not written yet
// (FinishCapture below only ends the capture).
#include "menu/host.h"
#include "shell/input/input.h"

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

// Placeholder until binding capture stores what was pressed: the capture ends, nothing is
// bound.
void FinishCapture(int) { g_cap = 0; }

}  // namespace qvnmenu

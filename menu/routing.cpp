// Event and gamepad routing of the overlay: which window events the overlay takes (and so
// hides from the game's pad), which go to ImGui and which to the rebuilt UI's pointer; the
// gamepad step that opens and closes the menu, drives ImGui's navigation and feeds a
// binding capture; and ImGui's event half over our window layer.
#include <imgui/imgui.h>
#include <imgui/imgui_internal.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cfg/cfg.h"
#include "input/input.h"
#include "menu/host.h"
#include "menu/setup.h"
#include "menu/toolkit.h"
#include "platform/sdl/sdl.h"
#include "ui/overlay_calls.h"
#include "ui/prompts.h"

namespace qvnmenu {

namespace {

using qvnsdl::EventType;

// Gamepad button numbers.
constexpr int kSouth = 0, kEast = 1, kBack = 4, kGuide = 5, kStart = 6;
constexpr int kDpadUp = 11, kDpadDown = 12, kDpadLeft = 13, kDpadRight = 14;
constexpr int kLeftTriggerAxis = 4, kRightTriggerAxis = 5;
constexpr int kTriggerPress = 16000;
constexpr double kCaptureTimeout = 8.0;
constexpr int kScancodeEnter = 40, kScancodeKeypadEnter = 88;

// The navigation map: button bit, its key, and its key with the "nintendo" layout.
struct NavRow {
  int bit;
  int key;
  int nintendo;
};
constexpr NavRow kNavMap[] = {
    {kSouth, kPadFaceDown, kPadFaceRight}, {kEast, kPadFaceRight, kPadFaceDown}, {2, kPadFaceLeft, kPadFaceLeft},
    {3, kPadFaceUp, kPadFaceUp},           {9, kPadL1, kPadL1},                  {10, kPadR1, kPadR1},
    {kDpadUp, kPadDpadUp, kPadDpadUp},     {kDpadDown, kPadDpadDown, kPadDpadDown},
    {kDpadLeft, kPadDpadLeft, kPadDpadLeft}, {kDpadRight, kPadDpadRight, kPadDpadRight},
};

// ---- gamepad step state
uint32_t g_prev = 0;          // raw buttons of the previous step
bool g_back_prev = false;     // Back held at the previous step
bool g_combo_prev = false;    // a menu combo held at the previous step
uint32_t g_pad_prev = 0;      // navigation mask (buttons and the stick's d-pad bit) last sent
int g_stick_dir = -1;         // the d-pad button the left stick stands for, -1 none
int g_bit_key[32];            // the key a held bit's press went to, -1 none

// ---- navigation and pad-key state: levels changed only by the gamepad step's differences
bool g_nav[kPadKeyCount] = {};
float g_pad_dur[kPadKeyCount];       // seconds held as of this frame, -1 up
float g_pad_dur_prev[kPadKeyCount];  // the same one frame earlier

// ---- ImGui's event half. While the menu is open in a window, every key change, typed
// text, pointer move and button change waits in arrival order until a frame takes it, and
// is acted upon in its turn (F1, Escape, F10 and F11 too, and the gamepad's menu combo
// while keys wait): each frame takes at most one key press (a second press waits for a
// frame of its own, as does everything after it, and none is taken in the frame right
// after one), typed text never in the frame of a press before it, and nothing while a text
// field a press opened does not take input yet. A press and its release in one frame reach
// ImGui as a press now and the release after the next NewFrame. Each press carries the
// modifiers held when it happened. What waits when the menu closes in its turn goes where
// it would have gone had the menu been closed when it was typed: F1, Escape, F10 and F11 to
// the menu, other keys to the game (which takes them a pad record at a time, and an F1 or
// Escape behind them waits until it has).
struct Pending {
  enum Kind : uint8_t { kKey, kButton, kMove, kText, kToggle } kind;
  bool down = false;
  bool repeat = false;
  int code = 0;    // scancode or ImGui mouse button
  uint16_t mod = 0;
  float x = 0, y = 0;
  std::string text;
};
std::vector<Pending> g_pending;
size_t g_pending_at = 0;  // the first one not yet taken
bool g_key_pressed_prev = false;  // the previous frame took a key press
int g_mod_next = -1;  // modifiers of a key change taken after the frame's press: the next frame's
bool g_key_fresh[qvnsdl::kNumScancodes] = {};
bool g_key_late[qvnsdl::kNumScancodes] = {};
bool g_mouse_fresh[5] = {};
bool g_mouse_late[5] = {};
bool g_text_on = false;
std::string g_clipboard;

void ResetPadKeys() {
  std::fill(std::begin(g_nav), std::end(g_nav), false);
  std::fill(std::begin(g_pad_dur), std::end(g_pad_dur), -1.0f);
  std::fill(std::begin(g_pad_dur_prev), std::end(g_pad_dur_prev), -1.0f);
  std::fill(std::begin(g_bit_key), std::end(g_bit_key), -1);
}

struct PadKeysInit {
  PadKeysInit() { ResetPadKeys(); }
} g_pad_keys_init;

// ImGui's mouse button for the window system's (left, middle, right, x1, x2 → 0, 2, 1, 3, 4).
int ImGuiButton(int button) {
  static constexpr int kMap[6] = {-1, 0, 2, 1, 3, 4};
  return button >= 1 && button <= 5 ? kMap[button] : -1;
}

const char* ClipboardGet(void*) {
  g_clipboard = qvnsdl::GetClipboardText();
  return g_clipboard.c_str();
}
void ClipboardSet(void*, const char* text) { qvnsdl::SetClipboardText(text); }

// More than this many changes waiting (no frame takes them, e.g. while minimised): the
// newest are dropped.
constexpr size_t kPendingMost = 4096;

void FeedImGui(const qvnsdl::Event& e) {
  if (!HostWindow() || !ImGui::GetCurrentContext()) return;
  if (g_pending.size() - g_pending_at >= kPendingMost) return;
  ImGuiIO& io = ImGui::GetIO();
  if (!io.GetClipboardTextFn || io.GetClipboardTextFn != ClipboardGet) {
    io.GetClipboardTextFn = ClipboardGet;
    io.SetClipboardTextFn = ClipboardSet;
  }
  switch (e.type) {
    case EventType::KeyDown:
    case EventType::KeyUp: {
      Pending p{Pending::kKey};
      p.down = e.key.down;
      p.repeat = e.key.repeat;
      p.code = e.key.scancode;
      p.mod = e.key.mod;
      g_pending.push_back(std::move(p));
      break;
    }
    case EventType::TextInput: {
      Pending p{Pending::kText};
      p.text = e.text;
      g_pending.push_back(std::move(p));
      break;
    }
    case EventType::MouseMotion: {
      Pending p{Pending::kMove};
      p.x = e.motion.x;
      p.y = e.motion.y;
      g_pending.push_back(std::move(p));
      break;
    }
    case EventType::MouseButtonDown:
    case EventType::MouseButtonUp: {
      Pending p{Pending::kMove};
      p.x = e.button.x;
      p.y = e.button.y;
      g_pending.push_back(p);
      const int b = ImGuiButton(e.button.button);
      if (b < 0) break;
      p.kind = Pending::kButton;
      p.code = b;
      p.down = e.button.down;
      g_pending.push_back(std::move(p));
      break;
    }
    case EventType::MouseWheel:
      io.MouseWheel += e.wheel.y;
      io.MouseWheelH += e.wheel.x;
      break;
    case EventType::WindowMouseLeave:
      io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
      break;
    case EventType::WindowFocusGained:
      io.AddFocusEvent(true);
      break;
    case EventType::WindowFocusLost:
      io.AddFocusEvent(false);
      break;
    default:
      break;
  }
}

// Typed input (not only pointer moves) waits for a frame, or keys handed to the game wait
// for its pad.
bool Waiting() {
  if (qvninput::KeysWaiting()) return true;
  for (size_t i = g_pending_at; i < g_pending.size(); ++i)
    if (g_pending[i].kind != Pending::kMove) return true;
  return false;
}

// Key events wait their turn in the queue: the menu is open in a window, or what was typed
// for it still waits (the setup screen hands every key to ImGui as it comes).
bool QueueLive() {
  return HostWindow() && ImGui::GetCurrentContext() && !SetupActive() && (IsOpen() || Waiting());
}

void SetMods(ImGuiIO& io, int mod) {
  io.KeyCtrl = (mod & qvnsdl::kModCtrl) != 0;
  io.KeyShift = (mod & qvnsdl::kModShift) != 0;
  io.KeyAlt = (mod & qvnsdl::kModAlt) != 0;
  io.KeySuper = (mod & qvnsdl::kModGui) != 0;
}

// The navigation inputs ImGui (and NavWrite) derive from a key: a press of the key starts
// them anew, so a key released and pressed again between two frames counts as a press.
void NewNavPress(ImGuiIO& io, int scancode) {
  static constexpr std::pair<int, int> kNavKeys[] = {
      {ImGuiKey_LeftArrow, ImGuiNavInput_KeyLeft_}, {ImGuiKey_RightArrow, ImGuiNavInput_KeyRight_},
      {ImGuiKey_UpArrow, ImGuiNavInput_KeyUp_},     {ImGuiKey_DownArrow, ImGuiNavInput_KeyDown_},
      {ImGuiKey_Space, ImGuiNavInput_Activate},     {ImGuiKey_Enter, ImGuiNavInput_Input},
      {ImGuiKey_Escape, ImGuiNavInput_Cancel},
  };
  for (const auto& [key, nav] : kNavKeys)
    if (io.KeyMap[key] == scancode) io.NavInputsDownDuration[nav] = -1.0f;
  if (scancode == kScancodeEnter || scancode == kScancodeKeypadEnter)
    io.NavInputsDownDuration[ImGuiNavInput_Activate] = -1.0f;
}

// Navigation keys are levels the gamepad step changes.
void NavKey(int key, bool down) {
  if (key >= 0 && key < kPadKeyCount) g_nav[key] = down;
}

RouteSink g_sink = RealRouteSink();

bool MenuOpen() { return IsOpen(); }

// The setup screen's share of the filter.
bool SetupEventFilter(const qvnsdl::Event& e) {
  switch (e.type) {
    case EventType::KeyDown:
    case EventType::KeyUp:
      g_sink.imgui(e);
      return true;
    case EventType::DropFile:
      if (!e.text.empty()) g_sink.setup_candidate(e.text, false);
      return true;
    case EventType::DropBegin:
    case EventType::DropText:
    case EventType::DropComplete:
      return true;
    case EventType::MouseMotion:
    case EventType::MouseButtonDown:
    case EventType::MouseButtonUp:
    case EventType::MouseWheel:
    case EventType::TextInput:
      g_sink.imgui(e);
      return true;
    case EventType::WindowMouseLeave:
    case EventType::WindowFocusGained:
    case EventType::WindowFocusLost:
      g_sink.imgui(e);
      return false;
    default:
      return false;
  }
}

// F10: the next overlay mode after the current one, wrapping.
void CycleOverlay() {
  static const char* const kModes[3] = {"off", "fps", "full"};
  qvncfg::Set("overlay.mode", kModes[(OverlayMode() + 1) % 3]);
}

bool EscapeIsBound() {
  for (const auto& [sc, mask] : qvninput::KeyBinds())
    if (sc == qvnsdl::kScancodeEscape && mask) return true;
  return false;
}

// A key press of the menu's own in its turn (F1, F10, F11, Escape while closed, and every
// key during a key capture): acted upon; false for a key ImGui is to have.
bool MenuKey(int sc) {
  using namespace qvnsdl;
  if (g_cap == 1) {
    if (sc == kScancodeEscape)
      g_cap = 0;
    else if (sc != kScancodeF1 && sc != kScancodeF10 && sc != kScancodeF11)
      g_sink.finish_capture(sc);
    return true;
  }
  if (g_cap == 2 && sc == kScancodeEscape) {
    g_cap = 0;
    return true;
  }
  switch (sc) {
    case kScancodeF1:
      SetOpen(!MenuOpen());
      return true;
    case kScancodeF10:
      CycleOverlay();
      return true;
    case kScancodeF11:
      if (g_host.fullscreen) g_host.fullscreen();
      return true;
    case kScancodeEscape:
      if (MenuOpen()) return false;
      SetOpen(true);
      return true;
    default:
      return false;
  }
}

// With the menu closed, what a key press in its turn does: the menu's keys act, the others
// (and Escape when a game button uses it) are the game's.
bool ClosedMenuKey(int sc) {
  using namespace qvnsdl;
  return sc == kScancodeF1 || sc == kScancodeF10 || sc == kScancodeF11 ||
         (sc == kScancodeEscape && !EscapeIsBound());
}

bool KeyEvent(const qvnsdl::Event& e) {
  const bool open = MenuOpen();
  const int sc = e.key.scancode;
  if (QueueLive()) {
    // In turn with what was typed before it: acted upon when a frame takes it (TakePending).
    if (e.type == EventType::KeyDown && !e.key.repeat && !open) g_sink.pointer_hide();
    g_sink.imgui(e);
    return true;
  }
  if (e.type == EventType::KeyUp) {
    if (!open) return false;
    g_sink.imgui(e);
    return true;
  }
  if (e.key.repeat) {
    if (g_cap == 2 && sc == qvnsdl::kScancodeEscape) {
      g_cap = 0;
      return true;
    }
    if (sc == qvnsdl::kScancodeF10) return true;
    if (!open) return false;
    g_sink.imgui(e);
    return true;
  }
  if (!open) g_sink.pointer_hide();
  // (F11 is the host's here: it toggles fullscreen before the menu sees the key.)
  const bool own = g_cap != 0 || sc == qvnsdl::kScancodeF1 || sc == qvnsdl::kScancodeF10 ||
                   (sc == qvnsdl::kScancodeEscape && (open || !EscapeIsBound()));
  if (own && MenuKey(sc)) return true;
  if (!open) return false;
  g_sink.imgui(e);
  return true;
}

qvnsdl::Event KeyEventOf(const Pending& p) {
  qvnsdl::Event e;
  e.type = p.down ? EventType::KeyDown : EventType::KeyUp;
  e.key.scancode = p.code;
  e.key.down = p.down;
  e.key.repeat = p.repeat;
  e.key.mod = p.mod;
  e.window_id = HostWindow() ? qvnsdl::GetWindowID(HostWindow()) : 0;
  return e;
}

// Hands ImGui (and the menu's own keys) the waiting changes of this frame, in order, up to
// the first that must wait for a later frame: a second key press (one a frame, and none in
// the frame right after one), typed text after a press of this frame, a second change of a
// button already pressed or released this frame (a release right after its press in this
// frame is taken, and reaches ImGui after NewFrame), or a pointer move after a button
// changed (the click keeps its place). Nothing is taken while a text field that a press
// opened does not take input yet.
void TakePending() {
  ImGuiIO& io = ImGui::GetIO();
  const bool setup = SetupActive();
  if (!setup && MenuOpen() && opt_edit_opening()) return;
  if (g_mod_next >= 0) SetMods(io, g_mod_next);
  g_mod_next = -1;
  bool key_seen[qvnsdl::kNumScancodes] = {};
  bool button_seen[5] = {};
  bool clicked = false;
  bool pressed = false;
  int press_mod = -1, last_mod = -1;
  // A press may be taken now: one a frame, none in the frame right after one, and none while
  // keys handed to the game before it wait for its pad (they would be dropped as the menu
  // opens).
  auto may_press = [&](int k) {
    return !(pressed || g_key_pressed_prev || (k >= 0 && key_seen[k]) || qvninput::KeysWaiting());
  };
  size_t i = g_pending_at;
  for (; i < g_pending.size(); ++i) {
    const Pending& p = g_pending[i];
    const bool open = setup || MenuOpen();
    if (p.kind == Pending::kKey) {
      const int k = p.code;
      if (k < 0 || k >= qvnsdl::kNumScancodes) continue;
      if (!open) {
        // Typed after the menu closed (in its turn): the menu's own keys act, the rest is
        // the game's, as when the menu was closed as they came; after this vblank's pad,
        // so they wait for the next.
        if (p.down && !p.repeat && ClosedMenuKey(k)) {
          if (!may_press(k)) break;
          pressed = true;
          key_seen[k] = true;
          MenuKey(k);
        } else {
          qvninput::LateKey(KeyEventOf(p));
        }
        continue;
      }
      if (p.down) {
        if (p.repeat) {
          // ImGui times its own repeats; a held Escape still ends a pad capture.
          if (!setup && g_cap == 2 && k == qvnsdl::kScancodeEscape) g_cap = 0;
          continue;
        }
        if (io.KeysDown[k] && !g_key_late[k]) continue;  // held already: no change
        if (!may_press(k)) break;
        pressed = true;
        key_seen[k] = true;
        press_mod = last_mod = p.mod;
        if (!setup && MenuKey(k)) continue;
        io.KeysDown[k] = true;
        g_key_fresh[k] = true;
        // Released since ImGui last saw it down (after the last NewFrame): a new press,
        // also for the navigation inputs ImGui reads from it.
        io.KeysDownDuration[k] = -1.0f;
        NewNavPress(io, k);
      } else {
        if (!io.KeysDown[k] || g_key_late[k]) continue;
        if (key_seen[k] && !g_key_fresh[k]) break;
        if (g_key_fresh[k])
          g_key_late[k] = true;
        else
          io.KeysDown[k] = false;
        key_seen[k] = true;
        last_mod = p.mod;
      }
    } else if (p.kind == Pending::kToggle) {
      if (!may_press(-1)) break;
      pressed = true;
      SetOpen(!MenuOpen());
    } else if (p.kind == Pending::kButton) {
      if (!open) continue;
      const int b = p.code;
      if (p.down) {
        if (io.MouseDown[b] && !g_mouse_late[b]) continue;
        if (button_seen[b]) break;
        io.MouseDown[b] = true;
        g_mouse_fresh[b] = true;
        io.MouseDownDuration[b] = -1.0f;
      } else {
        if (!io.MouseDown[b] || g_mouse_late[b]) continue;
        if (button_seen[b] && !g_mouse_fresh[b]) break;
        if (g_mouse_fresh[b])
          g_mouse_late[b] = true;
        else
          io.MouseDown[b] = false;
      }
      button_seen[b] = true;
      clicked = true;
    } else if (p.kind == Pending::kMove) {
      const bool same = io.MousePos.x == p.x && io.MousePos.y == p.y;
      if (open && clicked && !same) break;
      io.MousePos = ImVec2(p.x, p.y);
    } else {
      if (!open) continue;
      // The press before it may open the field that is to take it: a frame later.
      if (pressed) break;
      io.AddInputCharactersUTF8(p.text.c_str());
    }
  }
  // The frame's press is seen with the modifiers held when it happened; a change after it
  // (a quick chord's Ctrl released) counts from the next frame.
  if (press_mod >= 0) {
    SetMods(io, press_mod);
    if (last_mod != press_mod) g_mod_next = last_mod;
  } else if (last_mod >= 0) {
    SetMods(io, last_mod);
  }
  g_key_pressed_prev = pressed;
  g_pending_at = i;
  if (g_pending_at == g_pending.size()) {
    g_pending.clear();
    g_pending_at = 0;
  }
}

// The gamepad's menu combo in its turn: after the keys that wait, else at once.
void ToggleInTurn() {
  if (QueueLive() && Waiting()) {
    if (g_pending.size() - g_pending_at < kPendingMost) g_pending.push_back(Pending{Pending::kToggle});
    return;
  }
  SetOpen(!MenuOpen());
}

// Sends the navigation keys whose bits changed; downs only when `downs`.
void SendNav(uint32_t mask, bool downs, bool nintendo) {
  for (const NavRow& row : kNavMap) {
    const uint32_t bit = 1u << row.bit;
    if (((mask ^ g_pad_prev) & bit) == 0) continue;
    if (mask & bit) {
      if (!downs) continue;
      const int key = nintendo ? row.nintendo : row.key;
      g_bit_key[row.bit] = key;
      g_sink.nav_key(key, true);
    } else if (g_bit_key[row.bit] >= 0) {
      // The release goes to the key the press went to, even when the layout changed since.
      g_sink.nav_key(g_bit_key[row.bit], false);
      g_bit_key[row.bit] = -1;
    }
  }
}

// The gamepad step proper; true when navigation is to be written to ImGui this frame.
bool PadStep() {
  uint32_t buttons = 0;
  int32_t lx = 0, ly = 0;
  uint32_t spaced = 0;
  for (const NavRow& row : kNavMap) spaced |= 1u << row.bit;
  // The combo's buttons change in turn with the navigation presses before them.
  const uint32_t ordered = 1u << kBack | 1u << kGuide | 1u << kStart;
  const bool present = qvninput::MenuPadStep(spaced, ordered, &buttons, &lx, &ly);
  g_sink.prompts_frame(present);
  if (ImGui::GetCurrentContext()) {
    ImGuiIO& io = ImGui::GetIO();
    if (present)
      io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    else
      io.BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
  }

  // A newly pressed button hides the idle pointer.
  if ((buttons & ~g_prev) && !MenuOpen()) g_sink.pointer_hide();
  g_prev = buttons;

  // Menu combos, once per press.
  const bool setup = SetupActive();
  const bool back = buttons & (1u << kBack), start = buttons & (1u << kStart);
  if (back && !start && !g_back_prev && g_game_menu_up && !MenuOpen() && g_cap == 0 && !setup) SetOpen(true);
  g_back_prev = back;
  if (qvninput::MenuCombo(buttons)) {
    if (!g_combo_prev && g_cap == 0 && !setup) ToggleInTurn();
    g_combo_prev = true;
  } else {
    g_combo_prev = false;
  }

  // Pad capture: the lowest newly pressed button, else a trigger pressed past the threshold.
  if (g_cap == 2) {
    const uint32_t fresh = buttons & ~g_cap_pad_prev & ((1u << 26) - 1);
    g_cap_pad_prev = buttons;
    if (fresh) {
      g_sink.finish_capture(std::countr_zero(fresh));
    } else {
      for (const qvninput::PadView& p : qvninput::Pads()) {
        if (p.axis[kLeftTriggerAxis] > kTriggerPress) {
          g_sink.finish_capture(qvninput::kLT);
          break;
        }
        if (p.axis[kRightTriggerAxis] > kTriggerPress) {
          g_sink.finish_capture(qvninput::kRT);
          break;
        }
      }
      if (g_cap == 2 && Now() - g_cap_t > kCaptureTimeout) g_cap = 0;
    }
    // No presses reach navigation during the capture; releases do, so nothing stays held.
    SendNav(buttons, false, false);
    g_pad_prev = buttons;
    g_stick_dir = -1;
    return MenuOpen() || setup;
  }
  if (g_cap == 1 && Now() - g_cap_t > kCaptureTimeout) g_cap = 0;

  if (!MenuOpen() && !setup) {
    g_pad_prev = buttons;
    g_stick_dir = -1;
    return false;
  }

  // The left stick as a d-pad, with hysteresis.
  const float x = static_cast<float>(lx) / 32767.0f, y = -static_cast<float>(ly) / 32767.0f;
  bool hold = false;
  switch (g_stick_dir) {
    case kDpadLeft: hold = x < -0.35f; break;
    case kDpadRight: hold = x > 0.35f; break;
    case kDpadUp: hold = y > 0.35f; break;
    case kDpadDown: hold = y < -0.35f; break;
    default: break;
  }
  if (!hold) {
    if (std::max(std::fabs(x), std::fabs(y)) < 0.5f)
      g_stick_dir = -1;
    else if (std::fabs(x) > std::fabs(y))
      g_stick_dir = x > 0 ? kDpadRight : kDpadLeft;
    else
      g_stick_dir = y > 0 ? kDpadUp : kDpadDown;
  }
  uint32_t mask = buttons;
  if (g_stick_dir >= 0) mask |= 1u << g_stick_dir;

  if (!g_reset) {
    const char* layout = qvncfg::CStr("gamepad.layout");
    SendNav(mask, true, layout && std::strcmp(layout, "nintendo") == 0);
  }
  g_pad_prev = mask;
  return true;
}

// Before NewFrame: the pad keys' times, ImGui's navigation inputs from the levels (and
// Enter as activation), and text input while ImGui wants it.
void NavWrite() {
  if (!ImGui::GetCurrentContext()) return;
  ImGuiIO& io = ImGui::GetIO();
  for (int k = 0; k < kPadKeyCount; k++) {
    g_pad_dur_prev[k] = g_pad_dur[k];
    g_pad_dur[k] = g_nav[k] ? (g_pad_dur[k] < 0 ? 0.0f : g_pad_dur[k] + io.DeltaTime) : -1.0f;
  }
  auto raise = [&](ImGuiNavInput n, bool on) {
    if (on) io.NavInputs[n] = 1.0f;
  };
  raise(ImGuiNavInput_Activate,
        g_nav[kPadFaceDown] || io.KeysDown[kScancodeEnter] || io.KeysDown[kScancodeKeypadEnter]);
  raise(ImGuiNavInput_Cancel, g_nav[kPadFaceRight]);
  raise(ImGuiNavInput_DpadUp, g_nav[kPadDpadUp]);
  raise(ImGuiNavInput_DpadDown, g_nav[kPadDpadDown]);
  raise(ImGuiNavInput_DpadLeft, g_nav[kPadDpadLeft]);
  raise(ImGuiNavInput_DpadRight, g_nav[kPadDpadRight]);
}

void TextInputState(bool want) {
  qvnsdl::Window* w = HostWindow();
  if (!w || want == g_text_on) return;
  if (want)
    qvnsdl::StartTextInput(w);
  else
    qvnsdl::StopTextInput(w);
  g_text_on = want;
}

}  // namespace

RouteSink RealRouteSink() {
  RouteSink s;
  s.imgui = FeedImGui;
  s.nav_key = NavKey;
  s.finish_capture = FinishCapture;
  s.setup_candidate = SetupCandidate;
  s.prompts_frame = qvnui::PromptsFrame;
  s.pointer_move = qvnui::PointerMove;
  s.pointer_button = qvnui::PointerButton;
  s.pointer_wheel = qvnui::PointerWheel;
  s.pointer_leave = qvnui::PointerLeave;
  s.pointer_focus_lost = qvnui::PointerFocusLost;
  s.pointer_hide = qvnui::PointerHide;
  return s;
}

void SetRouteSinkForTest(const RouteSink& sink) { g_sink = sink; }

bool Event(const qvnsdl::Event& in) {
  if (!Ready()) return false;
  const bool key = in.type == EventType::KeyDown || in.type == EventType::KeyUp;
  // Key events without a window id belong to our window.
  qvnsdl::Event with_id;
  const qvnsdl::Event* ep = &in;
  if (key && in.window_id == 0 && HostWindow()) {
    with_id = in;
    with_id.window_id = qvnsdl::GetWindowID(HostWindow());
    ep = &with_id;
  }
  const qvnsdl::Event& e = *ep;

  if (SetupActive()) return SetupEventFilter(e);
  if (key) return KeyEvent(e);

  const bool open = MenuOpen();
  switch (e.type) {
    case EventType::TextInput:
      if (!open) return false;
      g_sink.imgui(e);
      return true;
    case EventType::MouseMotion:
      if (!open) g_sink.pointer_move(e.motion.x, e.motion.y);
      g_sink.imgui(e);
      return true;
    case EventType::MouseButtonDown:
    case EventType::MouseButtonUp:
      if (open) {
        if (!e.button.down) g_sink.pointer_button(e.button.button, false);
        g_sink.imgui(e);
      } else {
        g_sink.pointer_move(e.button.x, e.button.y);
        g_sink.pointer_button(e.button.button, e.button.down);
      }
      return true;
    case EventType::MouseWheel:
      if (open)
        g_sink.imgui(e);
      else
        g_sink.pointer_wheel(e.wheel.y);
      return true;
    case EventType::WindowMouseLeave:
      g_sink.pointer_leave();
      g_sink.imgui(e);
      return false;
    case EventType::WindowFocusLost:
      g_sink.pointer_focus_lost();
      g_sink.imgui(e);
      return false;
    case EventType::WindowFocusGained:
      g_sink.imgui(e);
      return false;
    default:
      return false;
  }
}

void PadFrame() {
  if (!Ready()) return;
  const bool nav = PadStep();
  if (!ImGui::GetCurrentContext()) return;
  TakePending();
  if (nav) NavWrite();
  // Typed text is made while the menu is open, field or no field: a field that a press
  // opens takes the text typed right after the press.
  TextInputState(nav);
}

void GlueAfterNewFrame() {
  ImGuiIO& io = ImGui::GetIO();
  for (int k = 0; k < qvnsdl::kNumScancodes; k++) {
    if (g_key_late[k]) io.KeysDown[k] = false;
    g_key_late[k] = g_key_fresh[k] = false;
  }
  for (int b = 0; b < 5; b++) {
    if (g_mouse_late[b]) io.MouseDown[b] = false;
    g_mouse_late[b] = g_mouse_fresh[b] = false;
  }
}

bool QueueingKeys() { return Ready() && QueueLive(); }

void RouteClear() {
  ResetPadKeys();
  g_mod_next = -1;
  std::fill(std::begin(g_key_fresh), std::end(g_key_fresh), false);
  std::fill(std::begin(g_key_late), std::end(g_key_late), false);
  std::fill(std::begin(g_mouse_fresh), std::end(g_mouse_fresh), false);
  std::fill(std::begin(g_mouse_late), std::end(g_mouse_late), false);
}

bool PadKeyDown(int key) { return key >= 0 && key < kPadKeyCount && g_nav[key]; }

float PadKeyDuration(int key) { return key >= 0 && key < kPadKeyCount ? g_pad_dur[key] : -1.0f; }

bool PadKeyPressed(int key, bool repeat) {
  if (key < 0 || key >= kPadKeyCount) return false;
  const float t = g_pad_dur[key];
  if (t == 0.0f) return true;
  if (!repeat || !ImGui::GetCurrentContext()) return false;
  const ImGuiIO& io = ImGui::GetIO();
  if (!(t > io.KeyRepeatDelay)) return false;
  return ImGui::CalcTypematicRepeatAmount(g_pad_dur_prev[key] < 0 ? 0 : g_pad_dur_prev[key], t, io.KeyRepeatDelay,
                                          io.KeyRepeatRate) > 0;
}

void NavStepForTest() {
  if (ImGui::GetCurrentContext()) NavWrite();
}

void RouteResetForTest() {
  g_prev = 0;
  g_back_prev = g_combo_prev = false;
  g_pad_prev = 0;
  g_stick_dir = -1;
  g_text_on = false;
  g_cap = 0;
  g_cap_mask = 0;
  g_cap_old = -1;
  g_cap_t = 0;
  g_cap_pad_prev = 0;
  RouteClear();
  g_pending.clear();
  g_pending_at = 0;
  g_key_pressed_prev = false;
  g_mod_next = -1;
  g_sink = RealRouteSink();
}

}  // namespace qvnmenu

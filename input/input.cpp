// Pad record, device events, key and gamepad bindings, synthetic input script.
#include "input/input.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "channel/seqword.h"
#include "platform/sdl/sdl.h"
#include "platform/sdl/sdl_input.h"

namespace qvninput {

const Target kTargets[27] = {
    {"CROSS", 0x40},       {"X", 0x40},           {"CIRCLE", 0x20},     {"O", 0x20},
    {"SQUARE", 0x80},      {"TRIANGLE", 0x10},    {"L1", 0x4},          {"R1", 0x8},
    {"L2", 0x1},           {"R2", 0x2},           {"L3", 0x200},        {"R3", 0x400},
    {"START", 0x800},      {"SELECT", 0x100},     {"UP", 0x1000},       {"DOWN", 0x4000},
    {"LEFT", 0x8000},      {"RIGHT", 0x2000},     {"LS_UP", 0x10000},   {"LS_DOWN", 0x20000},
    {"LS_LEFT", 0x40000},  {"LS_RIGHT", 0x80000}, {"RS_UP", 0x100000},  {"RS_DOWN", 0x200000},
    {"RS_LEFT", 0x400000}, {"RS_RIGHT", 0x800000}, {"NONE", 0},
};

namespace {

constexpr int kButtons = 26;  // gamepad button numbers 0..25
constexpr int kAxes = 6;
enum { kAxisLX = 0, kAxisLY = 1, kAxisRX = 2, kAxisRY = 3, kAxisLT = 4, kAxisRT = 5 };

struct PadState {
  qvnsdl::Gamepad* pad = nullptr;  // null for the script's test pad
  std::bitset<kButtons> button;
  // Buttons that were held when the overlay menu closed: not given to the game until
  // released, so the press that closed the menu is not a fresh press for the game.
  std::bitset<kButtons> held_back;
  // The same for the left and right trigger past the threshold: released for the game until
  // the trigger comes back to the threshold.
  std::bitset<2> trigger_back;
  std::array<int32_t, kAxes> axis{};
};

// Gamepad buttons of the overlay menu's combo.
constexpr int kPadBack = 4, kPadGuide = 5, kPadStart = 6;
constexpr uint32_t kComboButtons = 1u << kPadBack | 1u << kPadGuide | 1u << kPadStart;

// A key change waiting for a publish; kAllUp releases every key (the window lost the focus).
struct KeyChange {
  int16_t sc;
  bool down;
};
constexpr int16_t kAllUp = -1;

// One scheduled event of the input script.
struct TestEv {
  uint32_t at;
  uint32_t len;
  int kind;  // 0 key, 1 gamepad button, 2 gamepad axis
  int code;
  int value;
};

GpuPad* g_pad = nullptr;
bool g_sdl = false;
std::bitset<qvnsdl::kNumScancodes> g_keys;
std::map<uint32_t, PadState> g_pads;
std::map<int, uint32_t> g_keymap, g_padmap, g_def_keymap, g_def_padmap;
uint32_t g_lt = kL2, g_rt = kR2;
int32_t g_deadzone = 8000, g_trigger = 8000;
bool g_menu_open = false;
std::vector<TestEv> g_test;

// Key changes waiting for a publish, in arrival order. Bounded: when full, everything waiting
// is applied at once (the keys end as the keyboard holds them).
constexpr size_t kKeyWaitMost = 4096;
std::vector<KeyChange> g_key_wait;

// The menu's view of the gamepad buttons: every change of the OR of the pads' buttons, in
// arrival order, so a press and release between two frames still reach the menu. Bounded;
// the newest are dropped when full (MenuPadStep falls back to the levels once it drains).
constexpr size_t kMenuQueueMost = 256;
std::vector<uint32_t> g_menu_queue;
size_t g_menu_queue_at = 0;      // the first state not yet handed out
uint32_t g_menu_shown = 0;       // the state handed out last
bool g_menu_pressed_prev = false;  // the last step handed out a press
size_t g_menu_queue_mark = 0;      // the states waiting when the last step ended

// Pressure slots of the record, in order, as PS2 button bits.
constexpr uint32_t kPressureBits[12] = {kRight, kLeft,  kUp,  kDown, kTriangle, kCircle,
                                        kCross, kSquare, kL1, kR1,   kL2,       kR2};

// Default keyboard layout: (scancode, mask).
constexpr std::pair<int, uint32_t> kDefaultKeys[] = {
    {82, kUp},      {81, kDown},   {80, kLeft},     {79, kRight},    {26, kUp},
    {22, kDown},    {4, kLeft},    {7, kRight},     {40, kStart},    {88, kStart},
    {42, kSelect},  {14, kCross},  {15, kCircle},   {13, kSquare},   {12, kTriangle},
    {44, kCircle},  {20, kL1},     {8, kR1},        {30, kL2},       {32, kR2},
    {29, kL3},      {6, kR3},      {96, kRsUp},     {93, kRsDown},   {92, kRsLeft},
    {94, kRsRight},
};
// Default gamepad layout: (button, mask); the triggers are g_lt / g_rt.
constexpr std::pair<int, uint32_t> kDefaultPad[] = {
    {0, kCross}, {1, kCircle}, {2, kSquare}, {3, kTriangle}, {4, kSelect},
    {6, kStart}, {7, kL3},     {8, kR3},     {9, kL1},       {10, kR1},
    {11, kUp},   {12, kDown},  {13, kLeft},  {14, kRight},
};

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fprintf(stderr, "[qvn-gpu] input: %s\n", buf);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) b++;
  while (e > b && IsBlank(s[e - 1])) e--;
  return s.substr(b, e - b);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    size_t e = s.find(sep, b);
    if (e == std::string::npos) {
      out.push_back(s.substr(b));
      return out;
    }
    out.push_back(s.substr(b, e - b));
    b = e + 1;
  }
}

bool ParseTargets(const char* text, uint32_t* mask) {
  uint32_t m = 0;
  for (const std::string& piece : Split(Upper(text ? text : ""), '+')) {
    std::string name = Trim(piece);
    const Target* t = std::find_if(std::begin(kTargets), std::end(kTargets),
                                   [&](const Target& r) { return name == r.name; });
    if (t == std::end(kTargets)) return false;
    m |= t->mask;
  }
  *mask = m;
  return true;
}

int ButtonFromName(const std::string& name) {
  std::string n = Lower(name);
  if (n == "south") n = "a";
  else if (n == "east") n = "b";
  else if (n == "west") n = "x";
  else if (n == "north") n = "y";
  return qvnsdl::GetGamepadButtonFromString(n.c_str());
}

bool IsTableKey(const std::string& key) {
  std::string k = Lower(key);
  return k == "deadzone" || k == "trigger_threshold" || k == "layout";
}

void Open(uint32_t id) {
  auto it = g_pads.find(id);
  if (it != g_pads.end() && it->second.pad) return;
  qvnsdl::Gamepad* pad = qvnsdl::OpenGamepad(id);
  if (!pad) {
    Log("cannot open gamepad %u: %s", id, qvnsdl::GetError());
    return;
  }
  PadState fresh;
  fresh.pad = pad;
  g_pads[id] = fresh;
  Log("gamepad %u connected: %s", id, qvnsdl::GetGamepadName(pad));
}

// The axis value of greatest magnitude over all gamepads; ties keep the lower id's value. A
// trigger held back counts as released.
int32_t Strongest(int axis) {
  int32_t best = 0;
  for (const auto& [id, p] : g_pads) {
    const int32_t v = axis >= kAxisLT && p.trigger_back[axis - kAxisLT] ? 0 : p.axis[axis];
    if (std::abs(static_cast<int64_t>(v)) > std::abs(static_cast<int64_t>(best))) best = v;
  }
  return best;
}

uint32_t StickByte(int32_t v) {
  if (-g_deadzone < v && v < g_deadzone) return 128;
  int32_t b = (v + 32768) >> 8;
  return static_cast<uint32_t>(std::clamp(b, 0, 255));
}

uint32_t TriggerPressure(int32_t v) {
  if (v <= 0) return 0;
  if (v >= 0x7FFF) return 255;
  return static_cast<uint32_t>(v >> 7);
}

void ReadSections() {
  for (const auto& [key, value] : qvncfg::Raw("keyboard")) {
    int sc = KeyFromName(key.c_str());
    if (sc == 0) {
      Log("[keyboard] unknown key \"%s\"", key.c_str());
      continue;
    }
    uint32_t mask = 0;
    if (!ParseTargets(value.c_str(), &mask)) {
      Log("[keyboard] %s: unknown button \"%s\"", key.c_str(), value.c_str());
      continue;
    }
    g_keymap[sc] = mask;
  }
  for (const auto& [key, value] : qvncfg::Raw("gamepad")) {
    if (IsTableKey(key)) continue;
    uint32_t mask = 0;
    if (!ParseTargets(value.c_str(), &mask)) {
      Log("[gamepad] %s: unknown button \"%s\"", key.c_str(), value.c_str());
      continue;
    }
    std::string k = Lower(key);
    if (k == "lefttrigger") {
      g_lt = mask;
    } else if (k == "righttrigger") {
      g_rt = mask;
    } else {
      int b = ButtonFromName(key);
      if (b < 0 || b >= kButtons) {
        Log("[gamepad] unknown button \"%s\"", key.c_str());
        continue;
      }
      g_padmap[b] = mask;
    }
  }
}

// ---- Synthetic input script

// A vblank number or count: C-style base prefixes, text that is not a number reads as 0.
// False for a negative number or one that does not fit 32 bits.
bool ParseUnsigned(const std::string& s, uint32_t* out) {
  if (!s.empty() && s[0] == '-') return false;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), nullptr, 0);
  if (errno == ERANGE || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

void ParseTest(const char* script) {
  std::string all = script;
  std::vector<std::string> entries = Split(all, ',');
  if (!all.empty() && all.back() == ',') entries.pop_back();
  for (const std::string& entry : entries) {
    std::vector<std::string> f = Split(entry, ':');
    for (std::string& s : f) s = Trim(s);
    std::string kind = f.size() >= 2 ? Upper(f[1]) : std::string();
    TestEv e{};
    bool ok = f.size() >= 4;
    if (ok && kind == "KEY") {
      e.kind = 0;
      e.code = qvnsdl::GetScancodeFromName(f[2].c_str());
      ok = e.code != 0;
    } else if (ok && kind == "BUTTON") {
      e.kind = 1;
      e.code = ButtonFromName(f[2]);
      ok = e.code >= 0;
    } else if (ok && kind == "AXIS" && f.size() >= 5) {
      e.kind = 2;
      e.code = qvnsdl::GetGamepadAxisFromString(Lower(f[2]).c_str());
      e.value = static_cast<int>(std::strtoll(f[3].c_str(), nullptr, 10));
      ok = e.code >= 0;
    } else {
      ok = false;
    }
    // The release vblank must fit as well: a wrapped one would come before the press.
    ok = ok && ParseUnsigned(f[0], &e.at) && ParseUnsigned(f.back(), &e.len) && e.len <= UINT32_MAX - e.at;
    if (!ok) {
      Log("QVN_GPU_INPUT_TEST: bad entry \"%s\"", entry.c_str());
      continue;
    }
    g_test.push_back(e);
  }
  if (g_test.empty()) return;
  Log("QVN_GPU_INPUT_TEST: %zu synthetic events", g_test.size());
  g_pads[kTestPad] = PadState{};
}

// False when SDL's event queue refused the event.
bool Push(const TestEv& e, bool press) {
  qvnsdl::Event ev;
  switch (e.kind) {
    case 0:
      ev.type = press ? qvnsdl::EventType::KeyDown : qvnsdl::EventType::KeyUp;
      ev.key.scancode = e.code;
      ev.key.key = qvnsdl::GetKeyFromScancode(e.code);
      ev.key.down = press;
      break;
    case 1:
      ev.type = press ? qvnsdl::EventType::GamepadButtonDown : qvnsdl::EventType::GamepadButtonUp;
      ev.gbutton.which = kTestPad;
      ev.gbutton.button = e.code;
      ev.gbutton.down = press;
      break;
    default:
      ev.type = qvnsdl::EventType::GamepadAxisMotion;
      ev.gaxis.which = kTestPad;
      ev.gaxis.axis = e.code;
      ev.gaxis.value = press ? static_cast<int16_t>(static_cast<uint16_t>(e.value & 0xFFFF)) : 0;
      break;
  }
  return qvnsdl::PushEvent(ev);
}

uint32_t PadButtons() {
  uint32_t b = 0;
  for (const auto& [id, p] : g_pads) b |= static_cast<uint32_t>(p.button.to_ulong());
  return b;
}

void ClearMenuQueue() {
  g_menu_queue.clear();
  g_menu_queue_at = 0;
  g_menu_queue_mark = 0;
  g_menu_pressed_prev = false;
}

// After a gamepad button changed or a gamepad went: queues the new state for the menu.
void QueueMenuButtons() {
  const uint32_t b = PadButtons();
  const uint32_t last = g_menu_queue.empty() ? g_menu_shown : g_menu_queue.back();
  if (b == last || g_menu_queue.size() - g_menu_queue_at >= kMenuQueueMost) return;
  g_menu_queue.push_back(b);
}

void ApplyKey(KeyChange c) {
  if (c.sc == kAllUp)
    g_keys.reset();
  else
    g_keys[c.sc] = c.down;
}

void WaitKey(KeyChange c) {
  if (g_key_wait.size() >= kKeyWaitMost) {
    for (KeyChange w : g_key_wait) ApplyKey(w);
    g_key_wait.clear();
    ApplyKey(c);
    return;
  }
  g_key_wait.push_back(c);
}

// A key change as it comes: at once, or behind the changes that wait.
void KeyIn(KeyChange c) {
  if (g_key_wait.empty())
    ApplyKey(c);
  else
    WaitKey(c);
}

// A key event's change: false for a scancode out of range and for a repeat, which is never
// a change: it keeps a held key held, and a repeat of a key whose press this component did
// not see (pressed while the menu was open, held across its closing) is no press: the key
// counts from its next press.
bool KeyChangeOf(const qvnsdl::Event& e, KeyChange* c) {
  if (e.key.scancode < 0 || e.key.scancode >= qvnsdl::kNumScancodes) return false;
  if (e.type == qvnsdl::EventType::KeyDown && e.key.repeat) return false;
  *c = {static_cast<int16_t>(e.key.scancode), e.type == qvnsdl::EventType::KeyDown};
  return true;
}

// The waiting key changes a publish takes: in order, up to a second change of one key; a
// release of every key only as the first, and then it counts as a change of each key it
// released.
void TakeKeys() {
  std::bitset<qvnsdl::kNumScancodes> changed;
  size_t i = 0;
  for (; i < g_key_wait.size(); ++i) {
    const KeyChange c = g_key_wait[i];
    if (c.sc == kAllUp) {
      if (i > 0) break;
      changed = g_keys;
      g_keys.reset();
      continue;
    }
    if (g_keys[c.sc] == c.down) continue;
    if (changed[c.sc]) break;
    changed[c.sc] = true;
    g_keys[c.sc] = c.down;
  }
  g_key_wait.erase(g_key_wait.begin(), g_key_wait.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace

// ---- Pad record and device events

void Init(GpuPad* pad, bool sdl) {
  for (auto& [id, p] : g_pads) qvnsdl::CloseGamepad(p.pad);
  g_pads.clear();
  g_keys.reset();
  g_test.clear();
  g_menu_open = false;
  ClearMenuQueue();
  g_menu_shown = 0;
  g_key_wait.clear();

  if (pad) {
    uint32_t* w = reinterpret_cast<uint32_t*>(pad);
    for (size_t i = 0; i < sizeof(GpuPad) / 4; i++) qvnshm::Store(w[i], 0, std::memory_order_relaxed);
  }
  g_pad = pad;
  g_sdl = sdl;

  g_keymap.clear();
  g_padmap.clear();
  for (const auto& [sc, m] : kDefaultKeys) g_keymap[sc] = m;
  for (const auto& [b, m] : kDefaultPad) g_padmap[b] = m;
  g_def_keymap = g_keymap;
  g_def_padmap = g_padmap;
  g_def_padmap[kLT] = kL2;
  g_def_padmap[kRT] = kR2;
  g_lt = kL2;
  g_rt = kR2;

  g_deadzone = qvncfg::GetInt("gamepad.deadzone");
  g_trigger = qvncfg::GetInt("gamepad.trigger_threshold");
  ReadSections();

  if (!sdl) return;
  qvnsdl::SetGamepadHints();
  if (const char* script = qvncfg::CStr("debug.input_test")) ParseTest(script);
  std::vector<uint32_t> ids = qvnsdl::GetGamepads();
  for (uint32_t id : ids) Open(id);
  Log("ready: keyboard (%zu keys), %d gamepad(s), hotplug on", g_keymap.size(), static_cast<int>(ids.size()));
}

bool Event(const qvnsdl::Event& e) {
  if (!g_sdl) return false;
  using T = qvnsdl::EventType;
  switch (e.type) {
    case T::KeyDown:
    case T::KeyUp: {
      KeyChange c;
      if (KeyChangeOf(e, &c)) KeyIn(c);
      return true;
    }
    case T::GamepadAxisMotion: {
      auto it = g_pads.find(e.gaxis.which);
      if (it != g_pads.end() && e.gaxis.axis >= 0 && e.gaxis.axis < kAxes)
        it->second.axis[e.gaxis.axis] = e.gaxis.value;
      return true;
    }
    case T::GamepadButtonDown:
    case T::GamepadButtonUp: {
      auto it = g_pads.find(e.gbutton.which);
      if (it != g_pads.end() && e.gbutton.button >= 0 && e.gbutton.button < kButtons) {
        bool down = e.type == T::GamepadButtonDown;
        it->second.button[e.gbutton.button] = down;
        if (!down) it->second.held_back[e.gbutton.button] = false;
        // The menu takes the combo's buttons, on every pad (it reads them all as one).
        if (down && MenuCombo(PadButtons()))
          for (auto& [id, p] : g_pads) p.held_back |= p.button & std::bitset<kButtons>(kComboButtons);
        QueueMenuButtons();
      }
      return true;
    }
    case T::GamepadAdded:
      Open(e.gdevice.which);
      return true;
    case T::GamepadRemoved: {
      auto it = g_pads.find(e.gdevice.which);
      if (it != g_pads.end()) {
        Log("gamepad %u disconnected", e.gdevice.which);
        qvnsdl::CloseGamepad(it->second.pad);
        g_pads.erase(it);
        QueueMenuButtons();
      }
      return true;
    }
    case T::WindowFocusLost:
      KeyIn({kAllUp, false});
      return false;
    default:
      return false;
  }
}

void LateKey(const qvnsdl::Event& e) {
  KeyChange c;
  if (!g_sdl || !KeyChangeOf(e, &c)) return;
  if (g_key_wait.empty() && g_keys[c.sc] == c.down) return;
  WaitKey(c);
}

bool KeysWaiting() { return !g_key_wait.empty(); }

void Publish() {
  if (!g_pad || !g_sdl) return;
  GpuPad& r = *g_pad;
  auto put = [](uint32_t& w, uint32_t v) { qvnshm::Store(w, v, std::memory_order_relaxed); };
  uint32_t frame = qvnshm::Load(r.frame, std::memory_order_relaxed) + 1;

  if (g_menu_open) {
    qvnshm::SeqWrite(r.seq, [&] {
      put(r.buttons, 0);
      put(r.rx, 128);
      put(r.ry, 128);
      put(r.lx, 128);
      put(r.ly, 128);
      for (uint32_t& p : r.pressure) put(p, 0);
      put(r.frame, frame);
      put(r.active, 1);
    });
    return;
  }

  if (!g_key_wait.empty()) TakeKeys();
  uint32_t m = 0;
  for (int sc = 0; sc < qvnsdl::kNumScancodes; sc++) {
    if (!g_keys[sc]) continue;
    auto it = g_keymap.find(sc);
    if (it != g_keymap.end()) m |= it->second;
  }
  uint32_t count = 0;
  for (auto& [id, p] : g_pads) {
    for (int t = 0; t < 2; t++)
      if (p.axis[kAxisLT + t] <= g_trigger) p.trigger_back[t] = false;
    std::bitset<kButtons> held = p.button & ~p.held_back;
    for (const auto& [b, mask] : g_padmap)
      if (held[b]) m |= mask;
    if (p.pad) count++;
  }
  int32_t ax[kAxes];
  for (int a = 0; a < kAxes; a++) ax[a] = Strongest(a);

  if (ax[kAxisLT] > g_trigger) m |= g_lt;
  if (ax[kAxisRT] > g_trigger) m |= g_rt;

  uint32_t rx = StickByte(ax[kAxisRX]), ry = StickByte(ax[kAxisRY]);
  uint32_t lx = StickByte(ax[kAxisLX]), ly = StickByte(ax[kAxisLY]);
  if (m & kLsLeft) lx = 0;
  if (m & kLsRight) lx = 255;
  if (m & kLsUp) ly = 0;
  if (m & kLsDown) ly = 255;
  if (m & kRsLeft) rx = 0;
  if (m & kRsRight) rx = 255;
  if (m & kRsUp) ry = 0;
  if (m & kRsDown) ry = 255;

  uint32_t pressure[12];
  for (int i = 0; i < 12; i++) pressure[i] = (m & kPressureBits[i]) ? 255 : 0;
  if (ax[kAxisLT] > g_trigger && g_lt == kL2) pressure[10] = TriggerPressure(ax[kAxisLT]);
  if (ax[kAxisRT] > g_trigger && g_rt == kR2) pressure[11] = TriggerPressure(ax[kAxisRT]);

  qvnshm::SeqWrite(r.seq, [&] {
    put(r.buttons, m & 0xFFFF);
    put(r.rx, rx);
    put(r.ry, ry);
    put(r.lx, lx);
    put(r.ly, ly);
    for (int i = 0; i < 12; i++) put(r.pressure[i], pressure[i]);
    put(r.pad_count, count);
    put(r.frame, frame);
    put(r.active, 1);
  });
}

void SetMenuOpen(bool open) {
  g_menu_open = open;
  g_keys.reset();
  g_key_wait.clear();
  ClearMenuQueue();
  if (!open)
    for (auto& [id, p] : g_pads) {
      p.held_back = p.button;
      for (int t = 0; t < 2; t++) p.trigger_back[t] = p.axis[kAxisLT + t] > g_trigger;
    }
}

bool MenuCombo(uint32_t buttons) {
  const auto held = [&](int b) { return (buttons >> b & 1) != 0; };
  return (held(kPadBack) && held(kPadStart)) || held(kPadGuide);
}

void SetDeadzone(int deadzone, int trigger) {
  g_deadzone = deadzone;
  g_trigger = trigger;
}

bool MenuPad(uint32_t* buttons, int32_t* lx, int32_t* ly) {
  if (buttons) *buttons = PadButtons();
  if (lx) *lx = Strongest(kAxisLX);
  if (ly) *ly = Strongest(kAxisLY);
  return !g_pads.empty();
}

bool MenuPadStep(uint32_t spaced, uint32_t ordered, uint32_t* buttons, int32_t* lx, int32_t* ly) {
  const uint32_t level = PadButtons();
  uint32_t b = g_menu_shown;
  if (g_menu_queue_at == g_menu_queue.size()) {
    b = level;
    g_menu_pressed_prev = false;
  } else {
    // The queued states up to the first that must wait: a second press in this step, a
    // press already waiting when the previous step handed out one, or the release of a
    // button pressed in this step.
    uint32_t pressed = 0;
    while (g_menu_queue_at < g_menu_queue.size()) {
      const uint32_t next = g_menu_queue[g_menu_queue_at];
      const uint32_t down = next & ~b & spaced, up = b & ~next & spaced;
      if (down && (pressed || (g_menu_pressed_prev && g_menu_queue_at < g_menu_queue_mark))) break;
      if (up & pressed) break;
      pressed |= down;
      b = next;
      g_menu_queue_at++;
    }
    g_menu_pressed_prev = pressed != 0;
    if (g_menu_queue_at == g_menu_queue.size()) {
      g_menu_queue.clear();
      g_menu_queue_at = 0;
    }
  }
  g_menu_queue_mark = g_menu_queue.size();
  const uint32_t in_turn = spaced | ordered;
  g_menu_shown = (b & in_turn) | (level & ~in_turn);
  if (buttons) *buttons = g_menu_shown;
  if (lx) *lx = Strongest(kAxisLX);
  if (ly) *ly = Strongest(kAxisLY);
  return !g_pads.empty();
}

std::vector<PadView> Pads() {
  std::vector<PadView> out;
  for (const auto& [id, p] : g_pads) {
    PadView v{id, p.pad != nullptr, static_cast<uint32_t>(p.button.to_ulong()), {}};
    std::copy(p.axis.begin(), p.axis.end(), v.axis);
    out.push_back(v);
  }
  return out;
}

std::string Option(const char* name) { return qvncfg::Get(("display." + std::string(name)).c_str()); }

// ---- Key and gamepad bindings

std::vector<std::pair<int, uint32_t>> KeyBinds() { return {g_keymap.begin(), g_keymap.end()}; }

std::vector<std::pair<int, uint32_t>> PadBinds() {
  std::vector<std::pair<int, uint32_t>> v;
  PadBinds(&v);
  return v;
}

void KeyBinds(std::vector<std::pair<int, uint32_t>>* out) { out->assign(g_keymap.begin(), g_keymap.end()); }

void PadBinds(std::vector<std::pair<int, uint32_t>>* out) {
  out->assign(g_padmap.begin(), g_padmap.end());
  out->emplace_back(kLT, g_lt);
  out->emplace_back(kRT, g_rt);
}

void SetKeyBind(int scancode, uint32_t mask) {
  if (mask) g_keymap[scancode] = mask;
  else g_keymap.erase(scancode);
}

void SetPadBind(int button, uint32_t mask) {
  if (button == kLT) g_lt = mask;
  else if (button == kRT) g_rt = mask;
  else if (mask) g_padmap[button] = mask;
  else g_padmap.erase(button);
}

void SaveBinds() {
  qvncfg::Section& kb = qvncfg::Raw("keyboard");
  kb.clear();
  for (const auto& [sc, def] : g_def_keymap)
    if (!g_keymap.count(sc)) kb[KeyName(sc)] = "NONE";
  for (const auto& [sc, mask] : g_keymap) {
    auto d = g_def_keymap.find(sc);
    if (d == g_def_keymap.end() || d->second != mask) kb[KeyName(sc)] = TargetNames(mask);
  }

  qvncfg::Section& gp = qvncfg::Raw("gamepad");
  for (auto it = gp.begin(); it != gp.end();) {
    if (IsTableKey(it->first)) ++it;
    else it = gp.erase(it);
  }
  std::map<int, uint32_t> cur = g_padmap;
  cur[kLT] = g_lt;
  cur[kRT] = g_rt;
  for (const auto& [b, def] : g_def_padmap) {
    auto c = cur.find(b);
    if (c == cur.end() || (c->second == 0 && def != 0)) gp[PadButtonName(b)] = "NONE";
  }
  for (const auto& [b, mask] : cur) {
    if (mask == 0) continue;
    auto d = g_def_padmap.find(b);
    if (d != g_def_padmap.end() && d->second == mask) continue;
    gp[PadButtonName(b)] = TargetNames(mask);
  }
  qvncfg::RawChanged();
}

void ResetBinds() {
  g_keymap = g_def_keymap;
  g_padmap = g_def_padmap;
  g_padmap.erase(kLT);
  g_padmap.erase(kRT);
  g_lt = kL2;
  g_rt = kR2;
  SaveBinds();
}

uint32_t TargetMask(const char* text) {
  uint32_t m = 0;
  return ParseTargets(text, &m) ? m : 0;
}

std::string TargetNames(uint32_t mask) {
  if (mask == 0) return "NONE";
  std::string out;
  uint32_t left = mask;
  for (const Target& t : kTargets) {
    if (t.mask == 0 || !std::strcmp(t.name, "X") || !std::strcmp(t.name, "O")) continue;
    if ((left & t.mask) != t.mask) continue;
    if (!out.empty()) out += '+';
    out += t.name;
    left &= ~t.mask;
  }
  return out;
}

const char* PadButtonName(int button) {
  switch (button) {
    case kLT: return "lefttrigger";
    case kRT: return "righttrigger";
    case 0: return "south";
    case 1: return "east";
    case 2: return "west";
    case 3: return "north";
    default: {
      const char* n = qvnsdl::GetGamepadStringForButton(button);
      return n ? n : "?";
    }
  }
}

std::string KeyName(int scancode) {
  const char* n = qvnsdl::GetScancodeName(scancode);
  // A name that is empty, holds settings-file syntax, or reads back as another key
  // (names are not unique) is stored by number instead.
  bool safe = *n && !std::strpbrk(n, "=#;[]") && Trim(n) == n &&
              qvnsdl::GetScancodeFromName(n) == scancode;
  if (safe) return n;
  return "Scancode " + std::to_string(scancode);
}

int KeyFromName(const char* name) {
  int sc = qvnsdl::GetScancodeFromName(name);
  if (sc != 0) return sc;
  static constexpr char kPrefix[] = "scancode ";
  constexpr size_t n = sizeof kPrefix - 1;
  if (std::strlen(name) <= n || Lower(std::string(name, n)) != kPrefix) return 0;
  const char* digits = name + n;
  if (!std::all_of(digits, digits + std::strlen(digits), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  long v = std::strtol(digits, nullptr, 10);
  return v > 0 && v < qvnsdl::kNumScancodes && std::strlen(digits) <= 3 ? static_cast<int>(v) : 0;
}

// ---- Synthetic input script

void BeginFrame(uint32_t vsync) {
  if (!g_sdl) return;
  // A full queue refuses every later event of this vblank as well: one line says so.
  uint32_t dropped = 0;
  for (const TestEv& e : g_test) {
    if (vsync == e.at && !Push(e, true)) ++dropped;
    if (vsync == e.at + e.len && !Push(e, false)) ++dropped;
  }
  if (dropped) Log("SDL_PushEvent: %s (%u events dropped at vblank %u)", qvnsdl::GetError(), dropped, vsync);
}

}  // namespace qvninput

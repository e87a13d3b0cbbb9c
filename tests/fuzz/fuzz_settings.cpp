// The texts a user or a script hands the program: the settings file (its grammar and the
// migration of the legacy "input.ini"), the input script (debug.input_test), the menu test
// hooks (debug.menu_test, debug.menu_test_dir, debug.menu_test_set) and the binding names of
// the "keyboard" and "gamepad" sections, each through the entry the program calls.
//
// The first byte selects what the rest is:
//   0  the settings file; 1  the legacy "input.ini" with no settings file beside it.
//      Loaded as at start-up: the typed getters over every stored entry, a save and a
//      reload that must leave the file unchanged, the bindings (unchanged over the menu's
//      rewrite of their sections, a save and a reload), then the file's input script and
//      test hooks.
//   2  the input script, run for 48 vblanks into a pad record that must stay in range.
//   3  the test hooks: up to three lines (debug.menu_test, debug.menu_test_dir,
//      debug.menu_test_set), the steps and the tour run over a spread of vblanks.
//   4  a binding text: a target list, a key name and a gamepad binding.
#include <imgui/imgui.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "input/input.h"
#include "menu/host.h"
#include "platform/sdl/sdl.h"

namespace {

std::string g_dir;       // $XDG_CONFIG_HOME of this process
std::string g_settings;  // <dir>/qvn/settings.ini
std::string g_legacy;    // <dir>/qvn/input.ini

[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n--- first:\n%s\n--- second:\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

std::string ReadFile(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

using Binds = std::vector<std::pair<int, uint32_t>>;
// Bindings to nothing read the same as no binding.
Binds Bound(Binds b) {
  b.erase(std::remove_if(b.begin(), b.end(), [](const auto& e) { return e.second == 0; }), b.end());
  return b;
}
std::string Text(const Binds& b) {
  std::string s;
  for (const auto& [k, m] : b) s += std::to_string(k) + "=" + std::to_string(m) + " ";
  return s;
}

void CheckPad(const GpuPad& pad) {
  bool ok = (pad.seq & 1) == 0 && pad.buttons <= 0xFFFF && pad.lx <= 255 && pad.ly <= 255 && pad.rx <= 255 &&
            pad.ry <= 255;
  for (uint32_t p : pad.pressure) ok = ok && p <= 255;
  if (!ok) {
    std::fprintf(stderr, "pad record out of range: seq %u buttons %x sticks %u %u %u %u\n", pad.seq, pad.buttons,
                 pad.lx, pad.ly, pad.rx, pad.ry);
    std::abort();
  }
}

// The input script's vblanks: presses and releases go through the event queue into the
// pad record, as in the vblank's input step.
void RunScript(GpuPad& pad) {
  for (uint32_t v = 0; v < 48; v++) {
    qvninput::BeginFrame(v);
    qvnsdl::Event e;
    while (qvnsdl::PollEvent(&e)) (void)qvninput::Event(e);
    qvninput::Publish();
    CheckPad(pad);
  }
}

void RunHooks() {
  qvnmenu::TestInit();
  std::vector<uint32_t> vsyncs;
  for (uint32_t v = 0; v < 40; v++) vsyncs.push_back(v);
  for (int k = 6; k < 32; k++) vsyncs.push_back(1u << k);
  vsyncs.push_back(0xFFFFFFFFu);
  for (uint32_t v : vsyncs) {
    qvnmenu::TestSteps(v);
    qvnmenu::TestTourTick(v);
    (void)qvnmenu::TestTourOverlay();
    (void)qvnmenu::TestTourRunning();
    qvnmenu::TestTourAfterFrame();
  }
}

// What reads the store at start-up, with the save-and-reload checks.
void StartUp() {
  // The typed getters over every stored entry of the sections the program reads.
  for (const char* sec : {"display", "renderer", "game", "audio", "gamepad", "overlay", "keyboard", "debug",
                          "mouse"}) {
    std::vector<std::string> names;
    for (const auto& [key, value] : qvncfg::Raw(sec)) names.push_back(std::string(sec) + "." + key);
    for (const std::string& n : names) {
      (void)qvncfg::GetInt(n.c_str());
      (void)qvncfg::GetBool(n.c_str());
      (void)qvncfg::CStr(n.c_str());
    }
  }
  // The store survives a save and a reload (values read from a file are trimmed and
  // without notes, so they write back as they read).
  if (!qvncfg::SaveNow()) std::abort();
  const std::string first = ReadFile(g_settings);
  unlink(g_legacy.c_str());
  qvncfg::ResetForTest();
  qvncfg::Load();
  if (!qvncfg::SaveNow()) std::abort();
  const std::string second = ReadFile(g_settings);
  if (first != second) Fail("the settings file changed over a save and a reload", first, second);

  // So do the bindings, also once rewritten by the menu.
  qvninput::Init(nullptr, false);
  const Binds keys = Bound(qvninput::KeyBinds()), pads = Bound(qvninput::PadBinds());
  qvninput::SaveBinds();
  qvninput::Init(nullptr, false);
  if (Bound(qvninput::KeyBinds()) != keys || Bound(qvninput::PadBinds()) != pads)
    Fail("bindings changed over a save", Text(keys) + Text(pads),
         Text(Bound(qvninput::KeyBinds())) + Text(Bound(qvninput::PadBinds())));
  if (!qvncfg::SaveNow()) std::abort();
  qvncfg::ResetForTest();
  qvncfg::Load();
  qvninput::Init(nullptr, false);
  if (Bound(qvninput::KeyBinds()) != keys || Bound(qvninput::PadBinds()) != pads)
    Fail("bindings changed over a reload", Text(keys) + Text(pads),
         Text(Bound(qvninput::KeyBinds())) + Text(Bound(qvninput::PadBinds())));

  // The input script and the test hooks of the file.
  GpuPad pad{};
  qvninput::Init(&pad, true);
  RunScript(pad);
  RunHooks();
}

void Names(const std::string& text) {
  const uint32_t mask = qvninput::TargetMask(text.c_str());
  const std::string names = qvninput::TargetNames(mask);
  if (qvninput::TargetMask(names.c_str()) != mask) Fail("target names do not read back", text, names);
  const int sc = qvninput::KeyFromName(text.c_str());
  if (sc != 0) {
    const std::string name = qvninput::KeyName(sc);
    if (qvninput::KeyFromName(name.c_str()) != sc) Fail("key name does not read back", text, name);
  }
  // The same text as a gamepad binding's button and as a key's and a button's targets.
  qvncfg::Raw("gamepad")[text] = "CROSS";
  qvncfg::Raw("keyboard")[text] = text;
  qvncfg::Raw("gamepad")["north"] = text;
  qvninput::Init(nullptr, false);
  for (const auto& [b, m] : qvninput::PadBinds()) (void)qvninput::PadButtonName(b);
}

// Lines of a text, without the line feeds; at most n.
std::vector<std::string> Lines(const std::string& text, size_t n) {
  std::vector<std::string> out;
  size_t at = 0;
  while (out.size() + 1 < n) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  out.push_back(text.substr(at));
  return out;
}

std::string Quoted(const char* key, const char* value) {
  return std::string(key) + " = " + value + "\n";
}

}  // namespace

namespace qvnfuzz {

void Seeds(std::vector<std::vector<uint8_t>>& out) {
  auto add = [&](uint8_t mode, const std::string& text) {
    std::vector<uint8_t> b{mode};
    b.insert(b.end(), text.begin(), text.end());
    out.push_back(b);
  };
  const std::string file =
      "# comment\n; also a comment\n[display]\nui = rebuilt\nprompts = playstation #note\n"
      "fullscreen=1\n[Video]\nwidth = 1280\nui = original\n[game]\nfps_limit = 0x3C\n"
      "[keyboard]\nReturn = CROSS + circle\nScancode 300 = L1\nA = NONE\nbogus = CROSS\n"
      "[gamepad]\nsouth = SQUARE\nguide = START\nlefttrigger = NONE\nrighttrigger = R2+L2\n"
      "deadzone = 4000\nlayout = nintendo\n[debug]\n" +
      Quoted("input_test", "3:KEY:Return:2, 5:BUTTON:south:1,7:AXIS:leftx:-32768:3,") +
      Quoted("menu_test", "4:2:640x480") + Quoted("menu_test_dir", "/nonexistent-qvn-fuzz") +
      Quoted("menu_test_set", "2:OPEN=1,TAB=3;6:MOVE=10/20/1,CLICK=30/40/3,WHEEL=-2;9:SETUP=continue,SAVE=") +
      "[]\nx=y\nnovalue\n  [ spaced ] \n key with space = value with = sign\n";
  add(0, file);
  add(1, file);
  add(0, "top = before any section\n[audio]\nmaster=0b101\nmusic=-12\nvoice=99999999999999999999\n");
  add(1, "[keyboard]\nUp = UP\nDown = DOWN\n[gamepad]\neast = CIRCLE\n");
  add(2, "3:KEY:Return:2, 5:BUTTON:south:1,7:AXIS:leftx:-32768:3,8:axis:righttrigger:32767:2,0x10:KEY:Space:0x2");
  add(2, "1:key:A:1,2:BUTTON:north:4,bad,4:KEY:NoSuchKey:1,");
  add(3, "5:10:640x480\n/nonexistent-qvn-fuzz\n1:OPEN=1;3:TAB=2,display.ui=rebuilt;2:RESTART=;8:SETUP_DROP=/x");
  add(3, "0x20:1\n\n7:PRESS=1.5/2.5/2,RELEASE=1/1/2;0:a=b=c;;junk;4000000000:OPEN=0");
  add(4, "cross + circle+LS_UP");
  add(4, "Scancode 77");
  add(4, "Left Shift");
  add(4, "lefttrigger");
}

}  // namespace qvnfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_dir.empty()) {
    // Memory-backed when the machine has it: the settings save syncs its file.
    char tmpl[] = "/dev/shm/qvn-fuzz-settings-XXXXXX";
    char fallback[] = "/tmp/qvn-fuzz-settings-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) made = mkdtemp(fallback);
    if (!made) std::abort();
    g_dir = made;
    const std::string qvn = g_dir + "/qvn";
    if (mkdir(qvn.c_str(), 0700) != 0) std::abort();
    g_settings = qvn + "/settings.ini";
    g_legacy = qvn + "/input.ini";
    setenv("XDG_CONFIG_HOME", g_dir.c_str(), 1);
    unsetenv("QVN_CONFIG");
    setenv("HOME", g_dir.c_str(), 1);
    qvnsdl::Init(qvnsdl::kInitEvents);
    ImGui::CreateContext();
  }
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 5;
  ++data;
  --size;
  qvncfg::ResetForTest();
  qvnmenu::TestResetForTest();
  qvnsdl::Event drain;
  while (qvnsdl::PollEvent(&drain)) {
  }
  unlink(g_settings.c_str());
  unlink(g_legacy.c_str());
  const std::string text(reinterpret_cast<const char*>(data), size);

  switch (mode) {
    case 0:
    case 1:
      WriteFile(mode == 0 ? g_settings : g_legacy, data, size);
      qvncfg::Load();
      StartUp();
      break;
    case 2: {
      qvncfg::ResetForTest(g_settings);
      if (!qvncfg::Set("debug.input_test", text)) break;
      GpuPad pad{};
      qvninput::Init(&pad, true);
      RunScript(pad);
      break;
    }
    case 3: {
      qvncfg::ResetForTest(g_settings);
      const std::vector<std::string> v = Lines(text, 3);
      const char* keys[3] = {"debug.menu_test", "debug.menu_test_dir", "debug.menu_test_set"};
      for (size_t i = 0; i < v.size(); i++) qvncfg::Set(keys[i], v[i]);
      const std::vector<qvnmenu::TestSet> sets = qvnmenu::TestParse(v.back());
      for (size_t i = 1; i < sets.size(); i++)
        if (sets[i].vsync < sets[i - 1].vsync) Fail("timed steps out of order", v.back(), std::to_string(i));
      RunHooks();
      break;
    }
    default:
      qvncfg::ResetForTest(g_settings);
      Names(text);
      break;
  }
  qvnmenu::SetOpen(false);
  qvninput::Init(nullptr, false);
  return 0;
}

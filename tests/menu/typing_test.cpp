// Typing into the settings menu as a person types: the overlay host with a real window
// (Xvfb in CI) and the real pages, fed key and text events at the times a keyboard makes
// them while frames come at 60 or 15 a second; the settings the keys leave behind tell
// whether every key, character and chord reached the menu as typed.
#include <gtest/gtest.h>

#include <imgui/imgui.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "input/input.h"
#include "menu/host.h"
#include "menu/toolkit.h"
#include "platform/sdl/sdl.h"
#include "platform/vk/vulkan.h"

namespace {

using qvnsdl::EventType;

constexpr int kEnter = 40, kEnd = 77, kDown = 81, kLCtrl = 224, kLShift = 225, kW = 26;

// One keyboard event of a script, at its time in ms.
struct At {
  double ms;
  EventType type;  // KeyDown, KeyUp or TextInput
  int scancode = 0;
  uint16_t mod = 0;
  std::string text;
};
using Script = std::vector<At>;

void Tap(Script& s, double ms, int sc, uint16_t mod = 0) {
  s.push_back({ms, EventType::KeyDown, sc, mod, ""});
  s.push_back({ms + 30, EventType::KeyUp, sc, mod, ""});
}

// The scancode and shift of a character on a US keyboard.
void KeyOf(char c, int* sc, bool* shift) {
  *shift = false;
  if (c >= 'a' && c <= 'z') {
    *sc = 4 + (c - 'a');
  } else if (c >= 'A' && c <= 'Z') {
    *sc = 4 + (c - 'A');
    *shift = true;
  } else if (c >= '1' && c <= '9') {
    *sc = 30 + (c - '1');
  } else if (c == '0') {
    *sc = 39;
  } else {
    struct Sym {
      char c;
      int sc;
      bool shift;
    };
    static constexpr Sym kSyms[] = {{'/', 56, false}, {'.', 55, false}, {'-', 45, false},
                                    {'_', 45, true},  {'~', 53, true},  {' ', 44, false}};
    for (const Sym& s : kSyms)
      if (s.c == c) {
        *sc = s.sc;
        *shift = s.shift;
      }
  }
}

// Types text from `ms` on, one character every `every` ms, each key held 30 ms (shifted
// characters inside a Shift press of their own). Returns the time of the last release.
double Type(Script& s, double ms, const std::string& text, double every = 60) {
  for (char c : text) {
    int sc = 0;
    bool shift = false;
    KeyOf(c, &sc, &shift);
    const uint16_t mod = shift ? qvnsdl::kModLShift : 0;
    if (shift) s.push_back({ms - 10, EventType::KeyDown, kLShift, mod, ""});
    s.push_back({ms, EventType::KeyDown, sc, mod, ""});
    s.push_back({ms, EventType::TextInput, 0, 0, std::string(1, c)});
    s.push_back({ms + 30, EventType::KeyUp, sc, mod, ""});
    if (shift) s.push_back({ms + 35, EventType::KeyUp, kLShift, 0, ""});
    ms += every;
  }
  return ms - every + 35;
}

const char* const kPath = "~/Pictures/Shots_A-b.c/Dir_9";

// A script typed into the DEBUG page's Screenshot folder row (focused when it starts), with
// the folder set before it and what the row holds and whether the menu is open after it.
struct Case {
  const char* name;
  const char* before;
  Script (*script)();
  const char* after;
  bool open;
  uint32_t buttons;  // the game's pad when all is done
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    // Enter opens the field, the text comes 50 or 150 ms later, Enter stores it.
    {"TextRightAfterEnter", "",
     [] {
       Script s;
       Tap(s, 0, kEnter);
       Tap(s, Type(s, 50, "abc") + 100, kEnter);
       return s;
     },
     "abc", true, 0},
    {"TextSoonAfterEnter", "",
     [] {
       Script s;
       Tap(s, 0, kEnter);
       Tap(s, Type(s, 150, "abc") + 100, kEnter);
       return s;
     },
     "abc", true, 0},
    // A path typed at 60 ms a character, Enter, F1 0.2 s later: F1 closes the menu after
    // the Enter stored the whole path.
    {"F1AfterEnterClosesOnTheWholePath", "",
     [] {
       Script s;
       Tap(s, 0, kEnter);
       const double end = Type(s, 400, kPath);
       Tap(s, end + 60, kEnter);
       Tap(s, end + 260, qvnsdl::kScancodeF1);
       return s;
     },
     kPath, false, 0},
    // F1 in the middle of an edit: closing drops the unconfirmed text; opened again, the
    // row is not editing, so Enter opens it on the stored (empty) value and Enter keeps it.
    {"F1MidEditStoresNothing", "",
     [] {
       Script s;
       Tap(s, 0, kEnter);
       const double end = Type(s, 400, "abc");
       Tap(s, end + 100, qvnsdl::kScancodeF1);
       Tap(s, end + 1000, qvnsdl::kScancodeF1);
       Tap(s, end + 2000, kEnter);
       Tap(s, end + 2500, kEnter);
       return s;
     },
     "", true, 0},
    // The field opens on "abc" all selected; End puts the cursor after it; Ctrl held 70 ms
    // around an 'a' selects it all again, and "xy" replaces it.
    {"QuickCtrlASelectsAll", "abc",
     [] {
       Script s;
       Tap(s, 0, kEnter);
       Tap(s, 300, kEnd);
       s.push_back({500, EventType::KeyDown, kLCtrl, qvnsdl::kModLCtrl, ""});
       s.push_back({520, EventType::KeyDown, 4, qvnsdl::kModLCtrl, ""});
       s.push_back({550, EventType::KeyUp, 4, qvnsdl::kModLCtrl, ""});
       s.push_back({570, EventType::KeyUp, kLCtrl, 0, ""});
       Tap(s, Type(s, 700, "xy") + 100, kEnter);
       return s;
     },
     "xy", true, 0},
    // F1 tapped 10 times fast: every tap toggles in its turn, also those that wait while the
    // menu is closed, so the open menu ends open.
    {"F1TappedTenTimes", "",
     [] {
       Script s;
       for (int i = 0; i < 10; ++i) Tap(s, 45.0 * i, qvnsdl::kScancodeF1);
       return s;
     },
     "", true, 0},
    // Keys typed after a closing F1 that still waited are the game's: W held (bound to UP)
    // reaches the pad once the menu closed in its turn.
    {"KeysAfterAClosingF1AreTheGames", "",
     [] {
       Script s;
       for (int i = 0; i < 3; ++i) Tap(s, 20.0 * i, kDown);
       Tap(s, 70, qvnsdl::kScancodeF1);
       s.push_back({90, EventType::KeyDown, kW, 0, ""});
       return s;
     },
     "", false, qvninput::kUp},
};

class Typing : public testing::TestWithParam<std::tuple<Case, int>> {
 protected:
  static void SetUpTestSuite() {
    if (!qvnsdl::Init(qvnsdl::kInitVideo)) return;
    win = qvnsdl::CreateWindow("qvn typing test", 1280, 720, 0);
    ASSERT_TRUE(Vulkan::Context::init_loader(nullptr, false));
    ctx = new Vulkan::Context(1);
    ASSERT_TRUE(ctx->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640));
    dev = new Vulkan::Device;
    dev->set_context(*ctx);
    dev->init_frame_contexts(4);
  }
  static void TearDownTestSuite() {
    qvnmenu::ResetForTest();
    qvnmenu::RenderInit(nullptr);
    qvninput::Init(nullptr, false);
    if (dev) dev->wait_idle();
    delete dev;
    delete ctx;
    dev = nullptr;
    ctx = nullptr;
    if (win) qvnsdl::DestroyWindow(win);
    win = nullptr;
    qvnsdl::Quit();
  }
  void SetUp() override {
    if (!win) GTEST_SKIP() << "no display";
    std::string tmpl = std::filesystem::temp_directory_path() / "qvntyping-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    qvncfg::ResetForTest(dir_ + "/settings.ini");
    std::memset(&pad_, 0, sizeof pad_);
    qvninput::Init(&pad_, true);
    qvnmenu::ResetForTest();
    qvnmenu::Init(dev, win, nullptr, qvnmenu::Host());
    qvnmenu::UiCalls ui = qvnmenu::RealUiCalls();
    ui.skip_active = [] { return false; };
    ui.caption_active = [] { return false; };
    ui.pointer_visible = [] { return false; };
    ui.pointer_hot = [] { return false; };
    qvnmenu::SetUiCallsForTest(ui);
  }
  void TearDown() override {
    qvnmenu::ResetForTest();
    qvncfg::ResetForTest();
    std::filesystem::remove_all(dir_);
  }

  // What the host shell's pump does with an event.
  void Send(const qvnsdl::Event& e) {
    if (!qvnmenu::Event(e)) qvninput::Event(e);
  }
  // One vblank: the window system's own events are left out (the script is the keyboard),
  // the pad record, the overlay frame.
  void Frame() {
    qvnsdl::Event e;
    while (qvnsdl::PollEvent(&e)) {
    }
    qvninput::Publish();
    qvnmenu::Stats st;
    st.real_window = true;
    st.win_w = 1280;
    st.win_h = 720;
    qvnmenu::Frame(++vsync_, st);
    seen_.push_back(pad_.buttons);
  }
  // The script's events due by each frame, a frame every 1000 / rate ms, then frames
  // enough for the presses still waiting (each takes at most two).
  void Play(const Script& script, int rate) {
    Script s = script;
    std::stable_sort(s.begin(), s.end(), [](const At& a, const At& b) { return a.ms < b.ms; });
    const double period = 1000.0 / rate;
    size_t next = 0;
    int presses = 0;
    for (const At& a : s) presses += a.type == EventType::KeyDown;
    for (int n = 1; next < s.size(); ++n) {
      for (; next < s.size() && s[next].ms <= n * period; ++next) {
        qvnsdl::Event e;
        e.type = s[next].type;
        if (e.type == EventType::TextInput) {
          e.text = s[next].text;
        } else {
          e.key.scancode = s[next].scancode;
          e.key.down = e.type == EventType::KeyDown;
          e.key.mod = s[next].mod;
        }
        Send(e);
      }
      Frame();
    }
    for (int i = 0; i < 2 * presses + 10; ++i) Frame();
  }

  static inline qvnsdl::Window* win = nullptr;
  static inline Vulkan::Context* ctx = nullptr;
  static inline Vulkan::Device* dev = nullptr;
  std::string dir_;
  GpuPad pad_;
  uint32_t vsync_ = 0;
  std::vector<uint32_t> seen_;  // the game's buttons each vblank published
};

TEST_P(Typing, ReachesTheMenuAsTyped) {
  const auto& [c, rate] = GetParam();
  if (c.before[0]) {
    ASSERT_TRUE(qvncfg::Set("game.screenshot_dir", c.before));
  }
  // The DEBUG page, its first row focused, then Down to the Screenshot folder row.
  qvnmenu::g_tab_req = 5;
  qvnmenu::SetOpen(true);
  for (int i = 0; i < 4; ++i) Frame();
  Script down;
  Tap(down, 0, kDown);
  Play(down, rate);
  ASSERT_FALSE(qvnmenu::opt_editing());

  Play(c.script(), rate);
  EXPECT_EQ(qvncfg::Get("game.screenshot_dir"), c.after);
  EXPECT_EQ(qvnmenu::IsOpen(), c.open);
  EXPECT_FALSE(qvnmenu::opt_editing()) << "an edit left open";
  EXPECT_EQ(pad_.buttons, c.buttons);
}

INSTANTIATE_TEST_SUITE_P(Scripts, Typing, testing::Combine(testing::ValuesIn(kCases), testing::Values(60, 15)),
                         [](const testing::TestParamInfo<std::tuple<Case, int>>& i) {
                           return std::string(std::get<0>(i.param).name) + "_At" +
                                  std::to_string(std::get<1>(i.param)) + "PerSecond";
                         });

class TypingAfterClose : public Typing {};

// Game keys tapped right after a closing F1 that waits behind Down presses, then F1 again:
// the menu hands the taps to the game together, the game's pad shows each press in a vblank
// of its own, and the F1 that opens the menu again waits until it has (opening drops what
// waits for the pad).
TEST_F(TypingAfterClose, EveryTapReachesTheGameBeforeTheMenuOpensAgain) {
  constexpr int kRight = 79, kLeft = 80;
  for (int rate : {60, 15}) {
    SCOPED_TRACE(rate);
    qvnmenu::SetOpen(true);
    for (int i = 0; i < 4; ++i) Frame();
    seen_.clear();
    Script s;
    for (int i = 0; i < 3; ++i) Tap(s, 20.0 * i, kDown);
    Tap(s, 70, qvnsdl::kScancodeF1);
    Tap(s, 110, kRight);
    Tap(s, 150, kLeft);
    Tap(s, 190, kRight);
    Tap(s, 230, qvnsdl::kScancodeF1);
    Play(s, rate);
    EXPECT_TRUE(qvnmenu::IsOpen()) << "the second F1 was lost";
    // The presses of each button the game saw: a set bit after a vblank without it.
    auto presses = [&](uint32_t bit) {
      int n = 0;
      uint32_t prev = 0;
      for (uint32_t b : seen_) {
        if ((b & bit) && !(prev & bit)) ++n;
        prev = b;
      }
      return n;
    };
    std::string seq;
    for (uint32_t b : seen_) seq += " " + std::to_string(b);
    EXPECT_EQ(presses(qvninput::kRight), 2) << seq;
    EXPECT_EQ(presses(qvninput::kLeft), 1) << seq;
    EXPECT_EQ(presses(qvninput::kDown), 0) << seq;
    EXPECT_EQ(pad_.buttons, 0u) << "the menu is open again: a neutral pad";
  }
}

}  // namespace

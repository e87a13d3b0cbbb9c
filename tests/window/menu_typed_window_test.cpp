// Typing into the settings menu as a person does: the real qvn-gpu in a window on an X
// server of the test's own, keys pressed through XTest on the keyboard the server keeps
// (its auto-repeat and its text), vblanks through the game-side peer at 60 or 15 a
// second. The settings file and the pad record tell what the keys did.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "channel/channel.h"
#include "channel/seqword.h"
#include "own_x.h"
#include "peer/peer.h"

// Xlib last: its macros (None, Bool, Status, ...) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "window/xwin.h"

namespace {

using Clock = std::chrono::steady_clock;

// The value of section.key in a settings file ("" when absent).
std::string Value(const std::string& path, const std::string& section, const std::string& key) {
  std::ifstream f(path);
  bool inside = false;
  for (std::string line; std::getline(f, line);) {
    if (!line.empty() && line[0] == '[')
      inside = line == "[" + section + "]";
    else if (inside && line.rfind(key + " = ", 0) == 0)
      return line.substr(key.size() + 3);
  }
  return "";
}

// One key change of a script: ms from its start, the key, press or release.
struct KeyAt {
  double ms;
  KeySym sym;
  bool press;
};
using Script = std::vector<KeyAt>;

void Tap(Script& s, double ms, KeySym sym) {
  s.push_back({ms, sym, true});
  s.push_back({ms + 30, sym, false});
}

// Types ASCII text from `ms` on, a character every 60 ms, each held 30 ms (shifted ones
// inside a Shift press of their own); the time after the last release.
double Type(Script& s, double ms, const std::string& text) {
  for (char c : text) {
    const KeySym sym = static_cast<unsigned char>(c);  // Latin-1 key symbols are the characters
    s.push_back({ms, sym, true});
    s.push_back({ms + 30, sym, false});
    ms += 60;
  }
  return ms;
}

const char* const kPath = "~/Pictures/Shots_A-b.c/Dir_9";

struct Case {
  const char* name;
  const char* more;  // more settings
  int tab;           // the page the menu opens on
  Script (*script)();
  const char* after;  // game.screenshot_dir once the script is done
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// On the DEBUG page, Down focuses the Screenshot folder row.
const Case kCases[] = {
    // A path typed at 60 ms a character into the open field, Enter, F1 0.2 s later: the
    // menu closes with the whole path stored.
    {"F1AfterEnterClosesOnTheWholePath", "", 5,
     [] {
       Script s;
       Tap(s, 0, XK_Down);
       Tap(s, 300, XK_Return);
       const double end = Type(s, 1000, kPath);
       Tap(s, end, XK_Return);
       Tap(s, end + 200, XK_F1);
       return s;
     },
     kPath},
    // Enter opens the field and "abc" comes 50 or 150 ms later: all three are stored.
    {"TextRightAfterEnter", "", 5,
     [] {
       Script s;
       Tap(s, 0, XK_Down);
       Tap(s, 300, XK_Return);
       Tap(s, Type(s, 350, "abc") + 200, XK_Return);
       return s;
     },
     "abc"},
    {"TextSoonAfterEnter", "", 5,
     [] {
       Script s;
       Tap(s, 0, XK_Down);
       Tap(s, 300, XK_Return);
       Tap(s, Type(s, 450, "abc") + 200, XK_Return);
       return s;
     },
     "abc"},
    // In a field holding "abc" (all selected as it opens, End puts the cursor after it),
    // Ctrl held 70 ms around an 'a' selects it all; "xy" then replaces it.
    {"QuickCtrlASelectsAll", "[game]\nscreenshot_dir = abc\n", 5,
     [] {
       Script s;
       Tap(s, 0, XK_Down);
       Tap(s, 300, XK_Return);
       Tap(s, 800, XK_End);
       s.push_back({1000, XK_Control_L, true});
       s.push_back({1020, XK_a, true});
       s.push_back({1050, XK_a, false});
       s.push_back({1070, XK_Control_L, false});
       Tap(s, Type(s, 1300, "xy") + 200, XK_Return);
       return s;
     },
     "xy"},
};

// A key held across the menu's closing: it closes the menu (Enter on CONTINUE, below the
// INFO page's last row; Escape, bound to a game button, on any page) and its auto-repeats
// follow while it stays down.
struct Held {
  const char* name;
  const char* more;
  int tab;
  int downs;  // Down presses before the key
  KeySym sym;
  uint32_t button;  // what the key is to the game
};

void PrintTo(const Held& h, std::ostream* os) { *os << h.name; }

const Held kHeld[] = {
    {"EnterOnContinue", "", 4, 12, XK_Return, 0x800},
    {"EscapeBoundToCircle", "[keyboard]\nEscape = circle\n", 0, 0, XK_Escape, 0x20},
};

class Typed {
 public:
  ~Typed() {
    if (p_.Running()) p_.Stop(10000);
    if (d_) XCloseDisplay(d_);
  }

  // The process in a 512 x 448 window with the menu opened at vblank 3 on page `tab`, the
  // window holding the keyboard focus. False with a reason in `why`.
  bool Start(const std::string& more, int tab, std::string* why) {
    name_ = x_.Start();
    if (name_.empty()) return *why = "no Xvfb", false;
    XSetErrorHandler(qvntest::IgnoreXErrors);
    d_ = XOpenDisplay(name_.c_str());
    int ev, err, major, minor;
    if (!d_ || !XTestQueryExtension(d_, &ev, &err, &major, &minor)) return *why = "no XTest", false;
    qvnpeer::Options o;
    o.settings = "[display]\nwindow_scale = 1\nfullscreen = 0\npresent = fifo\naspect = 4:3\n" + more +
                 "[debug]\nmenu_test_set = 3:OPEN=1,TAB=" + std::to_string(tab) + "\n";
    o.env.push_back({"DISPLAY", name_});
    if (!p_.StartReady(o) || !p_.ShowFrameBuffer()) return *why = "no start\n" + p_.Log(), false;
    file_ = p_.Dir() + "/settings.ini";
    for (int i = 0; i < 3; ++i)
      if (!Vblank()) return *why = "no vblank\n" + p_.Log(), false;
    win_ = qvntest::WaitForWindow(d_, p_.Pid());
    if (!win_) return *why = "no window\n" + p_.Log(), false;
    XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
    XSelectInput(d_, win_, KeyPressMask);  // the key presses the server delivers, repeats too
    XSync(d_, False);
    for (int i = 0; i < 100 && !MenuOpen(); ++i)
      if (!Vblank()) return *why = "no vblank\n" + p_.Log(), false;
    if (!MenuOpen()) return *why = "the menu did not open\n" + p_.Log(), false;
    for (int i = 0; i < 4; ++i) Vblank();
    return true;
  }

  // One vblank, waited for; while `watch_`, the game's buttons it published go to `seen_`.
  bool Vblank() {
    if (!p_.Vsync(++n_)) return false;
    for (int i = 0; i < 6000; ++i) {
      if (qvnshm::Load(p_.Header().gpu_vsync) >= n_) {
        if (watch_) seen_.push_back(Buttons());
        return true;
      }
      if (!p_.Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  bool MenuOpen() {
    GpuSettings s{};
    return p_.ReadRecord(kSettingsOffset, &s, sizeof s) && s.menu_open;
  }
  uint32_t Buttons() {
    GpuPad pad{};
    return p_.ReadPad(&pad) ? pad.buttons : 0xFFFFFFFFu;
  }

  // A key change through XTest on connection d (shifted characters with Shift around them).
  static void Fake(Display* d, KeySym sym, bool press) {
    const KeyCode kc = XKeysymToKeycode(d, sym);
    const bool shift = XkbKeycodeToKeysym(d, kc, 0, 0) != sym && XkbKeycodeToKeysym(d, kc, 0, 1) == sym;
    const KeyCode shift_kc = XKeysymToKeycode(d, XK_Shift_L);
    if (shift && press) XTestFakeKeyEvent(d, shift_kc, True, CurrentTime);
    XTestFakeKeyEvent(d, kc, press, CurrentTime);
    if (shift && !press) XTestFakeKeyEvent(d, shift_kc, False, CurrentTime);
    XFlush(d);
  }

  // Plays the script in real time on a connection of its own while vblanks come every
  // 1000 / rate ms (a late vblank holds back only the vblanks, as a person's keys do not
  // wait for the game), then goes on with vblanks at that rate until done() or 900 more.
  template <typename Done>
  bool Play(const Script& script, int rate, Done done) {
    const Clock::time_point t0 = Clock::now();
    const double period = 1000.0 / rate;
    auto at = [&](double ms) { return t0 + std::chrono::microseconds(int64_t(ms * 1000)); };
    std::atomic<bool> played{false};
    std::thread player([&] {
      Display* d = XOpenDisplay(name_.c_str());
      for (const KeyAt& k : script) {
        std::this_thread::sleep_until(at(k.ms));
        if (d) Fake(d, k.sym, k.press);
      }
      if (d) {
        XSync(d, False);
        XCloseDisplay(d);
      }
      played = true;
    });
    bool ok = true;
    double next = period;
    for (int after = 0; ok && after < 900 && !(played && done()); after += played ? 1 : 0) {
      std::this_thread::sleep_until(at(next));
      next += period;
      ok = Vblank();
    }
    player.join();
    return ok;
  }

  qvntest::OwnX x_;
  std::string name_;
  Display* d_ = nullptr;
  qvnpeer::Peer p_;
  Window win_ = 0;
  uint32_t n_ = 0;
  std::string file_;
  bool watch_ = false;
  std::vector<uint32_t> seen_;
};

class TypedKeys : public testing::TestWithParam<std::tuple<Case, int>> {};

TEST_P(TypedKeys, ReachTheMenuAsTyped) {
  const auto& [c, rate] = GetParam();
  Typed t;
  std::string why;
  if (!t.Start(c.more, c.tab, &why)) {
    if (why == "no Xvfb" || why == "no XTest") GTEST_SKIP() << why;
    FAIL() << why;
  }
  const std::string before = Value(t.file_, "game", "screenshot_dir");
  // Done when the menu closed (which saves at once) or the folder changed in the file (saved
  // once the settings rest).
  ASSERT_TRUE(t.Play(c.script(), rate, [&] {
    return !t.MenuOpen() || Value(t.file_, "game", "screenshot_dir") != before;
  })) << t.p_.Log();
  EXPECT_EQ(Value(t.file_, "game", "screenshot_dir"), c.after) << t.p_.Log();
}

INSTANTIATE_TEST_SUITE_P(Scripts, TypedKeys, testing::Combine(testing::ValuesIn(kCases), testing::Values(60, 15)),
                         [](const testing::TestParamInfo<std::tuple<Case, int>>& i) {
                           return std::string(std::get<0>(i.param).name) + "_At" +
                                  std::to_string(std::get<1>(i.param)) + "PerSecond";
                         });

class HeldKeys : public testing::TestWithParam<std::tuple<Held, int>> {};

// The key that closed the menu, held on: however many auto-repeats the server sends, the
// game's pad never shows it; released and pressed again, it does.
TEST_P(HeldKeys, AreNoPressForTheGameUntilReleased) {
  const auto& [h, rate] = GetParam();
  Typed t;
  std::string why;
  if (!t.Start(h.more, h.tab, &why)) {
    if (why == "no Xvfb" || why == "no XTest") GTEST_SKIP() << why;
    FAIL() << why;
  }
  XKeyboardState kb{};
  XGetKeyboardControl(t.d_, &kb);
  if (kb.global_auto_repeat != AutoRepeatModeOn) GTEST_SKIP() << "the X server does not repeat keys";
  Script downs;
  for (int i = 0; i < h.downs; ++i) Tap(downs, 100.0 * i, XK_Down);
  ASSERT_TRUE(t.Play(downs, rate, [] { return true; })) << t.p_.Log();

  // Pressed and held; the presses the server delivers, the first one the key's own.
  Typed::Fake(t.d_, h.sym, true);
  const KeyCode kc = XKeysymToKeycode(t.d_, h.sym);
  int presses = 0;
  uint32_t seen = 0;
  for (int i = 0; i < 600 && (presses < 12 || t.MenuOpen()); ++i) {
    while (XPending(t.d_)) {
      XEvent e;
      XNextEvent(t.d_, &e);
      if (e.type == KeyPress && e.xkey.keycode == kc) ++presses;
    }
    ASSERT_TRUE(t.Vblank()) << t.p_.Log();
    if (!t.MenuOpen()) seen |= t.Buttons();
    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(1e6 / rate)));
  }
  ASSERT_FALSE(t.MenuOpen()) << "the key did not close the menu\n" << t.p_.Log();
  ASSERT_GE(presses, 12) << "no auto-repeats came";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t.Vblank());
    seen |= t.Buttons();
  }
  EXPECT_EQ(seen & h.button, 0u) << "the held key pressed a game button";

  // Released, and the release handled before the next press (a press right behind a
  // release of the key reads as the keyboard's own repeat).
  Typed::Fake(t.d_, h.sym, false);
  XSync(t.d_, False);  // the server let the key go: no repeat comes after this
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(t.Vblank());
  Typed::Fake(t.d_, h.sym, true);
  uint32_t now = 0;
  for (int i = 0; i < 100 && !(now & h.button); ++i) {
    ASSERT_TRUE(t.Vblank());
    now = t.Buttons();
  }
  EXPECT_EQ(now & h.button, h.button) << "a new press reaches the game";
  Typed::Fake(t.d_, h.sym, false);
  XSync(t.d_, False);
}

INSTANTIATE_TEST_SUITE_P(Keys, HeldKeys, testing::Combine(testing::ValuesIn(kHeld), testing::Values(60, 15)),
                         [](const testing::TestParamInfo<std::tuple<Held, int>>& i) {
                           return std::string(std::get<0>(i.param).name) + "_At" +
                                  std::to_string(std::get<1>(i.param)) + "PerSecond";
                         });

// Game keys tapped just after the F1 that closes the menu, while the menu still works
// through the Down presses typed before it (it takes one press every other vblank): each
// tap shows in at least one pad record the game reads, and its release in a later one.
struct GameTap {
  double ms;    // after the F1
  double hold;  // ms
  KeySym sym;
  uint32_t button;
};
struct AfterClose {
  const char* name;
  int downs;  // Down presses 80 ms apart before the F1
  std::vector<GameTap> taps;
};

void PrintTo(const AfterClose& a, std::ostream* os) { *os << a.name; }

const AfterClose kAfterClose[] = {
    {"RightTap", 4, {{100, 120, XK_Right, 0x2000}}},
    {"RightAndLeftBehindALongerBacklog", 8, {{100, 100, XK_Right, 0x2000}, {250, 150, XK_Left, 0x8000}}},
};

class KeysAfterClose : public testing::TestWithParam<AfterClose> {};

TEST_P(KeysAfterClose, ReachTheGame) {
  const AfterClose& a = GetParam();
  Typed t;
  std::string why;
  if (!t.Start("", 0, &why)) {
    if (why == "no Xvfb" || why == "no XTest") GTEST_SKIP() << why;
    FAIL() << why;
  }
  Script s;
  for (int i = 0; i < a.downs; ++i) Tap(s, 80.0 * i, XK_Down);
  const double f1 = 80.0 * a.downs;
  Tap(s, f1, XK_F1);
  double end = f1;
  for (const GameTap& k : a.taps) {
    s.push_back({f1 + k.ms, k.sym, true});
    s.push_back({f1 + k.ms + k.hold, k.sym, false});
    end = std::max(end, f1 + k.ms + k.hold);
  }
  std::sort(s.begin(), s.end(), [](const KeyAt& x, const KeyAt& y) { return x.ms < y.ms; });
  t.watch_ = true;
  constexpr int kRate = 15;  // a slow device
  ASSERT_TRUE(t.Play(s, kRate, [&] { return !t.MenuOpen(); })) << t.p_.Log();
  ASSERT_FALSE(t.MenuOpen()) << "F1 did not close the menu\n" << t.p_.Log();
  // The keys typed after the F1 reach the game a vblank at a time at most: enough for all.
  for (size_t i = 0; i < 2 * a.taps.size() + 4; ++i) ASSERT_TRUE(t.Vblank());
  std::string seq;
  for (uint32_t b : t.seen_) seq += " " + std::to_string(b);
  for (const GameTap& k : a.taps) {
    const auto down = std::find_if(t.seen_.begin(), t.seen_.end(), [&](uint32_t b) { return b & k.button; });
    ASSERT_NE(down, t.seen_.end()) << "the game never saw the press of " << k.button << ":" << seq << "\n"
                                   << t.p_.Log();
    EXPECT_NE(std::find_if(down, t.seen_.end(), [&](uint32_t b) { return !(b & k.button); }), t.seen_.end())
        << "nor its release:" << seq;
  }
  for (uint32_t b : t.seen_) EXPECT_EQ(b & 0x4000u, 0u) << "a Down typed for the menu reached the game:" << seq;
}

INSTANTIATE_TEST_SUITE_P(Taps, KeysAfterClose, testing::ValuesIn(kAfterClose),
                         [](const testing::TestParamInfo<AfterClose>& i) { return std::string(i.param.name); });

}  // namespace

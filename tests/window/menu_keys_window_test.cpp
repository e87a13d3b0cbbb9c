// Every key press reaches the settings menu, however fast the keys come and however slow the
// vblanks, and F11 leaves the menu where it was: the real qvn-gpu in a window on the X display (Xvfb in CI), keys sent straight to
// its window, vblanks through the game-side peer. The settings file, saved when F1 closes
// the menu, tells which row the last key changed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/seqword.h"
#include "peer/peer.h"

#include "window/display_test.h"  // Xlib last
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;

// "section.key" -> value of every line of a settings file.
std::map<std::string, std::string> Settings(const std::string& path) {
  std::ifstream f(path);
  std::map<std::string, std::string> out;
  std::string section;
  for (std::string line; std::getline(f, line);) {
    if (!line.empty() && line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
    } else if (const size_t eq = line.find(" = "); eq != std::string::npos) {
      out[section + "." + line.substr(0, eq)] = line.substr(eq + 3);
    }
  }
  return out;
}

// The keys whose values differ between two files' contents, as "key=value" of the second.
std::string Changed(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [k, v] : b) {
    auto it = a.find(k);
    if (it == a.end() || it->second != v) out += (out.empty() ? "" : " ") + k + "=" + v;
  }
  return out;
}

class MenuKeys : public qvntest::DisplayTest<> {
 public:
  // The process with a 512 x 448 window and the menu opened at vblank 3 on its DISPLAY
  // page (the focus on its first row, the preset).
  void Start() {
    qvnpeer::Options o;
    o.settings =
        "[display]\nwindow_scale = 1\nfullscreen = 0\npresent = fifo\naspect = 4:3\n"
        "[debug]\nmenu_test_set = 3:OPEN=1\n";
    ASSERT_TRUE(p_.StartReady(o)) << p_.Log();
    ASSERT_TRUE(p_.ShowFrameBuffer());
    file_ = p_.Dir() + "/settings.ini";
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Vblank());
    win_ = qvntest::WaitForWindow(d_, p_.Pid());
    ASSERT_NE(win_, 0u) << "no window\n" << p_.Log();
    GpuSettings s{};
    for (int i = 0; i < 100 && !(p_.ReadRecord(kSettingsOffset, &s, sizeof s) && s.menu_open); ++i)
      ASSERT_TRUE(Vblank());
    ASSERT_EQ(s.menu_open, 1u) << p_.Log();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(Vblank());
    before_ = Settings(file_);
  }

  // One vblank, waited for (up to 30 s: a CPU Vulkan device of a loaded machine can take
  // seconds).
  bool Vblank() {
    if (!p_.Vsync(++n_)) return false;
    for (int i = 0; i < 30000; ++i) {
      if (qvnshm::Load(p_.Header().gpu_vsync) >= n_) return true;
      if (!p_.Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  void Key(KeySym k, bool press) { qvntest::SendKey(d_, win_, k, press); }

  // Plays the key script (ms from now, key, press) in real time on a connection of its own
  // while vblanks come every period_ms (a stalled vblank holds back only the vblanks, as a
  // player's keys do not wait for the game); then 15 vblanks more, and on until `taken`
  // holds, for the keys still waiting for frames of their own (a slow machine processes
  // fewer vblanks while the keys come, so more keys wait).
  struct KeyAt {
    double ms;
    KeySym key;
    bool press;
  };
  void Play(const std::vector<KeyAt>& keys, double period_ms, const std::function<bool()>& taken = nullptr) {
    const Clock::time_point t0 = Clock::now();
    auto at = [&](double ms) { return t0 + std::chrono::microseconds(int64_t(ms * 1000)); };
    std::atomic<bool> done{false};
    std::thread player([&] {
      Display* d = XOpenDisplay(nullptr);
      for (const KeyAt& k : keys) {
        std::this_thread::sleep_until(at(k.ms));
        // Key times as a keyboard stamps them (a release and the next press of the key
        // at one time would read as an auto-repeat).
        if (d) qvntest::SendKey(d, win_, k.key, k.press, time0_ + Time(k.ms));
      }
      if (d) {
        XSync(d, False);
        XCloseDisplay(d);
      }
      done = true;
    });
    double next = period_ms;
    int after = 0;
    bool ok = true;
    // (600 vblanks, 40 s at 15 a second, only stop a test whose keys are never taken.)
    while (ok && (after < 15 || (taken && !taken() && after < 600))) {
      std::this_thread::sleep_until(at(next));
      next += period_ms;
      if (done) ++after;
      ok = Vblank();
    }
    player.join();
    time0_ += Time(keys.empty() ? 0 : keys.back().ms) + 1000;
    ASSERT_TRUE(ok) << p_.Log();
  }

  // Whether the menu saved a change since Start (the last key of a script changes a row; the
  // file follows 0.6 s after the change).
  bool Saved() { return !Changed(before_, Settings(file_)).empty(); }
  // Lines of the process's log that contain `what`.
  size_t LogCount(const std::string& what) {
    const std::string log = p_.Log();
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  // F1 closes the menu, which saves at once; what changed in the file since Start.
  std::string Close() {
    Key(XK_F1, true);
    Key(XK_F1, false);
    XSync(d_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    GpuSettings s{};
    for (int i = 0; i < 100 && p_.ReadRecord(kSettingsOffset, &s, sizeof s) && s.menu_open; ++i) {
      if (!Vblank()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(s.menu_open, 0u);
    return Changed(before_, Settings(file_));
  }

  Window win_ = 0;
  Time time0_ = 100000;  // the key times' origin
  uint32_t n_ = 0;
  std::string file_;
  std::map<std::string, std::string> before_;
};

// Two Down press / release pairs 5 ms apart, within one vblank, then Right: the focus went
// two rows down (the preset, fullscreen, the window size), so the window size steps up.
TEST_F(MenuKeys, TwoQuickDownsMoveTwoRows) {
  Start();
  if (HasFatalFailure() || IsSkipped()) return;
  Play({{5, XK_Down, true}, {6, XK_Down, false}, {11, XK_Down, true}, {12, XK_Down, false}}, 50);
  if (HasFatalFailure()) return;
  Play({{5, XK_Right, true}, {40, XK_Right, false}}, 50, [&] { return Saved(); });
  if (HasFatalFailure()) return;
  EXPECT_EQ(Close(), "display.window_scale=2") << p_.Log();
}

// F11 twice with the menu open and no window manager: the window is back at its size and
// the menu's title, tabs and footer are where they were.
TEST_F(MenuKeys, F11TwiceLeavesTheMenuInPlace) {
  Start();
  if (HasFatalFailure() || IsSkipped()) return;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Vblank());  // faded in
  const qvntest::Shot before = qvntest::GrabWindow(d_, win_);
  ASSERT_EQ(before.w, 512);
  // Each F11 waits until the process took it.
  for (int i = 0; i < 2; ++i) {
    Play({{5, XK_F11, true}, {40, XK_F11, false}}, 30, [&] { return LogCount("F11: fullscreen") == size_t(i + 1); });
    if (HasFatalFailure()) return;
    ASSERT_EQ(LogCount("F11: fullscreen"), size_t(i + 1)) << p_.Log();
  }
  // Title and tabs (the top 90 rows) and the footer (the bottom 50): nearly every pixel as
  // before, once the process drew at the size again.
  qvntest::Shot after;
  auto same = [&](int y0, int y1) {
    int n = 0;
    for (int y = y0; y <= y1; ++y)
      for (int x = 0; x < before.w; ++x) {
        const qvntest::Rgb a = after.At(x, y);
        n += qvntest::Near(before.At(x, y), a.r, a.g, a.b, 8) ? 0 : 1;
      }
    return n;
  };
  for (int k = 0; k < 300; ++k) {
    ASSERT_TRUE(Vblank());
    after = qvntest::GrabWindow(d_, win_);
    if (after.w == before.w && after.h == before.h && k >= 4 && same(0, 89) < 200 &&
        same(before.h - 50, before.h - 1) < 200)
      break;
  }
  ASSERT_EQ(after.w, before.w);
  ASSERT_EQ(after.h, before.h);
  EXPECT_LT(same(0, 89), 200) << "title and tabs";
  EXPECT_LT(same(before.h - 50, before.h - 1), 200) << "footer";
  EXPECT_EQ(Close(), "") << p_.Log();
}

// "12 x Down, Right" typed at 10 presses a second (each key held 50 ms) changes the row
// twelve below the preset (the CRT filter: off to the next style, whose own values are
// then the style's) at 15 vblanks a second as at 60.
const char* const kCrtStepped =
    "display.crt=scanlines display.crt_bloom=-1 display.crt_curvature=-1 display.crt_halation=-1 display.crt_mask=-1 "
    "display.crt_scanlines=-1";

class TypedKeys : public MenuKeys, public testing::WithParamInterface<int> {};

TEST_P(TypedKeys, ChangeTheSameRowAtAnyVblankRate) {
  std::vector<KeyAt> keys;
  for (int i = 0; i < 13; ++i) {
    const KeySym k = i < 12 ? XK_Down : XK_Right;
    keys.push_back({10.0 + 100.0 * i, k, true});
    keys.push_back({60.0 + 100.0 * i, k, false});
  }
  Start();
  if (HasFatalFailure() || IsSkipped()) return;
  Play(keys, 1000.0 / GetParam(), [&] { return Saved(); });
  if (HasFatalFailure()) return;
  EXPECT_EQ(Close(), kCrtStepped) << p_.Log();
}

INSTANTIATE_TEST_SUITE_P(VblanksPerSecond, TypedKeys, testing::Values(60, 15));

}  // namespace

// The real qvn-gpu with a real window on the X display (Xvfb in CI), driven through the
// game-side peer: the game's picture in the window, F11, and closing the window.
#include <gtest/gtest.h>

#include <stb/stb_image.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "channel/channel.h"
#include "peer/gif.h"
#include "peer/peer.h"

#include "window/xwin.h"  // Xlib last

#include <X11/keysym.h>

namespace {

using qvntest::FindWindow;
using qvntest::IgnoreXErrors;
constexpr const char* kTitle = qvntest::kWindowTitle;

uint32_t PixelAt(uint32_t x, uint32_t y) {
  const uint32_t bx = x / 32, by = y / 32;
  return (40 + bx * 12) | ((40 + by * 13) << 8) | ((200 - (bx + by) * 4) << 16) | 0x80000000u;
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

class WindowE2E : public testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
    XSetErrorHandler(IgnoreXErrors);
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
    qvnpeer::Options o;
    o.settings = "[display]\nwindow_scale = 1\nfullscreen = 0\npresent = fifo\n" + ExtraSettings();
    const char* layers = getenv("QVN_TEST_VK_LAYERS");  // e.g. the validation layer, by hand
    if (layers) o.env.push_back({"VK_INSTANCE_LAYERS", layers});
    ASSERT_TRUE(p_.StartReady(o)) << p_.Log();
    ASSERT_NE(p_.Log().find("window: present fifo"), std::string::npos) << p_.Log();

    std::vector<uint32_t> px(512 * 448);
    for (uint32_t y = 0; y < 448; ++y) {
      for (uint32_t x = 0; x < 512; ++x) px[y * 512 + x] = PixelAt(x, y);
    }
    ASSERT_TRUE(p_.ShowPicture(px.data()));
    ASSERT_TRUE(Frame());
    win_ = qvntest::WaitForWindow(d_, p_.Pid());
    ASSERT_NE(win_, 0u) << "no window titled " << kTitle;
  }
  virtual std::string ExtraSettings() { return ""; }

  void TearDown() override {
    if (p_.Running()) p_.Stop(10000);
    if (d_) XCloseDisplay(d_);
  }

  // A counted message and a vblank: the next picture is presented (events pumped too).
  bool Frame() {
    if (!p_.PrivReg(qvnpeer::kBGCOLOR, 0)) return false;
    if (!p_.Vsync(++vsync_)) return false;
    return WaitVsyncs();
  }
  bool WaitVsyncs() {
    // Up to 30 s: a CRT pass on a CPU Vulkan device of a loaded machine can take seconds.
    for (int i = 0; i < 3000; ++i) {
      if (p_.Header().gpu_vsync >= vsync_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The window's pixel at (x, y) as 0xRRGGBB.
  uint32_t WindowPixel(int x, int y) { return qvntest::WindowPixel(d_, win_, x, y); }

  void Key(KeySym sym, bool press) { qvntest::SendKey(d_, win_, sym, press); }

  qvnpeer::Peer p_;
  Display* d_ = nullptr;
  Window win_ = 0;
  uint32_t vsync_ = 0;
};

TEST_F(WindowE2E, TheGamesPictureIsInTheWindow) {
  // 512 x 448 window, 4:3: the picture is 512 x 384 at y = 32, black above and below.
  struct Probe {
    uint32_t sx, sy;
  };
  const Probe probes[] = {{16, 16}, {240, 208}, {496, 432}, {112, 336}};
  bool ok = false;
  for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
    ASSERT_TRUE(Frame());
    ok = WindowPixel(256, 10) == 0 && WindowPixel(256, 440) == 0;
    for (const Probe& pr : probes) {
      const uint32_t want = PixelAt(pr.sx, pr.sy);
      const uint32_t got = WindowPixel(static_cast<int>(pr.sx), static_cast<int>(32 + pr.sy * 384 / 448));
      for (int c = 0; c < 3; ++c) {
        const int g = static_cast<int>((got >> (16 - 8 * c)) & 0xFF);  // 0xRRGGBB
        const int w = static_cast<int>((want >> (8 * c)) & 0xFF);
        ok = ok && std::abs(g - w) <= 2;
      }
    }
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ok) << "window pixel at the picture's centre: " << std::hex << WindowPixel(240, 210)
                  << "\n" << p_.Log();
}

TEST_F(WindowE2E, F11TogglesOncePerPress) {
  Key(XK_F11, true);
  Key(XK_F11, true);  // held: the second press is a repeat
  Key(XK_F11, false);
  XSync(d_, False);  // the events wait for the process's next event pump
  for (int i = 0; i < 50 && Count(p_.Log(), "F11: fullscreen") < 1; ++i) ASSERT_TRUE(Frame());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Frame());
  EXPECT_EQ(Count(p_.Log(), "F11: fullscreen on"), 1u) << p_.Log();
  EXPECT_EQ(Count(p_.Log(), "F11: fullscreen off"), 0u);
  Key(XK_F11, true);
  Key(XK_F11, false);
  XSync(d_, False);
  for (int i = 0; i < 50 && Count(p_.Log(), "F11: fullscreen off") < 1; ++i) ASSERT_TRUE(Frame());
  EXPECT_EQ(Count(p_.Log(), "F11: fullscreen off"), 1u) << p_.Log();
  EXPECT_EQ(Count(p_.Log(), "F11: fullscreen on"), 1u);
}

TEST_F(WindowE2E, ClosingTheWindowEndsTheProcess) {
  qvntest::SendClose(d_, win_);
  // The next present sees the window closed; later messages may find the process gone.
  for (int i = 0; i < 50 && p_.Running(); ++i) {
    p_.PrivReg(qvnpeer::kBGCOLOR, 0);
    p_.Vsync(++vsync_);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(p_.Wait(), 0);
  EXPECT_NE(p_.Log().find("window closed"), std::string::npos) << p_.Log();
}

}  // namespace

namespace {

class CrtWindowE2E : public WindowE2E {
 protected:
  std::string ExtraSettings() override { return "crt = trinitron\ncrt_curvature = 0\n"; }

  // Whether the window shows the plain picture (source pixels within 2) at a few places.
  bool ShowsPlainPicture() {
    for (const uint32_t p : {16u, 240u, 400u}) {
      const uint32_t want = PixelAt(p, p);
      const uint32_t got = WindowPixel(static_cast<int>(p), static_cast<int>(32 + p * 384 / 448));
      for (int c = 0; c < 3; ++c) {
        const int g = static_cast<int>((got >> (16 - 8 * c)) & 0xFF);  // 0xRRGGBB
        if (std::abs(g - static_cast<int>((want >> (8 * c)) & 0xFF)) > 2) return false;
      }
    }
    return true;
  }
};

TEST_F(CrtWindowE2E, ThePlainPictureShowsUntilTheTubeIsReadyThenTheTube) {
  // The first present does not wait for the CRT programs: it shows the plain picture, and
  // the programs' first run goes to the device after it.
  bool plain = false;
  for (int i = 0; i < 200 && !plain; ++i) {  // the X server shows the present in its own time
    plain = ShowsPlainPicture();
    if (!plain) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(plain) << std::hex << WindowPixel(240, 210) << "\n" << p_.Log();
  for (int i = 0; i < 3000 && p_.Log().find("CRT filter ready after") == std::string::npos; ++i) ASSERT_TRUE(Frame());
  const std::string log = p_.Log();
  const size_t at = log.find("CRT filter ready after ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_GE(std::atoi(log.c_str() + at + std::strlen("CRT filter ready after ")), 1) << log;

  // From then on the tube draws the picture's rectangle; outside it the window stays black.
  bool ok = false;
  for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
    ASSERT_TRUE(Frame());
    const uint32_t mid = WindowPixel(240, 32 + 208 * 384 / 448);
    ok = WindowPixel(256, 10) == 0 && WindowPixel(256, 440) == 0 && ((mid >> 8) & 0xFF) > 60 &&
         !ShowsPlainPicture();
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ok) << std::hex << WindowPixel(240, 210);
  // Stripes of the aperture grille: neighbouring columns differ.
  const uint32_t a = WindowPixel(240, 210), b = WindowPixel(241, 210), c = WindowPixel(242, 210);
  EXPECT_TRUE(a != b || b != c);
  EXPECT_TRUE(p_.Running());
  EXPECT_EQ(p_.Log().find("CRT program could not be built"), std::string::npos);
}

// The number after `what` in the last line holding it, or -1.
long long After(const std::string& log, const std::string& what) {
  const size_t at = log.rfind(what);
  return at == std::string::npos ? -1 : std::atoll(log.c_str() + at + what.size());
}

TEST_F(CrtWindowE2E, VblanksSkippedBehindTheGameDrawNoTube) {
  for (int i = 0; i < 3000 && p_.Log().find("CRT filter ready after") == std::string::npos; ++i) ASSERT_TRUE(Frame());
  ASSERT_NE(p_.Log().find("CRT filter ready after"), std::string::npos) << p_.Log();
  // The game runs far ahead: a picture and a vblank, again and again, up to a report.
  const uint32_t end = (vsync_ / 600 + 1) * 600 + (vsync_ % 600 > 400 ? 600 : 0);
  while (vsync_ < end) {
    ASSERT_TRUE(p_.PrivReg(qvnpeer::kBGCOLOR, vsync_ & 1));
    ASSERT_TRUE(p_.Vsync(++vsync_));
  }
  ASSERT_TRUE(WaitVsyncs()) << p_.Log();
  const std::string line = "] vsync " + std::to_string(end) + ":";
  std::string log = p_.Log();
  for (int i = 0; i < 1000 && (log.find(line) == std::string::npos || log.find("passes for", log.find(line)) ==
                                                                          std::string::npos);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the log's pipe
    log = p_.Log();
  }
  ASSERT_NE(log.find(line), std::string::npos) << log;
  const long long skipped = After(log, "repeats not presented, ");
  const long long presents = After(log, " MB/s GIF, ");
  const long long passes = After(log, "CRT filter: ");
  const long long tube = After(log, " passes: ");
  const long long plain = After(log, " presents (");
  const long long warm_up = After(log, "being built), ");
  ASSERT_GE(passes, 0) << log;
  EXPECT_GT(skipped, 100) << log;              // the loop kept up by skipping presents
  EXPECT_EQ(tube + plain, presents) << log;    // each present with the tube or plain
  EXPECT_EQ(warm_up, 1) << log;                // the first frame's offscreen pass, counted apart
  EXPECT_EQ(passes, tube + warm_up) << log;    // and no pass but theirs
}

}  // namespace

TEST_F(WindowE2E, F10ShowsTheFpsBoxOverTheBlackBar) {
  // 512 x 448: the picture is 512 x 384 at y = 32; the box sits 14s = 7.8 pixels from the
  // top right corner (s = 600 / 1080), inside the bar above the picture.
  auto box_shown = [&] {
    const uint32_t fill = WindowPixel(501, 19);  // inside the box's padding, away from text
    if (fill == 0 || fill == 0xFFFFFFFFu) return false;
    const int r = int(fill >> 16), b = int(fill & 0xFF);
    if (b <= r || b > 0x40) return false;  // the box's dark blue fill over black
    for (int y = 9; y < 30; y++)           // its text, light on dark
      for (int x = 420; x < 500; x++)
        if ((WindowPixel(x, y) & 0xFF) > 0xA0) return true;
    return false;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Frame());
  EXPECT_EQ(WindowPixel(501, 19), 0u) << "nothing over the bar before F10";
  Key(XK_F10, true);
  Key(XK_F10, false);
  bool ok = false;
  for (int i = 0; i < 100 && !ok; ++i) {
    ASSERT_TRUE(Frame());
    ok = box_shown();
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ok) << std::hex << WindowPixel(501, 19) << "\n" << p_.Log();
}

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The settings window in the real process: keys through the X server, the settings record,
// the settings file and a screenshot.
class MenuWindowE2E : public WindowE2E {
 protected:
  MenuWindowE2E() {
    char tmpl[] = "/tmp/qvn_shots_XXXXXX";
    if (mkdtemp(tmpl)) shots_ = tmpl;
  }
  ~MenuWindowE2E() override {
    if (!shots_.empty()) std::filesystem::remove_all(shots_);
  }
  std::string ExtraSettings() override { return "\n[game]\nfps_limit = 60\nscreenshot_dir = " + shots_ + "\n"; }

  // A key press and release, each followed by a presented vblank (events are pumped per vblank).
  // The X server delivers the event to the process at its own pace: wait a little and let
  // two vblanks pump it, so that two taps never reach one event pump together.
  void Tap(KeySym sym) {
    for (bool press : {true, false}) {
      Key(sym, press);
      XSync(d_, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ASSERT_TRUE(Frame());
      ASSERT_TRUE(Frame());
    }
  }
  uint32_t FrameUs() {
    GpuSettings r{};
    if (!p_.ReadRecord(kSettingsOffset, &r, sizeof r)) return 0;
    return r.frame_us;
  }
  bool Backdrop() {
    const uint32_t v = WindowPixel(5, 2);
    const int r = int(v >> 16), g = int((v >> 8) & 0xFF), b = int(v & 0xFF);
    return v != 0xFFFFFFFFu && r >= 4 && r <= 16 && g >= 4 && g <= 16 && b >= 22 && b <= 38;
  }

  std::string shots_;
};

TEST_F(MenuWindowE2E, F1OpensTheMenuWhoseRowsChangeTheRecordTheFileAndTakeAScreenshot) {
  ASSERT_FALSE(shots_.empty());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Frame());
  EXPECT_EQ(WindowPixel(5, 2), 0u) << "black bar before the menu";
  Tap(XK_F1);
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    ASSERT_TRUE(Frame());
    shown = Backdrop();
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(shown) << std::hex << WindowPixel(5, 2) << "\n" << p_.Log();
  EXPECT_EQ(FrameUs(), 16666u);

  // DISPLAY -> RENDERER -> GAME, whose first row is the FPS limit; one step right: 30.
  Tap(XK_e);
  Tap(XK_e);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Frame());
  Key(XK_Right, true);
  XSync(d_, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(Frame());  // the step is stored
  ASSERT_TRUE(Frame());  // the next frame publishes it
  EXPECT_EQ(FrameUs(), 33333u) << p_.Log();
  Key(XK_Right, false);
  ASSERT_TRUE(Frame());
  // The file follows about 0.6 s after the change.
  const std::string ini = p_.Dir() + "/settings.ini";
  bool saved = false;
  for (int i = 0; i < 150 && !saved; ++i) {
    ASSERT_TRUE(Frame());
    saved = ReadFile(ini).find("fps_limit = 30") != std::string::npos;
    if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(saved) << ReadFile(ini);

  // GAME -> CONTROLS -> INFO, down to "Take screenshot", Enter.
  Tap(XK_e);
  Tap(XK_e);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Frame());
  Tap(XK_Down);
  Tap(XK_Return);
  std::string png;
  for (int i = 0; i < 200 && png.empty(); ++i) {
    ASSERT_TRUE(Frame());
    for (const auto& e : std::filesystem::directory_iterator(shots_))
      if (e.path().extension() == ".png") png = e.path().string();
    if (png.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(png.empty()) << p_.Log();
  EXPECT_EQ(std::filesystem::path(png).filename().string().rfind("qvn_", 0), 0u) << png;
  // Give the writer time to finish, then read it: the game's picture without the menu.
  int w = 0, h = 0, n = 0;
  stbi_uc* px = nullptr;
  for (int i = 0; i < 100 && !px; ++i) {
    px = stbi_load(png.c_str(), &w, &h, &n, 3);
    if (!px) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(px, nullptr) << png;
  ASSERT_GT(w, 0);
  ASSERT_GT(h, 0);
  int bad = 0;
  for (uint32_t sy = 16; sy < 448; sy += 64)
    for (uint32_t sx = 16; sx < 512; sx += 64) {
      const uint32_t x = sx * uint32_t(w) / 512, y = sy * uint32_t(h) / 448;
      const uint32_t want = PixelAt(sx, sy);
      const stbi_uc* got = px + (size_t(y) * w + x) * 3;
      for (int c = 0; c < 3; ++c) bad += std::abs(int(got[c]) - int((want >> (8 * c)) & 0xFF)) > 3;
    }
  stbi_image_free(px);
  EXPECT_EQ(bad, 0) << w << "x" << h;
  EXPECT_TRUE(p_.Running());
}

// The settings file survives the process being killed at any moment while the menu saves:
// every round it is whole, with every starting section and key and one of the two values.
TEST(MenuSaveKill, TheFileIsAlwaysWhole) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
  XSetErrorHandler(IgnoreXErrors);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const std::string start =
      "# settings\n[display]\nwindow_scale = 1\nfullscreen = 0\npresent = fifo\n[game]\nfps_limit = 60\nmemcard = 1\n"
      "[audio]\nmaster = 80\n[mouse]\nrun_radius = 64\n[keyboard]\nK = CIRCLE\n";
  const char* keys[] = {"window_scale = 1", "fullscreen = 0", "present = fifo", "memcard = 1",
                        "master = 80",      "run_radius = 64", "K = CIRCLE"};
  std::mt19937 rng(20);
  std::uniform_int_distribution<int> ms(200, 1000);  // keeps the 20 rounds near half a minute
  int rewritten = 0;
  for (int round = 0; round < 20; ++round) {
    qvnpeer::Peer p;
    qvnpeer::Options o;
    o.settings = start;
    ASSERT_TRUE(p.StartReady(o)) << p.Log();
    Window win = 0;
    uint32_t vsync = 0;
    auto frame = [&] {
      p.PrivReg(qvnpeer::kBGCOLOR, 0);
      p.Vsync(++vsync);
      for (int i = 0; i < 2500 && p.Header().gpu_vsync < vsync; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    for (int i = 0; i < 200 && !win; ++i) {
      frame();
      win = FindWindow(d, DefaultRootWindow(d), kTitle, p.Pid());
      if (!win) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(win, 0u) << p.Log();
    auto key = [&](KeySym sym) {
      for (bool press : {true, false}) {
        XKeyEvent k{};
        k.type = press ? KeyPress : KeyRelease;
        k.display = d;
        k.window = win;
        k.root = DefaultRootWindow(d);
        k.time = CurrentTime;
        k.same_screen = True;
        k.keycode = XKeysymToKeycode(d, sym);
        XSendEvent(d, win, True, press ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&k));
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        frame();
        frame();
      }
    };
    // Each key waits for what it does: keys that come within one event pump of an open or
    // close would be dropped with the menu's input.
    auto open_is = [&](uint32_t want) {
      for (int i = 0; i < 200; ++i) {
        GpuSettings r{};
        if (p.ReadRecord(kSettingsOffset, &r, sizeof r) && r.menu_open == want) return true;
        frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return false;
    };
    auto settle = [&] {
      for (int i = 0; i < 3; ++i) frame();
    };
    key(XK_F1);
    ASSERT_TRUE(open_is(1)) << p.Log();
    settle();
    key(XK_e);
    settle();
    key(XK_e);
    settle();
    // The first change and close are waited for (the file is rewritten once in every
    // round); the kill then comes at a random moment of the loop of changes and saves.
    std::chrono::steady_clock::time_point kill_at{};
    for (int step = 0; step == 0 || std::chrono::steady_clock::now() < kill_at; ++step) {
      key(step % 2 ? XK_Left : XK_Right);
      key(XK_F1);  // closing saves
      if (!open_is(0)) break;
      if (step == 0) kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms(rng));
      key(XK_F1);  // opens again on GAME
      if (!open_is(1)) break;
      settle();
    }
    p.Kill(SIGKILL);
    p.Wait(10000);
    const std::string file = ReadFile(p.Dir() + "/settings.ini");
    ASSERT_EQ(file.rfind("#", 0), 0u) << "round " << round << ":\n" << file;
    rewritten += file.rfind("# settings", 0) != 0;
    for (const char* section : {"[display]", "[game]", "[audio]", "[mouse]", "[keyboard]"})
      EXPECT_NE(file.find(section), std::string::npos) << "round " << round << ":\n" << file;
    for (const char* k : keys) EXPECT_NE(file.find(k), std::string::npos) << "round " << round << ":\n" << file;
    EXPECT_TRUE(file.find("fps_limit = 30") != std::string::npos || file.find("fps_limit = 60") != std::string::npos)
        << "round " << round << ":\n" << file;
  }
  EXPECT_EQ(rewritten, 20);
  XCloseDisplay(d);
}

}  // namespace

// The settings menu's first focus end to end: the real qvn-gpu in a window on an X server
// of the test's own (one case clicks with the X pointer), driven through the game-side
// peer. Whichever way the menu opens, the next Right press steps the first row of the page
// it opens on (the preset), and closing the menu saves what it set.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "channel/channel.h"
#include "own_x.h"
#include "peer/gif.h"
#include "peer/menu.h"
#include "peer/peer.h"

// Xlib last: its macros (None, Bool, Status, ...) would break the headers above.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "window/xwin.h"

namespace {

using namespace qvntest;  // the window helpers

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The value of `key` in `section` of a settings file's text ("" when absent).
std::string Value(const std::string& text, const std::string& section, const std::string& key) {
  std::istringstream in(text);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') {
      inside = line == "[" + section + "]";
    } else if (inside && line.rfind(key + " = ", 0) == 0) {
      return line.substr(key.size() + 3);
    }
  }
  return "";
}

// One way of opening the menu, and what a Right step of the preset leaves in the file.
struct Opener {
  const char* name;
  const char* display;   // more of the [display] section
  const char* more;      // more sections
  const char* script;    // debug.input_test: the opener's own keys or buttons, at vblank 5
  bool request;          // the game's open-request word changes at vblank 5
  bool click;            // a click on the settings hint beside the game's options screen
  const char* key;       // [display] key ...
  const char* value;     // ... and its value after the step
};

void PrintTo(const Opener& o, std::ostream* os) { *os << o.name; }

// From the defaults ("Original") Right moves to "Original + CRT"; with the rebuilt UI the
// preset is "Custom", and Right moves to "Original".
const Opener kOpeners[] = {
    {"F1", "", "", "5:KEY:F1:1", false, false, "crt", "consumer"},
    {"GameRequest", "", "", "", true, false, "crt", "consumer"},
    {"BackStartWithTheFpsOverlay", "", "[overlay]\nmode = fps\n", "5:BUTTON:back:3, 5:BUTTON:start:3", false, false,
     "crt", "consumer"},
    {"SettingsHintClick", "ui = rebuilt\n", "", "", false, true, "ui", "original"},
};

class MenuFocusE2E : public testing::TestWithParam<Opener> {
 protected:
  void TearDown() override {
    if (p_.Running()) p_.Stop(10000);
    if (d_) XCloseDisplay(d_);
  }

  void Start(const Opener& c) {
    name_ = x_.Start();
    if (name_.empty()) GTEST_SKIP() << "no Xvfb";
    XSetErrorHandler(IgnoreXErrors);
    d_ = XOpenDisplay(name_.c_str());
    ASSERT_NE(d_, nullptr) << name_;
    int ev, err, major, minor;
    ASSERT_TRUE(XTestQueryExtension(d_, &ev, &err, &major, &minor));
    qvnpeer::Options o;
    o.settings = std::string("[display]\nwindow_scale = 1\nfullscreen = 0\npresent = fifo\naspect = 4:3\n") +
                 c.display + c.more + "[debug]\ninput_test = " + c.script + "\n";
    o.env.push_back({"DISPLAY", name_});
    ASSERT_TRUE(p_.StartReady(o)) << p_.Log();
    if (c.click) {
      // The game's options screen: its title and a bar, beside which the hint sits at game
      // (260, 129) to (460, 151).
      list_.Text(20, 20, "Game Options");
      list_.Bar(260, 100, 200, 20);
    }
    // A 512 x 448 picture on display 1: the rebuilt UI needs the picture's rectangle.
    ASSERT_TRUE(p_.ShowFrameBuffer());
    ASSERT_TRUE(Frame());
    win_ = WaitForWindow(d_, p_.Pid());
    ASSERT_NE(win_, 0u) << "no window\n" << p_.Log();
    Window child;
    ASSERT_TRUE(XTranslateCoordinates(d_, win_, DefaultRootWindow(d_), 0, 0, &ox_, &oy_, &child));
  }

  // One vblank (the menu list restamped), waited for.
  bool Frame() {
    list_.Write(reinterpret_cast<GpuUiMenu*>(p_.Base() + kMenuListOffset), vsync_ + 1);
    if (!p_.PrivReg(qvnpeer::kBGCOLOR, 0) || !p_.Vsync(++vsync_)) return false;
    for (int i = 0; i < 3000; ++i) {  // a CPU Vulkan device on a busy machine can be slow
      if (p_.Header().gpu_vsync >= vsync_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  uint32_t MenuOpen() {
    GpuSettings s{};
    return p_.ReadRecord(kSettingsOffset, &s, sizeof s) ? s.menu_open : 0;
  }
  // Frames until the menu is open (or closed), at most 100.
  bool UntilMenu(uint32_t open) {
    for (int i = 0; i < 100; ++i) {
      if (MenuOpen() == open) return true;
      if (!Frame()) return false;
    }
    return MenuOpen() == open;
  }
  // A key pressed and released within one frame, sent straight to the window.
  void Tap(KeySym sym) {
    SendKey(d_, win_, sym, true);
    SendKey(d_, win_, sym, false);
    XSync(d_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  void BumpOpenRequest() {
    auto* word = reinterpret_cast<uint32_t*>(p_.Base() + kSettingsOffset + offsetof(GpuSettings, open_request));
    std::atomic_ref<uint32_t>(*word).fetch_add(1, std::memory_order_release);
  }
  // The pointer over the settings hint (game point (360, 140); window scale 1 at 4:3 puts
  // the picture at (0, 32, 512, 384)), seen by the game's pointer record, then a click.
  bool ClickHint() {
    XTestFakeMotionEvent(d_, -1, ox_ + 360, oy_ + 32 + 384 * 140 / 448, CurrentTime);
    XSync(d_, False);
    bool over = false;
    for (int i = 0; i < 100 && !over; ++i) {
      if (!Frame()) return false;
      GpuUiPointer rec{};
      over = p_.ReadRecord(kPointerOffset, &rec, 0x68) && rec.active == 1 && (rec.x_centre >> 4) == 360;
    }
    if (!over) return false;
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
    return true;
  }

  OwnX x_;
  std::string name_;
  Display* d_ = nullptr;
  qvnpeer::Peer p_;
  qvnpeer::MenuList list_;
  Window win_ = 0;
  int ox_ = 0, oy_ = 0;
  uint32_t vsync_ = 0;
};

TEST_P(MenuFocusE2E, RightAfterOpeningStepsThePreset) {
  const Opener& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(c));
  if (IsSkipped()) return;
  const std::string file = p_.Dir() + "/settings.ini";
  const std::string before = Value(ReadFile(file), "display", c.key);
  ASSERT_NE(before, c.value);

  while (vsync_ < 4) ASSERT_TRUE(Frame());
  if (c.request) BumpOpenRequest();
  if (c.click) {
    ASSERT_TRUE(ClickHint()) << p_.Log();
  }
  ASSERT_TRUE(UntilMenu(1)) << p_.Log();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Frame());  // buttons released, the menu fading in

  Tap(XK_Right);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Frame());
  Tap(XK_F1);  // closing saves at once
  ASSERT_TRUE(UntilMenu(0)) << p_.Log();
  const std::string text = ReadFile(file);
  EXPECT_EQ(Value(text, "display", c.key), c.value) << text << "\n" << p_.Log();
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

INSTANTIATE_TEST_SUITE_P(Openers, MenuFocusE2E, testing::ValuesIn(kOpeners),
                         [](const testing::TestParamInfo<Opener>& i) { return std::string(i.param.name); });

}  // namespace

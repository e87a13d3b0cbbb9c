// The window platform's event pump rules, fed events directly (no display needed), and
// the display callbacks on a real window (window label).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cfg/cfg.h"
#include "shell/platform.h"
#include "shell/renderer.h"

namespace {

using qvnsdl::Event;
using qvnsdl::EventType;

// Event types each filter was handed, in arrival order; SetUp clears both, so each test sees only
// its own events.
std::vector<EventType> g_menu_seen, g_input_seen;
// What the menu filter returns: set to true, the menu consumes every event it is handed.
bool g_menu_eats = false;

// Menu filter installed by SetUp: records the type and reports the event consumed only while
// g_menu_eats is set.
bool Menu(const Event& e) {
  g_menu_seen.push_back(e.type);
  return g_menu_eats;
}
// Input filter: records every event and never consumes one, so it shows which events got past the
// menu.
bool Input(const Event& e) {
  g_input_seen.push_back(e.type);
  return false;
}

// Key event for scancode sc; down follows from the type, so a KeyUp is never marked down.
Event Key(EventType t, int sc, bool repeat = false) {
  Event e;
  e.type = t;
  e.key.scancode = sc;
  e.key.down = t == EventType::KeyDown;
  e.key.repeat = repeat;
  return e;
}

// Window event with two data values; a pixel-size change carries width and height in them.
Event Win(EventType t, int d1 = 0, int d2 = 0) {
  Event e;
  e.type = t;
  e.window = {d1, d2};
  return e;
}

class Pump : public testing::Test {
 protected:
  void SetUp() override {
    qvncfg::ResetForTest("/nonexistent/qvn/settings.ini");
    // Every Pump test runs with these recording filters; TearDown sets both back to null.
    qvnplatform::SetFiltersForTest(Menu, Input);
    g_menu_seen.clear();
    g_input_seen.clear();
    g_menu_eats = false;
  }
  void TearDown() override { qvnplatform::SetFiltersForTest(nullptr, nullptr); }
  SdlPlatform p;
};

TEST_F(Pump, F11TogglesOncePerPressAndOnlyThePressIsCaught) {
  const uint32_t v0 = qvncfg::Version();
  p.HandleEvent(Key(EventType::KeyDown, qvnsdl::kScancodeF11));
  EXPECT_TRUE(p.fullscreen);
  EXPECT_EQ(qvncfg::Get("display.fullscreen"), "1");
  // Repeats carry repeat = true: they reach the filters but toggle nothing, so fullscreen stays
  // on.
  p.HandleEvent(Key(EventType::KeyDown, qvnsdl::kScancodeF11, true));  // held: repeats
  p.HandleEvent(Key(EventType::KeyDown, qvnsdl::kScancodeF11, true));
  p.HandleEvent(Key(EventType::KeyUp, qvnsdl::kScancodeF11));
  EXPECT_TRUE(p.fullscreen);
  // The repeats and the release reach the menu and input; the press reached nobody.
  EXPECT_EQ(g_menu_seen, (std::vector<EventType>{EventType::KeyDown, EventType::KeyDown, EventType::KeyUp}));
  EXPECT_EQ(g_input_seen, g_menu_seen);
  // A fresh press after the release toggles again, writing "0" to the setting.
  p.HandleEvent(Key(EventType::KeyDown, qvnsdl::kScancodeF11));
  EXPECT_FALSE(p.fullscreen);
  EXPECT_EQ(qvncfg::Get("display.fullscreen"), "0");
  EXPECT_EQ(qvncfg::Version(), v0 + 2);  // each toggle is a settings change
}

// F11 is caught before the menu filter: the toggle happens and the menu sees nothing, even though
// it would consume the press.
TEST_F(Pump, F11IsCaughtWhileTheMenuTakesEverything) {
  g_menu_eats = true;
  p.HandleEvent(Key(EventType::KeyDown, qvnsdl::kScancodeF11));
  EXPECT_TRUE(p.fullscreen);
  EXPECT_TRUE(g_menu_seen.empty());
  // A key the menu consumes never reaches input, nor the platform's own handling.
  p.HandleEvent(Key(EventType::KeyDown, 4));
  // The close request is consumed by the menu, so alive_flag stays true, unlike the unfiltered
  // close at the end of WindowEvents.
  p.HandleEvent(Win(EventType::WindowCloseRequested));
  EXPECT_EQ(g_menu_seen.size(), 2u);
  EXPECT_TRUE(g_input_seen.empty());
  EXPECT_TRUE(p.alive_flag);
}

TEST_F(Pump, WindowEvents) {
  struct Step {
    Event e;
    bool resize;  // a resize was requested by this step
    bool minimized;
    uint32_t w, h;
  };
  // A restore or show requests a resize only after a minimise. Pixel sizes below 1 are raised to 1
  // per dimension: (0, 0) gives 1 x 1, and (-5, 7) gives 1 x 7.
  const Step steps[] = {
      {Win(EventType::WindowRestored), false, false, 1024, 896},  // restore without minimise
      {Win(EventType::WindowMinimized), false, true, 1024, 896},
      {Win(EventType::WindowRestored), true, false, 1024, 896},
      {Win(EventType::WindowMaximized), false, false, 1024, 896},
      {Win(EventType::WindowMinimized), false, true, 1024, 896},
      {Win(EventType::WindowShown), true, false, 1024, 896},
      {Win(EventType::WindowPixelSizeChanged, 1600, 900), true, false, 1600, 900},
      {Win(EventType::WindowPixelSizeChanged, 0, 0), true, false, 1, 1},
      {Win(EventType::WindowPixelSizeChanged, -5, 7), true, false, 1, 7},
      {Win(EventType::WindowFocusLost), false, false, 1, 7},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(static_cast<int>(s.e.type));
    // Each step first reports a 1 x 1 swapchain, so each step's resize expectation covers that
    // step's event alone.
    p.notify_current_swapchain_dimensions(1, 1);  // what the WSI does after recreating
    p.HandleEvent(s.e);
    EXPECT_EQ(p.should_resize(), s.resize);
    EXPECT_EQ(p.minimized, s.minimized);
    EXPECT_EQ(p.get_surface_width(), s.w);
    EXPECT_EQ(p.get_surface_height(), s.h);
    EXPECT_TRUE(p.alive_flag);
  }
  // Each event gets a fresh platform, so the first event clearing alive_flag cannot hide a failure
  // of the second.
  for (EventType t : {EventType::Quit, EventType::WindowCloseRequested}) {
    SdlPlatform q;
    q.HandleEvent(Win(t));
    EXPECT_FALSE(q.alive_flag);
  }
}

// The text match is case-sensitive: "FIFO" and the empty text both fall to mailbox, while "fifo"
// and "vsync" give vsync.
TEST(PresentModes, TextsAndNames) {
  using M = Vulkan::WSI::PresentMode;
  struct Case {
    const char* text;
    M mode;
    const char* name;
  } cases[] = {
      {"fifo", M::SyncToVBlank, "FIFO (vsync)"},   {"vsync", M::SyncToVBlank, "FIFO (vsync)"},
      {"auto", M::UnlockedMaybeTear, "Auto"},      {"immediate", M::UnlockedForceTearing, "Immediate"},
      {"mailbox", M::UnlockedNoTearing, "Mailbox"}, {"FIFO", M::UnlockedNoTearing, "Mailbox"},
      {"", M::UnlockedNoTearing, "Mailbox"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvnplatform::PresentModeFor(c.text), c.mode) << c.text;
    EXPECT_STREQ(qvnplatform::PresentModeName(c.mode), c.name) << c.text;
  }
}

// With g_r set and no window, quit ends the process with code 0 and empty stderr; if quit
// returned, the print and exit(3) would fail the check.
TEST(QuitCallback, HeadlessEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        Renderer r;
        g_r = &r;
        qvnplatform::MenuHost().quit();
        std::fprintf(stderr, "still running\n");
        std::exit(3);
      },
      testing::ExitedWithCode(0), "^$");
}

// ---- On a real window (needs a display).

class Display : public testing::Test {
 protected:
  // Skipped without DISPLAY; TearDown checks the same variable, so it calls Quit only when Init
  // could have run.
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
    qvncfg::ResetForTest("/nonexistent/qvn/settings.ini");
    ASSERT_TRUE(qvnsdl::Init(qvnsdl::kInitVideo)) << qvnsdl::GetError();
    r_ = std::make_unique<Renderer>();
    r_->platform.reset(new SdlPlatform());
    // Created at twice 512 x 448 to match window_scale 2, so an ApplyDisplay at scale 1 must
    // shrink it.
    r_->platform->window = qvnsdl::CreateWindow("qvn platform test", 512 * 2, 448 * 2, qvnsdl::kWindowResizable);
    ASSERT_NE(r_->platform->window, nullptr) << qvnsdl::GetError();
    r_->windowed = true;
    r_->window_scale = 2;
  }
  void TearDown() override {
    if (r_ && r_->platform) qvnsdl::DestroyWindow(r_->platform->window);
    r_.reset();
    if (getenv("DISPLAY")) qvnsdl::Quit();
  }
  std::unique_ptr<Renderer> r_;
};

TEST_F(Display, ApplyDisplayScalesTheWindowUnlessFullscreen) {
  int w = 0, h = 0;
  qvncfg::Set("display.window_scale", "1");
  qvncfg::Set("display.fullscreen", "0");
  qvncfg::Set("display.aspect", "16:9");
  qvncfg::Set("display.scale_mode", "integer");
  qvncfg::Set("display.filter", "nearest");
  r_->ApplyDisplay();
  EXPECT_EQ(r_->aspect, "16:9");
  EXPECT_TRUE(r_->integer);
  EXPECT_TRUE(r_->nearest);
  qvnsdl::GetWindowSize(r_->platform->window, &w, &h);
  EXPECT_EQ(w, 512);
  EXPECT_EQ(h, 448);

  // Fullscreen: the scale is taken but the window keeps its size, also after leaving.
  qvncfg::Set("display.fullscreen", "1");
  qvncfg::Set("display.window_scale", "3");
  r_->ApplyDisplay();
  EXPECT_TRUE(r_->platform->fullscreen);
  EXPECT_EQ(r_->window_scale, 3);
  // "off" counts as not fullscreen, as "0" does.
  qvncfg::Set("display.fullscreen", "off");
  r_->ApplyDisplay();
  EXPECT_FALSE(r_->platform->fullscreen);
  qvnsdl::GetWindowSize(r_->platform->window, &w, &h);
  // Leaving fullscreen does not grow the window to scale 3's 1536 width.
  EXPECT_NE(w, 512 * 3);

  qvncfg::Set("display.window_scale", "0");  // below 1 counts as 1
  r_->ApplyDisplay();
  EXPECT_EQ(r_->window_scale, 1);
  qvnsdl::GetWindowSize(r_->platform->window, &w, &h);
  // The scale is clamped to 1, so the window returns to 512 wide.
  EXPECT_EQ(w, 512);
}

TEST_F(Display, QuitWithAWindowWaitsForThePresent) {
  qvnplatform::MenuHost().quit();  // without g_r: nothing
  g_r = r_.get();
  // With g_r set and a window present, quit clears alive_flag rather than ending the process as in
  // the headless case.
  qvnplatform::MenuHost().quit();
  g_r = nullptr;
  EXPECT_FALSE(r_->platform->alive_flag);
}

}  // namespace

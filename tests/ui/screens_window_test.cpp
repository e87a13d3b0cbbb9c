// The title screen, pause panel, menu sprites, skip panel and caption end to end: the real
// qvn-gpu in a window on an X server of the test's own, driven through the game-side peer,
// which restamps a menu list and rewrites the game's half of the pointer record every
// vblank. Checked in the window's pixels and in the pointer record while XTest moves the
// pointer and clicks.
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "own_x.h"
#include "peer/gif.h"
#include "peer/menu.h"
#include "peer/peer.h"

// Xlib last: its macros (None, Bool, Status, ...) would break the headers above.
#include <X11/extensions/XTest.h>

#include "window/xwin.h"

namespace {

namespace fs = std::filesystem;
using namespace qvntest;  // the window helpers

bool Grey(Rgb c) { return Near(c, 128, 128, 128, 6); }
// Text: light, well above the grey picture and the dark panels.
bool Light(Rgb c) { return c.r > 140 && c.g > 140 && c.b > 140; }

void Png(const fs::path& p, int w, int h, uint32_t rgba) {
  fs::create_directories(p.parent_path());
  const std::vector<uint32_t> px(size_t(w) * h, rgba);
  ASSERT_TRUE(stbi_write_png(p.c_str(), w, h, 4, px.data(), w * 4)) << p;
}

// Window scale 1 at 4:3: a 512 x 448 window with the picture at (0, 32, 512, 384), so a
// game point (x, y) lies at window (x, 32 + 384 y / 448) whatever its anchor.
int Wx(double x) { return int(x); }
int Wy(double y) { return int(32 + 384 * y / 448); }

class ScreensWindow : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvn-screens-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (p_.Running()) p_.Stop(10000);
    if (d_) XCloseDisplay(d_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Start(const std::string& settings) {
    name_ = x_.Start();
    if (name_.empty()) GTEST_SKIP() << "no Xvfb";
    XSetErrorHandler(IgnoreXErrors);
    d_ = XOpenDisplay(name_.c_str());
    ASSERT_NE(d_, nullptr) << name_;
    int ev, err, major, minor;
    ASSERT_TRUE(XTestQueryExtension(d_, &ev, &err, &major, &minor));
    qvnpeer::Options o;
    o.settings = "[display]\nui = rebuilt\nwindow_scale = 1\nfullscreen = 0\npresent = fifo\naspect = 4:3\n" + settings;
    o.env.push_back({"DISPLAY", name_});
    o.env.push_back({"APPDIR", dir_ + "/app"});
    o.env.push_back({"XDG_CONFIG_HOME", dir_ + "/config"});
    ASSERT_TRUE(p_.StartReady(o)) << p_.Log();
    ASSERT_TRUE(p_.ShowColour(0x80808080u));  // the game's picture: solid grey
    ASSERT_TRUE(Frame());
    win_ = WaitForWindow(d_, p_.Pid());
    ASSERT_NE(win_, 0u) << "no window\n" << p_.Log();
    Window child;
    ASSERT_TRUE(XTranslateCoordinates(d_, win_, DefaultRootWindow(d_), 0, 0, &ox_, &oy_, &child));
  }

  // One vblank: the list restamped, the game's half of the pointer record rewritten, a
  // counted message (so the picture is presented), waited for.
  bool Frame() {
    list_.Write(reinterpret_cast<GpuUiMenu*>(p_.Base() + kMenuListOffset), vsync_ + 1);
    GpuUiPointer half{};
    half.skip = skip_;
    half.caption_len = uint32_t(std::min<size_t>(caption_.size(), 256));
    std::memcpy(half.caption, caption_.data(), half.caption_len);
    p_.WriteRecord(kPointerOffset + offsetof(GpuUiPointer, game_seq), &half.game_seq,
                   sizeof(GpuUiPointer) - offsetof(GpuUiPointer, game_seq));
    qvnpeer::GifPacket g;
    const uint32_t px[4] = {0x80808080u, 0x80808080u, 0x80808080u, 0x80808080u};
    g.Upload(0, 8, 0, 0, 0, 2, 2, px, sizeof px);
    if (!p_.Gif(2, g.q) || !p_.Vsync(++vsync_)) return false;
    for (int i = 0; i < 3000; ++i) {
      if (p_.Header().gpu_vsync >= vsync_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Frames until the window's pixels satisfy ok (at most 100); shot_ is the last grab.
  bool UntilShown(const std::function<bool(const Shot&)>& ok) {
    for (int i = 0; i < 100; ++i) {
      if (!Frame()) return false;
      shot_ = GrabWindow(d_, win_);
      if (ok(shot_)) return true;
    }
    return false;
  }
  // Frames until the published pointer record satisfies ok (at most 100).
  bool Until(const std::function<bool(const GpuUiPointer&)>& ok) {
    for (int i = 0; i < 100; ++i) {
      if (!Frame()) return false;
      if (p_.ReadRecord(kPointerOffset, &rec_, 0x68) && ok(rec_)) return true;
    }
    return false;
  }
  bool HitAt(double gx, double gy, int group, int id) {
    XTestFakeMotionEvent(d_, -1, ox_ + Wx(gx), oy_ + Wy(gy), CurrentTime);
    XSync(d_, False);
    return Until([&](const GpuUiPointer& r) {
      return r.active == 1 && (r.x_centre >> 4) == int(gx) && r.hit_group == group && r.hit_id == id;
    });
  }
  void Click() {
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
  }
  uint32_t MenuOpen() {
    GpuSettings s{};
    return p_.ReadRecord(kSettingsOffset, &s, sizeof s) ? s.menu_open : 0;
  }

  std::string dir_;
  OwnX x_;
  std::string name_;
  Display* d_ = nullptr;
  qvnpeer::Peer p_;
  qvnpeer::MenuList list_;
  Window win_ = 0;
  int ox_ = 0, oy_ = 0;
  uint32_t vsync_ = 0;
  uint32_t skip_ = 0;
  std::string caption_;
  Shot shot_;
  GpuUiPointer rec_{};
  std::string seen_;
};

TEST_F(ScreensWindow, PausePanelSkipPanelAndCaption) {
  // The Xbox family with a start icon (magenta) and none for back: Resume shows the icon,
  // Settings the "VIEW" key label.
  Png(fs::path(dir_) / "app/usr/share/qvn/prompts/xbox/default/start.png", 16, 16, 0xFFFF00FFu);
  list_.Pause(0);
  skip_ = 0x100 | 128;
  caption_ = "CAPTION LINE\nSECOND";
  ASSERT_NO_FATAL_FAILURE(Start("prompts = xbox\n"));
  if (IsSkipped()) return;
  auto shown = [this](const Shot& s) {
    const bool panel = !Grey(s.At(Wx(180), Wy(275))) && !Light(s.At(Wx(180), Wy(275)));
    const int icon = s.Count(Wx(209), Wx(219), Wy(234), Wy(244), [](Rgb c) { return Near(c, 255, 0, 255, 40); });
    const int paused = s.Count(Wx(220), Wx(292), Wy(186), Wy(202), Light);
    const int skip = s.Count(Wx(380), Wx(500), Wy(414), Wy(436), Light);
    const int fill = !Grey(s.At(Wx(384), Wy(434))) ? 1 : 0;
    const int caption = s.Count(Wx(180), Wx(332), Wy(14), Wy(32), Light);
    const int second = s.Count(Wx(200), Wx(312), Wy(34), Wy(52), Light);
    seen_ = "icon " + std::to_string(icon) + " paused " + std::to_string(paused) + " skip " + std::to_string(skip) +
            " caption " + std::to_string(caption) + " second " + std::to_string(second);
    return panel && icon > 20 && paused > 20 && skip > 10 && fill && caption > 20 && second > 10;
  };
  ASSERT_TRUE(UntilShown(shown)) << "panel " << Str(shot_.At(Wx(180), Wy(275))) << " icon centre "
                                 << Str(shot_.At(Wx(214), Wy(239))) << " skip fill " << Str(shot_.At(Wx(384), Wy(434)))
                                 << " " << seen_ << "\n" << p_.Log();
  // Without the game's caption and skip word they are gone.
  {
    const std::string caption = caption_;
    const uint32_t skip = skip_;
    caption_.clear();
    skip_ = 0;
    EXPECT_TRUE(UntilShown([](const Shot& s) {
      return s.Count(Wx(180), Wx(332), Wy(14), Wy(32), Light) == 0 && Grey(s.At(Wx(384), Wy(434)));
    }));
    caption_ = caption;
    skip_ = skip;
  }

  // The pointer over Resume, then over the skip panel: the game is told which.
  ASSERT_TRUE(HitAt(300, 239, 3, 2048)) << "hit " << rec_.hit_group << "/" << rec_.hit_id;
  ASSERT_TRUE(HitAt(440, 425, 5, 0)) << "hit " << rec_.hit_group << "/" << rec_.hit_id;
  // A click on the Settings row opens the overlay; the game never sees the press.
  ASSERT_TRUE(HitAt(300, 261, 0, 0));
  const uint32_t presses = rec_.presses[0];
  EXPECT_EQ(MenuOpen(), 0u);
  Click();
  bool open = false;
  for (int i = 0; i < 100 && !open; ++i) {
    ASSERT_TRUE(Frame());
    open = MenuOpen() == 1;
  }
  EXPECT_TRUE(open) << p_.Log();
  ASSERT_TRUE(p_.ReadRecord(kPointerOffset, &rec_, 0x68));
  EXPECT_EQ(rec_.presses[0], presses);
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

TEST_F(ScreensWindow, TitleScreenWithImageAndLogo) {
  // The game's image 1 in blue, a 344 x 100 red replacement logo.
  Png(fs::path(dir_) / "config/qvn/art/title_logo.png", 344, 100, 0xFF0000FFu);
  list_.Title(0xFFFFFFFFu, 1);
  ASSERT_NO_FATAL_FAILURE(Start(""));
  if (IsSkipped()) return;
  std::vector<uint32_t> image(64 * 56, 0xFFFF0000u);
  ASSERT_TRUE(p_.Send(MsgArtImage, 1, 64 | (56u << 16), image.data(), uint32_t(image.size() * 4)));
  auto shown = [this](const Shot& s) {
    const bool blue = Near(s.At(Wx(250), Wy(240)), 0, 0, 255, 40);
    const bool red = Near(s.At(Wx(256), Wy(134)), 255, 0, 0, 40);
    const int rows = s.Count(Wx(200), Wx(312), Wy(288), Wy(340), Light);
    seen_ = "rows " + std::to_string(rows);
    return blue && red && rows > 40;
  };
  ASSERT_TRUE(UntilShown(shown)) << "background " << Str(shot_.At(Wx(250), Wy(240))) << " logo "
                                 << Str(shot_.At(Wx(256), Wy(134))) << " " << seen_ << "\n" << p_.Log();
  EXPECT_NE(p_.Log().find("[ui] art override title_logo: 344x100"), std::string::npos) << p_.Log();
  // Rows answer with their entry ids: New Game 0, Continue 1, Settings 4.
  ASSERT_TRUE(HitAt(256, 288 + 8, 1, 0)) << "hit " << rec_.hit_group << "/" << rec_.hit_id;
  ASSERT_TRUE(HitAt(256, 306 + 8, 1, 1)) << "hit " << rec_.hit_group << "/" << rec_.hit_id;
  ASSERT_TRUE(HitAt(256, 324 + 8, 1, 4)) << "hit " << rec_.hit_group << "/" << rec_.hit_id;
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

TEST_F(ScreensWindow, MenuSpritesBecomeShapes) {
  // A highlight bar (pink strip at its left) and an accent stroke (gold), both vector shapes.
  list_.Sprite(100, 100, 200, 24, 0, 512, 186, 165, 24);
  GpuUiMenuOp& stroke = list_.Sprite(100, 200, 100, 40, 0, 0, 0, 8, 8);
  stroke.cls = 12;
  stroke.sub = 2;
  ASSERT_NO_FATAL_FAILURE(Start(""));
  if (IsSkipped()) return;
  auto shown = [](const Shot& s) {
    const bool strip = Near(s.At(Wx(101), Wy(112)), 190, 160, 255, 30);
    const bool gold = !Grey(s.At(Wx(104), Wy(220))) && Grey(s.At(Wx(110), Wy(220)));
    return strip && gold;
  };
  ASSERT_TRUE(UntilShown(shown)) << "strip " << Str(shot_.At(Wx(101), Wy(112))) << " stroke "
                                 << Str(shot_.At(Wx(104), Wy(220))) << " beside " << Str(shot_.At(Wx(110), Wy(220)))
                                 << "\n" << p_.Log();
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

}  // namespace

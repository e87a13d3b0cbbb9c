// The window never keeps a stale picture nor a close request, through the game-side peer
// and the real qvn-gpu on the X display (Xvfb in CI), the window read back from the X
// server: a picture drawn while the game was ahead is shown once it catches up; a close
// request ends the process while the picture stands still; and a change of aspect, the
// overlay menu closing (also from inside its own frame: Escape, B, a right click,
// CONTINUE), the performance overlay turned on and off, a dialog panel coming and going,
// a resize or a covering window going away shows while only vblanks arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "channel/seqword.h"
#include "peer/gif.h"
#include "peer/native.h"
#include "peer/peer.h"

#include "window/display_test.h"  // Xlib last
#include <X11/keysym.h>

namespace {

using qvnpeer::GifPacket;
using qvnpeer::NVert;

struct Rgb {
  uint32_t r, g, b;
  uint32_t Word() const { return r << 16 | g << 8 | b; }
};

// The colours the game draws, one per vblank.
const Rgb kColours[] = {{200, 40, 40},  {40, 200, 40},  {40, 40, 200},  {200, 200, 40},
                        {40, 200, 200}, {200, 40, 200}, {120, 120, 120}, {220, 140, 60}};

bool Near(uint32_t px, Rgb c) {
  const int d[3] = {int(px >> 16 & 0xFF) - int(c.r), int(px >> 8 & 0xFF) - int(c.g), int(px & 0xFF) - int(c.b)};
  return px != 0xFFFFFFFFu && std::abs(d[0]) <= 3 && std::abs(d[1]) <= 3 && std::abs(d[2]) <= 3;
}

// The overlay menu's backdrop over the black bar above the 4:3 picture.
bool Backdrop(uint32_t v) {
  const int r = int(v >> 16), g = int((v >> 8) & 0xFF), b = int(v & 0xFF);
  return v != 0xFFFFFFFFu && r >= 4 && r <= 16 && g >= 4 && g <= 16 && b >= 22 && b <= 38;
}

class ShownWindow : public qvntest::DisplayTest<> {
 public:

  // Starts the process with a 512 x 448 window (the 4:3 picture 512 x 384 at y = 32) and
  // the given extra display and debug settings; with native, the native renderer draws
  // every colour too.
  void Start(const std::string& display, const std::string& debug, bool native, int scale = 2) {
    native_ = native;
    qvnpeer::Options o;
    o.settings = "[display]\nwindow_scale = 1\nfullscreen = 0\npresent = fifo\n" + display + "[debug]\n" + debug;
    // The GS draws are not announced as native batches: the ownership GS stays out.
    if (native) o.settings += "native_owner = 0\n[renderer]\nnative = 1\nnative_scale = " + std::to_string(scale) + "\n";
    ASSERT_TRUE(p_.StartReady(o)) << p_.Log();
    ASSERT_TRUE(p_.ShowFrameBuffer());
    if (native) {
      const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
      ASSERT_TRUE(qvnpeer::SendCamera(p_, ident));
    }
  }

  // The game draws the whole screen in colour c (and, with the native renderer, a quad
  // over its middle as GS strip and native batch alike; with gs_only the GS alone draws).
  bool Draw(Rgb c, bool gs_only = false) {
    GifPacket g;
    qvnpeer::ContextZ(g, 0, 8, 0, 256, 1, 512, 448);
    g.Regs({{qvnpeer::TEST_1, uint64_t{1} << 16 | uint64_t{1} << 17}});  // depth test always
    g.Rect(0, 0, 512, 448, GifPacket::Rgba(c.r, c.g, c.b));
    if (!p_.Gif(2, g.q)) return false;
    if (!native_ || gs_only) return true;
    std::vector<NVert> v = {{64, 96, 1000}, {448, 96, 1000}, {64, 352, 1000}, {448, 352, 1000}};
    GifPacket s;
    s.Regs({{qvnpeer::PRIM, qvnpeer::kTriStrip}});
    for (const NVert& a : v)
      s.Regs({{qvnpeer::RGBAQ, GifPacket::Rgba(c.r, c.g, c.b)},
              {qvnpeer::XYZ2, GifPacket::Xyz(int(a.x * 16), int(a.y * 16), uint32_t(a.z))}});
    if (!p_.Gif(2, s.q)) return false;
    for (NVert& a : v) {
      a.r = float(c.r);
      a.g = float(c.g);
      a.b = float(c.b);
    }
    return qvnpeer::SendStrip(p_, qvnpeer::IdentityBatch(qvnpeer::kTriStrip), v);
  }

  // One vblank, the game `ahead` vblanks further; waits until it is processed (false when
  // the process ended first).
  bool Vblank(uint32_t ahead = 0) {
    ++n_;
    qvnshm::Store(p_.Header().game_vsync, n_ + ahead);
    if (!p_.Vsync(n_)) return false;
    for (int i = 0; i < 6000; ++i) {
      if (qvnshm::Load(p_.Header().gpu_vsync) >= vblanks_ + 1) {
        ++vblanks_;
        return true;
      }
      if (!p_.Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The game's next vblank without waiting for the process, as a game at its own pace.
  bool VblankAtOwnPace() {
    ++n_;
    ++vblanks_;
    qvnshm::Store(p_.Header().game_vsync, n_);
    return p_.Vsync(n_);
  }

  // Waits until every vblank sent is processed.
  bool AllProcessed() {
    for (int i = 0; i < 6000; ++i) {
      if (qvnshm::Load(p_.Header().gpu_vsync) >= vblanks_) return true;
      if (!p_.Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void FindTheWindow() {
    if (!win_) win_ = qvntest::WaitForWindow(d_, p_.Pid());
    ASSERT_NE(win_, 0u) << "no window\n" << p_.Log();
  }

  uint32_t Pixel(int x, int y) { return qvntest::WindowPixel(d_, win_, x, y); }

  // Waits (without any vblank: whatever the window shows now was presented) until ok holds.
  bool Shows(const std::function<bool()>& ok) {
    for (int i = 0; i < 100; ++i) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }

  // Draws colour c with a vblank each until the window shows it at its centre.
  void ShowFirst(Rgb c) {
    ASSERT_TRUE(Draw(c));
    ASSERT_TRUE(Vblank());
    FindTheWindow();
    for (int i = 0; i < 50 && !Near(Pixel(256, 224), c); ++i) {
      ASSERT_TRUE(Draw(c));
      ASSERT_TRUE(Vblank());
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(Near(Pixel(256, 224), c)) << std::hex << Pixel(256, 224) << "\n" << p_.Log();
  }

  Window win_ = 0;
  bool native_ = false;
  uint32_t n_ = 0;        // the game's vblank number
  uint32_t vblanks_ = 0;  // vblanks sent
};

// The game two vblanks ahead, a new colour before every vblank; then it catches up and
// sends only vblanks. Within two vblanks the window shows the last colour; with the native
// renderer, as soon as the device has made its composite (on a CPU Vulkan device that may
// be after the last of them: no vblank more is needed).
void ShowsTheLastColourAfterCatchingUp(ShownWindow& t) {
  t.ShowFirst(kColours[0]);
  if (testing::Test::HasFatalFailure()) return;
  // The first three are held back (the last present was 1 to 3 vblanks ago), the fourth
  // is shown, the last two are held back again.
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(t.Draw(kColours[i]));
    ASSERT_TRUE(t.Vblank(2));
  }
  const Rgb last = kColours[6];
  ASSERT_TRUE(t.Vblank());
  ASSERT_TRUE(t.Vblank());
  EXPECT_TRUE(t.Shows([&] { return Near(t.Pixel(256, 224), last); }))
      << std::hex << t.Pixel(256, 224) << " for " << last.Word() << "\n" << t.p_.Log();
  ASSERT_TRUE(t.Vblank());
  ASSERT_TRUE(t.Vblank());
  EXPECT_TRUE(Near(t.Pixel(256, 224), last)) << std::hex << t.Pixel(256, 224);
}

// A close request while the picture stands still: the process ends within three vblanks.
void EndsOnCloseWithAStillPicture(ShownWindow& t) {
  t.ShowFirst(kColours[1]);
  if (testing::Test::HasFatalFailure()) return;
  qvntest::SendClose(t.d_, t.win_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 3 && t.Vblank(); ++i) {
  }
  EXPECT_EQ(t.p_.Wait(), 0) << t.p_.Log();
  EXPECT_NE(t.p_.Log().find("window closed"), std::string::npos) << t.p_.Log();
}

// The following cases run their change as a timed step at vblank kStep, or from here
// just before it; until then the game drew kColours[2], and from vblank 20 on only
// vblanks arrive.
constexpr uint32_t kStep = 40;

void OnlyVblanksUntil(ShownWindow& t, uint32_t n) {
  ASSERT_LT(t.n_, 20u) << "the picture took too long to show";
  while (t.n_ + 1 < n) ASSERT_TRUE(t.Vblank());
}

// A close request right after the vblank of a setting's change (a timed step at kStep sets
// overlay.mode, as F10 would): the process ends as it sees the close (between vblanks or
// at the next), far less than the 0.6 s the save waits for more changes after it, and the
// change is in the file.
void CloseSavesAPendingChange(ShownWindow& t) {
  t.ShowFirst(kColours[2]);
  if (testing::Test::HasFatalFailure()) return;
  OnlyVblanksUntil(t, kStep);
  if (testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(t.Vblank());  // the step
  qvntest::SendClose(t.d_, t.win_);
  EXPECT_EQ(t.p_.Wait(), 0) << t.p_.Log();
  const std::string log = t.p_.Log();
  EXPECT_NE(log.find("test: overlay.mode = fps at vsync " + std::to_string(kStep)), std::string::npos) << log;
  EXPECT_NE(log.find("window closed"), std::string::npos) << log;
  std::ifstream f(t.p_.Dir() + "/settings.ini");
  std::stringstream file;
  file << f.rdbuf();
  EXPECT_NE(file.str().find("\n[overlay]\nmode = fps\n"), std::string::npos) << file.str() << "\n" << log;
}

// display.aspect 4:3 -> 16:9: the picture's box shrinks to 512 x 288 at y = 80, so the
// band from y = 32 to 80 turns black.
void AspectChangeMovesThePicture(ShownWindow& t) {
  const Rgb c = kColours[2];
  t.ShowFirst(c);
  if (testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(Near(t.Pixel(256, 50), c));
  OnlyVblanksUntil(t, kStep);
  if (testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(t.Vblank());  // the step
  ASSERT_TRUE(t.Vblank());
  EXPECT_TRUE(t.Shows([&] { return t.Pixel(256, 50) == 0 && t.Pixel(256, 76) == 0 && Near(t.Pixel(256, 84), c); }))
      << std::hex << t.Pixel(256, 50) << " " << t.Pixel(256, 84) << "\n" << t.p_.Log();
}

// The overlay menu opened at kStep and closed at kStep + 30: no menu pixel stays.
void MenuClosedLeavesNoMenuPixel(ShownWindow& t) {
  const Rgb c = kColours[2];
  t.ShowFirst(c);
  if (testing::Test::HasFatalFailure()) return;
  OnlyVblanksUntil(t, kStep);
  if (testing::Test::HasFatalFailure()) return;
  bool seen = false;
  while (t.n_ + 1 < kStep + 30) {
    ASSERT_TRUE(t.Vblank());
    seen = seen || Backdrop(t.Pixel(5, 2));
  }
  ASSERT_TRUE(seen || t.Shows([&] { return Backdrop(t.Pixel(5, 2)); })) << "the menu never showed";
  ASSERT_TRUE(t.Vblank());  // the close
  ASSERT_TRUE(t.Vblank());
  EXPECT_TRUE(t.Shows([&] { return t.Pixel(5, 2) == 0 && Near(t.Pixel(256, 224), c) && Near(t.Pixel(100, 300), c); }))
      << std::hex << t.Pixel(5, 2) << " " << t.Pixel(256, 224) << "\n" << t.p_.Log();
}

// A resize to 900 x 700: the picture fills 900 x 675 at y = 12, also where the old
// 512 x 448 window never reached. paused: no vblank comes after it (the game paused).
void ResizeShowsThePicture(ShownWindow& t, bool paused) {
  const Rgb c = kColours[2];
  t.ShowFirst(c);
  if (testing::Test::HasFatalFailure()) return;
  OnlyVblanksUntil(t, kStep);
  if (testing::Test::HasFatalFailure()) return;
  XResizeWindow(t.d_, t.win_, 900, 700);
  XSync(t.d_, False);
  if (!paused) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(t.Vblank());
    ASSERT_TRUE(t.Vblank());
  }
  EXPECT_TRUE(t.Shows([&] { return Near(t.Pixel(800, 600), c) && Near(t.Pixel(450, 350), c) && t.Pixel(450, 5) == 0; }))
      << std::hex << t.Pixel(800, 600) << " " << t.Pixel(450, 350) << "\n" << t.p_.Log();
}
void Resize(ShownWindow& t) { ResizeShowsThePicture(t, false); }
void ResizeInAPause(ShownWindow& t) { ResizeShowsThePicture(t, true); }

// ---- The overlay changes while only vblanks arrive: each change shows within two vblanks
// (with the native renderer, once the device has made its composite, without a vblank
// more).

constexpr uint32_t kAct = kStep + 20;  // the vblank the change happens in

// Pixels of the window's rectangle (x0..x1, y0..y1) that do not show colour c.
int NotColour(ShownWindow& t, int x0, int x1, int y0, int y1, Rgb c) {
  const qvntest::Shot s = qvntest::GrabWindow(t.d_, t.win_);
  if (s.w == 0) return -1;
  return s.Count(x0, x1, y0, y1, [&](qvntest::Rgb p) { return !qvntest::Near(p, int(c.r), int(c.g), int(c.b), 3); });
}

// Vblanks up to (not including) kAct, the menu open from kStep on (its step) and fully
// faded in.
void MenuUpUntilTheAct(ShownWindow& t) {
  t.ShowFirst(kColours[2]);
  if (testing::Test::HasFatalFailure()) return;
  OnlyVblanksUntil(t, kAct);
  if (testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(t.Shows([&] { return Backdrop(t.Pixel(5, 2)); })) << "the menu never showed\n" << t.p_.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the fade-in ends
}

// The menu closed from inside its own frame at kAct by `close` (nothing: an input script
// step): no menu pixel stays.
void MenuClosedInItsFrame(ShownWindow& t, const std::function<void()>& close) {
  const Rgb c = kColours[2];
  MenuUpUntilTheAct(t);
  if (testing::Test::HasFatalFailure()) return;
  if (close) {
    close();
    XSync(t.d_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(t.Vblank());  // the close
  ASSERT_TRUE(t.Vblank());
  EXPECT_TRUE(t.Shows([&] { return t.Pixel(5, 2) == 0 && NotColour(t, 0, 511, 40, 415, c) == 0; }))
      << std::hex << t.Pixel(5, 2) << " " << t.Pixel(256, 224) << std::dec << " "
      << NotColour(t, 0, 511, 40, 415, c) << " pixels off\n" << t.p_.Log();
}

void ClosedByEscape(ShownWindow& t) {
  MenuClosedInItsFrame(t, [&] {
    qvntest::SendKey(t.d_, t.win_, XK_Escape, true);
    qvntest::SendKey(t.d_, t.win_, XK_Escape, false);
  });
}
void ClosedByB(ShownWindow& t) { MenuClosedInItsFrame(t, nullptr); }
void ClosedByRightClick(ShownWindow& t) {
  MenuClosedInItsFrame(t, [&] {
    qvntest::SendButton(t.d_, t.win_, 3, 256, 224, true);
    qvntest::SendButton(t.d_, t.win_, 3, 256, 224, false);
  });
}
// CONTINUE, the footer's first button: at 512 x 448 it spans (27, 402) to (133, 426).
void ClosedByContinue(ShownWindow& t) {
  MenuClosedInItsFrame(t, [&] {
    // The pointer comes to the button first, as a player's does.
    XMotionEvent m{};
    m.type = MotionNotify;
    m.display = t.d_;
    m.window = t.win_;
    m.root = DefaultRootWindow(t.d_);
    m.x = 80;
    m.y = 414;
    m.same_screen = True;
    XSendEvent(t.d_, t.win_, True, PointerMotionMask, reinterpret_cast<XEvent*>(&m));
    XSync(t.d_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(t.Vblank());
    qvntest::SendButton(t.d_, t.win_, 1, 80, 414, true);
    qvntest::SendButton(t.d_, t.win_, 1, 80, 414, false);
  });
}

// F10 before a vblank, and the vblank.
bool F10(ShownWindow& t) {
  qvntest::SendKey(t.d_, t.win_, XK_F10, true);
  qvntest::SendKey(t.d_, t.win_, XK_F10, false);
  XSync(t.d_, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return t.Vblank();
}

// Pixels of the window's rectangle (x0..x1, y0..y1) that are neither colour c nor black.
int NotColourNorBlack(ShownWindow& t, int x0, int x1, int y0, int y1, Rgb c) {
  const qvntest::Shot s = qvntest::GrabWindow(t.d_, t.win_);
  if (s.w == 0) return -1;
  return s.Count(x0, x1, y0, y1, [&](qvntest::Rgb p) {
    return !qvntest::Near(p, int(c.r), int(c.g), int(c.b), 3) && !qvntest::Near(p, 0, 0, 0, 0);
  });
}

// F10 to "fps": the box shows at the top right (about (470, 8) to (504, 33)); F10 twice
// more, through "full" to "off": the picture and the black band above it are whole again.
void PerfOverlayOnAndOff(ShownWindow& t) {
  const Rgb c = kColours[2];
  t.ShowFirst(c);
  if (testing::Test::HasFatalFailure()) return;
  OnlyVblanksUntil(t, kAct);
  if (testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(F10(t));
  ASSERT_TRUE(t.Vblank());
  EXPECT_TRUE(t.Shows([&] { return NotColourNorBlack(t, 460, 511, 0, 40, c) > 100; }))
      << NotColourNorBlack(t, 460, 511, 0, 40, c) << "\n" << t.p_.Log();
  ASSERT_TRUE(F10(t));
  ASSERT_TRUE(t.Vblank());
  ASSERT_TRUE(F10(t));
  ASSERT_TRUE(t.Vblank());
  EXPECT_TRUE(t.Shows([&] { return NotColourNorBlack(t, 0, 511, 0, 447, c) == 0; }))
      << NotColourNorBlack(t, 0, 511, 0, 447, c) << " pixels off\n" << t.p_.Log();
}

// The game's dialog record (display.ui = rebuilt), stamped for the coming vblanks; 0
// clears it. Its panel spans about (32, 334) to (468, 404) of the window.
void StampDialog(ShownWindow& t, uint32_t stamp) {
  GpuUiDialog d{};
  d.stamp = stamp;
  d.x = 48;
  d.y = 328;
  d.w = 416;
  d.h = 72;
  d.state = 8;
  d.line_count = 1;
  std::strcpy(d.line[0], "HELLO");
  t.p_.WriteRecord(kDialogOffset, &d, sizeof d);
}

void DialogStampedAndCleared(ShownWindow& t) {
  const Rgb c = kColours[2];
  t.ShowFirst(c);
  if (testing::Test::HasFatalFailure()) return;
  OnlyVblanksUntil(t, kAct);
  if (testing::Test::HasFatalFailure()) return;
  StampDialog(t, kAct + 60);
  ASSERT_TRUE(t.Vblank());
  ASSERT_TRUE(t.Vblank());
  EXPECT_TRUE(t.Shows([&] { return NotColour(t, 100, 400, 345, 395, c) > 5000; }))
      << NotColour(t, 100, 400, 345, 395, c) << "\n" << t.p_.Log();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(t.Vblank());  // the panel's fade-in ends
  StampDialog(t, 0);
  ASSERT_TRUE(t.Vblank());
  ASSERT_TRUE(t.Vblank());
  EXPECT_TRUE(t.Shows([&] { return NotColour(t, 0, 511, 32, 415, c) == 0; }))
      << NotColour(t, 0, 511, 32, 415, c) << " pixels off\n" << t.p_.Log();
}

// Another window over ours (no window manager: an override-redirect one) goes away: what
// it left on our window is drawn over. paused: no vblank comes after it.
void CoverDestroyed(ShownWindow& t, bool paused) {
  const Rgb c = kColours[2];
  t.ShowFirst(c);
  if (testing::Test::HasFatalFailure()) return;
  OnlyVblanksUntil(t, kAct);
  if (testing::Test::HasFatalFailure()) return;
  int ox = 0, oy = 0;
  Window child;
  ASSERT_TRUE(XTranslateCoordinates(t.d_, t.win_, DefaultRootWindow(t.d_), 0, 0, &ox, &oy, &child));
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = WhitePixel(t.d_, DefaultScreen(t.d_));
  const Window cover = XCreateWindow(t.d_, DefaultRootWindow(t.d_), ox + 100, oy + 100, 200, 150, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(t.d_, cover);
  XSync(t.d_, False);
  // What the screen shows there (our window's own read of a covered part is undefined).
  auto screen = [&](int x, int y) { return qvntest::WindowPixel(t.d_, DefaultRootWindow(t.d_), ox + x, oy + y); };
  ASSERT_TRUE(t.Shows([&] { return screen(200, 175) == 0xFFFFFF; })) << std::hex << screen(200, 175);
  XDestroyWindow(t.d_, cover);
  XSync(t.d_, False);
  if (!paused) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(t.Vblank());
    ASSERT_TRUE(t.Vblank());
  }
  EXPECT_TRUE(t.Shows([&] {
    return Near(screen(101, 101), c) && Near(screen(200, 175), c) && Near(screen(298, 248), c) &&
           NotColour(t, 100, 299, 100, 249, c) == 0;
  })) << std::hex << screen(200, 175) << std::dec << " " << NotColour(t, 100, 299, 100, 249, c) << " pixels off\n"
      << t.p_.Log();
}
void Uncovered(ShownWindow& t) { CoverDestroyed(t, false); }
void UncoveredInAPause(ShownWindow& t) { CoverDestroyed(t, true); }

// The menu open, then the game pauses and the window is resized: the picture and the menu
// over it fill the new size (the menu as it was, stretched), with no vblank after it.
void ResizeInAPauseWithTheMenuUp(ShownWindow& t) {
  MenuUpUntilTheAct(t);
  if (testing::Test::HasFatalFailure()) return;
  XResizeWindow(t.d_, t.win_, 900, 700);
  XSync(t.d_, False);
  // The bar above the 900 x 675 picture, under the menu's backdrop, at both ends: the far
  // one lies outside the old window.
  EXPECT_TRUE(t.Shows([&] { return Backdrop(t.Pixel(5, 4)) && Backdrop(t.Pixel(895, 4)); }))
      << std::hex << t.Pixel(5, 4) << " " << t.Pixel(895, 4) << "\n" << t.p_.Log();
}

// F11 while the game pauses: it takes effect at once, with no vblank after it.
void FullscreenInAPause(ShownWindow& t) {
  t.ShowFirst(kColours[2]);
  if (testing::Test::HasFatalFailure()) return;
  qvntest::SendKey(t.d_, t.win_, XK_F11, true);
  qvntest::SendKey(t.d_, t.win_, XK_F11, false);
  XSync(t.d_, False);
  EXPECT_TRUE(t.Shows([&] { return t.p_.Log().find("F11: fullscreen on") != std::string::npos; })) << t.p_.Log();
}

// The game plays at 60 vblanks a second, a new colour every frame, then draws its last
// frame (with the native batch, or by the GS alone: a loading screen, a panel on a plain
// ground, where the batches drew) and sends its vblank, and then none for a while (a
// loading pause). The window shows the last frame, inside the native quad's place and
// around it, once the device is done, with no vblank after it. (A flat bright frame by the
// GS alone would be a fade, which keeps the last composite.)
void LastFrameBeforeAPause(ShownWindow& t, bool gs_only) {
  t.ShowFirst(kColours[0]);
  if (testing::Test::HasFatalFailure()) return;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 90; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(i * 16667));
    ASSERT_TRUE(t.Draw(kColours[i % 6]));
    ASSERT_TRUE(t.VblankAtOwnPace());
  }
  const Rgb last = kColours[7];
  const Rgb inside = gs_only ? kColours[6] : last;
  ASSERT_TRUE(t.Draw(last, gs_only));
  if (gs_only) {
    GifPacket g;
    g.Rect(64, 96, 448, 352, GifPacket::Rgba(inside.r, inside.g, inside.b));
    ASSERT_TRUE(t.p_.Gif(2, g.q));
  }
  ASSERT_TRUE(t.VblankAtOwnPace());
  ASSERT_TRUE(t.AllProcessed()) << t.p_.Log();
  EXPECT_TRUE(t.Shows([&] { return Near(t.Pixel(256, 224), inside) && Near(t.Pixel(30, 60), last); }))
      << std::hex << t.Pixel(256, 224) << " " << t.Pixel(30, 60) << " for " << inside.Word() << " in "
      << last.Word() << "\n" << t.p_.Log();
}
void LastFrameWithBatches(ShownWindow& t) { LastFrameBeforeAPause(t, false); }
void LastFrameByTheGsAlone(ShownWindow& t) { LastFrameBeforeAPause(t, true); }

struct Case {
  const char* name;
  std::string display, debug;  // extra settings
  bool native;
  void (*run)(ShownWindow&);
  int scale = 2;  // the native renderer's internal scale
};

const std::string kAspectStep = "menu_test_set = " + std::to_string(kStep) + ":display.aspect=16:9\n";
const std::string kMenuSteps =
    "menu_test_set = " + std::to_string(kStep) + ":OPEN=1;" + std::to_string(kStep + 30) + ":OPEN=0\n";

const std::string kMenuUp = "menu_test_set = " + std::to_string(kStep) + ":OPEN=1\n";
const std::string kMenuUpAndB = kMenuUp + "input_test = " + std::to_string(kAct) + ":BUTTON:east:2\n";

const Case kCases[] = {
    {"AheadThenCaughtUp", "", "", false, ShowsTheLastColourAfterCatchingUp},
    {"AheadThenCaughtUpNative", "", "", true, ShowsTheLastColourAfterCatchingUp},
    {"CloseWithAStillPicture", "", "", false, EndsOnCloseWithAStillPicture},
    {"CloseSavesAPendingChange", "", "menu_test_set = " + std::to_string(kStep) + ":overlay.mode=fps\n", false,
     CloseSavesAPendingChange},
    {"AspectChange", "aspect = 4:3\n", kAspectStep, false, AspectChangeMovesThePicture},
    {"AspectChangeNative", "aspect = 4:3\n", kAspectStep, true, AspectChangeMovesThePicture},
    {"MenuOpenedAndClosed", "", kMenuSteps, false, MenuClosedLeavesNoMenuPixel},
    {"Resize", "", "", false, Resize},
    {"MenuClosedByEscape", "", kMenuUp, false, ClosedByEscape},
    {"MenuClosedByEscapeNative", "", kMenuUp, true, ClosedByEscape},
    {"MenuClosedByB", "", kMenuUpAndB, false, ClosedByB},
    {"MenuClosedByBNative", "", kMenuUpAndB, true, ClosedByB},
    {"MenuClosedByRightClick", "", kMenuUp, false, ClosedByRightClick},
    {"MenuClosedByRightClickNative", "", kMenuUp, true, ClosedByRightClick},
    {"MenuClosedByContinue", "", kMenuUp, false, ClosedByContinue},
    {"MenuClosedByContinueNative", "", kMenuUp, true, ClosedByContinue},
    {"PerfOverlayFpsAndOff", "", "", false, PerfOverlayOnAndOff},
    {"PerfOverlayFpsAndOffNative", "", "", true, PerfOverlayOnAndOff},
    {"DialogStampedAndCleared", "ui = rebuilt\n", "", false, DialogStampedAndCleared},
    {"DialogStampedAndClearedNative", "ui = rebuilt\n", "", true, DialogStampedAndCleared},
    {"CoverDestroyed", "", "", false, Uncovered},
    {"CoverDestroyedNative", "", "", true, Uncovered},
    // While the game pauses: no vblank after the window's event.
    {"CoverDestroyedInAPause", "", "", false, UncoveredInAPause},
    {"CoverDestroyedInAPauseNative", "", "", true, UncoveredInAPause},
    {"ResizeInAPause", "", "", false, ResizeInAPause},
    {"ResizeInAPauseNative", "", "", true, ResizeInAPause},
    {"ResizeInAPauseWithTheMenuUp", "", kMenuUp, false, ResizeInAPauseWithTheMenuUp},
    {"FullscreenInAPause", "", "", false, FullscreenInAPause},
    {"LastFrameBeforeAPause", "", "", false, LastFrameWithBatches},
    {"LastFrameBeforeAPauseNative2", "", "", true, LastFrameWithBatches, 2},
    {"LastFrameBeforeAPauseNative4", "", "", true, LastFrameWithBatches, 4},
    {"LastFrameByTheGsAloneNative2", "", "", true, LastFrameByTheGsAlone, 2},
    {"LastFrameByTheGsAloneNative4", "", "", true, LastFrameByTheGsAlone, 4},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Shown : public ShownWindow, public testing::WithParamInterface<Case> {};

TEST_P(Shown, Within2Vblanks) {
  const Case& c = GetParam();
  Start(c.display, c.debug, c.native, c.scale);
  if (HasFatalFailure()) return;
  c.run(*this);
}

INSTANTIATE_TEST_SUITE_P(Table, Shown, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace

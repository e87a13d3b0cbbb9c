// The rebuilt UI as a player sees it, end to end: the real qvn-gpu in a window on an X
// server of the test's own, driven through the game-side peer, which writes the dialog,
// battle, key-guide and menu-list records and the game's half of the pointer record every
// vblank. Read back from the window's pixels: the screen fade ends with its menu list,
// every button prompt speaks for the family the prompts setting names, windows holding
// wrapped text are sized to it, long texts stay inside their panels, and the pause panel
// lies over what the game still stamps beneath it.
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "own_x.h"
#include "peer/battle.h"
#include "peer/gif.h"
#include "peer/menu.h"
#include "peer/peer.h"

// Xlib last: its macros (None, Bool, Status, ...) would break the headers above.
#include "window/xwin.h"

namespace {

namespace fs = std::filesystem;
using namespace qvntest;  // the window helpers

// Window scale 2 at 4:3: a 1024 x 896 window with the picture at (0, 64, 1024, 768), so a
// game point (x, y) lies at window (2x, 64 + 768 y / 448) whatever its anchor.
constexpr double kK = 768.0 / 448;
int Wx(double x) { return int(std::lround(2 * x)); }
int Wy(double y) { return int(std::lround(64 + kK * y)); }

bool Grey(Rgb c) { return Near(c, 128, 128, 128, 6); }
// Text: the UI's near-white text colour where a glyph covers the pixel (the panels' light
// blue frames stay below it).
bool Ink(Rgb c) { return c.r >= 200 && c.g >= 200 && c.b >= 200; }
// The thin strokes of a small key label, which never cover a whole pixel, on its dark box.
bool LabelInk(Rgb c) { return c.r >= 140 && c.g >= 140 && c.b >= 140; }

struct Area {
  int x0, y0, x1, y1;
};
Area Around(double cx, double cy, double half) {
  return {int(cx - half), int(cy - half), int(cx + half), int(cy + half)};
}

// The pixels of an area satisfying f: their number and bounding box.
struct Extent {
  int n = 0, x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
  int W() const { return n ? x1 - x0 + 1 : 0; }
  int H() const { return n ? y1 - y0 + 1 : 0; }
};
Extent Find(const Shot& s, Area a, const std::function<bool(Rgb)>& f) {
  Extent e;
  for (int y = a.y0; y <= a.y1; ++y)
    for (int x = a.x0; x <= a.x1; ++x)
      if (f(s.At(x, y))) {
        e.n++;
        e.x0 = std::min(e.x0, x), e.x1 = std::max(e.x1, x);
        e.y0 = std::min(e.y0, y), e.y1 = std::max(e.y1, y);
      }
  return e;
}
std::string Str(const Extent& e) {
  return e.n ? std::to_string(e.n) + "@" + std::to_string(e.x0) + "," + std::to_string(e.y0) + "-" +
                   std::to_string(e.x1) + "," + std::to_string(e.y1)
             : "none";
}

class PlayerWindow : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvn-player-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (p_.Running()) p_.Stop(10000);
    if (d_) XCloseDisplay(d_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Start(const std::string& settings = "") {
    name_ = x_.Start();
    if (name_.empty()) GTEST_SKIP() << "no Xvfb";
    XSetErrorHandler(IgnoreXErrors);
    d_ = XOpenDisplay(name_.c_str());
    ASSERT_NE(d_, nullptr) << name_;
    qvnpeer::Options o;
    o.settings = "[display]\nui = rebuilt\nwindow_scale = 2\nfullscreen = 0\npresent = fifo\naspect = 4:3\n" + settings;
    o.env.push_back({"DISPLAY", name_});
    o.env.push_back({"APPDIR", dir_ + "/app"});
    ASSERT_TRUE(p_.StartReady(o)) << p_.Log();
    ASSERT_TRUE(p_.ShowColour(0x80808080u));  // the game's picture: solid grey
    ASSERT_TRUE(Frame());
    win_ = WaitForWindow(d_, p_.Pid());
    ASSERT_NE(win_, 0u) << "no window\n" << p_.Log();
  }

  // One vblank, numbered `at` (default: the next): every record in use written as the game
  // writes it, stamped with that vblank; then a counted message, so the picture is
  // presented, and the vblank, waited for.
  bool Frame(uint32_t at = 0) {
    vsync_ = at ? at : vsync_ + 1;
    uint8_t* base = p_.Base();
    if (dialog_) {
      dialog_->stamp = vsync_;
      p_.WriteRecord(kDialogOffset, &*dialog_, sizeof *dialog_);
    }
    if (list_on_)
      list_.Write(reinterpret_cast<GpuUiMenu*>(base + kMenuListOffset), vsync_, fade_, fade_ ? vsync_ : 0);
    hud_.Write(base, vsync_);
    for (int i = 0; i < 4; ++i) guide_[i].Write(qvnpeer::KeyGuideAt(base, i), guide_[i].Ops().empty() ? 0 : vsync_);
    GpuUiPointer half{};
    half.skip = skip_;
    half.caption_len = uint32_t(std::min<size_t>(caption_.size(), 256));
    std::memcpy(half.caption, caption_.data(), half.caption_len);
    p_.WriteRecord(kPointerOffset + offsetof(GpuUiPointer, game_seq), &half.game_seq,
                   sizeof(GpuUiPointer) - offsetof(GpuUiPointer, game_seq));
    if (!p_.PrivReg(qvnpeer::kBGCOLOR, 0) || !p_.Vsync(vsync_)) return false;
    sent_++;  // the process counts the vblanks it handled, whatever their numbers
    for (int i = 0; i < 3000; ++i) {
      if (p_.Header().gpu_vsync >= sent_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Frames until the window's pixels satisfy ok (at most `most`); shot_ is the last grab.
  bool UntilShown(const std::function<bool(const Shot&)>& ok, int most = 100) {
    for (int i = 0; i < most; ++i) {
      if (!Frame()) return false;
      shot_ = GrabWindow(d_, win_);
      if (ok(shot_)) return true;
    }
    return false;
  }

  // The dialog record: text area (x, y, w, h), the game's window state and its lines.
  void Dialog(int x, int y, int w, int h, int state, std::vector<std::string> lines, const char* name = "") {
    GpuUiDialog d{};
    d.x = x, d.y = y, d.w = w, d.h = h, d.state = state;
    d.line_count = uint32_t(lines.size());
    std::strncpy(d.name, name, sizeof d.name - 1);
    for (size_t i = 0; i < lines.size() && i < 3; ++i) std::strncpy(d.line[i], lines[i].c_str(), sizeof d.line[i] - 1);
    dialog_ = d;
  }

  std::string dir_;
  OwnX x_;
  std::string name_;
  Display* d_ = nullptr;
  qvnpeer::Peer p_;
  Window win_ = 0;
  uint32_t vsync_ = 0;
  uint32_t sent_ = 0;
  std::optional<GpuUiDialog> dialog_;
  qvnpeer::MenuList list_;
  bool list_on_ = false;
  uint32_t fade_ = 0;
  qvnpeer::BattleHud hud_;
  qvnpeer::KeyGuideList guide_[4];
  uint32_t skip_ = 0;
  std::string caption_;
  Shot shot_;
};

// ---- 1. The screen fade ends with its menu list ---------------------------------------------

TEST_F(PlayerWindow, ScreenFadeEndsWithTheMenuListThatSetIt) {
  // A menu list fading the screen to black while a dialog box and the battle HUD are up.
  Dialog(48, 328, 416, 72, 0, {"HELLO"});
  hud_.Member(0, 1, 300, 200, 60, 100);
  list_.Number(20, 20, 7, 1);
  list_on_ = true;
  fade_ = 0x80000000u;
  ASSERT_NO_FATAL_FAILURE(Start());
  if (IsSkipped()) return;
  // 1024 x 896: the box spans (64, 626.3)-(936, 808); HELLO at its left, above the middle.
  const Area text{108, 640, 400, 720};
  // Faded fully to black: the panel's own alpha lets a little of the grey picture through.
  auto dark = [&](const Shot& s) { return Near(s.At(900, 690), 0, 0, 0, 20) && Find(s, text, Ink).n == 0; };
  auto lit = [&](const Shot& s) { return Near(s.At(900, 690), 38, 38, 76, 10) && Find(s, text, Ink).n > 40; };
  // While the game writes the list (up to vblank 10 at the latest here), the UI is black.
  bool seen = false;
  while (vsync_ < 10 && !seen) {
    ASSERT_TRUE(Frame());
    seen = dark(shot_ = GrabWindow(d_, win_));
  }
  ASSERT_TRUE(seen) << "panel " << Str(shot_.At(900, 690)) << "\n" << p_.Log();
  // The game stops writing the list; its frame and fade frame stay as they were. The list
  // ages out four vblanks later, and with it the fade: at vblank 300 the box is undimmed.
  list_on_ = false;
  ASSERT_TRUE(Frame(296));
  EXPECT_TRUE(UntilShown(lit, 5)) << "at vblank " << vsync_ << " panel " << Str(shot_.At(900, 690)) << " text "
                                  << Str(Find(shot_, text, Ink));
  // The party panel (game (358, 195)-(462, 264)) keeps its dark blue too.
  const Rgb party = shot_.At(Wx(455), Wy(250));
  EXPECT_TRUE(party.r < 60 && party.b > party.r + 10) << "party panel " << Str(party);
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

// ---- 3. A window holding wrapped text is sized to its lines ---------------------------------

// The first row at or below y (from x, downward) whose pixel is the grey picture: where a
// panel above it ends. INT_MAX when there is none.
int PanelEnd(const Shot& s, int x, int y) {
  for (; y < s.h; ++y)
    if (Grey(s.At(x, y))) return y;
  return INT_MAX;
}

TEST_F(PlayerWindow, WindowsAreShrunkToTheirWrappedLines) {
  // Two windows 200 x 120 at game y 60: the first one's text starts with the wrap code
  // (0x06 0x81 0x16: a wrap width of 150) and wraps into more lines; the second holds the
  // same words in three lines fed by line feeds. Both are shrunk to their content.
  list_.Window(40, 60, 200, 120);
  list_.Text(48, 70, "\x06\x81\x16" "AAA BBB CCC DDD EEE FFF GGG HHH III");
  list_.Window(270, 60, 200, 120);
  list_.Text(278, 70, "AAA BBB CCC\nDDD EEE FFF\nGGG HHH III");
  list_on_ = true;
  ASSERT_NO_FATAL_FAILURE(Start());
  if (IsSkipped()) return;
  std::string why;
  auto fits = [&](const Shot& s) {
    why.clear();
    bool ok = true;
    for (int left : {40, 270}) {
      const Extent ink = Find(s, {Wx(left), Wy(60), Wx(left + 200), Wy(220)}, Ink);
      const int end = PanelEnd(s, Wx(left + 3), Wy(65));
      // Lines of text, the window's edge below the last of them.
      ok = ok && ink.H() > 24 * kK && end > ink.y1 + 4;
      why += "window at " + std::to_string(left) + ": text " + Str(ink) + " window ends at " + std::to_string(end) +
             "; ";
    }
    return ok;
  };
  EXPECT_TRUE(UntilShown(fits, 30)) << why;
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

// ---- 4. Long texts stay inside their panels -------------------------------------------------

const std::string k49 = "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG AGAIN";

TEST_F(PlayerWindow, LongTextsStayInsideTheirPanels) {
  static_assert(sizeof "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG AGAIN" == 50);
  // A dialog line of 49 characters in the usual box, (64, 667)-(936, 808) in the window.
  Dialog(48, 328, 416, 72, 0, {k49});
  // A key-guide row panel 120 wide at (300, 200) with a label far wider than it.
  guide_[1].Panel(300, 200, 60, 2);
  guide_[1].Text(302, 200, "AVERYLONGKEYGUIDELABEL!!");
  // A menu text whose fit width (100) it would exceed even at 0.6 of its size.
  list_.Text(40, 300, "A MENU TEXT FAR WIDER THAN THE WIDTH IT MUST FIT", 100);
  list_on_ = true;
  ASSERT_NO_FATAL_FAILURE(Start());
  if (IsSkipped()) return;
  std::string why;
  auto inside = [&](const Shot& s) {
    const Extent line = Find(s, {100, 672, 1023, 730}, Ink);
    const Extent row = Find(s, {Wx(300), Wy(198), 1023, Wy(226)}, Ink);
    const Extent menu = Find(s, {60, Wy(298), 1023, Wy(330)}, Ink);
    why = "dialog line " + Str(line) + " key-guide row " + Str(row) + " menu text " + Str(menu);
    // The line ends 6K inside the box's right edge (936), the row 4 Kx inside its panel's
    // (840), the menu text within its fit width from its origin (80 + 100 Kx x 1.08).
    return line.n > 200 && line.x1 <= 936 - 6 * kK + 1 && row.n > 50 && row.x1 <= 840 - 8 + 1 && menu.n > 50 &&
           menu.x1 <= 80 + 216 + 1;
  };
  EXPECT_TRUE(UntilShown(inside, 30)) << why;

  // The game waits for the player: the advance arrow at the box's lower right, and a long
  // third line beside it ends before it (the arrow's left edge at 936 - 52 - 7K).
  Dialog(48, 328, 416, 72, 8, {"", "", k49});
  auto clear = [&](const Shot& s) {
    const Extent line = Find(s, {100, 760, 1023, 802}, Ink);
    const Extent arrow = Find(s, {850, 760, 920, 802}, [](Rgb c) { return Near(c, 118, 214, 255, 30); });
    why = "third line " + Str(line) + " arrow " + Str(arrow);
    return line.n > 200 && arrow.n > 20 && line.x1 < arrow.x0 - 4;
  };
  EXPECT_TRUE(UntilShown(clear, 30)) << why;

  // A text area low in the frame (y 420): the box still holds its lines, inside the frame:
  // the panel lies behind the line and ends above the picture's bottom (window y 832).
  Dialog(48, 420, 416, 20, 0, {"LOW"});
  auto held = [&](const Shot& s) {
    const Extent text = Find(s, {100, 650, 400, 831}, Ink);
    const int end = PanelEnd(s, 80, text.n ? text.y0 : 0);
    why = "line " + Str(text) + " behind it " + Str(s.At(80, text.n ? (text.y0 + text.y1) / 2 : 0)) +
          " panel ends at " + std::to_string(end);
    return text.n > 20 && !Grey(s.At(80, text.y0 - 3)) && end > text.y1 + 3 && end <= 832;
  };
  EXPECT_TRUE(UntilShown(held, 30)) << why;
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

TEST_F(PlayerWindow, SettingsHintStaysInsideTheWindowItJoins) {
  // The game's options screen: a window of option rows with their sliders. Shrunk to its
  // rows, it must keep room for the settings hint placed under the lowest slider.
  list_.Window(260, 40, 240, 250);
  list_.Text(270, 50, "Game Options");
  list_.Text(270, 80, "Volume");
  list_.Text(270, 110, "Speed");
  list_.Bar(340, 80, 140, 18);
  list_.Bar(340, 110, 140, 18);
  list_on_ = true;
  ASSERT_NO_FATAL_FAILURE(Start());
  if (IsSkipped()) return;
  std::string why;
  auto inside = [&](const Shot& s) {
    // The hint's row from game y 137 to 159 ("Settings" in it), the window's left edge.
    const Extent hint = Find(s, {Wx(380), Wy(137), Wx(480), Wy(159)}, Ink);
    const int end = PanelEnd(s, Wx(263), Wy(45));
    why = "hint text " + Str(hint) + " window ends at " + std::to_string(end) + " (hint row ends at " +
          std::to_string(Wy(159)) + ")";
    return hint.n > 20 && end > Wy(159) + 2;
  };
  EXPECT_TRUE(UntilShown(inside, 30)) << why;
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

TEST_F(PlayerWindow, CaptionStaysInTheWindowAndKeepsItsSpaces) {
  // Two lines: one with a character cut short (0xC3, then a space), one written with a
  // "?" in its place. Both read "AB? CD" on screen, equally wide.
  caption_ = "AB\xC3 CD\nAB? CD";
  ASSERT_NO_FATAL_FAILURE(Start());
  if (IsSkipped()) return;
  // Size 17K = 29.1, lines 1.3 of it apart from game y 14 (window 88).
  std::string why;
  auto same = [&](const Shot& s) {
    const Extent a = Find(s, {0, 84, 1023, 120}, Ink), b = Find(s, {0, 122, 1023, 158}, Ink);
    why = "cut " + Str(a) + " written " + Str(b);
    return a.n > 50 && b.n > 50 && std::abs(a.W() - b.W()) <= 1;
  };
  EXPECT_TRUE(UntilShown(same, 30)) << why;

  // 240 bytes on one line: shrunk and cut to the UI area, 8 game pixels in from each side
  // (it fills that room).
  caption_.clear();
  for (int i = 0; i < 30; ++i) caption_ += "CAPTION ";
  auto inside = [&](const Shot& s) {
    const Extent a = Find(s, {0, 84, 1023, 120}, Ink);
    why = "caption " + Str(a);
    return a.W() > 900 && a.x0 >= 16 && a.x1 <= 1008;
  };
  EXPECT_TRUE(UntilShown(inside, 30)) << why;
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

// ---- 5. The pause panel lies over the dialog box and the battle HUD -------------------------

TEST_F(PlayerWindow, PausePanelLiesOverTheDialogAndTheHud) {
  // The game pauses with a dialog box (game (84, 174)-(404, 256)) and a party panel ((208,
  // 195)-(312, 264)) still stamped, both under the pause panel ((168, 168)-(344, 280)).
  Dialog(100, 150, 300, 72, 0, {"HELLO"});
  hud_.Member(0, 1, 150, 200, 60, 100);
  list_.Pause(0);
  list_on_ = true;
  ASSERT_NO_FATAL_FAILURE(Start());
  if (IsSkipped()) return;
  std::string why;
  auto over = [&](const Shot& s) {
    // "PAUSED" where the dialog box lies, "Resume" where the party panel lies.
    const Extent paused = Find(s, {Wx(225), Wy(186), Wx(287), Wy(202)}, Ink);
    const Extent resume = Find(s, {Wx(236), Wy(234), Wx(262), Wy(244)}, Ink);
    why = "PAUSED " + Str(paused) + " Resume " + Str(resume);
    return paused.n > 30 && resume.n > 30;
  };
  EXPECT_TRUE(UntilShown(over, 30)) << why;
  EXPECT_EQ(p_.Stop(), 0) << p_.Log();
}

// ---- 2. Button prompts follow the setting ---------------------------------------------------

enum Fam { kXbox, kPs, kNin, kKey, kNone };
constexpr const char* kFam[] = {"xbox", "playstation", "nintendo", "keyboard", "?"};
// The colours of the families' prompt icons the test writes.
constexpr Rgb kIconRgb[4] = {{255, 0, 0}, {0, 0, 255}, {255, 0, 255}, {0, 255, 0}};

// What a prompt shows: a family's icon, its vector glyph or its key label, or nothing
// recognisable (kNone). `also` is a second family the picture cannot be told from.
struct Seen {
  int fam = kNone;
  bool icon = false;
  int also = kNone;
  std::string why;  // what the picture held
  bool Is(int f, bool want_icon) const { return icon == want_icon && (fam == f || also == f); }
  std::string Str() const {
    return std::string(icon ? "icon " : "") + kFam[fam] + (also != kNone ? std::string("|") + kFam[also] : "") +
           (why.empty() ? "" : " (" + why + ")");
  }
};

int IconIn(const Shot& s, Area a) {
  for (int f = 0; f < 4; ++f) {
    const Rgb c = kIconRgb[f];
    if (Find(s, a, [c](Rgb p) { return Near(p, c.r, c.g, c.b, 40); }).n >= 20) return f;
  }
  return kNone;
}

// A north face glyph drawn by the UI: Xbox's yellow Y, PlayStation's green triangle,
// Nintendo's white X on a disc, the keyboard's narrow I on a key label.
Seen FaceGlyph(const Shot& s, Area a) {
  Seen r;
  if ((r.fam = IconIn(s, a)) != kNone) {
    r.icon = true;
    return r;
  }
  const int yellow = Find(s, a, [](Rgb p) { return Near(p, 244, 196, 50, 40); }).n;
  const int green = Find(s, a, [](Rgb p) { return Near(p, 80, 204, 168, 40); }).n;
  const Extent ink = Find(s, a, LabelInk);
  int found = 0;
  if (yellow >= 8) r.fam = kXbox, found++;
  if (green >= 8) r.fam = kPs, found++;
  if (ink.n >= 4 && ink.W() >= 7) r.fam = kNin, found++;
  if (ink.n >= 4 && ink.W() < 7) r.fam = kKey, found++;
  if (found != 1) r.fam = kNone;
  r.why = "yellow " + std::to_string(yellow) + " green " + std::to_string(green) + " ink " + ::Str(ink);
  return r;
}

// The label of a north button on a key label: I (keyboard), Y (Xbox), X (Nintendo) or
// the white triangle (PlayStation), told apart by the width of their ink at top and bottom.
Seen NorthLabel(const Shot& s, Area a) {
  Seen r;
  if ((r.fam = IconIn(s, a)) != kNone) {
    r.icon = true;
    return r;
  }
  const Extent ink = Find(s, a, LabelInk);
  r.why = "ink " + ::Str(ink);
  if (ink.n < 2) return r;
  if (ink.W() <= 5) {
    r.fam = kKey;
    return r;
  }
  const int third = std::max(1, ink.H() / 3);
  const int top = Find(s, {ink.x0, ink.y0, ink.x1, ink.y0 + third - 1}, LabelInk).W();
  const int bottom = Find(s, {ink.x0, ink.y1 - third + 1, ink.x1, ink.y1}, LabelInk).W();
  const bool wide_top = top * 2 > ink.W(), wide_bottom = bottom * 2 > ink.W();
  r.fam = wide_top && wide_bottom ? kNin : wide_top ? kXbox : wide_bottom ? kPs : kNone;
  r.why = "ink " + ::Str(ink) + " top " + std::to_string(top) + " bottom " + std::to_string(bottom);
  return r;
}

// The label of the start button: "+" (Nintendo) is narrow, "OPTIONS" (PlayStation) wide;
// "MENU" and "ENTER" (Xbox, keyboard) lie between and are not told apart here.
Seen StartLabel(const Shot& s, Area a, int narrow, int wide) {
  Seen r;
  if ((r.fam = IconIn(s, a)) != kNone) {
    r.icon = true;
    return r;
  }
  const Extent ink = Find(s, a, LabelInk);
  r.why = "ink " + ::Str(ink);
  if (ink.n < 4) return r;
  if (ink.W() <= narrow) {
    r.fam = kNin;
  } else if (ink.W() >= wide) {
    r.fam = kPs;
  } else {
    r.fam = kXbox;
    r.also = kKey;
  }
  return r;
}

// A prompt without a name on the picture (a shoulder's key label): only its icon is read.
Seen ShoulderIcon(const Shot& s, Area a) {
  Seen r;
  r.fam = IconIn(s, a);
  r.icon = r.fam != kNone;
  return r;
}

// The family the prompts setting names: its own, or for "auto" the connected gamepad's
// layout, else the keyboard.
int Family(const std::string& prompts, const std::string& layout, bool pad) {
  if (prompts != "auto") return int(std::find(std::begin(kFam), std::end(kFam), prompts) - std::begin(kFam));
  if (!pad) return kKey;
  return layout == "playstation" ? kPs : layout == "nintendo" ? kNin : kXbox;
}

class Prompts : public PlayerWindow {
 protected:
  void Icon(int fam, const char* button) {
    const fs::path p =
        fs::path(dir_) / "app/usr/share/qvn/prompts" / kFam[fam] / "default" / (std::string(button) + ".png");
    fs::create_directories(p.parent_path());
    const Rgb c = kIconRgb[fam];
    const std::vector<uint32_t> px(16 * 16, 0xFF000000u | uint32_t(c.b) << 16 | uint32_t(c.g) << 8 | uint32_t(c.r));
    ASSERT_TRUE(stbi_write_png(p.c_str(), 16, 16, 4, px.data(), 16 * 4)) << p;
  }

  // Every setting combination (prompts x gamepad.layout x style, the style "default" with
  // every family's icons present, or "drawn"), one every 100 vblanks by the timed settings
  // steps, with a gamepad connected or not; for each, every prompt on the screen read back.
  void Table(bool pad) {
    // Icons for the north button, the shoulders and start (the PlayStation pad has no
    // start icon, and the pause panel shows the keyboard's keys as labels).
    for (int f = 0; f < 4; ++f)
      for (const char* b : {"north", "lb", "rb", "start"}) {
        if (f == kPs && std::strcmp(b, "start") == 0) continue;
        ASSERT_NO_FATAL_FAILURE(Icon(f, b));
      }
    struct Combo {
      const char* prompts;
      const char* layout;
      bool drawn;
    };
    std::vector<Combo> combos;
    std::string steps;
    for (const char* prompts : {"auto", "xbox", "playstation", "nintendo", "keyboard"})
      for (const char* layout : {"xbox", "playstation", "nintendo"})
        for (bool drawn : {false, true}) {
          combos.push_back({prompts, layout, drawn});
          steps += std::to_string(100 * combos.size()) + ":display.prompts=" + prompts + ",gamepad.layout=" + layout +
                   ",display.prompt_style=" + (drawn ? "drawn" : "default") + ";";
        }

    // The screen: a dialog line of the white triangle (the north button), the battle sheet
    // (a triangle row and the Change/Boost footer), key guide 1 (a triangle button), a
    // menu text with the north button as an inline icon, the pause panel of a cut-scene
    // (Skip scene on north, Resume on start) and the skip panel.
    Dialog(48, 280, 250, 72, 0, {"\xA2\xA4"});
    guide_[0].Button(20, 40, 2);
    guide_[0].Panel(20, 40, 0, 1);
    guide_[0].Text(40, 40, "GO");
    guide_[0].Footer(20, 100);
    guide_[1].Button(300, 60, 2);
    list_.Icon(0, 3, 2);
    list_.Text(40, 160, "\x02\x01");
    list_.Pause(1);
    list_on_ = true;
    skip_ = 0x300;  // offered, emphasised: fully shown
    ASSERT_NO_FATAL_FAILURE(Start("[debug]\nmenu_test_set = " + steps + "\n" +
                                  (pad ? "input_test = 1000000:BUTTON:south:1\n" : "")));
    if (IsSkipped()) return;

    struct Site {
      const char* name;
      std::function<Seen(const Shot&)> read;
      int kind;  // 0 a face glyph, 1 the skip panel, 2 a pause row, 3 the pause start row, 4 a shoulder
    };
    // Centres: the dialog's line (its glyph of radius 16.9 one size in from the text's
    // left); the sheet row's glyph at game (25, 54) and key guide 1's at (311, 72), radii
    // 17.1 and 16.3; the inline icon (radius 20.7) after the text's origin at (40, 162);
    // the skip panel's key label from x 780, its row centred on 792.6; the pause rows'
    // icon points (214, 239) and (214, 261); the footer's shoulders at window y 247.4.
    const Site sites[] = {
        {"dialog", [](const Shot& s) { return FaceGlyph(s, Around(128, 621, 27)); }, 0},
        {"battle sheet", [](const Shot& s) { return FaceGlyph(s, Around(Wx(25), Wy(54), 26)); }, 0},
        {"key guide", [](const Shot& s) { return FaceGlyph(s, Around(Wx(311), Wy(72), 25)); }, 0},
        {"menu icon", [](const Shot& s) { return FaceGlyph(s, Around(104, 362, 28)); }, 0},
        {"skip panel", [](const Shot& s) { return NorthLabel(s, {781, 781, 814, 804}); }, 1},
        {"pause skip row", [](const Shot& s) { return NorthLabel(s, {403, Wy(239) - 12, 453, Wy(239) + 12}); }, 2},
        {"pause resume row",
         [](const Shot& s) { return StartLabel(s, {378, Wy(261) - 12, 466, Wy(261) + 12}, 14, 45); }, 3},
        {"left shoulder", [](const Shot& s) { return ShoulderIcon(s, {31, 240, 55, 255}); }, 4},
        {"right shoulder", [](const Shot& s) { return ShoulderIcon(s, {277, 240, 300, 255}); }, 4},
    };
    for (size_t i = 0; i < combos.size(); ++i) {
      const Combo& c = combos[i];
      const int fam = Family(c.prompts, c.layout, pad);
      // Where an icon shows: every prompt with the default style, but the pause rows show
      // the keyboard's keys as labels and the PlayStation pad has no start icon.
      auto want_icon = [&](int kind) {
        if (c.drawn) return false;
        if ((kind == 2 || kind == 3) && fam == kKey) return false;
        return !(kind == 3 && fam == kPs);
      };
      std::string seen;
      auto all = [&](const Shot& s) {
        seen.clear();
        bool ok = true;
        for (const Site& site : sites) {
          const Seen r = site.read(s);
          const bool want = want_icon(site.kind);
          // Without icons the shoulders are key labels the picture does not name.
          const bool good = site.kind == 4 && !want ? !r.icon : r.Is(fam, want);
          ok = ok && good;
          seen += std::string(good ? "" : "  WRONG ") + site.name + ": " + r.Str() + ";";
        }
        return ok;
      };
      SCOPED_TRACE(std::string(c.prompts) + " / " + c.layout + " / " + (c.drawn ? "drawn" : "icons") + " -> " +
                   kFam[fam]);
      ASSERT_TRUE(Frame(uint32_t(100 * (i + 1))));
      EXPECT_TRUE(UntilShown(all, 30)) << seen;
    }
    EXPECT_EQ(p_.Stop(), 0) << p_.Log();
  }
};

TEST_F(Prompts, FollowTheSettingWithoutAGamepad) { Table(false); }
TEST_F(Prompts, FollowTheSettingWithAGamepad) { Table(true); }

}  // namespace

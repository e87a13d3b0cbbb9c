// The menu's test hooks in the real qvn-gpu, headless on lavapipe, driven by the game-side
// peer: the tour writes its seven screenshots over the game's picture, and the input
// script together with a timed step drives the settings window.
#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "peer/gif.h"
#include "peer/peer.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The line "name = ..." of a section as the file holds it ("" when absent).
std::string FileValue(const std::string& path, const std::string& section, const std::string& name) {
  // The key must sit between the section header and the next "\n[", so a same-named key in a later
  // section is not taken. When the section is the last one, next is npos and any later match
  // counts. The value starts name.size() + 4 past the match: one for the newline, three for " = ".
  // For "\nmode = fps", from lands on 'f'.
  const std::string s = Slurp(path);
  const size_t sec = s.find("[" + section + "]");
  if (sec == std::string::npos) return "";
  const size_t next = s.find("\n[", sec + 1);
  const size_t at = s.find("\n" + name + " = ", sec);
  if (at == std::string::npos || at > next) return "";
  const size_t from = at + name.size() + 4, end = s.find('\n', from);
  return s.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The search restarts one past each hit, so overlapping matches count: "aa" occurs twice in "aaa".
size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// done counts the vblanks sent so far; dir is the screenshot directory, removed after each test.
class HooksE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }
  // The wait compares gpu_vsync with the number of calls made, not with n, and gives up after 30
  // seconds. The result is false if the header never caught up.
  bool VsyncDone(uint32_t n) {
    if (!peer.Vsync(n)) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ++done;
    while (peer.Header().gpu_vsync < done && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    return peer.Header().gpu_vsync >= done;
  }
  qvnpeer::Peer peer;
  uint32_t done = 0;
  std::string dir;
};

// The game's picture: four flat quadrants of 256 x 224.
constexpr uint32_t kQuad[4] = {0x80202080u, 0x80208020u, 0x80802020u, 0x80208080u};  // ABGR, PS2 alpha
// Keeps the low three bytes, which hold R, G and B in that order from the bottom. This is the
// packing Png::At returns, so 0x80202080 becomes 0x202080.
uint32_t Rgb(uint32_t abgr) { return abgr & 0xFFFFFF; }

struct Png {
  int w = 0, h = 0;
  std::vector<uint8_t> px;  // RGB
  uint32_t At(int x, int y) const {
    const uint8_t* p = &px[(size_t(y) * w + x) * 3];
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  }
};

bool Load(const std::string& path, Png* out) {
  int n = 0;
  // Three channels are forced, whatever the file holds; n only receives the file's own count.
  uint8_t* data = stbi_load(path.c_str(), &out->w, &out->h, &n, 3);
  if (!data) return false;
  out->px.assign(data, data + size_t(out->w) * out->h * 3);
  stbi_image_free(data);
  return true;
}

// Every one of the three channels must lie within tol.
bool Near(uint32_t a, uint32_t b, int tol) {
  for (int c = 0; c < 3; c++)
    if (std::abs(int((a >> (8 * c)) & 0xFF) - int((b >> (8 * c)) & 0xFF)) > tol) return false;
  return true;
}

// A pixel counts as differing when any channel is more than 8 apart.
int Differing(const Png& a, const Png& b) {
  int n = 0;
  for (int y = 0; y < a.h; y++)
    for (int x = 0; x < a.w; x++) n += !Near(a.At(x, y), b.At(x, y), 8);
  return n;
}

TEST_F(HooksE2E, TheTourWritesSevenScreenshotsOverTheGamesPicture) {
  // mkdtemp fills in the XXXXXX of tmpl in place.
  char tmpl[] = "/tmp/qvnhooks-e2e.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir = tmpl;
  qvnpeer::Options o;
  o.settings = "[debug]\nheadless = 1\nmenu_test = 5:10:640x480\nmenu_test_dir = " + dir + "\n";
  ASSERT_TRUE(peer.StartReady(o)) << peer.Log();
  const std::string file = peer.Dir() + "/settings.ini";
  // The tour must leave the saved overlay mode as it found it, checked at the end.
  const std::string mode_before = FileValue(file, "overlay", "mode");

  std::vector<uint32_t> px(512 * 448);
  for (uint32_t y = 0; y < 448; ++y)
    for (uint32_t x = 0; x < 512; ++x) px[y * 512 + x] = kQuad[(y >= 224) * 2 + (x >= 256)];
  ASSERT_TRUE(peer.ShowPicture(px.data()));
  for (uint32_t n = 1; n <= 90; n++) ASSERT_TRUE(VsyncDone(n)) << peer.Log();
  ASSERT_EQ(0, peer.Stop()) << peer.Log();
  const std::string log = peer.Log();
  EXPECT_EQ(1u, Count(log, "menu: test hook: done")) << log;

  const char* names[7] = {"display", "renderer", "game", "controls", "info", "debug", "overlay"};
  Png shots[7];
  for (int i = 0; i < 7; i++) {
    const std::string path = dir + "/menu_" + std::to_string(i) + "_" + names[i] + ".png";
    ASSERT_TRUE(Load(path, &shots[i])) << path << "\n" << log;
    ASSERT_EQ(shots[i].w, 640);
    ASSERT_EQ(shots[i].h, 480);
  }
  // The overlay page: the game's lower quadrants untouched, the performance box over the
  // top-right one.
  const Png& ov = shots[6];
  // The 640 x 480 shot maps the game's quadrants onto its own halves, so (160, 360) is bottom-left
  // and (480, 360) is bottom-right.
  EXPECT_TRUE(Near(ov.At(160, 360), Rgb(kQuad[2]), 3)) << std::hex << ov.At(160, 360);
  EXPECT_TRUE(Near(ov.At(480, 360), Rgb(kQuad[3]), 3)) << std::hex << ov.At(480, 360);
  int boxed = 0;
  for (int y = 0; y < 240; y++)
    for (int x = 320; x < 640; x++) boxed += !Near(ov.At(x, y), Rgb(kQuad[1]), 8);
  EXPECT_GT(boxed, 2000) << "no performance box over the top-right quadrant";
  // Each settings page looks different.
  for (int a = 0; a < 6; a++)
    for (int b = a + 1; b < 6; b++) EXPECT_GT(Differing(shots[a], shots[b]), 1000) << names[a] << " vs " << names[b];
  EXPECT_EQ(FileValue(file, "overlay", "mode"), mode_before) << Slurp(file);
}

TEST_F(HooksE2E, TheInputScriptAndATimedTabDriveTheSettingsWindow) {
  // The window-less process hands the script's keys only to the overlay's filter; the
  // script's test pad drives ImGui's navigation.
  std::string script = "10:KEY:F1:1, 20:BUTTON:dpright:1, 30:KEY:F1:1, 50:KEY:F1:1";
  // CONTROLS opens on its first row; Circle's first key cell lies nine rows further down.
  uint32_t at = 60;
  // The nine dpdown presses fall at vblanks 60 to 92, leaving at = 96. South is at 96, K at 102
  // and F1 at 108, and held becomes 116.
  for (int i = 0; i < 9; i++, at += 4) script += ", " + std::to_string(at) + ":BUTTON:dpdown:1";
  script += ", " + std::to_string(at) + ":BUTTON:south:1";
  script += ", " + std::to_string(at + 6) + ":KEY:K:1";
  script += ", " + std::to_string(at + 12) + ":KEY:F1:1";
  const uint32_t held = at + 20;
  script += ", " + std::to_string(held) + ":KEY:K:10";

  qvnpeer::Options o;
  // The log must report exactly one timed settings change from menu_test_set.
  o.settings = "[debug]\nheadless = 1\ninput_test = " + script + "\nmenu_test_set = 40:TAB=3\n";
  ASSERT_TRUE(peer.StartReady(o)) << peer.Log();
  const std::string file = peer.Dir() + "/settings.ini";
  for (uint32_t n = 1; n <= 35; n++) ASSERT_TRUE(VsyncDone(n)) << peer.Log();
  // By vblank 35 the F1 at 10, dpright at 20 and F1 at 30 have run, and the step must be saved as
  // crt = consumer.
  EXPECT_EQ(FileValue(file, "display", "crt"), "consumer") << Slurp(file) << peer.Log();

  GpuPad pad{};
  // The pad is read at held + 3, inside K's ten-vblank hold.
  for (uint32_t n = 36; n <= held + 3; n++) ASSERT_TRUE(VsyncDone(n)) << peer.Log();
  ASSERT_TRUE(peer.ReadPad(&pad));
  EXPECT_EQ(pad.buttons, 0x20u) << peer.Log();
  EXPECT_EQ(FileValue(file, "keyboard", "K"), "CIRCLE") << Slurp(file);
  ASSERT_EQ(0, peer.Stop()) << peer.Log();
  const std::string log = peer.Log();
  EXPECT_EQ(1u, Count(log, "bind: key K -> CIRCLE")) << log;
  EXPECT_EQ(1u, Count(log, "menu: test hook: 1 timed settings changes")) << log;
}

}  // namespace

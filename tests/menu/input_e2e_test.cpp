// The overlay's input and settings record end to end: the real qvn-gpu, headless, driven by
// the game-side peer and the input script (its virtual test pad and keys).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "peer/peer.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The overlay section's mode line as the file holds it ("" when absent).
std::string FileMode(const std::string& path) {
  const std::string s = Slurp(path);
  const size_t sec = s.find("[overlay]");
  if (sec == std::string::npos) return "";
  const size_t at = s.find("\nmode = ", sec);
  if (at == std::string::npos) return "";
  const size_t end = s.find('\n', at + 1);
  return s.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
}

class OverlayInputE2E : public ::testing::Test {
 protected:
  bool VsyncDone(uint32_t n) {
    if (!peer.Vsync(n)) return false;
    const auto until = Clock::now() + std::chrono::seconds(30);
    ++done;
    while (peer.Header().gpu_vsync < done && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    return peer.Header().gpu_vsync >= done;
  }
  GpuSettings Record() {
    GpuSettings s{};
    EXPECT_TRUE(peer.ReadRecord(kSettingsOffset, &s, sizeof s));
    return s;
  }
  qvnpeer::Peer peer;
  uint32_t done = 0;
};

TEST_F(OverlayInputE2E, ComboOpensF10AndF1AreSavedAndTheRecordFollows) {
  qvnpeer::Options o;
  o.settings =
      "[game]\nfps_limit = 30\n"
      "[debug]\nheadless = 1\n"
      "input_test = 10:BUTTON:back:3, 10:BUTTON:start:3, 30:KEY:F10:1, 31:KEY:F1:1, 60:KEY:F10:1\n";
  ASSERT_TRUE(peer.StartReady(o)) << peer.Log();
  GpuSettings r = Record();
  EXPECT_EQ(r.valid, 1u);
  EXPECT_EQ(r.frame_us, 33333u);
  EXPECT_EQ(r.menu_open, 0u);

  for (uint32_t n = 1; n <= 11; n++) ASSERT_TRUE(VsyncDone(n)) << peer.Log();
  r = Record();
  EXPECT_EQ(r.menu_open, 1u) << peer.Log();
  GpuPad pad{};
  ASSERT_TRUE(peer.ReadPad(&pad));
  EXPECT_EQ(pad.buttons, 0u) << "the game's pad is neutral while the menu is open";

  const std::string file = peer.Dir() + "/settings.ini";
  for (uint32_t n = 12; n <= 31; n++) ASSERT_TRUE(VsyncDone(n));
  r = Record();
  EXPECT_EQ(r.menu_open, 0u);
  EXPECT_EQ(FileMode(file), "fps") << "closing the menu saves at once\n" << Slurp(file);

  for (uint32_t n = 32; n <= 59; n++) ASSERT_TRUE(VsyncDone(n));
  // F10 changes the mode in vblank 60, between these two times; the file follows 0.6 s
  // after the change, at the first vblank after that however slow the vblanks come.
  const auto before = Clock::now();
  ASSERT_TRUE(VsyncDone(60));
  const auto changed = Clock::now();
  EXPECT_EQ(FileMode(file), "fps") << "not yet: the save waits for the settings to rest";
  uint32_t n = 61;
  bool due = false;  // a vblank sent well after the save was due has been processed
  while (FileMode(file) != "full" && !due && Clock::now() - changed < std::chrono::seconds(60)) {
    due = Clock::now() - changed > std::chrono::milliseconds(700);
    ASSERT_TRUE(VsyncDone(n++));
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  const double waited = std::chrono::duration<double>(Clock::now() - before).count();
  EXPECT_EQ(FileMode(file), "full") << peer.Log();
  EXPECT_GE(waited, 0.5);
  EXPECT_EQ(0, peer.Stop()) << peer.Log();
}

// What the game's pad shows vblank by vblank around the menu's opening and closing: the
// record after vblank `at` holds `buttons` and the two trigger pressures, the menu open or not.
struct PadAt {
  uint32_t at, buttons, l2, r2, open;
};

struct PadScript {
  const char* name;
  const char* settings;
  std::vector<PadAt> checks;
};

void PrintTo(const PadScript& c, std::ostream* os) { *os << c.name; }

const PadScript kPadScripts[] = {
    // The menu's combo: Back with Start pressed together (10), Back held and Start pressed
    // (24), Guide (bound to TRIANGLE here, 40). Its buttons are released for the game on the
    // vblank it opens the menu, and stay so until let go.
    {"ComboButtonsAreReleasedForTheGame",
     "[gamepad]\nguide = TRIANGLE\n"
     "[debug]\nheadless = 1\n"
     "input_test = 10:BUTTON:back:3, 10:BUTTON:start:3, 16:KEY:F1:1, 20:BUTTON:back:10, 24:BUTTON:start:2,"
     " 32:KEY:F1:1, 40:BUTTON:guide:2\n",
     {{9, 0, 0, 0, 0}, {10, 0, 0, 0, 1}, {17, 0, 0, 0, 0}, {20, 0x100, 0, 0, 0}, {23, 0x100, 0, 0, 0},
      {24, 0, 0, 0, 1}, {33, 0, 0, 0, 0}, {39, 0, 0, 0, 0}, {40, 0, 0, 0, 1}}},
    // Triggers held as F1 closes the menu (15) count as released, as the south button does,
    // until let go (25); pressed again (30) they reach the game.
    {"TriggersHeldAcrossTheCloseWaitForTheirRelease",
     "[debug]\nheadless = 1\n"
     "input_test = 5:KEY:F1:1, 10:AXIS:lefttrigger:30000:15, 10:AXIS:righttrigger:20000:15,"
     " 10:BUTTON:south:15, 15:KEY:F1:1, 30:AXIS:lefttrigger:30000:3, 30:AXIS:righttrigger:20000:3,"
     " 30:BUTTON:south:3\n",
     {{14, 0, 0, 0, 1}, {16, 0, 0, 0, 0}, {24, 0, 0, 0, 0}, {26, 0, 0, 0, 0},
      {30, 0x43, 234, 156, 0}, {33, 0, 0, 0, 0}}},
};

class PadAroundTheMenu : public OverlayInputE2E, public testing::WithParamInterface<PadScript> {};

TEST_P(PadAroundTheMenu, ShowsOnlyFreshPresses) {
  const PadScript& c = GetParam();
  qvnpeer::Options o;
  o.settings = c.settings;
  ASSERT_TRUE(peer.StartReady(o)) << peer.Log();
  uint32_t n = 0;
  for (const PadAt& k : c.checks) {
    while (n < k.at) ASSERT_TRUE(VsyncDone(++n)) << peer.Log();
    GpuPad pad{};
    ASSERT_TRUE(peer.ReadPad(&pad));
    EXPECT_EQ(Record().menu_open, k.open) << "vblank " << k.at;
    EXPECT_EQ(pad.buttons, k.buttons) << "vblank " << k.at;
    EXPECT_EQ(pad.pressure[10], k.l2) << "vblank " << k.at;
    EXPECT_EQ(pad.pressure[11], k.r2) << "vblank " << k.at;
  }
  EXPECT_EQ(0, peer.Stop()) << peer.Log();
}

INSTANTIATE_TEST_SUITE_P(Scripts, PadAroundTheMenu, testing::ValuesIn(kPadScripts),
                         [](const testing::TestParamInfo<PadScript>& i) { return std::string(i.param.name); });

}  // namespace

// The menu's timed steps and tour: parsing, each step through real headless frames of the
// overlay host on lavapipe (settings on a temporary file, the real pointer exchange and
// settings record in a buffer), and a whole tour frame by frame.
#include <gtest/gtest.h>

#include <imgui/imgui.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "menu/host.h"
#include "menu/setup.h"
#include "overlay/render.h"
#include "platform/vk/vulkan.h"
#include "setup/disc_fixture.h"
#include "ui/pointer.h"

using namespace Vulkan;
namespace fs = std::filesystem;

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// Each case's text is parsed and the groups come back sorted by vsync: in the first case "abc" has
// no colon and is dropped, 120 comes before 300, and 300 keeps both of its items in written order.
// In "5:=v;;:" the lone ":" gives a group at vsync 0 with no items, and the empty segment between
// the two ";" gives nothing.
TEST(MenuHooksParse, GroupsItemsAndOrder) {
  struct Case {
    const char* text;
    std::vector<qvnmenu::TestSet> want;
  } cases[] = {
      {"300:overlay.mode=full,OPEN=1;120:SAVE=;abc;400:",
       {{120, {{"SAVE", ""}}}, {300, {{"overlay.mode", "full"}, {"OPEN", "1"}}}, {400, {}}}},
      // Base prefixes as strtoul reads them; the value keeps every "=" after the first.
      {"0x10:A=b=c", {{16, {{"A", "b=c"}}}}},
      {"010:x=1", {{8, {{"x", "1"}}}}},
      // Items without "=" are skipped, a trailing "," adds nothing, nothing is trimmed.
      {"7:a=1,junk,, b = 2 ,", {{7, {{"a", "1"}, {" b ", " 2 "}}}}},
      {"5:=v;;:", {{0, {}}, {5, {{"", "v"}}}}},
      {"", {}},
      {"no colon;also none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<qvnmenu::TestSet> got = qvnmenu::TestParse(c.text);
    // ASSERT rather than EXPECT, so a size mismatch stops before the loop indexes past the shorter
    // vector.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].vsync, c.want[i].vsync) << i;
      EXPECT_EQ(got[i].items, c.want[i].items) << i;
    }
  }
}

// Forty vsync-9 and vsync-4 groups, with a vsync-1 group after every seventh, make the order of
// equal vsyncs visible: every group at one vsync must come back in the order it was written.
TEST(MenuHooksParse, GroupsOfOneVsyncKeepTheirWrittenOrder) {
  // Enough groups that an unstable sort would reorder them.
  std::string text;
  for (int i = 0; i < 40; i++) {
    // For example, i = 0 writes "9:k=0;" and "1:early=0;", i = 1 writes "4:k=1;", and i = 7 writes
    // "4:k=7;1:early=7;".
    text += (i % 3 == 0 ? "9:k=" : "4:k=") + std::to_string(i) + ";";
    if (i % 7 == 0) text += "1:early=" + std::to_string(i) + ";";
  }
  const std::vector<qvnmenu::TestSet> got = qvnmenu::TestParse(text);
  std::vector<std::string> seen;
  uint32_t last = 0;
  for (const qvnmenu::TestSet& s : got) {
    // Confirms that vsyncs never decrease; the expected list below then checks the order within
    // each vsync.
    ASSERT_GE(s.vsync, last);
    last = s.vsync;
    // Every group here holds exactly one item, so at(0) is its value.
    seen.push_back(std::to_string(s.vsync) + ":" + s.items.at(0).second);
  }
  std::vector<std::string> want;
  for (int i = 0; i < 40; i += 7) want.push_back("1:" + std::to_string(i));
  for (int i = 0; i < 40; i++)
    if (i % 3) want.push_back("4:" + std::to_string(i));
  for (int i = 0; i < 40; i += 3) want.push_back("9:" + std::to_string(i));
  EXPECT_EQ(seen, want);
}

// The shot callback is a lambda without captures, so it records through this global; SetUp clears
// it.
std::vector<std::string> g_shots;  // paths the fake host was asked to write

// One Vulkan context and device serve the whole suite. Each test gets its own temporary settings
// file and a zeroed byte buffer that holds the pointer exchange at kPointerOffset and a
// GpuSettings record at kSettingsOffset.
class MenuHooks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A context left from an earlier run of this suite is reused rather than built again.
    if (ctx) return;
    ASSERT_TRUE(Context::init_loader(nullptr, false));
    ctx = new Context(1);
    ASSERT_TRUE(ctx->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640));
    dev = new Device;
    dev->set_context(*ctx);
    dev->init_frame_contexts(4);
  }
  static void TearDownTestSuite() {
    // The menu is reset and its renderer is given no device before the device and context are
    // deleted.
    qvnmenu::ResetForTest();
    qvnmenu::RenderInit(nullptr);
    delete dev;
    delete ctx;
    dev = nullptr;
    ctx = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dev, nullptr);
    // mkdtemp replaces the trailing XXXXXX in place, which needs the writable buffer that data()
    // gives.
    std::string tmpl = fs::temp_directory_path() / "qvnhooks-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    qvncfg::ResetForTest(dir + "/settings.ini");
    g_shots.clear();
    // Sized to end exactly at the GpuSettings record and zeroed, so restart_request reads 0 until
    // a RESTART step writes it.
    shm.assign(kSettingsOffset + sizeof(GpuSettings), 0);
    qvnui::PointerResetForTest();
    qvnui::PointerInit(shm.data());
  }
  void TearDown() override {
    // Everything that could still write into the directory is shut down before remove_all deletes
    // it.
    qvnmenu::SetupClose();
    qvnmenu::ResetForTest();
    qvnui::PointerResetForTest();
    qvncfg::ResetForTest();
    fs::remove_all(dir);
  }

  // Init with the hook settings given; its log.
  std::string Start(const char* tour, const char* steps, bool with_shot = true) {
    // A null argument leaves that key as the store already has it. Both keys are set before Init,
    // which reads them and logs the parsed result to stderr.
    if (tour) qvncfg::Set("debug.menu_test", tour);
    if (steps) qvncfg::Set("debug.menu_test_set", steps);
    qvnmenu::ResetForTest();
    qvnmenu::Host host;
    // With with_shot false, host.shot stays unset, and a SHOT step is then handled like any other
    // key.
    if (with_shot) host.shot = [](const char* path) { g_shots.push_back(path); };
    testing::internal::CaptureStderr();
    qvnmenu::Init(dev, nullptr, shm.data() + kSettingsOffset, host);
    return testing::internal::GetCapturedStderr();
  }
  // One headless frame at vblank v with the picture at (64, 48, 512, 384); its log.
  std::string Frame(uint32_t v) {
    qvnmenu::Stats st;
    uint32_t w = 0, h = 0;
    // While a tour runs, the frame uses the tour's window size; otherwise it uses 640x480. The
    // picture rectangle is the same either way, so mouse steps map through a fixed 512x384 area.
    const bool test = qvnmenu::TestRunning(&w, &h);
    st.win_w = test ? w : 640;
    st.win_h = test ? h : 480;
    st.rect[0] = 64;
    st.rect[1] = 48;
    st.rect[2] = 512;
    st.rect[3] = 384;
    testing::internal::CaptureStderr();
    qvnmenu::Frame(v, st);
    return testing::internal::GetCapturedStderr();
  }
  GpuUiPointer Pointer() {
    GpuUiPointer p;
    // Copied out with memcpy because the byte buffer gives no alignment for the struct.
    std::memcpy(&p, shm.data() + kPointerOffset, sizeof p);
    return p;
  }
  uint32_t RestartWord() {
    uint32_t w;
    std::memcpy(&w, shm.data() + kSettingsOffset + offsetof(GpuSettings, restart_request), 4);
    return w;
  }
  // Returns an empty string if the settings file has not been written yet.
  std::string File() {
    std::ifstream f(dir + "/settings.ini");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  static inline Context* ctx = nullptr;
  static inline Device* dev = nullptr;
  std::string dir;
  std::vector<uint8_t> shm;
};

// The tour text reads "open vsync:page length:WxH". As the cases show, a page length of 0 falls
// back to 30, a missing or zero dimension falls back to 1280x960, and sizes past 4096 are logged
// as refused. Text that does not parse leaves the tour stopped, with an open vsync of 0.
TEST_F(MenuHooks, TourSettingsAreReadAndLogged) {
  struct Case {
    const char* text;
    const char* dir;
    bool running;
    const char* line;
  } cases[] = {
      {"0", nullptr, true, "open at vsync 1, 30 vsyncs per page, 1280x960 -> ."},
      {"600:45:1920x1080", "/tmp/shots", true, "open at vsync 600, 45 vsyncs per page, 1920x1080 -> /tmp/shots"},
      {"600:0:0x720", nullptr, true, "open at vsync 600, 30 vsyncs per page, 1280x960 -> ."},
      {"7:5:640", nullptr, true, "open at vsync 7, 5 vsyncs per page, 1280x960 -> ."},
      {"abc", nullptr, false, "open at vsync 0, 30 vsyncs per page, 1280x960 -> ."},
      // Sizes no font atlas can serve are refused like a zero.
      {"5:10:100000x720", nullptr, true, "open at vsync 5, 10 vsyncs per page, 1280x960 -> ."},
      {"5:10:640x4097", nullptr, true, "open at vsync 5, 10 vsyncs per page, 1280x960 -> ."},
      {"5:10:4096x4096", nullptr, true, "open at vsync 5, 10 vsyncs per page, 4096x4096 -> ."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty string is written rather than skipping the key, so an earlier case's folder does
    // not carry into this one and the log shows ".".
    qvncfg::Set("debug.menu_test_dir", c.dir ? c.dir : "");
    const std::string log = Start(c.text, nullptr);
    EXPECT_NE(log.find(std::string("menu: test hook: ") + c.line + "\n"), std::string::npos) << log;
    const bool refused = std::strstr(c.text, "100000") || std::strstr(c.text, "4097");
    EXPECT_EQ(log.find("refused") != std::string::npos, refused) << log;
    uint32_t w = 0, h = 0;
    EXPECT_EQ(qvnmenu::TestRunning(&w, &h), c.running);
    const bool big = std::strstr(c.text, "4096x4096") != nullptr;
    // The "abc" case expects 1280 even though no tour runs, so TestRunning fills in the size
    // either way.
    EXPECT_EQ(w, big ? 4096u : std::strstr(c.text, "1920") ? 1920u : 1280u);
  }
  // Nothing set: no tour, no log line.
  qvncfg::Set("debug.menu_test", "");
  const std::string log = Start(nullptr, "");
  EXPECT_EQ(log.find("test hook"), std::string::npos) << log;
}

// The cases show that OPEN with an empty value or "yes" opens the menu and "0" closes it. A TAB
// outside 0 to 5 is dropped and g_tab_req is cleared to -1, while a TAB with no number reads as 0.
TEST_F(MenuHooks, StepsActOnTheMenuTheFileAndTheHost) {
  const std::string log = Start(nullptr,
                                "2:OPEN=yes;3:OPEN=0;4:OPEN=;5:TAB=3;6:TAB=-1;7:TAB=6;8:TAB=abc;"
                                "9:display.aspect=16:9;10:RESTART=;11:SHOT=/tmp/x.png;12:OPEN=0");
  EXPECT_NE(log.find("test hook: 11 timed settings changes"), std::string::npos) << log;
  // No step is due at vsync 1, so the menu stays closed.
  Frame(1);
  EXPECT_FALSE(qvnmenu::IsOpen());
  Frame(2);
  EXPECT_TRUE(qvnmenu::IsOpen());
  Frame(3);
  EXPECT_FALSE(qvnmenu::IsOpen());
  Frame(4);
  EXPECT_TRUE(qvnmenu::IsOpen());
  Frame(5);
  EXPECT_EQ(qvnmenu::g_tab, 3);
  Frame(6);  // negative: nothing
  EXPECT_EQ(qvnmenu::g_tab, 3);
  Frame(7);  // no seventh tab
  EXPECT_EQ(qvnmenu::g_tab, 3);
  EXPECT_EQ(qvnmenu::g_tab_req, -1);
  Frame(8);  // no number reads as 0
  EXPECT_EQ(qvnmenu::g_tab, 0);

  // The aspect value keeps its own ":" because only the colon after the vsync splits a group.
  EXPECT_NE(Frame(9).find("menu: test: display.aspect = 16:9 at vsync 9\n"), std::string::npos);
  EXPECT_EQ(qvncfg::Get("display.aspect"), "16:9");
  EXPECT_EQ(RestartWord(), 0u);
  Frame(10);
  EXPECT_EQ(RestartWord(), 1u);
  // The file already holds the new aspect by the time the RESTART step at vsync 10 has run.
  EXPECT_NE(File().find("aspect = 16:9"), std::string::npos) << File();
  EXPECT_TRUE(g_shots.empty());
  Frame(11);
  EXPECT_EQ(g_shots, std::vector<std::string>{"/tmp/x.png"});
  Frame(12);
  EXPECT_FALSE(qvnmenu::IsOpen());

  // Without the host's callback SHOT is just another key.
  Start(nullptr, "1:SHOT=/tmp/y.png", false);
  // The line is the generic key log, not a call to a shot callback.
  EXPECT_NE(Frame(1).find("test: SHOT = /tmp/y.png at vsync 1"), std::string::npos);
}

// Step coordinates are game pixels, and the pointer stores them in 1/16 game pixels, so 256
// becomes 4096. Button 3 shows up as held 2 and counts in releases[1].
TEST_F(MenuHooks, MouseStepsMapGamePixelsThroughThePicture) {
  Start(nullptr, "1:CLICK=256/224;2:PRESS=10/10/3;3:WHEEL=-2;4:RELEASE=512/448/3;5:MOVE=0");
  std::string log = Frame(1);
  EXPECT_NE(log.find("menu: test: mouse CLICK 256/224 at vsync 1\n"), std::string::npos) << log;
  GpuUiPointer p = Pointer();
  EXPECT_EQ(p.x_centre, 256 * 16);  // the picture's centre, back in 1/16 game pixels
  EXPECT_EQ(p.y, 224 * 16);
  EXPECT_EQ(p.presses[0], 1u);
  EXPECT_EQ(p.releases[0], 1u);
  EXPECT_EQ(p.held, 0u);

  Frame(2);
  p = Pointer();
  EXPECT_EQ(p.held, 2u);  // the right button
  EXPECT_EQ(p.x_centre, 10 * 16);
  EXPECT_EQ(p.y, 10 * 16);
  Frame(3);
  EXPECT_EQ(Pointer().wheel, -2);
  Frame(4);
  p = Pointer();
  EXPECT_EQ(p.held, 0u);
  EXPECT_EQ(p.releases[1], 1u);
  EXPECT_EQ(p.x_centre, 512 * 16);
  EXPECT_EQ(p.y, 448 * 16);
  Frame(5);
  p = Pointer();
  EXPECT_EQ(p.x_centre, 0);
  EXPECT_EQ(p.y, 0);
  EXPECT_EQ(p.presses[0], 1u);
  // MOVE adds no press. Four of the five steps carry a position, and moves reads 4.
  EXPECT_EQ(p.moves, 4u);

  // The steps reach the pointer with the menu open too (which keeps left presses from
  // the game itself).
  Start(nullptr, "1:OPEN=1,CLICK=100/100");
  Frame(1);
  EXPECT_TRUE(qvnmenu::IsOpen());
  p = Pointer();
  EXPECT_EQ(p.x_centre, 100 * 16);
  EXPECT_EQ(p.moves, 5u);
  EXPECT_EQ(p.releases[0], 2u);
}

// Frames jump from 1 to 50, so the groups at 5, 20 and 50 all fall due together.
TEST_F(MenuHooks, LateGroupsRunTogetherInOrderOnce) {
  Start(nullptr, "51:display.aspect=a;5:display.aspect=b;50:display.aspect=c;20:display.aspect=d");
  std::string log = Frame(1);
  EXPECT_EQ(log.find("test:"), std::string::npos);
  log = Frame(50);
  const size_t b = log.find("= b at vsync 50"), d = log.find("= d at vsync 50"), c = log.find("= c at vsync 50");
  ASSERT_NE(b, std::string::npos) << log;
  ASSERT_NE(d, std::string::npos) << log;
  ASSERT_NE(c, std::string::npos) << log;
  // Groups run in vsync order (b at 5, d at 20, c at 50), not in the order they were written.
  EXPECT_LT(b, d);
  EXPECT_LT(d, c);
  EXPECT_EQ(log.find("= a"), std::string::npos);
  EXPECT_EQ(Frame(50).find("test:"), std::string::npos) << "each group runs once";
  EXPECT_NE(Frame(51).find("= a at vsync 51"), std::string::npos);
}

TEST_F(MenuHooks, SetupStepsActOnlyOnTheScreenAndContinueOnlyWithAGoodImage) {
  const std::string good = dir + "/good.iso";
  {
    const discfix::Image img = discfix::Build(discfix::Spec());
    std::ofstream f(good, std::ios::binary);
    for (const auto& [at, bytes] : img.chunks) {
      // Each chunk is written at its own offset. resize_file then extends the file to the image's
      // full size, which the last chunk need not reach.
      f.seekp(std::streamoff(at));
      f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    f.close();
    fs::resize_file(good, img.size);
  }
  const std::string bad = dir + "/bad.iso";
  std::ofstream(bad) << "not a disc";
  const std::string steps = "1:SETUP=quit;2:SETUP_DROP=" + bad + ";3:SETUP=continue;4:SETUP_DROP=" + good +
                            ";5:SETUP=continue";
  Start(nullptr, steps.c_str());
  // Closed screen: logged, nothing done.
  EXPECT_NE(Frame(1).find("menu: test: setup quit at vsync 1\n"), std::string::npos);
  std::string path;
  EXPECT_EQ(qvnmenu::SetupResult(&path), 0);

  // Steps from vsync 2 onward act on the setup screen opened here.
  qvnmenu::SetupBegin(1, "", dir);
  EXPECT_NE(Frame(2).find("test: setup drop " + bad + " at vsync 2"), std::string::npos);
  EXPECT_NE(qvnmenu::SetupPeek().status, 0);
  EXPECT_NE(Frame(3).find("test: setup continue at vsync 3"), std::string::npos);
  EXPECT_EQ(qvnmenu::SetupResult(&path), 0) << "a bad image is not taken";
  Frame(4);
  EXPECT_EQ(qvnmenu::SetupPeek().status, 0);
  EXPECT_EQ(qvnmenu::SetupResult(&path), 0);
  Frame(5);
  EXPECT_EQ(qvnmenu::SetupResult(&path), 1);
  EXPECT_EQ(path, good);
  EXPECT_NE(File().find("iso = " + good), std::string::npos) << File();
}

TEST_F(MenuHooks, TourShowsEachPageThenTheOverlayAndEnds) {
  qvncfg::Set("overlay.mode", "fps");
  qvncfg::Set("debug.menu_test_dir", dir);
  Start("100:30:800x600", nullptr);
  const uint32_t ver = qvncfg::Version();
  std::vector<std::pair<uint32_t, std::string>> shots;
  std::string done_log;
  for (uint32_t v = 1; v <= 340; v++) {
    uint32_t w = 0, h = 0;
    const bool running = qvnmenu::TestRunning(&w, &h);
    // The tour runs through vsync 310, the overlay shot, and stops from 311.
    ASSERT_EQ(running, v <= 310) << v;
    ASSERT_EQ(w, 800u);
    ASSERT_EQ(h, 600u);
    const std::string log = Frame(v);
    // A path comes back only on a frame where a tour shot is due.
    const std::string shot = qvnmenu::TestShot(&w, &h);
    if (!shot.empty()) shots.emplace_back(v, shot);
    if (log.find("test hook: done") != std::string::npos) done_log += std::to_string(v);
    // Open on each tab in turn from 100 until the sixth shot, then the full overlay alone.
    ASSERT_EQ(qvnmenu::IsOpen(), v >= 100 && v < 280) << v;
    // A page's tab shows from the frame after the previous page's shot.
    if (v >= 100 && v < 280) {
      // Worked through: v 100 gives max(0, -1) / 30 = 0; v 130, the shot of tab 0, gives 29 / 30 =
      // 0; v 131 gives 1; v 279 gives 178 / 30 = 5.
      ASSERT_EQ(qvnmenu::g_tab, std::max(0, int(v) - 101) / 30) << v;
    }
    // The overlay value is 2 only on the frames between the menu closing at 280 and the overlay
    // shot at 310.
    ASSERT_EQ(qvnmenu::g_overlay, v > 280 && v < 310 ? 2 : 1) << v;
  }
  const std::vector<std::pair<uint32_t, std::string>> want = {
      {130, dir + "/menu_0_display.png"}, {160, dir + "/menu_1_renderer.png"},
      {190, dir + "/menu_2_game.png"},    {220, dir + "/menu_3_controls.png"},
      {250, dir + "/menu_4_info.png"},    {280, dir + "/menu_5_debug.png"},
      {310, dir + "/menu_6_overlay.png"}};
  EXPECT_EQ(shots, want);
  // The digits are concatenated, so "310" alone proves that "done" was logged once, and only at
  // vsync 310.
  EXPECT_EQ(done_log, "310");
  EXPECT_EQ(qvncfg::Version(), ver) << "the tour changes no setting";
  EXPECT_TRUE(g_shots.empty()) << "tour shots go through TestShot only";
}

// Opening at 100 with a page length of 4294967295 would wrap in 32 bits to (100 + 4294967295) mod
// 2^32 = 99. The frames around that point must show no shot, and the menu must stay open.
TEST_F(MenuHooks, PageLengthNearTheTopOfTheRangeDoesNotWrap) {
  Start("100:4294967295", nullptr);
  for (uint32_t v = 99; v <= 104; v++) {
    Frame(v);
    uint32_t w, h;
    EXPECT_TRUE(qvnmenu::TestShot(&w, &h).empty()) << v;
  }
  EXPECT_TRUE(qvnmenu::IsOpen());
}

}  // namespace

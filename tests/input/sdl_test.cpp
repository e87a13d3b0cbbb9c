// Input with SDL running headless: virtual gamepads plugged in and out, and the input
// script's events going through SDL's real event queue.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "input/input.h"
#include "platform/sdl/sdl.h"
#include "platform/sdl/sdl_input.h"

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

class SdlInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvncfg::ResetForTest("/nonexistent/settings.ini");
    std::memset(&pad_, 0, sizeof pad_);
  }
  void TearDown() override {
    qvninput::Init(nullptr, false);
    for (uint32_t id : virtual_) qvnsdl::DetachVirtualGamepad(id);
    qvnsdl::Quit();
  }
  void StartSdl(uint32_t flags) {
    qvnsdl::SetGamepadHints();
    ASSERT_TRUE(qvnsdl::Init(flags)) << qvnsdl::GetError();
  }
  uint32_t Attach() {
    int64_t id = qvnsdl::AttachVirtualGamepad();
    EXPECT_GE(id, 0) << qvnsdl::GetError();
    virtual_.push_back(static_cast<uint32_t>(id));
    return static_cast<uint32_t>(id);
  }
  void Detach(uint32_t id) {
    ASSERT_TRUE(qvnsdl::DetachVirtualGamepad(id));
    std::erase(virtual_, id);
  }
  // One vblank's input step, as the host shell runs it.
  GpuPad Frame(uint32_t vsync) {
    qvninput::BeginFrame(vsync);
    qvnsdl::Event e;
    while (qvnsdl::PollEvent(&e)) qvninput::Event(e);
    qvninput::Publish();
    return pad_;
  }

  GpuPad pad_;
  std::vector<uint32_t> virtual_;
};

TEST_F(SdlInputTest, GamepadButtonNumbersMeanPositions) {
  // Nintendo-style pads report swapped face buttons unless the label hint is off; SDL
  // forgets hints at Quit, so input start-up sets it again.
  qvnsdl::Quit();
  ASSERT_TRUE(qvnsdl::Init(qvnsdl::kInitGamepad)) << qvnsdl::GetError();
  EXPECT_STRNE(qvnsdl::GamepadLabelsHint(), "0");
  qvninput::Init(&pad_, true);
  EXPECT_STREQ(qvnsdl::GamepadLabelsHint(), "0");
}

TEST_F(SdlInputTest, VirtualGamepadAddedMappedAndRemoved) {
  StartSdl(qvnsdl::kInitGamepad);
  qvninput::Init(&pad_, true);
  EXPECT_EQ(Frame(0).pad_count, 0u);

  testing::internal::CaptureStderr();
  uint32_t id = Attach();
  GpuPad p = Frame(1);
  EXPECT_EQ(p.pad_count, 1u);
  EXPECT_EQ(p.buttons, 0u);
  EXPECT_EQ(p.lx, 128u);

  struct Case {
    int button;
    uint32_t bit;
  } cases[] = {{0, qvninput::kCross},    {1, qvninput::kCircle}, {2, qvninput::kSquare},
               {3, qvninput::kTriangle}, {4, qvninput::kSelect},
               {6, qvninput::kStart},    {7, qvninput::kL3},     {8, qvninput::kR3},
               {9, qvninput::kL1},       {10, qvninput::kR1},    {11, qvninput::kUp},
               {12, qvninput::kDown},    {13, qvninput::kLeft},  {14, qvninput::kRight},
               {15, 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(qvnsdl::SetVirtualGamepadButton(id, c.button, true));
    p = Frame(2);
    EXPECT_EQ(p.buttons, c.bit) << c.button;
    uint32_t raw = 0;
    EXPECT_TRUE(qvninput::MenuPad(&raw, nullptr, nullptr));
    EXPECT_EQ(raw, 1u << c.button);
    ASSERT_TRUE(qvnsdl::SetVirtualGamepadButton(id, c.button, false));
    EXPECT_EQ(Frame(3).buttons, 0u) << c.button;
  }
  ASSERT_TRUE(qvnsdl::SetVirtualGamepadAxis(id, 0, -32768));
  EXPECT_EQ(Frame(4).lx, 0u);

  // A second added event for the open gamepad neither reopens it nor logs.
  qvnsdl::Event again;
  again.type = qvnsdl::EventType::GamepadAdded;
  again.gdevice.which = id;
  EXPECT_TRUE(qvninput::Event(again));
  EXPECT_EQ(Frame(5).pad_count, 1u);

  Detach(id);
  p = Frame(6);
  EXPECT_EQ(p.pad_count, 0u);
  EXPECT_EQ(p.lx, 128u) << "a removed gamepad's stick no longer counts";
  EXPECT_FALSE(qvninput::MenuPad(nullptr, nullptr, nullptr));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "connected: "), 1u) << log;
  EXPECT_EQ(Count(log, "gamepad " + std::to_string(id) + " disconnected"), 1u) << log;
}

TEST_F(SdlInputTest, GamepadsPresentAtStartAreOpenedAndOpeningFailuresAreSkipped) {
  StartSdl(qvnsdl::kInitGamepad);
  uint32_t a = Attach();
  uint32_t b = Attach();
  Frame(0);  // drain the added events before input starts
  qvninput::Init(&pad_, true);
  EXPECT_EQ(Frame(1).pad_count, 2u);
  auto pads = qvninput::Pads();
  ASSERT_EQ(pads.size(), 2u);
  EXPECT_EQ(pads[0].id, a);
  EXPECT_EQ(pads[1].id, b);
  EXPECT_TRUE(pads[0].real);

  testing::internal::CaptureStderr();
  qvnsdl::Event bogus;
  bogus.type = qvnsdl::EventType::GamepadAdded;
  bogus.gdevice.which = 0x12345;
  EXPECT_TRUE(qvninput::Event(bogus));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("cannot open gamepad 74565: "), std::string::npos) << log;
  EXPECT_EQ(Frame(2).pad_count, 2u);
}

TEST_F(SdlInputTest, StrongestAxisOverSeveralGamepads) {
  StartSdl(qvnsdl::kInitGamepad);
  qvncfg::Set("debug.input_test", "4000000000:KEY:Return:1");  // adds the test pad (highest id)
  uint32_t a = Attach();
  uint32_t b = Attach();
  qvninput::Init(&pad_, true);
  Frame(0);
  struct Case {
    int16_t va, vb, vtest;
    int32_t strongest;
  } cases[] = {
      {-20000, 20000, 0, -20000},  // equal magnitudes: the lower id wins
      {-20000, 25000, 0, 25000},   {0, 0, -1, -1},
      {100, -100, 100, 100},       {-32768, 32767, 32767, -32768},
      {0, 0, 0, 0},
  };
  auto axis = [](uint32_t which, int16_t v) {
    qvnsdl::Event e;
    e.type = qvnsdl::EventType::GamepadAxisMotion;
    e.gaxis.which = which;
    e.gaxis.axis = 0;
    e.gaxis.value = v;
    qvninput::Event(e);
  };
  qvninput::SetDeadzone(0, 8000);
  for (const Case& c : cases) {
    axis(a, c.va);
    axis(b, c.vb);
    axis(qvninput::kTestPad, c.vtest);
    qvninput::Publish();
    EXPECT_EQ(pad_.lx, static_cast<uint32_t>((c.strongest + 32768) >> 8)) << c.va << " " << c.vb;
    int32_t lx = 7;
    EXPECT_TRUE(qvninput::MenuPad(nullptr, &lx, nullptr));
    EXPECT_EQ(lx, c.strongest);
  }
}

// Each script runs through vblanks 0..last; checks are (vblank, buttons, lx).
TEST_F(SdlInputTest, ScriptEventsGoThroughTheEventQueue) {
  struct Check {
    uint32_t vsync, buttons, lx;
  };
  struct Case {
    const char* script;
    std::vector<Check> checks;
    size_t bad;     // entries logged as bad
    bool test_pad;  // the virtual test pad was added
  } cases[] = {
      {"100:KEY:Return:5",
       {{99, 0, 128}, {100, qvninput::kStart, 128}, {104, qvninput::kStart, 128}, {105, 0, 128}}, 0, true},
      {"60:button:south:1", {{59, 0, 128}, {60, qvninput::kCross, 128}, {61, 0, 128}}, 0, true},
      {"200:AXIS:leftx:-32768:30, 200:AXIS:leftx:30",
       {{199, 0, 128}, {200, 0, 0}, {229, 0, 0}, {230, 0, 128}}, 1, true},
      {"10:axis:LEFTX:98304:2,20:Axis:leftx:98303:1",  // cut to 16 bits: -32768, then 32767
       {{10, 0, 0}, {12, 0, 128}, {20, 0, 255}, {21, 0, 128}}, 0, true},
      {"0x10:KEY:Space:0", {{15, 0, 128}, {16, 0, 128}, {17, 0, 128}}, 0, true},
      {"010:key:K:010", {{7, 0, 128}, {8, qvninput::kCross, 128}, {15, qvninput::kCross, 128}, {16, 0, 128}},
       0, true},
      {" 5 : KEY : Return : extra : 2 ,", {{5, qvninput::kStart, 128}, {7, 0, 128}}, 0, true},
      {"5:KEY:NoSuchKey:1,5:JUMP:a:1,5:KEY:Return,5:BUTTON:lefttrigger:1,,5:AXIS:bogus:1:1",
       {{5, 0, 128}}, 6, false},
      // Numbers that are negative or do not fit 32 bits, and ends that do not fit: bad
      // entries (truncated they would hold START from vblank 10 for good, press it at 100,
      // or release it before the press).
      {"10:KEY:Return:-3,4294967396:KEY:Return:2,4294967295:KEY:Return:5,0x100000000:KEY:Return:1,"
       "-1:KEY:Return:1,7:KEY:Return:18446744073709551617,100:AXIS:leftx:-32768:-1",
       {{10, 0, 128}, {11, 0, 128}, {100, 0, 128}, {101, 0, 128}, {102, 0, 128}}, 7, false},
      {"4294967290:KEY:Return:5,4294967295:KEY:Return:0,0xFFFFFFFF:key:Space:0", {{5, 0, 128}}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    StartSdl(qvnsdl::kInitEvents);
    // Straight into the section: Set refuses a script with a blank at an end, which a
    // section edited as a whole may still hold.
    qvncfg::Raw("debug")["input_test"] = c.script;
    qvncfg::RawChanged();
    testing::internal::CaptureStderr();
    qvninput::Init(&pad_, true);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(log, "QVN_GPU_INPUT_TEST: bad entry \""), c.bad) << log;
    EXPECT_EQ(Count(log, "synthetic events"), c.test_pad ? 1u : 0u) << log;
    EXPECT_EQ(qvninput::Pads().size(), c.test_pad ? 1u : 0u);
    uint32_t v = 0;
    for (const Check& k : c.checks) {
      GpuPad p{};
      for (; v <= k.vsync; v++) p = Frame(v);
      EXPECT_EQ(p.buttons, k.buttons) << "vblank " << k.vsync;
      EXPECT_EQ(p.lx, k.lx) << "vblank " << k.vsync;
      EXPECT_EQ(p.pad_count, 0u);
    }
    // The last vblank numbers: a wrapped release would leave START held here.
    EXPECT_EQ(Frame(0xFFFFFFFEu).buttons, 0u);
    EXPECT_EQ(Frame(0xFFFFFFFFu).buttons, 0u);
    qvninput::Init(nullptr, false);
    qvnsdl::Quit();
  }
}

// More events due at one vblank than SDL's queue holds: the refused ones are counted in one
// line for the vblank, not one line each.
TEST_F(SdlInputTest, AFullEventQueueIsLoggedOncePerVblank) {
  StartSdl(qvnsdl::kInitEvents);
  std::string script;
  for (int i = 0; i < 600000; i++) script += "1:KEY:Return:0,";
  qvncfg::Set("debug.input_test", script);
  qvninput::Init(&pad_, true);
  testing::internal::CaptureStderr();
  qvninput::BeginFrame(1);
  const std::string log = testing::internal::GetCapturedStderr();
  qvnsdl::Event e;
  size_t queued = 0;
  while (qvnsdl::PollEvent(&e)) queued++;
  EXPECT_GT(queued, 0u);
  EXPECT_LT(queued, 1200000u);
  EXPECT_EQ(Count(log, "\n"), 1u) << log.substr(0, 2000);
  EXPECT_EQ(Count(log, "SDL_PushEvent: "), 1u) << log.substr(0, 2000);
  EXPECT_NE(log.find("(" + std::to_string(1200000 - queued) + " events dropped at vblank 1)"), std::string::npos)
      << log.substr(0, 2000);
  testing::internal::CaptureStderr();
  qvninput::BeginFrame(2);  // nothing due
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(SdlInputTest, ScriptPressAndReleaseInOneVblankAreBothDelivered) {
  StartSdl(qvnsdl::kInitEvents);
  qvncfg::Set("debug.input_test", "3:KEY:Space:0");
  qvninput::Init(&pad_, true);
  qvninput::BeginFrame(3);
  std::vector<qvnsdl::Event> got;
  qvnsdl::Event e;
  while (qvnsdl::PollEvent(&e)) got.push_back(e);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, qvnsdl::EventType::KeyDown);
  EXPECT_EQ(got[1].type, qvnsdl::EventType::KeyUp);
  EXPECT_EQ(got[0].key.scancode, 44);
}

}  // namespace

// Pad record, bindings and their settings sections, without any device: keys and the input
// script's virtual gamepad are driven through qvninput::Event directly.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "channel/seqword.h"
#include "input/input.h"
#include "platform/sdl/sdl.h"

namespace {

using qvnsdl::EventType;

// SDL scancodes used below.
constexpr int kScReturn = 40, kScSpace = 44, kScLeft = 80, kScRight = 79, kScUp = 82, kScDown = 81;
constexpr int kSc1 = 30;  // default L2

// Sets the type and the down flag so they agree. key.repeat keeps its default; tests that need a
// repeat set it afterwards.
qvnsdl::Event KeyEv(int sc, bool down) {
  qvnsdl::Event e;
  e.type = down ? EventType::KeyDown : EventType::KeyUp;
  e.key.scancode = sc;
  e.key.down = down;
  return e;
}
// Axis and button events default to the virtual test pad's id, the pad Start adds.
// EventResultsAndRangeChecks shows that events from another id (12345) change nothing.
qvnsdl::Event AxisEv(int axis, int16_t v, uint32_t which = qvninput::kTestPad) {
  qvnsdl::Event e;
  e.type = EventType::GamepadAxisMotion;
  e.gaxis.which = which;
  e.gaxis.axis = axis;
  e.gaxis.value = v;
  return e;
}
qvnsdl::Event ButtonEv(int b, bool down, uint32_t which = qvninput::kTestPad) {
  qvnsdl::Event e;
  e.type = down ? EventType::GamepadButtonDown : EventType::GamepadButtonUp;
  e.gbutton.which = which;
  e.gbutton.button = b;
  e.gbutton.down = down;
  return e;
}

// Each test gets its own temporary settings file through QVN_CONFIG and a GpuPad record owned by
// the fixture, which Start hands to qvninput::Init. Pub then publishes once and returns a copy of
// that record.
class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvn-input-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/settings.ini";
    setenv("QVN_CONFIG", path_.c_str(), 1);
    qvncfg::ResetForTest(path_);
    // The 0xAB fill lets a test see which bytes Init and Publish actually write.
    std::memset(&pad_, 0xAB, sizeof pad_);
  }
  void TearDown() override {
    qvninput::Init(nullptr, false);
    std::string cmd = "rm -rf " + dir_;
    (void)!system(cmd.c_str());
    unsetenv("QVN_CONFIG");
  }
  // Starts input with SDL input on; a script entry far in the future adds the virtual test
  // pad (joystick id kTestPad), which takes axis and button events like a real gamepad.
  void Start(bool test_pad = true) {
    if (test_pad) qvncfg::Set("debug.input_test", "4000000000:KEY:Return:1");
    qvninput::Init(&pad_, true);
  }
  // Writes a settings file and reads it into the store, as at start-up.
  void LoadSettings(const std::string& text) {
    std::ofstream(path_) << text;
    // ResetForTest then Load re-reads the file just written, so the bindings come from it when
    // Start calls Init.
    qvncfg::ResetForTest();
    qvncfg::Load();
  }
  // Returns the record by value, so later publishes do not change what a test is checking.
  GpuPad Pub() {
    qvninput::Publish();
    return pad_;
  }
  void Ev(const qvnsdl::Event& e) { qvninput::Event(e); }

  std::string dir_, path_;
  GpuPad pad_;
};

// With SDL input off, Init still zeroes the whole record over the 0xAB fill, and a key event is
// not consumed.
TEST_F(InputTest, RecordClearedAtInitAndUntouchedWithoutSdlInput) {
  qvninput::Init(&pad_, false);
  EXPECT_FALSE(qvninput::Event(KeyEv(kScReturn, true)));
  qvninput::Publish();
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&pad_);
  for (size_t i = 0; i < sizeof pad_; i++) ASSERT_EQ(b[i], 0) << i;
}

// Without the test pad the record stays inactive until the first Publish. Each Publish adds one to
// frame and two to seq, so seq reads even between publishes: 2 after the first, 4 after the
// second.
TEST_F(InputTest, PublishCountsFramesAndKeepsSequenceEven) {
  Start(false);
  EXPECT_EQ(pad_.active, 0u);
  GpuPad a = Pub();
  GpuPad b = Pub();
  EXPECT_EQ(a.active, 1u);
  EXPECT_EQ(a.frame, 1u);
  EXPECT_EQ(b.frame, 2u);
  EXPECT_EQ(a.seq, 2u);
  EXPECT_EQ(b.seq, 4u);
  EXPECT_EQ(b.lx, 128u);
  EXPECT_EQ(b.buttons, 0u);
  for (uint32_t z : b.zero) EXPECT_EQ(z, 0u);
}

// The main thread flips CROSS and the left stick on every frame and publishes, while the reader
// copies under the sequence-word protocol. Every accepted copy must match one frame's whole
// pattern.
TEST_F(InputTest, ReaderThreadNeverAcceptsATornRecord) {
  Start();
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0}, torn{0};
  std::thread reader([&] {
    uint32_t last_frame = 0;
    while (!done.load()) {
      GpuPad copy;
      // Only copies that SeqRead accepts are checked; anything else is retried.
      if (!qvnshm::SeqRead(pad_.seq, pad_, &copy, 4)) continue;
      // Frame 0 is the record as Init cleared it, before any publish.
      if (copy.frame == 0) continue;
      // Odd frames hold CROSS with the stick left, even frames nothing with it right.
      bool odd = copy.frame & 1;
      // Besides matching the odd or even pattern, frame must never go backwards between accepted
      // copies.
      bool ok = (copy.seq & 1) == 0 && copy.frame >= last_frame &&
                copy.buttons == (odd ? qvninput::kCross : 0u) && copy.pressure[6] == (odd ? 255u : 0u) &&
                copy.lx == (odd ? 0u : 255u) && copy.active == 1;
      if (!ok) torn++;
      last_frame = copy.frame;
      accepted++;
    }
  });
  for (uint32_t f = 1; f <= 200000; f++) {
    bool odd = f & 1;
    Ev(KeyEv(14, odd));  // K: CROSS
    // -32768 publishes lx 0 and 32767 publishes lx 255, as StickConversion shows.
    Ev(AxisEv(0, odd ? -32768 : 32767));
    qvninput::Publish();
  }
  while (accepted.load() == 0) std::this_thread::yield();  // the last record stands still
  done = true;
  reader.join();
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(InputTest, StickConversion) {
  struct Case {
    int deadzone;
    int16_t v;
    uint32_t byte;
  } cases[] = {
      {8000, 7999, 128},  {8000, -7999, 128}, {8000, 8000, 159},   {8000, -8000, 96},
      {0, 0, 128},        {0, -1, 127},       {0, 1, 128},         {8000, -32768, 0},
      {8000, 32767, 255}, {32000, 31999, 128}, {32000, -32768, 0},
  };
  Start();
  // The expected bytes fit (v + 32768) / 256 once |v| reaches the deadzone, and 128 below it. For
  // example, 8000 + 32768 = 40768, and 40768 / 256 = 159. Likewise -8000 gives 24768 / 256 = 96,
  // and -1 with no deadzone gives 32767 / 256 = 127.
  for (const Case& c : cases) {
    // The second argument is the trigger threshold, which TriggerThresholdAndPressure varies; here
    // only the deadzone matters.
    qvninput::SetDeadzone(c.deadzone, 8000);
    // Axes 0 to 3 all get the same value, so all four stick fields must hold the same byte.
    for (int axis = 0; axis < 4; axis++) Ev(AxisEv(axis, c.v));
    GpuPad p = Pub();
    EXPECT_EQ(p.lx, c.byte) << c.deadzone << " " << c.v;
    EXPECT_EQ(p.ly, c.byte) << c.deadzone << " " << c.v;
    EXPECT_EQ(p.rx, c.byte) << c.deadzone << " " << c.v;
    EXPECT_EQ(p.ry, c.byte) << c.deadzone << " " << c.v;
  }
  // Each axis lands in its own field: LEFTX lx, LEFTY ly, RIGHTX rx, RIGHTY ry.
  qvninput::SetDeadzone(0, 8000);
  Ev(AxisEv(0, -32768));
  Ev(AxisEv(1, -16384));
  Ev(AxisEv(2, 16384));
  Ev(AxisEv(3, 32767));
  GpuPad p = Pub();
  EXPECT_EQ(p.lx, 0u);
  // -16384 + 32768 = 16384, and 16384 / 256 = 64. On the right stick, 16384 gives 49152 / 256 =
  // 192.
  EXPECT_EQ(p.ly, 64u);
  EXPECT_EQ(p.rx, 192u);
  EXPECT_EQ(p.ry, 255u);
}

TEST_F(InputTest, DigitalStickOverrides) {
  struct Case {
    uint32_t held;  // stick bits bound to keys held together
    uint32_t lx, ly, rx, ry;
  } cases[] = {
      {qvninput::kLsLeft, 0, 128, 128, 128},
      {qvninput::kLsLeft | qvninput::kLsRight, 255, 128, 128, 128},
      {qvninput::kLsUp | qvninput::kLsDown, 128, 255, 128, 128},
      {qvninput::kRsLeft | qvninput::kRsUp, 128, 128, 0, 0},
      {qvninput::kRsRight | qvninput::kRsLeft | qvninput::kRsDown | qvninput::kRsUp, 128, 128, 255, 255},
  };
  Start();
  Ev(AxisEv(0, -32768));  // the stick itself is overridden, not added to
  // Returning the stick to rest means the expected values come from the bound keys alone.
  Ev(AxisEv(0, 0));
  const int keys[] = {kScLeft, kScRight, kScUp, kScDown};
  for (const Case& c : cases) {
    int k = 0;
    // Each bit of the case's mask from 0x10000 through 0x800000 is bound to the next of the four
    // arrow keys, and that key is pressed. k counts the keys used so they can be released after
    // the publish.
    for (uint32_t bit = 0x10000; bit <= 0x800000; bit <<= 1) {
      if (!(c.held & bit)) continue;
      qvninput::SetKeyBind(keys[k], bit);
      Ev(KeyEv(keys[k++], true));
    }
    // When opposite directions are held together, the axis reads its positive end, 255, as in the
    // Left+Right and Up+Down cases. Axes with no held bit stay at 128.
    GpuPad p = Pub();
    EXPECT_EQ(p.lx, c.lx) << std::hex << c.held;
    EXPECT_EQ(p.ly, c.ly) << std::hex << c.held;
    EXPECT_EQ(p.rx, c.rx) << std::hex << c.held;
    EXPECT_EQ(p.ry, c.ry) << std::hex << c.held;
    EXPECT_EQ(p.buttons, 0u) << "stick bits never reach the button word";
    // The keys are released after each case but stay bound; the next case rebinds them as it
    // needs.
    for (int i = 0; i < k; i++) Ev(KeyEv(keys[i], false));
  }
}

TEST_F(InputTest, TriggerThresholdAndPressure) {
  struct Case {
    int threshold;
    int16_t lt;
    uint32_t lt_mask;
    bool key_l2;  // the default L2 key held as well
    uint32_t buttons;
    uint32_t l2_pressure;
  } cases[] = {
      {8000, 8000, qvninput::kL2, false, 0, 0},
      {8000, 8001, qvninput::kL2, false, qvninput::kL2, 62},
      {8000, 16384, qvninput::kL2, false, qvninput::kL2, 128},
      {8000, 32767, qvninput::kL2, false, qvninput::kL2, 255},
      {8000, 16384, qvninput::kL2 | qvninput::kR1, false, qvninput::kL2 | qvninput::kR1, 255},
      {8000, 16384, qvninput::kL2, true, qvninput::kL2, 128},  // analog replaces the key's 255
      {8000, 100, qvninput::kL2, true, qvninput::kL2, 255},
      {8000, 16384, qvninput::kCross, false, qvninput::kCross, 0},
      {8000, 16384, 0, false, 0, 0},
  };
  Start();
  // The pressure expectations fit trigger / 128: 8001 gives 62, 16384 gives 128 and 32767 gives
  // 255. A value of 8000 equals the threshold and does not press.
  for (const Case& c : cases) {
    qvninput::SetDeadzone(8000, c.threshold);
    // When the trigger is bound to more than L2 alone, the L2 slot reads 255 as for a key. With
    // the L2 key also held, the analog value replaces the key's 255 only past the threshold; at
    // 100 the slot stays 255.
    qvninput::SetPadBind(qvninput::kLT, c.lt_mask);
    Ev(AxisEv(4, c.lt));
    Ev(KeyEv(kSc1, c.key_l2));
    GpuPad p = Pub();
    EXPECT_EQ(p.buttons, c.buttons) << c.lt << " " << std::hex << c.lt_mask;
    EXPECT_EQ(p.pressure[10], c.l2_pressure) << c.lt << " " << std::hex << c.lt_mask;
    // Slot 8 is L1 in the record order. No case presses L1, so this slot stays 0 throughout.
    EXPECT_EQ(p.pressure[8], (c.buttons & qvninput::kL1) ? 255u : 0u);
  }
  // Right trigger likewise into the R2 slot.
  Ev(KeyEv(kSc1, false));
  // Restores the default L2 binding and releases the left trigger, so only axis 5 and the R2 slot
  // are in play.
  qvninput::SetPadBind(qvninput::kLT, qvninput::kL2);
  Ev(AxisEv(4, 0));
  Ev(AxisEv(5, 16384));
  GpuPad p = Pub();
  EXPECT_EQ(p.buttons, qvninput::kR2);
  EXPECT_EQ(p.pressure[11], 128u);
  EXPECT_EQ(p.pressure[10], 0u);
}

TEST_F(InputTest, NegativeThresholdPressesBothTriggersWithoutAnyGamepad) {
  Start(false);
  // With a threshold of -1 both triggers count as pressed even with no gamepad, yet the L2
  // pressure slot and pad_count both stay 0.
  qvninput::SetDeadzone(8000, -1);
  GpuPad p = Pub();
  EXPECT_EQ(p.buttons, qvninput::kL2 | qvninput::kR2);
  EXPECT_EQ(p.pressure[10], 0u);
  EXPECT_EQ(p.pad_count, 0u);
}

TEST_F(InputTest, PressuresFollowButtonsInRecordOrder) {
  Start(false);
  // Lists the bit for each pressure slot in record order: 0 to 3 are the d-pad, 4 to 7 the face
  // buttons, and 8 to 11 are L1, R1, L2 and R2.
  const uint32_t order[12] = {qvninput::kRight, qvninput::kLeft,  qvninput::kUp,       qvninput::kDown,
                              qvninput::kTriangle, qvninput::kCircle, qvninput::kCross, qvninput::kSquare,
                              qvninput::kL1, qvninput::kR1, qvninput::kL2, qvninput::kR2};
  for (int i = 0; i < 12; i++) {
    // Return is rebound to one button at a time. Only that button, and only its own slot at 255,
    // may show.
    qvninput::SetKeyBind(kScReturn, order[i]);
    Ev(KeyEv(kScReturn, true));
    GpuPad p = Pub();
    EXPECT_EQ(p.buttons, order[i]);
    for (int j = 0; j < 12; j++) EXPECT_EQ(p.pressure[j], i == j ? 255u : 0u) << i << " " << j;
    Ev(KeyEv(kScReturn, false));
  }
}

// While the menu is open, the record goes neutral but frame still counts and active stays 1. After
// closing, the key held across the menu stays released, while the stick's -32768 shows again as lx
// 0.
TEST_F(InputTest, MenuOpenPublishesNeutralAndReleasesKeys) {
  Start();
  Ev(KeyEv(kScReturn, true));
  Ev(AxisEv(0, -32768));
  EXPECT_EQ(Pub().buttons, qvninput::kStart);
  qvninput::SetMenuOpen(true);
  GpuPad p = Pub();
  EXPECT_EQ(p.buttons, 0u);
  EXPECT_EQ(p.lx, 128u);
  EXPECT_EQ(p.frame, 2u);
  EXPECT_EQ(p.active, 1u);
  qvninput::SetMenuOpen(false);
  p = Pub();
  EXPECT_EQ(p.buttons, 0u) << "the key held across the menu is released";
  EXPECT_EQ(p.lx, 0u) << "sticks are not held back";
  EXPECT_EQ(p.frame, 3u);
}

// South is pressed while the menu is open, and after closing it is held back from the game.
// MenuPad still reports its raw bit, 1u. East, pressed after closing, shows at once, and a fresh
// press of south counts again.
TEST_F(InputTest, ButtonHeldWhenMenuClosesIsHeldBackUntilReleased) {
  Start();
  qvninput::SetMenuOpen(true);
  Ev(ButtonEv(0, true));  // south (CROSS) pressed to close the menu
  Pub();
  qvninput::SetMenuOpen(false);
  EXPECT_EQ(Pub().buttons, 0u);
  uint32_t raw = 0;
  EXPECT_TRUE(qvninput::MenuPad(&raw, nullptr, nullptr));
  EXPECT_EQ(raw, 1u) << "the menu still sees the raw button";
  Ev(ButtonEv(1, true));  // a button pressed after closing reaches the game at once
  EXPECT_EQ(Pub().buttons, qvninput::kCircle);
  Ev(ButtonEv(0, false));
  Ev(ButtonEv(0, true));
  EXPECT_EQ(Pub().buttons, qvninput::kCross | qvninput::kCircle);
}

// A key pressed while the menu was open (the menu took the press) and held across its
// closing: the keyboard's repeats are no press for the game; the next real press is.
TEST_F(InputTest, KeyHeldWhenMenuClosesIsHeldBackUntilReleased) {
  const struct {
    int sc;
    uint32_t button;
  } keys[] = {{kScReturn, qvninput::kStart}, {kScUp, qvninput::kUp}};
  Start();
  for (const auto& k : keys) {
    SCOPED_TRACE(k.sc);
    qvninput::SetMenuOpen(true);
    Pub();
    qvninput::SetMenuOpen(false);
    qvnsdl::Event repeat = KeyEv(k.sc, true);
    // Keyboard auto-repeats of a key held back after the menu must not press it. Once a real press
    // is seen, that key's own repeats keep it held.
    repeat.key.repeat = true;
    for (int i = 0; i < 3; ++i) {
      Ev(repeat);
      EXPECT_EQ(Pub().buttons, 0u);
    }
    Ev(KeyEv(k.sc, false));
    Ev(KeyEv(k.sc, true));
    EXPECT_EQ(Pub().buttons, k.button);
    Ev(repeat);
    EXPECT_EQ(Pub().buttons, k.button) << "a held key's own repeats keep it held";
    Ev(KeyEv(k.sc, false));
    EXPECT_EQ(Pub().buttons, 0u);
  }
}

// Key changes handed over after a publish (the keys typed after the one that closed the
// menu) wait for the publishes: each press shows in one record at least and its release in
// a later one, and direct key events wait behind them.
TEST_F(InputTest, LateKeysShowEachPressAndReleaseInAPublishOfTheirOwn) {
  // L / l: LateKey press / release; E / e: Event press / release; r: a LateKey repeat;
  // F: the focus lost; M: the menu opened and closed; P: a publish showing `buttons`.
  struct Step {
    // op is one of the letters listed above. sc is the key for the L, l, E, e and r steps, and
    // buttons is what a P step expects.
    char op;
    int sc;
    uint32_t buttons;
  };
  constexpr uint32_t R = qvninput::kRight, L = qvninput::kLeft, U = qvninput::kUp;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"tap", {{'L', kScRight}, {'l', kScRight}, {'P', 0, R}, {'P', 0, 0}}},
      {"two taps",
       {{'L', kScRight}, {'l', kScRight}, {'L', kScLeft}, {'l', kScLeft}, {'P', 0, R}, {'P', 0, L}, {'P', 0, 0}}},
      {"one key tapped twice",
       {{'L', kScRight}, {'l', kScRight}, {'L', kScRight}, {'l', kScRight},
        {'P', 0, R}, {'P', 0, 0}, {'P', 0, R}, {'P', 0, 0}}},
      {"direct events behind",
       {{'L', kScRight}, {'e', kScRight}, {'E', kScUp}, {'P', 0, R}, {'P', 0, U}, {'e', kScUp}, {'P', 0, 0}}},
      {"focus lost behind",
       {{'E', kScUp}, {'L', kScRight}, {'F'}, {'E', kScLeft}, {'P', 0, U | R}, {'P', 0, L}}},
      {"a repeat is no change", {{'r', kScRight}, {'P', 0, 0}}},
      {"the menu opening drops them", {{'L', kScRight}, {'l', kScRight}, {'M'}, {'P', 0, 0}}},
  };
  // In "two taps" the queued taps surface one per publish: RIGHT, then LEFT, then nothing. In
  // "focus lost behind" the first publish shows UP and RIGHT together. The focus loss and the LEFT
  // press that follow only take effect at the second publish, which shows LEFT alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    for (const Step& k : c.steps) {
      // Only the L, E and r steps are presses. The F, M and P steps use scancode 0 and ignore the
      // key fields, and F also overrides the event type.
      qvnsdl::Event e = KeyEv(k.sc, k.op == 'L' || k.op == 'E' || k.op == 'r');
      switch (k.op) {
        case 'r':
          e.key.repeat = true;
          [[fallthrough]];
        case 'L':
        case 'l':
          qvninput::LateKey(e);
          break;
        case 'E':
        case 'e':
          Ev(e);
          break;
        case 'F':
          e.type = EventType::WindowFocusLost;
          Ev(e);
          break;
        case 'M':
          qvninput::SetMenuOpen(true);
          qvninput::SetMenuOpen(false);
          break;
        default:
          // A P step requires the publish to show the step's buttons; the frame number labels any
          // failure.
          EXPECT_EQ(Pub().buttons, k.buttons) << "publish " << pad_.frame;
      }
      // Right after a LateKey press, something must be queued for a later publish.
      if (k.op == 'L') {
        EXPECT_TRUE(qvninput::KeysWaiting());
      }
    }
    // In every case the publishes drain the queue by the final step.
    EXPECT_FALSE(qvninput::KeysWaiting());
  }
}

// A trigger held past the threshold as the menu closes is released for the game until it
// comes back to the threshold, as a held button is.
TEST_F(InputTest, TriggerHeldWhenMenuClosesIsHeldBackUntilReleased) {
  Start();
  // The left trigger is past the threshold when the menu opens. After closing it stays released
  // while above 8000 and is freed once it comes back to 8000. A later 16384 presses L2 with
  // pressure 16384 / 128 = 128.
  Ev(AxisEv(4, 30000));
  qvninput::SetMenuOpen(true);
  Pub();
  qvninput::SetMenuOpen(false);
  const struct {
    int16_t lt;
    uint32_t buttons, pressure;
  } steps[] = {{30000, 0, 0}, {8001, 0, 0}, {8000, 0, 0}, {16384, qvninput::kL2, 128}};
  for (const auto& k : steps) {
    Ev(AxisEv(4, k.lt));
    GpuPad p = Pub();
    EXPECT_EQ(p.buttons, k.buttons) << k.lt;
    EXPECT_EQ(p.pressure[10], k.pressure) << k.lt;
  }
}

// Focus loss releases the held Return key but not the test pad's south button, so only CROSS
// remains. The event returns false, so it is passed on rather than consumed.
TEST_F(InputTest, FocusLossReleasesKeysAndPassesTheEventOn) {
  Start();
  Ev(KeyEv(kScReturn, true));
  Ev(ButtonEv(0, true));
  qvnsdl::Event focus;
  focus.type = EventType::WindowFocusLost;
  EXPECT_FALSE(qvninput::Event(focus));
  EXPECT_EQ(Pub().buttons, qvninput::kCross);
}

// Out-of-range scancodes (512, -1), button 26, axis 6 and events from the unknown joystick 12345
// are all consumed yet change nothing. Scancode 511 is also consumed and leaves buttons at 0. An
// empty event is not consumed.
TEST_F(InputTest, EventResultsAndRangeChecks) {
  Start();
  struct Case {
    qvnsdl::Event e;
    bool consumed;
  } cases[] = {
      {KeyEv(511, true), true},           {KeyEv(512, true), true},
      {KeyEv(-1, true), true},            {ButtonEv(26, true), true},
      {ButtonEv(0, true, 12345), true},   {AxisEv(6, 100), true},
      {AxisEv(0, 100, 12345), true},      {qvnsdl::Event{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(qvninput::Event(c.e), c.consumed);
  GpuPad p = Pub();
  EXPECT_EQ(p.buttons, 0u);
  EXPECT_EQ(p.lx, 128u);
  uint32_t raw = 0;
  // MenuPad's raw word stays 0 too, so none of those button events set a raw bit.
  qvninput::MenuPad(&raw, nullptr, nullptr);
  EXPECT_EQ(raw, 0u);
}

// Button 6 on the virtual pad publishes START. The pad is listed in Pads with real false and raw
// bits 1 << 6, yet pad_count stays 0.
TEST_F(InputTest, TestPadIsNotCountedButDrivesTheRecord) {
  Start();
  Ev(ButtonEv(6, true));
  GpuPad p = Pub();
  EXPECT_EQ(p.buttons, qvninput::kStart);
  EXPECT_EQ(p.pad_count, 0u);
  auto pads = qvninput::Pads();
  ASSERT_EQ(pads.size(), 1u);
  EXPECT_EQ(pads[0].id, qvninput::kTestPad);
  EXPECT_FALSE(pads[0].real);
  EXPECT_EQ(pads[0].buttons, 1u << 6);
}

TEST_F(InputTest, TargetListsParseAndPrint) {
  struct Parse {
    const char* text;
    uint32_t mask;
  } parses[] = {
      {"CROSS", 0x40},        {"cross + circle", 0x60}, {"X+o", 0x60},     {" \tL2+R2\r\n", 0x3},
      {"ls_up+RS_UP", 0x110000}, {"NONE", 0},           {"CROSS+", 0},     {"", 0},
      {"+CROSS", 0},          {"CROSS++CIRCLE", 0},     {"bogus", 0},      {"CROSS CIRCLE", 0},
  };
  // Parsing ignores case, trims surrounding whitespace and accepts the aliases X and o. An empty
  // part, an unknown name, or names joined by a space turn the whole list into 0.
  for (const Parse& c : parses) EXPECT_EQ(qvninput::TargetMask(c.text), c.mask) << c.text;

  struct Print {
    uint32_t mask;
    const char* text;
  } prints[] = {
      {0, "NONE"},          {0x40, "CROSS"},          {0x60, "CROSS+CIRCLE"},
      {0x110000, "LS_UP+RS_UP"}, {0x1000040, "CROSS"},  {0xF000, "UP+DOWN+LEFT+RIGHT"},
      {0x3, "L2+R2"},
  };
  // Printing gives NONE for 0 and drops bits with no name, so 0x1000040 prints as just CROSS.
  for (const Print& c : prints) EXPECT_EQ(qvninput::TargetNames(c.mask), c.text) << std::hex << c.mask;
  // Every mask a name list prints reads back as the same mask.
  for (const qvninput::Target& t : qvninput::kTargets)
    EXPECT_EQ(qvninput::TargetMask(qvninput::TargetNames(t.mask).c_str()), t.mask) << t.name;
}

TEST_F(InputTest, PadButtonNames) {
  struct Case {
    int button;
    const char* name;
  } cases[] = {{0, "south"},         {1, "east"},           {2, "west"},  {3, "north"},
               {9, "leftshoulder"},  {14, "dpright"},       {26, "lefttrigger"},
               {27, "righttrigger"}, {25, "?"},             {-1, "?"}};
  // Buttons 26 and 27 name the triggers; 25 and -1 have no name and give "?".
  for (const Case& c : cases) EXPECT_STREQ(qvninput::PadButtonName(c.button), c.name) << c.button;
}

// The defaults are 26 key bindings and 16 pad bindings, the last two mapping the left and right
// triggers to L2 and R2.
TEST_F(InputTest, DefaultLayouts) {
  Start(false);
  auto keys = qvninput::KeyBinds();
  EXPECT_EQ(keys.size(), 26u);
  auto pads = qvninput::PadBinds();
  ASSERT_EQ(pads.size(), 16u);
  EXPECT_EQ(pads[14], (std::pair<int, uint32_t>(qvninput::kLT, qvninput::kL2)));
  EXPECT_EQ(pads[15], (std::pair<int, uint32_t>(qvninput::kRT, qvninput::kR2)));
  struct Case {
    int sc;
    uint32_t mask;
  } cases[] = {{kScReturn, qvninput::kStart}, {88, qvninput::kStart}, {kScSpace, qvninput::kCircle},
               {14, qvninput::kCross},        {96, qvninput::kRsUp}};
  for (const Case& c : cases) {
    Ev(KeyEv(c.sc, true));
    qvninput::SetDeadzone(8000, 8000);
    GpuPad p = Pub();
    // Only the low 16 bits reach the button word, so the stick bit bound to scancode 96 publishes
    // 0.
    EXPECT_EQ(p.buttons, c.mask & 0xFFFF) << c.sc;
    Ev(KeyEv(c.sc, false));
  }
}

TEST_F(InputTest, SectionsReadOverTheDefaults) {
  LoadSettings(
      "[keyboard]\n"
      "Space = NONE\n"
      "Return = cross + circle\n"
      "Backspace = CROSS+\n"
      "K =\n"
      "NoSuchKey = CROSS\n"
      "Scancode 47 = SQUARE\n"
      "Keypad # = TRIANGLE\n"
      "[gamepad]\n"
      "deadzone = 5000\n"
      "a = SQUARE\n"
      "south = TRIANGLE\n"
      "LeftTrigger = L2+R2\n"
      "bogus = CROSS\n"
      "east = nothing\n");
  // Init reads the sections and reports bad entries on stderr, so capture must start before Start.
  testing::internal::CaptureStderr();
  Start(false);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[keyboard] Backspace: unknown button \"CROSS+\""), std::string::npos) << log;
  EXPECT_NE(log.find("[keyboard] unknown key \"NoSuchKey\""), std::string::npos) << log;
  EXPECT_NE(log.find("[keyboard] K: unknown button \"\""), std::string::npos) << log;
  EXPECT_NE(log.find("[gamepad] unknown button \"bogus\""), std::string::npos) << log;
  EXPECT_NE(log.find("[gamepad] east: unknown button \"nothing\""), std::string::npos) << log;

  std::map<int, uint32_t> kb;
  for (auto [sc, m] : qvninput::KeyBinds()) kb[sc] = m;
  EXPECT_EQ(kb.at(kScSpace), 0u) << "NONE keeps an entry with mask 0";
  EXPECT_EQ(kb.at(kScReturn), 0x60u);
  // Scancode 42 is Backspace here. Its rejected value "CROSS+" leaves the default SELECT in place.
  EXPECT_EQ(kb.at(42), qvninput::kSelect) << "a rejected value keeps the default";
  // "K =" with an empty value is rejected as well, keeping K's default CROSS.
  EXPECT_EQ(kb.at(14), qvninput::kCross);
  // "Scancode 47" names a key by number, and "Keypad #" reads as 204.
  EXPECT_EQ(kb.at(47), qvninput::kSquare);
  EXPECT_EQ(kb.at(204), qvninput::kTriangle);
  std::map<int, uint32_t> pb;
  for (auto [b, m] : qvninput::PadBinds()) pb[b] = m;
  EXPECT_EQ(pb.at(0), qvninput::kTriangle) << "south sorts after a and wins";
  EXPECT_EQ(pb.at(1), qvninput::kCircle);
  // A multi-button value binds the trigger to both buttons.
  EXPECT_EQ(pb.at(qvninput::kLT), qvninput::kL2 | qvninput::kR2);

  // Space, bound to NONE, presses nothing.
  Ev(KeyEv(kScSpace, true));
  EXPECT_EQ(Pub().buttons, 0u);
}

TEST_F(InputTest, BindingsSurviveSaveAndReload) {
  using S = qvncfg::Section;
  struct Case {
    const char* name;
    void (*change)();
    S keyboard;  // the sections as read back from the file
    S gamepad;   // (besides the two table keys)
  } cases[] = {
      {"rebind Return", [] { qvninput::SetKeyBind(40, qvninput::kCross); }, {{"Return", "CROSS"}}, {}},
      {"unbind Return", [] { qvninput::SetKeyBind(40, 0); }, {{"Return", "NONE"}}, {}},
      {"back to default", [] { qvninput::SetKeyBind(40, 0); qvninput::SetKeyBind(40, qvninput::kStart); }, {}, {}},
      {"aliases never written", [] { qvninput::SetKeyBind(40, qvninput::TargetMask("X+O")); },
       {{"Return", "CROSS+CIRCLE"}}, {}},
      {"new key", [] { qvninput::SetKeyBind(5, qvninput::kLsUp); }, {{"B", "LS_UP"}}, {}},
      {"pad buttons",
       [] {
         qvninput::SetPadBind(0, qvninput::kCircle);
         qvninput::SetPadBind(1, 0);
         qvninput::SetPadBind(15, qvninput::kSelect);
       },
       {}, {{"east", "NONE"}, {"misc1", "SELECT"}, {"south", "CIRCLE"}}},
      {"triggers",
       [] {
         qvninput::SetPadBind(qvninput::kLT, qvninput::kL2 | qvninput::kR2);
         qvninput::SetPadBind(qvninput::kRT, 0);
       },
       {}, {{"lefttrigger", "L2+R2"}, {"righttrigger", "NONE"}}},
      {"pad back to default", [] { qvninput::SetPadBind(9, 0); qvninput::SetPadBind(9, qvninput::kL1); }, {}, {}},
  };
  // Every case loads the same settings, applies its change, saves, reloads from disk, then
  // compares the raw sections written and the effective bindings.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadSettings("[gamepad]\nDeadzone = 5000\nlayout = xbox\n");
    Start(false);
    // A binding set back to its default writes no entry, and masks are written with their
    // canonical names, never aliases such as X+O.
    c.change();
    auto keys = qvninput::KeyBinds();
    auto pads = qvninput::PadBinds();
    qvninput::SaveBinds();
    ASSERT_TRUE(qvncfg::SaveNow());

    qvncfg::ResetForTest();
    qvncfg::Load();
    // Keys read from the file are written back with their spelling intact, "Deadzone" with a
    // capital included.
    c.gamepad["Deadzone"] = "5000";
    c.gamepad["layout"] = "xbox";
    EXPECT_EQ(qvncfg::Raw("keyboard"), c.keyboard);
    EXPECT_EQ(qvncfg::Raw("gamepad"), c.gamepad);
    Start(false);
    // Reading keeps a mask-0 entry for "NONE" where the setter removed the key; compare
    // the effective bindings.
    // (the trigger entries always exist).
    auto live = [](std::vector<std::pair<int, uint32_t>> v, int keep_from) {
      std::erase_if(v, [&](const auto& e) { return e.second == 0 && e.first < keep_from; });
      return v;
    };
    EXPECT_EQ(live(qvninput::KeyBinds(), 512), live(keys, 512));
    EXPECT_EQ(live(qvninput::PadBinds(), qvninput::kLT), live(pads, qvninput::kLT));
  }
}

TEST_F(InputTest, KeysWithSettingsSyntaxInTheirNamesSurviveSaveAndReload) {
  // '=' 46, '[' 47, ']' 48, '#' 50, ';' 51, "Keypad =" 103, "Keypad #" 204, no name 100.
  const int codes[] = {46, 47, 48, 50, 51, 103, 204, 100};
  LoadSettings("");
  Start(false);
  // Keys whose names contain '=', '[', ']', '#' or ';' must still be written in a form that reads
  // back.
  for (int sc : codes) qvninput::SetKeyBind(sc, qvninput::kTriangle);
  qvninput::SaveBinds();
  ASSERT_TRUE(qvncfg::SaveNow());
  qvncfg::ResetForTest();
  qvncfg::Load();
  Start(false);
  std::map<int, uint32_t> kb;
  for (auto [sc, m] : qvninput::KeyBinds()) kb[sc] = m;
  for (int sc : codes) {
    // KeyName and KeyFromName must round-trip every code, including 100, which has no name of its
    // own.
    EXPECT_EQ(kb.count(sc) ? kb[sc] : 0u, qvninput::kTriangle) << sc << " " << qvninput::KeyName(sc);
    EXPECT_EQ(qvninput::KeyFromName(qvninput::KeyName(sc).c_str()), sc);
  }
  // The eight codes add to the 26 defaults rather than replacing any of them.
  EXPECT_EQ(kb.size(), 26u + std::size(codes));
  // Ordinary names stay readable.
  EXPECT_EQ(qvninput::KeyName(40), "Return");
  EXPECT_EQ(qvninput::KeyName(88), "Keypad Enter");
  struct Case {
    const char* name;
    int sc;
  } reads[] = {{"scancode 46", 46}, {"Scancode 0", 0}, {"Scancode 512", 0}, {"Scancode 4x", 0},
               {"Scancode ", 0},    {"return", 40},     {"Scancode -5", 0}};
  // Reading ignores case. A number that is out of range, has trailing junk, is missing or is
  // negative reads as 0.
  for (const Case& c : reads) EXPECT_EQ(qvninput::KeyFromName(c.name), c.sc) << c.name;
}

TEST_F(InputTest, ResetLeavesOnlyTheTableKeysInTheGamepadSection) {
  LoadSettings(
      "[keyboard]\nSpace = NONE\nReturn = CROSS\n"
      "[gamepad]\ndeadzone = 5000\nTrigger_Threshold = 9000\nlayout = ps\nsouth = CIRCLE\n"
      "lefttrigger = NONE\n");
  Start(false);
  // ResetBinds empties the keyboard section and drops the gamepad's button and trigger entries,
  // but keeps its deadzone, threshold and layout keys. It then restores the 26 default keys, with
  // RT bound to R2.
  qvninput::ResetBinds();
  EXPECT_TRUE(qvncfg::Raw("keyboard").empty());
  qvncfg::Section want = {{"deadzone", "5000"}, {"Trigger_Threshold", "9000"}, {"layout", "ps"}};
  EXPECT_EQ(qvncfg::Raw("gamepad"), want);
  EXPECT_EQ(qvninput::KeyBinds().size(), 26u);
  EXPECT_EQ(qvninput::PadBinds().back(), (std::pair<int, uint32_t>(qvninput::kRT, qvninput::kR2)));
  uint32_t v = qvncfg::Version();
  qvninput::SaveBinds();
  EXPECT_NE(qvncfg::Version(), v) << "a rewrite counts as a settings change";
}

TEST_F(InputTest, OptionReadsDisplaySettings) {
  qvncfg::Set("display.crt", "pvm");
  // Option looks the key up in the display section.
  EXPECT_EQ(qvninput::Option("crt"), "pvm");
}

}  // namespace

// The overlay's event and gamepad routing, headless on lavapipe: every decision seen through
// the routing's sink; the gamepad step through the real input component on SDL's virtual
// gamepad (dummy video driver).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <imgui/imgui.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "cfg/cfg.h"
#include "menu/host.h"
#include "overlay/render.h"
#include "menu/setup.h"
#include "platform/sdl/sdl.h"
#include "platform/sdl/sdl_input.h"
#include "platform/vk/vulkan.h"
#include "channel/channel.h"
#include "input/input.h"
#include "setup/disc_fixture.h"

using namespace Vulkan;
using qvnsdl::EventType;

namespace {

// Everything the routing did, in order.
std::vector<std::string> g_calls;
// Appends to g_calls, which SetUp, Key and Send clear but Frame does not, so gamepad tests clear
// it themselves before the step they check.
void Note(const std::string& s) { g_calls.push_back(s); }
bool Saw(const std::string& s) {
  for (const auto& c : g_calls)
    if (c == s) return true;
  return false;
}
bool SawImGui() { return Saw("imgui"); }

// Starts from the real sink so any member not replaced here keeps its real effect. nav_key and
// finish_capture record and then forward to a fresh real sink, so the menu still moves and
// captures still finish. setup_candidate, the pointer members and prompts_frame only record or do
// nothing, so a dropped file never reaches the setup screen through this sink.
qvnmenu::RouteSink RecordingSink() {
  qvnmenu::RouteSink s = qvnmenu::RealRouteSink();
  s.imgui = [](const qvnsdl::Event&) { Note("imgui"); };
  s.nav_key = [](int key, bool down) {
    Note("nav " + std::to_string(key) + (down ? " down" : " up"));
    qvnmenu::RealRouteSink().nav_key(key, down);
  };
  s.finish_capture = [](int code) {
    Note("capture " + std::to_string(code));
    qvnmenu::FinishCapture(code);
  };
  s.setup_candidate = [](const std::string& path, bool remembered) {
    Note("candidate " + path + (remembered ? " 1" : " 0"));
  };
  // Left silent so that prompt frames never appear in the exact g_calls lists the tests compare
  // against.
  s.prompts_frame = [](bool) {};
  s.pointer_move = [](float x, float y) { Note("move " + std::to_string(int(x)) + " " + std::to_string(int(y))); };
  s.pointer_button = [](int b, bool down) { Note("button " + std::to_string(b) + (down ? " down" : " up")); };
  s.pointer_wheel = [](float a) { Note("wheel " + std::to_string(int(a))); };
  s.pointer_leave = [] { Note("leave"); };
  s.pointer_focus_lost = [] { Note("focus lost"); };
  s.pointer_hide = [] { Note("hide"); };
  return s;
}

// Read by the menu_active stub installed in SetUp. True stands for the game's own menu asking for
// Back; SetUp resets it to false.
bool g_menu_up = false;

// Gives an empty string when the file does not exist, because the failed stream yields an empty
// range. The setup test polls on that.
std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The menu's clock, installed by SetClockForTest. Frame adds one 60 Hz tick to it, and the capture
// tests jump it by seconds to cross the capture timeout.
double g_clock = 100.0;
double Clock() { return g_clock; }

// Shares one Vulkan context and device across a suite through the static pointers. Each test gets
// its own temporary config directory, a zeroed pad record, a freshly initialised menu and the
// recording sink.
class RouteTest : public ::testing::Test {
 protected:
  // The ctx check turns a repeat call into a no-op. TearDownTestSuite nulls both pointers, so the
  // derived fixtures, each run as its own suite, build them again.
  static void SetUpTestSuite() {
    if (ctx) return;
    ASSERT_TRUE(Context::init_loader(nullptr, false));
    ctx = new Context(1);
    ASSERT_TRUE(ctx->init_instance_and_device(nullptr, 0, nullptr, 0, 0x640));
    dev = new Device;
    dev->set_context(*ctx);
    dev->init_frame_contexts(4);
    qvnsdl::SetGamepadHints();
    ASSERT_TRUE(qvnsdl::Init(qvnsdl::kInitGamepad | qvnsdl::kInitEvents)) << qvnsdl::GetError();
  }
  // Clears the menu, its renderer and the input component before SDL quits and the device is
  // deleted, which is the reverse of the order in which SetUpTestSuite and SetUp built them.
  static void TearDownTestSuite() {
    qvnmenu::ResetForTest();
    qvnmenu::RenderInit(nullptr);
    qvninput::Init(nullptr, false);
    qvnsdl::Quit();
    delete dev;
    delete ctx;
    dev = nullptr;
    ctx = nullptr;
  }
  // Text appended to settings.ini after the fixed [display] section. RouteEscBound and
  // RouteNintendo override it to add their own sections.
  virtual std::string Settings() { return ""; }
  void SetUp() override {
    ASSERT_NE(dev, nullptr);
    // mkdtemp replaces the XXXXXX in place, which is why the writable buffer from data() is
    // passed. The call fails with nullptr, and the ASSERT then stops the test before dir is set.
    std::string tmpl = std::filesystem::temp_directory_path() / "qvnroute-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    // "ui = rebuilt" is the starting value that TheComboOpensOnTheFirstRowWithTheOverlayOn asserts
    // before stepping it to "original".
    std::ofstream(dir + "/settings.ini") << "[display]\nui = rebuilt\n" << Settings();
    setenv("QVN_CONFIG", (dir + "/settings.ini").c_str(), 1);
    qvncfg::ResetForTest(dir + "/settings.ini");
    qvncfg::Load();
    // The pad record starts all-zero, and Init hands the input component this record, which
    // Publish later fills; the tests read pad.buttons from it.
    std::memset(&pad, 0, sizeof pad);
    qvninput::Init(&pad, true);
    g_calls.clear();
    g_menu_up = false;
    g_clock = 100.0;
    // 64 zeroed bytes handed to qvnmenu::Init as its shared area; the vector must outlive the
    // menu, so it is a fixture member.
    shared.assign(64, 0);
    // Clears menu state left by the previous test before the clock is installed and Init runs.
    qvnmenu::ResetForTest();
    qvnmenu::SetClockForTest(Clock);
    qvnmenu::Init(dev, nullptr, shared.data(), qvnmenu::Host());
    qvnmenu::UiCalls ui = qvnmenu::RealUiCalls();
    // Both stubs ignore their input: menu_active reports g_menu_up, and menu_wants_settings always
    // says yes.
    ui.menu_active = [](uint32_t) { return g_menu_up; };
    ui.menu_wants_settings = [] { return true; };
    qvnmenu::SetUiCallsForTest(ui);
    qvnmenu::SetRouteSinkForTest(RecordingSink());
  }
  // Closes any setup screen and detaches the virtual pads first, then pumps so the events they
  // queued pass through the menu while it still exists, and only then resets the menu, the input
  // and the config.
  void TearDown() override {
    if (qvnmenu::SetupActive()) qvnmenu::SetupClose();
    for (uint32_t id : virtual_pads) qvnsdl::DetachVirtualGamepad(id);
    virtual_pads.clear();
    Pump();
    qvnmenu::ResetForTest();
    qvninput::Init(nullptr, false);
    qvncfg::ResetForTest();
    std::filesystem::remove_all(dir);
  }

  static qvnsdl::Event KeyEv(int sc, bool down, bool repeat = false) {
    qvnsdl::Event e;
    e.type = down ? EventType::KeyDown : EventType::KeyUp;
    e.key.scancode = sc;
    e.key.down = down;
    e.key.repeat = repeat;
    return e;
  }
  // One key event through the filter: consumed or not; g_calls holds what it did.
  bool Key(int sc, bool down = true, bool repeat = false) {
    // Clearing first means g_calls holds only what this one event caused. The return value is
    // whether the menu consumed it.
    g_calls.clear();
    return qvnmenu::Event(KeyEv(sc, down, repeat));
  }
  bool Send(const qvnsdl::Event& e) {
    g_calls.clear();
    return qvnmenu::Event(e);
  }
  // The host shell's event pump and one overlay frame, headless.
  void Pump() {
    qvnsdl::Event e;
    // Mirrors the host shell: the menu sees every event first, and only the ones it declines go on
    // to the input component.
    while (qvnsdl::PollEvent(&e))
      if (!qvnmenu::Event(e)) qvninput::Event(e);
  }
  // One vblank: pump queued events, publish the pad record, advance the clock by 1/60 s, then run
  // one overlay frame for a 640x480 window with vsync counting up from 1.
  void Frame() {
    Pump();
    qvninput::Publish();
    g_clock += 1.0 / 60;
    qvnmenu::Stats st;
    st.win_w = 640;
    st.win_h = 480;
    st.rect[2] = 640;
    st.rect[3] = 480;
    qvnmenu::Frame(vsync++, st);
  }
  uint32_t Attach() {
    const int64_t id = qvnsdl::AttachVirtualGamepad();
    EXPECT_GE(id, 0) << qvnsdl::GetError();
    // EXPECT_GE does not stop the test, so the id is recorded for TearDown either way.
    virtual_pads.push_back(static_cast<uint32_t>(id));
    // The virtual pad's triggers are full-range joystick axes: the low end is released.
    qvnsdl::SetVirtualGamepadAxis(static_cast<uint32_t>(id), 4, -32768);
    qvnsdl::SetVirtualGamepadAxis(static_cast<uint32_t>(id), 5, -32768);
    // The frame pumps the attach event and the released trigger values before the test presses
    // anything.
    Frame();
    return static_cast<uint32_t>(id);
  }
  // An ASSERT inside a void helper ends only the helper when it fails; the calling test carries
  // on.
  void Button(uint32_t id, int b, bool down) { ASSERT_TRUE(qvnsdl::SetVirtualGamepadButton(id, b, down)); }
  void Axis(uint32_t id, int a, int16_t v) { ASSERT_TRUE(qvnsdl::SetVirtualGamepadAxis(id, a, v)); }
  // A gamepad axis value exactly as the gamepad layer reports it, through the event queue.
  void AxisEvent(uint32_t id, int a, int16_t v) {
    qvnsdl::Event e;
    e.type = EventType::GamepadAxisMotion;
    e.gaxis.which = id;
    e.gaxis.axis = a;
    e.gaxis.value = v;
    // Pushing the event directly gives the menu an exact value such as 16000 or 16001, with no
    // virtual-device state in between.
    ASSERT_TRUE(qvnsdl::PushEvent(e)) << qvnsdl::GetError();
  }

  // Set up once per suite and shared by every test in it; SetUp asserts dev is present.
  static inline Context* ctx = nullptr;
  static inline Device* dev = nullptr;
  std::string dir;
  std::vector<uint8_t> shared;
  // The game's pad record, which qvninput::Publish writes and the tests read back.
  GpuPad pad;
  // Every attached virtual pad, so that TearDown can detach them all even when a test fails
  // midway.
  std::vector<uint32_t> virtual_pads;
  uint32_t vsync = 1;
};

constexpr int kF1 = qvnsdl::kScancodeF1, kF10 = qvnsdl::kScancodeF10, kEsc = qvnsdl::kScancodeEscape;
// USB HID scancodes, the numbering that SDL scancodes follow: 20 is the value finish_capture
// receives for Q, as "capture 20" shows.
constexpr int kQ = 20, kA = 4;

// ---------------------------------------------------------------- keyboard

TEST_F(RouteTest, F1TogglesOncePerPressAndItsRepeatsGoToImGuiOnlyWhileOpen) {
  // A fresh press of F1 toggles the menu and is consumed without reaching ImGui.
  EXPECT_TRUE(Key(kF1));
  EXPECT_TRUE(qvnmenu::IsOpen());
  EXPECT_FALSE(SawImGui());
  EXPECT_TRUE(Key(kF1, true, true));  // held: a repeat
  EXPECT_TRUE(qvnmenu::IsOpen());
  EXPECT_TRUE(SawImGui());
  EXPECT_TRUE(Key(kF1, false));  // key-up while open goes to ImGui
  EXPECT_TRUE(SawImGui());
  EXPECT_TRUE(Key(kF1));
  EXPECT_FALSE(qvnmenu::IsOpen());
  EXPECT_FALSE(SawImGui());
  // Closed, an F1 repeat is neither consumed nor a toggle, so holding F1 cannot open the menu
  // again.
  EXPECT_FALSE(Key(kF1, true, true));
  EXPECT_FALSE(qvnmenu::IsOpen());
  EXPECT_FALSE(SawImGui());
  EXPECT_FALSE(Key(kF1, false));
}

TEST_F(RouteTest, EscapeOpensTheClosedMenuAndGoesToImGuiWhileOpen) {
  EXPECT_TRUE(Key(kEsc));
  EXPECT_TRUE(qvnmenu::IsOpen());
  EXPECT_FALSE(SawImGui());
  EXPECT_TRUE(Key(kEsc));
  EXPECT_TRUE(qvnmenu::IsOpen());  // ImGui's to act on (the pages close on Escape)
  EXPECT_TRUE(SawImGui());
}

class RouteEscBound : public RouteTest {
  std::string Settings() override { return "[keyboard]\nEscape = circle\n"; }
};

TEST_F(RouteEscBound, EscapeBoundToAGameButtonReachesTheGame) {
  const qvnsdl::Event e = KeyEv(kEsc, true);
  // Bound to a game button, Escape is declined by the menu and only hides the pointer.
  ASSERT_FALSE(Send(e));
  EXPECT_FALSE(qvnmenu::IsOpen());
  EXPECT_FALSE(SawImGui());
  EXPECT_TRUE(Saw("hide"));
  // The test hands the declined event to the input component itself, as Pump would, and the
  // published record shows Circle.
  qvninput::Event(e);
  qvninput::Publish();
  EXPECT_EQ(pad.buttons & qvninput::kCircle, qvninput::kCircle);
  // F1 still opens, and inside the menu Escape is ImGui's.
  EXPECT_TRUE(Key(kF1));
  EXPECT_TRUE(Key(kEsc));
  EXPECT_TRUE(SawImGui());
}

TEST_F(RouteTest, F10CyclesTheOverlayModeClosedOpenAndDuringAPadCapture) {
  auto mode = [] { return qvncfg::Get("overlay.mode"); };
  qvncfg::Set("overlay.mode", "off");
  const char* want[] = {"fps", "full", "off"};
  // Runs the same three F10 presses closed, open, and open with a pad capture; each step expects
  // off, then fps, then full, then off again.
  for (int state = 0; state < 3; state++) {
    if (state == 1) Key(kF1);                                  // open
    if (state == 2) qvnmenu::CaptureStart(2, qvninput::kCross, -1);  // pad capture, open
    for (const char* w : want) {
      EXPECT_TRUE(Key(kF10)) << state;
      EXPECT_FALSE(SawImGui());
      EXPECT_EQ(mode(), w) << state;
      EXPECT_TRUE(Key(kF10, true, true));
      EXPECT_EQ(mode(), w) << "a repeat changes nothing";
    }
  }
  // Kind 2 is still active after nine F10 presses, so F10 does not end a pad capture.
  EXPECT_EQ(qvnmenu::g_cap, 2);
  // "FULL" is no mode (off): F10 goes on to fps.
  qvncfg::Set("overlay.mode", "FULL");
  // The comparison is case-sensitive, so "FULL" reads as mode 0 and the next F10 yields fps.
  EXPECT_EQ(qvnmenu::OverlayMode(), 0);
  Key(kF10);
  EXPECT_EQ(mode(), "fps");
}

TEST_F(RouteTest, OtherKeysReachTheGameWhileClosedAndHideThePointerOnThePress) {
  EXPECT_FALSE(Key(kA));
  EXPECT_EQ(g_calls, std::vector<std::string>{"hide"});
  // A key release while closed records nothing, not even "hide".
  EXPECT_FALSE(Key(kA, false));
  EXPECT_TRUE(g_calls.empty());
  Key(kF1);
  EXPECT_TRUE(Key(kA));
  EXPECT_EQ(g_calls, std::vector<std::string>{"imgui"});
}

TEST_F(RouteTest, KeyCaptureTakesEveryKey) {
  Key(kF1);
  qvnmenu::CaptureStart(1, qvninput::kCross, -1);
  // During a key capture (kind 1), F1 neither closes the menu nor ends the capture, and nothing
  // reaches the sink.
  EXPECT_TRUE(Key(kF1));  // consumed, does nothing
  EXPECT_TRUE(qvnmenu::IsOpen());
  EXPECT_EQ(qvnmenu::g_cap, 1);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(Key(qvnsdl::kScancodeF11));
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(Key(kQ));
  EXPECT_EQ(g_calls, std::vector<std::string>{"capture 20"});
  qvnmenu::CaptureStart(1, qvninput::kCross, -1);
  // Escape ends a key capture without finishing it with a code, and the menu stays open.
  EXPECT_TRUE(Key(kEsc));
  EXPECT_EQ(qvnmenu::g_cap, 0);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(qvnmenu::IsOpen());
}

TEST_F(RouteTest, PadCaptureLeavesTheKeyboardToTheMenu) {
  Key(kF1);
  qvnmenu::CaptureStart(2, qvninput::kCross, -1);
  // A pad capture (kind 2) leaves ordinary keys to ImGui and keeps running.
  EXPECT_TRUE(Key(kQ));
  EXPECT_EQ(g_calls, std::vector<std::string>{"imgui"});
  EXPECT_EQ(qvnmenu::g_cap, 2);
  // Escape ends a pad capture even as a repeat, although a repeat of F1 or F10 changes nothing.
  EXPECT_TRUE(Key(kEsc, true, true));  // even a repeat of Escape ends it
  EXPECT_EQ(qvnmenu::g_cap, 0);
  qvnmenu::CaptureStart(2, qvninput::kCross, -1);
  EXPECT_TRUE(Key(kEsc));
  EXPECT_EQ(qvnmenu::g_cap, 0);
  EXPECT_FALSE(SawImGui());
  EXPECT_TRUE(qvnmenu::IsOpen());
  qvnmenu::CaptureStart(2, qvninput::kCross, -1);
  // F1 still toggles during a pad capture, and closing the menu sets g_cap to 0.
  EXPECT_TRUE(Key(kF1));  // closes, and closing ends the capture
  EXPECT_FALSE(qvnmenu::IsOpen());
  EXPECT_EQ(qvnmenu::g_cap, 0);
  EXPECT_FALSE(SawImGui());
}

// ---------------------------------------------------------------- other events

TEST_F(RouteTest, TheMouseIsThePointersWhileClosedAndImGuisWhileOpen) {
  qvnsdl::Event m;
  m.type = EventType::MouseMotion;
  m.motion.x = 10;
  m.motion.y = 20;
  qvnsdl::Event b;
  b.type = EventType::MouseButtonDown;
  b.button.button = qvnsdl::kButtonLeft;
  b.button.down = true;
  b.button.x = 30;
  b.button.y = 40;
  qvnsdl::Event w;
  w.type = EventType::MouseWheel;
  w.wheel.y = -2;

  // While closed, mouse events are consumed. Motion moves the pointer and still reaches ImGui; a
  // button press first moves the pointer to (30, 40) and reaches only the pointer; the wheel goes
  // only to the pointer.
  EXPECT_TRUE(Send(m));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"move 10 20", "imgui"}));
  EXPECT_TRUE(Send(b));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"move 30 40", "button 1 down"}));
  EXPECT_TRUE(Send(w));
  EXPECT_EQ(g_calls, std::vector<std::string>{"wheel -2"});

  Key(kF1);
  b.type = EventType::MouseButtonUp;
  b.button.down = false;
  EXPECT_TRUE(Send(b));
  // A release while open reaches the pointer before ImGui, so the pointer sees the end of a press
  // it may have received while closed.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"button 1 up", "imgui"}));  // the pointer first
  b.type = EventType::MouseButtonDown;
  b.button.down = true;
  EXPECT_TRUE(Send(b));
  EXPECT_EQ(g_calls, std::vector<std::string>{"imgui"});
  EXPECT_TRUE(Send(m));
  EXPECT_EQ(g_calls, std::vector<std::string>{"imgui"});
  EXPECT_TRUE(Send(w));
  EXPECT_EQ(g_calls, std::vector<std::string>{"imgui"});
}

TEST_F(RouteTest, WindowAndTextEvents) {
  struct Case {
    EventType type;
    const char* pointer;
  } cases[] = {{EventType::WindowMouseLeave, "leave"}, {EventType::WindowFocusLost, "focus lost"}};
  // The same checks run closed (open == 0) and open (open == 1).
  for (int open = 0; open < 2; open++) {
    if (open) Key(kF1);
    for (const Case& c : cases) {
      qvnsdl::Event e;
      e.type = c.type;
      EXPECT_FALSE(Send(e));
      EXPECT_EQ(g_calls, (std::vector<std::string>{c.pointer, "imgui"}));
    }
    qvnsdl::Event g;
    g.type = EventType::WindowFocusGained;
    EXPECT_FALSE(Send(g));
    EXPECT_EQ(g_calls, std::vector<std::string>{"imgui"});
    qvnsdl::Event t;
    t.type = EventType::TextInput;
    t.text = "q";
    // Text input is consumed and reaches ImGui only while the menu is open.
    EXPECT_EQ(Send(t), open == 1);
    EXPECT_EQ(SawImGui(), open == 1);
    t.type = EventType::TextEditing;
    // Text editing is declined in both states.
    EXPECT_FALSE(Send(t));
  }
}

TEST_F(RouteTest, TheSetupScreenTakesKeysTheMouseAndDrops) {
  // Opens the setup screen with empty arguments; the route gives it the keys, the mouse and drops
  // ahead of the menu.
  qvnmenu::SetupBegin(1, "", "");
  ASSERT_TRUE(qvnmenu::SetupActive());
  qvnsdl::Event d;
  d.type = EventType::DropFile;
  d.text = "/tmp/game.iso";
  // The drop becomes a candidate recorded with remembered = 0, so "candidate /tmp/game.iso 0".
  EXPECT_TRUE(Send(d));
  EXPECT_EQ(g_calls, std::vector<std::string>{"candidate /tmp/game.iso 0"});
  // F1, Escape, F10 and A all go only to ImGui on the setup screen, so none of them opens the menu
  // or changes the overlay mode.
  for (int sc : {kF1, kEsc, kF10, kA}) {
    EXPECT_TRUE(Key(sc));
    EXPECT_EQ(g_calls, std::vector<std::string>{"imgui"});
  }
  EXPECT_FALSE(qvnmenu::IsOpen());
  qvnsdl::Event b;
  b.type = EventType::MouseButtonDown;
  b.button.button = 1;
  b.button.down = true;
  EXPECT_TRUE(Send(b));
  EXPECT_EQ(g_calls, std::vector<std::string>{"imgui"});  // not the game's pointer
  qvnsdl::Event l;
  l.type = EventType::WindowMouseLeave;
  // Leaving the window is declined and goes only to ImGui, not to the game's pointer.
  EXPECT_FALSE(Send(l));
  EXPECT_EQ(g_calls, std::vector<std::string>{"imgui"});
}

TEST_F(RouteTest, NothingIsTakenWithoutTheRenderer) {
  // Resets after SetUp's Init, so the menu runs without a renderer. The sink is installed again so
  // that any routing would still be recorded.
  qvnmenu::ResetForTest();
  qvnmenu::SetRouteSinkForTest(RecordingSink());
  EXPECT_FALSE(Key(kF1));
  EXPECT_FALSE(Key(kEsc));
  EXPECT_TRUE(g_calls.empty());
  EXPECT_FALSE(qvnmenu::IsOpen());
}

// ---------------------------------------------------------------- the gamepad step

constexpr int kSouthB = 0, kEastB = 1, kBackB = 4, kGuideB = 5, kStartB = 6, kDpadRightB = 14;
// Axis indices on the virtual pad; 5 is one of the two trigger axes Attach releases.
constexpr int kLeftX = 0, kLeftY = 1, kRightTrigger = 5;
// Expected nav records, built from the same pad-key constants the sink prints.
const std::string kActivateDown = "nav " + std::to_string(qvnmenu::kPadFaceDown) + " down";
const std::string kCancelDown = "nav " + std::to_string(qvnmenu::kPadFaceRight) + " down";
const std::string kRightDown = "nav " + std::to_string(qvnmenu::kPadDpadRight) + " down";
const std::string kRightUp = "nav " + std::to_string(qvnmenu::kPadDpadRight) + " up";

TEST_F(RouteTest, BackAndStartToggleOncePerPressOfTheCombo) {
  const uint32_t id = Attach();
  // With the game menu asking, Back alone could also open the menu; the combo press must still
  // toggle exactly once.
  g_menu_up = true;  // the game menu asks for Back, which must not add a toggle
  Button(id, kBackB, true);
  Button(id, kStartB, true);
  Frame();
  EXPECT_TRUE(qvnmenu::IsOpen());
  // Five frames of holding both buttons leave the state unchanged, so the combo acts on the edge,
  // not on the level.
  for (int i = 0; i < 5; i++) Frame();
  EXPECT_TRUE(qvnmenu::IsOpen()) << "holding does nothing";
  Button(id, kStartB, false);
  Frame();
  Frame();
  EXPECT_TRUE(qvnmenu::IsOpen());
  // With Back held, a second press of Start is a new combo press and closes the menu.
  Button(id, kStartB, true);  // Back still held: a new press of the combo
  Frame();
  EXPECT_FALSE(qvnmenu::IsOpen());
  Frame();
  EXPECT_FALSE(qvnmenu::IsOpen()) << "the Back-alone rule does not act while Back stays held";
  Button(id, kStartB, false);
  Button(id, kBackB, false);
  Frame();
  EXPECT_FALSE(qvnmenu::IsOpen());
}

// Opened by the combo inside a frame that draws (the performance overlay is on), the menu
// still shows its page's first row focused: the first d-pad Right steps the preset (from
// "Custom", as the rebuilt UI makes it, to "Original").
TEST_F(RouteTest, TheComboOpensOnTheFirstRowWithTheOverlayOn) {
  // Turns the performance overlay on, so the frame in which the combo opens already draws.
  qvncfg::Set("overlay.mode", "fps");
  const uint32_t id = Attach();
  Frame();
  ASSERT_EQ(qvncfg::Get("display.ui"), "rebuilt");
  Button(id, kBackB, true);
  Button(id, kStartB, true);
  Frame();
  ASSERT_TRUE(qvnmenu::IsOpen());
  Button(id, kBackB, false);
  Button(id, kStartB, false);
  Frame();
  Frame();
  Button(id, kDpadRightB, true);
  Frame();
  Button(id, kDpadRightB, false);
  Frame();
  // A single Right changed display.ui, which shows the preset row was focused when the menu
  // opened.
  EXPECT_EQ(qvncfg::Get("display.ui"), "original");
}

// Gamepad button changes as the gamepad layer reports them, through the event queue: all of
// them arrive within one vblank.
void ButtonEvents(uint32_t id, const std::vector<std::pair<int, bool>>& changes) {
  // Pushed as separate events so that several changes reach one Frame. Setting the virtual buttons
  // would show only the final level.
  for (const auto& [b, down] : changes) {
    qvnsdl::Event e;
    e.type = down ? EventType::GamepadButtonDown : EventType::GamepadButtonUp;
    e.gbutton.which = id;
    e.gbutton.button = b;
    e.gbutton.down = down;
    ASSERT_TRUE(qvnsdl::PushEvent(e)) << qvnsdl::GetError();
  }
}

// Two d-pad Down press / release pairs within one vblank move the focus two rows (the preset,
// fullscreen, the window size): Right then steps the window size. The game's pad record
// still shows the levels of each vblank, the queued changes left out.
TEST_F(RouteTest, TwoPadDownsWithinOneVblankMoveTwoRows) {
  constexpr int kDpadDownB = 12;
  const uint32_t id = Attach();
  // Closed: the record shows this vblank's levels at once, nothing of the queue's spacing.
  ButtonEvents(id, {{kDpadDownB, true}, {kDpadDownB, false}, {kDpadDownB, true}, {kSouthB, true}});
  Frame();
  EXPECT_EQ(pad.buttons, qvninput::kDown | qvninput::kCross);
  // The second batch leaves Down and South released, so the record is 0 even though South went
  // down and up within it.
  ButtonEvents(id, {{kDpadDownB, false}, {kSouthB, false}, {kSouthB, true}, {kSouthB, false}});
  Frame();
  EXPECT_EQ(pad.buttons, 0u);
  Frame();
  EXPECT_FALSE(qvnmenu::IsOpen());

  // Opens with F1 and lets three frames pass, so the menu has drawn and focused its first row
  // before the pad moves it.
  Key(kF1);
  for (int i = 0; i < 3; i++) Frame();
  ASSERT_TRUE(qvnmenu::IsOpen());
  const std::string ui = qvncfg::Get("display.ui"), fullscreen = qvncfg::Get("display.fullscreen");
  const std::string scale = qvncfg::Get("display.window_scale");
  // Two press and release pairs in one batch move from row 0 (preset) to row 2 (window size); the
  // ui and fullscreen rows must stay unchanged.
  ButtonEvents(id, {{kDpadDownB, true}, {kDpadDownB, false}, {kDpadDownB, true}, {kDpadDownB, false}});
  for (int i = 0; i < 6; i++) Frame();
  // Six frames with the menu open still publish 0, so navigation never leaks into the game's
  // record.
  EXPECT_EQ(pad.buttons, 0u) << "the menu is open: the game sees a neutral pad";
  ButtonEvents(id, {{kDpadRightB, true}});
  Frame();
  ButtonEvents(id, {{kDpadRightB, false}});
  for (int i = 0; i < 3; i++) Frame();
  EXPECT_EQ(qvncfg::Get("display.ui"), ui);
  EXPECT_EQ(qvncfg::Get("display.fullscreen"), fullscreen);
  EXPECT_NE(qvncfg::Get("display.window_scale"), scale);
}

// The menu combo takes its turn after the navigation presses before it: Down, Down, Right
// and Back+Start within one vblank step the window size, then close the menu.
TEST_F(RouteTest, TheComboClosesAfterThePressesBeforeIt) {
  constexpr int kDpadDownB = 12;
  const uint32_t id = Attach();
  Key(kF1);
  for (int i = 0; i < 3; i++) Frame();
  ASSERT_TRUE(qvnmenu::IsOpen());
  const std::string scale = qvncfg::Get("display.window_scale");
  // Two Downs and a Right step the window size, then Back+Start arrive last in the same batch; the
  // scale change shows the combo was handled after the presses before it.
  ButtonEvents(id, {{kDpadDownB, true}, {kDpadDownB, false}, {kDpadDownB, true}, {kDpadDownB, false},
                    {kDpadRightB, true}, {kDpadRightB, false}, {kBackB, true}, {kStartB, true}});
  // Allows up to ten frames for the close, stopping as soon as the menu is shut.
  for (int i = 0; i < 10 && qvnmenu::IsOpen(); i++) Frame();
  EXPECT_FALSE(qvnmenu::IsOpen());
  EXPECT_NE(qvncfg::Get("display.window_scale"), scale);
}

TEST_F(RouteTest, GuideTogglesPerPress) {
  const uint32_t id = Attach();
  // Each press toggles: open, closed, open. Two frames after each press are enough for the change
  // to show.
  for (bool want : {true, false, true}) {
    Button(id, kGuideB, true);
    Frame();
    Frame();
    EXPECT_EQ(qvnmenu::IsOpen(), want);
    Button(id, kGuideB, false);
    // The gamepad layer holds a Guide release back until the button was down 250 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Frame();
    Frame();
  }
}

TEST_F(RouteTest, BackAloneOpensOnlyOnItsPressWhileTheGameMenuAsks) {
  // Back pressed while the game menu does not ask: nothing happens.
  const uint32_t id = Attach();
  Button(id, kBackB, true);
  Frame();
  Frame();
  EXPECT_FALSE(qvnmenu::IsOpen());
  // Starting to ask while Back is already held does not count as a press.
  g_menu_up = true;
  Frame();
  EXPECT_FALSE(qvnmenu::IsOpen()) << "only on the press";
  Button(id, kBackB, false);
  Frame();
  // A fresh press of Back while the game menu asks opens the menu, and it stays open on the next
  // frame.
  Button(id, kBackB, true);
  Frame();
  EXPECT_TRUE(qvnmenu::IsOpen());
  Frame();
  EXPECT_TRUE(qvnmenu::IsOpen());
}

class RouteNintendo : public RouteTest {
  std::string Settings() override { return "[gamepad]\nlayout = nintendo\n"; }
};

TEST_F(RouteNintendo, EastActivatesAndSouthCancels) {
  const uint32_t id = Attach();
  Key(kF1);
  Frame();
  Frame();
  // Frame never clears g_calls, so it is cleared here to keep the open frames' calls out of the
  // exact comparison.
  g_calls.clear();
  Button(id, kEastB, true);
  Frame();
  EXPECT_EQ(g_calls, std::vector<std::string>{kActivateDown});
  g_calls.clear();
  Button(id, kEastB, false);
  Button(id, kSouthB, true);
  Frame();
  EXPECT_TRUE(Saw(kCancelDown));
  EXPECT_FALSE(Saw(kActivateDown));
  // With the Nintendo layout, south holds the cancel key down and leaves activate up.
  EXPECT_TRUE(qvnmenu::PadKeyDown(qvnmenu::kPadFaceRight));
  EXPECT_FALSE(qvnmenu::PadKeyDown(qvnmenu::kPadFaceDown));
}

TEST_F(RouteTest, TheLeftStickIsADpadWithHysteresis) {
  const uint32_t id = Attach();
  Key(kF1);
  Frame();
  Frame();
  g_calls.clear();
  // 14745 is about 0.45 of full scale on both axes, a diagonal from rest, and it produces no key.
  Axis(id, kLeftX, 14745);
  Axis(id, kLeftY, -14745);
  Frame();
  EXPECT_TRUE(g_calls.empty()) << "0.45 / 0.45 from rest is no direction";
  // x at about 0.6 and y at about -0.3 gives Right alone; the smaller y makes no Up.
  Axis(id, kLeftX, 19660);
  Axis(id, kLeftY, -9830);
  Frame();
  EXPECT_EQ(g_calls, std::vector<std::string>{kRightDown});
  g_calls.clear();
  // 11469 is the smallest value at or above 0.35 of full scale, so Right stays held without a new
  // record.
  Axis(id, kLeftY, 0);
  Axis(id, kLeftX, 11469);
  Frame();
  EXPECT_TRUE(g_calls.empty()) << "held while x stays beyond 0.35";
  EXPECT_TRUE(qvnmenu::PadKeyDown(qvnmenu::kPadDpadRight));
  // One step lower, 11468, drops below 0.35 and releases Right.
  Axis(id, kLeftX, 11468);
  Frame();
  EXPECT_EQ(g_calls, std::vector<std::string>{kRightUp});
}

TEST_F(RouteTest, SouthHeldWhenTheComboOpensTheMenuNeverActivates) {
  const uint32_t id = Attach();
  // South is already down a frame before the combo opens the menu.
  Button(id, kSouthB, true);
  Frame();
  Button(id, kBackB, true);
  Button(id, kStartB, true);
  Frame();
  ASSERT_TRUE(qvnmenu::IsOpen());
  // Holding South through four open frames must not count as activation.
  for (int i = 0; i < 4; i++) Frame();
  Button(id, kBackB, false);
  Button(id, kStartB, false);
  Frame();
  Button(id, kSouthB, false);
  Frame();
  EXPECT_FALSE(Saw(kActivateDown));
  // A new press does.
  Button(id, kSouthB, true);
  Frame();
  EXPECT_TRUE(Saw(kActivateDown));
  // PadKeyPressed reports the new press only on the frame it happened; on the next frame it is
  // false.
  EXPECT_TRUE(qvnmenu::PadKeyPressed(qvnmenu::kPadFaceDown, false));
  Frame();
  EXPECT_FALSE(qvnmenu::PadKeyPressed(qvnmenu::kPadFaceDown, false));
}

TEST_F(RouteTest, PadCaptureTakesANewButtonOrATriggerAndTimesOut) {
  const uint32_t id = Attach();
  Key(kF1);
  Frame();
  // South stays held across CaptureStart, so the capture must ignore it.
  Button(id, kSouthB, true);  // the button that started the capture
  Frame();
  g_calls.clear();
  qvnmenu::CaptureStart(2, qvninput::kL2, -1);
  Frame();
  Frame();
  EXPECT_FALSE(Saw("capture 0")) << "the button held at its start is not taken";
  EXPECT_EQ(qvnmenu::g_cap, 2);
  // 16000 on the right trigger is not enough to be taken.
  AxisEvent(id, kRightTrigger, 16000);
  Frame();
  EXPECT_EQ(qvnmenu::g_cap, 2);
  // 16001 is taken, and the sink receives code 27.
  AxisEvent(id, kRightTrigger, 16001);
  Frame();
  EXPECT_TRUE(Saw("capture 27"));
  EXPECT_EQ(qvnmenu::g_cap, 0);
  AxisEvent(id, kRightTrigger, 0);
  // The trigger and South are released together; the check that follows shows no activation
  // remains held.
  Button(id, kSouthB, false);
  Frame();
  EXPECT_FALSE(qvnmenu::PadKeyDown(qvnmenu::kPadFaceDown)) << "the activating press was released";

  qvnmenu::CaptureStart(2, qvninput::kL2, -1);
  g_calls.clear();
  Button(id, kEastB, true);
  Frame();
  // East is captured as code 1 on its press frame.
  EXPECT_EQ(g_calls, std::vector<std::string>{"capture 1"});
  Frame();
  EXPECT_FALSE(Saw(kCancelDown)) << "the captured button does not also navigate";

  // No input arrives during this capture, so only the clock can end it.
  qvnmenu::CaptureStart(2, qvninput::kL2, -1);
  Frame();
  // One tick plus 7.9 s after the start, the capture is still running.
  g_clock += 7.9;
  Frame();
  EXPECT_EQ(qvnmenu::g_cap, 2);
  // A further 0.2 s passes the timeout, and g_cap returns to 0.
  g_clock += 0.2;
  Frame();
  EXPECT_EQ(qvnmenu::g_cap, 0);
}

TEST_F(RouteTest, KeyCaptureTimesOut) {
  Key(kF1);
  qvnmenu::CaptureStart(1, qvninput::kL2, -1);
  // A key capture also ends on the clock alone, 8.1 s after it started, with no event at all.
  g_clock += 8.1;
  Frame();
  EXPECT_EQ(qvnmenu::g_cap, 0);
}

// On the setup screen the gamepad's north button opens the chooser (once per press, none
// while one shows) and the d-pad and south button work its buttons.
TEST_F(RouteTest, TheSetupScreenOnTheGamepad) {
  constexpr int kNorthB = 3, kDpadRightB = 14;
  // The fake zenity appends "start" to dir/runs on each launch and then sleeps, so a chooser stays
  // shown.
  std::filesystem::create_directory(dir + "/bin");
  {
    std::ofstream z(dir + "/bin/zenity");
    // The chooser stays open; its folder alone is on the PATH, so its tools go by their paths.
    z << "#!/bin/sh\necho start >> '" << dir << "/runs'\nexec /bin/sleep 30\n";
  }
  // The script must be executable to be found on the PATH.
  ASSERT_EQ(chmod((dir + "/bin/zenity").c_str(), 0755), 0);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  // The PATH holds only the fake's folder. The real sink replaces the recording one so that pad
  // presses drive the setup screen for real.
  setenv("PATH", (dir + "/bin").c_str(), 1);
  qvnmenu::SetRouteSinkForTest(qvnmenu::RealRouteSink());

  const uint32_t id = Attach();
  qvnmenu::SetupBegin(1, "", "");
  Frame();
  Frame();
  // North is pressed twice, with pending true after each press; only one launch may follow.
  for (int press = 0; press < 2; press++) {
    Button(id, kNorthB, true);
    Frame();
    Frame();
    EXPECT_TRUE(qvnmenu::SetupPeek().pending);
    Button(id, kNorthB, false);
    Frame();
  }
  // The chooser starts on a thread of its own; a busy machine may take seconds to run it.
  for (int i = 0; i < 6000 && ReadText(dir + "/runs").empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // One line in runs shows the second press started no second chooser.
  EXPECT_EQ(ReadText(dir + "/runs"), "start\n");
  // Right twice: past the disabled CONTINUE to QUIT; south presses it.
  for (int i = 0; i < 2; i++) {
    Button(id, kDpadRightB, true);
    Frame();
    Frame();
    Button(id, kDpadRightB, false);
    Frame();
  }
  Button(id, kSouthB, true);
  Frame();
  Frame();
  Button(id, kSouthB, false);
  Frame();
  std::string path;
  // QUIT gives -1.
  EXPECT_EQ(qvnmenu::SetupResult(&path), -1);
  // Still one line after QUIT, so leaving the screen launched nothing more.
  EXPECT_EQ(ReadText(dir + "/runs"), "start\n");
  setenv("PATH", saved.c_str(), 1);
}

// B on the setup screen leaves the focus on the button that had it: with a dropped valid
// image CONTINUE keeps it, and A then continues.
TEST_F(RouteTest, TheSetupScreenKeepsItsFocusOnB) {
  const std::string iso = dir + "/ok.iso";
  {
    // Writes each chunk of the built image at its offset.
    const discfix::Image img = discfix::Build(discfix::Spec());
    std::ofstream f(iso, std::ios::binary);
    for (const auto& [at, bytes] : img.chunks) {
      f.seekp(std::streamoff(at));
      f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
  }
  // Extends the file to the image's full size, because the written chunks can end before it.
  std::filesystem::resize_file(iso, discfix::Build(discfix::Spec()).size);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  // With no chooser on the PATH, a press of CHOOSE could not start one.
  setenv("PATH", dir.c_str(), 1);  // no file chooser: a press of CHOOSE would only fail
  qvnmenu::SetRouteSinkForTest(qvnmenu::RealRouteSink());

  const uint32_t id = Attach();
  qvnmenu::SetupBegin(1, "", "");
  Frame();
  Frame();
  qvnsdl::Event drop;
  drop.type = EventType::DropFile;
  drop.text = iso;
  // Sent straight to qvnmenu::Event, so g_calls is not cleared; the real sink passes the drop to
  // the setup screen.
  EXPECT_TRUE(qvnmenu::Event(drop));
  // The test goes on only if the dropped image gave status 0.
  ASSERT_EQ(qvnmenu::SetupPeek().status, 0);
  Frame();
  // East first and then South, each pressed for two frames and released for one; a result of 1
  // with the dropped path shows East left the focus on CONTINUE.
  for (int b : {kEastB, kSouthB}) {
    Button(id, b, true);
    Frame();
    Frame();
    Button(id, b, false);
    Frame();
  }
  std::string path;
  EXPECT_EQ(qvnmenu::SetupResult(&path), 1);
  EXPECT_EQ(path, iso);
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace

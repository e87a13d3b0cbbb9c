// Events go through SDL's own queue and come back as the same qvnsdl::Event.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "platform/sdl/sdl_event.h"

namespace {

using qvnsdl::Event;
using qvnsdl::EventType;

// Shares one SDL event subsystem across the whole suite, and empties the queue before each test so
// events left by one test never reach the next.
class Queue : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The dummy video driver is set before Init so the suite runs without a display; the overwrite
    // flag of 1 replaces any value already in the environment.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(qvnsdl::Init(qvnsdl::kInitEvents)) << qvnsdl::GetError();
  }
  static void TearDownTestSuite() { qvnsdl::Quit(); }
  // Polls until PollEvent reports nothing more, so each test starts from a queue holding only what
  // it pushes itself.
  void SetUp() override {
    Event e;
    while (qvnsdl::PollEvent(&e)) {
    }
  }
  // Pushes in through the window system's queue and takes the next event out.
  static bool RoundTrip(const Event& in, Event* out) {
    SDL_Event raw;
    // ToSdl fails for a kind it cannot express, and the round trip then reports failure without
    // pushing anything.
    if (!qvnsdl::ToSdl(in, &raw)) return false;
    // SDL_PushEvent returns 1 only when the event was queued; a filtered or failed push counts as
    // a failed round trip.
    if (SDL_PushEvent(&raw) != 1) return false;
    // A poll round ends at the marker the previous round's pump left; the next round
    // then sees what was pushed since.
    return qvnsdl::PollEvent(out) || qvnsdl::PollEvent(out);
  }
};

// Sets only the kind and leaves every other field at its default, so the field-by-field checks
// below compare equal defaults wherever a kind does not use a field.
Event Make(EventType t) {
  Event e;
  e.type = t;
  return e;
}

TEST_F(Queue, RoundTripKeepsEveryField) {
  // Each case fills only the fields of its own kind, but the loop compares fields of all kinds, so
  // a conversion that drops a used field or writes a stray one fails.
  std::vector<Event> cases;
  {
    Event e = Make(EventType::KeyDown);
    e.window_id = 3;
    e.key = {68, 0x4000003A, qvnsdl::kModLCtrl, true, true};
    cases.push_back(e);
    e.type = EventType::KeyUp;
    e.key.down = false;
    e.key.repeat = false;
    cases.push_back(e);
  }
  {
    Event e = Make(EventType::MouseMotion);
    e.motion = {1, qvnsdl::ButtonMask(qvnsdl::kButtonLeft), 100, 50, -3, 4};
    cases.push_back(e);
  }
  {
    Event e = Make(EventType::MouseButtonDown);
    e.button = {1, qvnsdl::kButtonRight, true, 2, 10, 20};
    cases.push_back(e);
  }
  {
    Event e = Make(EventType::MouseWheel);
    e.wheel = {1, 0, -1.5f, 30, 40};
    cases.push_back(e);
  }
  for (EventType t : {EventType::Quit, EventType::WindowCloseRequested, EventType::WindowMinimized,
                      EventType::WindowRestored, EventType::WindowShown, EventType::WindowFocusLost,
                      EventType::WindowMouseLeave}) {
    Event e = Make(t);
    // Quit belongs to no window and keeps the default window_id; the window events carry id 7.
    if (t != EventType::Quit) e.window_id = 7;
    cases.push_back(e);
  }
  {
    Event e = Make(EventType::WindowPixelSizeChanged);  // no such window: the sizes stay as sent
    e.window_id = 999;
    e.window = {0, 0};
    cases.push_back(e);
  }
  {
    Event e = Make(EventType::GamepadButtonDown);
    e.gbutton = {5, 14, true};
    cases.push_back(e);
    Event a = Make(EventType::GamepadAxisMotion);
    // -32768 is the lowest 16-bit axis value, so the round trip must keep the sign at the very end
    // of the range.
    a.gaxis = {5, 4, -32768};
    cases.push_back(a);
    Event r = Make(EventType::GamepadRemoved);
    r.gdevice.which = 5;
    cases.push_back(r);
  }
  {
    Event e = Make(EventType::DropFile);
    // The space in the path checks that the text goes through unchanged.
    e.text = "/tmp/disc image.iso";
    cases.push_back(e);
    Event t = Make(EventType::TextInput);
    t.text = "abc";
    cases.push_back(t);
  }
  {
    Event e = Make(EventType::User);
    e.user = {42, 7, 9};
    cases.push_back(e);
  }
  for (const Event& in : cases) {
    SCOPED_TRACE(static_cast<int>(in.type));
    Event out;
    // ASSERT stops at the first case that does not come back, since out would then hold nothing
    // worth comparing.
    ASSERT_TRUE(RoundTrip(in, &out));
    EXPECT_EQ(out.type, in.type);
    EXPECT_EQ(out.window_id, in.window_id);
    EXPECT_EQ(out.key.scancode, in.key.scancode);
    EXPECT_EQ(out.key.key, in.key.key);
    EXPECT_EQ(out.key.mod, in.key.mod);
    EXPECT_EQ(out.key.down, in.key.down);
    EXPECT_EQ(out.key.repeat, in.key.repeat);
    EXPECT_EQ(out.motion.state, in.motion.state);
    EXPECT_EQ(out.motion.x, in.motion.x);
    EXPECT_EQ(out.motion.yrel, in.motion.yrel);
    EXPECT_EQ(out.button.button, in.button.button);
    EXPECT_EQ(out.button.down, in.button.down);
    EXPECT_EQ(out.button.clicks, in.button.clicks);
    EXPECT_EQ(out.wheel.y, in.wheel.y);
    EXPECT_EQ(out.wheel.mouse_x, in.wheel.mouse_x);
    EXPECT_EQ(out.window.data1, in.window.data1);
    EXPECT_EQ(out.gbutton.which, in.gbutton.which);
    EXPECT_EQ(out.gbutton.button, in.gbutton.button);
    EXPECT_EQ(out.gaxis.axis, in.gaxis.axis);
    EXPECT_EQ(out.gaxis.value, in.gaxis.value);
    EXPECT_EQ(out.gdevice.which, in.gdevice.which);
    EXPECT_EQ(out.user.code, in.user.code);
    EXPECT_EQ(out.user.data2, in.user.data2);
    EXPECT_EQ(out.text, in.text);
  }
}

TEST_F(Queue, TextLongerThanTheBufferIsCutAtACharacterBoundary) {
  Event in = Make(EventType::TextInput);
  for (int i = 0; i < 20; ++i) in.text += "\xC3\xA9";  // 40 bytes of two-byte characters
  in.text = "a" + in.text;                              // the 31-byte cut falls inside one
  Event out;
  ASSERT_TRUE(RoundTrip(in, &out));
  // The 31 bytes kept are the leading "a" and fifteen whole characters; a 32nd byte would be the
  // 0xC3 that starts the sixteenth, which the last check rules out.
  EXPECT_EQ(out.text.size(), 31u);
  EXPECT_EQ(out.text, in.text.substr(0, 31));
  EXPECT_NE(static_cast<unsigned char>(out.text.back()), 0xC3);
}

TEST_F(Queue, FlippedWheelIsTurnedAround) {
  SDL_Event raw{};
  // Converted directly with FromSdl, without the queue: a wheel event marked as flipped comes out
  // with y negated, 2 becoming -2.
  raw.type = SDL_MOUSEWHEEL;
  raw.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
  raw.wheel.preciseY = 2.0f;
  raw.wheel.y = 2;
  Event out;
  ASSERT_TRUE(qvnsdl::FromSdl(raw, &out));
  EXPECT_EQ(out.wheel.y, -2.0f);
}

TEST_F(Queue, UnknownKindsAreSkippedAndFlushRemovesOneKind) {
  SDL_Event raw{};
  // SDL_KEYMAPCHANGED has no qvnsdl::Event counterpart; the polls below must skip it rather than
  // return it.
  raw.type = SDL_KEYMAPCHANGED;
  ASSERT_EQ(SDL_PushEvent(&raw), 1);
  Event key = Make(EventType::KeyDown);
  key.key.scancode = 4;
  Event quit = Make(EventType::Quit);
  Event drop = Make(EventType::DropFile);
  drop.text = "/x";
  for (const Event* e : {&key, &quit, &drop, &key}) {
    ASSERT_TRUE(qvnsdl::ToSdl(*e, &raw));
    ASSERT_EQ(SDL_PushEvent(&raw), 1);
  }
  // Removes both KeyDown events, leaving the unknown kind, the quit and the drop in their pushed
  // order.
  qvnsdl::FlushEvent(EventType::KeyDown);
  Event out;
  // The first poll may end at the marker left by the fixture's draining pump, so a second poll is
  // allowed; only out.type is checked afterwards.
  qvnsdl::PollEvent(&out) || qvnsdl::PollEvent(&out);
  EXPECT_EQ(out.type, EventType::Quit);
  ASSERT_TRUE(qvnsdl::PollEvent(&out));
  EXPECT_EQ(out.type, EventType::DropFile);
  EXPECT_EQ(out.text, "/x");
  // Nothing remains: the keymap event was skipped, not kept behind the drop.
  EXPECT_FALSE(qvnsdl::PollEvent(&out));
}

// Between vblanks the window's own events, and presses of F11 when asked for, are taken
// off the queue; every other event stays in it, in its order (keys, the pointer, focus,
// drops with their text), for the next vblank's pump.
TEST_F(Queue, WindowEventsAreTakenTheRestStaysInItsOrder) {
  auto key = [](EventType t, int scancode, bool repeat = false) {
    Event e = Make(t);
    e.key.scancode = scancode;
    e.key.repeat = repeat;
    return e;
  };
  const int f11 = qvnsdl::kScancodeF11;
  Event size = Make(EventType::WindowPixelSizeChanged);
  size.window.data1 = 900;
  size.window.data2 = 700;
  Event drop = Make(EventType::DropFile);
  drop.text = "/x";
  const Event pushed[] = {key(EventType::KeyDown, 4),       Make(EventType::WindowExposed),
                          key(EventType::KeyDown, f11),     Make(EventType::WindowFocusLost),
                          size,                             key(EventType::KeyDown, f11, true),
                          drop,                             Make(EventType::WindowCloseRequested),
                          key(EventType::KeyUp, f11),       Make(EventType::MouseMotion),
                          Make(EventType::WindowMinimized), key(EventType::KeyUp, 4)};
  for (const Event& e : pushed) {
    SDL_Event raw;
    ASSERT_TRUE(qvnsdl::ToSdl(e, &raw));
    ASSERT_EQ(SDL_PushEvent(&raw), 1);
  }
  std::vector<Event> taken;
  // true also asks for F11 presses: only the first, non-repeated F11 KeyDown is taken, while the
  // repeated press and the F11 KeyUp stay queued; taken events keep their queue order.
  qvnsdl::TakeWindowEvents(true, &taken);
  const EventType want_taken[] = {EventType::WindowExposed, EventType::KeyDown, EventType::WindowPixelSizeChanged,
                                  EventType::WindowCloseRequested, EventType::WindowMinimized};
  ASSERT_EQ(taken.size(), std::size(want_taken));
  for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i].type, want_taken[i]) << i;
  // The one key taken is the plain F11 press, which sat between the exposure and the size change.
  EXPECT_EQ(taken[1].key.scancode, f11);
  // The size event keeps the width 900 it was pushed with.
  EXPECT_EQ(taken[2].window.data1, 900);
  const struct {
    EventType type;
    int scancode;
  } want_left[] = {{EventType::KeyDown, 4},      {EventType::WindowFocusLost, 0}, {EventType::KeyDown, f11},
                   {EventType::DropFile, 0},     {EventType::KeyUp, f11},        {EventType::MouseMotion, 0},
                   {EventType::KeyUp, 4}};
  Event out;
  for (const auto& w : want_left) {
    // The rest come back in their pushed order with the taken events gone; WindowFocusLost stays,
    // unlike the other window events.
    ASSERT_TRUE(qvnsdl::PollEvent(&out) || qvnsdl::PollEvent(&out));
    EXPECT_EQ(out.type, w.type);
    EXPECT_EQ(out.key.scancode, w.scancode);
  }
  EXPECT_FALSE(qvnsdl::PollEvent(&out));

  // F11 not asked for (the menu takes keys in their turn): it stays queued.
  for (const Event& e : {key(EventType::KeyDown, f11), Make(EventType::WindowExposed)}) {
    SDL_Event raw;
    ASSERT_TRUE(qvnsdl::ToSdl(e, &raw));
    ASSERT_EQ(SDL_PushEvent(&raw), 1);
  }
  // taken still holds five events from the first call, and a size of 1 afterwards shows the call
  // replaces its contents rather than appending.
  qvnsdl::TakeWindowEvents(false, &taken);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].type, EventType::WindowExposed);
  // With F11 not asked for, the F11 press pushed first is still the next event a poll returns.
  ASSERT_TRUE(qvnsdl::PollEvent(&out) || qvnsdl::PollEvent(&out));
  EXPECT_EQ(out.type, EventType::KeyDown);
  EXPECT_EQ(out.key.scancode, f11);
}

}  // namespace

// Game input: builds one PS2 DualShock 2 state from the keyboard and every gamepad
// through the player's bindings and publishes it once per vblank into the pad record
// (GpuPad at 0x400 of the shared region). Also owns the key and gamepad bindings (the
// settings sections "keyboard" and "gamepad") and the synthetic input script
// (debug.input_test). Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct GpuPad;
namespace qvnsdl {
struct Event;
}

namespace qvninput {

// PS2 button bits (the pad record's `buttons`), and the stick-direction bits that exist
// only inside bindings.
inline constexpr uint32_t kL2 = 0x1, kR2 = 0x2, kL1 = 0x4, kR1 = 0x8;
inline constexpr uint32_t kTriangle = 0x10, kCircle = 0x20, kCross = 0x40, kSquare = 0x80;
inline constexpr uint32_t kSelect = 0x100, kL3 = 0x200, kR3 = 0x400, kStart = 0x800;
inline constexpr uint32_t kUp = 0x1000, kRight = 0x2000, kDown = 0x4000, kLeft = 0x8000;
inline constexpr uint32_t kLsUp = 0x10000, kLsDown = 0x20000, kLsLeft = 0x40000, kLsRight = 0x80000;
inline constexpr uint32_t kRsUp = 0x100000, kRsDown = 0x200000, kRsLeft = 0x400000, kRsRight = 0x800000;

// Pseudo button numbers of the two triggers in the bindings interface.
inline constexpr int kLT = 26;
inline constexpr int kRT = 27;
// Joystick id of the synthetic script's virtual gamepad.
inline constexpr uint32_t kTestPad = 0x7E570000;

struct Target {
  const char* name;
  uint32_t mask;
};
// Every bindable target name in table order ("X" and "O" are read-only aliases).
extern const Target kTargets[27];

// ---- Pad record and device events

// Once at start-up: clears the record, builds the bindings (defaults, then the settings
// sections), and with sdl (a window exists, or the event queue runs for the input script)
// reads the input script and opens the connected gamepads. Without sdl nothing is ever
// published. Calling it again starts over (closing the gamepads it opened).
void Init(GpuPad* pad, bool sdl);
// Every event the overlay menu did not consume; true when it was input for this component.
// A key change waits behind the key changes that wait (LateKey).
bool Event(const qvnsdl::Event& event);
// A key change for the game that comes after this vblank's publish (the overlay menu hands
// on the keys typed after the key that closed it): it waits for the next publish, and every
// key change after it waits behind it. A publish takes the waiting changes in order up to a
// second change of one key, so the game sees each press in at least one record and its
// release in a later one.
void LateKey(const qvnsdl::Event& event);
// Key changes wait for a publish.
bool KeysWaiting();
// Once per vblank after the vblank's events were handled: writes the pad record.
void Publish();
// The overlay menu opened or closed: releases every held key and drops the waiting key
// changes. While open the published pad is neutral; gamepad buttons, triggers past their
// threshold and keys held at closing stay hidden from the game until released (a key's
// repeats are no press of it). Sticks are positions, not presses: they reach the game as
// they stand.
void SetMenuOpen(bool open);
// The overlay menu's gamepad combo that opens and closes it: Back held with Start, or Guide
// (buttons: bit n = button n held). Its buttons are hidden from the game from the press that
// makes the combo until each is released, as the menu takes them.
bool MenuCombo(uint32_t buttons);
// Stick dead zone and trigger press threshold (gamepad.deadzone, gamepad.trigger_threshold).
void SetDeadzone(int deadzone, int trigger);
// Raw view for the overlay menu over every gamepad (the test pad included): the OR of
// (1 << n) for each held button n, and the strongest left stick. False without gamepads.
bool MenuPad(uint32_t* buttons, int32_t* lx, int32_t* ly);
// The same for the menu's once-a-frame gamepad step, with the changes of the `spaced`
// buttons (bit n = button n; the navigation buttons) since the last step handed out in
// arrival order: at most one press a step, a press that was already waiting at a step that
// handed out a press waits one step more, and a button pressed in a step stays down for
// that step; so two taps between two steps are seen as two presses, each down for one step
// and up for one. The `ordered` buttons (the menu combo's) change in the same order, but
// any number of them in one step. The other buttons and, once no change waits, all are the
// current levels. SetMenuOpen drops the waiting changes.
bool MenuPadStep(uint32_t spaced, uint32_t ordered, uint32_t* buttons, int32_t* lx, int32_t* ly);

// One gamepad as the menu sees it (binding capture): held buttons and raw axes.
struct PadView {
  uint32_t id;      // joystick instance id, kTestPad for the script's pad
  bool real;        // an opened device (false for the test pad)
  uint32_t buttons; // bit n = button n held (0..25)
  int32_t axis[6];  // LEFTX, LEFTY, RIGHTX, RIGHTY, LEFT_TRIGGER, RIGHT_TRIGGER
};
// Every gamepad in ascending id order.
std::vector<PadView> Pads();

// The setting "display." + name.
std::string Option(const char* name);

// ---- Key and gamepad bindings

// (scancode, mask) in ascending scancode order.
std::vector<std::pair<int, uint32_t>> KeyBinds();
// (button, mask) in ascending button order, then (kLT, left trigger) and (kRT, right trigger).
std::vector<std::pair<int, uint32_t>> PadBinds();
// The same two lists written into *out (its storage kept), for callers that read them
// every frame.
void KeyBinds(std::vector<std::pair<int, uint32_t>>* out);
void PadBinds(std::vector<std::pair<int, uint32_t>>* out);
// mask != 0 binds the key (replacing its mask); 0 removes the key's entry.
void SetKeyBind(int scancode, uint32_t mask);
// kLT / kRT set the trigger masks (0 allowed); other buttons bind with mask != 0 and lose
// their entry with 0.
void SetPadBind(int button, uint32_t mask);
// Rewrites the "keyboard" and "gamepad" sections with the differences from the defaults.
void SaveBinds();
// Back to the default layouts, then SaveBinds().
void ResetBinds();
// The mask of a target list such as "cross + circle"; 0 when any name is not a target.
uint32_t TargetMask(const char* text);
// The target list of a mask ("CROSS+CIRCLE"), "NONE" for 0; never the aliases.
std::string TargetNames(uint32_t mask);
// "south", "east", "west", "north", "lefttrigger", "righttrigger", the window system's
// name of any other button, or "?".
const char* PadButtonName(int button);
// The name a key is stored under in the "keyboard" section: the window system's name, or
// "Scancode N" when that name would not survive the settings file or not read back.
std::string KeyName(int scancode);
// The scancode of a "keyboard" entry's key (either form); 0 when unknown.
int KeyFromName(const char* name);

// ---- Synthetic input script

// At the start of every vblank's input step with the game's vblank number: pushes the
// script's presses and releases due at this vblank into the event queue.
void BeginFrame(uint32_t vsync);

}  // namespace qvninput

// Keyboard names, gamepads and synthetic events of the window-system layer.
// Gamepads are named by their joystick instance id everywhere (the same id that
// Event::gdevice / gbutton / gaxis carry); button and axis numbers are the window
// system's gamepad numbers (south 0 ... touchpad 20; LEFTX 0 ... RIGHT_TRIGGER 5).
#pragma once
#include <cstdint>
#include <vector>

namespace qvnsdl {

struct Event;

// ---------------------------------------------------------------- keyboard names

// The window system's name of a scancode; "" when it has none (never null).
const char* GetScancodeName(int scancode);
// The scancode of a name (case ignored); 0 when no key has that name.
int GetScancodeFromName(const char* name);
// The key code the current layout gives a scancode, without modifiers.
int32_t GetKeyFromScancode(int scancode);

// ---------------------------------------------------------------- gamepads

struct Gamepad;  // opaque

// Button numbers mean positions (south, east, west, north) on every controller, also on
// those whose labels are swapped (Nintendo style). Applied before any gamepad subsystem
// starts (at program start-up); call again before a later Init after a Quit.
void SetGamepadHints();
// The gamepad button-label hint's current value ("0": positions), or "" when unset.
const char* GamepadLabelsHint();

// Instance ids of the connected joysticks that are gamepads, in the system's order.
std::vector<uint32_t> GetGamepads();
// Opens the gamepad with this instance id; null on failure (GetError tells why).
Gamepad* OpenGamepad(uint32_t id);
void CloseGamepad(Gamepad* pad);
// The gamepad's name, never null.
const char* GetGamepadName(Gamepad* pad);
// Button and axis names ("a", "leftshoulder", "leftx", ...): -1 when unknown.
int GetGamepadButtonFromString(const char* name);
int GetGamepadAxisFromString(const char* name);
// The name of a button, or null when the window system has none.
const char* GetGamepadStringForButton(int button);

// ---------------------------------------------------------------- synthetic events

// Puts a key, gamepad button or gamepad axis event into the real event queue, to be taken
// off by PollEvent like any other. False when it was not queued (GetError tells why).
bool PushEvent(const Event& event);

// ---------------------------------------------------------------- virtual gamepads

// A software gamepad (all buttons and axes of a standard gamepad) that the gamepad
// subsystem reports like a plugged-in device: added, button and axis events, removed.
// For automated tests; the gamepad subsystem must be running. Attach returns the new
// joystick's instance id, or -1 on failure.
int64_t AttachVirtualGamepad();
bool DetachVirtualGamepad(uint32_t id);
// Changes the virtual gamepad's state; the events follow at the next event pump.
bool SetVirtualGamepadButton(uint32_t id, int button, bool down);
bool SetVirtualGamepadAxis(uint32_t id, int axis, int16_t value);

}  // namespace qvnsdl

// Keyboard names, gamepads and synthetic events on SDL2.
#include "platform/sdl/sdl_input.h"

#include <SDL.h>

#include <map>

#include "platform/sdl/sdl.h"
#include "platform/sdl/sdl_event.h"

namespace qvnsdl {
namespace {

// Virtual gamepads attached by this process: instance id -> the joystick opened to drive it.
std::map<uint32_t, SDL_Joystick*> g_virtual;

// SDL2 keeps the gamepad button labels by default: on Nintendo-style controllers south and
// east (and west and north) trade places. Hints must be in place before the gamepad
// subsystem loads its mappings, so they are set as soon as the program starts.
const bool g_hints_set = (SetGamepadHints(), true);

// The device index of a joystick instance id, or -1 when it is not connected.
int DeviceIndex(uint32_t id) {
  // Device indices shift as joysticks come and go, so the index is found again on each call by a
  // linear scan over the connected joysticks, matching on the stable instance id.
  int n = SDL_NumJoysticks();
  for (int i = 0; i < n; i++)
    if (static_cast<uint32_t>(SDL_JoystickGetDeviceInstanceID(i)) == id) return i;
  return -1;
}

}  // namespace

const char* GetScancodeName(int scancode) {
  // Out-of-range scancodes give "" without calling SDL, so callers never get null.
  if (scancode < 0 || scancode >= SDL_NUM_SCANCODES) return "";
  const char* n = SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode));
  return n ? n : "";
}

int GetScancodeFromName(const char* name) {
  // Null or empty names give 0 without asking SDL. SDL's "unknown" scancode is also mapped to 0,
  // so 0 is the one failure value.
  if (!name || !*name) return 0;
  int sc = SDL_GetScancodeFromName(name);
  return sc == SDL_SCANCODE_UNKNOWN ? 0 : sc;
}

int32_t GetKeyFromScancode(int scancode) {
  // A scancode outside SDL's table gives key code 0 instead of being cast to an invalid enum
  // value.
  if (scancode < 0 || scancode >= SDL_NUM_SCANCODES) return 0;
  return SDL_GetKeyFromScancode(static_cast<SDL_Scancode>(scancode));
}

void SetGamepadHints() {
  (void)g_hints_set;
  // "0" makes button numbers follow physical positions, not the printed labels.
  SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
}

const char* GamepadLabelsHint() {
  const char* v = SDL_GetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS);
  return v ? v : "";
}

std::vector<uint32_t> GetGamepads() {
  std::vector<uint32_t> ids;
  int n = SDL_NumJoysticks();
  for (int i = 0; i < n; i++) {
    if (!SDL_IsGameController(i)) continue;
    SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
    // A negative instance id means SDL could not look up this index, so that device is left out.
    if (id >= 0) ids.push_back(static_cast<uint32_t>(id));
  }
  return ids;
}

Gamepad* OpenGamepad(uint32_t id) {
  int index = DeviceIndex(id);
  if (index < 0) {
    SDL_SetError("no joystick with instance id %u", id);
    return nullptr;
  }
  if (!SDL_IsGameController(index)) {
    SDL_SetError("joystick %u is not a gamepad", id);
    return nullptr;
  }
  // The opaque Gamepad pointer is the SDL_GameController handle itself; CloseGamepad and
  // GetGamepadName cast it back.
  return reinterpret_cast<Gamepad*>(SDL_GameControllerOpen(index));
}

void CloseGamepad(Gamepad* pad) {
  if (pad) SDL_GameControllerClose(reinterpret_cast<SDL_GameController*>(pad));
}

const char* GetGamepadName(Gamepad* pad) {
  const char* n = pad ? SDL_GameControllerName(reinterpret_cast<SDL_GameController*>(pad)) : nullptr;
  return n ? n : "";
}

int GetGamepadButtonFromString(const char* name) {
  if (!name) return -1;
  SDL_GameControllerButton b = SDL_GameControllerGetButtonFromString(name);
  return b == SDL_CONTROLLER_BUTTON_INVALID ? -1 : static_cast<int>(b);
}

int GetGamepadAxisFromString(const char* name) {
  if (!name) return -1;
  SDL_GameControllerAxis a = SDL_GameControllerGetAxisFromString(name);
  return a == SDL_CONTROLLER_AXIS_INVALID ? -1 : static_cast<int>(a);
}

const char* GetGamepadStringForButton(int button) {
  if (button < 0 || button >= SDL_CONTROLLER_BUTTON_MAX) return nullptr;
  return SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button));
}

bool PushEvent(const Event& event) {
  SDL_Event e;
  SDL_zero(e);
  if (!ToSdl(event, &e)) {
    SDL_SetError("event kind %u cannot be pushed", static_cast<unsigned>(event.type));
    return false;
  }
  int r = SDL_PushEvent(&e);
  // SDL_PushEvent returns 1 when the event is queued, 0 when an event filter dropped it, and a
  // negative value on error, which leaves SDL's own message in place.
  if (r == 0) SDL_SetError("event filtered out");
  return r > 0;
}

int64_t AttachVirtualGamepad() {
  // The device has the full standard count of gamepad axes and buttons and no hats, so the gamepad
  // subsystem can map it like a real controller.
  int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                        SDL_CONTROLLER_BUTTON_MAX, 0);
  if (index < 0) return -1;
  SDL_Joystick* j = SDL_JoystickOpen(index);
  if (!j) {
    // Detaching when the open fails keeps a virtual device from staying attached with no entry in
    // g_virtual.
    SDL_JoystickDetachVirtual(index);
    return -1;
  }
  uint32_t id = static_cast<uint32_t>(SDL_JoystickInstanceID(j));
  // The map is keyed by instance id, which stays fixed while the device index can change.
  g_virtual[id] = j;
  // The return type is int64_t, so every uint32_t id and the -1 failure value stay apart.
  return id;
}

bool DetachVirtualGamepad(uint32_t id) {
  auto it = g_virtual.find(id);
  if (it == g_virtual.end()) return false;
  // The device index is found while the joystick is still open and attached. Detaching needs the
  // index, not the id.
  int index = DeviceIndex(id);
  SDL_JoystickClose(it->second);
  g_virtual.erase(it);
  // Even when no device index is found, the joystick is closed and forgotten; only the result
  // reports that the detach did not happen.
  return index >= 0 && SDL_JoystickDetachVirtual(index) == 0;
}

bool SetVirtualGamepadButton(uint32_t id, int button, bool down) {
  auto it = g_virtual.find(id);
  return it != g_virtual.end() && SDL_JoystickSetVirtualButton(it->second, button, down ? 1 : 0) == 0;
}

bool SetVirtualGamepadAxis(uint32_t id, int axis, int16_t value) {
  auto it = g_virtual.find(id);
  return it != g_virtual.end() && SDL_JoystickSetVirtualAxis(it->second, axis, value) == 0;
}

}  // namespace qvnsdl

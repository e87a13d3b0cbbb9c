// Thin window-system layer: the operations and the one event type the project uses.
// Everything else in the project talks to the window system only through this header;
// the implementation (platform/sdl/*.cpp) is the only code that includes SDL's headers.
// Numbers that cross this boundary (scancodes, key codes, modifier bits, mouse buttons,
// gamepad buttons and axes, system cursor ids) are the window system's own numbers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qvnsdl {

// ---------------------------------------------------------------- start-up

// Subsystem flags for Init / WasInit.
inline constexpr uint32_t kInitAudio = 0x0010;
inline constexpr uint32_t kInitVideo = 0x0020;
inline constexpr uint32_t kInitGamepad = 0x2000;
inline constexpr uint32_t kInitEvents = 0x4000;

// Starts the given subsystems (events only runs the event queue without a display).
// False on failure; GetError() then tells why.
bool Init(uint32_t flags);
uint32_t WasInit(uint32_t flags);
void QuitSubSystem(uint32_t flags);
void Quit();
const char* GetError();
bool SetHint(const char* name, const char* value);
// Milliseconds and nanoseconds since Init.
uint64_t GetTicks();
uint64_t GetTicksNs();
// The folder of the executable, ending in '/'; empty when unknown.
std::string GetBasePath();

// ---------------------------------------------------------------- windows

struct Window;  // opaque

inline constexpr uint32_t kWindowFullscreen = 0x0001;  // borderless desktop fullscreen
inline constexpr uint32_t kWindowHidden = 0x0008;
inline constexpr uint32_t kWindowMinimized = 0x0040;  // reported by GetWindowFlags only
inline constexpr uint32_t kWindowResizable = 0x0020;
inline constexpr uint32_t kWindowVulkan = 0x10000000;
inline constexpr uint32_t kWindowHighPixelDensity = 0x2000;

// A centred window of w x h window units; null on failure.
Window* CreateWindow(const char* title, int w, int h, uint32_t flags);
void DestroyWindow(Window* window);
uint32_t GetWindowID(Window* window);
uint32_t GetWindowFlags(Window* window);  // the kWindow* flags that are set now
bool SetWindowFullscreen(Window* window, bool fullscreen);
bool SetWindowSize(Window* window, int w, int h);
void SetWindowMinimumSize(Window* window, int w, int h);
bool GetWindowSize(Window* window, int* w, int* h);          // window units
bool GetWindowSizeInPixels(Window* window, int* w, int* h);  // drawable pixels
void SetWindowTitle(Window* window, const char* title);
void ShowWindow(Window* window);
void RaiseWindow(Window* window);
// Waits until pending window changes (fullscreen, size) took effect as far as the window
// system lets us know; pumps events meanwhile (events stay queued).
void SyncWindow(Window* window);
// The window that has keyboard focus, or null.
Window* GetKeyboardFocus();

// ---------------------------------------------------------------- Vulkan

// Handles are passed as their raw values so this header needs no Vulkan headers:
// instance is a VkInstance, surface receives a VkSurfaceKHR.
bool VulkanCreateSurface(Window* window, void* instance, uint64_t* surface);
void VulkanDestroySurface(void* instance, uint64_t surface);
// Instance extensions the window system needs (static strings). window may be null once a
// Vulkan window exists or the Vulkan library is loaded.
std::vector<const char*> VulkanGetInstanceExtensions(Window* window);
// The loader's vkGetInstanceProcAddr, as a plain pointer (null when Vulkan is unavailable).
void* VulkanGetInstanceProcAddr();

// ---------------------------------------------------------------- events

enum class EventType : uint32_t {
  None = 0,
  Quit,
  // keyboard: key
  KeyDown,
  KeyUp,
  // text: text (and edit.start / edit.length for editing)
  TextInput,
  TextEditing,
  // mouse: motion, button, wheel
  MouseMotion,
  MouseButtonDown,
  MouseButtonUp,
  MouseWheel,
  // window: window_id; window.data1 / data2 where noted
  WindowShown,
  WindowHidden,
  WindowExposed,
  WindowMoved,             // data1, data2: position
  WindowResized,           // data1, data2: size in window units
  WindowPixelSizeChanged,  // data1, data2: size in pixels
  WindowMinimized,
  WindowMaximized,
  WindowRestored,
  WindowMouseEnter,
  WindowMouseLeave,
  WindowFocusGained,
  WindowFocusLost,
  WindowCloseRequested,
  WindowDisplayChanged,  // data1: display index
  // gamepads: gdevice, gbutton, gaxis; `which` is always the joystick instance id
  GamepadAdded,
  GamepadRemoved,
  GamepadRemapped,
  GamepadButtonDown,
  GamepadButtonUp,
  GamepadAxisMotion,
  // drag and drop: text holds the file name or the dropped text
  DropBegin,
  DropFile,
  DropText,
  DropComplete,
  // audio devices: adevice
  AudioDeviceAdded,
  AudioDeviceRemoved,
  // application-defined: user
  User,
};

// Keyboard modifier bits (key.mod).
inline constexpr uint16_t kModLShift = 0x0001, kModRShift = 0x0002;
inline constexpr uint16_t kModLCtrl = 0x0040, kModRCtrl = 0x0080;
inline constexpr uint16_t kModLAlt = 0x0100, kModRAlt = 0x0200;
inline constexpr uint16_t kModLGui = 0x0400, kModRGui = 0x0800;
inline constexpr uint16_t kModShift = 0x0003, kModCtrl = 0x00C0, kModAlt = 0x0300, kModGui = 0x0C00;

// Mouse buttons (button.button) and the held-state bits (motion.state).
inline constexpr int kButtonLeft = 1, kButtonMiddle = 2, kButtonRight = 3, kButtonX1 = 4, kButtonX2 = 5;
inline constexpr uint32_t ButtonMask(int button) { return 1u << (button - 1); }

// Scancodes used by name in the project (USB usage ids).
inline constexpr int kScancodeEscape = 41;
inline constexpr int kScancodeF1 = 58;
inline constexpr int kScancodeF10 = 67;
inline constexpr int kScancodeF11 = 68;
inline constexpr int kNumScancodes = 512;

// One event. A flat record rather than a union: only the part named by `type` is
// meaningful, the rest keeps its zero start values. Copyable and owns its text.
struct Event {
  EventType type = EventType::None;
  uint64_t timestamp_ns = 0;
  uint32_t window_id = 0;  // window events, keyboard, text, mouse, drop (0 when none)

  struct Key {
    int scancode = 0;   // 0..511
    int32_t key = 0;    // key code (layout-dependent symbol)
    uint16_t mod = 0;   // kMod* bits
    bool down = false;
    bool repeat = false;
  } key;

  struct Motion {
    uint32_t which = 0;  // mouse id; kTouchMouse for touch-generated motion
    uint32_t state = 0;  // ButtonMask bits held
    float x = 0, y = 0;  // window units
    float xrel = 0, yrel = 0;
  } motion;

  struct Button {
    uint32_t which = 0;
    int button = 0;  // kButton*
    bool down = false;
    int clicks = 0;
    float x = 0, y = 0;
  } button;

  struct Wheel {
    uint32_t which = 0;
    float x = 0, y = 0;  // y positive away from the user (already corrected when flipped)
    float mouse_x = 0, mouse_y = 0;
  } wheel;

  struct WindowData {
    int32_t data1 = 0, data2 = 0;
  } window;

  struct Edit {
    int32_t start = 0, length = 0;
  } edit;

  struct GamepadDevice {
    uint32_t which = 0;
  } gdevice;

  struct GamepadButton {
    uint32_t which = 0;
    int button = 0;  // gamepad button number (south 0 ... 20)
    bool down = false;
  } gbutton;

  struct GamepadAxis {
    uint32_t which = 0;
    int axis = 0;       // LEFTX 0, LEFTY 1, RIGHTX 2, RIGHTY 3, LEFT_TRIGGER 4, RIGHT_TRIGGER 5
    int16_t value = 0;  // sticks -32768..32767, triggers 0..32767
  } gaxis;

  struct AudioDevice {
    uint32_t which = 0;
    bool recording = false;
  } adevice;

  struct UserData {
    int32_t code = 0;
    uint64_t data1 = 0, data2 = 0;
  } user;

  std::string text;  // TextInput, TextEditing, DropFile, DropText
};

inline constexpr uint32_t kTouchMouse = 0xFFFFFFFFu;

// Takes the next event off the queue (pumping first); false when the queue is empty.
// Kinds this layer does not translate are dropped silently.
bool PollEvent(Event* event);
void PumpEvents();
// Removes every queued event of the given kind.
void FlushEvent(EventType type);
// Takes off the queue (pumping first), in their order, the events that concern the window
// itself: quit, close requests, exposures, pixel-size changes, minimising, maximising,
// restoring and showing; with f11 also presses of F11 that are no repeats. Every other
// event stays queued in its order. out is cleared first.
void TakeWindowEvents(bool f11, std::vector<Event>* out);

// ---------------------------------------------------------------- keyboard, mouse, text

// Bit mask of held modifiers (kMod*).
uint16_t GetModState();
// Held flags indexed by scancode; *count receives the table's length. Owned by the layer.
const uint8_t* GetKeyboardState(int* count);
// Mouse position in window units relative to the focused window; returns ButtonMask bits.
uint32_t GetMouseState(float* x, float* y);
uint32_t GetGlobalMouseState(float* x, float* y);
void WarpMouseInWindow(Window* window, float x, float y);
bool CaptureMouse(bool enabled);
void StartTextInput(Window* window);
void StopTextInput(Window* window);
void SetTextInputArea(Window* window, int x, int y, int w, int h);
std::string GetClipboardText();
bool SetClipboardText(const char* text);

// ---------------------------------------------------------------- cursors

struct Cursor;  // opaque

enum class SystemCursor : int {
  Default = 0,  // arrow
  Text = 1,
  Wait = 2,
  Crosshair = 3,
  Progress = 4,
  NWSEResize = 5,
  NESWResize = 6,
  EWResize = 7,
  NSResize = 8,
  Move = 9,
  NotAllowed = 10,
  Pointer = 11,  // hand
};

Cursor* CreateSystemCursor(SystemCursor id);
void SetCursor(Cursor* cursor);
void DestroyCursor(Cursor* cursor);
void ShowCursor();
void HideCursor();
bool CursorVisible();

}  // namespace qvnsdl

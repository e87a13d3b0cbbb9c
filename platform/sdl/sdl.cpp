// The window-system layer on SDL2: start-up, windows, Vulkan surfaces, events, cursors.
#include <SDL.h>
#include <SDL_vulkan.h>

#include <cstring>

#include "platform/sdl/sdl_event.h"

namespace qvnsdl {
namespace {

// Maps this layer's init bits onto SDL2 subsystem bits one by one, so kInitVideo | kInitGamepad
// becomes SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER; any other bit in flags is dropped. Init,
// WasInit and QuitSubSystem all pass through here.
uint32_t InitFlags(uint32_t flags) {
  uint32_t f = 0;
  if (flags & kInitAudio) f |= SDL_INIT_AUDIO;
  if (flags & kInitVideo) f |= SDL_INIT_VIDEO;
  if (flags & kInitGamepad) f |= SDL_INIT_GAMECONTROLLER;
  if (flags & kInitEvents) f |= SDL_INIT_EVENTS;
  return f;
}

// The inverse of InitFlags, used by WasInit so that the answer comes back in this layer's bits;
// SDL bits without a counterpart here are dropped.
uint32_t OurInitFlags(uint32_t f) {
  uint32_t flags = 0;
  if (f & SDL_INIT_AUDIO) flags |= kInitAudio;
  if (f & SDL_INIT_VIDEO) flags |= kInitVideo;
  if (f & SDL_INIT_GAMECONTROLLER) flags |= kInitGamepad;
  if (f & SDL_INIT_EVENTS) flags |= kInitEvents;
  return flags;
}

// Copies at most cap - 1 bytes of UTF-8 text, never splitting a character.
void CopyUtf8(char* dst, size_t cap, const std::string& src) {
  // n is the number of bytes to copy: the whole string when it is shorter than cap - 1, else cap -
  // 1, which leaves room for the terminator. A 40-byte string with cap 32 gives n = 31.
  size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  // Only when the string is cut: if the first byte left out is a continuation byte (10xxxxxx), the
  // cut falls inside a character, so n steps back to that character's lead byte and the whole
  // character is left out. With "é" (C3 A9) at bytes 30..31 and n = 31, src[31] is A9, so n
  // becomes 30; src[30] is C3, so the loop stops and 30 bytes are copied.
  if (n < src.size()) {
    while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) --n;
  }
  // The terminator goes at dst[n], and n is never above cap - 1, so it stays inside the buffer.
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

// The window id and SDL's raw data1/data2 are stored before the switch, so each case only sets the
// type. An unlisted sub-event returns false, but these fields are already written.
bool WindowEvent(const SDL_WindowEvent& w, Event* out) {
  out->window_id = w.windowID;
  out->window.data1 = w.data1;
  out->window.data2 = w.data2;
  switch (w.event) {
    case SDL_WINDOWEVENT_SHOWN: out->type = EventType::WindowShown; return true;
    case SDL_WINDOWEVENT_HIDDEN: out->type = EventType::WindowHidden; return true;
    case SDL_WINDOWEVENT_EXPOSED: out->type = EventType::WindowExposed; return true;
    case SDL_WINDOWEVENT_MOVED: out->type = EventType::WindowMoved; return true;
    case SDL_WINDOWEVENT_RESIZED: out->type = EventType::WindowResized; return true;
    case SDL_WINDOWEVENT_SIZE_CHANGED: {
      // SDL2 reports window units here; the pixel size is asked of the window.
      out->type = EventType::WindowPixelSizeChanged;
      // If the window cannot be found, data1/data2 keep the window-unit values SDL sent.
      if (SDL_Window* win = SDL_GetWindowFromID(w.windowID)) {
        int pw = 0, ph = 0;
        SDL_GetWindowSizeInPixels(win, &pw, &ph);
        out->window.data1 = pw;
        out->window.data2 = ph;
      }
      return true;
    }
    case SDL_WINDOWEVENT_MINIMIZED: out->type = EventType::WindowMinimized; return true;
    case SDL_WINDOWEVENT_MAXIMIZED: out->type = EventType::WindowMaximized; return true;
    case SDL_WINDOWEVENT_RESTORED: out->type = EventType::WindowRestored; return true;
    case SDL_WINDOWEVENT_ENTER: out->type = EventType::WindowMouseEnter; return true;
    case SDL_WINDOWEVENT_LEAVE: out->type = EventType::WindowMouseLeave; return true;
    case SDL_WINDOWEVENT_FOCUS_GAINED: out->type = EventType::WindowFocusGained; return true;
    case SDL_WINDOWEVENT_FOCUS_LOST: out->type = EventType::WindowFocusLost; return true;
    case SDL_WINDOWEVENT_CLOSE: out->type = EventType::WindowCloseRequested; return true;
    case SDL_WINDOWEVENT_DISPLAY_CHANGED: out->type = EventType::WindowDisplayChanged; return true;
    default: return false;
  }
}

}  // namespace

// Resets out, then maps SDL's union by event type. SDL2 timestamps are milliseconds, so 1500 ms
// becomes 1,500,000,000 ns. in is not const because a drop event's string is freed and cleared
// here.
bool FromSdl(SDL_Event& in, Event* out) {
  *out = Event{};
  out->timestamp_ns = static_cast<uint64_t>(in.common.timestamp) * 1000000ull;
  switch (in.type) {
    case SDL_QUIT: out->type = EventType::Quit; return true;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      out->type = in.type == SDL_KEYDOWN ? EventType::KeyDown : EventType::KeyUp;
      out->window_id = in.key.windowID;
      out->key.scancode = in.key.keysym.scancode;
      out->key.key = in.key.keysym.sym;
      out->key.mod = in.key.keysym.mod;
      out->key.down = in.type == SDL_KEYDOWN;
      out->key.repeat = in.key.repeat != 0;
      return true;
    case SDL_TEXTINPUT:
      out->type = EventType::TextInput;
      out->window_id = in.text.windowID;
      out->text = in.text.text;
      return true;
    case SDL_TEXTEDITING:
      out->type = EventType::TextEditing;
      out->window_id = in.edit.windowID;
      out->text = in.edit.text;
      out->edit.start = in.edit.start;
      out->edit.length = in.edit.length;
      return true;
    case SDL_MOUSEMOTION:
      out->type = EventType::MouseMotion;
      out->window_id = in.motion.windowID;
      // SDL's touch-mouse id is replaced by kTouchMouse, and ToSdl maps it back, so callers never
      // compare against the SDL constant.
      out->motion.which = in.motion.which == SDL_TOUCH_MOUSEID ? kTouchMouse : in.motion.which;
      out->motion.state = in.motion.state;
      out->motion.x = static_cast<float>(in.motion.x);
      out->motion.y = static_cast<float>(in.motion.y);
      out->motion.xrel = static_cast<float>(in.motion.xrel);
      out->motion.yrel = static_cast<float>(in.motion.yrel);
      return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      out->type = in.type == SDL_MOUSEBUTTONDOWN ? EventType::MouseButtonDown : EventType::MouseButtonUp;
      out->window_id = in.button.windowID;
      out->button.which = in.button.which == SDL_TOUCH_MOUSEID ? kTouchMouse : in.button.which;
      out->button.button = in.button.button;
      out->button.down = in.type == SDL_MOUSEBUTTONDOWN;
      out->button.clicks = in.button.clicks;
      out->button.x = static_cast<float>(in.button.x);
      out->button.y = static_cast<float>(in.button.y);
      return true;
    case SDL_MOUSEWHEEL: {
      out->type = EventType::MouseWheel;
      out->window_id = in.wheel.windowID;
      out->wheel.which = in.wheel.which == SDL_TOUCH_MOUSEID ? kTouchMouse : in.wheel.which;
      // A flipped wheel has its amounts negated, so out always holds the normal direction; ToSdl
      // correspondingly always writes SDL_MOUSEWHEEL_NORMAL.
      float sign = in.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      out->wheel.x = sign * in.wheel.preciseX;
      out->wheel.y = sign * in.wheel.preciseY;
      out->wheel.mouse_x = static_cast<float>(in.wheel.mouseX);
      out->wheel.mouse_y = static_cast<float>(in.wheel.mouseY);
      return true;
    }
    // Window events are converted by WindowEvent, which returns false for sub-events it does not
    // list, so PollEvent moves on to the next event.
    case SDL_WINDOWEVENT: return WindowEvent(in.window, out);
    case SDL_CONTROLLERDEVICEADDED:
      // SDL2 reports the device index here; everything else uses the instance id.
      out->type = EventType::GamepadAdded;
      // The index is looked up while the device is still present, so the "added" id matches the
      // ids of later removed, button and axis events for the same pad.
      out->gdevice.which = static_cast<uint32_t>(SDL_JoystickGetDeviceInstanceID(in.cdevice.which));
      return true;
    case SDL_CONTROLLERDEVICEREMOVED:
      out->type = EventType::GamepadRemoved;
      out->gdevice.which = static_cast<uint32_t>(in.cdevice.which);
      return true;
    case SDL_CONTROLLERDEVICEREMAPPED:
      out->type = EventType::GamepadRemapped;
      out->gdevice.which = static_cast<uint32_t>(in.cdevice.which);
      return true;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
      out->type = in.type == SDL_CONTROLLERBUTTONDOWN ? EventType::GamepadButtonDown : EventType::GamepadButtonUp;
      out->gbutton.which = static_cast<uint32_t>(in.cbutton.which);
      out->gbutton.button = in.cbutton.button;
      out->gbutton.down = in.type == SDL_CONTROLLERBUTTONDOWN;
      return true;
    case SDL_CONTROLLERAXISMOTION:
      out->type = EventType::GamepadAxisMotion;
      out->gaxis.which = static_cast<uint32_t>(in.caxis.which);
      out->gaxis.axis = in.caxis.axis;
      out->gaxis.value = in.caxis.value;
      return true;
    case SDL_DROPBEGIN:
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPCOMPLETE:
      out->type = in.type == SDL_DROPBEGIN  ? EventType::DropBegin
                  : in.type == SDL_DROPFILE ? EventType::DropFile
                  : in.type == SDL_DROPTEXT ? EventType::DropText
                                            : EventType::DropComplete;
      out->window_id = in.drop.windowID;
      // The string is copied into out->text, then freed, then cleared in the event, so no caller
      // frees it a second time. A drop event without a string is still translated, with empty
      // text.
      if (in.drop.file) {
        out->text = in.drop.file;
        SDL_free(in.drop.file);
        in.drop.file = nullptr;
      }
      return true;
    case SDL_AUDIODEVICEADDED:
    case SDL_AUDIODEVICEREMOVED:
      out->type = in.type == SDL_AUDIODEVICEADDED ? EventType::AudioDeviceAdded : EventType::AudioDeviceRemoved;
      out->adevice.which = in.adevice.which;
      out->adevice.recording = in.adevice.iscapture != 0;
      return true;
    default:
      // Only SDL_USEREVENT itself is translated; any other type, including types above it, returns
      // false. The two pointers travel as integers.
      if (in.type == SDL_USEREVENT) {
        out->type = EventType::User;
        out->window_id = in.user.windowID;
        out->user.code = in.user.code;
        out->user.data1 = reinterpret_cast<uintptr_t>(in.user.data1);
        out->user.data2 = reinterpret_cast<uintptr_t>(in.user.data2);
        return true;
      }
      return false;
  }
}

// Builds an SDL event from ours; the memset leaves every field not set below at zero. Nanoseconds
// are truncated to milliseconds (2,999,999 ns gives 2 ms), and a result of 0 is treated as unset
// and replaced by the current tick count.
bool ToSdl(const Event& in, SDL_Event* out) {
  std::memset(out, 0, sizeof(*out));
  uint32_t ts = static_cast<uint32_t>(in.timestamp_ns / 1000000ull);
  if (ts == 0) ts = SDL_GetTicks();
  out->common.timestamp = ts;
  // Fills a window event with one sub-event and its two data words. Sub-events without data get 0,
  // 0.
  auto window = [&](uint8_t sub, int32_t d1, int32_t d2) {
    out->type = SDL_WINDOWEVENT;
    out->window.timestamp = ts;
    out->window.windowID = in.window_id;
    out->window.event = sub;
    out->window.data1 = d1;
    out->window.data2 = d2;
    return true;
  };
  switch (in.type) {
    // An empty event has no SDL form, so nothing is pushed.
    case EventType::None: return false;
    case EventType::Quit: out->type = SDL_QUIT; return true;
    case EventType::KeyDown:
    case EventType::KeyUp:
      out->type = in.type == EventType::KeyDown ? SDL_KEYDOWN : SDL_KEYUP;
      out->key.timestamp = ts;
      out->key.windowID = in.window_id;
      out->key.state = in.type == EventType::KeyDown ? SDL_PRESSED : SDL_RELEASED;
      out->key.repeat = in.key.repeat ? 1 : 0;
      out->key.keysym.scancode = static_cast<SDL_Scancode>(in.key.scancode);
      out->key.keysym.sym = in.key.key;
      out->key.keysym.mod = in.key.mod;
      return true;
    case EventType::TextInput:
      out->type = SDL_TEXTINPUT;
      out->text.timestamp = ts;
      out->text.windowID = in.window_id;
      // SDL2's text field has a fixed size, so longer text is cut at a character boundary by
      // CopyUtf8.
      CopyUtf8(out->text.text, sizeof(out->text.text), in.text);
      return true;
    case EventType::TextEditing:
      out->type = SDL_TEXTEDITING;
      out->edit.timestamp = ts;
      out->edit.windowID = in.window_id;
      CopyUtf8(out->edit.text, sizeof(out->edit.text), in.text);
      out->edit.start = in.edit.start;
      out->edit.length = in.edit.length;
      return true;
    case EventType::MouseMotion:
      out->type = SDL_MOUSEMOTION;
      out->motion.timestamp = ts;
      out->motion.windowID = in.window_id;
      out->motion.which = in.motion.which == kTouchMouse ? SDL_TOUCH_MOUSEID : in.motion.which;
      out->motion.state = in.motion.state;
      // Float positions are truncated toward zero into SDL2's integer fields; 10.9 becomes 10.
      out->motion.x = static_cast<Sint32>(in.motion.x);
      out->motion.y = static_cast<Sint32>(in.motion.y);
      out->motion.xrel = static_cast<Sint32>(in.motion.xrel);
      out->motion.yrel = static_cast<Sint32>(in.motion.yrel);
      return true;
    case EventType::MouseButtonDown:
    case EventType::MouseButtonUp:
      out->type = in.type == EventType::MouseButtonDown ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
      out->button.timestamp = ts;
      out->button.windowID = in.window_id;
      out->button.which = in.button.which == kTouchMouse ? SDL_TOUCH_MOUSEID : in.button.which;
      out->button.button = static_cast<Uint8>(in.button.button);
      out->button.state = in.type == EventType::MouseButtonDown ? SDL_PRESSED : SDL_RELEASED;
      out->button.clicks = static_cast<Uint8>(in.button.clicks);
      out->button.x = static_cast<Sint32>(in.button.x);
      out->button.y = static_cast<Sint32>(in.button.y);
      return true;
    case EventType::MouseWheel:
      out->type = SDL_MOUSEWHEEL;
      out->wheel.timestamp = ts;
      out->wheel.windowID = in.window_id;
      out->wheel.which = in.wheel.which == kTouchMouse ? SDL_TOUCH_MOUSEID : in.wheel.which;
      // The amounts were already normalized by FromSdl, so the direction is always normal and
      // preciseX/Y carry them unchanged.
      out->wheel.direction = SDL_MOUSEWHEEL_NORMAL;
      out->wheel.preciseX = in.wheel.x;
      out->wheel.preciseY = in.wheel.y;
      // The integer wheel fields are the truncated precise amounts, so 1.7 gives 1 and -0.5 gives
      // 0.
      out->wheel.x = static_cast<Sint32>(in.wheel.x);
      out->wheel.y = static_cast<Sint32>(in.wheel.y);
      out->wheel.mouseX = static_cast<Sint32>(in.wheel.mouse_x);
      out->wheel.mouseY = static_cast<Sint32>(in.wheel.mouse_y);
      return true;
    case EventType::WindowShown: return window(SDL_WINDOWEVENT_SHOWN, 0, 0);
    case EventType::WindowHidden: return window(SDL_WINDOWEVENT_HIDDEN, 0, 0);
    case EventType::WindowExposed: return window(SDL_WINDOWEVENT_EXPOSED, 0, 0);
    case EventType::WindowMoved: return window(SDL_WINDOWEVENT_MOVED, in.window.data1, in.window.data2);
    case EventType::WindowResized: return window(SDL_WINDOWEVENT_RESIZED, in.window.data1, in.window.data2);
    case EventType::WindowPixelSizeChanged:
      return window(SDL_WINDOWEVENT_SIZE_CHANGED, in.window.data1, in.window.data2);
    case EventType::WindowMinimized: return window(SDL_WINDOWEVENT_MINIMIZED, 0, 0);
    case EventType::WindowMaximized: return window(SDL_WINDOWEVENT_MAXIMIZED, 0, 0);
    case EventType::WindowRestored: return window(SDL_WINDOWEVENT_RESTORED, 0, 0);
    case EventType::WindowMouseEnter: return window(SDL_WINDOWEVENT_ENTER, 0, 0);
    case EventType::WindowMouseLeave: return window(SDL_WINDOWEVENT_LEAVE, 0, 0);
    case EventType::WindowFocusGained: return window(SDL_WINDOWEVENT_FOCUS_GAINED, 0, 0);
    case EventType::WindowFocusLost: return window(SDL_WINDOWEVENT_FOCUS_LOST, 0, 0);
    case EventType::WindowCloseRequested: return window(SDL_WINDOWEVENT_CLOSE, 0, 0);
    // Only data1 is carried here; data2 is always 0.
    case EventType::WindowDisplayChanged: return window(SDL_WINDOWEVENT_DISPLAY_CHANGED, in.window.data1, 0);
    case EventType::GamepadAdded: {
      // Pushed "added" events carry a device index in SDL2: find the instance id's index.
      int index = -1;
      // Scans every connected joystick for the instance id. If several match, the last one wins.
      // If none does (the pad is gone), the function returns false and nothing is pushed.
      for (int i = 0, n = SDL_NumJoysticks(); i < n; ++i) {
        if (static_cast<uint32_t>(SDL_JoystickGetDeviceInstanceID(i)) == in.gdevice.which) index = i;
      }
      if (index < 0) return false;
      out->type = SDL_CONTROLLERDEVICEADDED;
      out->cdevice.timestamp = ts;
      out->cdevice.which = index;
      return true;
    }
    case EventType::GamepadRemoved:
    case EventType::GamepadRemapped:
      // These events keep the instance id as FromSdl read it, so no lookup is needed.
      out->type = in.type == EventType::GamepadRemoved ? SDL_CONTROLLERDEVICEREMOVED : SDL_CONTROLLERDEVICEREMAPPED;
      out->cdevice.timestamp = ts;
      out->cdevice.which = static_cast<Sint32>(in.gdevice.which);
      return true;
    case EventType::GamepadButtonDown:
    case EventType::GamepadButtonUp:
      out->type = in.type == EventType::GamepadButtonDown ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
      out->cbutton.timestamp = ts;
      out->cbutton.which = static_cast<SDL_JoystickID>(in.gbutton.which);
      out->cbutton.button = static_cast<Uint8>(in.gbutton.button);
      out->cbutton.state = in.type == EventType::GamepadButtonDown ? SDL_PRESSED : SDL_RELEASED;
      return true;
    case EventType::GamepadAxisMotion:
      out->type = SDL_CONTROLLERAXISMOTION;
      out->caxis.timestamp = ts;
      out->caxis.which = static_cast<SDL_JoystickID>(in.gaxis.which);
      out->caxis.axis = static_cast<Uint8>(in.gaxis.axis);
      out->caxis.value = in.gaxis.value;
      return true;
    case EventType::DropBegin:
    case EventType::DropFile:
    case EventType::DropText:
    case EventType::DropComplete: {
      out->type = in.type == EventType::DropBegin  ? SDL_DROPBEGIN
                  : in.type == EventType::DropFile ? SDL_DROPFILE
                  : in.type == EventType::DropText ? SDL_DROPTEXT
                                                   : SDL_DROPCOMPLETE;
      out->drop.timestamp = ts;
      out->drop.windowID = in.window_id;
      // Only file and text drops carry a string; begin and complete keep the null file from the
      // memset.
      if (in.type == EventType::DropFile || in.type == EventType::DropText) {
        // The receiver frees it (FromSdl does), as with the window system's own drops.
        out->drop.file = SDL_strdup(in.text.c_str());
      }
      return true;
    }
    case EventType::AudioDeviceAdded:
    case EventType::AudioDeviceRemoved:
      out->type = in.type == EventType::AudioDeviceAdded ? SDL_AUDIODEVICEADDED : SDL_AUDIODEVICEREMOVED;
      out->adevice.timestamp = ts;
      out->adevice.which = in.adevice.which;
      out->adevice.iscapture = in.adevice.recording ? 1 : 0;
      return true;
    case EventType::User:
      out->type = SDL_USEREVENT;
      out->user.timestamp = ts;
      out->user.windowID = in.window_id;
      out->user.code = in.user.code;
      out->user.data1 = reinterpret_cast<void*>(static_cast<uintptr_t>(in.user.data1));
      out->user.data2 = reinterpret_cast<void*>(static_cast<uintptr_t>(in.user.data2));
      return true;
  }
  // Reached for any event type without a case in the switch; no SDL event is produced.
  return false;
}

// ---------------------------------------------------------------- start-up

bool Init(uint32_t flags) { return SDL_InitSubSystem(InitFlags(flags)) == 0; }
// SDL is asked only about the requested subsystems, so the answer is a subset of flags.
uint32_t WasInit(uint32_t flags) { return OurInitFlags(SDL_WasInit(InitFlags(flags))); }
void QuitSubSystem(uint32_t flags) { SDL_QuitSubSystem(InitFlags(flags)); }
void Quit() { SDL_Quit(); }
const char* GetError() { return SDL_GetError(); }
bool SetHint(const char* name, const char* value) { return SDL_SetHint(name, value) == SDL_TRUE; }
// Milliseconds since SDL's start, in 64 bits so the value does not wrap.
uint64_t GetTicks() { return SDL_GetTicks64(); }
uint64_t GetTicksNs() {
  // Both statics are set on the first call, so times count from the first GetTicksNs call, which
  // itself returns about 0.
  static const uint64_t freq = SDL_GetPerformanceFrequency();
  static const uint64_t start = SDL_GetPerformanceCounter();
  uint64_t d = SDL_GetPerformanceCounter() - start;
  // Whole seconds and the remainder are scaled separately, because d * 1e9 would overflow 64 bits
  // once d passes about 1.8e10 counts. With freq = 10,000,000 and d = 25,000,000: 2 * 1e9 +
  // 5,000,000 * 1e9 / 1e7 = 2,500,000,000 ns.
  return (d / freq) * 1000000000ull + (d % freq) * 1000000000ull / freq;
}

// SDL's string is copied and then freed. An empty string means SDL could not tell the path.
std::string GetBasePath() {
  char* p = SDL_GetBasePath();
  if (!p) return std::string();
  std::string s(p);
  SDL_free(p);
  return s;
}

// ---------------------------------------------------------------- windows

Window* CreateWindow(const char* title, int w, int h, uint32_t flags) {
  // Fullscreen means desktop fullscreen, which keeps the display mode; the window always opens
  // centred.
  uint32_t f = 0;
  if (flags & kWindowFullscreen) f |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  if (flags & kWindowHidden) f |= SDL_WINDOW_HIDDEN;
  if (flags & kWindowResizable) f |= SDL_WINDOW_RESIZABLE;
  if (flags & kWindowVulkan) f |= SDL_WINDOW_VULKAN;
  if (flags & kWindowHighPixelDensity) f |= SDL_WINDOW_ALLOW_HIGHDPI;
  return Wrap(SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, f));
}

void DestroyWindow(Window* window) {
  if (window) SDL_DestroyWindow(Native(window));
}

uint32_t GetWindowID(Window* window) { return window ? SDL_GetWindowID(Native(window)) : 0; }

// Maps SDL's flags back to ours. Desktop fullscreen includes SDL_WINDOW_FULLSCREEN's bit, so it
// reports kWindowFullscreen. kWindowMinimized comes only from here; CreateWindow ignores it.
uint32_t GetWindowFlags(Window* window) {
  if (!window) return 0;
  uint32_t f = SDL_GetWindowFlags(Native(window));
  uint32_t flags = 0;
  if (f & SDL_WINDOW_FULLSCREEN) flags |= kWindowFullscreen;
  if (f & SDL_WINDOW_HIDDEN) flags |= kWindowHidden;
  if (f & SDL_WINDOW_MINIMIZED) flags |= kWindowMinimized;
  if (f & SDL_WINDOW_RESIZABLE) flags |= kWindowResizable;
  if (f & SDL_WINDOW_VULKAN) flags |= kWindowVulkan;
  if (f & SDL_WINDOW_ALLOW_HIGHDPI) flags |= kWindowHighPixelDensity;
  return flags;
}

// true selects desktop fullscreen as CreateWindow does, false returns to a window; true is
// returned when SDL reports success.
bool SetWindowFullscreen(Window* window, bool fullscreen) {
  if (!window) return false;
  return SDL_SetWindowFullscreen(Native(window), fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) == 0;
}

bool SetWindowSize(Window* window, int w, int h) {
  // Sizes below 1 are refused before SDL sees them. true only means the request was passed on, not
  // that the window has that size yet.
  if (!window || w < 1 || h < 1) return false;
  SDL_SetWindowSize(Native(window), w, h);
  return true;
}

void SetWindowMinimumSize(Window* window, int w, int h) {
  if (window) SDL_SetWindowMinimumSize(Native(window), w, h);
}

// Window units; GetWindowSizeInPixels gives the drawable size, which differs on high-density
// displays.
bool GetWindowSize(Window* window, int* w, int* h) {
  if (!window) return false;
  SDL_GetWindowSize(Native(window), w, h);
  return true;
}

bool GetWindowSizeInPixels(Window* window, int* w, int* h) {
  if (!window) return false;
  SDL_GetWindowSizeInPixels(Native(window), w, h);
  return true;
}

void SetWindowTitle(Window* window, const char* title) {
  if (window) SDL_SetWindowTitle(Native(window), title);
}
void ShowWindow(Window* window) {
  if (window) SDL_ShowWindow(Native(window));
}
void RaiseWindow(Window* window) {
  if (window) SDL_RaiseWindow(Native(window));
}

void SyncWindow(Window* window) {
  // SDL2 has no way to wait for the window manager; pumping lets pending configure
  // notifications arrive so that sizes asked right after are current where possible.
  if (window) SDL_PumpEvents();
}

Window* GetKeyboardFocus() { return Wrap(SDL_GetKeyboardFocus()); }

// ---------------------------------------------------------------- Vulkan

bool VulkanCreateSurface(Window* window, void* instance, uint64_t* surface) {
  // The reason is stored with SDL_SetError, so GetError explains this failure the same way it
  // explains SDL's own.
  if (!window || !instance || !surface) {
    SDL_SetError("no window or instance");
    return false;
  }
  VkSurfaceKHR s{};
  if (!SDL_Vulkan_CreateSurface(Native(window), static_cast<VkInstance>(instance), &s)) return false;
  *surface = reinterpret_cast<uint64_t>(s);
  return true;
}

void VulkanDestroySurface(void* instance, uint64_t surface) {
  // SDL2 has no destroy call: look up vkDestroySurfaceKHR through the loader SDL opened.
  if (!instance || !surface) return;
  using GetProc = void (*(*)(VkInstance, const char*))();
  using Destroy = void (*)(VkInstance, VkSurfaceKHR, const void*);
  // The loader's vkGetInstanceProcAddr, as SDL returns it; null when no Vulkan loader is
  // available, and then nothing is destroyed.
  auto gipa = reinterpret_cast<GetProc>(SDL_Vulkan_GetVkGetInstanceProcAddr());
  if (!gipa) return;
  auto destroy = reinterpret_cast<Destroy>(
      gipa(static_cast<VkInstance>(instance), "vkDestroySurfaceKHR"));
  // A null allocator selects Vulkan's default allocation callbacks.
  if (destroy) destroy(static_cast<VkInstance>(instance), reinterpret_cast<VkSurfaceKHR>(surface), nullptr);
}

// The usual two-call form: first ask for the count, then fill that many names. Failure on either
// call returns an empty list, and the second resize keeps only what SDL wrote.
std::vector<const char*> VulkanGetInstanceExtensions(Window* window) {
  std::vector<const char*> out;
  unsigned int n = 0;
  // A null window is passed on as null to SDL.
  SDL_Window* w = window ? Native(window) : nullptr;
  if (!SDL_Vulkan_GetInstanceExtensions(w, &n, nullptr) || n == 0) return out;
  out.resize(n);
  if (!SDL_Vulkan_GetInstanceExtensions(w, &n, out.data())) return {};
  out.resize(n);
  return out;
}

void* VulkanGetInstanceProcAddr() { return SDL_Vulkan_GetVkGetInstanceProcAddr(); }

// ---------------------------------------------------------------- events

bool PollEvent(Event* event) {
  SDL_Event e;
  // Events that FromSdl does not translate are skipped, so one call may use up several queued
  // events before returning one. A drop string still attached to a skipped event is freed.
  while (SDL_PollEvent(&e)) {
    if (FromSdl(e, event)) return true;
    if ((e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) && e.drop.file) SDL_free(e.drop.file);
  }
  return false;
}

void PumpEvents() { SDL_PumpEvents(); }

void FlushEvent(EventType type) {
  // Take the whole queue and put back what is not of that kind, in order.
  SDL_PumpEvents();
  std::vector<SDL_Event> all;
  SDL_Event batch[64];
  int n = 0;
  while ((n = SDL_PeepEvents(batch, 64, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT)) > 0) {
    all.insert(all.end(), batch, batch + n);
  }
  for (SDL_Event& e : all) {
    Event ours;
    // FromSdl works on a copy because it frees the drop string and clears it. e still holds the
    // old, now freed, pointer, so a drop that goes back into the queue gets a fresh copy of the
    // text.
    SDL_Event copy = e;
    const bool known = FromSdl(copy, &ours);  // frees a drop's text in copy
    // Events of the flushed type are left out. Untranslated events go back unchanged, in their
    // original order.
    if (known && ours.type == type) continue;
    if (known && (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) && e.drop.file) {
      e.drop.file = SDL_strdup(ours.text.c_str());
    }
    SDL_PeepEvents(&e, 1, SDL_ADDEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
}

namespace {

// The events TakeWindowEvents takes, as SDL gives them.
struct Taken {
  // When set, F11 key presses are taken as well.
  bool f11 = false;
  std::vector<SDL_Event> events;
};

// Filter callback for SDL_FilterEvents: returning 0 removes the event from the queue, 1 keeps it.
// It takes quit requests, the listed window sub-events and, when asked, a non-repeated F11 press,
// copying each into t.events.
int TakeWindowEvent(void* context, SDL_Event* e) {
  Taken& t = *static_cast<Taken*>(context);
  bool take = e->type == SDL_QUIT;
  if (e->type == SDL_WINDOWEVENT) {
    switch (e->window.event) {
      case SDL_WINDOWEVENT_CLOSE:
      case SDL_WINDOWEVENT_EXPOSED:
      case SDL_WINDOWEVENT_SIZE_CHANGED:
      case SDL_WINDOWEVENT_MINIMIZED:
      case SDL_WINDOWEVENT_MAXIMIZED:
      case SDL_WINDOWEVENT_RESTORED:
      case SDL_WINDOWEVENT_SHOWN:
        take = true;
        break;
      default:
        break;
    }
  }
  if (e->type == SDL_KEYDOWN && t.f11 && e->key.keysym.scancode == kScancodeF11 && !e->key.repeat) take = true;
  if (!take) return 1;
  t.events.push_back(*e);
  return 0;  // off the queue
}

}  // namespace

// Pumps first so that pending system events are in the queue, removes the wanted ones through the
// filter, and then translates them after the filter has run, in queue order. Events FromSdl
// rejects are dropped.
void TakeWindowEvents(bool f11, std::vector<Event>* out) {
  out->clear();
  SDL_PumpEvents();
  Taken t;
  t.f11 = f11;
  SDL_FilterEvents(TakeWindowEvent, &t);
  for (SDL_Event& e : t.events) {
    Event ours;
    if (FromSdl(e, &ours)) out->push_back(std::move(ours));
  }
}

// ---------------------------------------------------------------- keyboard, mouse, text

uint16_t GetModState() { return static_cast<uint16_t>(SDL_GetModState()); }

// SDL's own array, indexed by scancode; count receives its length.
const uint8_t* GetKeyboardState(int* count) { return SDL_GetKeyboardState(count); }

uint32_t GetMouseState(float* x, float* y) {
  int ix = 0, iy = 0;
  // SDL2 gives integer positions, so the floats are always whole numbers; a null pointer skips
  // that coordinate.
  uint32_t b = SDL_GetMouseState(&ix, &iy);
  if (x) *x = static_cast<float>(ix);
  if (y) *y = static_cast<float>(iy);
  return b;
}

uint32_t GetGlobalMouseState(float* x, float* y) {
  int ix = 0, iy = 0;
  uint32_t b = SDL_GetGlobalMouseState(&ix, &iy);
  if (x) *x = static_cast<float>(ix);
  if (y) *y = static_cast<float>(iy);
  return b;
}

void WarpMouseInWindow(Window* window, float x, float y) {
  // A null window is passed to SDL as null, meaning the window that has the mouse focus.
  SDL_WarpMouseInWindow(window ? Native(window) : nullptr, static_cast<int>(x), static_cast<int>(y));
}

bool CaptureMouse(bool enabled) { return SDL_CaptureMouse(enabled ? SDL_TRUE : SDL_FALSE) == 0; }
// SDL2 text input is not tied to a window, so the window argument is ignored.
void StartTextInput(Window*) { SDL_StartTextInput(); }
void StopTextInput(Window*) { SDL_StopTextInput(); }

// The rectangle is in window coordinates; SDL2 keeps a single one, so the window argument is
// ignored.
void SetTextInputArea(Window*, int x, int y, int w, int h) {
  SDL_Rect r{x, y, w, h};
  SDL_SetTextInputRect(&r);
}

std::string GetClipboardText() {
  char* t = SDL_GetClipboardText();
  if (!t) return std::string();
  std::string s(t);
  SDL_free(t);
  return s;
}

// A null text is sent as an empty string, which clears the clipboard.
bool SetClipboardText(const char* text) { return SDL_SetClipboardText(text ? text : "") == 0; }

// ---------------------------------------------------------------- cursors

Cursor* CreateSystemCursor(SystemCursor id) {
  // The cast relies on SystemCursor's values being the same as SDL_SystemCursor's.
  return reinterpret_cast<Cursor*>(SDL_CreateSystemCursor(static_cast<SDL_SystemCursor>(static_cast<int>(id))));
}
void SetCursor(Cursor* cursor) { SDL_SetCursor(reinterpret_cast<SDL_Cursor*>(cursor)); }
void DestroyCursor(Cursor* cursor) {
  if (cursor) SDL_FreeCursor(reinterpret_cast<SDL_Cursor*>(cursor));
}
void ShowCursor() { SDL_ShowCursor(SDL_ENABLE); }
void HideCursor() { SDL_ShowCursor(SDL_DISABLE); }
// SDL_QUERY reads the current state without changing it.
bool CursorVisible() { return SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE; }

}  // namespace qvnsdl

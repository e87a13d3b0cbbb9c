// The real process's window on the X display (Xvfb in CI): finding it and reading its
// pixels. Include after every other header: Xlib's macros (None, Bool, Status, ...) would
// break them.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

namespace qvntest {

inline constexpr const char* kWindowTitle = "Quorvane Book One (qvn-gpu)";

// The window of process pid with the given title (other tests may have windows of the
// same title on the same display), searched from w down; 0 when there is none.
inline Window FindWindow(Display* d, Window w, const char* title, pid_t pid) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = std::strcmp(name, title) == 0;
    XFree(name);
    if (match) {
      Atom type;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* prop = nullptr;
      match = XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                                 &n, &after, &prop) == Success &&
              prop && n == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(prop)) == pid;
      if (prop) XFree(prop);
      if (match) return w;
    }
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = FindWindow(d, kids[i], title, pid);
  if (kids) XFree(kids);
  return found;
}

// The window of process pid with the main title, waited for (about 10 s at most, while the
// process starts on a busy machine); 0 when none came.
inline Window WaitForWindow(Display* d, pid_t pid) {
  Window w = 0;
  for (int i = 0; i < 200 && !w; ++i) {
    w = FindWindow(d, DefaultRootWindow(d), kWindowTitle, pid);
    if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return w;
}

// Windows of other processes may vanish while we look at them.
inline int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// The window's pixel at (x, y) as 0xRRGGBB, or all ones when it cannot be read.
inline uint32_t WindowPixel(Display* d, Window w, int x, int y) {
  XImage* img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0xFFFFFFFFu;
  const unsigned long v = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return static_cast<uint32_t>(v & 0xFFFFFF);
}

struct Rgb {
  int r = -1, g = -1, b = -1;
};

// A copy of a window's pixels.
struct Shot {
  int w = 0, h = 0;
  std::vector<Rgb> px;
  Rgb At(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h ? px[size_t(y) * w + x] : Rgb{}; }
  int Count(int x0, int x1, int y0, int y1, const std::function<bool(Rgb)>& f) const {
    int n = 0;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) n += f(At(x, y)) ? 1 : 0;
    return n;
  }
};

inline bool Near(Rgb c, int r, int g, int b, int tol) {
  return std::abs(c.r - r) <= tol && std::abs(c.g - g) <= tol && std::abs(c.b - b) <= tol;
}

inline std::string Str(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// A key press or release sent straight to window w (no keyboard focus needed), as the
// window system would deliver it; with its server time in ms when given (a release and a
// press of one key at the same time read as the keyboard's own repeat).
inline void SendKey(Display* d, Window w, KeySym sym, bool press, Time time = CurrentTime) {
  XKeyEvent k{};
  k.type = press ? KeyPress : KeyRelease;
  k.display = d;
  k.window = w;
  k.root = DefaultRootWindow(d);
  k.time = time;
  k.same_screen = True;
  k.keycode = XKeysymToKeycode(d, sym);
  XSendEvent(d, w, True, press ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&k));
  XFlush(d);
}

// The window manager's close request (the window's close button), sent straight to window w.
inline void SendClose(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XSync(d, False);
}

// A mouse button press or release at window point (x, y), sent straight to window w.
inline void SendButton(Display* d, Window w, unsigned button, int x, int y, bool press) {
  XButtonEvent b{};
  b.type = press ? ButtonPress : ButtonRelease;
  b.display = d;
  b.window = w;
  b.root = DefaultRootWindow(d);
  b.time = CurrentTime;
  b.x = x;
  b.y = y;
  b.button = button;
  b.same_screen = True;
  XSendEvent(d, w, True, press ? ButtonPressMask : ButtonReleaseMask, reinterpret_cast<XEvent*>(&b));
  XFlush(d);
}

// All of window w's pixels; empty when they cannot be read.
inline Shot GrabWindow(Display* d, Window w) {
  Shot s;
  XWindowAttributes wa{};
  if (!XGetWindowAttributes(d, w, &wa)) return s;
  XImage* img = XGetImage(d, w, 0, 0, wa.width, wa.height, AllPlanes, ZPixmap);
  if (!img) return s;
  s.w = wa.width;
  s.h = wa.height;
  s.px.resize(size_t(s.w) * s.h);
  for (int y = 0; y < s.h; ++y)
    for (int x = 0; x < s.w; ++x) {
      const unsigned long v = XGetPixel(img, x, y);
      s.px[size_t(y) * s.w + x] = {int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)};
    }
  XDestroyImage(img);
  return s;
}

}  // namespace qvntest

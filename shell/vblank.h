// The per-vblank pipeline's pure steps: the GS feedback-write packet, the present decision
// and the live super-sampling re-apply. Renderer::Vsync (shell/vblank.cpp) runs them.
#pragma once
#include <cstdint>
#include <string>

namespace qvnvblank {

// The privileged registers the feedback write reads.
struct FeedbackRegs {
  uint64_t extwrite = 0, extbuf = 0, extdata = 0, dispfb1 = 0, dispfb2 = 0;
};

inline constexpr uint32_t kFeedbackPacketSize = 80;

// The local-to-local GIF packet (path 2) that copies the displayed frame buffer into the
// feedback buffer; false when nothing is to be sent (EXTWRITE clear, source and
// destination the same, or a zero width).
bool FeedbackPacket(const FeedbackRegs& regs, uint8_t out[kFeedbackPacketSize]);

// Present decision state, carried from vblank to vblank. Every vblank counts in exactly
// one of presented, held, repeats and skipped; presents between vblanks count apart.
struct PresentState {
  uint64_t last_gs_changes = 0;  // counted messages at the previous decision
  uint64_t last_live = 0;        // serial of the native image seen at the previous decision (0: none)
  uint64_t presented = 0;        // vblanks presented
  uint64_t repeats = 0;          // not presented: nothing new
  uint64_t skipped = 0;          // not presented: the game was ahead
  bool pending = false;          // a new picture not presented yet (it waits while the game is ahead)
  uint64_t last_overlay = 0;     // the overlay's drawn serial at the previous decision
  uint64_t held = 0;             // not presented: the device was busy with a composite
  uint64_t shown_live = 0;       // serial of the native image on offer at the last present
  uint64_t between = 0;          // presents made between vblanks (IdlePresent)
};

struct PresentIn {
  bool menu_open = false;   // overlay menu open
  bool menu_test = false;   // a menu test runs
  uint64_t live = 0;        // serial of the native composite image on offer (0: none)
  uint64_t messages = 0;    // counted messages so far
  uint32_t game_vsync = 0;  // the game's latest vblank number
  uint32_t vsync = 0;       // the vblank number of this message
  uint64_t vsyncs = 0;      // vblanks processed so far
  uint64_t last_present_vsync = 0;
  bool changed = false;     // the picture changed without a GS message (see View)
  uint64_t overlay = 0;     // the overlay's drawn serial (qvnmenu::DrawnSerial)
  bool shot = false;        // a screenshot of this vblank's picture is pending
  bool composing = false;   // a native composite is still being made on the device
  bool due = false;         // this vblank's native composite is due but not made yet
};

// Whether the game is ahead: more than one vblank, with something presented within the
// last three vblanks. Such a vblank is not presented (unless a menu test runs).
bool Behind(const PresentIn& in);

// Whether the native step may make this vblank's composite, known before it runs (from
// the fields the native step does not change: the menu, the menu test, the screenshot, the
// vblank numbers and the native image on offer before it): the vblank's picture may be
// presented or is wanted (a menu test runs, a screenshot waits, or the game is not
// ahead), and no native image made earlier still waits for its present (a new
// composite would hold that present up on the device).
bool MayCompose(const PresentState& s, const PresentIn& in);

// True when this vblank is presented; updates the state's counters. A new picture (a
// counted message, a new native image, a changed view, a change of what the overlay
// draws) that is not presented because the game is ahead, or because a composite is still
// being made on the device (presenting would wait for it), stays pending until the first
// vblank without either, or until IdlePresent shows it. The open menu presents every
// vblank but those behind the game (a present holds the loop while the device draws it); a
// menu test every vblank. Messages that arrive while one native image stays on offer are
// not shown by it: when it goes, they make the picture new. A vblank whose composite is due
// but not made (the device busy) is held, not a repeat: its picture comes with the
// composite.
bool DecidePresent(PresentState& s, const PresentIn& in);

// Between vblanks, while the ring is empty: what the window's picture may have changed by.
struct IdleIn {
  bool changed = false;    // the view changed or the window was uncovered (see View)
  bool paused = false;     // no vblank for a while: the game paused
  uint64_t live = 0;       // serial of the native composite image on offer (0: none)
  uint64_t messages = 0;   // counted messages so far
  bool composing = false;  // a native composite is still being made on the device
};
// True when a picture is presented now, between vblanks: the same picture again for a
// changed view; once the game paused, the one the last vblank held while the device was
// busy (once the device is done) or a native image made after it. Until the pause those
// wait for the next vblank, so that the pictures follow the game's pace. Counts such
// presents apart.
bool IdlePresent(PresentState& s, const IdleIn& in);

// What shapes the picture in the window besides the game's messages: when any of it
// differs from the previous vblank's, the next vblank presents once.
struct View {
  std::string aspect;  // `display.aspect`
  bool integer = false;
  bool nearest = false;
  uint32_t win_w = 0, win_h = 0;  // the window's pixel size
  bool minimized = false;
  bool menu = false;  // the overlay menu is open or a menu test runs
};

// Super-sampling re-apply. rate and textures are the last values set (-1: none seen yet).
struct Ssaa {
  int32_t rate = -1;
  int32_t textures = -1;
};

struct SsaaChange {
  bool apply = false;  // flush and set the rate on the GS now
  uint32_t rate = 1;
  bool textures = false;
};

// From the `renderer.ssaa` and `renderer.ssaa_textures` values; updates s.
SsaaChange SsaaReapply(Ssaa& s, int setting_rate, bool setting_textures);

}  // namespace qvnvblank

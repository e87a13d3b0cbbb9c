// The channel with the game: the process-wide pointers into the shared region, the shared
// futex, and the message loop that consumes the ring on the main thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "channel/channel.h"

struct Renderer;

// The mapped region, the ring start and the reply area; set by start-up.
extern uint8_t* shm;
extern uint8_t* ring;
extern uint8_t* reply;
// The parent's process id, recorded at start.
extern pid_t g_parent;

inline GpuHeader& Header() { return *reinterpret_cast<GpuHeader*>(shm); }

// The futex system call on a word of the shared region: op 0 waits while *word == value
// (timeout_ns > 0 bounds the wait), op 1 wakes up to value waiters. Shared, never the
// process-private variant. The result is ignored.
void Futex(uint32_t* word, int op, uint32_t value, int64_t timeout_ns);

namespace qvnloop {

struct Args {
  int fd = 3;          // shared-memory descriptor
  std::string stream;  // raw frame stream path; empty: none
};
// Every argument in order: "--stream=PATH" sets the stream path, anything else is the
// descriptor in decimal (no check; the last of each kind wins).
Args ParseArgs(int argc, char** argv);

// The PMODE value stored for a game's value v: unchanged when raw or when circuit 2 alone
// is enabled, otherwise circuit 1 on and opaque (ALP 0xFF, MMOD 1), circuit 2 off.
uint64_t PmodeRewrite(uint64_t v, bool raw);

// The periodic GS flush: adds size GIF bytes to since and returns true (since back at 0)
// once kb KiB have gathered; kb 0 never flushes.
bool FlushDue(uint64_t* since, uint64_t kb, uint32_t size);

// Checks the message header m at free-running position p against the write position w.
// Returns the number of bytes the message occupies (the skip to the ring's end for a
// wrap), or 0 when the header or payload would run past the ring's end or past w.
uint64_t MessageSpan(uint32_t p, uint32_t w, const GpuMsg& m);

// The game's write position as the loop takes it at read position p, read by load(ctx):
// one that implies more bytes than the ring holds (behind p, or past a whole ring) is read
// once more, in case the game's store was caught half-written; *broken says whether it
// still does.
uint32_t WritePosition(uint32_t p, uint32_t (*load)(void* ctx), void* ctx, bool* broken);

// Why a setup request is answered at once with "no window" (status 2): no window, or no
// overlay renderer to show the setup screen with (the user never saw a choice, so the game
// must not hear that the user quit). Null when the screen can be shown.
const char* SetupUnshown(bool window, bool overlay_ready);

// One checked message (type below MsgTypeCount, payload of m.size bytes in place): counts
// it unless it is a vblank or a wrap, then does what its type asks. Returns false for
// MsgQuit (logged; the caller ends the process).
bool Handle(Renderer& r, const GpuMsg& m, const uint8_t* payload);

// How Drain ended: the ring is empty, a quit message came (logged; the read position
// stays on it), or a message was broken (logged).
enum class Drained { kEmpty, kQuit, kBroken };
// Consumes every message between *pos and the game's write position, publishing the read
// position after each; *pos follows. Never waits for the game.
Drained Drain(Renderer& r, uint32_t* pos);

// Consumes the ring forever. Returns 1 for a message type above 10, a broken message or a
// write position that cannot be; every other end of the process is End().
int Run(Renderer& r);

// Every end of the process but a failure (quit, window closed, the game gone, the menu's
// quit): a settings change still waiting out its debounce is saved first (one try, into a
// regular file only, so it cannot hang), then, with idle, its device's work is waited for,
// and the process ends at once with status 0; nothing else is torn down.
[[noreturn]] void End(Renderer* idle = nullptr);

// SIGTERM (the game's death sends it too) asks for an end rather than killing the process
// on the spot, so that a pending change is saved as at every other end: the loop's empty-ring
// wait, every vblank and every setup frame look (Gone). A process that does not get there
// within a few seconds is ended by an alarm all the same.
void CatchTerm();
// Whether SIGTERM came, or (parent: looked at, a system call) the game is no longer the
// parent.
bool Gone(bool parent);
// The end for Gone: "game went away" and End() when the game is gone; else the SIGTERM's
// end, after the save.
[[noreturn]] void EndGone();

}  // namespace qvnloop

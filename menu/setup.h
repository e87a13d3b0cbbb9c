// The first-run setup screen's state and its file chooser, inside the overlay menu. The
// host shell reaches the screen through menu/menu.h (SetupBegin, SetupResult, ...); this
// header is for the menu's own files and the tests.
#pragma once
#include <string>

namespace qvnmenu {

// ---- for the host shell's setup loop

// Opens the screen. Reason 1: the game found no image; any other reason with a non-empty
// disc_image: the configured image is validated again.
void SetupBegin(int reason, const std::string& disc_image, const std::string& game_dir);
// Polled after every setup frame: 0 while undecided (or not active); 1 with *path set to
// the chosen image; −1 when the user quits. Reports a decision once and closes the screen.
int SetupResult(std::string* path);
// After SetupResult gave 1: the path was stored as [game] iso and the settings file saved.
bool SetupSaved();
// The screen is shown.
bool SetupActive();
// Closes the screen without a decision (the window closed, the game went away): a
// chooser still open is ended.
void SetupClose();

// ---- inside the menu

// Validates a candidate and makes it the screen's current one (status, texts, focus).
void SetupCandidate(const std::string& path, bool remembered);
// Opens the desktop file chooser unless one is already showing.
void SetupChoose();
// The chooser's answer, on the chooser's own thread: `files` is the list of chosen files
// (its first entry used; an empty list means cancelled) or null when the chooser failed,
// with the reason in SetupChooserError(). `userdata` tells which chooser answers; a late
// answer of one that was closed is dropped.
void SetupDialogDone(void* userdata, const char* const* files, int filter);
// The failure text of the last chooser that failed on the calling thread.
const char* SetupChooserError();

// Takes the chooser's answer when it came (the setup frame's first step): clears the
// pending flag only then, validates a chosen file, or turns a failure into status 1.
void SetupPoll();
// Presses CONTINUE: validates the path again and, when it still passes, stores it as
// [game] iso, saves the settings and decides 1.
void SetupContinue();
// Presses QUIT: decides −1.
void SetupQuit();

// What the screen shows, for its frame and the tests.
struct SetupView {
  bool active;
  int result;
  int status;
  bool pending;
  int focus_req;
  const std::string* path;
  const std::string* message;
  const std::string* detail;
};
SetupView SetupPeek();
// The status line the screen shows: the message, or the wait for the chooser.
const char* SetupStatusLine();
// Takes the focus request (−1 afterwards).
int SetupTakeFocus();

// The chooser's default folder: the current path's folder, else $HOME/, else none ("").
std::string SetupDefaultFolder();

}  // namespace qvnmenu

// Inside the overlay menu: the host's state that the menu's pages, the performance
// overlay, the setup screen and the test hooks share, and the operations they call.
// Main thread only.
#pragma once
#include <imgui/imgui.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "menu/menu.h"
#include "overlay/render.h"

namespace qvnsdl {
struct Window;
}

namespace qvnmenu {

// ---- Host state (menu/host.cpp)

extern Host g_host;               // the host shell's callbacks
extern int g_tab;                 // the settings window's tab
extern int g_tab_req;             // a pending tab switch, -1 none
extern float g_fade;              // the menu's fade-in 0..1
extern ImFont* g_head;            // heading font
extern ImFont* g_small;           // small font
extern bool g_game_menu_up;       // the rebuilt game menu asks for the settings button
extern int g_overlay;             // performance overlay: 0 off, 1 fps, 2 full
extern bool g_reset;              // the menu opened or closed since the last ImGui frame
extern uint8_t* g_shared;         // the settings record, null when there is none
// Value at start of every settings key that does not apply live.
extern std::vector<std::pair<std::string, std::string>> g_boot_values;
extern std::string g_mc_dir;      // default memory-card folder
extern Stats g_st;                // the last statistics
extern std::vector<float> g_ft;   // frame times in ms (up to kFrameRing)
extern int g_ft_pos;              // next write position in g_ft
extern float g_fps_shown;         // pictures presented a second (Stats::presents), over about 0.5 s
extern float g_vps_shown;         // frames (vblanks) a second, over the same time

inline constexpr int kFrameRing = 2048;
// Offset of the game's open-request word in the settings record.
inline constexpr uint32_t kOpenRequestOffset = 0x28;

// Opens or closes the settings menu (nothing when already so).
void SetOpen(bool open);
// The overlay's scale for a display of `size` units: its height over 1080, at least 600 /
// 1080 (in a window too narrow for that, what its width allows, down to kMinScale:
// 9-pixel small text).
float MenuScale(ImVec2 size);
inline constexpr float kMinScale = 0.45f;
// Rebuilds the font atlas for display scale s and pixel density d.
void FontsUp(float s, float d);
// Fonts and style for display scale s and pixel density d, rebuilt only when either
// changed since the last call.
void ScaleUp(float s, float d);
// Forgets held keys, buttons, modifiers and typed text, with the gamepad navigation state;
// what waits in the input queue stays (it came after the change that asked for this).
void ClearInput();
// The full-screen backdrop and a framed panel (sizes in display units, alpha 0..1).
void Backdrop(ImDrawList* list, ImVec2 size, float s, float alpha);
// The same backdrop drawn from an image made once per size, scale and pixel density (one
// quad a frame); Backdrop itself when no image can be made. With `panel`, the image also
// holds a framed panel with its grid (Panel) over the backdrop, clipped as given: for a
// window that draws nothing else between its backdrop and its panel.
struct LayerPanel {
  ImVec2 min, max;            // the panel
  ImVec2 clip_min, clip_max;  // where it shows
};
void BackdropLayer(ImDrawList* list, ImVec2 size, float s, float alpha, const LayerPanel* panel = nullptr);
// Forgets the image BackdropLayer drew from (ResetForTest).
void BackdropResetForTest();
void Panel(ImDrawList* list, ImVec2 min, ImVec2 max, float s, float alpha, bool grid);
// DrawBrackets: overlay/render.h.
// "[qvn-gpu] menu: ..." on standard error.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- ImGui's platform side over the window (menu/imgui_glue.cpp)

// Maps ImGui's navigation keys to the window system's scancodes.
void GlueInit();
// Display size (window units) of the surface the overlay draws into (surface_w x
// surface_h pixels; 0 x 0: the window's pixel size), framebuffer scale (pixels per unit)
// and time step from the window; the step is never 0.
void GlueNewFrame(qvnsdl::Window* window, uint32_t surface_w, uint32_t surface_h);

// The window (null headless) and the device the overlay draws with.
qvnsdl::Window* HostWindow();
Vulkan::Device* HostDevice();
// The host's monotonic clock in seconds (tests put their own in).
double Now();

// ---- Event and gamepad routing (menu/routing.cpp)

// The gamepad step: the menu pad into ImGui's navigation and the menu combos. Runs right
// before ImGui::NewFrame, and at the end of frames that build no ImGui frame.
void PadFrame();
// Right after ImGui::NewFrame: key and button releases that came in the same frame as
// their press reach ImGui now, so a quick tap is seen down for one frame.
void GlueAfterNewFrame();
// Forgets the gamepad navigation state and the pad keys (with ImGui's own key state); the
// input queue keeps what waits in it.
void RouteClear();

// Gamepad keys of the navigation map, for the pages' Gamepad* keys.
enum PadKey : int {
  kPadFaceDown,  // activate (south; east with the "nintendo" layout)
  kPadFaceRight, // cancel (east; south with "nintendo")
  kPadFaceLeft,
  kPadFaceUp,
  kPadL1,
  kPadR1,
  kPadDpadUp,
  kPadDpadDown,
  kPadDpadLeft,
  kPadDpadRight,
  kPadKeyCount
};
// Held now.
bool PadKeyDown(int key);
// Seconds held as of this ImGui frame; -1 when up.
float PadKeyDuration(int key);
// Pressed this frame; with repeat also the repeats at ImGui's key repeat timing.
bool PadKeyPressed(int key, bool repeat = true);

// What the routing does with what it decides; tests put their own in to see each decision.
struct RouteSink {
  void (*imgui)(const qvnsdl::Event& event);  // the event goes to ImGui
  void (*nav_key)(int key, bool down);        // a navigation key (PadKey) changed
  void (*finish_capture)(int code);
  void (*setup_candidate)(const std::string& path, bool remembered);
  void (*prompts_frame)(bool pad);
  void (*pointer_move)(float x, float y);
  void (*pointer_button)(int button, bool down);
  void (*pointer_wheel)(float amount);
  void (*pointer_leave)();
  void (*pointer_focus_lost)();
  void (*pointer_hide)();
};
RouteSink RealRouteSink();
void SetRouteSinkForTest(const RouteSink& sink);
// Back to the state before the first event and gamepad step.
void RouteResetForTest();
// Writes the navigation levels (as the sink's nav_key left them) into the pad keys and
// ImGui's navigation inputs, as the gamepad step does before NewFrame.
void NavStepForTest();

// ---- Binding capture, shared by the controls page and the routing (menu/capture.cpp)

extern int g_cap;                 // 0 none, 1 a keyboard key, 2 a gamepad button
extern uint32_t g_cap_mask;       // the pad mask of the action being bound
extern int g_cap_old;             // the scancode or button being replaced, -1 none
extern double g_cap_t;            // when the capture began (Now())
extern uint32_t g_cap_pad_prev;   // gamepad buttons at the previous capture step

// Starts a capture (kind 1 key, 2 gamepad button) for mask, replacing old (or -1); the
// gamepad buttons held now are not taken.
void CaptureStart(int kind, uint32_t mask, int old);
// Ends the capture with a key (scancode) or gamepad button (button number, 26 / 27 for
// the triggers), binds it to the action and saves the bindings. Scancode 0 (a key the
// window system cannot name) binds nothing and the capture goes on.
void FinishCapture(int code);

// ---- Settings record and performance overlay (menu/record.cpp)

// Writes the settings record for the game (restart: ask the game to restart).
void Publish(bool restart);
// overlay.mode as 0 off, 1 fps, 2 full.
int OverlayMode();
// Draws the performance overlay into `list` (the fps box) or as its own window (full).
void PerfOverlay(ImDrawList* list, float s);
// Statistics of the frame-time ring: average and largest frame time in ms, and the
// frame rates of the slowest 1% and 0.1% of frames; all 0 when the ring is empty.
void Percentiles(float* avg_ms, float* low1_fps, float* low01_fps, float* max_ms);
// The frame period for the game from game.fps_limit: 0 uncapped, 0xFFFFFFFF invalid.
uint32_t FrameUs(const char* fps_limit);

// ---- Settings window (menu/pages.cpp)

// The settings window at scale s.
void LayoutMenu(float s);
// Focus goes to the first row of the page.
void opt_focus_first();
// Ends a running binding capture.
void CaptureEnd();
// A setting that applies only after a restart differs from its value at start.
bool RestartPending();
// The first such setting's key, null when none.
const char* RestartKey();
// Saves the settings and, once they are on disk, asks the game to restart.
void RestartNow();
// A choice row's display labels, one per allowed value of its key.
struct PageChoice {
  const char* key;
  const char* const* labels;
  int count;
};
// Every choice row's labels on the settings pages.
const PageChoice* PageChoices(int* count);
// The bindings a binding row shows for mask: the keys bound to exactly that mask (in the
// order given) and the first gamepad button bound to exactly it (-1 none).
void BindingsFor(uint32_t mask, const std::vector<std::pair<int, uint32_t>>& keys,
                 const std::vector<std::pair<int, uint32_t>>& pads, std::vector<int>* out_keys, int* out_pad);
// The screenshot file for local time t: game.screenshot_dir, else $HOME/Pictures/qvn, else ".".
std::string ScreenshotPath(long long t);

// ---- Presets and gamepad button labels (menu/presets.cpp)

// The DISPLAY page's preset row.
void PresetRow(float s);
// The first preset all of whose settings hold now; -1 (shown as "Custom") when none.
int PresetCurrent();
// The preset row's description: every preset's name and what it sets.
const char* PresetHelp();
// The gamepad cell's text for a button (26 / 27 the triggers) under gamepad.layout.
const char* PadLabel(int button);

// ---- Test hooks (menu/test_hooks.cpp)

// One group of timed steps: the vblank it runs at and its (key, value) items in the order
// written.
struct TestSet {
  uint32_t vsync = 0;
  std::vector<std::pair<std::string, std::string>> items;
};
// The tour's pages: the settings window's six tabs in tab order, then the performance
// overlay with the menu closed.
inline constexpr int kTourPages = 7;
extern const char* const kNames[kTourPages];

// Parses debug.menu_test_set ("vsync:key=value,...;..."): the groups sorted by vblank,
// groups of one vblank in the order written.
std::vector<TestSet> TestParse(const std::string& text);
// Reads debug.menu_test and debug.menu_test_set.
void TestInit();
// The timed test steps due at this vblank.
void TestSteps(uint32_t vsync);
// Clears the pending test screenshot and starts or advances the test tour when due.
void TestTourTick(uint32_t vsync);
// The tour shows its overlay page.
bool TestTourOverlay();
// A tour runs (its window size replaces the real one).
bool TestTourRunning();
// Advances the tour when it requested a screenshot this frame.
void TestTourAfterFrame();
// Back to no tour and no steps.
void TestResetForTest();

// ---- First-run setup screen (menu/setup.cpp)

bool SetupActive();
// The setup screen's frame in place of the overlay's (menu/setup_frame.cpp); true when it
// drew anything.
bool SetupFrame(uint32_t vsync, const Stats& stats);

// ---- Test seams (menu/host.cpp)

// The rebuilt UI's calls the frame makes; tests put their own in.
struct UiCalls {
  bool (*dialog_active)(uint32_t);
  bool (*battle_active)(uint32_t);
  bool (*menu_active)(uint32_t);
  bool (*menu_wants_settings)();
  bool (*skip_active)();
  bool (*caption_active)();
  void (*anim_frame)(double);
  void (*art_frame)();
  void (*anim_gc)(double);
  void (*menu_draw)(ImDrawList*, ImFont*, float, float, float, float);
  void (*battle_draw)(ImDrawList*, ImFont*, float, float, float, float, uint32_t);
  void (*dialog_draw)(ImDrawList*, ImFont*, float, float, float, float, double);
  void (*menu_pause_draw)(ImDrawList*, ImFont*, float, float, float, float);
  uint32_t (*screen_fade)(uint32_t);
  void (*caption_draw)(ImDrawList*, ImFont*, float, float, float, float);
  void (*skip_draw)(ImDrawList*, ImFont*, float, float, float, float);
  bool (*pointer_visible)();
  bool (*pointer_hot)();
  void (*pointer_begin)();
  bool (*pointer_end)(ImDrawList*, float, float, float, float, bool, bool);
};
// The real calls.
UiCalls RealUiCalls();
void SetUiCallsForTest(const UiCalls& calls);
// Monotonic seconds; null restores the real clock.
void SetClockForTest(double (*now)());
// Frames that built an ImGui frame since start.
uint64_t ImGuiFramesForTest();
// The font sizes last built (body, head, small, UI) in pixels; 0 before the first build.
void FontSizesForTest(int* body, int* head, int* small, int* ui);
// Back to the state before Init (destroys the ImGui context).
void ResetForTest();

}  // namespace qvnmenu

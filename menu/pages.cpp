// The settings window: backdrop, sliding framed window, header, six tabs, the pages of
// option rows, the footer with its focus rules, the binding-capture prompt and the tab
// and close keys.
#include <imgui/imgui_internal.h>

#include <cmath>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "cfg/cfg.h"
#include "input/input.h"
#include "menu/host.h"
#include "menu/toolkit.h"
#include "platform/sdl/sdl_input.h"
#include "platform/vk/vulkan.h"

namespace qvnmenu {

namespace {

// Key codes passed straight to ImGui::IsKeyPressed: Left, Right and Up drive the footer's focus
// moves in FooterFocus, while Q, E and Escape switch tabs and close the menu at the end of
// LayoutMenu.
constexpr int kScanQ = 20, kScanE = 8, kScanEscape = 41, kScanLeft = 80, kScanRight = 79, kScanUp = 82;

// The screenshot button's status text. TabInfo shows it on the button in place of "PNG" for 4
// seconds after g_shot_note_t, the Now() time at which it was set.
std::string g_shot_note;
double g_shot_note_t = 0;
// Item IDs of the three footer buttons (continue, restart, quit), refreshed by Bottom every frame.
// They stay 0 until the footer has been drawn once, and FooterFocus does nothing while the first
// one is 0.
ImGuiID g_footer[3] = {0, 0, 0};
// The page row, and the window holding it, that had the focus when a Down move jumped into the
// footer. Up from the footer returns there. Both stay 0 / null until that first jump, and Up is
// ignored until then.
ImGuiID g_footer_row = 0;
ImGuiWindow* g_footer_row_win = nullptr;
bool g_restart_offered = false;  // the footer offers a restart (logged when it starts to)

// Tab labels in g_tab order. LayoutMenu's page switch, the DEBUG fallback and the Q / E
// wrap-around (mod 6) all count on exactly six.
const char* const kTabs[6] = {"DISPLAY", "RENDERER", "GAME", "CONTROLS", "INFO", "DEBUG"};

// One CRT tuning slider: the settings key it edits, the row label and its help text.
struct Tune {
  const char* key;
  const char* label;
  const char* help;
};
// The five per-style CRT tunings. Each slider runs from -1 to 100, where -1 means the chosen
// style's own value. Picking a different CRT style writes -1 back into all five.
const Tune kTune[5] = {
    {"display.crt_scanlines", "Scanlines", "How dark the gaps between beams are. -1: the style's."},
    {"display.crt_mask", "Phosphor mask", "Strength of the fine pattern of stripes or dots. -1: the style's."},
    {"display.crt_halation", "Halation", "The wide glow of light scattered in the glass. -1: the style's."},
    {"display.crt_bloom", "Bloom", "How far bright areas spread softly. -1: the style's."},
    {"display.crt_curvature", "Curvature", "The screen's bulge. -1: the style's."},
};

// One bindable DualShock 2 input: the target name that qvninput::TargetMask turns into a bit mask,
// and the label shown on its row.
struct Action {
  const char* target;
  const char* label;
};
// The rows of the BINDINGS group, in display order. TabControls sizes its cached help strings and
// masks by this table, so a row is added by adding an entry here.
const Action kActions[24] = {
    {"CIRCLE", "Circle (confirm)"}, {"CROSS", "Cross (cancel)"}, {"TRIANGLE", "Triangle"}, {"SQUARE", "Square"},
    {"START", "Start"},             {"SELECT", "Select"},        {"UP", "D-pad up"},      {"DOWN", "D-pad down"},
    {"LEFT", "D-pad left"},         {"RIGHT", "D-pad right"},    {"L1", "L1"},            {"R1", "R1"},
    {"L2", "L2"},                   {"R2", "R2"},                {"L3", "L3"},            {"R3", "R3"},
    {"LS_UP", "Left stick up"},     {"LS_DOWN", "Left stick down"}, {"LS_LEFT", "Left stick left"},
    {"LS_RIGHT", "Left stick right"}, {"RS_UP", "Right stick up"}, {"RS_DOWN", "Right stick down"},
    {"RS_LEFT", "Right stick left"}, {"RS_RIGHT", "Right stick right"},
};

// The label lists for the choice rows. Each one is what opt_choice shows for one setting; kChoices
// below pairs the same lists with their keys for PageChoices.
const char* const kPresent[] = {"Mailbox", "FIFO (vsync)", "Immediate", "Auto"};
const char* const kAspect[] = {"4:3", "16:9", "Stretch"};
const char* const kScaleMode[] = {"Fit", "Integer"};
const char* const kFilter[] = {"Linear", "Nearest"};
const char* const kUi[] = {"Original", "Rebuilt"};
const char* const kPrompts[] = {"Auto", "Xbox", "PlayStation", "Nintendo", "Keyboard"};
const char* const kPromptStyle[] = {"Default", "Light", "Retro", "Alt", "Alt 2", "Drawn"};
const char* const kUiLayout[] = {"Game", "Wide"};
const char* const kCrt[] = {"Off", "Scanlines", "Consumer TV", "Trinitron", "PVM", "Shadow mask"};
const char* const kGs[] = {"qvn-gpu (CPU GS)", "Software (game)", "Both (compare)"};
const char* const kNative[] = {"GS picture", "Native"};
const char* const kLighting[] = {"PS2 (per vertex)", "Per pixel"};
const char* const kSsaa[] = {"Off", "2x", "4x", "8x", "16x"};
const char* const kFps[] = {"60 (normal)", "30 (half speed)", "120 (double speed)", "Uncapped"};
const char* const kPadLayout[] = {"Xbox", "PlayStation", "Nintendo"};
const char* const kClick[] = {"Does nothing", "Confirms"};
const char* const kField[] = {"Off", "Hold the button", "Click a spot"};
const char* const kOverlay[] = {"Off", "FPS", "Full"};

// Builds a PageChoice from a key and a label array, taking the count from the array itself so it
// cannot drift from the list; for example, kAspect gives a count of 3.
#define QVN_CHOICE(key, labels) {key, labels, static_cast<int>(std::size(labels))}
const PageChoice kChoices[] = {
    QVN_CHOICE("display.present", kPresent),       QVN_CHOICE("display.aspect", kAspect),
    QVN_CHOICE("display.scale_mode", kScaleMode),  QVN_CHOICE("display.filter", kFilter),
    QVN_CHOICE("display.ui", kUi),                 QVN_CHOICE("display.prompts", kPrompts),
    QVN_CHOICE("display.prompt_style", kPromptStyle), QVN_CHOICE("display.ui_layout", kUiLayout),
    QVN_CHOICE("display.crt", kCrt),               QVN_CHOICE("renderer.gs", kGs),
    QVN_CHOICE("renderer.native", kNative),        QVN_CHOICE("renderer.lighting", kLighting),
    QVN_CHOICE("renderer.ssaa", kSsaa),            QVN_CHOICE("game.fps_limit", kFps),
    QVN_CHOICE("gamepad.layout", kPadLayout),      QVN_CHOICE("mouse.click_advances", kClick),
    QVN_CHOICE("mouse.field", kField),             QVN_CHOICE("overlay.mode", kOverlay),
};
#undef QVN_CHOICE

// The enable pattern used on every page: when cond holds, only the next row is greyed out, with
// note as the reason shown.
void DisableIf(bool cond, const char* note) {
  if (cond) opt_disable_next(note);
}

// Draws the DISPLAY page. Each enable check is made after the row that controls it has been drawn,
// so it reads that row's value as the row left it this frame.
void TabDisplay(float s) {
  opt_begin("##display", s);
  opt_group("LOOK");
  PresetRow(s);
  opt_group("WINDOW");
  opt_toggle("display.fullscreen", "Fullscreen", "Borderless fullscreen on the current display. F11 toggles it at any time.");
  // The window size only matters when windowed, so the row is greyed while fullscreen is on.
  DisableIf(qvncfg::GetBool("display.fullscreen"), "The window size applies in windowed mode.");
  opt_slider("display.window_scale", "Window size", 1, 4, 1, "%dx",
             "The window's size as a multiple of the PS2 frame (512 x 448). The window can also be resized freely.",
             nullptr);
  opt_choice("display.present", "Present mode", kPresent,
             "Mailbox: no tearing, the game's own 59.94 Hz timer paces everything (default).\nFIFO: waits for the "
             "display's refresh. Use it on a display at 60 Hz or faster.\nImmediate: lowest latency, may tear.\nThe "
             "swapchain is recreated at once.");
  opt_group("PICTURE");
  opt_choice("display.aspect", "Aspect ratio", kAspect,
             "4:3 is the original picture, letter- or pillarboxed. 16:9 stretches it to a wide frame (the game does "
             "not render more of the scene). Stretch fills the window.");
  opt_toggle("display.widescreen", "Widescreen",
             "Native 16:9 (needs the native renderer): the 3D scene is drawn wider, the PS2's 2D stays in the centre "
             "4:3 and edge UI moves to the picture's edges. Frames the native renderer cannot draw are shown 4:3 with "
             "black bars. Overrides the aspect ratio.");
  opt_choice("display.scale_mode", "Scaling", kScaleMode,
             "Fit: as large as the window allows. Integer: the largest whole multiple of the scanout height that fits "
             "(sharp pixels; falls back to fit below 1x).");
  opt_choice("display.filter", "Filter", kFilter,
             "How the picture is scaled to the window: smooth (linear) or sharp (nearest).");
  opt_group("GAME UI");
  opt_choice("display.ui", "Game UI", kUi,
             "Original: the game's own 2D, drawn for a TV at 512 x 448.\nRebuilt: redrawn by the port, sharp at any "
             "window size: dialog, menus, shops, save screens and the battle HUD.");
  opt_choice("display.prompts", "Button prompts", kPrompts,
             "Which buttons the game's prompts show. Auto: the connected controller ([gamepad] layout), the keyboard "
             "when none is connected.");
  opt_choice("display.prompt_style", "Prompt style", kPromptStyle,
             "The icon set's style (RenaTovsky's Free Input Prompts, CC0). Drawn: the port's own simple glyphs.");
  opt_choice("display.ui_layout", "UI layout", kUiLayout,
             "Game: the rebuilt UI sits on the picture, as on the PS2.\nWide: edge UI moves out to the window's edges "
             "(left panels left, right panels right); the groundwork for widescreen.");
  opt_group("CRT FILTER");
  // The return value is used as "the style was changed this frame" and drives the reset of the
  // five tunings below.
  const bool new_style = opt_choice("display.crt", "CRT filter", kCrt,
             "The picture as on the tube television the game was made for: beams at the PS2's line structure, a "
             "phosphor mask, glow and a soft composite signal. The game's fonts and HUD were drawn for it.\nScanlines: "
             "dark gaps only. Consumer TV: soft composite, slot mask, curved glass. Trinitron: aperture grille, "
             "sharper. PVM: a studio monitor, crisp lines, fine grille. Shadow mask: dot triads, the most glow.");
  // A new style starts from its own tuning.
  if (new_style)
    for (const Tune& t : kTune) qvncfg::Set(t.key, "-1");
  // The stored value "off" greys out every CRT row below. Each DisableIf covers only the next row,
  // so it is repeated before each one, including every tuning slider.
  const bool off = qvncfg::View("display.crt") == "off";
  const char* crt_note = "Only with a CRT filter.";
  DisableIf(off, crt_note);
  opt_slider("display.crt_strength", "CRT strength", 0, 100, 5, "%d%%", "How much of the CRT look is mixed in.",
             nullptr);
  DisableIf(off, crt_note);
  opt_toggle("display.crt_interlace", "Interlace blend",
             "One beam per field line, averaging the frame's odd and even lines as an interlaced TV did: the fonts' "
             "striped fill reads solid. Off: one beam per frame line.");
  // Each tuning slider runs from -1 (the style's own value) to 100 in steps of 1.
  for (const Tune& t : kTune) {
    DisableIf(off, crt_note);
    opt_slider(t.key, t.label, -1, 100, 1, "%d", t.help, nullptr);
  }
  opt_end();
}

// Draws the RENDERER page. restart is true when some setting differs from its value at start; it
// adds a note pointing at the footer's Restart now.
void TabRenderer(float s, bool restart) {
  opt_begin("##renderer", s);
  opt_group("GS BACKEND");
  opt_choice("renderer.gs", "GS backend", kGs,
             "qvn-gpu: this process draws the GS stream with its own software GS on the CPU, in drawing lanes "
             "with optional super-sampling, and shows it in this window with this menu.\nSoftware: the game "
             "process's own software GS; no window and no menu (change it back in settings.ini).\nBoth: both run and are compared (a "
             "debugging mode).");
  opt_group("RENDERER");
  opt_choice("renderer.native", "Renderer", kNative,
             "GS picture: the frame as qvn-gpu's software GS draws it at 512 x 448 (interlaced modes are shown as "
             "progressive frames).\nNative redraws the 3D scenery and characters with the port's own Vulkan "
             "pipeline at a higher internal resolution and composites them over the GS frame (see the README).");
  // The four native-only rows below are greyed while renderer.native is off, and each needs its
  // own DisableIf.
  const bool native = qvncfg::GetBool("renderer.native");
  const char* nn = "Only with the native renderer.";
  DisableIf(!native, nn);
  opt_slider("renderer.native_scale", "Native internal scale", 1, 8, 1, "%dx",
             "The native renderer's resolution as a multiple of the PS2 frame. 4x is about 2048 x 1792.", nullptr);
  DisableIf(!native, nn);
  opt_choice("renderer.lighting", "Character lighting", kLighting,
             "PS2: the game's lights evaluated per vertex, as the VU1 programs did.\nPer pixel: the same lights, "
             "colours and specular evaluated for every pixel from the interpolated normal: smoother shading on "
             "characters, the same look otherwise.");
  DisableIf(!native, nn);
  opt_toggle("renderer.native_edge_fx", "Sharp character edges",
             "The game draws a soft-edge pass over every character that reads back the frame. On: it is redrawn at "
             "native resolution, so characters stay sharp. Off: it runs on the PS2 GS, which leaves blocky 1x pixels "
             "across the characters but keeps the soft contact shadow under some of them.");
  DisableIf(!native, nn);
  opt_slider("renderer.shadows", "Real shadows", 0, 100, 5, "%d%%",
             "Characters cast real shadows (a shadow map from the scene's key light) onto the floor, each other and "
             "themselves; the game's round blob shadows are turned off. 0: off (the game's blobs).",
             nullptr);
  // The shadow light's angle and direction need both the native renderer and a shadow strength
  // above 0. For example, with native on and shadows at 0 they are greyed with the real-shadows
  // note.
  const bool no_shadows = !native || qvncfg::GetInt("renderer.shadows") == 0;
  DisableIf(no_shadows, "Only with real shadows.");
  opt_slider("renderer.shadow_angle", "Shadow light angle", 0, 85, 5, "%d\xC2\xB0",
             "The game lights characters from straight above, which would put every shadow under their feet. The "
             "shadow light leans this far from vertical, so shadows fall beside them.",
             nullptr);
  DisableIf(no_shadows, "Only with real shadows.");
  opt_slider("renderer.shadow_azimuth", "Shadow light direction", 0, 355, 5, "%d\xC2\xB0",
             "Which way the shadows fall (one light for every character, fixed in the world).", nullptr);
  opt_group("SOFTWARE GS");
  opt_choice("renderer.ssaa", "Super-sampling", kSsaa,
             "Super-sampling in qvn-gpu's software GS: smoother edges at a CPU cost. Affects the window only; screenshots read "
             "single-sampled VRAM.");
  // Both rows below compare renderer.ssaa read as an integer: super-sampled textures need 2 or
  // more, and high-resolution scanout needs 4 or more.
  const int ssaa = qvncfg::GetInt("renderer.ssaa");
  DisableIf(ssaa < 2, "Needs super-sampling 2x or more.");
  opt_toggle("renderer.ssaa_textures", "Super-sampled textures", "Textures are sampled at the super-sampled rate too.");
  DisableIf(ssaa < 4, "Needs super-sampling 4x or more.");
  opt_toggle("renderer.hires_scanout", "High-resolution scanout",
             "Scans out the super-sampled frame at full resolution instead of resolving it to 512 x 448.");
  if (restart) opt_text("Renderer changes apply after a restart: use Restart now below.", true);
  opt_end();
}

// Draws the GAME page: speed, movies, audio volumes, the memory card and the game's file
// locations.
void TabGame(float s) {
  opt_begin("##game", s);
  opt_group("SPEED");
  opt_choice("game.fps_limit", "FPS limit", kFps,
             "The game's vblank rate. The game logic runs per vblank, so this is also the game speed: 60 is normal, "
             "uncapped runs as fast as the PC allows (fast-forward). Applied live by the game process.");
  opt_group("MOVIES");
  opt_toggle("game.movies", "Play movies", "The FMV cutscenes. Off skips them.");
  // The movie rows nest. The uncensored toggle needs movies on; the subtitles and folder rows need
  // both movies and uncensored on, which is what unc holds.
  const bool movies = qvncfg::GetBool("game.movies");
  DisableIf(!movies, "Movies are off.");
  opt_toggle("game.uncensored", "Uncensored 4716K",
             "Censored / uncensored version of the 4716K scene. On plays 4716K_un.pss from the uncensored folder (the "
             "Japanese release's uncut picture with the English voices) in place of the disc's 4716K.pss (no file: "
             "the disc's). Applies the next time the scene plays.");
  const bool unc = movies && qvncfg::GetBool("game.uncensored");
  DisableIf(!unc, "Uncensored is off.");
  opt_toggle("game.uncensored_subs", "English subtitles (4716K)",
             "The uncensored 4716K is the Japanese release's picture (Japanese subtitles burned in) with the US "
             "release's English voices. On shows the English subtitles at the top of the screen "
             "(uncensored/4716K_un.cap).");
  DisableIf(!unc, "Uncensored is off.");
  opt_edit("game.uncensored_dir", "Uncensored folder",
           "Where 4716K_un.pss and 4716K_un.cap are looked for. Empty: the uncensored folder in the install root "
           "(next to qvn.exe, or in the AppImage), else uncensored in the game folder.");
  opt_group("AUDIO");
  opt_toggle("audio.enabled", "Audio",
             "Mutes or unmutes the game's sound output (live). Off at start opens no audio device at all.");
  opt_toggle("audio.sound_driver", "Sound driver",
             "Runs the game's IOP sound driver (KPDR). Off: no music, effects or voices are produced at all.");
  // Read after both audio toggles are drawn. Each of the four volume sliders is greyed while
  // audio.enabled is off; audio.sound_driver does not affect them.
  const bool audio = qvncfg::GetBool("audio.enabled");
  // The four volume sliders share one shape: 0 to 100 in steps of 5, each with its own key, label
  // and help.
  struct Vol {
    const char* key;
    const char* label;
    const char* help;
  } vols[4] = {
      {"audio.master", "Master volume", "The whole mix, after the SPU2."},
      {"audio.music", "Music",
       "Sequenced music: the voices the sound driver plays on SPU2 core 0 (field and battle BGM)."},
      {"audio.effects", "Effects", "Sound effects: SPU2 core 1 voices 0-19."},
      {"audio.voice", "Voice and movies",
       "The streamed audio: scene voice and movie soundtracks (SPU2 core 1 stream voices and AutoDMA). Scenes mix "
       "their background music into the same stream."},
  };
  for (const Vol& v : vols) {
    DisableIf(!audio, "Audio is muted.");
    opt_slider(v.key, v.label, 0, 100, 5, "%d %%", v.help, nullptr);
  }
  opt_group("MEMORY CARD");
  opt_toggle("game.memcard", "Memory card", "A memory card in slot 1. Off: the game sees no card.");
  // The memory card folder row is greyed while no card is inserted.
  DisableIf(!qvncfg::GetBool("game.memcard"), "No memory card.");
  // Built in place every frame: the buffer is kept, so an open menu allocates nothing here.
  static std::string mc_help;
  // The help names g_mc_dir, so it shows the folder actually used when the setting is empty.
  mc_help.assign("Where slot 1's saves are kept. Empty: ").append(g_mc_dir).append(".");
  opt_edit("game.memcard_dir", "Memory card folder", mc_help.c_str());
  opt_group("GAME FILES");
  opt_edit("game.game_dir", "Game folder",
           "The folder with iso/ (the disc image) and, optionally, extracted-iso/ (SLUS_277.13). Empty: the folder "
           "the port was built with.");
  opt_edit("game.iso", "Disc image", "The disc image. Empty: the first image in <game folder>/iso.");
  opt_edit("game.elf", "Main executable",
           "SLUS_277.13. Empty: <game folder>/extracted-iso/SLUS_277.13, else the copy on the disc image.");
  opt_end();
}

// Draws the CONTROLS page: gamepad and mouse options, then one row per kActions entry with two key
// cells and one pad cell. Selecting a cell either clears that binding and saves at once, or starts
// a capture that CapturePrompt then shows.
void TabControls(float s) {
  opt_begin("##controls", s);
  opt_group("GAMEPAD");
  opt_choice("gamepad.layout", "Button labels", kPadLayout,
             "How the gamepad's buttons are named here. Nintendo also swaps confirm and back in this menu (A on the "
             "right). Game bindings are by position, so the game is unaffected.");
  opt_slider("gamepad.deadzone", "Stick dead zone", 0, 32000, 500, "%d",
             "Stick travel (of 32767) ignored around the centre. Default 8000.", nullptr);
  opt_slider("gamepad.trigger_threshold", "Trigger threshold", 0, 32000, 500, "%d",
             "Trigger travel that counts as an L2 / R2 press. Default 8000.", nullptr);
  opt_group("MOUSE");
  opt_toggle("mouse.enabled", "Mouse control",
             "Play with the mouse. Left click: select and confirm. Right click: back. Middle click: the camp menu. "
             "Wheel: up / down. Side buttons: L1 / R1.");
  // Every mouse row below is greyed with the same note while mouse control is off.
  const bool mouse = qvncfg::GetBool("mouse.enabled");
  const char* mo = "MOUSE CONTROL IS OFF";
  DisableIf(!mouse, mo);
  opt_toggle("mouse.hover", "Point to select",
             "Pointing at a menu entry selects it. Off: a click selects it, a second click confirms.");
  DisableIf(!mouse, mo);
  opt_choice("mouse.click_advances", "Click on nothing", kClick,
             "A left click with nothing clickable under the pointer. Confirms: it advances text, talks, examines.");
  DisableIf(!mouse, mo);
  opt_choice("mouse.field", "Walk with the mouse", kField,
             "Hold the button: the player walks toward the pointer while the left button is held (runs when it is "
             "far); a click talks or examines. Click a spot: click where to walk, or a person to walk up and talk; "
             "holding also walks.");
  // The run radius needs mouse control and a walking mode other than off. The mouse-off note takes
  // precedence, so only one disable is queued for the row.
  if (!mouse) opt_disable_next(mo);
  else if (qvncfg::View("mouse.field") == "off") opt_disable_next("WALKING IS OFF");
  opt_slider("mouse.run_radius", "Run beyond", 16, 400, 8, "%d px",
             "Pointer distance from the player (game pixels) past which walking becomes running.", nullptr);
  DisableIf(!mouse, mo);
  opt_slider("mouse.hide_after", "Hide idle pointer", 0, 30, 1, "%d s",
             "Hidden after this many seconds without movement. It also hides when a key or gamepad button is "
             "pressed, and returns when moved.",
             "Never");
  opt_group("BINDINGS");
  opt_bind_header("KEY 1", "KEY 2", "GAMEPAD");
  // The lists are kept from frame to frame, so an open page allocates nothing once they
  // have grown.
  static std::vector<std::pair<int, uint32_t>> keys, pads;
  // ks receives the keys bound to the row being drawn; it is reused for every row.
  static std::vector<int> ks;
  static std::string helps[std::size(kActions)];
  // The masks are resolved from the target names on the first call; masks[0] still being 0 marks
  // them as not filled yet.
  static uint32_t masks[std::size(kActions)];
  if (!masks[0])
    for (size_t i = 0; i < std::size(kActions); i++) masks[i] = qvninput::TargetMask(kActions[i].target);
  // The binding lists are fetched once per frame before the rows, so a change made by a row below
  // is seen from the next frame on.
  qvninput::KeyBinds(&keys);
  qvninput::PadBinds(&pads);
  for (size_t i = 0; i < std::size(kActions); i++) {
    const Action& a = kActions[i];
    const uint32_t mask = masks[i];
    int pad = -1;
    // ks gets every key whose binding equals this mask, in KeyBinds' order, and only the first two
    // are shown. pad gets the first pad button with that mask, or -1.
    BindingsFor(mask, keys, pads, &ks, &pad);
    // The window system keeps its key names (never null).
    const char* k1 = ks.size() > 0 ? qvnsdl::GetScancodeName(ks[0]) : "";
    const char* k2 = ks.size() > 1 ? qvnsdl::GetScancodeName(ks[1]) : "";
    // PadLabel may return null; the cell then falls back to an empty string.
    const char* p = pad >= 0 ? PadLabel(pad) : "";
    const char* cells[3] = {k1, k2, p ? p : ""};
    const bool on[3] = {true, true, true};
    std::string& help = helps[i];
    // helps is static, so each row's help is built on its first frame and reused after that.
    if (help.empty())
      help = std::string("DualShock 2 ") + a.label +
             ".\n\nSelect a cell and press Enter / A, then the new key or button (Esc cancels). "
             "Delete, Backspace or the gamepad's left face button clears a cell.";
    // The result is decoded below: negative means nothing happened; 0-2 is the cell to rebind; 10
    // plus the index is the cell to clear. For example, 12 clears the pad cell and 1 starts a
    // capture for key 2.
    const int r = opt_bind_row(a.target, a.label, help.c_str(), cells, on);
    if (r < 0) continue;
    const int cell = r % 10;
    const bool clear = r >= 10;
    if (cell < 2) {
      // An empty key cell gives code -1, so clearing it does nothing and a capture starts with no
      // old key.
      const int code = static_cast<int>(ks.size()) > cell ? ks[cell] : -1;
      if (clear) {
        if (code >= 0) {
          // A key is unbound by binding it to mask 0, then the bindings are saved straight away.
          qvninput::SetKeyBind(code, 0);
          qvninput::SaveBinds();
        }
      } else {
        // The first argument selects the capture kind: 1 for a key here, 2 for a pad button below.
        // CapturePrompt picks its title from the same value.
        CaptureStart(1, mask, code);
      }
    } else if (clear) {
      if (pad >= 0) {
        qvninput::SetPadBind(pad, 0);
        qvninput::SaveBinds();
      }
    } else {
      CaptureStart(2, mask, pad);
    }
  }
  if (opt_button("##reset_binds", "Reset all bindings",
                 "Back to the default keyboard and gamepad layout (port/docs/STAGE10_INPUT.md section 2).", ""))
    qvninput::ResetBinds();
  opt_end();
}

// The device name is asked for once and kept. If no host device exists at that first call, the
// name stays empty for the rest of the run.
const char* GpuName() {
  static std::string name;
  static bool read = false;
  if (!read) {
    read = true;
    if (Vulkan::Device* d = HostDevice()) name = d->get_device_name();
  }
  return name.c_str();
}

// Draws the INFO page: overlay mode, the screenshot button, build facts, the settings file and the
// QVN_* environment variables.
void TabInfo(float s) {
  opt_begin("##info", s);
  opt_group("OVERLAY");
  opt_choice("overlay.mode", "Performance overlay", kOverlay,
             "F10 cycles it: off, the frame rate, or a full panel with 1% / 0.1% lows, a frame-time graph, "
             "resolutions, present mode, GPU and the renderer's counters.");
  // The note shows only for 4 seconds after the shot; after that the button reads "PNG" again.
  const bool note = !g_shot_note.empty() && Now() - g_shot_note_t <= 4.0;
  if (opt_button("##shot", "Take screenshot",
                 "Writes a PNG of the current game frame (without the menu) to [game] screenshot_dir, default "
                 "~/Pictures/qvn (Debug tab).",
                 note ? g_shot_note.c_str() : "PNG")) {
    // Without a host shot callback the button does nothing and no note is set.
    if (g_host.shot) {
      // The file name comes from the current time, to the second, through ScreenshotPath.
      g_host.shot(ScreenshotPath(std::time(nullptr)).c_str());
      g_shot_note = "SAVED";
      g_shot_note_t = Now();
    }
  }
  opt_group("BUILD");
  opt_info("##ver", "Version", QVN_GIT_REVISION, "The port's git revision at build time.");
  // Built once on the first call, since the library version cannot change while the process runs.
  static const std::string imgui = std::string("Dear ImGui ") + ImGui::GetVersion();
  opt_info("##imgui", "Menu", imgui.c_str(), "The menu is drawn with Dear ImGui (MIT) through Granite.");
  opt_info("##gpu", "GPU", GpuName(), "The Vulkan device qvn-gpu renders on.");
  const std::string& path = qvncfg::Path();
  opt_info("##ini", "Settings file", path.c_str(),
           "Every setting of the port is kept here and every one can be changed in this menu. QVN_CONFIG=<file> "
           "picks another file; no other environment variable sets anything (the few read for debugging are "
           "listed below, under DEBUGGING QVN_* ENVIRONMENT).");
  // The environment does not change while the process runs: the lines are built once.
  static const std::vector<std::pair<std::string, bool>> debug_env = [] {
    std::vector<std::pair<std::string, bool>> lines;
    for (const qvncfg::EnvVar& v : qvncfg::DebugEnv()) {
      // A set variable is shown as NAME=value: what, an unset one as NAME: what; the flag makes
      // opt_text highlight the set ones.
      const char* value = std::getenv(v.name);
      std::string line = v.name;
      if (value) line.append("=").append(value);
      lines.emplace_back(line.append(": ").append(v.what), value != nullptr);
    }
    return lines;
  }();
  opt_group("DEBUGGING QVN_* ENVIRONMENT");
  opt_text("Read for debugging (highlighted when set):", false);
  for (const auto& [line, set] : debug_env) opt_text(line.c_str(), set);
  // The IGNORED group is drawn only when IgnoredEnv has entries.
  const auto& ignored = qvncfg::IgnoredEnv();
  if (!ignored.empty()) {
    opt_group("IGNORED QVN_* ENVIRONMENT");
    opt_text("These are no longer read: set them in settings.ini (or here) instead.", true);
    for (const std::string& e : ignored) opt_text(e.c_str(), false);
  }
  opt_end();
}

// Draws the DEBUG page. Its developer switches are every settings entry whose key starts with
// "debug.", shown by opt_auto with that prefix cut from the label, so a key debug.x is labelled x.
void TabDebug(float s, bool restart) {
  opt_begin("##debug", s);
  opt_group("RUNTIME");
  opt_choice("overlay.mode", "Performance overlay", kOverlay, "F10 cycles it.");
  opt_edit("game.screenshot_dir", "Screenshot folder", "Where Take screenshot (Info) writes. Empty: ~/Pictures/qvn.");
  opt_group("DEVELOPER SWITCHES (AFTER RESTART)");
  opt_text("Traces, captures, logs and test hooks. They are read when the game starts.", false);
  for (int i = 0; i < qvncfg::kRowCount; i++) {
    const qvncfg::Entry* e = qvncfg::At(i);
    if (std::strncmp(e->key, "debug.", 6) != 0) continue;
    opt_auto(e->key, e->key + 6, e->help);
  }
  if (restart) opt_text("Changes apply after a restart: use Restart now below.", true);
  opt_end();
}

// A footer button: an InvisibleButton plus custom drawing. ImGui's nav highlight colour is pushed
// to 0 for the item, so only the lit look below marks the focus. Lit means hovered, or focused
// while ImGui is showing keyboard / pad focus. highlight gives an amber border and text, but only
// while the button is not lit.
bool FooterButton(const char* id, const char* text, bool highlight, ImVec2 size, float s) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::PushStyleColor(ImGuiCol_NavHighlight, 0u);
  const bool pressed = ImGui::InvisibleButton(id, size);
  ImGui::PopStyleColor();
  const bool lit = ImGui::IsItemHovered() || (ImGui::IsItemFocused() && !GImGui->NavDisableHighlight);
  const ImVec2 q(p.x + size.x, p.y + size.y);
  ImDrawList* list = ImGui::GetWindowDrawList();
  uint32_t tc = kText;
  if (lit) {
    list->AddRectFilled(p, q, 0xC8964C3C);
    list->AddRect(p, q, kAccent, 0, 0, 1);
    DrawBrackets(list, ImVec2(p.x - 3, p.y - 3), ImVec2(q.x + 3, q.y + 3), kAccent, 7 * s, 1.5f * s);
  } else {
    list->AddRectFilled(p, q, 0xC82C0E0E);
    list->AddRect(p, q, highlight ? kAmber : kLine, 0, 0, 1);
    if (highlight) tc = kAmber;
  }
  const ImVec2 ts = ImGui::CalcTextSize(text);
  list->AddText(ImVec2(p.x + (size.x - ts.x) / 2, p.y + (size.y - ts.y) / 2), tc, text);
  return pressed;
}

// The footer's key hint: its text and whether it goes on a line above the buttons (when
// not even its short form fits beside them).
struct Hint {
  const char* text;
  bool above;
  float h;
};

// Chooses the footer's hint. The full text goes beside the buttons if it fits; otherwise the brief
// text goes there; otherwise the hint moves above the buttons, full if it fits the whole width,
// else brief. The text changes while a capture is active (g_cap).
Hint PlaceHint(float s, float W) {
  const ImGuiStyle& st = ImGui::GetStyle();
  ImFont* f = g_small ? g_small : ImGui::GetFont();
  const char* const full = g_cap ? "Press the new key or button.   Esc / wait: cancel"
                                 : "LB / RB  Q / E  tabs      A / Enter  change      B / Esc  close";
  const char* const brief = g_cap ? "New key or button   Esc: cancel" : "Q / E  tabs   Enter  change   Esc  close";
  // The width of the buttons as Bottom draws them: three 190-unit buttons, their spacing and a
  // 12-unit gap. For example, at s = 1 with 8 px spacing that is 570 + 24 + 12 = 606.
  const float buttons = 3 * std::max(1.0f, std::round(190 * s)) + 3 * st.ItemSpacing.x + 12 * s;
  const float room = W - 2 * st.WindowPadding.x;
  auto width = [&](const char* t) { return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, t).x; };
  // The small font's line height, which LayoutMenu reserves when the hint goes above the buttons.
  const float h = f->FontSize;
  if (buttons + width(full) <= room) return {full, false, h};
  if (buttons + width(brief) <= room) return {brief, false, h};
  return {width(full) <= room ? full : brief, true, h};
}

// The footer's line while the settings cannot be saved: why, wrapped to the window's
// width, above the buttons (and the key hint when that goes above them too); h 0 when the
// last save succeeded.
struct SaveLine {
  std::string text;
  float h = 0;
};
SaveLine g_save_line;  // this frame's, its text's storage kept

// Measures the save error's wrapped height at the same width Bottom wraps it to, so LayoutMenu can
// reserve exactly that much space above the footer.
void PlaceSaveLine(float s, float W, SaveLine* out) {
  const std::string& why = qvncfg::SaveError();
  if (why.empty()) {
    out->text.clear();
    out->h = 0;
    return;
  }
  out->text.assign("SETTINGS NOT SAVED: ").append(why);
  ImFont* f = g_small ? g_small : ImGui::GetFont();
  // Kept at 1 or more so the wrap width stays positive in a window narrower than its padding.
  const float room = std::max(1.0f, W - 2 * ImGui::GetStyle().WindowPadding.x);
  out->h = f->CalcTextSizeA(f->FontSize, FLT_MAX, room, out->text.c_str()).y;
}

// Draws the footer: the three buttons on the window's bottom edge, the key hint beside or above
// them, and the save error above both. Every position is absolute, from wpos, W and H, so the
// result does not depend on where the page left the cursor.
void Bottom(float s, ImVec2 c0, ImVec2 wpos, float W, float H, float fb, const Hint& place,
            const SaveLine& save) {
  const ImGuiStyle& st = ImGui::GetStyle();
  ImGui::SetCursorScreenPos(ImVec2(c0.x, wpos.y + H - st.WindowPadding.y - fb));
  const ImVec2 size(std::max(1.0f, std::round(190 * s)), std::max(1.0f, fb));
  const char* ids[3] = {"##continue", "##restart", "##quit"};
  // While the focus is on the page, ImGui's own moves never land in the footer: only the
  // footer's focus rules below move it there (and remember where it came from).
  const ImGuiID nav = GImGui->NavId;
  const bool in_footer = nav && (nav == g_footer[0] || nav == g_footer[1] || nav == g_footer[2]);
  // Every footer button is NoNav unless the focus is already in the footer. ImGui's own moves
  // therefore cannot enter it, and FooterFocus decides all moves in and out.
  ImGui::PushItemFlag(ImGuiItemFlags_NoNav, !in_footer);
  if (FooterButton(ids[0], "CONTINUE", false, size, s)) SetOpen(false);
  // Each ID is recorded right after its button, for FooterFocus this frame and the in_footer test
  // next frame.
  g_footer[0] = ImGui::GetItemID();
  ImGui::SameLine();
  const char* restart_key = RestartKey();
  const bool pending = restart_key != nullptr;
  // Compared with the last state, so the log line is written only when a restart starts to be
  // offered, not every frame.
  if (pending != g_restart_offered) {
    g_restart_offered = pending;
    if (pending) Log("restart offered: %s differs from its value at start", restart_key);
  }
  // The asterisk and the amber highlight flag a pending restart. The button works whether or not
  // one is pending.
  if (FooterButton(ids[1], pending ? "RESTART NOW  *" : "RESTART NOW", pending, size, s)) RestartNow();
  g_footer[1] = ImGui::GetItemID();
  ImGui::SameLine();
  // Quit saves the settings first. Without a host quit callback the button does nothing.
  if (FooterButton(ids[2], "QUIT GAME", false, size, s) && g_host.quit) {
    qvncfg::SaveNow();
    g_host.quit();
  }
  g_footer[2] = ImGui::GetItemID();
  ImGui::PopItemFlag();
  ImGui::SameLine();
  const float x = ImGui::GetCursorScreenPos().x;
  const char* hint = place.text;
  ImFont* f = g_small ? g_small : ImGui::GetFont();
  const ImVec2 hs = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, hint);
  const float R = wpos.x + W - st.WindowPadding.x;
  const float fy = wpos.y + H - st.WindowPadding.y - fb;
  // Above the buttons: right-aligned, 6 units above the button row, never left of the content
  // edge. Beside them: right-aligned, never closer than 12 units to the last button, and centred
  // on the buttons' height.
  const ImVec2 at = place.above ? ImVec2(std::max(c0.x, R - hs.x), fy - 6 * s - hs.y)
                                : ImVec2(std::max(x + 12 * s, R - hs.x), fy + (fb - hs.y) / 2);
  ImGui::GetWindowDrawList()->AddText(f, f->FontSize, at, kSoftText, hint);
  if (save.h > 0) {
    // The save line sits above the hint when the hint is above the buttons, otherwise straight
    // above the buttons, with 6-unit gaps. It is wrapped at the content width.
    const float y = fy - 6 * s - (place.above ? hs.y + 6 * s : 0) - save.h;
    ImGui::GetWindowDrawList()->AddText(f, f->FontSize, ImVec2(c0.x, y), kAmber, save.text.c_str(), nullptr,
                                        std::max(1.0f, R - c0.x));
  }
}

// Runs after Bottom each frame. Inside the footer, Left / Right cycle the three buttons with
// wrap-around and Up returns to the remembered row, and any other move ImGui starts is cancelled,
// so the focus leaves only by Up. From the page, a Down move that finds no target is turned into a
// jump to the first button.
void FooterFocus() {
  ImGuiContext& g = *GImGui;
  if (!g_footer[0] || !g.NavWindow) return;
  int at = -1;
  for (int i = 0; i < 3; i++)
    if (g.NavId == g_footer[i]) at = i;
  // Cancels ImGui's pending move before setting the focus, and turns the focus highlight on so the
  // new button shows as lit.
  auto focus = [&](ImGuiID id, ImGuiWindow* win) {
    ImGui::NavMoveRequestCancel();
    ImGui::SetFocusID(id, win);
    g.NavDisableHighlight = false;
  };
  if (at >= 0) {
    ImGuiWindow* win = g.NavWindow;
    if (ImGui::IsKeyPressed(kScanLeft, true) || PadKeyPressed(kPadDpadLeft, true)) {
      // (at + 2) % 3 is one step left with wrap-around: from CONTINUE (0) it goes to QUIT GAME
      // (2).
      focus(g_footer[(at + 2) % 3], win);
    } else if (ImGui::IsKeyPressed(kScanRight, true) || PadKeyPressed(kPadDpadRight, true)) {
      focus(g_footer[(at + 1) % 3], win);
    } else if ((ImGui::IsKeyPressed(kScanUp, true) || PadKeyPressed(kPadDpadUp, true)) && g_footer_row &&
               g_footer_row_win) {
      focus(g_footer_row, g_footer_row_win);
    } else if (g.NavMoveSubmitted || g.NavMoveScoringItems) {
      ImGui::NavMoveRequestCancel();
    }
    return;
  }
  // A Down move still without a target is, since the footer buttons are NoNav while the page has
  // the focus, a Down from the page's last reachable row.
  if (ImGui::NavMoveRequestButNoResultYet() && g.NavMoveDir == ImGuiDir_Down && g.NavId) {
    g_footer_row = g.NavId;
    g_footer_row_win = g.NavWindow;
    // The footer buttons belong to ##menu, while the row came from g.NavWindow, so both the row
    // and its window are stored for the way back.
    ImGuiWindow* menu = ImGui::FindWindowByName("##menu");
    focus(g_footer[0], menu ? menu : g.NavWindow);
  }
}

// Drawn on the foreground list so it covers the whole menu: the display is dimmed, then a panel
// centred on the menu window shows the capture kind and the inputs being bound.
void CapturePrompt(float s, ImVec2 wpos, float W, float H) {
  ImDrawList* list = ImGui::GetForegroundDrawList();
  const ImVec2 D = ImGui::GetIO().DisplaySize;
  list->AddRectFilled(ImVec2(0, 0), D, 0x6E0A0000);
  const float mx = wpos.x + W / 2, my = wpos.y + H / 2;
  Panel(list, ImVec2(mx - 260 * s, my - 60 * s), ImVec2(mx + 260 * s, my + 60 * s), s, 1, true);
  const char* title = g_cap == 1 ? "PRESS A KEY" : "PRESS A GAMEPAD BUTTON";
  const ImVec2 ts = ImGui::CalcTextSize(title);
  list->AddText(ImVec2(mx - ts.x / 2, my - 4 * s - ts.y), kAccent, title);
  const std::string sub = "for " + qvninput::TargetNames(g_cap_mask) + "   (Esc cancels)";
  const ImVec2 ss = ImGui::CalcTextSize(sub.c_str());
  list->AddText(ImVec2(mx - ss.x / 2, my + 4 * s), kSoftText, sub.c_str());
}

}  // namespace

// Hands out kChoices and its length through count.
const PageChoice* PageChoices(int* count) {
  *count = static_cast<int>(std::size(kChoices));
  return kChoices;
}

// Both outputs are cleared first, so no match gives an empty list and -1. A key is listed only
// when its binding equals mask exactly, and only the first matching pad button is taken.
void BindingsFor(uint32_t mask, const std::vector<std::pair<int, uint32_t>>& keys,
                 const std::vector<std::pair<int, uint32_t>>& pads, std::vector<int>* out_keys, int* out_pad) {
  out_keys->clear();
  *out_pad = -1;
  for (const auto& kb : keys)
    if (kb.second == mask) out_keys->push_back(kb.first);
  for (const auto& pb : pads)
    if (pb.second == mask) {
      *out_pad = pb.first;
      break;
    }
}

bool RestartPending() { return RestartKey() != nullptr; }

// Returns the first entry of g_boot_values whose current text differs from the value recorded at
// start, or null. The pointer refers to that entry's own key string.
const char* RestartKey() {
  for (const auto& kv : g_boot_values)
    if (qvncfg::View(kv.first.c_str()) != kv.second) return kv.first.c_str();
  return nullptr;
}

void RestartNow() {
  // The restarted process reads the file: ask only once it holds what changed.
  if (!qvncfg::SaveNow()) {
    Log("restart: settings not saved");
    return;
  }
  Log("restart: asking the game to restart");
  Publish(true);
}

// The folder is the screenshot_dir setting, else $HOME/Pictures/qvn, else the working directory.
// The name is qvn_YYYYMMDD_HHMMSS.png in local time, so shots taken within the same second share a
// name.
std::string ScreenshotPath(long long t) {
  std::string folder;
  if (const char* dir = qvncfg::CStr("game.screenshot_dir")) folder = dir;
  else if (const char* home = std::getenv("HOME"); home && home[0]) folder = std::string(home) + "/Pictures/qvn";
  else folder = ".";
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // The formatted name is 24 characters plus the terminator, well within the 64 bytes.
  char name[64];
  std::strftime(name, sizeof name, "/qvn_%Y%m%d_%H%M%S.png", &tm);
  return folder + name;
}

// Lays out one frame of the open menu: the backdrop; the ##menu window fading and sliding in with
// g_fade; the header and tab strip; the current page; the footer and its focus rules; the capture
// prompt; and then the tab and close keys. The footer's height is reserved before the page so the
// page's rows stop above it.
void LayoutMenu(float s) {
  // Sampled before the page is drawn and checked again after it, so a key that starts or ends a
  // text edit this frame does not also switch tabs or close the menu.
  const bool editing = opt_editing();
  const ImVec2 D = ImGui::GetIO().DisplaySize;
  Backdrop(ImGui::GetBackgroundDrawList(), D, s, g_fade);
  // 1500 x 900 units, shrunk to leave 20 units on each side of a small display, and never below 1
  // pixel. For example, s = 1 on 1280 x 720 gives 1240 x 680.
  const float W = std::max(1.0f, std::min(std::round(1500 * s), D.x - 40 * s));
  const float H = std::max(1.0f, std::min(std::round(900 * s), D.y - 40 * s));
  // As g_fade goes from 0 to 1, the window rises 16 units into its centred place while its alpha
  // follows g_fade.
  const ImVec2 wpos(std::round((D.x - W) / 2), std::round((1 - g_fade) * 16 * s + (D.y - H) / 2));
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, g_fade);
  ImGui::SetNextWindowPos(wpos);
  ImGui::SetNextWindowSize(ImVec2(W, H));
  ImGui::Begin("##menu", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
  ImDrawList* list = ImGui::GetWindowDrawList();
  Panel(list, wpos, ImVec2(wpos.x + W, wpos.y + H), s, g_fade, true);
  const ImGuiStyle& st = ImGui::GetStyle();
  const ImVec2 c0 = ImGui::GetCursorScreenPos();
  const float R = wpos.x + W - st.WindowPadding.x;
  ImFont* head = g_head ? g_head : ImGui::GetFont();
  const float hh = head->FontSize;
  const char* title = "QUORVANE BOOK ONE \xE2\x80\x94 PC";
  list->AddText(head, hh, c0, kText, title);
  ImFont* small = g_small ? g_small : ImGui::GetFont();
  const ImVec2 ss = small->CalcTextSizeA(small->FontSize, FLT_MAX, 0, "SYSTEM CONFIGURATION");
  // The subtitle only where it does not run into the title (a narrow window drops it).
  if (c0.x + head->CalcTextSizeA(hh, FLT_MAX, 0, title).x + 12 * s <= R - ss.x)
    list->AddText(small, small->FontSize, ImVec2(R - ss.x, c0.y + hh - ss.y - 4 * s), kMuted, "SYSTEM CONFIGURATION");
  list->AddLine(ImVec2(c0.x, c0.y + hh + 6 * s), ImVec2(R, c0.y + hh + 6 * s), kLine, 1);
  list->AddRectFilled(ImVec2(c0.x, c0.y + hh + 5 * s), ImVec2(c0.x + 120 * s, c0.y + hh + 8 * s), kAccent);
  ImGui::SetCursorScreenPos(ImVec2(c0.x, c0.y + hh + 18 * s));

  // Tabs.
  const float cw = W - 2 * st.WindowPadding.x, th = std::max(1.0f, std::round(40 * s));
  const ImVec2 t0 = ImGui::GetCursorScreenPos();
  float x = t0.x;
  const float ty = t0.y;
  // The tabs' side padding: 20 units, less in a window too narrow for all six.
  float labels = 0;
  for (const char* t : kTabs) labels += ImGui::CalcTextSize(t).x;
  // Twelve paddings (two per tab) share the width left after the labels and the five 6-unit gaps,
  // clamped to 4-20 units. For example, 1000 px to spare gives about 83, which is clamped to 20.
  const float tpad = std::clamp((cw - labels - 30 * s) / 12, 4 * s, 20 * s);
  for (int i = 0; i < 6; i++) {
    const ImVec2 ts = ImGui::CalcTextSize(kTabs[i]);
    const float tw = std::max(1.0f, ts.x + 2 * tpad);
    ImGui::PushID(i);
    ImGui::SetCursorScreenPos(ImVec2(x, ty));
    // A window that appears focuses its first row, not a tab.
    ImGui::PushItemFlag(ImGuiItemFlags_NoNavDefaultFocus, true);
    // A click only requests a tab through g_tab_req, and clicking the current tab requests
    // nothing. The page drawn this frame is still the one for g_tab.
    if (ImGui::InvisibleButton("##tab", ImVec2(tw, th)) && i != g_tab) g_tab_req = i;
    ImGui::PopItemFlag();
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    const ImVec2 a(x, ty), b(x + tw, ty + th);
    uint32_t tc = kSoftText;
    // A g_tab outside 0-5 lights DEBUG, which matches the switch below, where the default case
    // draws the debug page.
    if (i == g_tab || (i == 5 && (g_tab < 0 || g_tab > 5))) {
      list->AddRectFilledMultiColor(a, b, 0x0AFFD676, 0x0AFFD676, 0x3CFFD676, 0x3CFFD676);
      list->AddLine(ImVec2(x, ty + th - 1), ImVec2(x + tw, ty + th - 1), kAccent, 2.5f * s);
      DrawBrackets(list, a, b, kAccent, 6 * s, 1.2f * s);
      tc = kText;
    } else if (hovered) {
      list->AddRectFilled(a, b, 0x14EBB496);
      tc = kText;
    }
    list->AddText(ImVec2(x + tpad, ty + (th - ts.y) / 2), tc, kTabs[i]);
    x += tw + 6 * s;
  }
  list->AddLine(ImVec2(t0.x, ty + th), ImVec2(t0.x + cw, ty + th), kLine, 1);
  ImGui::SetCursorScreenPos(ImVec2(t0.x, ty + th + 14 * s));
  const float fb = std::max(1.0f, std::round(44 * s));
  const Hint hint = PlaceHint(s, W);
  PlaceSaveLine(s, W, &g_save_line);
  // 18 units of gap plus the button row, plus the hint line and the save line, each with a 6-unit
  // gap, when they are shown above the buttons.
  opt_reserve_bottom(18 * s + fb + (hint.above ? hint.h + 6 * s : 0) +
                     (g_save_line.h > 0 ? g_save_line.h + 6 * s : 0));

  const bool restart = RestartPending();
  switch (g_tab) {
    case 0: TabDisplay(s); break;
    case 1: TabRenderer(s, restart); break;
    case 2: TabGame(s); break;
    case 3: TabControls(s); break;
    case 4: TabInfo(s); break;
    default: TabDebug(s, restart); break;
  }
  // The footer is drawn after the page, and FooterFocus runs after the footer so it sees this
  // frame's footer IDs and move results. The prompt comes last so it covers everything.
  Bottom(s, c0, wpos, W, H, fb, hint, g_save_line);
  FooterFocus();
  if (g_cap) CapturePrompt(s, wpos, W, H);
  ImGui::End();
  ImGui::PopStyleVar();

  // No tab switch or close while a capture runs or a text field is being edited, so Q, E and
  // Escape go to those instead.
  if (g_cap || editing || opt_editing()) return;
  ImGuiIO& io = ImGui::GetIO();
  // (g_tab + 5) % 6 is one tab left with wrap-around: from DISPLAY (0) it goes to DEBUG (5). Mouse
  // buttons 3 and 4 are the extra side buttons.
  if (PadKeyPressed(kPadL1, false) || ImGui::IsKeyPressed(kScanQ, false) || ImGui::IsMouseClicked(3))
    g_tab_req = (g_tab + 5) % 6;
  if (PadKeyPressed(kPadR1, false) || ImGui::IsKeyPressed(kScanE, false) || ImGui::IsMouseClicked(4))
    g_tab_req = (g_tab + 1) % 6;
  // A right click closes the menu only while no popup is open, so right clicks made with a popup
  // showing leave the menu open.
  const bool popup = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
  if (PadKeyPressed(kPadFaceRight, false) || ImGui::IsKeyPressed(kScanEscape, false) ||
      (io.MouseClicked[1] && !popup))
    SetOpen(false);
}

}  // namespace qvnmenu

// The DISPLAY page's preset row, the gamepad button labels of the three controller
// families, and the end of a binding capture.
#include <cstring>
#include <string>

#include "cfg/cfg.h"
#include "input/input.h"
#include "menu/host.h"
#include "menu/toolkit.h"
#include "platform/sdl/sdl_input.h"

namespace qvnmenu {

namespace {

// One config setting as text: the key it is stored under and the value a preset gives it.
struct Pair {
  const char* key;
  const char* value;
};
// The name and description appear in the preset list and its help text. Entries after the last
// listed pair are zero-filled, and a null key ends the list; the longest preset uses 13 of the 16
// slots.
struct Preset {
  const char* name;
  const char* description;
  Pair pairs[16];
};

// Keys a preset does not list are neither set nor checked. For example, "Native" has no
// renderer.ssaa_textures, so that setting keeps whatever value it had.
const Preset kPresets[8] = {
    {"Original",
     "The PS2's own picture and 2D, unchanged.",
     {{"renderer.native", "0"},
      {"display.ui", "original"},
      {"display.crt", "off"},
      {"renderer.ssaa", "1"},
      {"renderer.ssaa_textures", "0"},
      {"renderer.hires_scanout", "0"},
      {"display.filter", "linear"},
      {"display.aspect", "4:3"},
      {"display.widescreen", "0"},
      {"renderer.lighting", "ps2"},
      {"renderer.shadows", "0"},
      {"display.ui_layout", "game"}}},
    {"Original + CRT",
     "The original picture on a consumer CRT TV.",
     {{"renderer.native", "0"},
      {"display.ui", "original"},
      {"display.crt", "consumer"},
      {"display.crt_strength", "100"},
      {"renderer.ssaa", "1"},
      {"renderer.ssaa_textures", "0"},
      {"renderer.hires_scanout", "0"},
      {"display.filter", "linear"},
      {"display.aspect", "4:3"},
      {"display.widescreen", "0"},
      {"renderer.lighting", "ps2"},
      {"renderer.shadows", "0"},
      {"display.ui_layout", "game"}}},
    {"Sharp",
     "The original look, super-sampled 4x: cleaner edges, nothing else changed.",
     {{"renderer.native", "0"},
      {"display.ui", "original"},
      {"display.crt", "off"},
      {"renderer.ssaa", "4"},
      {"renderer.ssaa_textures", "1"},
      {"renderer.hires_scanout", "1"},
      {"display.filter", "linear"},
      {"display.aspect", "4:3"},
      {"display.widescreen", "0"},
      {"renderer.lighting", "ps2"},
      {"renderer.shadows", "0"},
      {"display.ui_layout", "game"}}},
    {"Native",
     "The 3D drawn natively at 4x resolution; the PS2's 2D.",
     {{"renderer.native", "1"},
      {"renderer.native_scale", "4"},
      {"display.ui", "original"},
      {"display.crt", "off"},
      {"renderer.ssaa", "1"},
      {"display.filter", "linear"},
      {"display.aspect", "4:3"},
      {"display.widescreen", "0"},
      {"renderer.lighting", "ps2"},
      {"renderer.shadows", "0"},
      {"display.ui_layout", "game"}}},
    {"Native + CRT",
     "The native 3D on a Trinitron-style tube.",
     {{"renderer.native", "1"},
      {"renderer.native_scale", "4"},
      {"display.ui", "original"},
      {"display.crt", "trinitron"},
      {"display.crt_strength", "100"},
      {"renderer.ssaa", "1"},
      {"display.filter", "linear"},
      {"display.aspect", "4:3"},
      {"display.widescreen", "0"},
      {"renderer.lighting", "ps2"},
      {"renderer.shadows", "0"},
      {"display.ui_layout", "game"}}},
    {"Native + rebuilt UI",
     "Native 3D and the game's menus, dialog and HUD redrawn sharp.",
     {{"renderer.native", "1"},
      {"renderer.native_scale", "4"},
      {"display.ui", "rebuilt"},
      {"display.crt", "off"},
      {"renderer.ssaa", "1"},
      {"display.filter", "linear"},
      {"display.aspect", "4:3"},
      {"display.widescreen", "0"},
      {"renderer.lighting", "ps2"},
      {"renderer.shadows", "0"},
      {"display.ui_layout", "game"}}},
    {"Enhanced",
     "Native 3D, rebuilt UI, per-pixel character lighting and real shadows.",
     {{"renderer.native", "1"},
      {"renderer.native_scale", "4"},
      {"display.ui", "rebuilt"},
      {"display.crt", "off"},
      {"renderer.ssaa", "1"},
      {"display.filter", "linear"},
      {"display.aspect", "4:3"},
      {"display.widescreen", "0"},
      {"renderer.lighting", "perpixel"},
      {"renderer.shadows", "60"},
      {"display.ui_layout", "game"}}},
    {"Widescreen",
     "Enhanced, in native 16:9 with the UI at the picture's edges.",
     {{"renderer.native", "1"},
      {"renderer.native_scale", "4"},
      {"display.ui", "rebuilt"},
      {"display.crt", "off"},
      {"renderer.ssaa", "1"},
      {"display.filter", "linear"},
      {"display.aspect", "16:9"},
      {"display.widescreen", "1"},
      {"renderer.lighting", "perpixel"},
      {"renderer.shadows", "60"},
      {"display.ui_layout", "wide"}}},
};

// Face buttons 0..3 (south, east, west, north) by family.
const char* const kXbox[4] = {"A", "B", "X", "Y"};
// Labels go by button position, not by printed letter: on the Nintendo layout the south button
// reads "B" and the east button reads "A".
const char* const kPs[4] = {"Cross", "Circle", "Square", "Triangle"};
const char* const kNin[4] = {"B", "A", "Y", "X"};

// True when every listed key currently holds exactly the preset's value, compared as strings, so
// "4" and "04" do not match. Keys the preset does not list never affect the result.
bool Matches(const Preset& p) {
  for (const Pair& pair : p.pairs) {
    if (!pair.key) break;
    if (qvncfg::View(pair.key) != pair.value) return false;
  }
  return true;
}

}  // namespace

// Returns the index of the first preset in table order that matches all of its pairs, or -1 when
// none does; the list shows -1 as "Custom".
int PresetCurrent() {
  for (int i = 0; i < 8; i++)
    if (Matches(kPresets[i])) return i;
  return -1;
}

const char* PresetHelp() {
  // Built once, on the first call, with one line per preset. Because the string is static, the
  // returned pointer stays valid on later calls.
  static const std::string help = [] {
    std::string h = "A whole look in one step, from the PS2 as it was to the most modern:";
    for (const Preset& p : kPresets) h += std::string("\n") + p.name + ": " + p.description;
    return h + "\nChanging any setting below shows Custom.";
  }();
  return help.c_str();
}

void PresetRow(float) {
  // Filled with pointers to the table's names on the first call, when names[0] is still null.
  static const char* names[8];
  if (!names[0])
    for (int i = 0; i < 8; i++) names[i] = kPresets[i].name;
  int current = PresetCurrent();
  // The current selection is recomputed from the config on every call, so editing any listed key
  // by hand switches the row to Custom. The row returns early unless opt_list reports a change.
  if (!opt_list("preset", "Preset", names, 8, &current, "Custom", PresetHelp())) return;
  // Writes only the chosen preset's own pairs, in table order.
  for (const Pair& pair : kPresets[current].pairs) {
    if (!pair.key) break;
    qvncfg::Set(pair.key, pair.value);
  }
}

const char* PadLabel(int button) {
  const std::string_view layout = qvncfg::View("gamepad.layout");
  // Any layout value other than "playstation" or "nintendo", including an empty one, uses the Xbox
  // names.
  const int family = layout == "playstation" ? 1 : layout == "nintendo" ? 2 : 0;
  // Face buttons index the family's table; for example, button 1 with layout "nintendo" gives
  // kNin[1], "A".
  if (button >= 0 && button <= 3) return (family == 1 ? kPs : family == 2 ? kNin : kXbox)[button];
  switch (button) {
    case 4: return family == 1 ? "Share" : family == 2 ? "Minus" : "Back";
    case 5: return "Guide";
    case 6: return family == 1 ? "Options" : family == 2 ? "Plus" : "Start";
    case 7: return "L-stick press";
    case 8: return "R-stick press";
    case 9: return family == 1 ? "L1" : family == 2 ? "L" : "LB";
    case 10: return family == 1 ? "R1" : family == 2 ? "R" : "RB";
    case 11: return "D-pad up";
    case 12: return "D-pad down";
    case 13: return "D-pad left";
    case 14: return "D-pad right";
    case qvninput::kLT: return family == 1 ? "L2" : family == 2 ? "ZL" : "LT";
    case qvninput::kRT: return family == 1 ? "R2" : family == 2 ? "ZR" : "RT";
    // Buttons without a family-specific label fall back to the input layer's generic name.
    default: return qvninput::PadButtonName(button);
  }
}

}  // namespace qvnmenu

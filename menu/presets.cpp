// Placeholder presets and gamepad button labels until they are built: no preset row, and
// a button is labelled by its stored name.
#include "menu/host.h"
#include "shell/input/input.h"

namespace qvnmenu {

void PresetRow(float) {}

const char* PadLabel(int button) { return qvninput::PadButtonName(button); }

}  // namespace qvnmenu

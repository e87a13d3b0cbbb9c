// The rebuilt UI's four fonts (body, bold, label, number), built by the overlay's font
// builder whenever it rebuilds the atlas; null until the first overlay frame.
#pragma once

struct ImFont;

namespace qvnui {

extern ImFont* g_ui_font[4];

}  // namespace qvnui

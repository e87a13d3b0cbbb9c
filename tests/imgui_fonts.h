// For tests that draw text: an ImGui context with the overlay's real fonts and no GPU.
// Link qvn_fonts and qvn_ui. The rebuilt UI's fonts (qvnui::g_ui_font) are set too.
#pragma once
#include <imgui/imgui.h>

#include "fonts/fonts.h"
#include "overlay/ui_font.h"

namespace qvntest {

// Creates (and makes current) a context whose atlas holds the seven overlay fonts built
// for scale x density `sd` and UI font size `ui_px`; display 1280 x 720, 60 frames a
// second. Destroy it with ImGui::DestroyContext().
inline qvnfont::Set ImGuiWithFonts(float sd = 1.0f, int ui_px = 24) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(1280, 720);
  io.DeltaTime = 1.0f / 60.0f;
  qvnfont::Set set;
  qvnfont::Build(io.Fonts, sd, ui_px, &set);
  for (int i = 0; i < 4; i++) qvnui::g_ui_font[i] = set.ui[i];
  return set;
}

}  // namespace qvntest

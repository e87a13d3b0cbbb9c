// The overlay's embedded fonts and the builder of its ImGui font atlas: body and heading
// fonts of the menu (Rajdhani), and the rebuilt game UI's four fonts (Exo 2, Saira
// SemiCondensed). All under the SIL Open Font License 1.1 (OFL-*.txt beside the program).
#pragma once
#include <cstddef>
#include <cstdint>

#include <imgui/imgui.h>

extern "C" {
extern const unsigned char qvn_font_rajdhani_medium[];
extern const uint64_t qvn_font_rajdhani_medium_size;
extern const unsigned char qvn_font_rajdhani_semibold[];
extern const uint64_t qvn_font_rajdhani_semibold_size;
extern const unsigned char qvn_font_exo2_medium[];
extern const uint64_t qvn_font_exo2_medium_size;
extern const unsigned char qvn_font_saira_medium[];
extern const uint64_t qvn_font_saira_medium_size;
extern const unsigned char qvn_font_saira_extrabold[];
extern const uint64_t qvn_font_saira_extrabold_size;
}

namespace qvnfont {

// One embedded TrueType file.
struct Blob {
  const unsigned char* data;
  const uint64_t* size;
};

inline const Blob kFontBody{qvn_font_rajdhani_medium, &qvn_font_rajdhani_medium_size};
inline const Blob kFontHead{qvn_font_rajdhani_semibold, &qvn_font_rajdhani_semibold_size};
inline const Blob kGameBody{qvn_font_exo2_medium, &qvn_font_exo2_medium_size};
inline const Blob kGameBold = kGameBody;  // the same face
inline const Blob kGameLabel{qvn_font_saira_medium, &qvn_font_saira_medium_size};
inline const Blob kGameNumber{qvn_font_saira_extrabold, &qvn_font_saira_extrabold_size};

// The glyphs every font carries: Latin-1, general punctuation, arrows, shapes.
extern const ImWchar kRanges[];

// The seven fonts of one atlas build. body is the atlas's first font (ImGui's default);
// ui[] are the rebuilt UI's body, bold, label and number fonts.
struct Set {
  ImFont* body = nullptr;
  ImFont* head = nullptr;
  ImFont* small = nullptr;
  ImFont* ui[4] = {nullptr, nullptr, nullptr, nullptr};
};

// Nearest integer, halves away from zero.
int Round(float v);
// The rebuilt UI's font size in pixels for pixel density d and a display `height` high.
int UiPx(float d, float height);
// Pixel sizes of the menu fonts at scale x density `sd`: body, heading, small.
int BodyPx(float sd);
int HeadPx(float sd);
int SmallPx(float sd);

// Clears `atlas`, adds the seven fonts (menu fonts at `sd`, UI fonts at `ui_px` pixels)
// and builds it. False (atlas left empty) when the builder fails.
bool Build(ImFontAtlas* atlas, float sd, int ui_px, Set* out);

}  // namespace qvnfont

// Game text: the game's byte encoding (ASCII, EUC-JP pairs, a private 0xD1 symbol set and
// control bytes) decoded to UTF-8, and the text primitives every rebuilt screen draws with:
// outlined text, small capitals, inline pad-button glyphs, key labels, shoulder glyphs and
// centring on the capital height. Sizes are window pixels; colours are ImGui words
// (0xAABBGGRR); alpha arguments are factors from 0 to 1. Main thread only.
#pragma once

#include <imgui/imgui.h>

#include <cstddef>
#include <string>

namespace qvnui {

// Game text to UTF-8, read up to its NUL.
std::string Decode(const char* text);
// The same for a fixed-size field: reads at most maxlen bytes, stopping earlier at a NUL.
std::string Decode(const char* text, size_t maxlen);
// The same into out, reusing its storage (no allocation once it has grown).
void Decode(const char* text, size_t maxlen, std::string* out);
// Whether Decode(text, maxlen) is not empty, decoding only as far as its first character.
bool DecodesToText(const char* text, size_t maxlen);

// Bytes of the UTF-8 sequence starting at p (1 for ASCII and for a broken sequence); never
// reaches past a NUL.
size_t Utf8Len(const char* p);

// One face-button glyph (button 0 south, 1 east, 2 west, 3 north; only the low two bits
// count) centred at (x, y): the player's prompt icon when there is one, else a vector
// glyph of the prompt family (PromptFamily): a lettered or symbol disc for a pad, a key
// label of the key for the keyboard.
void Glyph(ImDrawList* list, ImFont* font, float x, float y, float radius, int button, bool dim);
// A boxed key label with its left edge at x, centred on y; returns its width.
float KeyTag(ImDrawList* list, ImFont* font, float x, float y, float height, const char* label, float alpha);
// The left (side 0) or right (side 1) shoulder button starting at x, centred on y: its
// prompt icon, else a key label of the family's name for it; returns its width.
float ShoulderGlyph(ImDrawList* list, ImFont* font, float x, float y, float height, int side);
// A decoded text whose button symbols (U+00D7, U+25CB, U+25A1, U+25B3) become glyphs,
// top-left at (x, y); returns the width drawn.
float RichText(ImDrawList* list, ImFont* font, float size, float x, float y, unsigned colour, const char* text,
               float alpha);
// The width RichText would return, without drawing.
float RichTextWidth(ImFont* font, float size, const char* text);
// Text with a drop shadow and a dark outline, top-left at pos.
void OutlineText(ImDrawList* list, ImFont* font, float size, ImVec2 pos, unsigned colour, const char* text,
                 float alpha);
void HaloText(ImDrawList* list, ImFont* font, float size, ImVec2 pos, unsigned colour, const char* text,
              float alpha);
// ASCII text in capitals and small capitals; draws only when draw is true; returns the
// width either way.
float SmallCaps(ImDrawList* list, ImFont* font, float size, ImVec2 pos, unsigned colour, const char* text,
                float alpha, bool draw);
// The top y at which text of this size must be drawn for the middle of the capital H to
// lie on y.
float CapCentreY(ImFont* font, float size, float y);

// Fitting a text into the room its panel leaves. A measure gives a text's width at a size
// as its drawing lays it out.
using TextMeasure = float (*)(ImFont* font, float size, const char* text);
// ImGui's own width of a text (no button glyphs, no spacing).
float PlainWidth(ImFont* font, float size, const char* text);
// The smallest share of its size a fitted text is shrunk to, so it stays readable.
inline constexpr float kFitFloor = 0.6f;
// A text that fits within room (window units) keeps its size and bytes. One that does not
// shrinks to the size at which it fits, but to no less than kFitFloor of its size; one
// that is still too wide is then cut at a character with an ellipsis (U+2026) that ends
// within room. Returns the size to draw *text at; *text is cut in place.
float FitText(ImFont* font, float size, float room, std::string* text, TextMeasure measure = RichTextWidth);
// The same for a size of its own: the text cut (or kept) so that it ends within room.
void CutToFit(ImFont* font, float size, float room, std::string* text, TextMeasure measure = RichTextWidth);
// UTF-8 that ImGui reads as written: every byte that does not start a whole sequence
// becomes "?" by itself, so no byte after it (a space, say) is taken into it.
void ValidUtf8(const std::string& in, std::string* out);

}  // namespace qvnui

// The sprite catalogue: a debugging aid for building the rebuilt UI's art. With
// debug.glyph_log on, every GIF packet is also read by a small shadow parser that picks
// out the small textured sprites (6 to 64 texels a side, under 97 pixels on screen: the
// game's glyphs, button icons and small pictures). Each distinct one is written once as a
// PNG, with the whole texture it was cut from as a sheet, and logged "[glyphs] sprite ...".
// With the setting off (the default) nothing is parsed or written.
#pragma once

#include <cstdint>

namespace qvngs {
class GSInterface;
}

namespace qvnglyph {

// Reads debug.glyph_log and debug.glyph_dir (empty: "/tmp/qvn_glyphs") and, when logging,
// opens the folder. The setting is read only here; calling it again starts a fresh
// catalogue (numbers from 0, parse state cleared).
void Init();
// The GS whose memory the sprites are cut from; null: sprites are numbered, not written.
void SetGs(qvngs::GSInterface* gs);
// One GIF packet of the given path (path & 3 picks the parse state, kept across packets),
// after it went to the GS. A trailing partial quadword is ignored.
void Feed(uint32_t path, const unsigned char* bytes, uint32_t len);

// Limits of one run: distinct sprites and sheets kept ("catalogue full" once each).
inline constexpr uint32_t kMaxSprites = 4096;
inline constexpr uint32_t kMaxSheets = 1024;

}  // namespace qvnglyph

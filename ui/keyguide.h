// Key guides: the game's button-help display lists (row panels, button glyphs, texts,
// numbers, labels, sprites, lines and textured quads) redrawn op by op, and guide 0 rebuilt
// as the battle sheet (one row per face button with its costs, and the Change/Boost
// footer). Both register click areas in pointer group 3 with the PS2 pad bit of the
// button. Main thread only, inside the overlay frame.
#pragma once

#include <imgui/imgui.h>

#include <cstdint>

#include "channel/channel.h"

namespace qvnui {

// Width of UTF-8 text at a size, in window units.
using KgTextWidth = float (*)(const char* utf8, float size, void* ctx);

// Clamps x, y, w, h of every op (and a row panel's half width, to 0..the limit) to the
// game-coordinate limit of the layout.
void KgClamp(GpuUiKgOp* ops, int n);
// Shrinks each row panel (not the last op) to the text it holds and moves the ops right of
// its old edge left by what it lost. k and kx are window units per game pixel; nothing
// happens unless both are positive.
void KgFit(GpuUiKgOp* ops, int n, float k, float kx, KgTextWidth width, void* ctx);

// One key guide drawn op by op over the picture (x, y, w, h); key is its animation key
// (0x4B47000000000000 + (index << 32)); guide 1 is anchored left.
void KgDraw(ImDrawList* list, ImFont* font, float x, float y, float w, float h, const GpuUiKeyGuide& guide,
            uint64_t key);
// Key guide 0 as the battle sheet.
void KeyGuideRows(ImDrawList* list, ImFont* font, float x, float y, float w, float h, const GpuUiKeyGuide& guide);

}  // namespace qvnui

// The PS2 colour rule: the game's colour words use 0x80 for full intensity and opacity;
// ImGui words (0xAABBGGRR) use 0xFF. Both hold red in the lowest byte.
#pragma once

#include "ui/alpha.h"

namespace qvnui {

// Each byte v becomes min(2v, 255); the alpha byte is then scaled by alpha (clamped to
// 0..1) and truncated.
inline unsigned Ps2(unsigned rgba, float alpha) {
  unsigned out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    unsigned v = ((rgba >> shift) & 0xFFu) * 2u;
    out |= (v > 255u ? 255u : v) << shift;
  }
  return WithAlpha(out, AlphaByte(static_cast<float>(out >> 24), alpha));
}

}  // namespace qvnui

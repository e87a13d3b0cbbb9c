// Alpha arithmetic shared by the rebuilt UI's drawing code. Alpha factors are 0..1 by
// contract; every alpha byte is computed from the factor clamped to that range (NaN counts
// as 0), so a factor out of range saturates instead of wrapping into another colour.
#pragma once

namespace qvnui {

inline float Clamp01(float f) { return f > 0.0f ? (f < 1.0f ? f : 1.0f) : 0.0f; }

// trunc(base x factor) for a base from 0 to 255.
inline unsigned AlphaByte(float base, float factor) { return static_cast<unsigned>(base * Clamp01(factor)); }

// The colour's red, green and blue with the given alpha byte.
inline unsigned WithAlpha(unsigned rgb, unsigned alpha) { return (rgb & 0xFFFFFFu) | (alpha << 24); }

// Factor f of colour c: c's red, green and blue, alpha byte trunc(f x c's own alpha).
inline unsigned Fade(unsigned colour, float factor) {
  return WithAlpha(colour, AlphaByte(static_cast<float>(colour >> 24), factor));
}

}  // namespace qvnui

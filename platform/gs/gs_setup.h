// How the software GS sets up a primitive's attributes before it draws it: a triangle's
// planes of colour, fog, depth and texture coordinates, and a sprite's texture coordinate
// along each axis. The GS draws with them; the effects replay takes the same set-up for the
// primitives it redraws, so that it shades and samples where the GS does.
#pragma once

#include <cstdint>

namespace qvngs {
namespace setup {

// A triangle's attribute as a plane in fixed point: its value at the triangle's reference
// pixel and its steps per pixel to the right and down, with 16 fraction bits.
struct FixPlane {
  int64_t ref = 0, gx = 0, gy = 0;
  // The value at pixel (dx, dy) from the reference pixel (saturated).
  int64_t At(int64_t dx, int64_t dy) const {
    const __int128 v = static_cast<__int128>(ref) + static_cast<__int128>(gx) * dx + static_cast<__int128>(gy) * dy;
    if (v > INT64_MAX) return INT64_MAX;
    if (v < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(v);
  }
};
// S, T and Q, which the GS keeps as floats.
struct FloatPlane {
  float ref = 0, gx = 0, gy = 0;
  float At(int64_t dx, int64_t dy) const { return ref + gy * static_cast<float>(dy) + gx * static_cast<float>(dx); }
};

// A triangle's planes' geometry: its vertices in the order the planes are set up in
// (counter-clockwise: the second and third swapped when the area is negative), and the
// reference pixel the planes' values are taken at.
struct Triangle {
  int order[3] = {0, 1, 2};  // the vertex indices in that order
  int32_t x[3] = {}, y[3] = {};  // their positions (12.4 pixels)
  double fx0 = 0, fy0 = 0, d1x = 0, d1y = 0, d2x = 0, d2y = 0, inv = 0, ox = 0, oy = 0;
};

// The triangle of vertices (X, Y) (12.4 pixels, any order, the drawing offset removed)
// with reference pixel (rx, ry), the first row's left end of its box; false when it has
// no area.
bool TriangleOf(const int32_t* X, const int32_t* Y, int32_t rx, int32_t ry, Triangle* t);
// The plane of an attribute whose values at the vertices are c0, c1, c2 (in the
// triangle's order): 16 fraction bits, bias added to the reference value.
FixPlane Fix(const Triangle& t, double c0, double c1, double c2, double bias);
FloatPlane Float(const Triangle& t, double c0, double c1, double c2);

// A sprite's texture coordinate on one axis runs linearly from ta at its first vertex
// (position pa, 12.4) to tb at its second (pb): its step per pixel, and its value at pixel k.
double SpriteStep(int32_t pa, int32_t pb, double ta, double tb);
double SpriteAt(int32_t pa, double ta, double step, int32_t k);

}  // namespace setup
}  // namespace qvngs

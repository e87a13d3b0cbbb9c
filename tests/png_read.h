// A PNG file read back as 8-bit RGB, for tests that check written pictures.
#pragma once
#include <stb/stb_image.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvntest {

struct Png {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom
  const uint8_t* At(int x, int y) const { return &rgb[(size_t(y) * w + x) * 3]; }
};

// Empty (0 x 0) when the file cannot be read.
inline Png LoadPng(const std::string& path) {
  Png p;
  int c = 0;
  unsigned char* px = stbi_load(path.c_str(), &p.w, &p.h, &c, 3);
  if (!px) return p;
  p.rgb.assign(px, px + size_t(p.w) * p.h * 3);
  stbi_image_free(px);
  return p;
}

}  // namespace qvntest

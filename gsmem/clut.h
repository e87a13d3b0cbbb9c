// The mirror's CLUT buffer, loaded where the GS would load it, and content hashes of
// mirror pages and textures. Main thread only.
#pragma once

#include <cstdint>

namespace qvnnative {

struct Clut {
  uint16_t entries[512];  // 16-bit palettes direct; 32-bit: low halves 0-255, high 256-511
  uint32_t cbp0;          // CLUT bases remembered for CLD 4 and 5
  uint32_t cbp1;
  uint64_t hash;          // 1 before any load, odd after
};

// Applies the GS CLUT-load rules of a TEX0 value (written, or merged from TEX2).
void ClutLoad(uint64_t tex0);
// The current CLUT buffer.
const Clut& CurrentClut();
uint64_t ClutHash();
// Content hash of mirror page page & 511, recomputed only when its generation changed.
uint64_t PageHash(uint32_t page);
// The 8 KiB pages a texture's texels may lie in (pages past 511 wrap to 0): its first page
// and their count, which the count returns too.
uint32_t TexturePages(uint64_t tex0, uint32_t* first, uint32_t* count);
// Hash of the pages a texture may occupy (its CLUT not included).
uint64_t TextureHash(uint64_t tex0);
// Newest generation among a texture's pages and the two pages at its CLUT base.
uint32_t TextureGen(uint64_t tex0);

}  // namespace qvnnative

// The skinned models' inner pieces, for the redraw's own files and for tests.
#pragma once

#include <cstdint>
#include <vector>

#include "native/skin/skin.h"

namespace qvnskin {

// One motion-history entry.
struct Hist {
  uint32_t frame = 0;  // 0 = never filled
  float matrix[16] = {};
  std::vector<float> positions;  // four floats per vertex (set 2), three (set 0)
  uint64_t palette_id = 0;
  uint32_t mirror = 0;
  bool mirror_flag = false;
};

struct KeyHash {
  size_t operator()(uint64_t k) const {
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDull;
    k ^= k >> 33;
    return static_cast<size_t>(k);
  }
};

// Histories by object key: the entries side by side (a prune sweeps them in one pass and
// frees nothing but their positions), found through an open-addressing index (linear
// probing, at most half full) of their places. A reference to an entry lasts until the
// next insert, prune or clear.
struct HistTable {
  std::vector<uint64_t> keys;   // key of entries[i]
  std::vector<Hist> entries;
  std::vector<uint32_t> slots;  // entry place + 1, 0 empty; a power of two long
};
// Room for n entries without growing.
void Reserve(HistTable& t, size_t n);
Hist* Find(HistTable& t, uint64_t key);
// A new, empty entry for a key that is not in the table.
Hist& Insert(HistTable& t, uint64_t key);
// Removes the entries whose frame lies more than age vblanks before v (unsigned 32-bit
// difference); the result is the number of position floats they held.
uint64_t Prune(HistTable& t, uint32_t v, uint32_t age);
void Clear(HistTable& t);

// The uniform block of a draw as Message stores it.
void BuildUbo(const Draw& draw, SkinUbo* ubo);
// Staging of arena writes: a pointer to n bytes that FlushStage copies to the arena at
// position (modulo the arena size).
uint8_t* Stage(uint64_t position, uint64_t n);
void FlushStage();

// The skinning mode of a message (4 for lit draws), or -1 when it is rejected.
int Mode(uint32_t sub_type, uint32_t loop_id);
// Whether Bind draws the draw: it has indices, its palette (unless lit) is at most 15359
// palettes old and its arena data at most 240 MiB behind the head.
bool Drawable(const Draw& draw);
// Palette base of a palette id in vec4 units: (id & 0x3FFF) * 230.
int32_t PaletteBase(uint64_t palette_id);

// State, for tests.
uint64_t PaletteSeq();      // g_pal
uint64_t ArenaHead();
const uint8_t* ArenaBytes();    // the mapped arena (null before Init)
const uint8_t* PaletteBytes();  // the mapped palette ring
size_t StagedSpans();
const Hist* History2(uint64_t key);
const Hist* History0(uint64_t key);
size_t History2Size();
size_t History0Size();
struct Counters {
  uint64_t batches, vertices, triangles, culled, with_history, off_palette, lit, set0, set0_history;
};
Counters Stats();
bool ViewOn();
float ViewFull();
// Reads debug.mv_view as Init does.
void ReadViewSetting();

// Test seams: the arena and palette ring in plain host memory (no device), the arena head,
// the history bounds, and a full reset (nothing mapped, nothing counted).
void UseHostMemoryForTest();
void SetArenaHeadForTest(uint64_t head);
void SetPaletteSeqForTest(uint64_t seq);
void SetHistoryCapsForTest(size_t entries2, size_t entries0, uint64_t bytes);
void ResetForTest();
// The resolved and raw motion images of the last resolve (may be empty).
Vulkan::ImageHandle MotionImage();
Vulkan::ImageHandle RawMotionImage();

// Motion dump: converts RG16F texels into the picture and the statistics the dump logs.
struct MvPicture {
  std::vector<uint8_t> rgb;  // width * height * 3
  uint64_t samples = 0;
  double mean = 0.0, max = 0.0;
};
MvPicture MvPictureOf(const float* xy, uint32_t width, uint32_t height);
// Reads an RG16F image back and writes prefix + "mv.png" (and prefix + "mv.f32" when
// debug.native_mv_dump is on) into dir, logging the statistics line.
void DumpMv(qvndebug::Dir& dir, const Vulkan::Image& image, VkImageLayout layout, const std::string& prefix);

}  // namespace qvnskin

// The pure arithmetic of the native debug shots: the CPU twin of the composite rule,
// colour differences with their buckets and paintings, box downsampling of scaled
// pictures, the check that a live image is the picture of the current region, and the
// parsing of the texture-dump list. No GPU, no files; each function works on
// plain arrays so the shot and the tests share it.
//
// Pictures are RGBA8 words (R in the low byte), rows top to bottom. A region is the
// displayed frame buffer at 1x (width x height GS pixels); a target is a redraw of it at
// scale s with a widescreen side margin m: (width + 2m)·s by height·s samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvnnative {

// Largest absolute difference of the R, G and B bytes of two colours.
uint32_t ColourDiff(uint32_t a, uint32_t b);

// Counts of colour differences: exact (0), "<=2" (1-2), "<=8" (3-8) and ">8".
struct DiffBuckets {
  uint64_t exact = 0, le2 = 0, le8 = 0, gt8 = 0;
  void Add(uint32_t diff);
};

// Each channel shifted right by 2, alpha 255: how the shots show pixels of no interest.
uint32_t Quarter(uint32_t c);
// A covered pixel of the difference picture: (0, 64, 0) for 0, else grey min(8·diff, 255).
uint32_t DiffPaint(uint32_t diff);

// The ownership picture of a region: white where the plane is set, elsewhere Quarter(GS).
void OwnerPaint(const uint32_t* gs_colour, const uint32_t* owner, size_t pixels, std::vector<uint32_t>& out);
// Set words of the plane.
uint64_t OwnedCount(const uint32_t* owner, size_t pixels);

// What the composite works on. The GS planes are region-sized; native and native_depth
// are the target at `scale`, native1x and native1x_depth the target at 1x (both with the
// margin). owner is the ownership plane (region-sized, non-zero = the native scene owns
// the pixel) or null when there is none.
struct CompInput {
  uint32_t width = 0, height = 0, margin = 0, scale = 1;
  const uint32_t* gs_colour = nullptr;
  const uint32_t* gs_depth = nullptr;
  const uint32_t* owner = nullptr;
  const uint32_t* native = nullptr;
  const float* native_depth = nullptr;
  const uint32_t* native1x = nullptr;
  const float* native1x_depth = nullptr;
  float depth_factor = 1.0f;  // native depth to GS depth: 1 / the region's depth scale
  int threshold = 12;         // colour threshold without an ownership plane
};

struct CompStats {
  uint64_t covered = 0;  // samples with native depth above 0
  uint64_t taken = 0;    // samples that show the native colour
};

// The composite as the GPU's composite pass makes it, sample by sample: out becomes the
// target-sized picture. Inside the region a sample takes the native colour (with the GS
// alpha) when its native depth is above 0 and
// - with an ownership plane: the plane is set at its GS pixel, or at one of the four
//   neighbours inside the region while the native depth passes the depth test;
// - without: it passes the depth test, the 1x native depth there is above 0, and the 1x
//   native colour differs from the GS colour by at most the threshold;
// the depth test being native·depth_factor + max(64, 0.0002·gs) >= gs. An owned GS pixel
// the native sample leaves empty shows the nearest unowned GS pixel within two, else the
// GS colour; every other sample the GS colour. The margins show the native colour or
// black, with the alpha of the nearest GS column.
void CpuComposite(const CompInput& in, std::vector<uint32_t>& out, CompStats* stats);

// Comparison of the 1x pictures against the GS frame over the region.
struct DiffResult {
  DiffBuckets whole;    // composite vs GS, every region pixel
  DiffBuckets covered;  // native vs GS where the 1x native depth is above 0
  DiffBuckets surface;  // the same where the GS depth is the native surface's
};
// comp1x, native1x and native1x_depth are 1x targets (with the margin); paint becomes the
// region-sized difference picture: DiffPaint where covered, Quarter(GS) elsewhere.
// The GS depth is the native surface's where |native·depth_factor − gs| <= max(64, 0.0002·gs).
DiffResult Diff1x(uint32_t width, uint32_t height, uint32_t margin, const uint32_t* gs_colour,
                  const uint32_t* gs_depth, const uint32_t* comp1x, const uint32_t* native1x,
                  const float* native1x_depth, float depth_factor, std::vector<uint32_t>& paint);

// out_w x out_h pixels, each the rounded mean (sum + s²/2) / s² of the R, G, B bytes of
// its s x s samples in src (src_w wide), starting x0 samples from the left; alpha 255.
// The caller keeps (x0 + out_w·s, out_h·s) inside src.
void BoxDown(const uint32_t* src, uint32_t src_w, uint32_t scale, uint32_t x0, uint32_t out_w,
             uint32_t out_h, std::vector<uint32_t>& out);

// Whether the live image can be compared with the region, and how.
struct LivePlan {
  bool measures = false;  // it is (width + 2·margin)·scale by height·scale
  bool wide = false;      // wider than the region at 1x: live_wide_1x is written
  uint32_t w1 = 0;        // its width at 1x
  uint32_t m = 0;         // side margin in 1x pixels
  uint32_t x0 = 0;        // first sample of the region part (m·scale)
};
// live_w x live_h: the live image's size in samples.
LivePlan PlanLive(uint32_t live_w, uint32_t live_h, uint32_t width, uint32_t height, uint32_t margin,
                  uint32_t scale);

// Most texture-dump values a shot takes.
inline constexpr size_t kMaxDumpTex = 32;

// The texture-dump list: hexadecimal TEX0 values (with or without 0x), each followed by
// one separator character, in their order without duplicates; at most kMaxDumpTex.
std::vector<uint64_t> ParseDumpTex(const char* text, size_t* ignored);

}  // namespace qvnnative

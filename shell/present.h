// Picture output: where the game's picture goes in a target, how it is scaled down, the CRT
// pass's parameters and the screenshot size. The functions here are pure; the Renderer's
// BlitGame, Present, WritePngOf and InitCrt (shell/present.cpp) record the GPU work.
#pragma once
#include <cstdint>

#include "platform/vk/vulkan.h"
#include <string_view>
#include <vector>

namespace qvnpresent {

// Width cap of a derived screenshot size, before the device's own limit.
inline constexpr uint32_t kShotWidthCap = 1048576;

struct Aspect {
  uint32_t x = 4, y = 3;
  bool stretch = false;
};

// The aspect of the picture: 2736:1536 for the native widescreen picture, else by the
// `display.aspect` text ("16:9", "stretch", anything else 4:3).
Aspect AspectFor(std::string_view aspect, bool widescreen);

struct PlaceIn {
  uint32_t target_w = 0, target_h = 0;  // each taken as at least 1
  uint32_t source_lines = 0;            // 0: no integer scaling possible
  std::string_view aspect;              // `display.aspect`
  bool integer = false;                 // `display.scale_mode` is "integer"
  bool widescreen = false;              // native renderer on and `display.widescreen`
  bool margin = false;                  // the source carries the widescreen side margins
};

struct Placement {
  int32_t x = 0, y = 0, w = 0, h = 0;  // the fitted picture in target pixels
  int32_t draw_x = 0, draw_w = 0;      // where the source is drawn horizontally
  float rect[4] = {0, 0, 0, 0};        // the 512-pixel game frame: x, y, width, height
};

Placement Place(const PlaceIn& in);

// The displayed part of the native composite image (lw x lh at 1x, side margin m, internal
// scale) for a scan-out of scan_w x scan_h and the displayed buffer's origin (dbx, dby).
// False when nothing of it is visible (an origin beyond the image included).
struct Crop {
  int32_t x = 0, y = 0;  // in composite-image pixels
  uint32_t w = 0, h = 0;
  uint32_t lines = 0;  // visible height at 1x
};
bool NativeCrop(uint32_t scan_w, uint32_t scan_h, uint32_t lw, uint32_t lh, uint32_t dbx, uint32_t dby, uint32_t margin,
                uint32_t scale, Crop* out);

struct Size {
  uint32_t w = 0, h = 0;
  bool operator==(const Size&) const = default;
};

// The half-size steps taken before a blit of a src_w x src_h source into a w x h picture:
// halve while both halves still cover the picture. None when none is needed. A 32-bit
// side halves at most 32 times, so the steps fit in place.
struct Chain {
  Size step[32];
  int n = 0;
};
Chain DownscaleChain(uint32_t src_w, uint32_t src_h, int32_t w, int32_t h);

// Nearest filtering only when asked for and the blit does not shrink.
bool UseNearest(bool nearest, int32_t w, int32_t h, uint32_t src_w, uint32_t src_h);

struct ShotIn {
  uint32_t base_w = 0, base_h = 0;  // the source picture's size
  uint32_t req_w = 0, req_h = 0;    // both non-zero: the size asked for
  std::string_view aspect;
  bool integer = false;
  bool widescreen = false;
  uint32_t max_dim = 16384;  // the device's largest 2D image side
};

// The screenshot's size. False (and *out zero) when no image of a sane size can be made:
// a zero side, or a side beyond the device's limit.
bool ShotSize(const ShotIn& in, Size* out);

// ---------------------------------------------------------------- CRT

struct CrtStyle {
  float scanlines = 0, mask = 0, halation = 0, bloom = 0, curvature = 0, param = 0;
  int32_t index = 0;
};

// The five tube styles by `display.crt` text (unknown texts give "scanlines").
CrtStyle CrtStyleFor(std::string_view name);

// Settings overrides (-1 keeps the style's value).
struct CrtOverrides {
  int scanlines = -1, mask = -1, halation = -1, bloom = -1, curvature = -1;
};
CrtStyle ApplyOverrides(CrtStyle style, const CrtOverrides& o);

// True when `display.crt` asks for the CRT pass.
bool CrtWanted(std::string_view name);

// The fragment shader's push-constant block.
struct CrtPush {
  float lines = 448, cols = 512;
  float view_w = 1, view_h = 1;
  float scanlines = 0, mask = 0, halation = 0, bloom = 0, curvature = 0, param = 0;
  float strength = 1;
  int32_t style = 0;
  int32_t interlace = 0;
};
static_assert(sizeof(CrtPush) == 52);

CrtPush MakeCrtPush(const CrtStyle& style, int32_t lines, int32_t cols, int32_t view_w, int32_t view_h,
                    int strength_percent, bool interlace);

// The scan-out's pixels as an image in the transfer-source layout, for a scan-out that
// comes without an image of its own; empty when there are no pixels or no memory.
Vulkan::ImageHandle UploadScanout(Vulkan::Device& device, const uint32_t* pixels, uint32_t width, uint32_t height);

// The CRT pass draws in four steps, so that a window pixel does not sample the picture some
// forty times: the beam taps (the picture in linear light where beam taps fall, along each
// beam row), the beam rows (the taps summed), the glow (bloom and halation on a grid of half
// the source's resolution) and the tube (curvature, vertical beam profile, mask, glow and
// strength, per window pixel). The first three do not grow with the window.
struct CrtPrograms {
  Vulkan::Program* taps = nullptr;
  Vulkan::Program* rows = nullptr;
  Vulkan::Program* glow = nullptr;
  Vulkan::Program* tube = nullptr;
  bool ok() const { return taps && rows && glow && tube; }
};

// The programs (built once per device, cached by it); ok() false on failure.
CrtPrograms CrtProgramsFor(Vulkan::Device& device);

// The block the three programs share: CrtPush, then what the passes between them need.
struct CrtPassPush {
  CrtPush base;
  float w[4] = {1, 0, 0, 0};  // horizontal beam tap weights for |i| = 0..3, summing to 1
  float rows = 0;             // texel rows of the beam-row image
  float glow_w = 1, glow_h = 1;
};
static_assert(sizeof(CrtPassPush) == 80);
CrtPassPush MakeCrtPassPush(const CrtPush& push);

// Texel rows of the beam-row images for `lines` source lines: the beam rows a pixel can
// read (one per source line, or per field line interlaced) and one more at each end.
uint32_t CrtBeamRows(float lines, bool interlace);
// The glow image's size: half the source's columns and lines, rounded up.
Size CrtGlowSize(float lines, float cols);
// The beam rows are kept at two places per source column; the tap image has four more
// places at each side, the beam-row image one.
inline constexpr uint32_t kCrtTapMargin = 4, kCrtRowMargin = 1;

// The images between the picture and the window, kept from frame to frame (made again when
// their size changes). All hold linear light.
struct CrtImages {
  Vulkan::ImageHandle taps;  // (2 * columns + 8) x CrtBeamRows
  Vulkan::ImageHandle rows;  // (2 * columns + 2) x CrtBeamRows
  Vulkan::ImageHandle glow;  // CrtGlowSize
};

// Records the beam taps, the beam rows and the glow (outside any render pass) from source,
// which fragment shaders must be able to read; false when an image could not be made.
bool CrtPrepare(Vulkan::CommandBuffer& cmd, const CrtPrograms& programs, const Vulkan::Image& source,
                const CrtPush& push, CrtImages* images);

// Records the tube inside a render pass: one triangle over the viewport view (x, y, width,
// height) from the images CrtPrepare made.
void DrawCrt(Vulkan::CommandBuffer& cmd, const CrtPrograms& programs, const Vulkan::Image& source,
             const CrtImages& images, const int32_t view[4], const CrtPush& push);

// Source columns for the CRT pass: the source width in units of source lines.
int32_t CrtCols(uint32_t src_w, uint32_t src_h, uint32_t lines);

}  // namespace qvnpresent

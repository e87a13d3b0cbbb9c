// Inside of the software GS: register file, GIF path state, transfer state and the drawing
// state shared by gs_interface.cpp (GIF, registers, transfers, scan-out) and gs_draw.cpp
// (vertex queue, rasteriser, pixel pipeline).
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "gsmem/gif.h"
#include "gsmem/gs_memory.h"
#include "platform/gs/gs_interface.h"
#include "platform/vk/vulkan.h"

namespace qvngs {
namespace gsi {

// GS register addresses (A+D / REGLIST numbering).
enum : uint32_t {
  R_PRIM = 0x00, R_RGBAQ = 0x01, R_ST = 0x02, R_UV = 0x03, R_XYZF2 = 0x04, R_XYZ2 = 0x05,
  R_TEX0_1 = 0x06, R_TEX0_2 = 0x07, R_CLAMP_1 = 0x08, R_CLAMP_2 = 0x09, R_FOG = 0x0A,
  R_XYZF3 = 0x0C, R_XYZ3 = 0x0D, R_TEX1_1 = 0x14, R_TEX1_2 = 0x15, R_TEX2_1 = 0x16,
  R_TEX2_2 = 0x17, R_XYOFFSET_1 = 0x18, R_XYOFFSET_2 = 0x19, R_PRMODECONT = 0x1A,
  R_PRMODE = 0x1B, R_TEXCLUT = 0x1C, R_SCANMSK = 0x22, R_MIPTBP1_1 = 0x34, R_MIPTBP1_2 = 0x35,
  R_MIPTBP2_1 = 0x36, R_MIPTBP2_2 = 0x37, R_TEXA = 0x3B, R_FOGCOL = 0x3D, R_TEXFLUSH = 0x3F,
  R_SCISSOR_1 = 0x40, R_SCISSOR_2 = 0x41, R_ALPHA_1 = 0x42, R_ALPHA_2 = 0x43, R_DIMX = 0x44,
  R_DTHE = 0x45, R_COLCLAMP = 0x46, R_TEST_1 = 0x47, R_TEST_2 = 0x48, R_PABE = 0x49,
  R_FBA_1 = 0x4A, R_FBA_2 = 0x4B, R_FRAME_1 = 0x4C, R_FRAME_2 = 0x4D, R_ZBUF_1 = 0x4E,
  R_ZBUF_2 = 0x4F, R_BITBLTBUF = 0x50, R_TRXPOS = 0x51, R_TRXREG = 0x52, R_TRXDIR = 0x53,
  R_HWREG = 0x54, R_SIGNAL = 0x60, R_FINISH = 0x61, R_LABEL = 0x62,
};

inline uint32_t Bits(uint64_t v, unsigned lo, unsigned n) {
  return static_cast<uint32_t>((v >> lo) & ((uint64_t{1} << n) - 1));
}

// Page geometry and in-page offsets of a storage mode (bytes; nibbles for PSMT4), the same
// arrangement as ps2host::gs::Memory::Address.
struct Swizzle {
  const uint16_t* offsets = nullptr;  // [y % height][x % width]
  const int32_t* offsets32 = nullptr;  // the same as 32-bit words, for vector gathers
  uint32_t width_shift = 0, height_shift = 0;
  bool wide = false;    // 128-pixel pages: pages per row is bw / 2
  bool nibble = false;  // PSMT4 offsets are nibble addresses
};
// Null for a storage mode the GS does not know.
const Swizzle* SwizzleOf(uint32_t psm);

inline uint32_t PagesPerRow(const Swizzle& s, uint32_t bw) {
  uint32_t n = s.wide ? bw / 2 : bw;
  return n ? n : 1;
}

// Byte address (nibble address for PSMT4, before masking) of pixel (x, y).
inline uint32_t SwzAddress(const Swizzle& s, uint32_t bp, uint32_t ppr, uint32_t x, uint32_t y) {
  const uint32_t w = 1u << s.width_shift, h = 1u << s.height_shift;
  const uint32_t page = (y >> s.height_shift) * ppr + (x >> s.width_shift);
  const uint32_t off = s.offsets[((y & (h - 1)) << s.width_shift) | (x & (w - 1))];
  if (s.nibble) return (((page * 32 + bp) << 9) + off) & (ps2host::gs::kMemoryMask * 2 + 1);
  return (((page * 32 + bp) << 8) + off) & ps2host::gs::kMemoryMask;
}

// SwzAddress for a known page geometry (not PSMT4), with the shifts as constants.
template <uint32_t WS, uint32_t HS>
inline uint32_t SwzAddressK(const uint16_t* off, uint32_t bp, uint32_t ppr, uint32_t x, uint32_t y) {
  const uint32_t page = (y >> HS) * ppr + (x >> WS);
  return (((page * 32 + bp) << 8) + off[((y & ((1u << HS) - 1)) << WS) | (x & ((1u << WS) - 1))]) &
         ps2host::gs::kMemoryMask;
}

// Sets the 8 KiB pages (modulo 512) that a rectangle of a buffer touches: all of them for a
// mode without a known arrangement or a rectangle that wraps at column or row 2048.
void MarkPages(std::bitset<512>& set, uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x0, uint32_t y0, uint32_t w,
               uint32_t h);

// 32 bytes: queued primitives carry their vertices to the drawing lanes.
struct Vertex {
  uint16_t x = 0, y = 0;  // 12.4 fixed point, before XYOFFSET
  uint32_t z = 0;
  uint32_t f = 0;         // fog coefficient
  uint32_t rgba = 0;
  float q = 1.0f;
  float s = 0.0f, t = 0.0f;
  uint16_t u = 0, v = 0;  // 10.4 fixed point
};
static_assert(sizeof(Vertex) == 32);

struct Context {
  uint64_t xyoffset = 0, scissor = 0, alpha = 0, test = 0, fba = 0, frame = 0, zbuf = 0;
  uint64_t tex0 = 0, tex1 = 0, clamp = 0, miptbp1 = 0, miptbp2 = 0;
};

// Drawing state taken from the registers at a kick; rebuilt when a register changes.
struct DrawState;

// Drawing lanes that each own every count-th band of rows, with the queue of primitives
// they draw in order, run on the process's worker pool (gs_draw.cpp).
class Bands;

}  // namespace gsi

struct GSInterface::Impl {
  ps2host::gs::Memory mem;
  PrivRegisterState priv{};
  Vulkan::Device* device = nullptr;
  GSOptions options;
  // Super-sampling: every pixel of colour and depth has ss_rate samples at fixed offsets
  // within the pixel. `mem` (local memory as the game sees it) holds sample 0, which lies on
  // the pixel itself and so is what 1x draws; samples 1.. each have a whole local memory of
  // their own, allocated only while the rate is above 1.
  uint32_t ss_rate = 1;
  bool ss_textures = false;  // textures read from the sample being drawn
  std::vector<std::unique_ptr<ps2host::gs::Memory>> samples;
  ps2host::gs::Memory& Sample(uint32_t s) { return s ? *samples[s - 1] : mem; }
  gsi::DrawState* sample_draw = nullptr;  // ss_rate states, moved by each sample's offset

  // General registers.
  uint64_t prim = 0, prmodecont = 1, prmode = 0;
  uint32_t rgba = 0;
  float q = 1.0f;
  float s = 0.0f, t = 0.0f;
  uint16_t u = 0, v = 0;  // UV, 10.4 fixed point
  uint32_t fog = 0;
  uint64_t texclut = 0, scanmsk = 0, texa = 0, fogcol = 0, dimx = 0, dthe = 0, colclamp = 0;
  uint64_t pabe = 0, bitbltbuf = 0, trxpos = 0, trxreg = 0, label = 0, signal = 0;
  gsi::Context ctx[2];
  bool state_dirty = true;
  bool vector_pixels = true;  // the pixel pipeline runs several pixels a step
  uint32_t window_w = 0, window_h = 0;  // set_draw_window
  uint64_t draw_version = 0;  // counts BuildDrawState calls
  gsi::DrawState* draw = nullptr;  // owned, built by gs_draw.cpp
  // Copies of the states (one per sample) for the scalar pipeline, which draws primitives
  // whose pixels may share addresses; built again when draw_version moves on.
  gsi::DrawState* scalar_draw = nullptr;
  uint64_t scalar_version = ~uint64_t{0};

  // CLUT buffer: 512 halves; a CT32 entry keeps its low half at i and its high half at
  // i + 256.
  uint16_t clut[512] = {};
  uint32_t cbp0 = 0, cbp1 = 0;

  // Vertex queue.
  gsi::Vertex vq[3];
  uint32_t vcount = 0;

  qvngif::Path path[4];  // per GIF path, carried across gif_transfer calls
  uint32_t gif_q = 0x3F800000;  // the GIF's Q (float bits) for PACKED RGBAQ

  // BITBLTBUF, TRXPOS and TRXREG as TRXDIR found them: a transfer keeps them to its end.
  struct TransferRegs {
    uint64_t bitbltbuf = 0, trxpos = 0, trxreg = 0;
  };
  // Host to local.
  bool h2l = false;
  TransferRegs h2l_regs;
  uint32_t h2l_x = 0, h2l_y = 0, h2l_left = 0;  // left: pixels still expected
  uint8_t h2l_pending[8] = {};
  uint32_t h2l_npending = 0;
  // Local to host, produced on demand.
  bool l2h = false;
  TransferRegs l2h_regs;
  uint32_t l2h_x = 0, l2h_y = 0, l2h_left = 0;
  std::vector<uint8_t> l2h_bytes;  // produced but not yet read
  size_t l2h_head = 0;

  std::vector<uint8_t> staging;  // a mapped range that wraps past the end of memory
  bool h2l_marked = false;  // the host transfer's rectangle is in `written` this vblank

  // Scan-out (gs_scanout.cpp). The pages of local memory written since the last vsync
  // (draws, transfers, copies, host writes, every sample alike); a vblank whose display
  // registers are those of the last picture and whose written pages miss those the picture
  // shows takes the last picture again.
  std::bitset<512> written;
  std::bitset<512> dirtied;  // pages written before the last vsync since reset(), the rest are zero
  std::bitset<512> shown;  // pages the last picture read
  bool scan_reference = false;  // compose pixel by pixel through the addressing (the reference)
  bool scan_valid = false;      // the fields below describe the last picture
  uint64_t scan_regs[15] = {};  // PMODE .. BGCOLOR as the last picture saw them
  uint32_t scan_rate = 0;
  bool scan_hires = false;
  uint64_t scan_count = 0;  // pictures composed
  uint32_t scan_w = 0, scan_h = 0;
  std::vector<uint32_t> scanout;
  std::vector<uint32_t> sample_pic, sample_sum;  // one sample's picture; sums for the mean
  std::vector<uint32_t> scan_sx[2], scan_line[2];  // per circuit: columns read, a row as read
  // The device images of the pictures, each with the host buffer it is filled from and the
  // fence of that upload; used in turn (as many as the device has frame contexts, at least
  // three), so an image the GPU may still read from an earlier vblank is not written and
  // the upload's fence has normally signalled before its buffer is written again. Made
  // again only when the size changes.
  struct ScanSlot {
    Vulkan::ImageHandle image;
    Vulkan::BufferHandle staging;
    Vulkan::Fence fence;
  };
  static constexpr uint32_t kScanRing = 8;
  ScanSlot scan_ring[kScanRing];
  uint32_t scan_next = 0;
  Vulkan::Image* scan_image = nullptr;  // the last picture's image (in scan_ring)
  bool image_failed_logged = false;
  void MarkWritten(uint32_t first, uint32_t last) {  // pages [first, last] modulo 512
    if (last - first >= 511) {
      written.set();
      return;
    }
    for (uint32_t p = first; p <= last; ++p) written.set(p & 511);
  }
  Vulkan::Image* ScanImage(const VSyncInfo& info, bool fresh);

  // Drawing lanes: with more than one, primitives are queued and each lane draws the rows
  // it owns of every one of them; everything that reads or writes local memory outside
  // the queue first waits for it (Sync).
  gsi::Bands* bands = nullptr;
  uint32_t threads = 0;
  bool lanes_by_load = true;  // helpers only while the machine has cores to spare
  uint64_t banded_count = 0;  // primitives queued for the drawing threads
  uint32_t clut_version = 0;  // counts CLUT loads, so queued primitives keep the CLUT they saw

  Impl();
  ~Impl();

  // gs_interface.cpp
  void WriteRegister(uint32_t addr, uint64_t value);
  void Transfer(uint32_t dir);
  void ImageData(const uint8_t* data, size_t bytes);
  void ImageDataTo(ps2host::gs::Memory& target, const uint8_t* data, size_t bytes);
  void LocalToLocal();
  void LocalToLocalIn(ps2host::gs::Memory& target, uint32_t rrw, uint32_t rrh);
  void ProduceFifo(size_t want_bytes);
  void LoadClut(uint64_t tex0);
  uint8_t* MapRange(size_t offset, size_t size);
  void Gif(uint32_t p, const uint8_t* data, size_t size);

  // gs_draw.cpp
  void VertexKick(bool draw_kick);
  void ResetQueue() { vcount = 0; }
  void DrawPrimitive(const gsi::Vertex* v, uint32_t n, uint32_t type);
  void BuildDrawState();
  void FreeDrawState();
  void SetThreads(uint32_t n, bool by_load);
  // Waits until every queued primitive is drawn.
  void Sync();
  // Lets the lanes draw every primitive queued so far (at the end of a GIF transfer).
  void ShowQueued();
  // Waits for queued primitives that touch 8 KiB pages [first, last] (taken modulo 512).
  void SyncPages(uint32_t first, uint32_t last);
};

}  // namespace qvngs

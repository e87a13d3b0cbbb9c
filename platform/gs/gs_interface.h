// The software GS: a Graphics Synthesizer drawn on the CPU over the 4 MiB local memory.
//
// One instance per GS; instances share no mutable state, so several may run on different
// threads (each instance is used from one thread at a time). Drawing happens inside
// gif_transfer or on the instance's drawing threads; every entry point that reads local
// memory (flush, vsync, map_vram_*, read_transfer_fifo, memory) waits for it first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "gsmem/gs_memory.h"

namespace Vulkan {
class Device;
class Image;
}  // namespace Vulkan

namespace qvngs {

struct GSOptions {
  uint32_t super_sampling = 1;         // 1, 2, 4, 8 or 16 samples per pixel
  uint32_t vram_size = 0x400000;       // must be 4 MiB
  bool dynamic_super_sampling = true;  // the rate may change later
  bool ordered_super_sampling = true;
  bool super_sampled_textures = false;  // textures read from the sample being drawn
};

// What the display circuits are asked for at a vblank. The layout/stage/access words are
// the Vulkan values the scan-out image is left in for its next user.
struct VSyncInfo {
  uint32_t phase = 0;       // the field (0 even, 1 odd)
  uint32_t dst_layout = 6;  // VkImageLayout
  uint64_t dst_stage = 0;   // VkPipelineStageFlags2
  uint64_t dst_access = 0;  // VkAccessFlags2
  bool anti_blur = true;
  bool force_progressive = false;
  bool overscan = true;
  bool crop_overscan = false;
  bool weave_deinterlace = true;
  bool raw_fields = false;
  bool high_resolution_scanout = false;
  bool reserved = false;
};

// A vblank's picture. Empty (width == height == 0, no image, no pixels) when no read
// circuit is enabled. `pixels` is the RGBA8 picture (R in the low byte), width * height
// words; `image` is the same picture on the device given to init() (null without a
// device), R8G8B8A8_UNORM in VSyncInfo::dst_layout. Both stay valid until the next
// vsync() on the same instance (a command buffer that uses the image keeps it alive).
// Super-sampled with the high-resolution scan-out, the picture is larger than the displayed
// area in GS pixels (see set_super_sampling_rate).
struct ScanoutResult {
  Vulkan::Image* image = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  const uint32_t* pixels = nullptr;
  explicit operator bool() const { return width != 0 && height != 0; }
};

// The privileged registers, one 16-byte slot each at (address & 0x1FF0) / 16.
// The caller writes them directly; the GS reads them at vsync().
struct PrivRegisterState {
  enum : uint32_t {
    PMODE = 0x00, SMODE1 = 0x01, SMODE2 = 0x02, SRFSH = 0x03, SYNCH1 = 0x04, SYNCH2 = 0x05,
    SYNCV = 0x06, DISPFB1 = 0x07, DISPLAY1 = 0x08, DISPFB2 = 0x09, DISPLAY2 = 0x0A,
    EXTBUF = 0x0B, EXTDATA = 0x0C, EXTWRITE = 0x0D, BGCOLOR = 0x0E,
    CSR = 0x100, IMR = 0x101, BUSDIR = 0x104, SIGLBLID = 0x108,
    kSlots = 512,
  };
  struct Slot {
    uint64_t value;
    uint64_t unused;
  };
  Slot slots[kSlots];

  uint64_t& operator[](uint32_t slot) { return slots[slot & (kSlots - 1)].value; }
  uint64_t operator[](uint32_t slot) const { return slots[slot & (kSlots - 1)].value; }
};
static_assert(sizeof(PrivRegisterState) == 0x2000);

class GSInterface {
 public:
  GSInterface();
  ~GSInterface();
  GSInterface(const GSInterface&) = delete;
  GSInterface& operator=(const GSInterface&) = delete;

  // device may be null: the GS then works on the CPU only (scan-out as pixels). Returns
  // false for options it cannot honour (a local memory size other than 4 MiB).
  bool init(Vulkan::Device* device, const GSOptions& options);

  // Feeds size bytes of GIF data on path 1..3 (path & 3; 0 counts as path 1). Packets may
  // be cut anywhere; the state of each path carries over to its next call. A trailing
  // partial quadword is ignored.
  void gif_transfer(uint32_t path, const void* data, size_t size);

  PrivRegisterState& get_priv_register_state();

  // Scans out the displayed frame buffers as the read circuits show them. When the display
  // registers (PMODE to BGCOLOR), the super-sampling and the high-resolution flag are those
  // of the last picture and no page that picture shows was written since (by a draw, a
  // transfer, a copy, end_vram_write or memory()), the last picture is given again as it
  // is, image included, without composing it.
  ScanoutResult vsync(const VSyncInfo& info);
  // Pictures vsync() composed so far (a picture given again does not count).
  uint64_t scanouts() const;
  // The scan-out a pixel at a time through the addressing functions, composed at every
  // vsync (the reference the row-by-row scan-out is tested against); off by default.
  void set_reference_scanout(bool on);

  // Finishes every queued transfer and draw.
  void flush();

  // Access to local memory at [offset, offset + size) (offset taken modulo 4 MiB, size at
  // most 4 MiB): everything flushed is visible; a write range counts as replaced at
  // end_vram_write with the same range. A range that runs past the end wraps to the start
  // and is then a copy, valid until the next map call.
  const void* map_vram_read(size_t offset, size_t size);
  void* map_vram_write(size_t offset, size_t size);
  void end_vram_write(size_t offset, size_t size);

  // Moves qwords 16-byte quadwords of a local-to-host transfer into dst. Finishes pending
  // work first; whatever the FIFO lacks is zero-filled.
  void read_transfer_fifo(void* dst, uint32_t qwords);

  // Super-sampling (rate 2, 4, 8 or 16; anything else is 1), may change between any two
  // calls: every pixel of colour and depth gets `rate` samples at fixed places in the pixel,
  // each covered, depth-tested and blended on its own. Local memory (map_vram_read, the
  // transfers to the host, memory()) always holds sample 0, which lies on the pixel itself,
  // so it is exactly what 1x draws. Uploads write every sample, copies within local memory
  // copy every sample. With `textures`, a primitive reads its texture from the sample it
  // draws. vsync() shows the mean of the samples (512 pixels across for a 512-pixel frame)
  // or, with high_resolution_scanout at 4x or more, the samples side by side where they lie
  // in the pixel: 2 x 2 per pixel at 4x, 4 across and 2 down at 8x, 4 x 4 at 16x (the
  // scan-out is that many times wider and taller, at most 4096 each way, else the mean).
  // Work queued and open transfers carry over: queued primitives are drawn at the old rate
  // first. A rate change starts every sample from sample 0; memory for samples 1.. is held
  // only while the rate is above 1 ((rate - 1) x 4 MiB).
  void set_super_sampling_rate(uint32_t rate, bool ordered, bool textures);
  uint32_t super_sampling_rate() const;

  // The local memory itself, for tests and tools.
  ps2host::gs::Memory& memory();

  // Drawing lanes (1..16; 1: everything is drawn on the caller's thread inside
  // gif_transfer). With more, primitives are queued and each lane draws its own bands of
  // rows of every primitive in order; the lanes are drawn by helper jobs on the process's
  // worker pool (qvnpool, one per lane at most one per worker) while primitives are fed and
  // by the feeding thread when it syncs, so the picture never depends on this number nor on
  // the pool's. With by_load, helpers are called only while the machine has cores to spare
  // for them (other runnable threads leave them too few, they would lose their cores
  // mid-frame); meanwhile primitives are drawn at once on the feeding thread, as with one
  // lane. Without, helpers are called whenever there is work (for tests of the lanes and
  // benchmarks). init() takes one lane per pool worker, at most 4, with by_load, unless this
  // was called first.
  void set_worker_threads(uint32_t n, bool by_load = true);
  uint32_t worker_threads() const;
  // Primitives drawn in bands by the drawing threads so far (the rest were drawn whole on
  // the feeding thread: one thread, or a primitive whose rows cannot be split).
  uint64_t banded_primitives() const;

  // The pixel pipeline several pixels a step (the default) or one at a time (the reference
  // the vector one is tested against); both give the same bytes.
  void set_vector_pixels(bool on);

  // For fuzzing, where primitives and copies of any size are common and each pixel costs a
  // sanitized build many times more: every primitive draws at most the width x height pixels
  // at the top left of what the scissor leaves of its box (points and lines likewise), and
  // a copy between local areas moves at most the width x height pixels at the top left of
  // its rectangle; 0 leaves a direction unlimited (the default). Stays across reset().
  void set_draw_window(uint32_t width, uint32_t height);

  // Back to the state of a freshly initialised instance: local memory (and every sample's)
  // zero, every register, GIF path, CLUT and transfer at its start. The device, options,
  // drawing threads and super-sampling rate stay. For tests and fuzzing, which run many
  // streams on one instance: only the pages written since the last reset are cleared.
  void reset();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvngs

// The effects layer's entries the native renderer's front end calls. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include <memory>
#include <vector>

namespace Vulkan {
class Device;
class CommandBuffer;
class Image;
}
namespace qvngs {
class GSInterface;
}
namespace qvngif {
struct Path;
}

namespace qvnfx {

struct PostFrame;
struct Counters;

// Sets up the effects layer (its trace list) and its ownership GS.
bool Init(Vulkan::Device* device);

// Stream hooks: the qword hook sees every qword the image hook did not take, before the
// parser reads it; the image hook is offered runs of n >= 2 IMAGE qwords and returns n
// when it took them all (anything else: only the first goes singly to the qword hook).
using QwordHook = void (*)(void* context, const uint8_t* qword);
using ImageHook = uint32_t (*)(void* context, const uint8_t* qwords, uint32_t n);
// Parses one GIF packet of path & 3 (size a multiple of 16; a trailing partial qword is
// forwarded but not parsed): the hooks follow it, draws are recorded, the ownership copy
// is built, and gs receives the bytes as sent, cut only where a snapshot or a copy-back
// must read its memory.
void Gif(uint32_t path, const uint8_t* data, uint32_t size, qvngs::GSInterface& gs, QwordHook qword_hook,
         void* context, ImageHook image_hook);
// The stream is followed again after a pause: path positions, vertex queue, native-batch
// state and pending cuts start afresh; the register shadow is kept.
void Resume();
// "[fx] " log line (2048 bytes).
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Seeds the ownership GS with a 4 MiB image of GS local memory.
void SeedOwn(const uint8_t* vram);
// n native draws follow in the stream.
void NativeNext(uint32_t n);
// The depth the GS's own draws wrote over a frame buffer's depth buffer between two of its
// native batches, over a box of frame pixels: where they changed it, the GS's depth in the
// redraw's depth range (0 to 1), else -1. The redraw puts it in before the later batch, which
// the GS drew against it. Made by the ownership GS: complete once DepthCutsReady returns.
struct DepthCut {
  uint32_t x = 0, y = 0, w = 0, h = 0;  // w or h 0: the GS changed nothing
  std::vector<float> depth;             // w x h, row-major
};
// The frame and depth buffers the next native draw goes to; returns the cut it follows
// (null: the GS wrote no depth of that buffer since the frame buffer's last batch).
std::shared_ptr<const DepthCut> NativeFbp(uint32_t fbp, uint32_t zbp);
// Waits until every cut NativeFbp returned is complete.
void DepthCutsReady();
// The GS's own draws and transfers into the frame buffer at fbp so far (wraps): a frame the
// GS drew anew without native batches shows as a change.
uint32_t GsWrites(uint32_t fbp);
// True when the texture's pages were last written by the GS's own drawing.
bool GsRenderedTexture(uint64_t tex0);
// Per native vblank bookkeeping.
void Vsync(uint32_t vsync, qvngs::GSInterface& gs);

// The frame a per-pixel read of the ownership GS covers.
struct Surface {
  uint32_t fbp = 0, fbw = 0, psm = 0, zbp = 0, zpsm = 0, width = 0, height = 0;
};
// The post phase of a frame buffer: 0 none complete, 1 complete and replayable, 2 complete
// and not replayable (reason set to a text). PostTrigger names what started it; PreVram is
// the GS memory from before it (or null).
int PostState(uint32_t fbp, const char** reason);
const char* PostTrigger(uint32_t fbp);
const uint8_t* PreVram(uint32_t fbp);
// Primitives recorded in the frame buffer's post record (0 without one).
size_t PostCount(uint32_t fbp);
// The frame buffer's post record, or null.
const PostFrame* PostOf(uint32_t fbp);
// The frame buffer's overlay record when it holds draws of its post record's frame, or null.
const PostFrame* OverlayOf(uint32_t fbp);
// The frame buffer has an overlay record; its colour goes into the GS colour plane.
bool Overlay(uint32_t fbp);
void OverlayColour(const Surface& surface, std::vector<uint32_t>& gs_words);
// Appends the owner plane (width x height words) and returns true, or returns false. A
// word is 0 where no native batch shows, 1 where one does, 2 where one does but the GS
// wrote the pixel's depth after the frame's last batch (the GS's depth holds there).
bool OwnerPlane(const Surface& surface, std::vector<uint32_t>& gs_words);
// Draws the frame buffer's overlay record and then its replayable post record over the
// composite at the composite's scale (widened into the side margins); false when a buffer,
// image or the program could not be had (logged once; the pass is cut short).
bool Replay(Vulkan::CommandBuffer& cmd, uint32_t fbp, uint32_t scale, uint32_t width, uint32_t height,
            const Vulkan::Image& colour, const Vulkan::Image& depth, uint32_t margin);
// Merges the picture (width with margins, at scale) with the background colour as the
// display circuits' PMODE says; false when the circuits call for no merge.
bool Pmode(Vulkan::CommandBuffer& cmd, qvngs::GSInterface& gs, uint32_t scale, uint32_t width, uint32_t height,
           const Vulkan::Image& colour, const Vulkan::Image& depth);
// Replays the frame buffer's post phase at 1x over the pre-effect snapshot and compares it
// with gs_after (4 MiB of GS memory after the phase): counters[0..3] count the pixels whose
// largest RGB difference is 0, at most 2, at most 8, more. out (when given) receives the
// replayed pixels. False without a complete snapshotted phase, or when it could not run.
bool Validate1x(const Surface& surface, const uint8_t* gs_after, uint64_t counters[4], std::vector<uint32_t>* out);
// Pixel (x, y) of a frame buffer in a 4 MiB GS memory image as RGBA8 (R low): 16-bit modes
// expanded with alpha 0x80 for a set top bit, PSMCT24 with alpha 0x80.
uint32_t GsPixel(const uint8_t* vram, uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t x, uint32_t y);

// What the replay did since start (tests and the profiler line).
struct ReplayCounts {
  uint64_t dispatches = 0, direct = 0, tiled = 0, tile_entries = 0;
  uint64_t barriers = 0;
  uint64_t refreshes = 0, copies = 0;  // read-copy refreshes and the copies they made
  uint64_t skipped = 0;                // frame reads that would copy the frame onto itself
};
const ReplayCounts& ReplayCount();

// Counters since start.
const Counters& Count();

// Test seams: forget every state (settings are read again); use gs as the ownership GS
// (null: none), fed on the calling thread; copy every byte handed to the ownership GS into
// tap (null: stop).
void ResetForTest();
void OwnAttachForTest(qvngs::GSInterface* gs);
// Starts an owner thread for the attached ownership GS.
void OwnThreadForTest();
void OwnTapForTest(std::vector<uint8_t>* tap);
// The main device the effects program and the 1x check use (Init sets it).
void SetDeviceForTest(Vulkan::Device* device);
// The parser's state of GIF path path & 3.
const qvngif::Path& ParsePathForTest(uint32_t path);

}  // namespace qvnfx

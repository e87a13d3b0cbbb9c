// State and steps the effects layer's files share: the register shadow and vertex queue
// (parser), the post records and render-target knowledge (recorder), the overlay records
// (deferral) and the ownership stream. Main thread only.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "gsmem/gs_memory.h"
#include "native/fx/fx.h"
#include "native/fx/records.h"
#include "platform/vk/vulkan.h"

namespace qvngs {
class GSInterface;
}
namespace Vulkan {
class Device;
class Program;
class Buffer;
}

namespace qvnfx {

// GS register addresses the effects layer reads.
enum : uint32_t {
  kPRIM = 0x00, kRGBAQ = 0x01, kST = 0x02, kUV = 0x03, kXYZF2 = 0x04, kXYZ2 = 0x05,
  kTEX0_1 = 0x06, kCLAMP_1 = 0x08, kFOG = 0x0A, kXYZF3 = 0x0C, kXYZ3 = 0x0D,
  kTEX1_1 = 0x14, kTEX2_1 = 0x16, kXYOFFSET_1 = 0x18, kPRMODECONT = 0x1A, kSCANMSK = 0x22, kTEXA = 0x3B,
  kFOGCOL = 0x3D, kSCISSOR_1 = 0x40, kALPHA_1 = 0x42, kDIMX = 0x44, kDTHE = 0x45, kCOLCLAMP = 0x46,
  kTEST_1 = 0x47, kPABE = 0x49, kFBA_1 = 0x4A, kFRAME_1 = 0x4C, kZBUF_1 = 0x4E,
  kBITBLTBUF = 0x50, kTRXPOS = 0x51, kTRXREG = 0x52, kTRXDIR = 0x53,
};

// One queued vertex, as the GS received it.
struct Vtx {
  uint32_t x, y;  // 12.4 window coordinates (XYOFFSET included)
  uint32_t z;
  uint32_t rgba;  // R low byte
  uint32_t fog;
  float s, t, q;
  uint32_t u, v;  // 12.4 texels
};

// The drawing-register shadow with its vertex queue.
struct RegShadow {
  uint64_t regs[256];
  uint64_t rgbaq;  // RGBA low word, Q (float bits) high word
  float s, t;
  uint32_t u, v;
  uint32_t fog;
  Vtx vtx[3];
  int32_t count;
};
extern RegShadow g;

// A 512 x 448 frame buffer at 4 bytes a pixel, in 256-byte blocks.
inline constexpr uint32_t kFrameBlocks = 0xE00;

// Copies count 8 KiB pages of a GS's memory from page first on (wrapping after page 511)
// into the same places of dst (4 MiB); pages the GS cannot map are left as they are.
void CopyPages(qvngs::GSInterface& gs, uint32_t first, uint32_t count, std::vector<uint8_t>& dst);

// Registers of the current draw's context (PRIM's CTXT).
inline uint32_t Ctx() { return static_cast<uint32_t>(g.regs[kPRIM] >> 9) & 1; }
inline uint64_t CReg(uint32_t base) { return g.regs[base + Ctx()]; }

// Parser state the other steps read or raise.
extern bool g_in_native;
extern bool g_kick_rw;
extern bool g_snap_req;
extern bool g_copy_req;
extern uint32_t g_copy_off, g_copy_len;
extern uint32_t g_frame;
extern Counters g_count;

// The frame is traced (debug.fx_trace).
bool Traced();
void TraceDraw(uint32_t path, const Vtx* vtx, uint32_t n, bool deferred);
void FlushRun();

// Recorder (post phases).
extern std::map<uint32_t, PostFrame> g_post;
struct SnapVram {
  std::vector<uint8_t> gs;   // 4 MiB copy of the main GS's memory
  // The ownership GS's copy, shared with the owner thread's copy item so that dropping the
  // snapshot never frees it under the thread.
  std::shared_ptr<std::vector<uint8_t>> own = std::make_shared<std::vector<uint8_t>>();
  std::bitset<512> pages;  // the 8 KiB pages copied into either (the rest are zero)
};
extern std::map<uint32_t, SnapVram> g_snap;
extern std::bitset<512> g_rendered;
extern uint32_t g_rt_gen[512];
// Frame-read triangles of the current frame per frame buffer: six floats a triangle
// (x0, y0, x1, y1, x2, y2 in frame pixels).
struct FrTris {
  uint32_t frame = 0xFFFFFFFFu;
  std::vector<float> tris;
};
extern std::map<uint32_t, FrTris> g_fr_tris;
// Adds a draw's triangles (a sprite as two) to the frame buffer's list of this frame.
void AddFrameReadTris(uint32_t fbp, const Vtx* vtx, uint32_t n, uint32_t prim);

// Overlay deferral: the overlay records, the boxes of their deferred draws and the boxes
// of refused draws, per frame buffer.
struct OvBox {
  float x0, y0, x1, y1;
};
struct VetoList {
  uint32_t frame = 0xFFFFFFFFu;
  std::vector<OvBox> boxes;
};
extern std::map<uint32_t, PostFrame> g_ov;
extern std::map<uint32_t, std::vector<OvBox>> g_ov_box;
extern std::map<uint32_t, VetoList> g_ov_veto;
// Boxes of the GS's own draws over a frame buffer (the ownership GS draws them too) in a
// frame after its first native batch, where the ownership GS's picture is not what the
// frame held before the overlays: `later`, draws after the frame's first deferred draw and
// before its post phase; `reads`, draws that read the frame (the marker goes into them),
// with the draws of post phases a later native batch cancelled; `phase`, the draws of the
// current post phase (they count only when it is cancelled: its snapshot leaves them out).
struct Drawn {
  uint32_t frame = 0xFFFFFFFFu;
  std::vector<OvBox> later, reads, phase;
};
extern std::map<uint32_t, Drawn> g_ov_drawn;
// The marker fog colours the ownership stream gives native batches: the first, and the
// second for batches drawn over a frame buffer after its first deferred draw (the GS's
// picture shows them above the overlays). The GS stores each channel c as (255 c) >> 8.
constexpr uint32_t kMarkerFog = 0x5BE713, kMarkerStored = 0x5AE612;
constexpr uint32_t kLateMarkerFog = 0xE7135B, kLateMarkerStored = 0xE6125A;
// The marker fog colour of a native batch drawn now over fbp.
uint32_t NativeMarker(uint32_t fbp);
bool Defer(const Vtx* vtx, uint32_t n, uint32_t prim);
// The GS pixels (of the overlay record of frame `frame` over fbp) whose colour and depth
// stay the GS's after the overlays' replay: four words each, x | y << 16, the colour, the
// depth and 1 when the depth is given. Made by OverlayColour for the composite.
struct KeepList {
  uint32_t fbp = 0xFFFFFFFFu, frame = 0xFFFFFFFFu;
  std::vector<uint32_t> entries;
};
extern KeepList g_keep;
// Puts the listed pixels back over the picture at scale (after the overlay record's
// replay); false when there is nothing to put back for that record or it could not run.
bool KeepPass(Vulkan::CommandBuffer& cmd, uint32_t fbp, uint32_t frame, uint32_t scale, uint32_t margin,
              const Vulkan::Image& colour, const Vulkan::Image& depth);
void KeepReset();
// A drawing kick that was not deferred, before the recorder sees it.
void NoteDraw(const Vtx* vtx, uint32_t n, uint32_t prim);
// Depth cuts (cut.cpp). A drawing kick of the GS's own into fbp, whose post record is
// rec: one that writes the depth buffer of the frame's batches after one of them copies
// the ownership GS's depth pages first.
void NoteDepth(uint32_t fbp, const PostFrame& rec, const Vtx* vtx, uint32_t n);
// The cut a native batch into fbp with depth buffer zbp follows (null: none).
std::shared_ptr<const DepthCut> CutFor(uint32_t fbp, uint32_t zbp);
// Sets to 2 the owned words of the plane (surface.width x surface.height) whose depth in m,
// the ownership GS's memory the plane was read from, differs from the copy taken after
// the frame buffer's last batch.
void MarkRewritten(const Surface& surface, const uint8_t* m, uint32_t* plane);
void CutDrop(uint32_t fbp);
void CutsReset();
// The draw (current registers) reads frame buffer fbp as its texture.
bool ReadsFrame(uint32_t fbp, uint32_t prim);
// A draw into fbp that reads the frame, outside a post phase: unless it copies each pixel
// onto itself, the ownership GS copies the marker along, so its screen area leaves the
// owner plane (the frame-read triangles).
void NoteFrameCopy(uint32_t fbp, const Vtx* vtx, uint32_t n, uint32_t prim);
void Draw(uint32_t path, const Vtx* vtx, uint32_t n, uint32_t prim);
void Record(PostFrame& rec, uint32_t fbp, const Vtx* vtx, uint32_t n, uint32_t prim, bool deferred);
// The draw (current registers) starts its frame buffer's post phase when that frame holds
// a post record of this frame that is not active yet.
bool StartsPhase(const Vtx* vtx, uint32_t n, uint32_t prim);
void Snapshot(qvngs::GSInterface& gs);
void CopyBack(qvngs::GSInterface& gs);
void TrxdirStep(uint32_t path, uint64_t trxdir);
// Makes a record fresh, keeping the memory of its primitive arrays.
void Fresh(PostFrame& r);
// Marks a record not replayable (the first reason stays); a post record counts it.
void MarkBad(PostFrame& rec, const char* reason, bool overlay = false);
// The texture's blocks [*first, *end) of a TEX0 (4 bytes a texel whatever the format).
void TexBlocks(uint64_t tex0, uint32_t* first, uint32_t* end);
inline bool Overlap(uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1) { return a0 < b1 && b0 < a1; }
// The draw's vertex in frame pixels (the context's offset removed; signed).
float PixelX(const Vtx& v);
float PixelY(const Vtx& v);
// Forgets records of frame buffers that lost their post record (overlays, veto lists,
// depth cuts).
void DropOverlay(uint32_t fbp);
// renderer.native_edge_fx, re-read when the settings changed.
bool EdgeFx();
void RecorderReset();
void DeferReset();

// The effects program and its per-device resources.
Vulkan::Program* FxProgram(Vulkan::Device& dev);
// The state a batch of primitives shares, as the effects program's constants hold it:
// bit i of known marks field i (kind, prim, source, texfn, wrap, mmag, alpha, test,
// flags, fbmsk, zmsk) as the same for every primitive of the batch.
struct FxKey {
  uint32_t known = 0;
  uint32_t kind = 0, prim = 0, source = 0, texfn = 0, wrap = 0, mmag = 0, alpha = 0, test = 0, flags = 0, fbmsk = 0,
           zmsk = 0;
};
FxKey FxKeyOf(const GpuPrim& p);
// Keeps in into only the fields k shares with it.
void FxKeyMerge(FxKey& into, const FxKey& k);
enum class FxPass : uint32_t { kByMode = 0, kDirect = 1, kTiled = 2, kMerge = 3 };
constexpr size_t kFxConstants = 14;
// The effects program built for one pass, a batch's state (null key: none) and the
// internal scale (0: any); the general program when the specialised one cannot be had.
Vulkan::Program* FxProgramFor(Vulkan::Device& dev, FxPass pass, const FxKey* key, uint32_t scale = 0);
// A new frame: it may build a few more programs with state (called at every vblank).
void FxNewFrame();
// The SPIR-V code (words) with constant ids 0..n-1 set to values.
std::vector<uint32_t> Specialise(const uint32_t* code, size_t words, const uint32_t* values, size_t n);
// Off: every pass uses the general program (on again after FxReset).
void FxSpecialiseForTest(bool on);
size_t FxVariantsForTest();
extern const uint32_t* const kFx;
size_t FxSize();
// The 1 x 1 white image and a zero buffer of one record; false (logged once) when missing.
bool FxResources(Vulkan::Device& dev, const Vulkan::Image** white, const Vulkan::Buffer** zeros);
// "effects pass skipped: %s could not be created", once.
void FxFailed(const char* what);
// A single-level 2D image usable as storage, sampled texture and copy source and
// destination, in GENERAL, filled with data when given (tightly packed).
Vulkan::ImageHandle Storage(Vulkan::Device& dev, uint32_t w, uint32_t h, VkFormat format, const void* data);
Vulkan::Device* FxDevice();
void FxReset();
void ReplayReset();
// The frame buffer's replayable post record alone (no overlay record), as Replay draws it.
bool ReplayPost(Vulkan::CommandBuffer& cmd, uint32_t fbp, uint32_t scale, uint32_t w, uint32_t h,
                const Vulkan::Image& colour, const Vulkan::Image& depth, uint32_t margin);
// The main GS, whose memory a frame read past the picture takes without a snapshot
// (set at every vblank).
void ReplayMainGs(qvngs::GSInterface* gs);
// The widened copy of the last record replayed with a margin.
const std::vector<GpuPrim>& ReplayWideForTest();
// At most this many tile-list entries in one tiled dispatch (0: the normal cap).
void ReplayTileCapForTest(size_t entries);
// For fuzzing, where primitives of any size are common and the CPU device under the
// sanitizers pays for every work group: every primitive's box is cut to at most width x
// height output pixels at its top left, and it draws only within the 8 x 8 work groups
// (direct) or 64 x 64 tiles (tile lists) the cut box reaches; 0 leaves a direction unlimited
// (the default).
void ReplayWindowForTest(uint32_t width, uint32_t height);
// Byte address (modulo 4 MiB) of pixel (x, y) of a buffer at page bp, width bw, mode psm;
// a depth word of mode zm (0x30 32 bits, 0x32/0x3A 16 bits, else 24 bits).
uint32_t GsAddr(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x, uint32_t y);
uint32_t GsDepth(const uint8_t* vram, uint32_t zbp, uint32_t fbw, uint32_t zm, uint32_t x, uint32_t y);
// The depth word of mode zm at byte address a of mem (aligned down to its size).
uint32_t DepthWord(const uint8_t* mem, uint32_t a, uint32_t zm);

// Ownership stream.
bool OwnOn();  // an ownership GS exists
void OwnAppend(const uint8_t* bytes, size_t n);
void OwnAd(uint32_t reg, uint64_t value);
void OwnFlush(uint32_t path);
void OwnQueue();  // hands the pending bytes to the owner thread (none yet: nothing)
void OwnSync();   // waits until the ownership GS has every queued byte
bool OwnThread();
void OwnSetPath(uint32_t path);
uint32_t OwnPath();
bool OwnPending();
void OwnVsync();
// Calls fn with the ownership GS once every byte parsed so far has reached it: on the
// owner thread after what is queued, or at once without one (none: never).
void OwnCall(std::function<void(qvngs::GSInterface&)> fn);
// Copies count pages from first (wrapping at 512) of the ownership GS into target.
void OwnSnapshot(uint32_t count, uint32_t first, std::shared_ptr<std::vector<uint8_t>> target);
void OwnReset();
// Sets up the ownership GS and its owner thread once (later calls keep them).
bool InitOwn(Vulkan::Device* device);
// "off", "exact (second GS)" or "exact (second GS, own thread)".
const char* OwnMode();
// The ownership GS with every queued byte drawn (null: none); the main thread may use it
// until it queues again.
qvngs::GSInterface* OwnGs();

}  // namespace qvnfx

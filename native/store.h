// The native renderer's batch store: what the intake files per frame buffer and what the
// redraw and composite read. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "platform/vk/vulkan.h"

namespace qvnskin {
struct Draw;  // an immutable skinned or lit draw
}
namespace qvnfx {
struct DepthCut;  // depth the GS wrote before a batch
}

namespace qvnnative {

// A decoded texture: RGBA8 words, row-major (shared, immutable once built).
struct Tex {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> texels;
};

// A copy of the 512 CLUT-buffer entries a paletted texture was snapshotted with.
using ClutCopy = std::array<uint16_t, 512>;

// The game's camera: clip matrix (rows), its inverse, and the clip-to-screen mapping.
struct Camera {
  float matrix[16] = {};
  float inverse[16] = {};
  float viewport_scale[4] = {};
  float viewport_offset[4] = {};
  bool has_inverse = false;
};

// The batch's GS registers, in this order in Stored::reg.
enum StoredReg : int {
  kRegPrim, kRegTex0, kRegClamp, kRegTex1, kRegXyoffset, kRegTexa, kRegFogcol, kRegScissor,
  kRegAlpha, kRegTest, kRegFrame, kRegZbuf, kRegCount,
};

// One native batch as kept for drawing. Moved, never copied.
struct Stored {
  std::shared_ptr<const Tex> tex;            // decoded texture (white when untextured)
  GpuNativeBatch batch{};                    // skinned/lit: zero but the viewport scale
  std::vector<GpuNativeVertex> verts;        // strips only
  std::shared_ptr<const qvnskin::Draw> draw; // skinned or lit draw, or null
  std::shared_ptr<const Camera> cam;         // camera current when filed, or null
  int32_t pass = 0;          // 0 single or first pass, 1 second pass, 2 environment redraw
  float prev_matrix[16] = {};  // the object's matrix of its previous frame
  bool has_prev = false;       // prev_matrix and the vertices' previous positions valid
  int32_t obj = 0;             // object id
  bool gs_tex = false;         // the texture was rendered by the GS itself
  std::shared_ptr<const ClutCopy> clut;  // palette copy for gs_tex paletted textures
  bool list = false;           // verts is a triangle list (else a strip)
  // The depth the GS wrote over earlier batches' since the last one, drawn in before this
  // batch (null: none).
  std::shared_ptr<const qvnfx::DepthCut> cut;
  uint64_t reg[kRegCount] = {};  // PRIM, TEX0, CLAMP, TEX1, XYOFFSET, TEXA, FOGCOL, SCISSOR,
                                 // ALPHA, TEST, FRAME, ZBUF of the batch's context

  Stored() = default;
  Stored(Stored&&) = default;
  Stored& operator=(Stored&&) = default;
  Stored(const Stored&) = delete;
  Stored& operator=(const Stored&) = delete;
};

// The batches of one frame buffer, from the latest native vblank in which any arrived.
struct FbFrame {
  std::vector<Stored> batches;
  uint32_t vsync = ~0u;  // native vblank count they belong to
  uint64_t bytes = 0;    // memory its batches hold (the store's bound)
};

// The store, by FBP (9 bits), and the native vblank count it is filed against.
std::map<uint32_t, FbFrame>& Frames();
uint32_t NativeVsyncs();
// The game vblank of the last native vblank.
uint32_t LastVsync();

// Fills the GS-state fields of stored (obj, registers, tex, gs_tex, clut) from the mirror;
// gif_tag is the 16-byte tag the batch's draw would have used.
void Snap(Stored& stored, const uint32_t* gif_tag);

// Counters: batches and vertices received, textures decoded.
uint64_t BatchCount();
uint64_t VertexCount();
uint64_t TexDecodes();

// Control state the redraw, composite and debug shots read.
Vulkan::Device* Dev();
bool LiveOn();                        // live redraw (debug.native_live)
int32_t Threshold();                  // composite compare threshold (debug.native_thr)
const std::string& DebugDir();        // debug output folder (debug.native_dir)
const std::set<uint32_t>& ShotVsyncs();  // planned debug-shot vblanks (debug.native_shot)
Vulkan::Program* DrawProgram();       // native batch vertex + fragment program
Vulkan::Program* CompositeProgram();  // composite compute program

// The live and the held composite image, published by the composite.
struct Picture {
  Vulkan::ImageHandle image;
  uint32_t width = 0;   // at 1x
  uint32_t height = 0;
  uint32_t margin = 0;  // widescreen side margin, 1x pixels
  uint64_t serial = 0;  // new for every published picture
};
Picture& LivePicture();
Picture& HeldPicture();
// Composites made (the vblank report).
uint64_t LiveFrames();
void CountLiveFrame();

// The device's pace for composites. Busy: the last composite is still being made (polled,
// never waits). Ready: not busy, and PaceAllows (live.h) a new one. WaitForDevice waits
// for the last one.
bool DeviceBusy();
bool DeviceReady();
void WaitForDevice();
// Whether the device runs on the processor this process runs on (a CPU Vulkan device).
bool SharesProcessor(const Vulkan::Device& device);
// Composites due but not made (the vblank was not to be presented, or the device was not
// ready).
uint64_t CompositesSkipped();

}  // namespace qvnnative

namespace qvngs {
class GSInterface;
}

namespace qvnnative {

// Per-vblank steps of the redraw, called by Vsync: redraw and composite the displayed
// frame buffer and publish it (when one is due: only while present, or for a debug shot of
// this vblank, and at the device's pace); trim the uploaded-texture map; write a debug shot.
void Composite(qvngs::GSInterface& gs, bool present);
void TrimTextures();
void Shot(uint32_t vsync, qvngs::GSInterface& gs);

}  // namespace qvnnative

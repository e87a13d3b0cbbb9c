// The per-vblank composite's entries besides Composite (store.h).
#pragma once
#include <cstdint>
#include <vector>

#include "native/gpu.h"
#include "native/store.h"

namespace qvngs {
class GSInterface;
}

namespace qvnnative {

// The batches to redraw: those stored for the displayed frame buffer (*fbp), in order,
// when they are at most 4 native vblanks old; else none.
std::vector<const Stored*> DisplayList(qvngs::GSInterface& gs, uint32_t* fbp);
// The passes of a composite, in recording order.
enum LivePass : int {
  kPassRedraw,    // the batches redrawn at the internal scale
  kPassRedraw1x,  // and at 1x, for the colour compare
  kPassComposite,
  kPassMotion,    // motion vectors of the composite
  kPassShadow,
  kPassReplay,    // the effects layer's post phase and overlay
  kPassPmode,     // the PMODE merge
  kPassView,      // the motion vectors' debug view
  kPassOutline,
  kPassPick,      // the id under the pointer copied for read-back
  kLivePasses
};
extern const char* const kLivePassName[kLivePasses];
// Adds the finished GPU intervals of profiled composites to the profiler and to the
// per-pass sums.
void ProfGpu();
// GPU milliseconds per pass summed over the profiled composites finished so far (profiling
// on: debug.gpu_prof), and their number. A pass that did not run adds 0.
void LivePassTimes(double ms[kLivePasses], uint64_t* composites);
// Drops the live and the held picture (the renderer turned off, a new scale).
void DropPictures();
void LiveResetForTest();  // also turns the pace back on
// The device's pace for composites: whether a new one may start, the last one being
// finished. A device that shares the processor (shares_processor) is left idle for idle_ms
// at least as long as the least of the recent composites took there (recent_ms, n of them,
// at most kPaceKept, from the second on: one that met a first use's program builds or a
// busy moment does not hold up the next); any other device composes as soon as it is done.
inline constexpr uint32_t kPaceKept = 4;
bool PaceAllows(bool shares_processor, double idle_ms, const double* recent_ms, uint32_t n);
// Test seam: off, every composite due is made at once, whatever the device's pace.
void PaceForTest(bool on);

// Later stages of the composite (shadows, outline and pick readback).
bool ShadowReady();
void ShadowPass(Vulkan::CommandBuffer& cmd, const std::vector<const Stored*>& batches, const Region& region,
                const Vulkan::Image& native_depth, const Vulkan::Image& colour, const Vulkan::Image& depth, int shadows);
// Whether this vblank's outline or pick reads the object ids of a composite of region at
// scale: an object selected or hovered, or the pointer over the picture.
bool IdsWanted(const Region& region, uint32_t scale);
// Records the outline and the pick readback (neither without ids in native); true when the
// submission needs a fence.
// outlined (may be null) receives a timestamp written after the outline when it ran.
bool OutlineAndPick(Vulkan::CommandBuffer& cmd, const Vulkan::Image& colour, const GpuTarget& native,
                    const Region& region, uint32_t scale, Vulkan::TimestampHandle* outlined = nullptr);
// Collects finished pick readbacks (fence: the submission's, or empty).
void CollectPicks(const Vulkan::Fence& fence);

}  // namespace qvnnative

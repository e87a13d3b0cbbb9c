// The per-vblank composite's entries besides Composite (store.h).
#pragma once
#include <cstdint>
#include <vector>

#include "native/gpu.h"
#include "native/store.h"

namespace ParallelGS {
class GSInterface;
}

namespace qvnnative {

// The batches to redraw: those stored for the displayed frame buffer (*fbp), in order,
// when they are at most 4 native vblanks old; else none.
std::vector<const Stored*> DisplayList(ParallelGS::GSInterface& gs, uint32_t* fbp);
// Adds the finished GPU intervals of profiled composites to the profiler.
void ProfGpu();
// Drops the live and the held picture (the renderer turned off, a new scale).
void DropPictures();
void LiveResetForTest();

// Later stages of the composite (shadows, outline and pick readback).
bool ShadowReady();
void ShadowPass(Vulkan::CommandBuffer& cmd, const std::vector<const Stored*>& batches, const Region& region,
                const Vulkan::Image& native_depth, const Vulkan::Image& colour, const Vulkan::Image& depth, int shadows);
// Records the outline and the pick readback; true when the submission needs a fence.
bool OutlineAndPick(Vulkan::CommandBuffer& cmd, const Vulkan::Image& colour, const GpuTarget& native,
                    const Region& region, uint32_t scale);
// Collects finished pick readbacks (fence: the submission's, or empty).
void CollectPicks(const Vulkan::Fence& fence);

}  // namespace qvnnative

// The pixels whose GS colour must stay after the overlays' replay: OverlayColour lists
// them, and the replay puts their colour and depth back over every sample once the
// overlay record is drawn.
#include <algorithm>

#include "native/fx/internal.h"
#include "native/native.h"
#include "shaders/qvn_spv.h"

namespace qvnfx {

KeepList g_keep;

namespace {

// Push constants of the keep shader: the number of listed pixels, the internal scale and the
// margin; pad fills the fourth word.
struct KeepPush {
  uint32_t count, scale, margin, pad;
};

Vulkan::Device* g_keep_dev = nullptr;
Vulkan::Program* g_keep_prog = nullptr;

// Requests the program once per device and caches it, null included, so a failed request is not
// repeated for that device until KeepReset.
Vulkan::Program* KeepProgram(Vulkan::Device& dev) {
  if (g_keep_dev != &dev) {
    Vulkan::ResourceLayout cl;
    cl.push_constant_size = sizeof(KeepPush);
    cl.sets[0].storage_buffer_mask = 1u << 0;
    cl.sets[0].storage_image_mask = 1u << 1 | 1u << 2;
    g_keep_prog = dev.request_program(kSpv_fx_keep_comp, kSpv_fx_keep_comp_size, &cl);
    g_keep_dev = &dev;
  }
  return g_keep_prog;
}

}  // namespace

bool KeepPass(Vulkan::CommandBuffer& cmd, uint32_t fbp, uint32_t frame, uint32_t scale, uint32_t margin,
              const Vulkan::Image& colour, const Vulkan::Image& depth) {
  // Only the list OverlayColour made for this same frame buffer and frame is used.
  if (g_keep.fbp != fbp || g_keep.frame != frame || g_keep.entries.empty()) return false;
  Vulkan::Device& dev = cmd.get_device();
  Vulkan::Program* prog = KeepProgram(dev);
  if (!prog) {
    FxFailed("the overlay keep program");
    return false;
  }
  Vulkan::BufferCreateInfo bi;
  bi.domain = qvnnative::StreamDomain(dev, false);
  bi.size = g_keep.entries.size() * sizeof(uint32_t);
  bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  Vulkan::BufferHandle buf = dev.create_buffer(bi, g_keep.entries.data());
  if (!buf) {
    FxFailed("the overlay keep list");
    return false;
  }
  // Each entry is four words (position, colour, depth, depth flag), so count is pixels.
  const uint32_t count = static_cast<uint32_t>(g_keep.entries.size() / 4);
  const KeepPush pc{count, scale, margin, 0};
  cmd.set_program(prog);
  cmd.set_storage_buffer(0, 0, *buf);
  cmd.set_storage_texture(0, 1, colour);
  cmd.set_storage_texture(0, 2, depth);
  cmd.push_constants(&pc, 0, sizeof(pc));
  // One invocation per output sample, 64 a group; past 65535 groups the rest go to Y, e.g.
  // 5,000,000 groups dispatch as 65535 x 77.
  const uint64_t groups = (uint64_t{count} * scale * scale + 63) / 64;
  cmd.dispatch(static_cast<uint32_t>(std::min<uint64_t>(groups, 65535)), static_cast<uint32_t>((groups + 65534) / 65535),
               1);
  return true;
}

// Clearing the cached device makes the next KeepProgram call request the program again.
void KeepReset() {
  g_keep = KeepList();
  g_keep_dev = nullptr;
  g_keep_prog = nullptr;
}

}  // namespace qvnfx

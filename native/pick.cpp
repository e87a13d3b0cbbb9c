/*
 * Records the outline and the pointer pick over a composite and collects the pick results. Each
 * composite, OutlineAndPick reads the linked selected and hovered ids and the pointer, and maps
 * the pointer to a pixel of the target. It records the three outline programs through
 * RecordOutline when something is to be outlined and the colour and id images match in size. It
 * also queues a one-pixel copy of the id under the pointer into a small host buffer. CollectPicks
 * later gives the submission's fence to the newest read-back, reports finished ones oldest first
 * to the pointer exchange, and returns their buffers to a pool. The programs, the work list and
 * the pick buffers are kept per device.
 */
#include "native/pick.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "native/live.h"
#include "native/native.h"
#include "native/pointer_link.h"
#include "shaders/qvn_spv.h"

namespace qvnnative {
namespace {

// cos and sin of 0, 15, ..., 345 degrees, the same literals as the pass.
constexpr float kDir[24][2] = {
    {1.0f, 0.0f},         {0.96592583f, 0.25881905f},  {0.86602540f, 0.5f},          {0.70710678f, 0.70710678f},
    {0.5f, 0.86602540f},  {0.25881905f, 0.96592583f},  {0.0f, 1.0f},                 {-0.25881905f, 0.96592583f},
    {-0.5f, 0.86602540f}, {-0.70710678f, 0.70710678f}, {-0.86602540f, 0.5f},         {-0.96592583f, 0.25881905f},
    {-1.0f, 0.0f},        {-0.96592583f, -0.25881905f}, {-0.86602540f, -0.5f},       {-0.70710678f, -0.70710678f},
    {-0.5f, -0.86602540f}, {-0.25881905f, -0.96592583f}, {0.0f, -1.0f},              {0.25881905f, -0.96592583f},
    {0.5f, -0.86602540f}, {0.70710678f, -0.70710678f},  {0.86602540f, -0.5f},         {0.96592583f, -0.25881905f}};

// One pending read-back: its fence stays empty until CollectPicks attaches the submission's.
struct PickRead {
  Vulkan::BufferHandle buffer;
  Vulkan::Fence fence;
};

// Holds at most kPickMax entries: OutlineAndPick adds one only below that count.
std::vector<PickRead> g_picks;  // oldest first
// Buffers of reported read-backs, reused before a new one is created; cleared when the device
// changes.
std::vector<Vulkan::BufferHandle> g_pick_pool;
// The device that the outline programs, g_picks and g_pick_pool belong to.
Vulkan::Device* g_outline_dev = nullptr;
OutlinePasses g_outline;

// The outline's work list, kept for the device that made it.
Vulkan::Device* g_work_dev = nullptr;
// Recreated when the device changes, when it is missing or when it is too small. It holds the
// header, then 8 bytes per tile.
Vulkan::BufferHandle g_work;

constexpr uint32_t kWorkHeader = 16;  // indirect dispatch (x, y, z) and the listed count

// The debug line's state: the last id read back and the values last logged.
int32_t g_object = -1;
// The values of the last debug line, so a new line is written only when one of them changes.
int32_t g_log_sel = 0, g_log_hov = 0, g_log_obj = -1;
bool g_logged = false;

// The environment is read once, on the first call.
bool MouseLog() {
  static const bool on = std::getenv("QVN_MOUSE_LOG") != nullptr;
  return on;
}

// The first call always logs, because g_logged starts false.
void LogChange(int32_t sel, int32_t hov, int32_t x, int32_t y) {
  if (!MouseLog()) return;
  if (g_logged && sel == g_log_sel && hov == g_log_hov && g_object == g_log_obj) return;
  g_logged = true;
  g_log_sel = sel;
  g_log_hov = hov;
  g_log_obj = g_object;
  Log("mouse: outline %d / %d, object now %d, pointer %d,%d", sel, hov, g_object, x, y);
}

// c = 0 is the low byte (red), 1 green, 2 blue.
float Unorm(uint32_t word, int c) { return static_cast<float>((word >> (8 * c)) & 0xFF) / 255.0f; }
// Clamps, then rounds to nearest: 0.5 gives 127.5, which becomes 128.
uint32_t ToUnorm(float v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// This frame's pointer and ids, for the debug line after collection.
int32_t g_frame_sel = 0, g_frame_hov = 0, g_frame_x = 0, g_frame_y = 0;

}  // namespace

// Maps to the centre of the scaled pixel. For example, with margin 32 and scale 2, x = -32 gives
// px = 1, and y = 10 gives py = 21. Scale 0 is never inside.
bool PointerPixel(int x, int y, const Region& region, uint32_t scale, int32_t* px, int32_t* py) {
  const int64_t m = region.margin, s = scale;
  const bool in = s > 0 && x >= -m && x < int64_t{region.width} + m && y >= 0 && y < int64_t{region.height};
  *px = in ? static_cast<int32_t>(s * (x + m) + s / 2) : -1;
  *py = in ? static_cast<int32_t>(s * y + s / 2) : -1;
  return in;
}

// The 1/1024 bias pushes values a float error below a half up. For example, 2.4995 rounds to 3,
// and -1.5 rounds to -2.
float RoundAway(float v) { return std::copysign(std::floor(std::fabs(v) + 0.5f + 1.0f / 1024.0f), v); }

// For radius 3 at 30° (dx 2.598, dy 1.5), the steps are (1,1), (2,1) and (3,2).
void RingOffsets(int radius, RingStep out[24]) {
  const float r = static_cast<float>(std::clamp(radius, 1, kOutlineMaxRadius));
  for (int k = 0; k < 24; k++) {
    const float dx = kDir[k][0] * r, dy = kDir[k][1] * r;
    out[k].x[0] = static_cast<int32_t>(RoundAway(dx / 3.0f));
    out[k].y[0] = static_cast<int32_t>(RoundAway(dy / 3.0f));
    out[k].x[1] = static_cast<int32_t>(RoundAway((2.0f * dx) / 3.0f));
    out[k].y[1] = static_cast<int32_t>(RoundAway((2.0f * dy) / 3.0f));
    out[k].x[2] = static_cast<int32_t>(RoundAway(dx));
    out[k].y[2] = static_cast<int32_t>(RoundAway(dy));
  }
}

// Reads outside the image clamp to the edge id. A pixel takes the selected ring before the hovered
// one, and the first id with any strength wins.
void CpuOutline(const uint16_t* ids, uint32_t w, uint32_t h, const OutlinePush& push, uint32_t* colour) {
  if (w == 0 || h == 0) return;
  auto id_at = [&](int64_t x, int64_t y) -> uint32_t {
    x = std::clamp<int64_t>(x, 0, w - 1);
    y = std::clamp<int64_t>(y, 0, h - 1);
    return ids[y * w + x];
  };
  const uint32_t selected = static_cast<uint32_t>(std::max(push.selected, 0));
  uint32_t hovered = static_cast<uint32_t>(std::max(push.hovered, 0));
  if (push.px >= 0) {
    const uint32_t u = id_at(push.px, push.py);
    // The mask bit for id u is bit (u-1)&31 of word (u-1)>>5. For example, id 33 is bit 0 of word
    // 1.
    if (u >= 1 && u <= 256 && (push.mask[(u - 1) >> 5] >> ((u - 1) & 31) & 1u)) hovered = u;
  }
  // An object already selected is not hovered too, so its ring is drawn once, in the selection
  // colour.
  if (hovered == selected) hovered = 0;
  RingStep ring[24];
  RingOffsets(push.radius, ring);
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      uint32_t& word = colour[size_t{y} * w + x];
      float rgb[3] = {Unorm(word, 0), Unorm(word, 1), Unorm(word, 2)};
      const uint32_t own = ids[size_t{y} * w + x];
      bool changed = false;
      if (hovered != 0 && own == hovered) {
        // The hovered object's own pixels are brightened. For example, 0.5 becomes 0.59.
        for (float& c : rgb) c = std::min(c * 1.12f + 0.03f, 1.0f);
        changed = true;
      }
      for (int which = 0; which < 2; which++) {
        const uint32_t id = which == 0 ? selected : hovered;
        if (id == 0 || own == id) continue;
        float s = 0.0f;
        // Stops early once the nearest step has hit, since nothing can raise s past 1.
        for (int k = 0; k < 24 && s < 1.0f; k++) {
          const RingStep& st = ring[k];
          if (id_at(int64_t{x} + st.x[0], int64_t{y} + st.y[0]) == id) s = 1.0f;
          else if (id_at(int64_t{x} + st.x[1], int64_t{y} + st.y[1]) == id) s = std::max(s, 0.7f);
          else if (id_at(int64_t{x} + st.x[2], int64_t{y} + st.y[2]) == id) s = std::max(s, 0.35f);
        }
        if (s > 0.0f) {
          const float* col = which == 0 ? push.sel_color : push.hov_color;
          // For example, a two-thirds hit on the selection gives t = 0.7 × 0.9 = 0.63.
          const float t = s * col[3];
          for (int c = 0; c < 3; c++) rgb[c] = rgb[c] * (1.0f - t) + col[c] * t;
          changed = true;
          break;
        }
      }
      // Only colour channels are rewritten; the alpha byte is kept.
      if (changed) word = (word & 0xFF000000u) | ToUnorm(rgb[0]) | ToUnorm(rgb[1]) << 8 | ToUnorm(rgb[2]) << 16;
    }
  }
}

// Only ring gets the colour storage image (binding 1); all three sample the ids at 0 and share the
// work buffer at 2.
OutlinePasses OutlinePrograms(Vulkan::Device& device) {
  auto program = [&](const uint32_t* spv, size_t size, bool colour) {
    Vulkan::ResourceLayout cl;
    cl.push_constant_size = sizeof(OutlinePush);
    cl.sets[0].sampled_image_mask = 1;
    cl.sets[0].storage_image_mask = colour ? 2 : 0;
    cl.sets[0].storage_buffer_mask = 4;
    return device.request_program(spv, size, &cl);
  };
  OutlinePasses p;
  p.find = program(kSpv_outline_find_comp, kSpv_outline_find_comp_size, false);
  p.list = program(kSpv_outline_list_comp, kSpv_outline_list_comp_size, false);
  p.ring = program(kSpv_outline_comp, kSpv_outline_comp_size, true);
  return p;
}

void RecordOutline(Vulkan::CommandBuffer& cmd, const OutlinePasses& passes, const Vulkan::Image& ids,
                   const Vulkan::Image& colour, const OutlinePush& push) {
  // Without all three programs nothing is recorded.
  if (!passes) return;
  Vulkan::Device& dev = cmd.get_device();
  // Tiles round up: a 1280 × 896 colour gives 160 × 112 = 17920 tiles.
  const uint32_t tiles_x = (colour.get_width() + 7) / 8, tiles_y = (colour.get_height() + 7) / 8;
  const VkDeviceSize tiles = VkDeviceSize{tiles_x} * tiles_y;
  const VkDeviceSize bytes = kWorkHeader + 8 * tiles;
  if (g_work_dev != &dev || !g_work || g_work->get_size() < bytes) {
    Vulkan::BufferCreateInfo bi;
    bi.domain = Vulkan::BufferDomain::Device;
    bi.size = bytes;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
               VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
    g_work = dev.create_buffer(bi);
    g_work_dev = &dev;
    // A failed creation records nothing. Because g_work is then empty, the next call tries again.
    if (!g_work) return;
  }
  const Vulkan::Buffer& work = *g_work;
  // Earlier passes' use of the list (an earlier outline) and the composite's and later
  // passes' writes to the colour come first.
  cmd.barrier(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                  VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT,
              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT,
              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                  VK_ACCESS_2_TRANSFER_WRITE_BIT);
  // Zeroes the header and 4 bytes per tile; the rest of each tile's 8 bytes is left as it is.
  cmd.fill_buffer(work, 0, 0, kWorkHeader + 4 * tiles);  // the dispatch, the count, the flags
  cmd.barrier(VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  cmd.set_texture(0, 0, ids, Vulkan::StockSampler::NearestClamp);
  cmd.set_storage_texture(0, 1, colour);
  cmd.set_storage_buffer(0, 2, work);

  cmd.set_program(passes.find);
  cmd.push_constants(&push, 0, sizeof push);
  // One workgroup per 8 × 8 tile.
  cmd.dispatch(tiles_x, tiles_y, 1);
  cmd.barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  cmd.set_program(passes.list);
  cmd.push_constants(&push, 0, sizeof push);
  // 64 tiles per group: 17920 tiles need 280 groups.
  cmd.dispatch(static_cast<uint32_t>((tiles + 63) / 64), 1, 1);
  cmd.barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
              VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
              VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
  cmd.set_program(passes.ring);
  cmd.push_constants(&push, 0, sizeof push);
  // The group count is read from the header that the earlier passes wrote.
  cmd.dispatch_indirect(work, 0);
  // Makes the colour writes visible to later compute work and to copies.
  cmd.barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT,
              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                  VK_ACCESS_2_TRANSFER_READ_BIT);
}

// The same tests OutlineAndPick uses to decide on outline or pick, apart from the hover mask and
// the id image's size.
bool IdsWanted(const Region& region, uint32_t scale) {
  int selected = 0, hovered = 0, x = 0, y = 0;
  int32_t px = -1, py = -1;
  LinkedOutlineIds(&selected, &hovered);
  return selected != 0 || hovered != 0 || (LinkedPointerGame(&x, &y) && PointerPixel(x, y, region, scale, &px, &py));
}

bool OutlineAndPick(Vulkan::CommandBuffer& cmd, const Vulkan::Image& colour, const GpuTarget& native,
                    const Region& region, uint32_t scale, Vulkan::TimestampHandle* outlined) {
  Vulkan::Device& dev = cmd.get_device();
  // A new device also gets its own outline programs.
  if (g_outline_dev != &dev) {
    // Read-backs of another device are dropped with their buffers.
    g_picks.clear();
    g_pick_pool.clear();
    g_outline_dev = &dev;
    g_outline = OutlinePrograms(dev);
  }
  OutlinePush push;
  LinkedOutlineIds(&push.selected, &push.hovered);
  LinkedHoverable(push.mask);
  // Scale 1 draws radius 2, and scale 4 draws radius 4. RingOffsets caps the radius at 8.
  push.radius = static_cast<int32_t>(std::max<uint32_t>(scale, 2));
  int x = 0, y = 0;
  bool inside = LinkedPointerGame(&x, &y) && PointerPixel(x, y, region, scale, &push.px, &push.py);
  // The target is that region at that scale; a pixel beyond it (a caller's mismatch) is not read.
  if (inside && (!native.id || uint32_t(push.px) >= native.id->get_width() ||
                 uint32_t(push.py) >= native.id->get_height())) {
    inside = false;
    push.px = push.py = -1;
  }
  // Kept before the early return, so the debug line reflects this frame even without ids.
  g_frame_sel = push.selected;
  g_frame_hov = push.hovered;
  g_frame_x = x;
  g_frame_y = y;
  // Without an id image there is neither outline nor pick, and no fence is needed.
  if (!native.id) return false;

  bool any_mask = false;
  for (uint32_t m : push.mask) any_mask |= m != 0;
  // A hover from the mask alone needs the pointer inside. Different sizes would make the id and
  // colour pixels disagree.
  if (g_outline && (push.selected != 0 || push.hovered != 0 || (any_mask && inside)) &&
      colour.get_width() == native.id->get_width() && colour.get_height() == native.id->get_height()) {
    RecordOutline(cmd, g_outline, *native.id, colour, push);
    if (outlined) *outlined = cmd.write_timestamp(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
  }

  // Leaves room so the queue never exceeds kPickMax.
  if (inside && g_picks.size() <= kPickMax - 1) {
    Vulkan::BufferHandle buf;
    if (!g_pick_pool.empty()) {
      buf = std::move(g_pick_pool.back());
      g_pick_pool.pop_back();
    } else {
      Vulkan::BufferCreateInfo bi;
      bi.domain = Vulkan::BufferDomain::CachedHost;
      bi.size = 4;
      bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
      buf = dev.create_buffer(bi);
    }
    if (buf) {
      const Vulkan::Image& id = *native.id;
      cmd.image_barrier(id, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_COPY_BIT,
                        VK_ACCESS_2_TRANSFER_READ_BIT);
      // Copies one texel; CollectPicks reads its first two bytes.
      cmd.copy_image_to_buffer(*buf, id, 0, {push.px, push.py}, {1, 1});
      cmd.buffer_barrier(*buf, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
      // Back for later readers of the id image.
      cmd.image_barrier(id, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                        VK_PIPELINE_STAGE_2_COPY_BIT, 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                        VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_TRANSFER_READ_BIT);
      // The fence is attached later, in CollectPicks.
      g_picks.push_back({std::move(buf), {}});
    }
  }
  // True exactly when the newest read-back still lacks a fence, so the caller must submit with
  // one.
  return !g_picks.empty() && !g_picks.back().fence;
}

// With an empty fence, nothing is attached. wait_timeout(0) polls without blocking.
void CollectPicks(const Vulkan::Fence& fence) {
  AttachFence(g_picks, fence);
  Collect(
      g_picks, g_pick_pool, [](PickRead& r) { return r.fence->wait_timeout(0); },
      [](PickRead& r) {
        // Pick buffers belong to g_outline_dev, since a device change clears them.
        Vulkan::Device& dev = *g_outline_dev;
        const void* p = dev.map_host_buffer(*r.buffer, Vulkan::MEMORY_ACCESS_READ_BIT);
        if (!p) return;
        uint16_t id = 0;
        // The id is 16-bit; the remaining bytes of the buffer are ignored.
        std::memcpy(&id, p, sizeof id);
        dev.unmap_host_buffer(*r.buffer, Vulkan::MEMORY_ACCESS_READ_BIT);
        g_object = id;
        LinkedSetPick(id);
      });
  // Logs after collection, so the line shows the newest object read back.
  LogChange(g_frame_sel, g_frame_hov, g_frame_x, g_frame_y);
}

size_t PicksOutstanding() { return g_picks.size(); }
size_t PickPoolSize() { return g_pick_pool.size(); }

// Returns all state to its start, including the debug line's memory.
void PickResetForTest() {
  g_picks.clear();
  g_pick_pool.clear();
  g_outline_dev = nullptr;
  g_outline = {};
  g_work_dev = nullptr;
  g_work.reset();
  g_object = -1;
  g_logged = false;
  g_log_sel = g_log_hov = 0;
  g_log_obj = -1;
  g_frame_sel = g_frame_hov = g_frame_x = g_frame_y = 0;
}

}  // namespace qvnnative

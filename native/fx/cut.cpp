// Depth cuts: the depth the GS's own draws write over a frame's native batches between two of
// them (or after the last one), found by comparing the ownership GS's depth buffer before the
// first such draw with the depth buffer when the next batch comes (or the frame is shown).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "gsmem/gs_memory.h"
#include "gsmem/row_pool.h"
#include "native/fx/internal.h"
#include "platform/gs/gs_interface.h"

namespace qvnfx {

namespace {

using ps2host::gs::kMemorySize;
using ps2host::gs::kPageSize;

constexpr uint32_t kMaxRows = 512;  // frame rows a cut looks at

// A frame buffer's state since its last native batch.
struct Since {
  uint32_t frame = 0;  // the frame of that batch
  // The ownership GS's depth pages from before the first GS draw since that batch that
  // wrote the depth buffer zbp (fbw, zpsm) over the box x0..x1 x y0..y1 (null: none yet).
  std::shared_ptr<std::vector<uint8_t>> before;
  uint32_t zbp = 0, fbw = 1, zpsm = 0;
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
std::map<uint32_t, Since> g_since;

uint32_t Zm(uint32_t zpsm) { return 0x30 + (zpsm & 15); }
float DepthScale(uint32_t zpsm) { return zpsm == 0 ? 0x1p-32f : zpsm == 1 ? 0x1p-24f : 0x1p-16f; }

// The pages a cut reads: the depth buffer's rows up to kMaxRows.
uint32_t Pages(uint32_t fbw) { return std::min<uint32_t>(512, fbw * (kMaxRows / 32)); }

}  // namespace

void NoteDepth(uint32_t fbp, const PostFrame& rec, const Vtx* vtx, uint32_t n) {
  if (!OwnOn() || rec.frame != g_frame || !n) return;
  auto it = g_since.find(fbp);
  if (it == g_since.end() || it->second.frame != g_frame) return;
  const uint64_t zbuf = CReg(kZBUF_1), frame = CReg(kFRAME_1);
  if ((zbuf >> 32) & 1) return;  // ZMSK: the depth buffer is left as it is
  const uint32_t zbp = static_cast<uint32_t>(zbuf) & 0x1FF;
  bool held = false;
  for (uint32_t i = 0; i < rec.nz; ++i) held |= rec.zpages[i] == zbp;
  if (!held) return;
  Since& s = it->second;
  const uint32_t fbw_field = (frame >> 16) & 63, fbw = fbw_field < 2 ? 1 : fbw_field;
  const uint32_t zpsm = (zbuf >> 24) & 15;
  float fx0 = PixelX(vtx[0]), fx1 = fx0, fy0 = PixelY(vtx[0]), fy1 = fy0;
  for (uint32_t i = 1; i < n; ++i) {
    fx0 = std::fmin(fx0, PixelX(vtx[i])), fx1 = std::fmax(fx1, PixelX(vtx[i]));
    fy0 = std::fmin(fy0, PixelY(vtx[i])), fy1 = std::fmax(fy1, PixelY(vtx[i]));
  }
  const float w = static_cast<float>(fbw * 64), h = static_cast<float>(kMaxRows);
  const uint32_t x0 = static_cast<uint32_t>(std::clamp(std::floor(fx0), 0.0f, w));
  const uint32_t x1 = static_cast<uint32_t>(std::clamp(std::ceil(fx1) + 1, 0.0f, w));
  const uint32_t y0 = static_cast<uint32_t>(std::clamp(std::floor(fy0), 0.0f, h));
  const uint32_t y1 = static_cast<uint32_t>(std::clamp(std::ceil(fy1) + 1, 0.0f, h));
  if (x0 >= x1 || y0 >= y1) return;
  if (!s.before) {
    s.zbp = zbp, s.fbw = fbw, s.zpsm = zpsm;
    s.x0 = x0, s.y0 = y0, s.x1 = x1, s.y1 = y1;
    s.before = std::make_shared<std::vector<uint8_t>>();
    OwnSnapshot(Pages(fbw), zbp, s.before);
    return;
  }
  if (s.zbp != zbp || s.fbw != fbw || s.zpsm != zpsm) return;  // another buffer: not cut
  s.x0 = std::min(s.x0, x0), s.y0 = std::min(s.y0, y0);
  s.x1 = std::max(s.x1, x1), s.y1 = std::max(s.y1, y1);
}

std::shared_ptr<const DepthCut> CutFor(uint32_t fbp, uint32_t zbp) {
  Since& s = g_since[fbp];
  std::shared_ptr<const DepthCut> out;
  if (s.frame == g_frame && s.before && s.zbp == zbp) {
    auto cut = std::make_shared<DepthCut>();
    out = cut;
    // Runs after every byte parsed so far: the GS draws since the batch, not this one.
    OwnCall([cut, b = s.before, s](qvngs::GSInterface& gs) {
      gs.flush();
      const auto* now = static_cast<const uint8_t*>(gs.map_vram_read(0, kMemorySize));
      if (!now || b->size() != kMemorySize) return;
      const uint32_t zm = Zm(s.zpsm), w = s.x1 - s.x0, h = s.y1 - s.y0;
      const float scale = DepthScale(s.zpsm);
      std::vector<float> depth(size_t{w} * h, -1.0f);
      bool any = false;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          const uint32_t a = GsAddr(s.zbp, s.fbw, zm, s.x0 + x, s.y0 + y);
          const uint32_t d = DepthWord(now, a, zm);
          if (d == DepthWord(b->data(), a, zm)) continue;
          // Never 0: the redraw takes a sample at depth 0 for one nothing drew.
          depth[size_t{y} * w + x] = std::clamp(static_cast<float>(d) * scale, FLT_MIN, 1.0f);
          any = true;
        }
      }
      if (!any) return;
      cut->x = s.x0, cut->y = s.y0, cut->w = w, cut->h = h;
      cut->depth = std::move(depth);
    });
  }
  s.frame = g_frame;
  s.before.reset();
  return out;
}

void DepthCutsReady() { OwnSync(); }

void MarkRewritten(const Surface& sf, const uint8_t* m, uint32_t* plane) {
  auto it = g_since.find(sf.fbp);
  if (it == g_since.end() || !it->second.before) return;
  const Since& s = it->second;
  if (s.zbp != sf.zbp || s.fbw != sf.fbw || s.zpsm != (sf.zpsm & 15)) return;
  OwnSync();  // the copy is made on the owner thread
  const std::vector<uint8_t>& b = *s.before;
  if (b.size() != kMemorySize) return;
  const uint32_t zm = Zm(s.zpsm);
  const uint32_t x1 = std::min(s.x1, sf.width), y1 = std::min(s.y1, sf.height);
  if (s.y0 >= y1 || s.x0 >= x1) return;
  qvnnative::ParallelRows(y1 - s.y0, [&](uint32_t r0, uint32_t r1) {
    for (uint32_t y = s.y0 + r0; y < s.y0 + r1; ++y) {
      for (uint32_t x = s.x0; x < x1; ++x) {
        uint32_t& word = plane[size_t{y} * sf.width + x];
        if (!word) continue;
        const uint32_t a = GsAddr(s.zbp, s.fbw, zm, x, y);
        if (DepthWord(m, a, zm) != DepthWord(b.data(), a, zm)) word = 2;
      }
    }
  });
}

void CutDrop(uint32_t fbp) { g_since.erase(fbp); }

void CutsReset() { g_since.clear(); }

}  // namespace qvnfx

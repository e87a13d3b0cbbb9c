// Per-pixel reads of the ownership GS: the owner plane (which pixels still show a native
// batch's marker colour, and of those which had their depth rewritten by the GS) and the
// overlay colours under deferred draws.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gsmem/gs_memory.h"
#include "gsmem/row_pool.h"
#include "native/fx/internal.h"
#include "platform/gs/gs_interface.h"
#include "prof/prof.h"

namespace qvnfx {

namespace {

using ps2host::gs::kMemorySize;

inline uint32_t MarkerMask(uint32_t psm) { return psm == 2 || psm == 10 ? 0xF8F8F8u : 0xFFFFFFu; }

// A native batch drawn over a frame buffer after its first deferred draw.
bool LateMarker(uint32_t colour, uint32_t psm) {
  const uint32_t mask = MarkerMask(psm), c = colour & mask;
  return c == (kLateMarkerStored & mask) || c == (kLateMarkerFog & mask);
}

// Any native batch.
bool Marker(uint32_t colour, uint32_t psm) {
  const uint32_t mask = MarkerMask(psm), c = colour & mask;
  return c == (kMarkerStored & mask) || c == (kMarkerFog & mask) || LateMarker(colour, psm);
}

// The four marker colours under one frame format's mask, for the tests along a row.
struct Markers {
  uint32_t mask, k[4];
  explicit Markers(uint32_t psm)
      : mask(MarkerMask(psm)),
        k{kMarkerStored & mask, kMarkerFog & mask, kLateMarkerStored & mask, kLateMarkerFog & mask} {}
  bool Has(uint32_t colour) const {
    const uint32_t c = colour & mask;
    return (c == k[0]) | (c == k[1]) | (c == k[2]) | (c == k[3]);
  }
};

// One row of the owner plane: 1 where the frame pixel is marker-coloured. Modes with a
// page table walk it along the row; the rest read pixel by pixel.
void PlaneRow(const uint8_t* m, const Surface& sf, uint32_t y, uint32_t* row) {
  const uint32_t psm = sf.psm, w = sf.width;
  const Markers markers(psm);
  const uint32_t* tab = psm < 64 ? qvngs::Tab(psm) : nullptr;
  if (!tab || !tab[0] || !sf.fbw) {
    for (uint32_t x = 0; x < w; ++x) row[x] = markers.Has(GsPixel(m, sf.fbp, sf.fbw, psm, x, y)) ? 1 : 0;
    return;
  }
  const uint32_t ph = tab[0];
  const uint32_t* off = tab + 1 + 64 * (y % ph);
  const uint32_t base = sf.fbp + sf.fbw * (y / ph);
  if (psm == 2 || psm == 10) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t a = ((base + x / 64) * 8192u + off[x & 63]) & ps2host::gs::kMemoryMask;
      const uint32_t v = ps2host::gs::Load16(m, a & ~1u);
      row[x] = markers.Has((v & 0x1F) << 3 | ((v >> 5) & 0x1F) << 11 | ((v >> 10) & 0x1F) << 19) ? 1 : 0;
    }
    return;
  }
  for (uint32_t x = 0; x < w; ++x) {
    const uint32_t a = ((base + x / 64) * 8192u + off[x & 63]) & ps2host::gs::kMemoryMask;
    row[x] = markers.Has(ps2host::gs::Load32(m, a & ~3u)) ? 1 : 0;
  }
}

// The memory image a read of fbp uses: the post-phase snapshot's ownership half when the
// record allows it, else the live memory of the ownership GS (null: none).
const uint8_t* Image(uint32_t fbp, bool any_bad) {
  auto it = g_post.find(fbp);
  if (it != g_post.end() && it->second.complete && it->second.snapshotted && (any_bad || !it->second.bad)) {
    OwnSync();
    const std::vector<uint8_t>& own = *g_snap[fbp].own;
    if (own.size() == kMemorySize) return own.data();
  }
  qvngs::GSInterface* gs = OwnGs();
  if (!gs) return nullptr;
  qvnprof::Scope stage(13);
  gs->flush();
  return static_cast<const uint8_t*>(gs->map_vram_read(0, kMemorySize));
}

// Clears the plane under each triangle (pixel centres on an edge count as inside).
void ClearTriangles(const std::vector<float>& tris, uint32_t w, uint32_t h, uint32_t* plane) {
  for (size_t i = 0; i + 6 <= tris.size(); i += 6) {
    const float x0 = tris[i], y0 = tris[i + 1], x1 = tris[i + 2], y1 = tris[i + 3], x2 = tris[i + 4],
                y2 = tris[i + 5];
    const float area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
    if (std::fabs(area) < 1e-6f) continue;
    const float s = area > 0 ? 1.0f : -1.0f;
    const float fy0 = std::floor(std::fmin(y0, std::fmin(y1, y2))), fy1 = std::ceil(std::fmax(y0, std::fmax(y1, y2)));
    const float fx0 = std::floor(std::fmin(x0, std::fmin(x1, x2))), fx1 = std::ceil(std::fmax(x0, std::fmax(x1, x2)));
    if (fy1 < 0 || fx1 < 0 || fy0 >= static_cast<float>(h) || fx0 >= static_cast<float>(w)) continue;
    const uint32_t ry0 = fy0 < 0 ? 0 : static_cast<uint32_t>(fy0);
    const uint32_t ry1 = fy1 > static_cast<float>(h - 1) ? h - 1 : static_cast<uint32_t>(fy1);
    const uint32_t rx0 = fx0 < 0 ? 0 : static_cast<uint32_t>(fx0);
    const uint32_t rx1 = fx1 > static_cast<float>(w - 1) ? w - 1 : static_cast<uint32_t>(fx1);
    for (uint32_t y = ry0; y <= ry1; ++y) {
      const float py = static_cast<float>(y) + 0.5f;
      for (uint32_t x = rx0; x <= rx1; ++x) {
        const float px = static_cast<float>(x) + 0.5f;
        const float e0 = (x1 - px) * (y2 - py) - (x2 - px) * (y1 - py);
        const float e1 = (x2 - px) * (y0 - py) - (y2 - py) * (x0 - px);
        const float e2 = (x0 - px) * (y1 - py) - (x1 - px) * (y0 - py);
        if (s * e0 >= 0 && s * e1 >= 0 && s * e2 >= 0) plane[size_t{y} * w + x] = 0;
      }
    }
  }
}

// Sets the box, expanded by one pixel up-left and two down-right, in map; widens the union.
void Mark(const OvBox& b, uint32_t w, uint32_t h, uint8_t* map, uint32_t* u) {
  const float fx0 = std::floor(b.x0) - 1, fy0 = std::floor(b.y0) - 1;
  const float fx1 = std::ceil(b.x1) + 2, fy1 = std::ceil(b.y1) + 2;
  const uint32_t x0 = fx0 < 0 ? 0 : fx0 > static_cast<float>(w) ? w : static_cast<uint32_t>(fx0);
  const uint32_t y0 = fy0 < 0 ? 0 : fy0 > static_cast<float>(h) ? h : static_cast<uint32_t>(fy0);
  const uint32_t x1 = fx1 < 0 ? 0 : fx1 > static_cast<float>(w) ? w : static_cast<uint32_t>(fx1);
  const uint32_t y1 = fy1 < 0 ? 0 : fy1 > static_cast<float>(h) ? h : static_cast<uint32_t>(fy1);
  if (x0 >= x1 || y0 >= y1) return;
  for (uint32_t y = y0; y < y1; ++y) std::memset(map + size_t{y} * w + x0, 1, x1 - x0);
  if (u) {
    if (u[0] >= u[2]) {
      u[0] = x0, u[1] = y0, u[2] = x1, u[3] = y1;
    } else {
      u[0] = x0 < u[0] ? x0 : u[0];
      u[1] = y0 < u[1] ? y0 : u[1];
      u[2] = x1 > u[2] ? x1 : u[2];
      u[3] = y1 > u[3] ? y1 : u[3];
    }
  }
}

// A draw of the record blends by the destination alpha or tests it.
bool ReadsDestinationAlpha(const PostFrame& rec) {
  for (const GpuPrim& p : rec.prims) {
    const bool blend = (p.prim & 0x40) && ((p.alpha[0] >> 4) & 3) == 1;
    if (blend || (p.test & 0x4000)) return true;
  }
  return false;
}

// Each pixel of the draw reads the frame's own pixel under it: a sprite or triangle that
// reads the frame in its own layout with UVs at the positions' offset, less than a texel
// down and right, and nearest filtering.
bool CopiesOntoItself(uint32_t fbp, const Vtx* vtx, uint32_t n, uint64_t frame) {
  const uint64_t tex0 = CReg(kTEX0_1);
  const uint32_t fbw = (frame >> 16) & 63, tbw = (tex0 >> 14) & 63;
  if ((tex0 & 0x3FFF) != fbp * 32 || (tbw <= 1 ? 1 : tbw) != (fbw <= 1 ? 1 : fbw) ||
      ((tex0 >> 20) & 63) != ((frame >> 24) & 63))
    return false;
  if (!((g.regs[kPRIM] >> 8) & 1) || ((CReg(kTEX1_1) >> 5) & 1)) return false;
  const int32_t ofx = static_cast<int32_t>(CReg(kXYOFFSET_1) & 0xFFFF);
  const int32_t ofy = static_cast<int32_t>((CReg(kXYOFFSET_1) >> 32) & 0xFFFF);
  const int32_t du = static_cast<int32_t>(vtx[0].u) - (static_cast<int32_t>(vtx[0].x) - ofx);
  const int32_t dv = static_cast<int32_t>(vtx[0].v) - (static_cast<int32_t>(vtx[0].y) - ofy);
  if (du < 0 || du >= 16 || dv < 0 || dv >= 16) return false;
  for (uint32_t i = 1; i < n; ++i)
    if (static_cast<int32_t>(vtx[i].u) - (static_cast<int32_t>(vtx[i].x) - ofx) != du ||
        static_cast<int32_t>(vtx[i].v) - (static_cast<int32_t>(vtx[i].y) - ofy) != dv)
      return false;
  return true;
}

}  // namespace

bool ReadsFrame(uint32_t fbp, uint32_t prim) {
  if (!((g.regs[kPRIM] >> 4) & 1) || (prim != 6 && (prim < 3 || prim > 5))) return false;
  uint32_t t0, t1;
  TexBlocks(CReg(kTEX0_1), &t0, &t1);
  return Overlap(t0, t1, fbp * 32, fbp * 32 + kFrameBlocks);
}

void NoteFrameCopy(uint32_t fbp, const Vtx* vtx, uint32_t n, uint32_t prim) {
  if (CopiesOntoItself(fbp, vtx, n, CReg(kFRAME_1))) return;
  AddFrameReadTris(fbp, vtx, n, prim);
}

bool OwnerPlane(const Surface& sf, std::vector<uint32_t>& out) {
  if (!OwnOn()) return false;
  const uint8_t* m = Image(sf.fbp, false);
  if (!m) return false;
  const uint32_t w = sf.width, h = sf.height;
  const size_t at = out.size();
  out.resize(at + size_t{w} * h, 0);
  uint32_t* plane = out.data() + at;
  qvnnative::ParallelRows(h, [&](uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < y1; ++y) PlaneRow(m, sf, y, plane + size_t{y} * w);
  });
  auto fr = g_fr_tris.find(sf.fbp);
  if (fr != g_fr_tris.end() && g_frame - fr->second.frame <= 4 && w && h) ClearTriangles(fr->second.tris, w, h, plane);
  MarkRewritten(sf, m, plane);
  return true;
}

void OverlayColour(const Surface& sf, std::vector<uint32_t>& io) {
  static std::vector<uint8_t> mark, veto, drawn, keep;
  static int n = 0;
  g_keep.fbp = g_keep.frame = 0xFFFFFFFFu;
  g_keep.entries.clear();
  const PostFrame* ov = OverlayOf(sf.fbp);
  const uint32_t w = sf.width, h = sf.height;
  const size_t wh = size_t{w} * h;
  if (!ov || !OwnOn() || io.size() < wh || !wh) return;
  const uint8_t* m = Image(sf.fbp, true);
  if (!m) return;
  veto.assign(wh, 0);
  auto vl = g_ov_veto.find(sf.fbp);
  if (vl != g_ov_veto.end() && vl->second.frame == ov->frame)
    for (const OvBox& b : vl->second.boxes) Mark(b, w, h, veto.data(), nullptr);
  // The GS's draws whose pixels the ownership GS cannot give as they were before the
  // overlays: draws after them, frame reads, and the draws of a post phase a later native
  // batch cancelled (the snapshot that would have left them out was never taken).
  drawn.assign(wh, 0);
  auto dl = g_ov_drawn.find(sf.fbp);
  if (dl != g_ov_drawn.end() && dl->second.frame == ov->frame) {
    const Drawn& d = dl->second;
    auto post = g_post.find(sf.fbp);
    const bool snapped = post != g_post.end() && post->second.complete && post->second.snapshotted;
    for (const auto* list : {&d.later, &d.reads, snapped ? nullptr : &d.phase})
      if (list)
        for (const OvBox& b : *list) Mark(b, w, h, drawn.data(), nullptr);
  }
  mark.assign(wh, 0);
  uint32_t u[4] = {0, 0, 0, 0};
  auto boxes = g_ov_box.find(sf.fbp);
  if (boxes != g_ov_box.end())
    for (const OvBox& b : boxes->second) Mark(b, w, h, mark.data(), u);
  static const bool log = std::getenv("QVN_FX_OVLOG") != nullptr;
  if (log) {
    if (n++ % 120 == 0)
      Log("overlay fbp %#x frame %u: %zu prims, %zu boxes, %zu veto (veto frame %u)", sf.fbp, ov->frame,
          ov->prims.size(), boxes == g_ov_box.end() ? size_t{0} : boxes->second.size(),
          vl == g_ov_veto.end() ? size_t{0} : vl->second.boxes.size(),
          vl == g_ov_veto.end() ? 0xFFFFFFFFu : vl->second.frame);
  }
  if (u[0] >= u[2]) return;
  keep.assign(wh, 0);
  const bool depth = io.size() >= 2 * wh;
  const uint32_t zm = 0x30 + (sf.zpsm & 15);
  // A pixel the native redraw still owns keeps the GS colour (the redraw replaces it); when
  // the overlay's replay reads the destination alpha it takes the alpha the pixel held
  // before the overlay's draws, the ownership GS's (the marker goes through fog alone),
  // inside a refused draw's box too (the GS's word there holds the overlays' alpha).
  // Where the GS drew after the overlays (a native batch, in the second marker, or a draw
  // the ownership GS made too over pixels the redraw no longer owns), or a refused draw or
  // a read of the frame left a picture the ownership GS cannot give, the GS's colour
  // already holds every overlay: it stays, and the replay puts it back after the overlays.
  const bool alpha = ReadsDestinationAlpha(*ov);
  uint32_t* words = io.data();
  qvnnative::ParallelRows(u[3] - u[1], [&](uint32_t r0, uint32_t r1) {
    for (uint32_t y = u[1] + r0; y < u[1] + r1; ++y) {
      for (uint32_t x = u[0]; x < u[2]; ++x) {
        const size_t i = size_t{y} * w + x;
        if (!mark[i]) continue;
        const uint32_t c = GsPixel(m, sf.fbp, sf.fbw, sf.psm, x, y);
        const bool owned = Marker(c, sf.psm);
        if (LateMarker(c, sf.psm) || (!owned && (veto[i] || drawn[i]))) {
          keep[i] = 1;
          continue;
        }
        if (!owned)
          words[i] = c;
        else if (alpha)
          words[i] = (words[i] & 0xFFFFFFu) | (c & 0xFF000000u);
        if (depth) words[wh + i] = GsDepth(m, sf.zbp, sf.fbw, zm, x, y);
      }
    }
  });
  g_keep.fbp = sf.fbp;
  g_keep.frame = ov->frame;
  for (uint32_t y = u[1]; y < u[3]; ++y)
    for (uint32_t x = u[0]; x < u[2]; ++x) {
      const size_t i = size_t{y} * w + x;
      if (keep[i]) g_keep.entries.insert(g_keep.entries.end(), {x | y << 16, words[i], depth ? words[wh + i] : 0, depth});
    }
}

}  // namespace qvnfx

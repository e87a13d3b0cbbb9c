// The replay of recorded post-phase and overlay draws over the composite at internal scale:
// primitives are batched into as few dispatches of the effects program and barriers as keep
// the GS's order per pixel, frame reads get a copy of the picture refreshed only where it
// changed, textures are uploaded once per texture object, and full-width sprites are
// widened into the widescreen margins.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cfg/cfg.h"
#include "gsmem/decode.h"
#include "gsmem/row_pool.h"
#include "native/fx/fx_model.h"
#include "native/fx/internal.h"
#include "native/native.h"
#include "platform/gs/gs_interface.h"
#include "prof/prof.h"

namespace qvnfx {

namespace {

constexpr uint32_t kTile = 64;
constexpr size_t kPendingMax = 2048;           // boxes remembered since the last barrier
constexpr size_t kOrderWork = 400000;          // pending x queued tests before a plain barrier
constexpr size_t kMaxTileEntries = size_t{1} << 18;  // tile-list entries per tiled dispatch (4 MiB)

struct Box {
  int32_t x0, y0, x1, y1;  // x1, y1 exclusive
};
inline bool Strict(const Box& a, const Box& b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }
inline bool Touch(const Box& a, const Box& b) { return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1; }

struct Seg {
  uint32_t prim;
  Box box;
  uint32_t zmax;
};
struct Done {
  Box box;
  uint32_t prim;
};

// Scratch kept from call to call.
struct Scratch {
  std::vector<Seg> seg;
  std::vector<Done> pending;
  std::vector<Box> drects;
  std::vector<uint32_t> tcount, tfirst, touched;
  std::vector<uint32_t> pairs;  // (tile, segment) in segment order
  std::vector<uint32_t> rows;   // the tile buffer: headers then entries, four words each
  std::vector<GpuPrim> wide;
  std::vector<GpuPrim> masked;  // a record with the mask of its frame copies widened
  std::vector<uint8_t> skip;    // per primitive: a frame copy that changes nothing
  std::vector<uint32_t> setup;  // the primitives' set-ups for the program
  bool read = false;
  bool batch_on = true, read_runs = true;
  uint32_t one_by_one = 4;
  Vulkan::Device* dev = nullptr;
  Vulkan::BufferHandle placeholder;  // binding 4 of a direct dispatch
};
Scratch& S() {
  static Scratch s;
  return s;
}
ReplayCounts g_rc;
qvngs::GSInterface* g_main_gs = nullptr;  // read past the picture without a snapshot
size_t g_tile_cap = kMaxTileEntries;
int32_t g_window_w = 0, g_window_h = 0;  // ReplayWindowForTest (0: no limit)

// A decimal setting (missing or empty: fallback).
long Setting(const char* key, long fallback) {
  const char* t = qvncfg::CStr(key);
  if (!t || !*t) return fallback;
  return std::strtol(t, nullptr, 10);
}

void ReadSettings(Scratch& s) {
  if (s.read) return;
  s.read = true;
  s.batch_on = Setting("debug.fx_batch", 1) != 0;
  const long k = Setting("debug.fx_one_by_one", 4);
  s.one_by_one = k < 0 ? 0 : k > 1024 ? 1024 : static_cast<uint32_t>(k);
  s.read_runs = Setting("debug.fx_read_runs", 1) != 0;
}

// Bounded for the integer conversions that follow (coordinates of a GS draw lie far inside).
inline double Bounded(double v) { return std::clamp(v, -1.0e6, 1.0e6); }

// A primitive as a convex polygon in frame pixels; false for kinds that count as touching
// everything.
bool Polygon(const GpuPrim& p, float (*pt)[2], int* n) {
  if (p.kind == 3) {
    for (int i = 0; i < 3; ++i) pt[i][0] = p.v[i].x, pt[i][1] = p.v[i].y;
    *n = 3;
    return true;
  }
  if (p.kind == 6) {
    const float x0 = std::ceil(std::min(p.v[0].x, p.v[1].x)) - 0.5f, x1 = std::ceil(std::max(p.v[0].x, p.v[1].x)) - 0.5f;
    const float y0 = std::ceil(std::min(p.v[0].y, p.v[1].y)) - 0.5f, y1 = std::ceil(std::max(p.v[0].y, p.v[1].y)) - 0.5f;
    const float r[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    std::memcpy(pt, r, sizeof(r));
    *n = 4;
    return true;
  }
  return false;
}

// Some edge of a separates a from b.
bool Separates(const float (*a)[2], int na, const float (*b)[2], int nb) {
  for (int k = 0; k < na; ++k) {
    const float* p0 = a[(k + na - 1) % na];
    const float* p1 = a[k];
    const float dx = p1[0] - p0[0], dy = p1[1] - p0[1];
    if (dx == 0 && dy == 0) continue;
    const float nx = -dy, ny = dx;
    float amin = INFINITY, amax = -INFINITY, bmin = INFINITY, bmax = -INFINITY;
    for (int i = 0; i < na; ++i) {
      const float d = a[i][0] * nx + a[i][1] * ny;
      amin = std::min(amin, d), amax = std::max(amax, d);
    }
    for (int i = 0; i < nb; ++i) {
      const float d = b[i][0] * nx + b[i][1] * ny;
      bmin = std::min(bmin, d), bmax = std::max(bmax, d);
    }
    const float eps = (std::fabs(dx) + std::fabs(dy)) * 0.0001f;
    if (amax <= bmin + eps || bmax <= amin + eps) return true;
  }
  return false;
}

bool PrimsOverlap(const Scratch& s, const GpuPrim& a, const GpuPrim& b) {
  if (!s.batch_on) return true;
  float pa[4][2], pb[4][2];
  int na = 0, nb = 0;
  if (!Polygon(a, pa, &na) || !Polygon(b, pb, &nb)) return true;
  return !Separates(pa, na, pb, nb) && !Separates(pb, nb, pa, na);
}

// The triangle can reach output tile (tx, ty).
bool TriangleReaches(const GpuPrim& p, uint32_t tx, uint32_t ty, uint32_t scale, uint32_t margin) {
  const double sc = scale, m = margin;
  const double x0 = kTile * tx / sc - m - 1, x1 = kTile * (tx + 1) / sc - m + 1;
  const double y0 = kTile * ty / sc - 1, y1 = kTile * (ty + 1) / sc + 1;
  const double area = (double(p.v[1].x) - p.v[0].x) * (double(p.v[2].y) - p.v[0].y) -
                      (double(p.v[1].y) - p.v[0].y) * (double(p.v[2].x) - p.v[0].x);
  if (area == 0) return false;
  const double sg = area > 0 ? 1 : -1;
  for (int i = 0; i < 3; ++i) {
    const auto& a = p.v[i];
    const auto& b = p.v[(i + 1) % 3];
    const double dx = double(b.x) - a.x, dy = double(b.y) - a.y;
    if (dx == 0 && dy == 0) continue;
    // E(P) = dx (Py - ay) - dy (Px - ax) has the area's sign inside.
    const double cx = sg * -dy > 0 ? x1 : x0, cy = sg * dx > 0 ? y1 : y0;
    if (sg * (dx * (cy - a.y) - dy * (cx - a.x)) < 0) return false;
  }
  return true;
}

// One call of ReplayList.
struct Call {
  Vulkan::CommandBuffer* cmd;
  Vulkan::Device* dev;
  const GpuPrim* prims;
  Vulkan::BufferHandle buf;
  Vulkan::BufferHandle setups;  // null when no primitive needs one
  Vulkan::ImageHandle copy;  // the read copy, made on the first frame read
  const Vulkan::Image* colour;
  const Vulkan::Image* depth;
  const Vulkan::Image* white;
  const Vulkan::Image* bound = nullptr;  // the queue's texture
  bool overlap = false;
  uint32_t scale, w, h, margin, W, H;
  size_t dispatches = 0, barriers = 0;
  bool failed = false;
};

void Barrier(Call& c, VkPipelineStageFlags2 src, VkAccessFlags2 sa, VkPipelineStageFlags2 dst, VkAccessFlags2 da) {
  c.cmd->barrier(src, sa, dst, da);
  ++c.barriers;
  ++g_rc.barriers;
}

void ComputeBarrier(Call& c) {
  Barrier(c, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
          VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
}

void Bind(Call& c, Scratch& s) {
  c.cmd->set_storage_buffer(0, 0, *c.buf);
  c.cmd->set_storage_buffer(0, 5, c.setups ? *c.setups : *s.placeholder);
  c.cmd->set_storage_texture(0, 1, *c.colour);
  c.cmd->set_storage_texture(0, 2, *c.depth);
  c.cmd->set_texture(0, 3, c.bound ? *c.bound : *c.white, Vulkan::StockSampler::NearestClamp);
}

void Direct(Call& c, Scratch& s, const Seg& g) {
  FxPush pc;
  pc.mode = static_cast<int32_t>(g.prim);
  pc.scale = static_cast<int32_t>(c.scale);
  pc.w = static_cast<int32_t>(c.w);
  pc.h = static_cast<int32_t>(c.h);
  pc.ox = g.box.x0;
  pc.oy = g.box.y0;
  pc.margin = static_cast<int32_t>(c.margin);
  pc.zmax = g.zmax;
  const FxKey key = FxKeyOf(c.prims[g.prim]);
  c.cmd->set_program(FxProgramFor(*c.dev, FxPass::kDirect, &key, c.scale));
  c.cmd->set_storage_buffer(0, 4, *s.placeholder);
  c.cmd->push_constants(&pc, 0, sizeof(pc));
  c.cmd->dispatch(static_cast<uint32_t>(g.box.x1 - g.box.x0 + 7) / 8, static_cast<uint32_t>(g.box.y1 - g.box.y0 + 7) / 8,
                  1);
  ++c.dispatches;
  ++g_rc.dispatches;
  ++g_rc.direct;
}

// Tiled dispatch of segments [a, b); false when its buffer cannot be had.
bool Tiled(Call& c, Scratch& s, size_t a, size_t b) {
  const uint32_t nx = (c.W + kTile - 1) / kTile, ny = (c.H + kTile - 1) / kTile;
  s.tcount.assign(size_t{nx} * ny, 0);
  s.touched.clear();
  s.pairs.clear();
  for (size_t i = a; i < b; ++i) {
    const Seg& g = s.seg[i];
    const GpuPrim& p = c.prims[g.prim];
    const uint32_t tx0 = static_cast<uint32_t>(g.box.x0) / kTile, tx1 = static_cast<uint32_t>(g.box.x1 - 1) / kTile;
    const uint32_t ty0 = static_cast<uint32_t>(g.box.y0) / kTile, ty1 = static_cast<uint32_t>(g.box.y1 - 1) / kTile;
    for (uint32_t ty = ty0; ty <= ty1; ++ty) {
      for (uint32_t tx = tx0; tx <= tx1; ++tx) {
        if (p.kind == 3 && !TriangleReaches(p, tx, ty, c.scale, c.margin)) continue;
        const uint32_t t = ty * nx + tx;
        if (!s.tcount[t]++) s.touched.push_back(t);
        s.pairs.push_back(t);
        s.pairs.push_back(static_cast<uint32_t>(i));
      }
    }
  }
  const uint32_t T = static_cast<uint32_t>(s.touched.size());
  if (!T) return true;
  s.tfirst.resize(s.tcount.size());
  s.rows.assign((size_t{T} + s.pairs.size() / 2) * 4, 0);
  uint32_t at = T;
  for (uint32_t k = 0; k < T; ++k) {
    const uint32_t t = s.touched[k];
    uint32_t* hd = &s.rows[size_t{k} * 4];
    hd[0] = (t % nx) * kTile, hd[1] = (t / nx) * kTile, hd[2] = at, hd[3] = s.tcount[t];
    s.tfirst[t] = at;
    at += s.tcount[t];
  }
  for (size_t k = 0; k + 1 < s.pairs.size(); k += 2) {
    const Seg& g = s.seg[s.pairs[k + 1]];
    uint32_t* e = &s.rows[size_t{s.tfirst[s.pairs[k]]++} * 4];
    e[0] = g.prim;
    e[1] = static_cast<uint32_t>(g.box.x0) | static_cast<uint32_t>(g.box.y0) << 16;
    e[2] = static_cast<uint32_t>(g.box.x1) | static_cast<uint32_t>(g.box.y1) << 16;
    e[3] = g.zmax;
  }
  Vulkan::BufferCreateInfo bi;
  bi.domain = qvnnative::StreamDomain(*c.dev, false);
  bi.size = s.rows.size() * 4;
  bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  Vulkan::BufferHandle tb = c.dev->create_buffer(bi, s.rows.data());
  if (!tb) {
    FxFailed("the tile buffer");
    return false;
  }
  FxKey key = FxKeyOf(c.prims[s.seg[a].prim]);
  // A primitive split into several segments is merged once.
  for (size_t i = a + 1; i < b && key.known; ++i)
    if (s.seg[i].prim != s.seg[i - 1].prim) FxKeyMerge(key, FxKeyOf(c.prims[s.seg[i].prim]));
  c.cmd->set_program(FxProgramFor(*c.dev, FxPass::kTiled, &key, c.scale));
  FxPush pc;
  pc.mode = -3;
  pc.scale = static_cast<int32_t>(c.scale);
  pc.w = static_cast<int32_t>(c.w);
  pc.h = static_cast<int32_t>(c.h);
  pc.ox = 0;
  pc.oy = static_cast<int32_t>(T);
  pc.margin = static_cast<int32_t>(c.margin);
  c.cmd->set_storage_buffer(0, 4, *tb);
  c.cmd->push_constants(&pc, 0, sizeof(pc));
  const uint64_t groups = uint64_t{64} * T;
  c.cmd->dispatch(static_cast<uint32_t>(std::min<uint64_t>(groups, 65535)), static_cast<uint32_t>((groups + 65534) / 65535),
                  1);
  ++c.dispatches;
  ++g_rc.dispatches;
  ++g_rc.tiled;
  g_rc.tile_entries += s.pairs.size() / 2;
  return true;
}

// Tile-list entries segment i would add.
size_t Entries(const Call& c, const Seg& g) {
  const size_t tx = static_cast<size_t>(g.box.x1 - 1) / kTile - static_cast<size_t>(g.box.x0) / kTile + 1;
  const size_t ty = static_cast<size_t>(g.box.y1 - 1) / kTile - static_cast<size_t>(g.box.y0) / kTile + 1;
  (void)c;
  return tx * ty;
}

// Before a batch [a, b) is dispatched: a barrier when it may overlap something dispatched
// since the last one.
void Order(Call& c, Scratch& s, size_t a, size_t b) {
  bool need = s.pending.size() * (b - a) > kOrderWork;
  for (size_t i = a; i < b && !need; ++i) {
    const Seg& g = s.seg[i];
    for (const Done& d : s.pending) {
      if (Strict(g.box, d.box) && PrimsOverlap(s, c.prims[g.prim], c.prims[d.prim])) {
        need = true;
        break;
      }
    }
  }
  if (need) {
    ComputeBarrier(c);
    s.pending.clear();
  }
}

void After(Call& c, Scratch& s, size_t a, size_t b) {
  for (size_t i = a; i < b; ++i) s.pending.push_back({s.seg[i].box, s.seg[i].prim});
  if (s.pending.size() > kPendingMax) {
    ComputeBarrier(c);
    s.pending.clear();
  }
}

// Dispatches the queued segments.
void Flush(Call& c, Scratch& s) {
  const size_t S = s.seg.size();
  if (!S) return;
  if (!c.failed) {
    Bind(c, s);
    if (s.batch_on && (c.overlap || S > s.one_by_one)) {
      // One tiled dispatch, split where its tile lists would grow too large; the pieces
      // keep their order through the barrier rule.
      size_t a = 0;
      while (a < S && !c.failed) {
        size_t b = a, entries = 0;
        while (b < S && (b == a || entries + Entries(c, s.seg[b]) <= g_tile_cap)) entries += Entries(c, s.seg[b++]);
        Order(c, s, a, b);
        if (!Tiled(c, s, a, b)) c.failed = true;
        After(c, s, a, b);
        a = b;
      }
    } else {
      Order(c, s, 0, S);
      for (size_t i = 0; i < S; ++i) {
        if (i && !s.batch_on) ComputeBarrier(c);
        Direct(c, s, s.seg[i]);
      }
      After(c, s, 0, S);
    }
  }
  s.seg.clear();
  c.overlap = false;
  c.bound = nullptr;
}

// The box of a sprite or triangle in output pixels, clipped to the picture (empty: none).
Box OutputBox(const Call& c, uint32_t kind, double minx, double miny, double maxx, double maxy) {
  const double sc = c.scale, m = c.margin;
  Box b;
  if (kind == 6 && std::isfinite(minx) && std::isfinite(miny) && std::isfinite(maxx) && std::isfinite(maxy)) {
    // A sprite covers the output pixels whose frame pixel k (output x / scale less the
    // margin) has min <= k < max: exactly these.
    b.x0 = std::max(static_cast<int32_t>(Bounded((std::ceil(minx) + m) * sc)), 0);
    b.y0 = std::max(static_cast<int32_t>(Bounded(std::ceil(miny) * sc)), 0);
    b.x1 = std::min(static_cast<int32_t>(Bounded((std::ceil(maxx) + m) * sc)), static_cast<int32_t>(c.W));
    b.y1 = std::min(static_cast<int32_t>(Bounded(std::ceil(maxy) * sc)), static_cast<int32_t>(c.H));
    return b;
  }
  b.x0 = std::max(static_cast<int32_t>(std::floor(Bounded((minx + m) * sc))) - 1, 0);
  b.y0 = std::max(static_cast<int32_t>(std::floor(Bounded(miny * sc))) - 1, 0);
  b.x1 = std::min(static_cast<int32_t>(std::ceil(Bounded((maxx + m) * sc))) + static_cast<int32_t>(c.scale) + 1,
                  static_cast<int32_t>(c.W));
  b.y1 = std::min(static_cast<int32_t>(std::ceil(Bounded(maxy * sc))) + static_cast<int32_t>(c.scale) + 1,
                  static_cast<int32_t>(c.H));
  return b;
}

// The texel coordinates a frame-reading primitive reads (1x, unclipped): false when they
// cannot be told (a Q near 0, or a coordinate that is not finite).
bool TexelBox(const GpuPrim& p, uint32_t nv, double lo[2], double hi[2]) {
  const bool fst = p.prim & 0x100;
  lo[0] = lo[1] = INFINITY;
  hi[0] = hi[1] = -INFINITY;
  for (uint32_t k = 0; k < nv; ++k) {
    double u = p.v[k].s, v = p.v[k].t;
    if (!fst) {
      const double q = p.kind == 6 ? p.q[1] : p.q[k];
      if (!(q > 1e-12)) return false;
      u = u / q * p.tex_w;
      v = v / q * p.tex_h;
    }
    if (!std::isfinite(u) || !std::isfinite(v)) return false;
    lo[0] = std::min(lo[0], u), lo[1] = std::min(lo[1], v);
    hi[0] = std::max(hi[0], u), hi[1] = std::max(hi[1], v);
  }
  return true;
}

// Brings the texel coordinates [lo, hi] a frame-reading primitive reads on one axis inside
// the texture as its wrap mode does: clamped to the texture's size or to its region (a
// read lying wholly past an edge reads that edge's texels). False when its reads, g
// texels more each way, may land anywhere in the texture: a repeat that wraps round, or a
// region repeat (which ORs and masks any coordinate).
bool WrapTexels(const GpuPrim& p, int axis, uint32_t size, double g, double* lo, double* hi) {
  const uint64_t clamp = p.clamp;
  const uint32_t mode = static_cast<uint32_t>(clamp >> (2 * axis)) & 3;
  if (mode == 3) return false;
  if (mode == 0) return !(*lo - g < 0 || *hi + g > size);
  double mn = 0, mx = size;
  if (mode == 2) {
    mn = static_cast<double>((clamp >> (axis ? 24 : 4)) & 1023);
    mx = static_cast<double>(((clamp >> (axis ? 34 : 14)) & 1023) + 1);
  }
  // As the program clamps: the lower bound first, the upper one over it.
  *lo = std::min(std::max(*lo, mn), mx);
  *hi = std::min(std::max(*hi, mn), mx);
  return true;
}

// The texels a frame-reading primitive reads, in output pixels; whole: the whole picture.
Box ReadBox(const Call& c, const GpuPrim& p, uint32_t nv, bool* whole) {
  double lo[2], hi[2];
  *whole = !TexelBox(p, nv, lo, hi);
  // A sprite widened over the side margins reads its U there unwrapped.
  const bool wide = c.margin > 0 && static_cast<int32_t>(p.scissor[0]) < 0;
  const uint32_t size[2] = {p.tex_w, p.tex_h};
  const double g = (p.tex1 & 0x20) ? 1.0 : 0.0;
  for (int axis = 0; axis < 2 && !*whole; ++axis) {
    if (axis == 0 && wide) {
      const uint32_t mode = static_cast<uint32_t>(p.clamp) & 3;
      *whole = (mode == 0 || mode == 3) && (lo[0] - g < 0 || hi[0] + g > size[0]);
    } else {
      *whole = !WrapTexels(p, axis, size[axis], g, &lo[axis], &hi[axis]);
    }
  }
  if (*whole) return {0, 0, static_cast<int32_t>(c.W), static_cast<int32_t>(c.H)};
  const double sc = c.scale, m = c.margin;
  Box b;
  b.x0 = std::max(static_cast<int32_t>(std::floor(Bounded((lo[0] - 2 + m) * sc))), 0);
  b.y0 = std::max(static_cast<int32_t>(std::floor(Bounded((lo[1] - 2) * sc))), 0);
  b.x1 = std::min(static_cast<int32_t>(std::ceil(Bounded((hi[0] + 2 + m) * sc))), static_cast<int32_t>(c.W));
  b.y1 = std::min(static_cast<int32_t>(std::ceil(Bounded((hi[1] + 2) * sc))), static_cast<int32_t>(c.H));
  return b;
}

// How far (1x texels, at most the texture's size) the frame reads of a record reach on each
// axis: the read copy covers the picture and, past its right edge (without side margins)
// and below it, what the GS memory holds there.
void ReadReach(const GpuPrim* prims, const std::vector<uint8_t>& skip, uint32_t* ru, uint32_t* rv) {
  *ru = *rv = 0;
  for (size_t i = 0; i < skip.size(); ++i) {
    const GpuPrim& p = prims[i];
    if (p.source != 2 || !(p.prim & 0x10) || skip[i]) continue;
    const uint32_t tw = std::min(p.tex_w, 1024u), th = std::min(p.tex_h, 1024u);
    double lo[2], hi[2];
    const bool known = TexelBox(p, p.kind == 6 ? 2 : 3, lo, hi);
    // Texel indices read: [lo, hi] point sampled; a texel more each way bilinear (a
    // bilinear sample may sit half a pixel before a covered corner).
    const double g = (p.tex1 & 0x20) ? 1.0 : 0.0;
    auto reach = [&](int axis, uint32_t size) -> uint32_t {
      if (!known || !WrapTexels(p, axis, size, g, &lo[axis], &hi[axis])) return size;  // anywhere
      const double end = std::ceil(hi[axis]) + 1.0 + g;
      return static_cast<uint32_t>(std::clamp(end, 0.0, double(size)));
    };
    *ru = std::max(*ru, reach(0, tw));
    *rv = std::max(*rv, reach(1, th));
  }
}

// Widens full-width sprites over the side margins; one that reads the frame (whatever the
// format it reads it in) has its U widened with its X.
void Widen(Scratch& s, const std::vector<GpuPrim>& in, uint32_t fbp, uint32_t w, uint32_t margin) {
  s.wide = in;
  const float m = static_cast<float>(margin), fw = static_cast<float>(w);
  for (GpuPrim& p : s.wide) {
    if (p.kind != 6) continue;
    const int32_t sx0 = static_cast<int32_t>(p.scissor[0]), sx1 = static_cast<int32_t>(p.scissor[2]);
    if (!(sx0 < 1 && sx1 >= static_cast<int32_t>(w) - 1)) continue;
    const int l = p.v[0].x <= p.v[1].x ? 0 : 1, r = 1 - l;
    if (!(p.v[l].x <= 0 && p.v[r].x >= fw - 1)) continue;
    const bool frame = p.source == 2 || ((p.prim & 0x10) && (p.tex0 & 0x3FFF) == fbp * 32);
    if (frame && p.v[l].x < p.v[r].x) {
      const float slope = (p.v[r].s - p.v[l].s) / (p.v[r].x - p.v[l].x);
      p.v[l].s += (-m - p.v[l].x) * slope;
      p.v[r].s += (m + fw - p.v[r].x) * slope;
    }
    p.v[l].x = -m;
    p.v[r].x = m + fw;
    p.scissor[0] = static_cast<uint32_t>(-static_cast<int32_t>(margin));
    p.scissor[2] = margin + w - 1;
  }
}

// Whether a sprite reading the frame takes, at each GS pixel it covers, that pixel's own
// texel, as the program samples it (its set-up): U and V step exactly one texel a pixel
// from an offset under one texel (a bilinear read: exactly half a texel, so that its
// weights stay 0), through a repeat or a clamp, inside the texture (a sprite widened over
// the side margins reads there unwrapped).
bool PutsBack(const GpuPrim& p) {
  uint32_t su[kSetupWords];
  PrimSetUp(p, su);
  const bool bilinear = p.tex1 & 0x20;
  const uint32_t size[2] = {p.tex_w, p.tex_h};
  for (int axis = 0; axis < 2; ++axis) {
    const uint32_t* a = su + 5 * axis;
    if (a[3] != 0 || a[4] != 16) return false;  // 16 sixteenths a pixel
    const int32_t k0 = static_cast<int32_t>(a[0]);
    // Sixteenths at the first pixel, as the program rounds them.
    const int64_t at = static_cast<int64_t>((uint64_t{a[2]} << 32 | a[1]) + 2048) >> 32;
    const int64_t off = at - 16 * int64_t{k0} - (bilinear ? 8 : 0);
    if (off < 0 || off >= (bilinear ? 1 : 16)) return false;
    if (axis == 0 && static_cast<int32_t>(p.scissor[0]) < 0) continue;
    // The pixels it covers are the texels it reads.
    const float hi = std::max(axis ? p.v[0].y : p.v[0].x, axis ? p.v[1].y : p.v[1].x);
    const int64_t last = std::min<int64_t>(static_cast<int64_t>(std::ceil(hi)) - 1, int32_t(p.scissor[2 + axis]));
    const uint32_t mode = static_cast<uint32_t>(p.clamp >> (2 * axis)) & 3;
    if (mode > 1 || k0 < 0 || last >= size[axis]) return false;
  }
  return true;
}

// A full-screen sprite that reads the frame and puts every texel back where it was
// (PutsBack): true, with *keep the FRAME mask bits whose pixels it leaves as it read them
// (the texel's colour and alpha back). Replayed at scale such a copy could only shift or
// blur the picture, so the bits it keeps are masked in the replay; a copy that keeps
// everything and writes no depth is skipped. Anything it modulates, fogs, blends, masks or
// writes to alpha is replayed; so is any copy that moves or zooms the picture.
bool FrameCopy(const GpuPrim& p, uint32_t w, uint32_t h, uint32_t* keep) {
  *keep = 0;
  if (p.kind != 6 || p.source != 2 || !(p.prim & 0x10)) return false;
  const double dx = std::fabs(double(p.v[1].x) - p.v[0].x), dy = std::fabs(double(p.v[1].y) - p.v[0].y);
  if (!(dx >= 0.9 * w && dy >= 0.9 * h && PutsBack(p))) return false;
  // A failing alpha test keeps some pixels and writes others: replayed.
  const uint32_t test = p.test;
  if ((test & 1) && ((test >> 1) & 7) != 1) return true;
  const uint32_t tfx = static_cast<uint32_t>(p.tex0 >> 35) & 3;
  const bool tcc = (p.tex0 >> 34) & 1;
  const float* cv = p.rgba[1];  // a sprite's colour is its second vertex's
  const bool grey = cv[0] == 128 && cv[1] == 128 && cv[2] == 128;
  const float av = cv[3];
  // The texture function's colour: the texel's own.
  // Fog and a 16-bit frame's dither change it.
  const bool fog = p.prim & 0x20, dither = (p.flags & 0x18) == 0x18;
  bool rgb = !fog && !dither && (tfx == 1 || (tfx == 0 && grey) || (tfx >= 2 && grey && av == 0));
  // Its alpha: the texel's own, or the vertex's (a constant) without TCC.
  const bool a_texel = tcc && (tfx == 1 || tfx == 3 || (tfx == 0 && av == 128) || (tfx == 2 && av == 0));
  const bool a_vertex = !tcc;
  if (rgb && (p.prim & 0x40) && !((p.flags & 2) && a_vertex && av < 128)) {
    // ((A - B) * C >> 7) + D must give the source colour back.
    const uint32_t a = p.alpha[0] & 3, b = (p.alpha[0] >> 2) & 3, c = (p.alpha[0] >> 4) & 3, d = (p.alpha[0] >> 6) & 3;
    const int32_t factor = c >= 2 ? p.alpha[4] : (c == 0 && a_vertex) ? static_cast<int32_t>(av) : -1;
    rgb = (a == b && d == 0) || (a == 0 && ((b == 2 && d == 2) || (b == 1 && d == 1)) && factor == 128);
  }
  // The texel's alpha is the picture's only when read in 32 bits; in 16 bits the frame keeps
  // alpha's top bit, given back when TEXA maps it to itself; a 24-bit frame keeps none.
  const uint32_t tpsm = static_cast<uint32_t>(p.tex0 >> 20) & 63;
  const uint32_t ta0 = p.texa & 255, ta1 = (p.texa >> 16) & 255;
  const bool a_back = tpsm == 0 || ((p.flags & 8) && tpsm != 1 && ta1 >= 128 && ta0 < 128);
  const bool alpha = (p.fbmsk >> 24) == 0xFF || (p.flags & 32) || (a_texel && a_back && !(p.flags & 1));
  *keep = (rgb ? 0xFFFFFFu : 0) | (alpha ? 0xFF000000u : 0);
  return true;
}

// The record's frame-reading state (PRIM, TEX0, CLAMP, TEX1, ALPHA, TEST, FBMSK, ZMSK,
// flags, ZPSM) is the same for both.
bool SameReadState(const GpuPrim& a, const GpuPrim& b) {
  const auto* pa = reinterpret_cast<const uint8_t*>(&a);
  const auto* pb = reinterpret_cast<const uint8_t*>(&b);
  return std::memcmp(pa + 148, pb + 148, 4) == 0 && std::memcmp(pa + 160, pb + 160, 48) == 0;
}

// The GS memory the frame reads past the picture come from: the record's snapshot, else
// the main GS's memory as it is now (null without either).
const uint8_t* MemoryPast(const uint8_t* snapshot) {
  if (snapshot) return snapshot;
  if (!g_main_gs) return nullptr;
  g_main_gs->flush();
  return static_cast<const uint8_t*>(g_main_gs->map_vram_read(0, 0x400000));
}

// A 24-bit frame read in 32 bits with the texel's alpha reads the frame's fourth bytes,
// which its own draws never write: holding one value over the frame (mem: the GS memory),
// they make the read one in 24 bits with that value for alpha; -1 when they differ.
int32_t FourthBytes(const uint8_t* mem, uint32_t fbp, uint32_t fbw, uint32_t w, uint32_t h) {
  if (!mem) return -1;
  const int32_t b = mem[(GsAddr(fbp, fbw, 1, 0, 0) & ~3u) + 3];
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      if (mem[(GsAddr(fbp, fbw, 1, x, y) & ~3u) + 3] != b) return -1;
  return b;
}

// The record's primitives as the replay draws them: widened by the side margins, and with
// the colour bits a frame copy gives back masked; a frame copy that changes nothing is
// marked in s.skip.
const std::vector<GpuPrim>* ReplayPrims(Scratch& s, const PostFrame& rec, uint32_t fbp, uint32_t w, uint32_t h,
                                        uint32_t margin, const uint8_t* snapshot) {
  const std::vector<GpuPrim>* list = &rec.prims;
  if (margin > 0) {
    Widen(s, rec.prims, fbp, w, margin);
    list = &s.wide;
  }
  // The list to change a primitive in (the record's own stays as recorded).
  auto own = [&]() -> std::vector<GpuPrim>& {
    if (list == &rec.prims) {
      s.masked = rec.prims;
      list = &s.masked;
    }
    return list == &s.wide ? s.wide : s.masked;
  };
  int32_t fourth = -2;  // not looked up yet
  s.skip.assign(list->size(), 0);
  for (size_t i = 0; i < list->size(); ++i) {
    const GpuPrim& r = (*list)[i];
    if (r.source == 2 && rec.psm == 1 && ((r.tex0 >> 20) & 63) == 0 && ((r.tex0 >> 34) & 1)) {
      if (fourth == -2) fourth = FourthBytes(MemoryPast(snapshot), fbp, rec.fbw, w, h);
      if (fourth >= 0) {
        GpuPrim& p = own()[i];
        p.tex0 |= uint64_t{1} << 20;
        p.texa = static_cast<uint32_t>(fourth);
      }
    }
    uint32_t keep = 0;
    const GpuPrim& p = (*list)[i];
    if (!FrameCopy(p, w, h, &keep)) continue;
    const uint32_t mask = p.fbmsk | keep;
    if (mask == 0xFFFFFFFFu && p.zmsk) {
      s.skip[i] = 1;
      continue;
    }
    if (mask != p.fbmsk) own()[i].fbmsk = mask;
  }
  return list;
}

// The program, the shared resources and the primitive buffer; false (logged once) when one
// cannot be had.
bool ReplayResources(Call& c, Scratch& s, size_t n) {
  Vulkan::Device& dev = *c.dev;
  Vulkan::Program* prog = FxProgram(dev);
  const Vulkan::Buffer* zeros = nullptr;
  if (!prog) {
    FxFailed("the effects program");
    return false;
  }
  if (!FxResources(dev, &c.white, &zeros)) return false;
  if (s.dev != &dev || !s.placeholder) {
    s.dev = &dev;
    Vulkan::BufferCreateInfo bi;
    bi.domain = qvnnative::StreamDomain(dev, false);
    bi.size = 32;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    const uint32_t zero[8] = {};
    s.placeholder = dev.create_buffer(bi, zero);
  }
  Vulkan::BufferCreateInfo bi;
  bi.domain = qvnnative::StreamDomain(dev, false);
  bi.size = n * sizeof(GpuPrim);
  bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  c.buf = dev.create_buffer(bi, c.prims);
  if (!c.buf || !s.placeholder) {
    FxFailed("the primitive buffer");
    return false;
  }
  // The GS's set-up of the textured and Gouraud-shaded primitives.
  size_t first = n;
  for (size_t i = 0; i < n && first == n; ++i)
    if (NeedsSetUp(c.prims[i])) first = i;
  if (first < n) {
    // The program reads only those of the primitives that need one.
    s.setup.resize(n * kSetupWords);
    for (size_t i = first; i < n; ++i) PrimSetUp(c.prims[i], &s.setup[i * kSetupWords]);
    bi.size = s.setup.size() * 4;
    c.setups = dev.create_buffer(bi, s.setup.data());
    if (!c.setups) {
      FxFailed("the primitive buffer");
      return false;
    }
  }
  c.cmd->set_program(prog);
  return true;
}

// Brings the read copy up to date with what the queued primitives wrote into the
// frame's dirty rectangles (after flushing them), when the frame read's box reaches them.
// Returns whether it did; the reading primitive must then be dispatched at once.
bool RefreshReadCopy(Call& c, Scratch& s, const GpuPrim& p, uint32_t nv, const Box& dirty_all) {
  bool whole = false;
  const Box rb = ReadBox(c, p, nv, &whole);
  bool hit = false;
  if (!s.drects.empty() && Strict(rb, dirty_all)) {
    if (s.drects.size() > 64) {
      hit = true;
    } else {
      for (const Box& d : s.drects) hit = hit || Strict(rb, d);
    }
  }
  if (!hit) return false;
  Flush(c, s);
  // After the picture's writes, and after earlier reads and writes of the copy.
  Barrier(c, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_COPY_BIT,
          VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
          VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
  auto copy = [&](const Box& d) {
    c.cmd->copy_image(*c.copy, *c.colour, {d.x0, d.y0}, {d.x0, d.y0},
                      {static_cast<uint32_t>(d.x1 - d.x0), static_cast<uint32_t>(d.y1 - d.y0)});
    ++g_rc.copies;
  };
  // Rectangles copied one by one must not overlap (they would write twice).
  bool apart = !whole && s.drects.size() <= 64;
  for (size_t a = 0; apart && a < s.drects.size(); ++a)
    for (size_t b = a + 1; apart && b < s.drects.size(); ++b) apart = !Strict(s.drects[a], s.drects[b]);
  if (apart) {
    for (const Box& d : s.drects) copy(d);
  } else {
    copy(dirty_all);
  }
  ++g_rc.refreshes;
  s.drects.clear();
  Barrier(c, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
          VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
  return true;
}

// The image of a recorded texture, decoded from the post phase's snapshot on first use (a
// missing or broken one reads as one transparent texel); null when it cannot be made.
const Vulkan::Image* TextureImage(Vulkan::Device& dev, Tex& t, const uint8_t* snapshot) {
  if (!t.image) {
    if (t.texels.empty() && t.from_snapshot && snapshot) {
      uint32_t tw = 0, th = 0;
      // The palette as the draw found it (its pages need not be in the snapshot).
      t.texels = t.clut.size() == 512 ? qvnnative::DecodeTexture(snapshot, t.tex0, t.texa, &tw, &th, t.clut.data())
                                      : qvnnative::DecodeVramTexture(snapshot, t.tex0, t.texa, &tw, &th);
      t.w = tw, t.h = th;
    }
    if (t.texels.empty() || size_t{t.w} * t.h != t.texels.size()) {
      t.texels.assign(1, 0);
      t.w = t.h = 1;
    }
    t.image = Storage(dev, t.w, t.h, VK_FORMAT_R8G8B8A8_UNORM, t.texels.data());
  }
  return t.image.get();
}

// Makes the read copy: the picture's size and, where the record's frame reads reach past
// its right edge (a region without side margins) or below it, that much more, filled once
// with what the GS memory holds there in the frame's own layout, each GS pixel over its
// scale x scale samples. The picture's part is copied in by RefreshReadCopy.
bool MakeReadCopy(Call& c, Scratch& s, uint32_t fbp, const PostFrame& rec, const uint8_t* snapshot) {
  uint32_t ru = 0, rv = 0;
  ReadReach(c.prims, s.skip, &ru, &rv);
  const uint32_t ew = c.margin == 0 ? std::max(c.w, ru) : c.w, eh = std::max(c.h, rv);
  const uint8_t* mem = ew > c.w || eh > c.h ? MemoryPast(snapshot) : nullptr;
  const uint32_t cw = mem ? c.scale * (ew + 2 * c.margin) : c.W, ch = mem ? c.scale * eh : c.H;
  c.copy = Storage(*c.dev, cw, ch, VK_FORMAT_R8G8B8A8_UNORM, nullptr);
  if (!c.copy) return false;
  if (!mem) return true;
  const uint32_t sc = c.scale, m = c.margin, fbw = rec.fbw, psm = rec.psm;
  bool copied = false;
  // One block of the copy, (x0, y0) to (x1, y1) in output pixels.
  auto fill = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    if (x0 >= x1 || y0 >= y1) return true;
    const uint32_t bw = x1 - x0, bh = y1 - y0;
    std::vector<uint32_t> px(size_t{bw} * bh);
    qvnnative::ParallelRows(bh, [&](uint32_t r0, uint32_t r1) {
      for (uint32_t r = r0; r < r1; ++r) {
        const uint32_t y = (y0 + r) / sc;
        for (uint32_t x = 0; x < bw; ++x) {
          // Side margins read the frame's nearest column.
          const int32_t fx = static_cast<int32_t>((x0 + x) / sc) - static_cast<int32_t>(m);
          const uint32_t cx = static_cast<uint32_t>(std::clamp<int32_t>(fx, 0, static_cast<int32_t>(ew) - 1));
          px[size_t{r} * bw + x] = GsPixel(mem, fbp, fbw, psm, cx, y);
        }
      }
    });
    Vulkan::ImageHandle block = Storage(*c.dev, bw, bh, VK_FORMAT_R8G8B8A8_UNORM, px.data());
    if (!block) return false;
    c.cmd->copy_image(*c.copy, *block, {static_cast<int32_t>(x0), static_cast<int32_t>(y0)}, {0, 0}, {bw, bh});
    copied = true;
    return true;
  };
  if (!fill(c.W, 0, cw, c.H) || !fill(0, c.H, cw, ch)) return false;
  if (copied)
    Barrier(c, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
            VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  return true;
}

// Adds a primitive's box to the dirty rectangles (merged into the last one when they
// touch) and to their bounding box.
void AddDirty(Scratch& s, const Box& box, Box* dirty_all) {
  if (!s.drects.empty() && Touch(s.drects.back(), box)) {
    Box& d = s.drects.back();
    d.x0 = std::min(d.x0, box.x0), d.y0 = std::min(d.y0, box.y0);
    d.x1 = std::max(d.x1, box.x1), d.y1 = std::max(d.y1, box.y1);
  } else {
    s.drects.push_back(box);
  }
  if (s.drects.size() == 1) {
    *dirty_all = s.drects[0];
  } else {
    dirty_all->x0 = std::min(dirty_all->x0, box.x0), dirty_all->y0 = std::min(dirty_all->y0, box.y0);
    dirty_all->x1 = std::max(dirty_all->x1, box.x1), dirty_all->y1 = std::max(dirty_all->y1, box.y1);
  }
}

bool ReplayList(Vulkan::CommandBuffer& cmd, uint32_t fbp, const PostFrame& rec, uint32_t scale, uint32_t w,
                uint32_t h, const Vulkan::Image& colour, const Vulkan::Image& depth, uint32_t margin) {
  if (rec.prims.empty()) return true;
  Scratch& s = S();
  ReadSettings(s);
  Vulkan::Device& dev = cmd.get_device();
  Call c;
  c.cmd = &cmd;
  c.dev = &dev;
  c.scale = scale, c.w = w, c.h = h, c.margin = margin;
  c.W = scale * (w + 2 * margin), c.H = scale * h;
  c.colour = &colour;
  c.depth = &depth;
  const uint8_t* snapshot = nullptr;
  if (rec.snapshotted) {
    auto sv = g_snap.find(fbp);
    if (sv != g_snap.end() && sv->second.gs.size() == 0x400000) snapshot = sv->second.gs.data();
  }
  const std::vector<GpuPrim>* list = ReplayPrims(s, rec, fbp, w, h, margin, snapshot);
  c.prims = list->data();
  const size_t n = list->size();
  if (!ReplayResources(c, s, n)) return false;
  s.seg.clear();
  s.pending.clear();
  s.drects.assign(1, Box{0, 0, static_cast<int32_t>(c.W), static_cast<int32_t>(c.H)});
  Box dirty_all = s.drects[0];  // bounding box of drects

  size_t read_prims = 0, textured = 0;
  int64_t prev_read = -1;  // the previous queued primitive, when it read the frame
  for (size_t i = 0; i < n && !c.failed; ++i) {
    const GpuPrim& p = c.prims[i];
    const uint32_t nv = p.kind == 6 ? 2 : 3;
    if (s.skip[i]) {
      ++g_rc.skipped;
      continue;
    }
    double minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
    for (uint32_t k = 0; k < nv; ++k) {
      minx = std::min(minx, double(p.v[k].x)), maxx = std::max(maxx, double(p.v[k].x));
      miny = std::min(miny, double(p.v[k].y)), maxy = std::max(maxy, double(p.v[k].y));
    }
    Box box = OutputBox(c, p.kind, minx, miny, maxx, maxy);
    if (box.x0 >= box.x1 || box.y0 >= box.y1) continue;
    if (g_window_w) box.x1 = std::min(box.x1, box.x0 + g_window_w);
    if (g_window_h) box.y1 = std::min(box.y1, box.y0 + g_window_h);

    const Vulkan::Image* binding = c.white;
    bool at_once = false;
    const bool tme = p.prim & 0x10;
    if (p.source == 2) {
      ++read_prims;
      if (!c.copy) {
        if (!MakeReadCopy(c, s, fbp, rec, snapshot)) c.copy = nullptr;
        if (!c.copy) {
          FxFailed("the read copy");
          c.failed = true;
          break;
        }
      }
      const bool run = s.read_runs && prev_read >= 0 && SameReadState(c.prims[prev_read], p);
      if (!run) at_once = RefreshReadCopy(c, s, p, nv, dirty_all);
      binding = c.copy.get();
    } else if (p.source == 1 && i < rec.texs.size() && rec.texs[i]) {
      binding = TextureImage(dev, *rec.texs[i], snapshot);
      if (!binding) {
        FxFailed("a texture");
        c.failed = true;
        break;
      }
    }
    if (tme) ++textured;
    AddDirty(s, box, &dirty_all);

    if (!tme) {
      if (!c.bound) c.bound = c.white;
    } else {
      if (c.bound && c.bound != binding) Flush(c, s);
      c.bound = binding;
    }
    if (!c.overlap && s.seg.size() <= 31) {
      for (const Seg& g : s.seg) {
        if (Strict(g.box, box) && PrimsOverlap(s, c.prims[g.prim], p)) {
          c.overlap = true;
          break;
        }
      }
    }
    s.seg.push_back({static_cast<uint32_t>(i), box, ZMax(p.zpsm)});
    prev_read = p.source == 2 ? static_cast<int64_t>(i) : -1;
    if (at_once) Flush(c, s);
  }
  Flush(c, s);
  if (qvnprof::g_on && n >= 500)
    Log("[prof] replay fbp %u: %zu prims (frame-read %zu, textured %zu), %zu dispatches, %zu barriers", fbp, n,
        read_prims, textured, c.dispatches, c.barriers);
  return !c.failed;
}

}  // namespace

bool Replay(Vulkan::CommandBuffer& cmd, uint32_t fbp, uint32_t scale, uint32_t w, uint32_t h,
            const Vulkan::Image& colour, const Vulkan::Image& depth, uint32_t margin) {
  if (!scale || !w || !h) return false;
  bool ok = true;
  if (const PostFrame* ov = OverlayOf(fbp)) {
    ok = ReplayList(cmd, fbp, *ov, scale, w, h, colour, depth, margin);
    const auto after = [&] {
      cmd.barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_COPY_BIT,
                  VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                      VK_ACCESS_2_TRANSFER_READ_BIT);
    };
    after();
    // The GS pixels that stay the GS's own (drawn after the overlays, or kept by a refusal).
    if (ok && KeepPass(cmd, fbp, ov->frame, scale, margin, colour, depth)) after();
  }
  return ok && ReplayPost(cmd, fbp, scale, w, h, colour, depth, margin);
}

bool ReplayPost(Vulkan::CommandBuffer& cmd, uint32_t fbp, uint32_t scale, uint32_t w, uint32_t h,
                const Vulkan::Image& colour, const Vulkan::Image& depth, uint32_t margin) {
  if (!scale || !w || !h) return false;
  auto it = g_post.find(fbp);
  if (it == g_post.end() || !it->second.complete || it->second.bad) return true;
  return ReplayList(cmd, fbp, it->second, scale, w, h, colour, depth, margin);
}

const ReplayCounts& ReplayCount() { return g_rc; }
void ReplayTileCapForTest(size_t entries) { g_tile_cap = entries ? entries : kMaxTileEntries; }
void ReplayWindowForTest(uint32_t width, uint32_t height) {
  g_window_w = static_cast<int32_t>(std::min(width, 4096u));
  g_window_h = static_cast<int32_t>(std::min(height, 4096u));
}
const std::vector<GpuPrim>& ReplayWideForTest() { return S().wide; }
void ReplayMainGs(qvngs::GSInterface* gs) { g_main_gs = gs; }

void ReplayReset() {
  Scratch& s = S();
  s.read = false;
  s.dev = nullptr;
  s.placeholder = nullptr;
  s.wide.clear();
  g_rc = ReplayCounts();
  g_main_gs = nullptr;
}

}  // namespace qvnfx

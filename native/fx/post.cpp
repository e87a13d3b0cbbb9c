// Post-phase recording: a native batch opens a post record for its frame buffer; the first
// GS draw of that frame that reads the frame (or its depth) back as a large texture, or
// covers it with a large blended sprite, starts the phase: the GS memory is snapshotted and
// every later draw into the frame is recorded as a GpuPrim until the vblank. Anything the
// replay could not reproduce marks the record not replayable with a reason. Also what the
// effects layer knows of GS render targets: pages the GS drew into, local-to-local copies
// and the frame-read triangles.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "cfg/cfg.h"
#include "gsmem/clut.h"
#include "gsmem/decode.h"
#include "gsmem/mirror.h"
#include "native/fx/internal.h"
#include "platform/gs/gs_interface.h"

namespace qvnfx {

std::map<uint32_t, PostFrame> g_post;
std::map<uint32_t, SnapVram> g_snap;
std::bitset<512> g_rendered;
uint32_t g_rt_gen[512];
std::map<uint32_t, FrTris> g_fr_tris;

namespace {

uint32_t g_gs_writes[512];  // the GS's own draws and transfers per frame buffer (GsWrites)

constexpr size_t kMaxPrims = 32768;
constexpr uint64_t kMaxTexels = 0x1800000;
constexpr size_t kMaxRecords = 16;  // frame buffers holding records at once
using ps2host::gs::kMemorySize;
using ps2host::gs::kPageSize;
constexpr uint64_t kNoCld = ~(7ull << 61);

std::map<uint32_t, uint32_t> g_rt_read;  // render target page -> last frame a draw read it

struct CopyDst {
  uint32_t dbp, blocks, frame;
};
std::vector<CopyDst> g_copy_dst;

// Decoded textures shared by the records, by (TEX0 without CLD, TEXA, content hash).
std::map<std::tuple<uint64_t, uint64_t, uint64_t>, std::shared_ptr<Tex>> g_cache;

int g_frame_read_box = -1;  // debug.fx_frame_read_box; -1 not read yet
bool g_full_logged = false;

bool FrameReadBox() {
  if (g_frame_read_box < 0) {
    const char* t = qvncfg::CStr("debug.fx_frame_read_box");
    g_frame_read_box = t ? std::strtol(t, nullptr, 10) != 0 : 1;
  }
  return g_frame_read_box != 0;
}

uint32_t TexW(uint64_t tex0) { return 1u << std::min<uint32_t>((tex0 >> 26) & 15, 10); }

// Newest upload generation among the pages a texture's texels may lie in (its palette is
// not counted: the texture object keeps the palette the draw loaded).
uint32_t TexelGen(uint64_t tex0) {
  uint32_t first = 0, count = 0, g = 0;
  qvnnative::TexturePages(tex0, &first, &count);
  for (uint32_t i = 0; i < count; ++i) g = std::max(g, qvnnative::PageGen((first + i) % 512));
  return g;
}
uint32_t TexH(uint64_t tex0) { return 1u << std::min<uint32_t>((tex0 >> 30) & 15, 10); }

bool Has(const std::vector<uint32_t>& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// A texture of mode tpsm at the frame's base and width reads the frame's pixels as they are
// (the replay's picture stands in for it): a 32- or 24-bit frame read in 32 or 24 bits, a
// 16-bit frame in its own mode.
bool ReadsAsFrame(uint32_t tpsm, uint32_t fpsm) {
  if (fpsm <= 1) return tpsm <= 1;
  return (fpsm == 0x02 || fpsm == 0x0A) && tpsm == fpsm;
}

// Pages whose frame-sized block range [R * 32, + 0xE00) may overlap blocks [t0, t1).
void PageSpan(uint32_t t0, uint32_t t1, uint32_t* lo, uint32_t* hi) {
  *lo = t0 > kFrameBlocks ? (t0 - kFrameBlocks) / 32 : 0;
  *hi = std::min<uint32_t>(512, (t1 + 31) / 32);
}

// ALPHA leaves the destination as it was: D = Cd and either A = B, or C = FIX with FIX 0.
bool AlphaKeeps(uint64_t alpha) {
  const uint32_t a = alpha & 3, b = (alpha >> 2) & 3, c = (alpha >> 4) & 3, d = (alpha >> 6) & 3;
  const uint32_t fix = (alpha >> 32) & 0xFF;
  return d == 1 && (a == b || (c == 2 && fix == 0));
}

// Snapshots dropped keep their memory here for the next one, the pages copied into them
// cleared again: a fresh 4 MiB copy would cost a page fault every 4 KiB each time.
std::vector<SnapVram> g_spare;

void Spare(SnapVram&& sv) {
  if (g_spare.size() >= kMaxRecords) return;
  auto clear = [&](std::vector<uint8_t>& v) {
    if (v.size() != kMemorySize) return;
    for (uint32_t p = 0; p < 512; ++p)
      if (sv.pages[p]) std::memset(v.data() + size_t{p} * kPageSize, 0, kPageSize);
  };
  clear(sv.gs);
  // The owner thread may still hold a copy queued into it.
  if (sv.own.use_count() == 1) {
    clear(*sv.own);
  } else {
    sv.own = std::make_shared<std::vector<uint8_t>>();
  }
  sv.pages.reset();
  g_spare.push_back(std::move(sv));
}

void DropSnap(uint32_t fbp) {
  auto it = g_snap.find(fbp);
  if (it == g_snap.end()) return;
  Spare(std::move(it->second));
  g_snap.erase(it);
}

// Makes room for one more frame buffer's records: the oldest frame's are dropped, never the
// current frame's. False when every held record belongs to the current frame.
bool MakeRoom() {
  if (g_post.size() < kMaxRecords) return true;
  uint32_t victim = 0, age = 0;
  bool found = false;
  for (const auto& [fbp, rec] : g_post) {
    if (rec.frame == g_frame) continue;
    const uint32_t a = g_frame - rec.frame;
    if (!found || a > age) victim = fbp, age = a, found = true;
  }
  if (!found) return false;
  DropSnap(victim);
  DropOverlay(victim);
  g_post.erase(victim);
  return true;
}

// The snapshot of fbp, created when missing; snapshots of frame buffers without a post
// record are dropped first.
SnapVram& SnapOf(uint32_t fbp) {
  auto it = g_snap.find(fbp);
  if (it != g_snap.end()) return it->second;
  for (auto s = g_snap.begin(); s != g_snap.end();) {
    if (g_post.count(s->first)) {
      ++s;
      continue;
    }
    Spare(std::move(s->second));
    s = g_snap.erase(s);
  }
  if (g_spare.empty()) return g_snap[fbp];
  SnapVram& sv = g_snap.emplace(fbp, std::move(g_spare.back())).first->second;
  g_spare.pop_back();
  return sv;
}

// Marks pages [first, first + count) (modulo 512) of a snapshot as copied into.
void MarkCopied(SnapVram& sv, uint32_t first, uint32_t count) {
  for (uint32_t i = 0; i < std::min<uint32_t>(count, 512); ++i) sv.pages.set((first + i) & 511);
}

std::shared_ptr<Tex> Cached(PostFrame& rec, uint64_t tex0, uint64_t texa, bool overlay) {
  if (g_cache.size() > 256) g_cache.clear();
  uint64_t hash = qvnnative::TextureHash(tex0);
  if (((tex0 >> 20) & 63) > 0x12) hash ^= qvnnative::ClutHash() * 31;
  const auto key = std::make_tuple(tex0 & kNoCld, texa, hash);
  auto it = g_cache.find(key);
  if (it != g_cache.end()) return it->second;
  rec.texels += uint64_t{TexW(tex0)} * TexH(tex0);
  if (rec.texels > kMaxTexels) {
    MarkBad(rec, "too many texture decodes", overlay);
    return nullptr;
  }
  auto t = std::make_shared<Tex>();
  t->texels = qvnnative::DecodeMirrorTexture(tex0, texa, &t->w, &t->h);
  t->tex0 = tex0;
  t->texa = texa;
  g_cache.emplace(key, t);
  return t;
}

}  // namespace

void CopyPages(qvngs::GSInterface& gs, uint32_t first, uint32_t count, std::vector<uint8_t>& dst) {
  uint32_t page = first & 511;
  while (count) {
    const uint32_t run = std::min(count, 512 - page);
    const void* src = gs.map_vram_read(size_t{page} * kPageSize, size_t{run} * kPageSize);
    if (src) std::memcpy(dst.data() + size_t{page} * kPageSize, src, size_t{run} * kPageSize);
    count -= run;
    page = (page + run) & 511;
  }
}

void Fresh(PostFrame& r) {
  // The primitive arrays keep their memory: a frame's record is refilled every frame.
  std::vector<GpuPrim> prims = std::move(r.prims);
  std::vector<std::shared_ptr<Tex>> texs = std::move(r.texs);
  prims.clear();
  texs.clear();
  r = PostFrame();
  r.prims = std::move(prims);
  r.texs = std::move(texs);
}

void MarkBad(PostFrame& rec, const char* reason, bool overlay) {
  if (rec.bad) return;
  rec.bad = true;
  rec.reason = reason;
  if (!overlay) ++g_count.bad;
}

void TexBlocks(uint64_t tex0, uint32_t* first, uint32_t* end) {
  *first = static_cast<uint32_t>(tex0) & 0x3FFF;
  *end = *first + std::max<uint32_t>(static_cast<uint32_t>(uint64_t{TexW(tex0)} * TexH(tex0) * 4 / 256), 1);
}

float PixelX(const Vtx& v) {
  const int32_t ofx = static_cast<int32_t>(CReg(kXYOFFSET_1) & 0xFFFF);
  return static_cast<float>(static_cast<int32_t>(v.x) - ofx) / 16.0f;
}
float PixelY(const Vtx& v) {
  const int32_t ofy = static_cast<int32_t>((CReg(kXYOFFSET_1) >> 32) & 0xFFFF);
  return static_cast<float>(static_cast<int32_t>(v.y) - ofy) / 16.0f;
}

void AddFrameReadTris(uint32_t fbp, const Vtx* vtx, uint32_t n, uint32_t prim) {
  auto fr = g_fr_tris.find(fbp);
  if (fr == g_fr_tris.end()) {
    // Triangles older than the owner plane looks back are of no use.
    for (auto o = g_fr_tris.begin(); o != g_fr_tris.end();)
      o = g_frame - o->second.frame > 4 ? g_fr_tris.erase(o) : std::next(o);
    fr = g_fr_tris.emplace(fbp, FrTris()).first;
  }
  FrTris& ft = fr->second;
  if (ft.frame != g_frame) {
    ft.frame = g_frame;
    ft.tris.clear();
  }
  if (ft.tris.size() / 6 > 16383) return;
  if (prim == 6 && n >= 2) {
    const float x0 = PixelX(vtx[0]), y0 = PixelY(vtx[0]), x1 = PixelX(vtx[1]), y1 = PixelY(vtx[1]);
    ft.tris.insert(ft.tris.end(), {x0, y0, x1, y0, x0, y1, x1, y0, x1, y1, x0, y1});
  } else if (prim != 6 && n >= 3) {
    for (uint32_t i = 0; i < 3; ++i) ft.tris.insert(ft.tris.end(), {PixelX(vtx[i]), PixelY(vtx[i])});
  }
}

std::shared_ptr<const DepthCut> NativeFbp(uint32_t fbp, uint32_t zbp) {
  fbp &= 0x1FF;
  std::shared_ptr<const DepthCut> cut = CutFor(fbp, zbp & 0x1FF);
  auto it = g_post.find(fbp);
  if (it == g_post.end()) {
    if (!MakeRoom()) {
      if (!g_full_logged) {
        g_full_logged = true;
        Log("frame %u: more than %zu frame buffers drawn natively; frame buffer %#x gets no post record", g_frame,
            kMaxRecords, fbp);
      }
      return cut;
    }
    it = g_post.emplace(fbp, PostFrame()).first;
  }
  PostFrame& r = it->second;
  if (r.frame == g_frame && r.active) {
    // Another native batch into the frame after its phase began: the phase is void.
    uint32_t zpages[4], nz = r.nz;
    std::memcpy(zpages, r.zpages, sizeof zpages);
    Fresh(r);
    std::memcpy(r.zpages, zpages, sizeof zpages);
    r.nz = nz;
    r.frame = g_frame;
    ++g_count.cancelled;
  } else if (r.frame != g_frame) {
    Fresh(r);
    r.frame = g_frame;
  }
  bool held = false;
  for (uint32_t i = 0; i < r.nz; ++i) held |= r.zpages[i] == zbp;
  if (!held && r.nz < 4) r.zpages[r.nz++] = zbp;
  return cut;
}

void Draw(uint32_t path, const Vtx* vtx, uint32_t n, uint32_t prim) {
  ++g_count.draws;
  if (Traced()) TraceDraw(path, vtx, n, false);
  if (g_in_native) return;
  const uint64_t frame = CReg(kFRAME_1), zbuf = CReg(kZBUF_1), tex0 = CReg(kTEX0_1), prim_reg = g.regs[kPRIM];
  const uint32_t fbp = static_cast<uint32_t>(frame) & 0x1FF;
  auto it = g_post.find(fbp);
  PostFrame* rec = it == g_post.end() ? nullptr : &it->second;
  if (rec) NoteDepth(fbp, *rec, vtx, n);
  if (rec && rec->active) {
    Record(*rec, fbp, vtx, n, prim, false);
    return;
  }
  const bool tme = (prim_reg >> 4) & 1;
  const bool writes = (frame >> 32) != 0xFFFFFFFFu || !((zbuf >> 32) & 1);
  if (writes) {
    g_rendered.set(fbp);
    g_rt_gen[fbp] = qvnnative::MirrorGen();
    ++g_gs_writes[fbp];
    for (auto& [f, r] : g_post)
      if (r.active && f != fbp && !Has(r.drawn, fbp)) r.drawn.push_back(fbp);
    if (tme && ((CReg(kTEST_1) >> 14) & 1) && (tex0 & 0x3FFF) != fbp * 32 && FrameReadBox()) {
      uint32_t t0, t1;
      TexBlocks(tex0, &t0, &t1);
      for (const CopyDst& c : g_copy_dst) {
        if (c.frame != g_frame || !Overlap(c.dbp, c.dbp + c.blocks, t0, t1)) continue;
        AddFrameReadTris(fbp, vtx, n, prim);
        break;
      }
    }
  }
  if (!rec || rec->frame != g_frame || !StartsPhase(vtx, n, prim)) return;

  PostFrame& r = *rec;
  r.bad = false;
  r.active = true;
  r.complete = false;
  r.reason.clear();
  r.texs.clear();
  r.textures.clear();
  r.prims.clear();
  r.drawn.clear();
  const uint32_t fbw = (frame >> 16) & 63;
  r.fbw = fbw <= 1 ? 1 : fbw;
  r.psm = (frame >> 24) & 63;
  r.zbp = static_cast<uint32_t>(zbuf) & 0x1FF;
  r.zpsm = (zbuf >> 24) & 15;
  r.mirror_gen = qvnnative::MirrorGen();
  ++g_count.post_frames;
  g_snap_req = true;
  char trigger[256];
  std::snprintf(trigger, sizeof trigger, "path %u prim %#x TEX0 %#llx ALPHA %#llx TEST %#llx FRAME %#llx", path,
                static_cast<unsigned>(prim_reg & 0x7FF), static_cast<unsigned long long>(tex0),
                static_cast<unsigned long long>(CReg(kALPHA_1)), static_cast<unsigned long long>(CReg(kTEST_1)),
                static_cast<unsigned long long>(frame));
  r.trigger = trigger;
  Record(r, fbp, vtx, n, prim, false);
}

bool StartsPhase(const Vtx* vtx, uint32_t n, uint32_t prim) {
  const uint64_t frame = CReg(kFRAME_1), zbuf = CReg(kZBUF_1), tex0 = CReg(kTEX0_1), prim_reg = g.regs[kPRIM];
  const uint32_t fbp = static_cast<uint32_t>(frame) & 0x1FF;
  const bool tme = (prim_reg >> 4) & 1;
  const bool writes = (frame >> 32) != 0xFFFFFFFFu || !((zbuf >> 32) & 1);
  float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
  for (uint32_t i = 0; i < n; ++i) {
    const float x = PixelX(vtx[i]), y = PixelY(vtx[i]);
    x0 = std::min(x0, x), x1 = std::max(x1, x);
    y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  x0 = std::clamp(x0, 0.0f, 512.0f), x1 = std::clamp(x1, 0.0f, 512.0f);
  y0 = std::clamp(y0, 0.0f, 448.0f), y1 = std::clamp(y1, 0.0f, 448.0f);
  const double area = double{std::max(0.0f, x1 - x0)} * double{std::max(0.0f, y1 - y0)};

  if (tme && area >= 114688.0) {
    uint32_t t0, t1;
    TexBlocks(tex0, &t0, &t1);
    const uint32_t zbp = static_cast<uint32_t>(zbuf) & 0x1FF;
    if (Overlap(t0, t1, fbp * 32, fbp * 32 + kFrameBlocks) || Overlap(t0, t1, zbp * 32, zbp * 32 + kFrameBlocks))
      return true;
  }
  return writes && prim == 6 && ((prim_reg >> 6) & 1) && !AlphaKeeps(CReg(kALPHA_1)) && area >= 0.9 * 512 * 448;
}

void Record(PostFrame& rec, uint32_t fbp, const Vtx* vtx, uint32_t n, uint32_t prim, bool deferred) {
  if (rec.bad) return;
  if (rec.prims.size() >= kMaxPrims) {
    MarkBad(rec, "more than 32768 post draws", deferred);
    return;
  }
  uint32_t kind;
  if (prim == 6 && n >= 2) {
    kind = 6;
  } else if (prim >= 3 && prim <= 5 && n >= 3) {
    kind = 3;
  } else if (prim == 0 && n >= 1) {
    // Half a pixel around the point.
    Vtx s[2] = {vtx[0], vtx[0]};
    s[0].x -= 8, s[0].y -= 8;
    s[1].x += 8, s[1].y += 8;
    Record(rec, fbp, s, 2, 6, deferred);
    return;
  } else if ((prim == 1 || prim == 2) && n >= 2) {
    // A quad one pixel wide across the line's thin direction.
    const int32_t dx = static_cast<int32_t>(vtx[0].x) - static_cast<int32_t>(vtx[1].x);
    const int32_t dy = static_cast<int32_t>(vtx[0].y) - static_cast<int32_t>(vtx[1].y);
    const bool widen_x = std::abs(dx) < std::abs(dy);
    Vtx m[2], p[2];
    for (int e = 0; e < 2; ++e) {
      m[e] = p[e] = vtx[e];
      if (widen_x) {
        m[e].x -= 8, p[e].x += 8;
      } else {
        m[e].y -= 8, p[e].y += 8;
      }
    }
    const Vtx a[3] = {m[0], p[0], m[1]}, b[3] = {m[1], p[0], p[1]};
    Record(rec, fbp, a, 3, 3, deferred);
    Record(rec, fbp, b, 3, 3, deferred);
    return;
  } else {
    MarkBad(rec, "point/line primitive", deferred);
    return;
  }

  std::shared_ptr<Tex> obj;
  uint32_t source = 0;
  const uint64_t prim_reg = g.regs[kPRIM], tex0 = CReg(kTEX0_1);
  if ((prim_reg >> 4) & 1) {
    const uint32_t tbp = static_cast<uint32_t>(tex0) & 0x3FFF, tbw = (tex0 >> 14) & 63, tpsm = (tex0 >> 20) & 63;
    if (tbp == fbp * 32 && tbw == rec.fbw && ReadsAsFrame(tpsm, rec.psm)) {
      source = 2;  // the replay reads the frame image itself
    } else {
      uint32_t t0, t1;
      TexBlocks(tex0, &t0, &t1);
      if (Overlap(t0, t1, rec.zbp * 32, rec.zbp * 32 + kFrameBlocks)) {
        MarkBad(rec, "Z buffer read as a texture", deferred);
        return;
      }
      for (uint32_t d : rec.drawn) {
        if (Overlap(t0, t1, d * 32, d * 32 + kFrameBlocks)) {
          MarkBad(rec, "texture rendered by the GS after the effect started", deferred);
          return;
        }
      }
      bool from_rt = false;
      if (!deferred) {
        uint32_t lo, hi;
        PageSpan(t0, t1, &lo, &hi);
        for (uint32_t R = lo; R < hi; ++R) {
          if (!g_rendered[R] || !Overlap(t0, t1, R * 32, R * 32 + kFrameBlocks)) continue;
          auto rd = g_rt_read.find(R);
          if (rd == g_rt_read.end()) {
            g_rt_read.emplace(R, g_frame);
            MarkBad(rec, "render target read first time (snapshotted from now on)", deferred);
            return;
          }
          rd->second = g_frame;
          from_rt = true;
        }
      }
      const uint64_t texa = g.regs[kTEXA];
      // A render target not uploaded into since the phase began is the snapshot's; a
      // palette loaded since then is the draw's own (kept in the texture object).
      if (from_rt && TexelGen(tex0) <= rec.mirror_gen) {
        std::shared_ptr<Tex>& slot = rec.textures[{tex0 & kNoCld, texa}];
        const uint32_t tpsm = (tex0 >> 20) & 63;
        const bool paletted = tpsm == 0x13 || tpsm == 0x14 || tpsm == 0x1B || tpsm == 0x24 || tpsm == 0x2C;
        const uint16_t* clut = qvnnative::CurrentClut().entries;
        // A palette loaded anew since the slot's draw makes another texture.
        if (slot && paletted && (slot->clut.size() != 512 || !std::equal(slot->clut.begin(), slot->clut.end(), clut)))
          slot = nullptr;
        if (!slot) {
          // Decoded later by the replay, but from the same budget as every other decode.
          rec.texels += uint64_t{TexW(tex0)} * TexH(tex0);
          if (rec.texels > kMaxTexels) {
            rec.textures.erase({tex0 & kNoCld, texa});
            MarkBad(rec, "too many texture decodes", deferred);
            return;
          }
          slot = std::make_shared<Tex>();
          slot->w = TexW(tex0);
          slot->h = TexH(tex0);
          slot->tex0 = tex0;
          slot->texa = texa;
          slot->from_snapshot = true;
          if (paletted) slot->clut.assign(clut, clut + 512);
        }
        obj = slot;
      } else {
        obj = Cached(rec, tex0, texa, deferred);
        if (!obj) return;
      }
      source = 1;
    }
  }
  // Filled in place (the array's element starts zeroed).
  GpuPrim& gp = rec.prims.emplace_back();
  rec.texs.push_back(std::move(obj));
  gp.source = source;
  const uint64_t zbuf = CReg(kZBUF_1), sc = CReg(kSCISSOR_1), xyo = CReg(kXYOFFSET_1);
  const int32_t ofx = static_cast<int32_t>(xyo & 0xFFFF), ofy = static_cast<int32_t>((xyo >> 32) & 0xFFFF);
  const bool fst = (prim_reg >> 8) & 1;
  const uint32_t nv = kind == 6 ? 2 : 3;
  for (uint32_t i = 0; i < nv; ++i) {
    const Vtx& v = vtx[i];
    gp.v[i].x = static_cast<float>(static_cast<int32_t>(v.x) - ofx) / 16.0f;
    gp.v[i].y = static_cast<float>(static_cast<int32_t>(v.y) - ofy) / 16.0f;
    gp.v[i].s = fst ? static_cast<float>(v.u) / 16.0f : v.s;
    gp.v[i].t = fst ? static_cast<float>(v.v) / 16.0f : v.t;
    for (int c = 0; c < 4; ++c) gp.rgba[i][c] = static_cast<float>((v.rgba >> (8 * c)) & 0xFF);
    gp.q[i] = v.q;
    gp.fog[i] = static_cast<float>(v.fog & 0xFF);
    gp.z[i] = v.z;
  }
  gp.fogcol = static_cast<uint32_t>(g.regs[kFOGCOL]) & 0xFFFFFF;
  gp.kind = kind;
  gp.prim = static_cast<uint32_t>(prim_reg) & 0x7FF;
  gp.tex0 = tex0;
  gp.clamp = CReg(kCLAMP_1);
  gp.tex1 = static_cast<uint32_t>(CReg(kTEX1_1));
  const uint64_t alpha = CReg(kALPHA_1);
  std::memcpy(gp.alpha, &alpha, 8);
  gp.test = static_cast<uint32_t>(CReg(kTEST_1));
  gp.fbmsk = static_cast<uint32_t>(CReg(kFRAME_1) >> 32);
  gp.zmsk = (zbuf >> 32) & 1;
  gp.flags = static_cast<uint32_t>((CReg(kFBA_1) & 1) | (g.regs[kPABE] & 1) << 1 | (g.regs[kCOLCLAMP] & 1) << 2);
  // A 16-bit frame keeps 5 bits of colour and 1 of alpha, dithered by DIMX when DTHE is set;
  // a 24-bit frame keeps no alpha (it reads as 0x80).
  const uint32_t fpsm = static_cast<uint32_t>(CReg(kFRAME_1) >> 24) & 63;
  if (fpsm == 0x02 || fpsm == 0x0A) {
    gp.flags |= 8;
    if (g.regs[kDTHE] & 1) {
      gp.flags |= 16;
      gp.dimx_lo = static_cast<uint32_t>(g.regs[kDIMX]);
      gp.dimx_hi = static_cast<uint32_t>(g.regs[kDIMX] >> 32);
    }
  } else if (fpsm == 0x01) {
    gp.flags |= 32;
  }
  // SCANMSK 2 and 3 leave the even or the odd rows alone.
  const uint32_t scan = static_cast<uint32_t>(g.regs[kSCANMSK]) & 3;
  if (scan >= 2) gp.flags |= scan << 6;
  // A frame read in 24 or 16 bits takes its alpha from TEXA.
  if (source == 2 && ((tex0 >> 20) & 63) != 0) {
    const uint64_t texa = g.regs[kTEXA];
    gp.texa = static_cast<uint32_t>(texa & 0x80FF) | static_cast<uint32_t>((texa >> 32) & 0xFF) << 16;
  }
  gp.zpsm = (zbuf >> 24) & 15;
  gp.scissor[0] = sc & 0x7FF;
  gp.scissor[1] = (sc >> 32) & 0x7FF;
  gp.scissor[2] = (sc >> 16) & 0x7FF;
  gp.scissor[3] = (sc >> 48) & 0x7FF;
  gp.tex_w = TexW(tex0);
  gp.tex_h = TexH(tex0);
  gp.frame_w = 512;
  gp.frame_h = 448;

}

void Snapshot(qvngs::GSInterface& gs) {
  for (auto& [fbp, rec] : g_post) {
    if (!rec.active || rec.snapshotted) continue;
    rec.snapshotted = true;
    SnapVram& sv = SnapOf(fbp);
    gs.flush();
    const uint32_t n = std::min<uint32_t>(rec.fbw * 16, 512);
    sv.gs.resize(kMemorySize);
    auto copy = [&](uint32_t first) {
      CopyPages(gs, first, n, sv.gs);
      MarkCopied(sv, first, n);
    };
    copy(fbp);
    copy(rec.zbp);
    for (uint32_t i = 0; i < rec.nz; ++i)
      if (rec.zpages[i] != rec.zbp) copy(rec.zpages[i]);
    for (auto it = g_rt_read.begin(); it != g_rt_read.end();) {
      if (g_frame - it->second < 121) {
        copy(it->first);
        ++it;
      } else {
        it = g_rt_read.erase(it);
      }
    }
    OwnSnapshot(n, fbp, sv.own);  // pages [fbp, fbp + n), marked above
    // And its depth buffers, from which the overlay colours take their depths.
    OwnSnapshot(n, rec.zbp, sv.own);
    for (uint32_t i = 0; i < rec.nz; ++i)
      if (rec.zpages[i] != rec.zbp) OwnSnapshot(n, rec.zpages[i], sv.own);
  }
}

void CopyBack(qvngs::GSInterface& gs) {
  gs.flush();  // the copy reads what the transfer wrote
  const uint8_t* src = nullptr;
  for (auto& [fbp, rec] : g_post) {
    if (!rec.active || !rec.snapshotted) continue;
    auto sv = g_snap.find(fbp);
    if (sv == g_snap.end() || sv->second.gs.size() != kMemorySize) continue;
    if (!src) src = static_cast<const uint8_t*>(gs.map_vram_read(g_copy_off, g_copy_len));
    if (!src) return;
    std::memcpy(sv->second.gs.data() + g_copy_off, src, g_copy_len);
    if (g_copy_len) MarkCopied(sv->second, g_copy_off / kPageSize, (g_copy_off % kPageSize + g_copy_len - 1) / kPageSize + 1);
  }
}

void TrxdirStep(uint32_t, uint64_t trxdir) {
  const uint32_t dir = trxdir & 3;
  const uint64_t bb = g.regs[kBITBLTBUF];
  const uint32_t dbp = (bb >> 32) & 0x3FFF, dbw = (bb >> 48) & 63, dpsm = (bb >> 56) & 63;
  if (dir == 0 || dir == 2) {  // 1 reads the frame, 3 moves nothing
    ++g_gs_writes[(dbp / 32) & 511];
    for (auto& [fbp, rec] : g_post)
      if (rec.active && !rec.bad && fbp * 32 <= dbp && dbp < fbp * 32 + kFrameBlocks)
        MarkBad(rec, "transfer into the frame");
  }
  if (dir != 2) return;
  const uint64_t pos = g.regs[kTRXPOS], reg = g.regs[kTRXREG];
  const uint64_t w = dbw <= 1 ? 1 : dbw;
  const uint64_t rows = ((reg >> 32) & 0xFFF) + ((pos >> 48) & 0x7FF);
  const uint64_t bytes = w * 64 * rows * (dpsm == 0x02 || dpsm == 0x0A ? 2 : 4);
  const uint32_t page = dbp / 32;
  g_rendered.set(page);
  g_rt_gen[page] = qvnnative::MirrorGen();
  if (!g_copy_dst.empty() && g_copy_dst.front().frame != g_frame) g_copy_dst.clear();
  if (g_copy_dst.size() < 64)
    g_copy_dst.push_back({dbp, static_cast<uint32_t>(std::max<uint64_t>(bytes / 256, 1)), g_frame});
  g_copy_off = dbp * 256;
  const uint64_t len = (bytes + kPageSize - 1) / kPageSize * kPageSize + kPageSize;
  g_copy_len = static_cast<uint32_t>(std::min<uint64_t>(len, kMemorySize - g_copy_off));
  for (const auto& [fbp, rec] : g_post)
    if (rec.active && rec.snapshotted) g_copy_req = true;
}

const uint8_t* PreVram(uint32_t fbp) {
  auto it = g_post.find(fbp);
  if (it == g_post.end() || !it->second.complete || !it->second.snapshotted || it->second.bad) return nullptr;
  auto sv = g_snap.find(fbp);
  return sv != g_snap.end() && sv->second.gs.size() == kMemorySize ? sv->second.gs.data() : nullptr;
}

int PostState(uint32_t fbp, const char** reason) {
  auto it = g_post.find(fbp);
  if (it == g_post.end() || !it->second.complete) return 0;
  if (reason) *reason = it->second.reason.c_str();
  return it->second.bad ? 2 : 1;
}

const char* PostTrigger(uint32_t fbp) {
  auto it = g_post.find(fbp);
  return it == g_post.end() ? "" : it->second.trigger.c_str();
}

size_t PostCount(uint32_t fbp) {
  auto it = g_post.find(fbp);
  return it == g_post.end() ? 0 : it->second.prims.size();
}

const PostFrame* PostOf(uint32_t fbp) {
  auto it = g_post.find(fbp);
  return it == g_post.end() ? nullptr : &it->second;
}

uint32_t GsWrites(uint32_t fbp) { return g_gs_writes[fbp & 511]; }

bool GsRenderedTexture(uint64_t tex0) {
  uint32_t t0, t1, lo, hi;
  TexBlocks(tex0, &t0, &t1);
  PageSpan(t0, t1, &lo, &hi);
  for (uint32_t R = lo; R < hi; ++R)
    if (g_rendered[R] && Overlap(t0, t1, R * 32, R * 32 + kFrameBlocks) && qvnnative::PageGen(R) <= g_rt_gen[R])
      return true;
  return false;
}

void RecorderReset() {
  g_post.clear();
  for (auto& [fbp, sv] : g_snap) Spare(std::move(sv));
  g_snap.clear();
  g_rendered.reset();
  std::memset(g_rt_gen, 0, sizeof g_rt_gen);
  std::memset(g_gs_writes, 0, sizeof g_gs_writes);
  g_fr_tris.clear();
  g_rt_read.clear();
  g_copy_dst.clear();
  g_cache.clear();
  g_frame_read_box = -1;
  g_full_logged = false;
}

}  // namespace qvnfx

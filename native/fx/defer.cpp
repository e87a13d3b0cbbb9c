// Overlay deferral: blended draws (and, with the soft-edge pass, alpha-only triangles) that
// the game puts over a native batch before the frame's post phase would take the batch's
// pixels in the ownership GS. They are recorded into the frame buffer's overlay record for
// the replay, and the parser turns their kick into a non-drawing one in the ownership
// stream; the main GS still draws them. A draw that looks like an overlay but cannot be
// deferred is refused, and its box goes to the frame's veto list.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "cfg/cfg.h"
#include "gsmem/mirror.h"
#include "native/fx/internal.h"

namespace qvnfx {

std::map<uint32_t, PostFrame> g_ov;
std::map<uint32_t, std::vector<OvBox>> g_ov_box;
std::map<uint32_t, VetoList> g_ov_veto;
std::map<uint32_t, Drawn> g_ov_drawn;

namespace {

constexpr size_t kMaxBoxes = 4096;

int g_on = -1;  // debug.fx_defer; -1 not read yet
bool g_edge = true;
bool g_edge_read = false;
uint32_t g_edge_version = 0;

bool DeferOn() {
  if (g_on < 0) {
    const char* t = qvncfg::CStr("debug.fx_defer");
    g_on = t ? std::strtol(t, nullptr, 10) != 0 : 1;
  }
  return g_on != 0;
}

OvBox BoxOf(const Vtx* vtx, uint32_t n) {
  OvBox b{1e30f, 1e30f, -1e30f, -1e30f};
  for (uint32_t i = 0; i < n; ++i) {
    const float x = PixelX(vtx[i]), y = PixelY(vtx[i]);
    b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x);
    b.y0 = std::min(b.y0, y), b.y1 = std::max(b.y1, y);
  }
  return b;
}

// Adds a box, merged into the last one when it lies within 2 pixels of it or the list is full.
void AddBox(std::vector<OvBox>& list, const OvBox& b) {
  if (!list.empty()) {
    OvBox& l = list.back();
    const bool near = b.x0 <= l.x1 + 2 && l.x0 <= b.x1 + 2 && b.y0 <= l.y1 + 2 && l.y0 <= b.y1 + 2;
    if (near || list.size() >= kMaxBoxes) {
      l = OvBox{std::min(l.x0, b.x0), std::min(l.y0, b.y0), std::max(l.x1, b.x1), std::max(l.y1, b.y1)};
      return;
    }
  }
  list.push_back(b);
}

// Drops what frame buffers without a post record still hold here (their records can never
// be current again until a native batch opens a new post record).
template <class M>
void DropOrphans(M& map) {
  for (auto it = map.begin(); it != map.end();) it = g_post.count(it->first) ? std::next(it) : map.erase(it);
}

void Veto(uint32_t fbp, const Vtx* vtx, uint32_t n) {
  auto it = g_ov_veto.find(fbp);
  if (it == g_ov_veto.end()) {
    DropOrphans(g_ov_veto);
    it = g_ov_veto.emplace(fbp, VetoList()).first;
  }
  VetoList& v = it->second;
  if (v.frame != g_frame) {
    v.frame = g_frame;
    v.boxes.clear();
  }
  AddBox(v.boxes, BoxOf(vtx, n));
}

// The texture may hold pixels the GS drew (the frame itself, or a render target drawn after
// its last upload), or is the depth buffer.
bool UnsafeTexture(uint32_t fbp, uint32_t prim, uint64_t frame) {
  const uint64_t tex0 = CReg(kTEX0_1);
  uint32_t t0, t1;
  TexBlocks(tex0, &t0, &t1);
  const uint32_t fbw = (frame >> 16) & 63;
  const bool is_frame = (tex0 & 0x3FFF) == fbp * 32 && ((tex0 >> 20) & 63) <= 1 &&
                        ((tex0 >> 14) & 63) == (fbw <= 1 ? 1 : fbw);
  if (!(EdgeFx() && prim != 6 && is_frame)) {
    const uint32_t lo = t0 > kFrameBlocks ? (t0 - kFrameBlocks) / 32 : 0, hi = std::min<uint32_t>(512, (t1 + 31) / 32);
    for (uint32_t R = lo; R < hi; ++R) {
      if (!g_rendered[R] || !Overlap(t0, t1, R * 32, R * 32 + kFrameBlocks)) continue;
      if (R == fbp || g_rt_gen[R] >= qvnnative::PageGen(R)) return true;
    }
  }
  const uint32_t zbp = static_cast<uint32_t>(CReg(kZBUF_1)) & 0x1FF;
  return Overlap(t0, t1, zbp * 32, zbp * 32 + kFrameBlocks);
}

// The frame buffer's overlay record holds deferred draws of this frame, and its post phase
// has not started: a draw now comes after them in the stream.
bool AfterOverlay(uint32_t fbp) {
  auto post = g_post.find(fbp);
  if (post == g_post.end() || post->second.frame != g_frame || post->second.active) return false;
  auto ov = g_ov.find(fbp);
  return ov != g_ov.end() && ov->second.frame == g_frame && !ov->second.prims.empty();
}

}  // namespace

void NoteDraw(const Vtx* vtx, uint32_t n, uint32_t prim) {
  if (g_in_native) return;
  const uint64_t frame = CReg(kFRAME_1);
  const uint32_t fbp = static_cast<uint32_t>(frame) & 0x1FF;
  if ((frame >> 32) == 0xFFFFFFFFu) return;  // no colour written
  auto post = g_post.find(fbp);
  if (post == g_post.end() || post->second.frame != g_frame) return;  // no native batch this frame
  auto it = g_ov_drawn.find(fbp);
  if (it == g_ov_drawn.end()) {
    DropOrphans(g_ov_drawn);
    it = g_ov_drawn.emplace(fbp, Drawn()).first;
  }
  Drawn& d = it->second;
  if (d.frame != g_frame) {
    d.frame = g_frame;
    d.later.clear();
    d.reads.clear();
    d.phase.clear();
  }
  const OvBox box = BoxOf(vtx, n);
  if (post->second.active) {
    AddBox(d.phase, box);
    return;
  }
  if (StartsPhase(vtx, n, prim)) {
    // The phase's snapshot will hold what a cancelled phase drew before it.
    for (const OvBox& b : d.phase) AddBox(d.reads, b);
    d.phase.assign(1, box);
    return;
  }
  if (ReadsFrame(fbp, prim)) {
    NoteFrameCopy(fbp, vtx, n, prim);
    AddBox(d.reads, box);
  }
  if (AfterOverlay(fbp)) AddBox(d.later, box);
}

uint32_t NativeMarker(uint32_t fbp) { return OwnOn() && AfterOverlay(fbp) ? kLateMarkerFog : kMarkerFog; }

bool EdgeFx() {
  if (!g_edge_read || qvncfg::Version() != g_edge_version) {
    g_edge_read = true;
    g_edge_version = qvncfg::Version();
    const std::string v = qvncfg::Get("renderer.native_edge_fx");
    g_edge = v.empty() || v[0] != '0';
  }
  return g_edge;
}

bool Defer(const Vtx* vtx, uint32_t n, uint32_t prim) {
  if (g_in_native || !OwnOn() || !DeferOn()) return false;
  const uint64_t frame = CReg(kFRAME_1), prim_reg = g.regs[kPRIM];
  const uint32_t fbmsk = static_cast<uint32_t>(frame >> 32);
  const bool rgb_masked = (fbmsk & 0xFFFFFF) == 0xFFFFFF;
  const bool blended = ((prim_reg >> 6) & 1) && !rgb_masked;
  const bool edge = !blended && rgb_masked && fbmsk != 0xFFFFFFFFu && prim >= 3 && prim <= 5 && EdgeFx();
  if (!blended && !edge) return false;
  const uint32_t fbp = static_cast<uint32_t>(frame) & 0x1FF;
  auto post = g_post.find(fbp);
  if (post == g_post.end() || post->second.frame != g_frame || post->second.active) return false;

  // A refused draw is vetoed, unless it starts the frame's post phase: both snapshots
  // predate it, and the replay draws it over them.
  auto veto = [&] {
    if (!StartsPhase(vtx, n, prim)) Veto(fbp, vtx, n);
    return false;
  };
  if ((fbmsk & 0xFFFFFF) != 0 && !rgb_masked) return veto();
  if ((CReg(kTEST_1) >> 14) & 1) return veto();  // destination alpha test: its result depends on the 1x frame
  int refuse = -1;
  if (!g_kick_rw) {
    refuse = 0;
  } else if (prim < 3 || prim > 6) {
    refuse = 1;
  } else if (((prim_reg >> 4) & 1) && UnsafeTexture(fbp, prim, frame)) {
    refuse = 2;
  }
  if (refuse >= 0) {
    if (StartsPhase(vtx, n, prim)) return false;
    ++g_count.refused[refuse];
    Veto(fbp, vtx, n);
    return false;
  }

  auto it = g_ov.find(fbp);
  if (it == g_ov.end()) {
    DropOrphans(g_ov);
    DropOrphans(g_ov_box);
    it = g_ov.emplace(fbp, PostFrame()).first;
  }
  PostFrame& ov = it->second;
  if (ov.frame != g_frame) {
    Fresh(ov);
    ov.frame = g_frame;
    g_ov_box[fbp].clear();
  }
  const uint32_t fbw = (frame >> 16) & 63;
  const uint64_t zbuf = CReg(kZBUF_1);
  ov.fbw = fbw <= 1 ? 1 : fbw;
  ov.psm = (frame >> 24) & 63;
  ov.zbp = static_cast<uint32_t>(zbuf) & 0x1FF;
  ov.zpsm = (zbuf >> 24) & 15;
  ov.mirror_gen = qvnnative::MirrorGen();
  const size_t before = ov.prims.size();
  Record(ov, fbp, vtx, n, prim, true);
  if (!ov.bad && ov.prims.size() > before) {
    AddBox(g_ov_box[fbp], BoxOf(vtx, n));
    ++g_count.deferred;
    return true;
  }
  if (Traced() || g_count.refused[3] <= 4) Log("defer: not recorded (%s)", ov.reason.c_str());
  ++g_count.refused[3];
  ov.bad = false;
  ov.reason.clear();
  ov.prims.resize(before);
  ov.texs.resize(before);
  return veto();
}

const PostFrame* OverlayOf(uint32_t fbp) {
  auto ov = g_ov.find(fbp);
  auto post = g_post.find(fbp);
  if (ov == g_ov.end() || post == g_post.end() || ov->second.prims.empty() || ov->second.frame != post->second.frame)
    return nullptr;
  return &ov->second;
}

bool Overlay(uint32_t fbp) { return OverlayOf(fbp) != nullptr; }

void DropOverlay(uint32_t fbp) {
  g_ov.erase(fbp);
  g_ov_box.erase(fbp);
  g_ov_veto.erase(fbp);
  g_ov_drawn.erase(fbp);
  CutDrop(fbp);
}

void DeferReset() {
  g_ov.clear();
  g_ov_box.clear();
  g_ov_veto.clear();
  g_ov_drawn.clear();
  g_on = -1;
  g_edge_read = false;
}

}  // namespace qvnfx

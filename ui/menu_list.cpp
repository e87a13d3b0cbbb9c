// The menu list's snapshot and the per-frame decisions taken from it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "channel/seqword.h"
#include "ui/menu.h"
#include "ui/overlay_calls.h"
#include "ui/text.h"

namespace qvnui {
namespace {

GpuUiMenu* g_m = nullptr;
std::unique_ptr<GpuUiMenu> g_snap;
std::unique_ptr<GpuUiMenu> g_stage;
bool g_logged = false;
uint32_t g_log_vblank = 0;

// Text bytes the decision reads at most: twice the pool, so every text of a list whose
// texts do not share the pool's bytes is read.
constexpr size_t kShowBudget = 2 * size_t{kMenuPoolSize};

// Copies the list in use (counts read once and clamped) into the staging block.
void CopyLive(const GpuUiMenu& live, GpuUiMenu* stage) {
  const uint32_t count = std::min(qvnshm::Load(live.count, std::memory_order_relaxed), kMenuMaxOps);
  const uint32_t pool = std::min(qvnshm::Load(live.pool_bytes, std::memory_order_relaxed), kMenuPoolSize);
  stage->frame = qvnshm::Load(live.frame, std::memory_order_relaxed);
  stage->count = count;
  stage->pool_bytes = pool;
  qvnshm::SeqCopy(live.ops, stage->ops, size_t(count) * sizeof(GpuUiMenuOp));
  qvnshm::SeqCopy(live.pool, stage->pool, pool);
}

// A list written at frame counts at this vblank: written, and at most 4 vblanks old or
// 2000 ahead.
bool Fresh(uint32_t frame, uint32_t vblank) {
  const int32_t age = static_cast<int32_t>(vblank - frame);
  return frame != 0 && age >= -2000 && age <= 4;
}

void Log(uint32_t vblank) {
  const GpuUiMenu& s = *g_snap;
  std::string ops;
  const uint32_t n = std::min<uint32_t>(s.count, 40);
  for (uint32_t i = 0; i < n && ops.size() < 1024; i++) {
    const GpuUiMenuOp& op = s.ops[i];
    char b[96];
    std::snprintf(b, sizeof b, " %u", op.kind);
    ops += b;
    if (op.kind == MenuText || op.kind == MenuLabel) {
      const std::string_view raw = MenuOpText(s, op);
      ops += '\'';
      ops += Decode(raw.data(), raw.size()).substr(0, 200);
      ops += '\'';
    } else if (op.kind == MenuWindow) {
      std::snprintf(b, sizeof b, "[%d,%d %dx%d a%u]", op.x, op.y, op.w, op.h, op.colour >> 24);
      ops += b;
    }
  }
  const uint32_t fade = qvnshm::Load(g_m->fade, std::memory_order_relaxed);
  const uint32_t fade_frame = qvnshm::Load(g_m->fade_frame, std::memory_order_relaxed);
  char line[1024];
  std::snprintf(line, sizeof line, "[ui] vsync %u: menu list frame %u (age %d), fade %08x at %u, %u ops:%s\n",
                vblank, s.frame, static_cast<int32_t>(vblank - s.frame), fade, fade_frame, s.count, ops.c_str());
  std::fputs(line, stderr);
}

}  // namespace

void MenuInit(void* shm) {
  g_m = shm ? reinterpret_cast<GpuUiMenu*>(static_cast<uint8_t*>(shm) + kMenuListOffset) : nullptr;
  if (!g_snap) g_snap = std::make_unique<GpuUiMenu>();  // value-initialised: zeroed
}

const GpuUiMenu* MenuSnapshot() { return g_snap.get(); }

std::string_view MenuOpText(const GpuUiMenu& m, const GpuUiMenuOp& op) {
  const uint32_t in_use = std::min(m.pool_bytes, kMenuPoolSize);
  const uint32_t start = std::min<uint32_t>(op.word, kMenuPoolSize - 1);
  if (op.a <= 0 || start >= in_use) return {};
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(start) + uint64_t(op.a), in_use));
  return std::string_view(m.pool + start, end - start);
}

bool MenuActive(uint32_t vblank) {
  if (!g_m || !g_snap) return false;
  if (!g_stage) g_stage = std::make_unique<GpuUiMenu>();
  if (qvnshm::SeqReadWith(g_m->seq, 4, [] { CopyLive(*g_m, g_stage.get()); })) {
    const GpuUiMenu& st = *g_stage;
    std::memcpy(g_snap->ops, st.ops, size_t(st.count) * sizeof(GpuUiMenuOp));
    std::memcpy(g_snap->pool, st.pool, st.pool_bytes);
    g_snap->count = st.count;
    g_snap->pool_bytes = st.pool_bytes;
    g_snap->frame = st.frame;
  }
  const GpuUiMenu& s = *g_snap;

  if (qvncfg::GetBool("debug.ui_log") && (!g_logged || vblank - g_log_vblank > 29u)) {
    g_logged = true;
    g_log_vblank = vblank;
    Log(vblank);
  }

  if (!Fresh(s.frame, vblank) || s.count == 0) return false;
  size_t budget = kShowBudget;
  for (uint32_t i = 0; i < s.count; i++) {
    const GpuUiMenuOp& op = s.ops[i];
    switch (op.kind) {
      case MenuText:
      case MenuLabel: {
        // Decoded only as far as the first character. A text past the bound on bytes read
        // counts as showing, so the list errs towards being drawn.
        const std::string_view raw = MenuOpText(s, op);
        if (raw.empty()) break;
        if (raw.size() > budget) return true;
        if (DecodesToText(raw.data(), raw.size())) return true;
        budget -= raw.size();
        break;
      }
      case MenuBar:
      case MenuClip:
      case MenuLine:
      case MenuWindow:
        break;
      default:
        return true;
    }
  }
  return false;
}

bool MenuWantsSettings() {
  if (!g_snap || g_snap->count == 0) return false;
  int large = 0;
  for (uint32_t i = 0; i < g_snap->count; i++) {
    const GpuUiMenuOp& op = g_snap->ops[i];
    if (op.kind == MenuPause) return true;
    if (op.kind == MenuWindow && op.word != 0 && op.w >= 100 && ++large >= 2) return true;
  }
  return false;
}

uint32_t ScreenFade(uint32_t vblank) {
  if (!g_m) return 0;
  const uint32_t frame = qvnshm::Load(g_m->frame, std::memory_order_relaxed);
  const uint32_t fade_frame = qvnshm::Load(g_m->fade_frame, std::memory_order_relaxed);
  const uint32_t fade = qvnshm::Load(g_m->fade, std::memory_order_relaxed);
  // A list the game stopped writing keeps its last frame words: its fade ends as it ages.
  if (!Fresh(frame, vblank)) return 0;
  return static_cast<int32_t>(frame - fade_frame) <= 8 ? fade : 0;
}

void MenuResetForTest() {
  g_m = nullptr;
  if (g_snap) std::memset(static_cast<void*>(g_snap.get()), 0, sizeof(GpuUiMenu));
  g_logged = false;
  g_log_vblank = 0;
}

}  // namespace qvnui

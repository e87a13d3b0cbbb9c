// The menu list's geometry pass. Game values are i32 positions and i16 sizes: every sum
// is taken in 64 bits. Searches that would test every pair of ops go through a coarse grid
// (windows, bracket and cut candidates) or a y-sorted sweep (loose-op groups).
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "ui/layout.h"
#include "ui/menu.h"
#include "ui/menu_internal.h"
#include "ui/panel.h"

namespace qvnui::menu {
namespace {

// Inclusive rectangle in game pixels.
struct Rect {
  int64_t x0, y0, x1, y1;
};

// A coarse uniform grid over the game frame and its surroundings; coordinates outside it
// fall into the border cells, so every rectangle is found from every point inside it.
// Each cell lists its rectangles in insertion (list) order.
class Grid {
 public:
  static constexpr int kN = 16;
  static constexpr int64_t kX0 = -64, kCellW = 40, kY0 = -64, kCellH = 36;

  void Build(const std::vector<Rect>& rects, const std::vector<uint32_t>& ids) {
    start_.assign(kN * kN + 1, 0);
    for (const Rect& r : rects) Each(r, [&](int c) { start_[c + 1]++; });
    for (int c = 0; c < kN * kN; c++) start_[c + 1] += start_[c];
    ids_.resize(start_[kN * kN]);
    fill_.assign(start_.begin(), start_.end() - 1);
    for (size_t i = 0; i < rects.size(); i++) Each(rects[i], [&](int c) { ids_[fill_[c]++] = ids[i]; });
  }
  template <class F>
  void Query(int64_t x, int64_t y, F&& f) const {
    if (start_.empty()) return;
    const int c = Cell(y, kY0, kCellH) * kN + Cell(x, kX0, kCellW);
    for (uint32_t i = start_[c]; i < start_[c + 1]; i++) f(ids_[i]);
  }

 private:
  static int Cell(int64_t v, int64_t origin, int64_t size) {
    if (v < origin) return 0;
    return static_cast<int>(std::min<int64_t>((v - origin) / size, kN - 1));
  }
  template <class F>
  static void Each(const Rect& r, F&& f) {
    if (r.x1 < r.x0 || r.y1 < r.y0) return;
    const int cx0 = Cell(r.x0, kX0, kCellW), cx1 = Cell(r.x1, kX0, kCellW);
    const int cy0 = Cell(r.y0, kY0, kCellH), cy1 = Cell(r.y1, kY0, kCellH);
    for (int cy = cy0; cy <= cy1; cy++)
      for (int cx = cx0; cx <= cx1; cx++) f(cy * kN + cx);
  }
  std::vector<uint32_t> start_, fill_, ids_;
};

// Union-find over op indices.
struct Groups {
  std::vector<uint32_t> parent;
  void Reset(size_t n) {
    parent.resize(n);
    std::iota(parent.begin(), parent.end(), 0u);
  }
  uint32_t Find(uint32_t a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  }
  void Join(uint32_t a, uint32_t b) {
    a = Find(a);
    b = Find(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }
};

bool Styled(const GpuUiMenuOp& op) { return op.kind == MenuWindow && op.word != 0; }

// Per-pass scratch, kept between calls so a pass allocates nothing once warm.
struct Scratch {
  std::vector<uint32_t> order, loose;
  std::vector<Rect> rects;
  std::vector<uint32_t> ids;
  std::vector<int64_t> content;
  std::vector<uint32_t> bars;
  Grid grid;
  Groups groups;
  std::vector<int64_t> gmin, gmax;
};
Scratch g_s;

// Lines of a text for the shrink rule, within the budget: one more than its line feeds, and
// with the pass's fonts (c), those its wrap width makes as well.
int64_t Lines(const GpuUiMenu& m, const GpuUiMenuOp& op, const Ctx* c, size_t* budget, bool* spent) {
  const std::string_view raw = MenuOpText(m, op);
  if (raw.size() > *budget) {
    *spent = true;
    return 1;
  }
  *budget -= raw.size();
  if (c && c->font && raw.find('\x06') != std::string_view::npos) return TextLines(*c, op);
  return 1 + std::count(raw.begin(), raw.end(), '\n');
}

}  // namespace

int64_t Span(const GpuUiMenuOp& op) {
  if (op.kind == MenuText || op.kind == MenuNumber || op.kind == MenuLabel) return 60;
  return std::max<int64_t>(1, op.w);
}

namespace {

// The steps of the geometry pass, in the order BuildGeometry runs them. Each works over the
// first n ops of m; n is at most kMenuMaxOps.

// Per-op results at their "unchanged" values, the inline icons' first hidden sprites and
// the pause flag.
void ResetGeometry(const GpuUiMenu& m, uint32_t n, Geometry* g) {
  const GpuUiMenuOp* ops = m.ops;
  g->text_budget_spent = false;
  g->bottom.assign(n, 0);
  g->right.assign(n, 0);
  g->anchor.assign(n, kAnchorCentre);
  g->corners.assign(n, 0);
  g->cut.assign(n, INT32_MAX);
  std::fill(std::begin(g->icon), std::end(g->icon), -1);
  g->pause = false;
  for (uint32_t i = 0; i < n; i++) {
    const GpuUiMenuOp& op = ops[i];
    if (op.kind == MenuPause) g->pause = true;
    if (op.kind == MenuSprite && op.hidden == 1 && g->icon[op.icon] < 0) g->icon[op.icon] = int32_t(i);
  }
}

// Items in list order with the clip in force, then the stable order by z (texts last
// among equal z).
void OrderItems(const GpuUiMenu& m, uint32_t n, Geometry* g) {
  const GpuUiMenuOp* ops = m.ops;
  g->items.clear();
  Clip clip;
  for (uint32_t i = 0; i < n; i++) {
    const GpuUiMenuOp& op = ops[i];
    if (op.kind == MenuClip) {
      clip = op.w < 1 ? Clip{} : Clip{float(op.x), float(op.y), float(int64_t(op.x) + op.w), float(int64_t(op.y) + op.h)};
      continue;
    }
    Item it;
    it.index = i;
    it.clip = clip;
    g->items.push_back(it);
  }
  std::stable_sort(g->items.begin(), g->items.end(), [&](const Item& a, const Item& b) {
    const GpuUiMenuOp &oa = ops[a.index], &ob = ops[b.index];
    if (oa.z != ob.z) return oa.z < ob.z;
    return (oa.kind == MenuText ? 1 : 0) < (ob.kind == MenuText ? 1 : 0);
  });
}

// Shrinking windows to their content.
void ShrinkWindows(const GpuUiMenu& m, uint32_t n, Geometry* g, const Ctx* c, size_t* budget) {
  const GpuUiMenuOp* ops = m.ops;
  Scratch& s = g_s;
  s.rects.clear();
  s.ids.clear();
  for (uint32_t i = 0; i < n; i++) {
    const GpuUiMenuOp& w = ops[i];
    if (!Styled(w) || w.h < 80) continue;
    s.rects.push_back({int64_t(w.x) - 2, int64_t(w.y) + 2, int64_t(w.x) + w.w, int64_t(w.y) + w.h});
    s.ids.push_back(i);
  }
  if (s.ids.empty()) return;
  s.content.assign(n, INT64_MIN);
  s.grid.Build(s.rects, s.ids);
  for (uint32_t i = 0; i < n; i++) {
    const GpuUiMenuOp& op = ops[i];
    if (op.kind != MenuText && op.kind != MenuNumber && op.kind != MenuSprite && op.kind != MenuLabel) continue;
    int64_t bottom = 0;
    bool have = false;
    s.grid.Query(op.x, op.y, [&](uint32_t wi) {
      const GpuUiMenuOp& w = ops[wi];
      if (op.z < w.z || op.x < int64_t(w.x) - 2 || op.x > int64_t(w.x) + w.w || op.y <= int64_t(w.y) + 1 ||
          op.y > int64_t(w.y) + w.h)
        return;
      if (!have) {
        have = true;
        if (op.kind == MenuText)
          bottom = op.y + 24 * Lines(m, op, c, budget, &g->text_budget_spent);
        else if (op.kind == MenuNumber)
          bottom = int64_t(op.y) + 16;
        else
          bottom = op.y + std::max<int64_t>(16, op.h);
      }
      s.content[wi] = std::max(s.content[wi], bottom);
    });
  }
  for (uint32_t wi : s.ids) {
    const GpuUiMenuOp& w = ops[wi];
    if (s.content[wi] == INT64_MIN) continue;
    if (s.content[wi] + 10 < int64_t(w.y) + w.h - 24) {
      const int64_t nb = std::max(s.content[wi] + 10, int64_t(w.y) + 40);
      g->bottom[wi] = int32_t(std::clamp<int64_t>(nb, INT32_MIN + 1, INT32_MAX));
    }
  }
}

// The bottom bar.
void FindBottomBar(const GpuUiMenu& m, uint32_t n, Geometry* g) {
  const GpuUiMenuOp* ops = m.ops;
  g->has_bar = false;
  g->bar_y = kNoBar;
  g->bar_z = 0;
  for (uint32_t i = 0; i < n; i++) {
    const GpuUiMenuOp& w = ops[i];
    if (!Styled(w) || w.y <= 330 || w.w < 400) continue;
    if (!g->has_bar || w.y < g->bar_y) {
      g->has_bar = true;
      g->bar_y = w.y;
      g->bar_z = w.z;
    }
  }
}

// Title bars widened over their gauges.
void WidenTitleBars(const GpuUiMenu& m, uint32_t n, Geometry* g) {
  const GpuUiMenuOp* ops = m.ops;
  Scratch& s = g_s;
  s.bars.clear();
  for (uint32_t i = 0; i < n; i++)
    if (ops[i].kind == MenuBar && ops[i].w > 40) s.bars.push_back(i);
  for (uint32_t i = 0; i < n; i++) {
    const GpuUiMenuOp& w = ops[i];
    if (!Styled(w) || w.y > 24 || w.h > 40 || w.w <= 119) continue;
    const int64_t edge = int64_t(w.x) + w.w;
    int64_t right = edge;
    for (uint32_t bi : s.bars) {
      const GpuUiMenuOp& b = ops[bi];
      if (b.y < int64_t(w.y) + w.h && w.y < int64_t(b.y) + b.h && b.x <= edge)
        right = std::max(right, std::min<int64_t>(int64_t(b.x) + b.w, 496));
    }
    if (right > edge) g->right[i] = int32_t(right);
  }
}

// Anchors of windows by their own span and of ops inside a window by the smallest window
// holding them; the other ops are left in g_s.loose for AnchorLooseGroups.
void AnchorWindows(const GpuUiMenu& m, uint32_t n, Geometry* g) {
  const GpuUiMenuOp* ops = m.ops;
  Scratch& s = g_s;
  s.rects.clear();
  s.ids.clear();
  for (uint32_t i = 0; i < n; i++) {
    const GpuUiMenuOp& w = ops[i];
    if (w.kind != MenuWindow) continue;
    g->anchor[i] = int8_t(AnchorFor(float(w.x), float(w.x + Span(w))));
    s.rects.push_back({int64_t(w.x) - 2, int64_t(w.y) - 18, int64_t(w.x) + w.w, int64_t(w.y) + w.h});
    s.ids.push_back(i);
  }
  s.grid.Build(s.rects, s.ids);
  s.loose.clear();
  for (uint32_t i = 0; i < n; i++) {
    const GpuUiMenuOp& op = ops[i];
    if (op.kind == MenuWindow) continue;
    int64_t best_area = 0;
    int32_t best = -1;
    s.grid.Query(op.x, op.y, [&](uint32_t wi) {
      const GpuUiMenuOp& w = ops[wi];
      if (op.x < int64_t(w.x) - 2 || op.x > int64_t(w.x) + w.w || op.y < int64_t(w.y) - 18 ||
          op.y > int64_t(w.y) + w.h)
        return;
      const int64_t area = int64_t(w.w) * w.h;
      if (best < 0 || area < best_area) {
        best = int32_t(wi);
        best_area = area;
      }
    });
    if (best >= 0) {
      const GpuUiMenuOp& w = ops[best];
      g->anchor[i] = int8_t(AnchorFor(float(w.x), float(int64_t(w.x) + w.w)));
    } else {
      s.loose.push_back(i);
    }
  }
}

// Loose ops anchored by their group: ops whose y differ by 10 or less and whose spans come
// within 16 pixels. Sorted by (y, x), each run of one y is swept against itself and the
// runs up to 10 below it; a sweep in x order joins each op to the earlier op of the other
// run that reaches furthest right, which links every overlapping pair's components.
void AnchorLooseGroups(const GpuUiMenu& m, uint32_t n, Geometry* g) {
  const GpuUiMenuOp* ops = m.ops;
  Scratch& s = g_s;
  s.groups.Reset(n);
  std::sort(s.loose.begin(), s.loose.end(), [&](uint32_t a, uint32_t b) {
    return ops[a].y != ops[b].y ? ops[a].y < ops[b].y : ops[a].x < ops[b].x;
  });
  auto end_of = [&](uint32_t i) { return int64_t(ops[i].x) + Span(ops[i]) + 16; };
  const size_t nl = s.loose.size();
  for (size_t r0 = 0; r0 < nl;) {
    size_t r1 = r0;
    while (r1 < nl && ops[s.loose[r1]].y == ops[s.loose[r0]].y) r1++;
    for (size_t q0 = r0; q0 < nl && int64_t(ops[s.loose[q0]].y) - ops[s.loose[r0]].y <= 10;) {
      size_t q1 = q0;
      while (q1 < nl && ops[s.loose[q1]].y == ops[s.loose[q0]].y) q1++;
      if (q0 == r0) {
        // Within one y: each op joins the earlier op reaching furthest right.
        int64_t reach = INT64_MIN;
        uint32_t who = 0;
        for (size_t a = r0; a < r1; a++) {
          const uint32_t i = s.loose[a];
          if (reach >= ops[i].x) s.groups.Join(i, who);
          if (end_of(i) > reach) {
            reach = end_of(i);
            who = i;
          }
        }
      } else {
        // Two runs merged in x order: each op joins the earlier op of the other run that
        // reaches furthest right.
        size_t a = r0, b = q0;
        int64_t reach[2] = {INT64_MIN, INT64_MIN};
        uint32_t who[2] = {0, 0};
        while (a < r1 || b < q1) {
          const bool take_a = b >= q1 || (a < r1 && ops[s.loose[a]].x <= ops[s.loose[b]].x);
          const int side = take_a ? 0 : 1;
          const uint32_t i = take_a ? s.loose[a++] : s.loose[b++];
          if (reach[1 - side] >= ops[i].x) s.groups.Join(i, who[1 - side]);
          if (end_of(i) > reach[side]) {
            reach[side] = end_of(i);
            who[side] = i;
          }
        }
      }
      q0 = q1;
    }
    r0 = r1;
  }
  s.gmin.assign(n, INT64_MAX);
  s.gmax.assign(n, INT64_MIN);
  for (uint32_t i : s.loose) {
    const uint32_t r = s.groups.Find(i);
    s.gmin[r] = std::min<int64_t>(s.gmin[r], ops[i].x);
    s.gmax[r] = std::max<int64_t>(s.gmax[r], int64_t(ops[i].x) + Span(ops[i]));
  }
  for (uint32_t i : s.loose) {
    const uint32_t r = s.groups.Find(i);
    g->anchor[i] = int8_t(AnchorFor(float(s.gmin[r]), float(s.gmax[r])));
  }
}

// Window brackets: a corner under a bar, window or label drawn at the same or a higher
// z loses its bracket.
void BracketCorners(const GpuUiMenu& m, uint32_t n, Geometry* g) {
  const GpuUiMenuOp* ops = m.ops;
  Scratch& s = g_s;
  s.rects.clear();
  s.ids.clear();
  for (uint32_t i = 0; i < n; i++) {
    const GpuUiMenuOp& o = ops[i];
    int64_t w, h;
    if (o.kind == MenuBar || o.kind == MenuWindow) {
      w = o.w;
      h = o.h;
    } else if (o.kind == MenuLabel) {
      w = 64;
      h = 16;
    } else {
      continue;
    }
    s.rects.push_back({int64_t(o.x) - 4, int64_t(o.y) - 4, o.x + w + 4, o.y + h + 4});
    s.ids.push_back(i);
  }
  s.grid.Build(s.rects, s.ids);
  for (uint32_t i = 0; i < n; i++) {
    const GpuUiMenuOp& w = ops[i];
    if (!Styled(w)) continue;
    const int64_t cx[4] = {w.x, int64_t(w.x) + w.w, w.x, int64_t(w.x) + w.w};
    const int64_t cy[4] = {w.y, w.y, int64_t(w.y) + w.h, int64_t(w.y) + w.h};
    const int bit[4] = {kCornerTopLeft, kCornerTopRight, kCornerBottomLeft, kCornerBottomRight};
    int corners = kCornersAll;
    for (int c = 0; c < 4; c++) {
      bool covered = false;
      s.grid.Query(cx[c], cy[c], [&](uint32_t oi) {
        if (covered || oi == i) return;
        const GpuUiMenuOp& o = ops[oi];
        if (o.z < w.z) return;
        const int64_t ow = o.kind == MenuLabel ? 64 : o.w, oh = o.kind == MenuLabel ? 16 : o.h;
        covered = cx[c] >= int64_t(o.x) - 4 && cx[c] <= o.x + ow + 4 && cy[c] >= int64_t(o.y) - 4 &&
                  cy[c] <= o.y + oh + 4;
      });
      if (covered) corners &= ~bit[c];
    }
    g->corners[i] = uint8_t(corners);
  }
}

// Bar cuts: the smallest new bottom among the shrunk windows holding the bar.
void CutBars(const GpuUiMenu& m, uint32_t n, Geometry* g) {
  const GpuUiMenuOp* ops = m.ops;
  Scratch& s = g_s;
  s.rects.clear();
  s.ids.clear();
  for (uint32_t i = 0; i < n; i++) {
    const GpuUiMenuOp& w = ops[i];
    if (w.kind != MenuWindow || g->bottom[i] == 0) continue;
    s.rects.push_back({int64_t(w.x) - 2, int64_t(w.y) - 2, int64_t(w.x) + w.w + 2, int64_t(w.y) + w.h + 2});
    s.ids.push_back(i);
  }
  if (s.ids.empty()) return;
  s.grid.Build(s.rects, s.ids);
  for (uint32_t i = 0; i < n; i++) {
    const GpuUiMenuOp& b = ops[i];
    if (b.kind != MenuBar) continue;
    s.grid.Query(b.x, b.y, [&](uint32_t wi) {
      const GpuUiMenuOp& w = ops[wi];
      if (b.x >= int64_t(w.x) - 2 && int64_t(b.x) + b.w <= int64_t(w.x) + w.w + 2 && b.y >= int64_t(w.y) - 2 &&
          int64_t(b.y) + b.h <= int64_t(w.y) + w.h + 2)
        g->cut[i] = std::min(g->cut[i], g->bottom[wi]);
    });
  }
}

// What the bottom bar hides or cuts.
void ApplyBottomBar(const GpuUiMenu& m, uint32_t n, Geometry* g) {
  const GpuUiMenuOp* ops = m.ops;
  Scratch& s = g_s;
  s.rects.clear();
  s.ids.clear();
  if (g->has_bar) {
    for (uint32_t i = 0; i < n; i++) {
      const GpuUiMenuOp& w = ops[i];
      if (!Styled(w) || int64_t(w.y) + w.h <= g->bar_y - 4 || w.w > 399) continue;
      s.rects.push_back({int64_t(w.x) - 4, int64_t(w.y) - 20, int64_t(w.x) + w.w, int64_t(w.y) + w.h});
      s.ids.push_back(i);
    }
    s.grid.Build(s.rects, s.ids);
  }
  for (Item& it : g->items) {
    const GpuUiMenuOp& op = ops[it.index];
    it.drawn = true;
    it.draw_clip = it.clip;
    if (!g->has_bar) continue;
    if (op.z <= g->bar_z && !s.ids.empty()) {
      bool inside = false;
      s.grid.Query(op.x, op.y, [&](uint32_t wi) {
        const GpuUiMenuOp& w = ops[wi];
        inside = inside || (op.x >= int64_t(w.x) - 4 && op.x <= int64_t(w.x) + w.w && op.y >= int64_t(w.y) - 20 &&
                            op.y <= int64_t(w.y) + w.h);
      });
      if (inside) {
        it.drawn = false;
        continue;
      }
    }
    const double y = op.y, bottom = double(op.y) + std::max<int64_t>(1, op.h);
    if (y >= g->bar_y - 8) {
      it.drawn = op.z >= g->bar_z || op.kind == MenuPause;
    } else if (bottom > g->bar_y - 4) {
      if (it.clip.x0 < it.clip.x1)
        it.draw_clip.y1 = std::min(it.clip.y1, float(g->bar_y - 4));
      else
        it.draw_clip = Clip{-512, -448, 1024, float(std::min(g->bar_y - 4, 896.0))};
    }
  }
}

// The pause panel and the title screen are whole screens the game shows one of: of
// several, only the one drawn last is drawn (the one the player would see on top: the
// highest z, then the last in list order). Each draws a screen's worth of panels, text
// and click areas, so two thousand of them cost seconds a frame.
void KeepOneScreenEach(const GpuUiMenu& m, Geometry* g) {
  const GpuUiMenuOp* ops = m.ops;
  bool pause_drawn = false, title_drawn = false;
  for (auto it = g->items.rbegin(); it != g->items.rend(); ++it) {
    const uint32_t kind = ops[it->index].kind;
    if (!it->drawn || (kind != MenuPause && kind != MenuTitle)) continue;
    bool& seen = kind == MenuPause ? pause_drawn : title_drawn;
    if (seen) it->drawn = false;
    seen = true;
  }
}

// The settings hint beside the game's own options screen.
void PlaceSettingsHint(const GpuUiMenu& m, uint32_t n, Geometry* g, size_t* budget) {
  const GpuUiMenuOp* ops = m.ops;
  g->hint = false;
  if (g->pause) return;
  bool options = false;
  for (uint32_t i = 0; i < n && !options; i++) {
    if (ops[i].kind != MenuText) continue;
    std::string_view raw = MenuOpText(m, ops[i]);
    if (raw.size() > *budget) {
      g->text_budget_spent = true;
      continue;
    }
    *budget -= raw.size();
    raw = raw.substr(0, raw.find('\0'));
    options = raw.find("Game Options") != std::string_view::npos;
  }
  if (!options) return;
  int32_t best = -1;
  int64_t best_bottom = 0;
  for (uint32_t i = 0; i < n; i++) {
    const GpuUiMenuOp& b = ops[i];
    if (b.kind != MenuBar || b.x <= 250 || b.w <= 100 || b.h <= 15 || b.y >= g->bar_y - 20) continue;
    const int64_t bottom = int64_t(b.y) + b.h;
    if (best < 0 || bottom > best_bottom) {
      best = int32_t(i);
      best_bottom = bottom;
    }
  }
  if (best >= 0 && g->bar_y > double(best_bottom) + 34) {
    const GpuUiMenuOp& b = ops[best];
    g->hint = true;
    g->hint_left = float(b.x);
    g->hint_right = float(std::min<int64_t>(int64_t(b.x) + b.w, 496));
    g->hint_y = float(best_bottom + 9);
    // The hint is content of a window shrunk around it: the window keeps room for it (and
    // the 10 below it content gets), up to its own bottom.
    const int64_t need = best_bottom + 9 + kHintHeight + 10;
    for (uint32_t i = 0; i < n; i++) {
      const GpuUiMenuOp& w = ops[i];
      if (w.kind != MenuWindow || g->bottom[i] == 0 || g->bottom[i] >= need) continue;
      if (b.x < int64_t(w.x) - 2 || b.x > int64_t(w.x) + w.w || best_bottom + 9 <= int64_t(w.y) + 1 ||
          best_bottom + 9 > int64_t(w.y) + w.h)
        continue;
      g->bottom[i] = need < int64_t(w.y) + w.h ? int32_t(need) : 0;
    }
  }
}

}  // namespace

void BuildGeometry(const GpuUiMenu& m, Geometry* g, const Ctx* c) {
  const uint32_t n = std::min(m.count, kMenuMaxOps);
  size_t budget = kTextBudget;  // shared by the line counts and the hint's search
  ResetGeometry(m, n, g);
  OrderItems(m, n, g);
  ShrinkWindows(m, n, g, c, &budget);
  FindBottomBar(m, n, g);
  WidenTitleBars(m, n, g);
  AnchorWindows(m, n, g);
  AnchorLooseGroups(m, n, g);
  BracketCorners(m, n, g);
  PlaceSettingsHint(m, n, g, &budget);  // may lengthen a shrunk window, before its bars are cut
  CutBars(m, n, g);
  ApplyBottomBar(m, n, g);
  KeepOneScreenEach(m, g);
}

}  // namespace qvnui::menu

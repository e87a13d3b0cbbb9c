// The records the game writes for the rebuilt UI, read back as the overlay frame reads them:
// the pointer record's game half, the dialog record, the battle records (party, command,
// damage and the four key guides) and the menu list with its text pool. The input patches
// the records of a shared region and runs overlay frames between patches, so several
// frames see records change (stamps, sequence words, counters) as they would from the game.
//
// Input: a list of chunks, each starting with a selector byte s:
//   s & 7 = 0..4  patch: offset (3 bytes), length (2 bytes), bytes; into region s & 7
//                 (0 pointer game half, 1 dialog, 2 battle records, 3 menu list header
//                 and ops, 4 menu text pool); offset and length wrap to the region
//   s & 7 = 5     pointer event: kind (1 byte), x, y (2 bytes each, signed)
//   s & 7 = 6     stamps every record and entry with the current vblank (s & 8: only
//                 those already stamped), sequence words made even
//   s & 7 = 7     1 + (s >> 3) overlay frames
// A last frame runs when patches followed the last one. Every frame's draw lists must
// stay bounded and finite.
#include <imgui/imgui.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "channel/channel.h"
#include "fonts/fonts.h"
#include "overlay/ui_font.h"
#include "peer/battle.h"
#include "peer/menu.h"
#include "ui/anim.h"
#include "ui/art.h"
#include "ui/battle.h"
#include "ui/dialog.h"
#include "ui/menu.h"
#include "ui/overlay_calls.h"
#include "ui/pointer.h"
#include "ui/prompts.h"

namespace {

constexpr size_t kRegionBytes = kMenuListOffset + kMenuListSize;
constexpr size_t kGameHalf = offsetof(GpuUiPointer, game_seq);
constexpr size_t kBattleEnd = kKeyGuideOffset + kKeyGuideCount * kKeyGuideSize;
constexpr int kMostFrames = 8;
constexpr float kW = 1280, kH = 960;

struct Region {
  size_t offset;
  size_t size;
};
constexpr Region kRegions[5] = {
    {kPointerOffset + kGameHalf, sizeof(GpuUiPointer) - kGameHalf},
    {kDialogOffset, sizeof(GpuUiDialog)},
    {kPartyOffset, kBattleEnd - kPartyOffset},
    {kMenuListOffset, offsetof(GpuUiMenu, pool)},
    {kMenuListOffset + offsetof(GpuUiMenu, pool), kMenuPoolSize},
};

std::vector<uint8_t> g_vram;  // the GS memory sprites of set 0 read
uint8_t* g_shm = nullptr;
ImFontAtlas* g_atlas = nullptr;
qvnfont::Set g_fonts;
double g_now = 0;
uint32_t g_vblank = 0;

double Clock() { return g_now; }
uint64_t FakeUpload(uint64_t id, const uint32_t* rgba, uint32_t w, uint32_t h) {
  // Touches the first and last word, so a short buffer shows under the sanitizer.
  volatile uint32_t sink = rgba[0] ^ rgba[size_t(w) * h - 1];
  (void)sink;
  return id ? id : 7;
}
const uint8_t* Vram(qvngs::GSInterface*) { return g_vram.data(); }

template <typename T>
T* At(size_t offset) {
  return reinterpret_cast<T*>(g_shm + offset);
}

void Stamp(bool only_stamped) {
  const uint32_t v = g_vblank + 1;  // the vblank the next frame runs at
  auto put = [&](uint32_t& s) {
    if (!only_stamped || s != 0) s = v;
  };
  auto* d = At<GpuUiDialog>(kDialogOffset);
  d->seq &= ~1u;
  put(d->stamp);
  auto* party = At<GpuUiParty>(kPartyOffset);
  party->seq &= ~1u;
  for (GpuUiPartyEntry& e : party->entry) put(e.stamp);
  auto* command = At<GpuUiCommand>(kCommandOffset);
  command->seq &= ~1u;
  put(command->stamp);
  auto* damage = At<GpuUiDamage>(kDamageOffset);
  damage->seq &= ~1u;
  for (GpuUiDamageEntry& e : damage->entry) put(e.stamp);
  for (uint32_t i = 0; i < kKeyGuideCount; i++) {
    auto* g = At<GpuUiKeyGuide>(kKeyGuideOffset + i * kKeyGuideSize);
    g->seq &= ~1u;
    put(g->stamp);
  }
  auto* m = At<GpuUiMenu>(kMenuListOffset);
  m->seq &= ~1u;
  put(m->frame);
  auto* p = At<GpuUiPointer>(kPointerOffset);
  p->game_seq += 2;  // a changing word keeps the game's half current
  p->game_seq &= ~1u;
}

void CheckList(const ImDrawList* list, int first, const char* what) {
  const int added = list->VtxBuffer.Size - first;
  if (added > 4000000) {
    std::fprintf(stderr, "%s: %d vertices in one frame\n", what, added);
    std::abort();
  }
  const ImDrawVert* v = list->VtxBuffer.Data;
  for (int i = first; i < list->VtxBuffer.Size; i++) {
    const ImVec2 p = v[i].pos;
    const ImVec2 uv = v[i].uv;
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(uv.x) || !std::isfinite(uv.y)) {
      std::fprintf(stderr, "%s: vertex %d not finite (%g, %g) uv (%g, %g)\n", what, i - first, p.x, p.y, uv.x,
                   uv.y);
      std::abort();
    }
  }
}

// One overlay frame in the order the overlay host runs it.
void Frame() {
  g_vblank++;
  g_now += 1.0 / 60.0;
  const uint32_t v = g_vblank;
  const bool dialog = qvnui::DialogActive(v);
  const bool battle = qvnui::BattleActive(v);
  const bool menu = qvnui::MenuActive(v);
  const bool skip = qvnui::SkipActive();
  if (menu) (void)qvnui::MenuWantsSettings();
  (void)qvnui::CaptionActive();
  qvnui::PointerBegin();

  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(kW, kH);
  io.DeltaTime = 1.0f / 60.0f;
  ImGui::NewFrame();
  qvnui::AnimFrame(g_now);
  qvnui::ArtFrame();
  qvnui::AnimGc(2.0);
  ImDrawList* bg = ImGui::GetBackgroundDrawList();
  ImDrawList* fg = ImGui::GetForegroundDrawList();
  ImFont* font = ImGui::GetFont();
  const int first = bg->VtxBuffer.Size;
  if (menu) qvnui::MenuDraw(bg, font, 0, 0, kW, kH);
  if (battle) qvnui::BattleDraw(bg, font, 0, 0, kW, kH, v);
  if (dialog) qvnui::DialogDraw(bg, font, 0, 0, kW, kH, g_now);
  if (menu) qvnui::MenuPauseDraw(bg, font, 0, 0, kW, kH);
  (void)qvnui::ScreenFade(v);
  qvnui::CaptionDraw(bg, font, 0, 0, kW, kH);
  if (skip) qvnui::SkipDraw(bg, font, 0, 0, kW, kH);
  const int fg_first = fg->VtxBuffer.Size;
  (void)qvnui::PointerEnd(fg, 0, 0, kW, kH, menu, false);
  CheckList(bg, first, "background");
  CheckList(fg, fg_first, "foreground");
  ImGui::EndFrame();
}

void PointerEvent(const uint8_t* p) {
  const int16_t x = int16_t(p[1] | p[2] << 8), y = int16_t(p[3] | p[4] << 8);
  const int button = 1 + (p[0] >> 3) % 5;
  switch (p[0] % 6) {
    case 0: qvnui::PointerMove(x, y); break;
    case 1: qvnui::PointerButton(button, true); break;
    case 2: qvnui::PointerButton(button, false); break;
    case 3: qvnui::PointerWheel(static_cast<float>(x) / 64.0f); break;
    case 4: qvnui::PointerLeave(); break;
    default: qvnui::PointerHide(); break;
  }
}

// Chunk writers for the seeds.
using Bytes = std::vector<uint8_t>;
void Patch(Bytes& out, int region, size_t offset, const void* data, size_t n) {
  out.push_back(uint8_t(region));
  for (int i = 0; i < 3; i++) out.push_back(uint8_t(offset >> (8 * i)));
  out.push_back(uint8_t(n));
  out.push_back(uint8_t(n >> 8));
  const auto* b = static_cast<const uint8_t*>(data);
  out.insert(out.end(), b, b + n);
}
void Frames(Bytes& out, int n) { out.push_back(uint8_t(7 | (n - 1) << 3)); }
void Fresh(Bytes& out) { out.push_back(6); }
void Move(Bytes& out, int kind, int16_t x, int16_t y) {
  out.push_back(5);
  out.push_back(uint8_t(kind));
  out.push_back(uint8_t(x));
  out.push_back(uint8_t(x >> 8));
  out.push_back(uint8_t(y));
  out.push_back(uint8_t(y >> 8));
}

// The non-zero runs of a record (the region starts zeroed), written through the region it
// lies in.
void Record(Bytes& out, int region, size_t at, const void* rec, size_t size) {
  const uint8_t* b = static_cast<const uint8_t*>(rec);
  size_t i = 0;
  while (i < size) {
    if (b[i] == 0) {
      i++;
      continue;
    }
    size_t end = i, zeros = 0;
    while (end < size && zeros < 8 && end - i < 0xFFFF) {
      zeros = b[end] == 0 ? zeros + 1 : 0;
      end++;
    }
    end -= zeros;
    Patch(out, region, at - kRegions[region].offset + i, b + i, end - i);
    i = end;
  }
}
template <typename T>
void Record(Bytes& out, int region, size_t at, const T& rec) {
  Record(out, region, at, &rec, sizeof(T));
}

}  // namespace

namespace qvnfuzz {

void Seeds(std::vector<std::vector<uint8_t>>& out) {
  // Dialog boxes: speaker and lines, waiting states, odd line counts.
  for (int state : {0, 8, 11, 17}) {
    GpuUiDialog d{};
    d.x = 40;
    d.y = 300;
    d.w = 430;
    d.h = 100;
    d.state = state;
    d.line_count = uint32_t(state % 4);
    std::strcpy(d.name, "Rhosyn");
    std::strcpy(d.line[0], "The road north is closed.");
    std::strcpy(d.line[1], "\x81\x40 We go by the river \x82\xa0");
    std::memset(d.line[2], 'w', sizeof d.line[2]);
    Bytes b;
    Record(b, 1, kDialogOffset, d);
    Fresh(b);
    Frames(b, 3);
    Move(b, 0, 640, 700);
    Move(b, 1, 0, 0);
    Fresh(b);
    Frames(b, 1);
    out.push_back(b);
  }
  // The battle HUD with the sheet and guides.
  {
    qvnpeer::BattleHud hud;
    hud.Member(0, 11, 20, 360, 480, 900);
    hud.Member(1, 12, 140, 360, 12, 900, 0, 0).warn = 1;
    hud.Member(2, 13, 260, 360, 900, 900).highlight = 1;
    for (int r = 0; r < 5; r++) hud.Row(r, uint32_t(r * 3), r != 3, 40, 200 + 18 * r);
    hud.Select(2);
    hud.Number(0, 1, 200, 200, -35, 0);
    hud.Number(1, 2, 220, 180, 120, 1, 3);
    std::vector<uint8_t> region(kBattleEnd, 0);
    hud.Write(region.data(), 1);
    for (int g = 0; g < 4; g++) {
      qvnpeer::KeyGuideList kg;
      kg.Panel(300, 300 + g * 10, 60, g % 3);
      for (int a = 1; a <= 8; a++) kg.Button(310 + a * 12, 310, a);
      kg.Text(320, 320, "Attack \x81\x9b");
      kg.Number(330, 330, 1234, 4, g == 1);
      kg.Label(340, 340, 76, 175);
      kg.Footer(300, 380);
      kg.Line(300, 390, 80, 0, 0x80FFFFFF);
      for (int t = 0; t < 18; t++) kg.Op(t, 100 + t * 8, 100, t, 3);
      kg.Write(qvnpeer::KeyGuideAt(region.data(), g), 1);
    }
    Bytes b;
    Record(b, 2, kPartyOffset, region.data() + kPartyOffset, kBattleEnd - kPartyOffset);
    Fresh(b);
    Frames(b, 2);
    Move(b, 0, 100, 430);
    Move(b, 1, 0, 0);
    Frames(b, 1);
    Move(b, 2, 0, 0);
    out.push_back(b);
  }
  // Menu lists: every op kind, texts with inline icons, the title and pause screens.
  for (int variant = 0; variant < 3; variant++) {
    qvnpeer::MenuList m;
    m.Window(40, 40, 200, 120, 1);
    m.Window(260, 40, 200, 120, 2);
    m.Text(50, 50, "Items", 90);
    m.Text(50, 70, "Potion \x81\x40\x1f\x01 x3");
    m.Label(200, 90, "Gil", true);
    m.Number(200, 110, 98765, 6, 1);
    m.Bar(50, 130, 100, 6, 0x80FF0000, 0x8000FF00);
    m.Clip(40, 40, 200, 120);
    m.Line(50, 150, 100, 0, 0x80FFFFFF);
    m.Op(MenuDot, 60, 160).w = 3;
    m.Op(MenuCursorRow, 45, 70);
    m.Op(MenuFramedBox, 300, 200).w = 80;
    m.Icon(1, 2, 3);
    m.Sprite(300, 60, 32, 32, 0x0000000400000000ull, 0, 0, 31, 31, 0);
    for (int cls : {2, 3, 8, 12}) m.Sprite(320, 100, 16, 16, 0x0000000400010000ull, 0, 0, 15, 15).cls = uint8_t(cls);
    if (variant == 1) m.Pause(1);
    if (variant == 2) m.Title(0, 2, 64);
    GpuUiMenu* list = new GpuUiMenu{};
    m.Fill(list, 1, 0x40000000, 1);
    Bytes b;
    Record(b, 3, kMenuListOffset, list, offsetof(GpuUiMenu, ops) + list->count * sizeof(GpuUiMenuOp));
    Record(b, 4, kRegions[4].offset, list->pool, list->pool_bytes);
    delete list;
    Fresh(b);
    Frames(b, 2);
    Move(b, 0, 100, 100);
    Frames(b, 1);
    out.push_back(b);
  }
  // The pointer's game half: hover ids, skip word, a caption of two lines.
  {
    GpuUiPointer p{};
    p.game_seq = 2;
    p.hot = 1;
    p.selected = 3;
    p.hovered = 5;
    for (uint32_t& w : p.hoverable) w = 0xFFFFFFFF;
    p.skip = 0x80000040;
    const char caption[] = "First line\nsecond line \xe2\x96\xb3";
    p.caption_len = sizeof caption - 1;
    std::memcpy(p.caption, caption, sizeof caption - 1);
    Bytes b;
    Record(b, 0, kRegions[0].offset, reinterpret_cast<const uint8_t*>(&p) + kGameHalf, sizeof p - kGameHalf);
    Move(b, 0, 500, 400);
    Frames(b, 2);
    Fresh(b);
    Move(b, 3, 128, 0);
    Frames(b, 2);
    out.push_back(b);
  }
}

}  // namespace qvnfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_shm) {
    g_shm = static_cast<uint8_t*>(std::calloc(kRegionBytes, 1));
    g_vram.assign(4u << 20, 0);
    for (size_t i = 0; i < g_vram.size(); i++) g_vram[i] = uint8_t(i * 2654435761u >> 13);
    setenv("APPDIR", "/nonexistent-qvn-fuzz", 1);
    setenv("XDG_CONFIG_HOME", "/nonexistent-qvn-fuzz", 1);
    g_atlas = new ImFontAtlas();
    if (!qvnfont::Build(g_atlas, 1.0f, 24, &g_fonts)) std::abort();
    g_atlas->SetTexID(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(1)));
    for (int i = 0; i < 4; ++i) qvnui::g_ui_font[i] = g_fonts.ui[i];
    ImGui::CreateContext(g_atlas);
    ImGui::GetIO().IniFilename = nullptr;
    qvncfg::ResetForTest();
    qvnui::PromptsResetForTest();
    qvnui::PromptsFrame(false);
    qvnui::ArtSetUploaderForTest(FakeUpload);
    qvnui::ArtSetVramReaderForTest(Vram);
    static int fake_gs;
    qvnui::ArtInit(reinterpret_cast<qvngs::GSInterface*>(&fake_gs));
    qvnui::PointerSetClockForTest(Clock);
    qvnui::MenuInit(g_shm);
  }
  // A fresh region and UI state; the clock jumps far on, so animation states of the last
  // input are stale and dropped.
  std::memset(g_shm, 0, kRegionBytes);
  g_now += 1000.0;
  g_vblank = 1000;
  qvnui::DialogResetForTest();
  qvnui::BattleResetForTest();
  qvnui::MenuResetForTest();
  qvnui::PointerResetForTest();
  qvnui::ArtResetForTest();
  qvnui::Init(g_shm);
  qvnui::MenuInit(g_shm);
  qvnui::PointerInit(g_shm);

  size_t at = 0;
  int frames = 0;
  bool pending = false;
  while (at < size) {
    const uint8_t s = data[at++];
    const int kind = s & 7;
    if (kind <= 4) {
      if (size - at < 5) break;
      const Region& r = kRegions[kind];
      size_t off = size_t(data[at]) | size_t(data[at + 1]) << 8 | size_t(data[at + 2]) << 16;
      size_t n = size_t(data[at + 3]) | size_t(data[at + 4]) << 8;
      at += 5;
      off %= r.size;
      n = std::min(n, std::min(size - at, r.size - off));
      std::memcpy(g_shm + r.offset + off, data + at, n);
      at += n;
      pending = true;
    } else if (kind == 5) {
      if (size - at < 5) break;
      PointerEvent(data + at);
      at += 5;
      pending = true;
    } else if (kind == 6) {
      Stamp((s & 8) != 0);
      pending = true;
    } else {
      for (int i = 0; i <= (s >> 3) && frames < kMostFrames; i++, frames++) Frame();
      pending = false;
    }
    if (frames >= kMostFrames) break;
  }
  if (pending) Frame();
  return 0;
}

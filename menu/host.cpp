// The overlay host: the ImGui context, its style and fonts, and the per-vblank frame that
// runs the rebuilt UI's layers, the pointer exchange, the settings window and the
// performance overlay.
#include "menu/host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfg/cfg.h"
#include "fonts/fonts.h"
#include "input/input.h"
#include "menu/toolkit.h"
#include "overlay/render.h"
#include "overlay/ui_font.h"
#include "platform/sdl/sdl.h"
#include "ui/overlay_calls.h"

namespace qvnmenu {

Host g_host;
int g_tab = 0;
int g_tab_req = -1;
float g_fade = 0;
ImFont* g_head = nullptr;
ImFont* g_small = nullptr;
bool g_game_menu_up = false;
int g_overlay = 0;
bool g_reset = false;
uint8_t* g_shared = nullptr;
std::vector<std::pair<std::string, std::string>> g_boot_values;
std::string g_mc_dir;
Stats g_st;
std::vector<float> g_ft;
int g_ft_pos = 0;
float g_fps_shown = 0;
float g_vps_shown = 0;

namespace {

Vulkan::Device* g_dev = nullptr;
qvnsdl::Window* g_win = nullptr;
bool g_ok = false;
bool g_open = false;
double g_open_t = 0;
bool g_visible = false;
uint32_t g_seen_ver = 0;
bool g_ui_rebuilt = false;  // display.ui is "rebuilt", read when the settings change
ImGuiStyle g_base;
float g_style_scale = 0;
float g_font_scale = 0;
int g_font_ui = 0;
int g_font_px[4] = {0, 0, 0, 0};
double g_last_frame_t = 0;
double g_fps_t0 = 0;
int g_fps_n = 0;              // frames (vblanks) since g_fps_t0
uint64_t g_fps_presents = 0;  // the presents count at g_fps_t0
uint64_t g_imgui_frames = 0;
uint64_t g_drawn_sig = 0;      // what the last frame drew (0: nothing)
uint64_t g_drawn_serial = 0;   // changes whenever g_drawn_sig does

// Frame statics that tests reset.
int g_cursor_shown = -1;  // -1 not yet set, 0 hidden, 1 shown
int g_cursor_cur = -1;    // -1 not yet set, 0 arrow, 1 hand
qvnsdl::Cursor* g_arrow = nullptr;
qvnsdl::Cursor* g_hand = nullptr;
int64_t g_seen_request = -1;  // the game's last open-request value, -1 none yet
double g_self_last = -1;      // the previous self-timed frame

double RealNow() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}
double (*g_now)() = RealNow;

UiCalls g_ui = RealUiCalls();

void BuildBaseStyle(ImGuiStyle& st) {
  st = ImGuiStyle();
  ImGui::StyleColorsDark(&st);
  st.WindowPadding = ImVec2(28, 20);
  st.WindowRounding = 0;
  st.WindowBorderSize = 0;
  st.ChildRounding = 0;
  st.ChildBorderSize = 0;
  st.PopupRounding = 0;
  st.PopupBorderSize = 1;
  st.FramePadding = ImVec2(12, 6);
  st.FrameRounding = 0;
  st.ItemSpacing = ImVec2(12, 10);
  st.ScrollbarSize = 10;
  st.ScrollbarRounding = 0;
  st.GrabRounding = 0;
  auto set = [&](ImGuiCol c, uint32_t v) { st.Colors[c] = ImGui::ColorConvertU32ToFloat4(v); };
  set(ImGuiCol_Text, 0xFFFCEEE8);
  set(ImGuiCol_TextDisabled, 0xFFCDA296);
  set(ImGuiCol_WindowBg, 0);
  set(ImGuiCol_ChildBg, 0);
  set(ImGuiCol_ScrollbarBg, 0);
  set(ImGuiCol_PopupBg, 0xF52C0F10);
  set(ImGuiCol_Border, 0x46EBB496);
  set(ImGuiCol_ScrollbarGrab, 0x46EBB496);
  set(ImGuiCol_FrameBg, 0xA0220A0A);
  set(ImGuiCol_ScrollbarGrabHovered, 0x8CFFD676);
  set(ImGuiCol_ScrollbarGrabActive, 0xFFFFD676);
  set(ImGuiCol_PlotLines, 0xFFFFD676);
  set(ImGuiCol_NavHighlight, 0xFFFFD676);
  set(ImGuiCol_Button, 0xC850201E);
  set(ImGuiCol_ButtonHovered, 0xDC964C3C);
  set(ImGuiCol_ButtonActive, 0xFFBE6E50);
  set(ImGuiCol_ModalWindowDimBg, 0x78100404);
}

void Cursors(bool open) {
  if (!g_win) return;
  if (!g_arrow) g_arrow = qvnsdl::CreateSystemCursor(qvnsdl::SystemCursor::Default);
  if (!g_hand) g_hand = qvnsdl::CreateSystemCursor(qvnsdl::SystemCursor::Pointer);
  const int shown = open || g_ui.pointer_visible() ? 1 : 0;
  if (shown != g_cursor_shown) {
    if (shown)
      qvnsdl::ShowCursor();
    else
      qvnsdl::HideCursor();
    g_cursor_shown = shown;
  }
  const int want = !open && g_ui.pointer_hot() ? 1 : 0;
  if (want != g_cursor_cur) {
    qvnsdl::Cursor* c = want ? g_hand : g_arrow;
    if (c) qvnsdl::SetCursor(c);
    g_cursor_cur = want;
  }
}

// Reads the settings the frame keeps between changes of the store.
void ReadSettings() {
  const char* ui = qvncfg::CStr("display.ui");
  g_ui_rebuilt = ui && std::strcmp(ui, "rebuilt") == 0;
}

void ApplySettings() {
  g_overlay = OverlayMode();
  qvninput::SetDeadzone(qvncfg::GetInt("gamepad.deadzone"), qvncfg::GetInt("gamepad.trigger_threshold"));
  ReadSettings();
  Publish(false);
}

// Frame timing: the frame-time ring, and the pictures presented and frames (vblanks) a
// second, averaged over about 0.5 s.
void Timing(double now, uint64_t presents) {
  if (g_last_frame_t > 0) {
    const float gap = static_cast<float>((now - g_last_frame_t) * 1000.0);
    if (gap < 2000.0f) {
      if (g_ft.capacity() < static_cast<size_t>(kFrameRing)) g_ft.reserve(kFrameRing);  // once: no growth later
      if (static_cast<int>(g_ft.size()) < kFrameRing)
        g_ft.push_back(gap);
      else
        g_ft[g_ft_pos] = gap;
      g_ft_pos = (g_ft_pos + 1) % kFrameRing;
    }
  }
  g_fps_n += 1;
  g_last_frame_t = now;
  if (now - g_fps_t0 >= 0.5) {
    const uint64_t shown = presents >= g_fps_presents ? presents - g_fps_presents : 0;
    g_fps_shown = static_cast<float>(static_cast<double>(shown) / (now - g_fps_t0));
    g_vps_shown = static_cast<float>(g_fps_n / (now - g_fps_t0));
    g_fps_t0 = now;
    g_fps_n = 0;
    g_fps_presents = presents;
  }
}

// The game's open request: the first value is remembered, a later change opens the menu
// while it is closed.
void OpenRequest() {
  if (!g_shared) return;
  const uint32_t v = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(g_shared + kOpenRequestOffset))
                         .load(std::memory_order_acquire);
  if (g_seen_request < 0) {
    g_seen_request = v;
    return;
  }
  if (v == static_cast<uint32_t>(g_seen_request)) return;
  g_seen_request = v;
  if (!g_open) SetOpen(true);
}

// Every vertex from `first` on gets its colour moved towards the fade colour.
void Fade(ImDrawList* list, int first, uint32_t c) {
  const float f = std::min(1.0f, static_cast<float>(c >> 24) / 128.0f);
  if (!(f > 0)) return;
  const float fr = float(c & 0xFF), fg = float((c >> 8) & 0xFF), fb = float((c >> 16) & 0xFF);
  for (int i = first; i < list->VtxBuffer.Size; i++) {
    ImU32& col = list->VtxBuffer[i].col;
    const uint32_t r = uint32_t(float(col & 0xFF) * (1 - f) + fr * f);
    const uint32_t g = uint32_t(float((col >> 8) & 0xFF) * (1 - f) + fg * f);
    const uint32_t b = uint32_t(float((col >> 16) & 0xFF) * (1 - f) + fb * f);
    col = (col & 0xFF000000u) | (std::min(b, 255u) << 16) | (std::min(g, 255u) << 8) | std::min(r, 255u);
  }
}

// A 64-bit digest of ImGui's last draw data: every vertex, index and command of every
// list (what reaches the window), 0 for none.
uint64_t Digest(const ImDrawData* dd) {
  if (!dd || !dd->Valid || dd->TotalVtxCount <= 0) return 0;
  uint64_t h = 0x9E3779B97F4A7C15ull;
  auto mix = [&h](const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, b + i, 8);
      h = (h ^ w) * 0x100000001B3ull;
      h ^= h >> 29;
    }
    uint64_t w = n;
    std::memcpy(&w, b + i, n - i);
    h = (h ^ w) * 0x100000001B3ull;
    h ^= h >> 29;
  };
  mix(&dd->DisplayPos, sizeof dd->DisplayPos);
  mix(&dd->DisplaySize, sizeof dd->DisplaySize);
  for (int l = 0; l < dd->CmdListsCount; l++) {
    const ImDrawList* list = dd->CmdLists[l];
    mix(list->VtxBuffer.Data, size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    mix(list->IdxBuffer.Data, size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& c : list->CmdBuffer) {
      mix(&c.ClipRect, sizeof c.ClipRect);
      const uint64_t words[4] = {uint64_t(reinterpret_cast<uintptr_t>(c.TextureId)), c.VtxOffset, c.IdxOffset,
                                 c.ElemCount};
      mix(words, sizeof words);
    }
  }
  return h ? h : 1;
}

// Takes what this frame drew (sig 0: nothing); a difference from the frame before moves
// the serial the presenter watches.
void Drawn(uint64_t sig) {
  if (sig != g_drawn_sig) g_drawn_serial++;
  g_drawn_sig = sig;
}

}  // namespace

UiCalls RealUiCalls() {
  UiCalls c;
  c.dialog_active = qvnui::DialogActive;
  c.battle_active = qvnui::BattleActive;
  c.menu_active = qvnui::MenuActive;
  c.menu_wants_settings = qvnui::MenuWantsSettings;
  c.skip_active = qvnui::SkipActive;
  c.caption_active = qvnui::CaptionActive;
  c.anim_frame = qvnui::AnimFrame;
  c.art_frame = qvnui::ArtFrame;
  c.anim_gc = qvnui::AnimGc;
  c.menu_draw = qvnui::MenuDraw;
  c.battle_draw = qvnui::BattleDraw;
  c.dialog_draw = qvnui::DialogDraw;
  c.menu_pause_draw = qvnui::MenuPauseDraw;
  c.screen_fade = qvnui::ScreenFade;
  c.caption_draw = qvnui::CaptionDraw;
  c.skip_draw = qvnui::SkipDraw;
  c.pointer_visible = qvnui::PointerVisible;
  c.pointer_hot = qvnui::PointerHot;
  c.pointer_begin = qvnui::PointerBegin;
  c.pointer_end = qvnui::PointerEnd;
  return c;
}

void Log(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::fprintf(stderr, "[qvn-gpu] menu: %s\n", buf);
}

void ClearInput() {
  ImGuiIO& io = ImGui::GetIO();
  std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
  std::fill(std::begin(io.MouseDown), std::end(io.MouseDown), false);
  io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
  io.MouseWheel = io.MouseWheelH = 0;
  io.ClearInputCharacters();
  RouteClear();
}

float MenuScale(ImVec2 size) {
  // The scale follows the height (600 high at least) but no further than the width allows:
  // 690 units across hold the menu's narrowed tab bar and its footer at scale 1, so a narrow
  // window (tall or not) scales down, never below the floor that keeps small text legible.
  const float by_height = std::max(600.0f, size.y);
  return std::max(kMinScale, std::min(by_height, size.x * 1080.0f / 690.0f) / 1080.0f);
}

void ScaleUp(float s, float d) {
  const ImGuiIO& io = ImGui::GetIO();
  if (s * d != g_font_scale || qvnfont::UiPx(d, io.DisplaySize.y) != g_font_ui) FontsUp(s, d);
  if (s != g_style_scale) {
    ImGui::GetStyle() = g_base;
    ImGui::GetStyle().ScaleAllSizes(s);
    g_style_scale = s;
  }
}

void Init(Vulkan::Device* device, qvnsdl::Window* window, uint8_t* settings, const Host& host) {
  g_dev = device;
  g_win = window;
  g_shared = settings;
  g_host = host;

  if (!ImGui::GetCurrentContext()) ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;

  BuildBaseStyle(g_base);
  ImGui::GetStyle() = g_base;

  // ImGui's platform side is ours (menu/imgui_glue.cpp); no gamepad of its own.
  GlueInit();
  io.BackendPlatformName = window ? "qvn_menu_sdl" : "qvn_menu";
  io.BackendRendererName = "qvn_menu_granite";
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;

  g_ok = RenderInit(device);
  if (!g_ok) Log("renderer set-up failed; the menu stays closed");

  TestInit();

  const char* home = std::getenv("HOME");
  g_mc_dir = home && *home ? std::string(home) + "/.local/share/qvn/mc0" : std::string();

  g_boot_values.clear();
  for (int i = 0;; i++) {
    const qvncfg::Entry* e = qvncfg::At(i);
    if (!e) break;
    if (!e->live) g_boot_values.emplace_back(e->key, qvncfg::Get(e->key));
  }

  g_seen_ver = qvncfg::Version();
  ApplySettings();

  const char* mode = qvncfg::CStr("overlay.mode");
  Log("ready: F1 / Esc or Back+Start opens, F10 overlay (%s); settings %s", mode ? mode : "",
      qvncfg::Path().c_str());
}

void FontsUp(float s, float d) {
  ImGuiIO& io = ImGui::GetIO();
  const int ui = qvnfont::UiPx(d, io.DisplaySize.y);
  qvnfont::Set set;
  if (!qvnfont::Build(io.Fonts, s * d, ui, &set)) Log("font atlas build failed");
  g_head = set.head;
  g_small = set.small;
  for (int i = 0; i < 4; i++) qvnui::g_ui_font[i] = set.ui[i];
  io.FontGlobalScale = 1.0f / d;
  RenderFonts();
  g_font_scale = s * d;
  g_font_ui = ui;
  g_font_px[0] = set.body ? qvnfont::BodyPx(s * d) : 0;
  g_font_px[1] = set.head ? qvnfont::HeadPx(s * d) : 0;
  g_font_px[2] = set.small ? qvnfont::SmallPx(s * d) : 0;
  g_font_px[3] = set.ui[0] ? ui : 0;
}

void SetOpen(bool open) {
  if (open == g_open) return;
  g_open = open;
  g_reset = true;
  const char* msg;
  if (open) {
    g_open_t = g_now();
    if (g_tab_req < 0) g_tab_req = g_tab;
    opt_focus_first();
    qvninput::SetMenuOpen(true);
    msg = "open (game input neutral)";
  } else {
    CaptureEnd();
    opt_edit_cancel();  // a text left unconfirmed is not stored, now or at the next opening
    qvncfg::SaveTick(true);
    qvninput::SetMenuOpen(false);
    msg = "closed";
  }
  Publish(false);
  Log("%s", msg);
}

void Frame(uint32_t vsync, const Stats& stats) {
  if (!g_ok) return;
  g_st = stats;
  const double now = g_now();
  Timing(now, stats.presents);

  TestSteps(vsync);
  if (SetupActive()) {
    // The screen stands in for everything else; the pointer is the system's own there.
    Cursors(true);
    g_visible = SetupFrame(vsync, stats);
    Drawn(g_visible ? Digest(ImGui::GetDrawData()) : 0);
    return;
  }
  TestTourTick(vsync);

  const uint32_t ver = qvncfg::Version();
  if (ver != g_seen_ver) {
    g_seen_ver = ver;
    ApplySettings();
    if (g_host.apply) g_host.apply();
  }
  if (TestTourOverlay()) g_overlay = 2;
  qvncfg::SaveTick(false);

  g_visible = false;
  bool dialog = false, battle = false, menu = false, skip = false;
  // A caption alone still needs a frame to be drawn in.
  const bool caption = !g_open && g_ui.caption_active();
  if (g_ui_rebuilt && stats.rect[2] > 0) {
    dialog = g_ui.dialog_active(vsync);
    battle = g_ui.battle_active(vsync);
    menu = g_ui.menu_active(vsync);
    skip = g_ui.skip_active();
    g_game_menu_up = menu ? g_ui.menu_wants_settings() : false;
  } else {
    skip = g_ui.skip_active();
    g_game_menu_up = false;
  }

  OpenRequest();
  Cursors(g_open);
  g_ui.pointer_begin();

  ImGuiIO& io = ImGui::GetIO();
  if (!g_open && g_overlay == 0 && !dialog && !battle && !menu && !skip && !caption) {
    const float fy = io.DisplayFramebufferScale.y;
    const float d = fy > 0 ? fy : 1.0f;
    if (g_ui.pointer_end(nullptr, stats.rect[0] / d, stats.rect[1] / d, stats.rect[2] / d, stats.rect[3] / d,
                         menu, false))
      SetOpen(true);
    PadFrame();
    Drawn(0);
    TestTourAfterFrame();  // a tour page whose menu was closed by hand still moves on
    return;
  }

  float d = 1;
  if (!TestTourRunning() && stats.real_window) {
    if (g_win) {
      GlueNewFrame(g_win, stats.win_w, stats.win_h);
      d = io.DisplayFramebufferScale.y > 0 ? io.DisplayFramebufferScale.y : 1.0f;
    }
  } else {
    io.DisplaySize = ImVec2(float(stats.win_w), float(stats.win_h));
    io.DisplayFramebufferScale = ImVec2(1, 1);
    io.DeltaTime = g_self_last < 0 ? 1.0f / 60.0f
                                   : static_cast<float>(std::clamp(now - g_self_last, 0.0001, 0.1));
    g_self_last = now;
  }
  if (!(io.DisplaySize.x > 0) || !(io.DisplaySize.y > 0)) {
    Drawn(0);
    return;
  }
  if (!(io.DeltaTime > 0)) io.DeltaTime = 0.0001f;  // ImGui refuses a zero step

  const float s = MenuScale(io.DisplaySize);
  ScaleUp(s, d);

  if (g_reset) ClearInput();
  PadFrame();
  g_reset = false;
  if (g_tab_req >= 0) {
    g_tab = g_tab_req;
    g_tab_req = -1;
    opt_focus_first();
  }

  ImGui::NewFrame();
  GlueAfterNewFrame();
  g_imgui_frames++;
  g_ui.anim_frame(now);
  g_ui.art_frame();
  g_ui.anim_gc(2.0);

  const float x = stats.rect[0] / d, y = stats.rect[1] / d, w = stats.rect[2] / d, h = stats.rect[3] / d;
  ImDrawList* bg = ImGui::GetBackgroundDrawList();
  ImFont* font = ImGui::GetFont();
  const int first = bg->VtxBuffer.Size;
  if (menu) g_ui.menu_draw(bg, font, x, y, w, h);
  if (battle) g_ui.battle_draw(bg, font, x, y, w, h, vsync);
  if (dialog) g_ui.dialog_draw(bg, font, x, y, w, h, now);
  // The game's pause panel lies over whatever it still stamps beneath it.
  if (menu) g_ui.menu_pause_draw(bg, font, x, y, w, h);
  Fade(bg, first, g_ui.screen_fade(vsync));

  if (!g_open) {
    g_ui.caption_draw(bg, font, x, y, w, h);
    if (skip) g_ui.skip_draw(bg, font, x, y, w, h);
  }
  if (g_ui.pointer_end(ImGui::GetForegroundDrawList(), x, y, w, h, menu, g_open)) SetOpen(true);
  if (g_open) {
    // Worked out here, after every way of opening in this frame (the game's request, the
    // gamepad combo, the pointer above, the tour's open stamped after `now`): an open of
    // this frame starts at 0, not from where the last open left the fade.
    g_fade = static_cast<float>(std::clamp((now - g_open_t) / 0.16, 0.0, 1.0));
    LayoutMenu(s);
  }
  if (g_overlay != 0) PerfOverlay(g_open ? ImGui::GetBackgroundDrawList() : ImGui::GetForegroundDrawList(), s);

  ImGui::Render();
  g_visible = ImGui::GetDrawData()->TotalVtxCount > 0;
  // While open the window presents every vblank anyway: no digest needed, only the change.
  if (g_open)
    Drawn(g_drawn_sig + 1 ? g_drawn_sig + 1 : 1);
  else
    Drawn(g_visible ? Digest(ImGui::GetDrawData()) : 0);
  TestTourAfterFrame();
}

bool IsOpen() { return g_open; }
uint64_t DrawnSerial() { return g_drawn_serial; }
bool Ready() { return g_ok; }
qvnsdl::Window* HostWindow() { return g_win; }
Vulkan::Device* HostDevice() { return g_dev; }
double Now() { return g_now(); }

bool Visible() {
  if (!g_ok || !g_visible || !ImGui::GetCurrentContext()) return false;
  const ImDrawData* dd = ImGui::GetDrawData();
  return dd && dd->Valid;
}

void Draw(Vulkan::CommandBuffer& cmd, uint32_t width, uint32_t height) {
  if (!Visible()) return;
  RenderDraw(cmd, ImGui::GetDrawData(), width, height);
}

void SetUiCallsForTest(const UiCalls& calls) { g_ui = calls; }
void SetClockForTest(double (*now)()) { g_now = now ? now : RealNow; }
uint64_t ImGuiFramesForTest() { return g_imgui_frames; }
void FontSizesForTest(int* body, int* head, int* small, int* ui) {
  *body = g_font_px[0];
  *head = g_font_px[1];
  *small = g_font_px[2];
  *ui = g_font_px[3];
}

void ResetForTest() {
  if (ImGui::GetCurrentContext()) ImGui::DestroyContext();
  g_dev = nullptr;
  g_win = nullptr;
  g_ok = g_open = g_visible = g_reset = g_game_menu_up = false;
  g_open_t = 0;
  g_shared = nullptr;
  g_host = Host();
  g_tab = 0;
  g_tab_req = -1;
  g_fade = 0;
  g_head = g_small = nullptr;
  for (auto& f : qvnui::g_ui_font) f = nullptr;
  g_overlay = 0;
  g_boot_values.clear();
  g_st = Stats();
  g_ft.clear();
  g_ft_pos = 0;
  g_fps_shown = g_vps_shown = 0;
  g_style_scale = g_font_scale = 0;
  g_font_ui = 0;
  std::fill(std::begin(g_font_px), std::end(g_font_px), 0);
  g_last_frame_t = g_fps_t0 = 0;
  g_fps_n = 0;
  g_fps_presents = 0;
  g_imgui_frames = 0;
  g_drawn_sig = g_drawn_serial = 0;
  g_cursor_shown = g_cursor_cur = -1;
  g_seen_request = -1;
  g_self_last = -1;
  g_ui = RealUiCalls();
  g_now = RealNow;
  RouteResetForTest();
  TestResetForTest();
  BackdropResetForTest();
}

}  // namespace qvnmenu

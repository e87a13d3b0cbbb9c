// The first-run setup screen's frame: a full-window panel with the disc image's status and
// CHOOSE / CONTINUE / QUIT, Ctrl+O and the gamepad's north button. Its events (keys, the
// mouse, dropped files) come through the overlay's event filter (menu/routing.cpp); its
// state and checks are in menu/setup.cpp.
#include <imgui/imgui.h>
#include <imgui/imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "menu/host.h"
#include "menu/setup.h"

namespace qvnmenu {

namespace {

constexpr uint32_t kAccent = 0xFFFFD676;
constexpr uint32_t kAmber = 0xFF62C4F4;
constexpr uint32_t kRule = 0x46EBB496;
constexpr uint32_t kText = 0xFFFCEEE8;
constexpr uint32_t kDim = 0xFFCDA296;

constexpr int kScancodeO = 18;

float Round(float v) { return std::round(v); }

void SectionHeader(const char* label, float s) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImFont* font = ImGui::GetFont();
  const float f = 0.8f * ImGui::GetFontSize();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float wc = ImGui::GetContentRegionAvail().x;
  dl->AddRectFilled(ImVec2(p.x + 3 * s, p.y + 0.25f * f), ImVec2(p.x + 3 * s + 0.5f * f, p.y + 0.75f * f), kAccent);
  dl->AddText(font, f, ImVec2(p.x + 3 * s + 0.9f * f, p.y), kAccent, label);
  const float lw = font->CalcTextSizeA(f, FLT_MAX, 0, label).x;
  dl->AddLine(ImVec2(p.x + 3 * s + 1.4f * f + lw, p.y + 0.55f * f), ImVec2(p.x + wc - 3 * s, p.y + 0.55f * f),
              kRule);
  ImGui::Dummy(ImVec2(wc, 1.25f * f));
}

// One of the three buttons (index 0 choose, 1 continue, 2 quit); true when pressed, never
// while disabled.
bool Button(int index, const char* id, const char* label, float w, bool enabled, bool primary, float s) {
  const float h = Round(44 * s);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGui::BeginDisabled(!enabled);
  const bool pressed = ImGui::InvisibleButton(id, ImVec2(w, h));
  ImGui::EndDisabled();
  const ImGuiID item = ImGui::GetItemID();
  ImGuiContext& g = *GImGui;
  if (SetupPeek().focus_req == index) {
    SetupTakeFocus();
    ImGui::SetFocusID(item, window);
    g.NavDisableHighlight = false;  // the navigation cursor shows
    g.NavDisableMouseHover = true;
    // ImGui's own first focus of a window that appears this frame (the first item, CHOOSE)
    // would be applied at the next frame, over this one.
    g.NavInitRequest = false;
    g.NavInitResultId = 0;
  }
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  const bool focused = g.NavId == item && g.NavWindow == window && !g.NavDisableHighlight;
  const bool hot = enabled && (ImGui::IsItemHovered() || focused);
  uint32_t fill, outline, text = kText;
  if (!enabled) {
    fill = 0xC82C0E0E;
    outline = kRule;
    text = 0xFF8C6A64;
  } else if (hot) {
    fill = 0xC8964C3C;
    outline = kAccent;
  } else if (primary) {
    fill = 0xDC5A281A;
    outline = 0x5AFFD676;
  } else {
    fill = 0xC82C0E0E;
    outline = kRule;
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, fill);
  dl->AddRect(a, b, outline);
  if (hot) DrawBrackets(dl, ImVec2(a.x - 3, a.y - 3), ImVec2(b.x + 3, b.y + 3), kAccent, 7 * s, 1.5f * s);
  const ImVec2 ts = ImGui::CalcTextSize(label);
  dl->AddText(ImVec2(Round(a.x + (w - ts.x) / 2), Round(a.y + (h - ts.y) / 2)), text, label);
  return pressed && enabled;
}

}  // namespace

bool SetupFrame(uint32_t, const Stats& stats) {
  // The chooser's answer, when it came.
  SetupPoll();

  ImGuiIO& io = ImGui::GetIO();
  float d = 1;
  qvnsdl::Window* window = HostWindow();
  if (stats.real_window && window) {
    GlueNewFrame(window, stats.win_w, stats.win_h);
    d = io.DisplayFramebufferScale.y > 0 ? io.DisplayFramebufferScale.y : 1.0f;
  } else {
    io.DisplaySize = ImVec2(float(stats.win_w), float(stats.win_h));
    io.DeltaTime = 1.0f / 60.0f;
    io.DisplayFramebufferScale = ImVec2(1, 1);
  }
  const float W = io.DisplaySize.x, H = io.DisplaySize.y;
  if (!(W > 0) || !(H > 0)) return false;

  const float s = MenuScale(ImVec2(W, H));
  ScaleUp(s, d);
  if (g_reset) ClearInput();
  PadFrame();
  g_reset = false;
  // Escape and the gamepad's cancel button leave the focused button focused: ImGui's cancel
  // would clear the focus (Enter and A then do nothing), and the screen has nothing for it
  // to close. Escape's key map entry is left out for this frame's navigation only.
  io.NavInputs[ImGuiNavInput_Cancel] = 0;
  const int escape = io.KeyMap[ImGuiKey_Escape];
  io.KeyMap[ImGuiKey_Escape] = -1;
  ImGui::NewFrame();
  io.KeyMap[ImGuiKey_Escape] = escape;
  GlueAfterNewFrame();

  ImDrawList* bg = ImGui::GetBackgroundDrawList();
  bg->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(W, H), 0xFF280C0C, 0xFF280C0C, 0xFF0E0303, 0xFF0E0303);
  BackdropLayer(bg, ImVec2(W, H), s, 1);

  const float w = std::min(Round(1180 * s), W - 40 * s);
  const float h = std::min(Round(470 * s), H - 40 * s);
  const ImVec2 pos(Round((W - w) / 2), Round((H - h) / 2));
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(ImVec2(w, h));
  ImGui::Begin("##setup", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
  const ImVec2 pad = ImGui::GetStyle().WindowPadding;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  Panel(dl, pos, ImVec2(pos.x + w, pos.y + h), s, 1, true);

  // Header: the title, the screen's name at its right, a rule and the accent bar.
  const ImVec2 c0 = ImGui::GetCursorScreenPos();
  const float cw = ImGui::GetContentRegionAvail().x;
  const float right = c0.x + cw;
  ImFont* head = g_head ? g_head : ImGui::GetFont();
  ImFont* small = g_small ? g_small : ImGui::GetFont();
  ImGui::PushFont(head);
  const char* title = "QUORVANE BOOK ONE \xE2\x80\x94 PC";
  const float title_h = ImGui::CalcTextSize(title).y;
  dl->AddText(c0, kText, title);
  ImGui::PopFont();
  const float title_bottom = c0.y + title_h;
  ImGui::PushFont(small);
  const char* tag = "FIRST-TIME SETUP";
  const ImVec2 tag_size = ImGui::CalcTextSize(tag);
  dl->AddText(ImVec2(right - tag_size.x, title_bottom - 4 * s - tag_size.y), 0xFF999171, tag);
  ImGui::PopFont();
  dl->AddLine(ImVec2(c0.x, title_bottom + 6 * s), ImVec2(right, title_bottom + 6 * s), kRule, 1);
  dl->AddRectFilled(ImVec2(c0.x, title_bottom + 5 * s), ImVec2(c0.x + 120 * s, title_bottom + 8 * s), kAccent);
  ImGui::SetCursorScreenPos(ImVec2(c0.x, title_bottom + 30 * s));

  // What to do.
  SectionHeader("DISC IMAGE", s);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(kDim));
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(
      "The game runs from your own copy of the disc. Choose its disc image (.iso), or drop the file on this "
      "window.");
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 14 * s));

  // The status box: accent once a candidate passed, amber otherwise.
  const SetupView v = SetupPeek();
  SectionHeader("STATUS", s);
  const ImVec2 b0 = ImGui::GetCursorScreenPos();
  const ImVec2 b1(b0.x + cw, b0.y + Round(96 * s));
  const bool ok = v.status == 0;
  const uint32_t stripe = ok ? kAccent : kAmber;
  dl->AddRectFilled(b0, b1, 0xAA220A0A);
  dl->AddRect(b0, b1, ok ? 0x5AFFD676 : 0x5A62C4F4);
  dl->AddRectFilled(b0, ImVec2(b0.x + 4 * s, b1.y), stripe);
  dl->PushClipRect(b0, b1, true);
  const ImVec2 mpos(b0.x + 22 * s, b0.y + 14 * s);
  const float wrap = b1.x - 16 * s - mpos.x;
  const char* message = SetupStatusLine();
  ImFont* body = ImGui::GetFont();
  const float body_px = ImGui::GetFontSize();
  dl->AddText(body, body_px, mpos, stripe, message, nullptr, wrap);
  if (!v.pending) {
    const float mh = body->CalcTextSizeA(body_px, FLT_MAX, wrap, message).y;
    ImGui::PushFont(small);
    dl->AddText(small, ImGui::GetFontSize(), ImVec2(mpos.x, mpos.y + mh + 2 * s), kDim, v.detail->c_str(), nullptr,
                wrap);
    ImGui::PopFont();
  }
  dl->PopClipRect();
  ImGui::Dummy(ImVec2(cw, b1.y - b0.y));

  // The buttons at the panel's foot, then the hint right-aligned on their row.
  const float bh = Round(44 * s);
  ImGui::SetCursorScreenPos(ImVec2(c0.x, pos.y + h - pad.y - bh));
  if (Button(0, "##choose", "CHOOSE DISC IMAGE\xE2\x80\xA6", Round(300 * s), !v.pending, false, s)) SetupChoose();
  ImGui::SameLine();
  if (Button(1, "##continue", "CONTINUE", Round(190 * s), v.status == 0, true, s)) SetupContinue();
  ImGui::SameLine();
  if (Button(2, "##quit", "QUIT", Round(190 * s), true, false, s)) SetupQuit();
  const float last_right = ImGui::GetItemRectMax().x;
  const float row_mid = ImGui::GetItemRectMin().y + bh / 2;
  ImGui::PushFont(small);
  // Beside the buttons when it fits there, shortened when that fits; else above the row.
  const char* const hints[2] = {"A / Enter  select      Ctrl+O  choose", "Enter  select   Ctrl+O  choose"};
  bool placed = false;
  for (const char* hint : hints) {
    const ImVec2 hs = ImGui::CalcTextSize(hint);
    if (last_right + 12 * s + hs.x > right) continue;
    dl->AddText(ImVec2(right - hs.x, Round(row_mid - hs.y / 2)), kDim, hint);
    placed = true;
    break;
  }
  if (!placed) {
    const char* hint = hints[ImGui::CalcTextSize(hints[0]).x <= cw ? 0 : 1];
    const ImVec2 hs = ImGui::CalcTextSize(hint);
    dl->AddText(ImVec2(std::max(c0.x, right - hs.x), Round(row_mid - bh / 2 - 6 * s - hs.y)), kDim, hint);
  }
  ImGui::PopFont();

  ImGui::End();

  // Ctrl+O (the O key newly down with Ctrl held) or the north face button: the chooser.
  if ((io.KeyCtrl && ImGui::IsKeyPressed(kScancodeO, false)) || PadKeyPressed(kPadFaceUp, false)) SetupChoose();

  ImGui::Render();
  return ImGui::GetDrawData()->TotalVtxCount > 0;
}

}  // namespace qvnmenu

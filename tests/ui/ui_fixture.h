// Shared fixture of the rebuilt-UI drawing tests: an ImGui frame (no GPU) with the
// overlay's real fonts (one atlas per process), an empty settings store, no prompt icons, and helpers that read back
// what a call added to the background draw list.
#pragma once

#include <gtest/gtest.h>
#include <imgui/imgui.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "fonts/fonts.h"
#include "overlay/ui_font.h"
#include "ui/prompts.h"

namespace uitest {

inline qvnfont::Set& Fonts() {
  static qvnfont::Set set;
  return set;
}

inline ImFontAtlas* Atlas() {
  static ImFontAtlas* atlas = [] {
    auto* a = new ImFontAtlas();
    EXPECT_TRUE(qvnfont::Build(a, 1.0f, 24, &Fonts()));
    a->SetTexID(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(1)));
    for (int i = 0; i < 4; ++i) qvnui::g_ui_font[i] = Fonts().ui[i];
    return a;
  }();
  return atlas;
}

// Vertices added to a draw list since a mark.
struct Added {
  std::vector<ImDrawVert> v;
  std::vector<ImDrawVert> Colour(unsigned col) const {
    std::vector<ImDrawVert> out;
    for (const ImDrawVert& x : v)
      if (x.col == col) out.push_back(x);
    return out;
  }
  size_t Count(unsigned col) const { return Colour(col).size(); }
};

struct Box {
  float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
};
inline Box Bounds(const std::vector<ImDrawVert>& v) {
  Box b;
  for (const ImDrawVert& x : v) {
    b.x0 = std::min(b.x0, x.pos.x);
    b.y0 = std::min(b.y0, x.pos.y);
    b.x1 = std::max(b.x1, x.pos.x);
    b.y1 = std::max(b.y1, x.pos.y);
  }
  return b;
}
inline ImVec2 Centroid(const std::vector<ImDrawVert>& v) {
  double x = 0, y = 0;
  for (const ImDrawVert& p : v) {
    x += p.pos.x;
    y += p.pos.y;
  }
  return v.empty() ? ImVec2(0, 0) : ImVec2(float(x / v.size()), float(y / v.size()));
}

class UiFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = ImGui::CreateContext(Atlas());
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 960);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    ImGui::NewFrame();
    list_ = ImGui::GetBackgroundDrawList();
    font_ = Fonts().ui[0];
    ASSERT_NE(font_, nullptr);
    qvncfg::ResetForTest();
    // No prompt icons unless a test provides them.
    const char* app = std::getenv("APPDIR");
    if (app) saved_appdir_ = app;
    had_appdir_ = app != nullptr;
    setenv("APPDIR", "/nonexistent-qvn-test-prompts", 1);
    qvnui::PromptsResetForTest();
    qvnui::PromptsFrame(false);
  }
  void TearDown() override {
    ImGui::EndFrame();
    ImGui::DestroyContext(ctx_);
    qvncfg::ResetForTest();
    if (had_appdir_)
      setenv("APPDIR", saved_appdir_.c_str(), 1);
    else
      unsetenv("APPDIR");
    qvnui::PromptsResetForTest();
    qvnui::PromptsSetUploadForTest(nullptr);
  }

  int Mark() const { return list_->VtxBuffer.Size; }
  Added Since(int mark) const {
    Added a;
    for (int i = mark; i < list_->VtxBuffer.Size; ++i) a.v.push_back(list_->VtxBuffer[i]);
    return a;
  }
  float W(float size, const char* text) const { return font_->CalcTextSizeA(size, 1e9f, 0.0f, text).x; }

  ImGuiContext* ctx_ = nullptr;
  ImDrawList* list_ = nullptr;
  ImFont* font_ = nullptr;
  std::string saved_appdir_;
  bool had_appdir_ = false;
};

}  // namespace uitest

// Fixture of the rebuilt screens' tests: the UI frame with its real fonts, a pointer record
// whose game half the test writes, a picture of 640 x 448 at (0, 0) (K = 1, Kx = 7/6), an
// optional prompt-icon folder, and draw-list probes (glyphs by their atlas coordinates,
// texture ids of draw commands).
#pragma once

#include <stb/stb_image_write.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "ui/layout.h"
#include "ui/pointer.h"
#include "ui/prompts.h"
#include "ui_fixture.h"

namespace uitest {

inline double g_screen_now = 5000.0;
inline double ScreenClock() { return g_screen_now; }

class Screens : public UiFrame {
 protected:
  void SetUp() override {
    UiFrame::SetUp();
    qvnui::PointerResetForTest();
    qvnui::LayoutResetForTest();
    g_screen_now = 5000.0;
    qvnui::PointerSetClockForTest(ScreenClock);
    std::memset(buf_, 0, sizeof buf_);
    qvnui::PointerInit(reinterpret_cast<uint8_t*>(buf_) - kPointerOffset);
    qvnui::LayoutBegin(0, 0, 640, 448);
  }
  void TearDown() override {
    qvnui::PointerSetClockForTest(nullptr);
    qvnui::PointerResetForTest();
    UiFrame::TearDown();
    if (!app_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(app_, ec);
    }
  }
  GpuUiPointer& Rec() { return *reinterpret_cast<GpuUiPointer*>(buf_); }
  // The game publishes its half: skip word and caption.
  void Game(uint32_t skip, const std::string& caption = "") {
    GpuUiPointer& r = Rec();
    r.game_seq += 2;
    r.skip = skip;
    r.caption_len = uint32_t(caption.size());
    std::memcpy(r.caption, caption.data(), std::min<size_t>(caption.size(), 256));
  }
  // Ends the pointer frame over the picture (the game's half is read here) and starts the
  // next one; true when a click landed on the settings hint.
  bool PointerFrame(bool menu = false) {
    g_screen_now += 1.0 / 60;
    const bool settings = qvnui::PointerEnd(nullptr, 0, 0, 640, 448, menu, false);
    qvnui::PointerBegin();
    return settings;
  }
  // Prompt icons: an empty folder under APPDIR; Icon() adds one (uploads return 200 +
  // the button number).
  void IconFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvnscreens-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    app_ = tmpl;
    setenv("APPDIR", app_.c_str(), 1);
    qvnui::PromptsResetForTest();
    qvnui::PromptsSetUploadForTest([](uint64_t, const uint32_t* rgba, uint32_t, uint32_t) -> uint64_t {
      return 200 + (rgba[0] & 0xFF);
    });
  }
  // An icon of button b for a family; its upload id is 200 + b.
  void Icon(const char* family, const char* button, int b) {
    const std::filesystem::path p = std::filesystem::path(app_) / "usr/share/qvn/prompts" / family / "default" /
                                    (std::string(button) + ".png");
    std::filesystem::create_directories(p.parent_path());
    const std::vector<uint32_t> px(16, 0xFF000000u | uint32_t(b));
    ASSERT_TRUE(stbi_write_png(p.c_str(), 4, 4, 4, px.data(), 16));
  }
  // Draw commands since a command mark that use texture id.
  int Textured(int cmd_mark, uint64_t id) const {
    int n = 0;
    for (int i = cmd_mark; i < list_->CmdBuffer.Size; ++i)
      if (reinterpret_cast<uintptr_t>(list_->CmdBuffer[i].TextureId) == id && list_->CmdBuffer[i].ElemCount > 0) n++;
    return n;
  }
  int CmdMark() const { return list_->CmdBuffer.Size; }

  alignas(8) uint8_t buf_[0x1A0];
  std::string app_;
};

// The quads of glyph cp of font f (its atlas corner) among the vertices: their top-left
// corners.
inline std::vector<ImVec2> GlyphQuads(const Added& a, ImFont* f, unsigned cp, unsigned colour = 0) {
  std::vector<ImVec2> out;
  const ImFontGlyph* g = f ? f->FindGlyphNoFallback(ImWchar(cp)) : nullptr;
  if (!g) return out;
  for (const ImDrawVert& v : a.v)
    if (v.uv.x == g->U0 && v.uv.y == g->V0 && (colour == 0 || v.col == colour)) out.push_back(v.pos);
  return out;
}

// The same as rectangles (top-left, bottom-right), for telling text sizes apart.
inline std::vector<Box> GlyphRects(const Added& a, ImFont* f, unsigned cp) {
  std::vector<Box> out;
  const ImFontGlyph* g = f ? f->FindGlyphNoFallback(ImWchar(cp)) : nullptr;
  if (!g) return out;
  for (size_t i = 0; i + 2 < a.v.size(); ++i)
    if (a.v[i].uv.x == g->U0 && a.v[i].uv.y == g->V0 && a.v[i + 2].uv.x == g->U1 && a.v[i + 2].uv.y == g->V1)
      out.push_back(Box{a.v[i].pos.x, a.v[i].pos.y, a.v[i + 2].pos.x, a.v[i + 2].pos.y});
  return out;
}

}  // namespace uitest

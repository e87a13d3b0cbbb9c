/*
 * Checks the embedded font data, the pixel-size functions that derive font sizes from scale,
 * density and screen height, and the ImGui atlas built from them. The atlas test builds seven
 * fonts through ImGuiWithFonts, checks their sizes and glyph coverage against the texture's alpha,
 * then draws text in one frame and destroys the context.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "imgui_fonts.h"

namespace {

TEST(Fonts, EmbeddedFilesAreTrueType) {
  const qvnfont::Blob blobs[] = {qvnfont::kFontBody, qvnfont::kFontHead, qvnfont::kGameBody,
                                 qvnfont::kGameBold, qvnfont::kGameLabel, qvnfont::kGameNumber};
  for (const auto& b : blobs) {
    // Each blob must exceed 10000 bytes and start with the TrueType version bytes 00 01 00 00.
    ASSERT_GT(*b.size, 10000u);
    const unsigned char ttf[4] = {0, 1, 0, 0};
    EXPECT_EQ(0, std::memcmp(b.data, ttf, 4));
  }
  // Game body and bold share one data pointer, while body and head must be distinct files.
  EXPECT_EQ(qvnfont::kGameBody.data, qvnfont::kGameBold.data);
  EXPECT_NE(qvnfont::kFontBody.data, qvnfont::kFontHead.data);
  EXPECT_NE(*qvnfont::kGameLabel.size, *qvnfont::kGameNumber.size);
}

TEST(Fonts, SizesFollowScaleDensityAndHeight) {
  struct Case {
    float height;
    int body, head, small, ui;
  };
  // d = 1; s = max(600, height) / 1080.
  const Case cases[] = {{540, 15, 24, 11, 24}, {590, 15, 24, 11, 26}, {1080, 27, 44, 20, 48},
                        {2160, 54, 88, 40, 96}, {4320, 108, 176, 80, 96}, {100, 15, 24, 11, 24}};
  for (const Case& c : cases) {
    // The body, head and small sizes use s, clamped so that heights below 600 count as 600: 540
    // and 100 both give s = 0.556 and body 15. UiPx takes the raw height and, per the table, gives
    // 24 up to 540 and 96 at both 2160 and 4320.
    const float s = std::max(600.0f, c.height) / 1080.0f;
    EXPECT_EQ(c.body, qvnfont::BodyPx(s)) << c.height;
    EXPECT_EQ(c.head, qvnfont::HeadPx(s)) << c.height;
    EXPECT_EQ(c.small, qvnfont::SmallPx(s)) << c.height;
    EXPECT_EQ(c.ui, qvnfont::UiPx(1.0f, c.height)) << c.height;
  }
  EXPECT_EQ(48, qvnfont::UiPx(2.0f, 540));  // density counts for the UI size
  // Halves round away from zero, in both directions.
  EXPECT_EQ(3, qvnfont::Round(2.5f));
  EXPECT_EQ(-3, qvnfont::Round(-2.5f));
}

// Alpha of the atlas inside a glyph's rectangle.
int Ink(const ImFontGlyph* g, const unsigned char* px, int w, int h) {
  int sum = 0;
  // UVs are scaled to texel bounds by truncation. The sum covers the half-open rectangle of the
  // row-major alpha texture, w bytes per row.
  const int x0 = static_cast<int>(g->U0 * w), x1 = static_cast<int>(g->U1 * w);
  const int y0 = static_cast<int>(g->V0 * h), y1 = static_cast<int>(g->V1 * h);
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) sum += px[y * w + x];
  return sum;
}

TEST(Fonts, AtlasHoldsAllSevenWithInkAndTheOverlaysSymbols) {
  const qvnfont::Set set = qvntest::ImGuiWithFonts(1.0f, 24);
  ImGuiIO& io = ImGui::GetIO();
  ASSERT_TRUE(io.Fonts->IsBuilt());
  // Body, head and small, plus the four UI fonts.
  ASSERT_EQ(7, io.Fonts->Fonts.Size);
  EXPECT_EQ(io.Fonts->Fonts[0], set.body);  // the default font
  // At scale 1.0 these sizes match the 1080 row of the table, and the UI fonts take the 24 passed
  // in.
  EXPECT_FLOAT_EQ(27, set.body->FontSize);
  EXPECT_FLOAT_EQ(44, set.head->FontSize);
  EXPECT_FLOAT_EQ(20, set.small->FontSize);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(set.ui[i], qvnui::g_ui_font[i]);
    EXPECT_FLOAT_EQ(24, set.ui[i]->FontSize);
  }
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsAlpha8(&px, &w, &h);
  ASSERT_TRUE(px && w > 0 && h > 0);
  ImFont* fonts[] = {set.body, set.head, set.small, set.ui[0], set.ui[1], set.ui[2], set.ui[3]};
  for (ImFont* f : fonts) {
    // Also the key labels' minus sign and white triangle, and the title's marks.
    for (ImWchar c : {ImWchar('A'), ImWchar('g'), ImWchar(0x2014), ImWchar(0x2026), ImWchar(0xB0), ImWchar(0x2212),
                      ImWchar(0x25B3), ImWchar(0xAE), ImWchar(0x2122)}) {
      const ImFontGlyph* g = f->FindGlyphNoFallback(c);
      ASSERT_NE(nullptr, g) << std::hex << c;
      // More than 255 means more than one fully opaque texel's worth of ink.
      EXPECT_GT(Ink(g, px, w, h), 255) << std::hex << c;
    }
    EXPECT_EQ(nullptr, f->FindGlyphNoFallback(0x4E00));  // outside the ranges
    // The drawn triangle stands on the baseline and is an outline: its middle is empty.
    const ImFontGlyph* tri = f->FindGlyphNoFallback(0x25B3);
    const ImFontGlyph* cap = f->FindGlyphNoFallback('H');
    // Equal bottom edges with 'H' put the triangle on the baseline. Its height must exceed 40% of
    // the cap height.
    EXPECT_FLOAT_EQ(cap->Y1, tri->Y1);
    EXPECT_GT(tri->Y1 - tri->Y0, 0.4f * (cap->Y1 - cap->Y0));
    // Samples the horizontal middle, 70% of the way down the glyph's texture rectangle, where an
    // outline has no ink.
    const int mx = int((tri->U0 + tri->U1) * 0.5f * w), my = int((tri->V0 * 0.3f + tri->V1 * 0.7f) * h);
    EXPECT_EQ(0, px[my * w + mx]);
  }
  // Text drawn in a frame leaves vertices in its box.
  ImGui::NewFrame();
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const int before = dl->VtxBuffer.Size;
  dl->AddText(set.ui[2], 24, ImVec2(10, 10), 0xFFFFFFFF, "Quorvane \xE2\x80\x94 90\xC2\xB0");
  ASSERT_GT(dl->VtxBuffer.Size, before);
  for (int i = before; i < dl->VtxBuffer.Size; i++) {
    EXPECT_GE(dl->VtxBuffer[i].pos.x, 10);
    EXPECT_GE(dl->VtxBuffer[i].pos.y, 10);
    // Allows one pixel beyond the 24-pixel line height.
    EXPECT_LE(dl->VtxBuffer[i].pos.y, 10 + 24 + 1);
  }
  ImGui::Render();
  ImGui::DestroyContext();
}

}  // namespace

// Text drawing into an ImGui draw list: rich text with button glyphs, outlined text, small
// capitals, key labels, shoulder glyphs, the vector glyph styles and capital centring. The
// checks read back the vertices each call added.
#include <cmath>
#include <map>
#include <string>

#include "ui/text.h"
#include "ui_fixture.h"

namespace {

using uitest::Added;
using uitest::Bounds;
using uitest::Centroid;

// Glyph quads (4 vertices each) among vertices of one colour, as the characters whose
// atlas coordinates they carry.
std::string Chars(ImFont* font, const std::vector<ImDrawVert>& v) {
  std::string out;
  for (size_t i = 0; i + 3 < v.size(); i += 4) {
    char found = '?';
    for (int c = 0x21; c < 0x7F; ++c) {
      const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
      if (g && g->U0 == v[i].uv.x && g->V0 == v[i].uv.y) found = static_cast<char>(c);
    }
    out += found;
  }
  return out;
}

class TextDraw : public uitest::UiFrame {};

TEST_F(TextDraw, RichTextWidthsAndGlyphPlaces) {
  const char* text = "A\xC3\x97" "B\xC3\x97";
  const float size = 20.0f, x = 100.0f, y = 40.0f;
  const float want = W(size, "A") + W(size, "B") + 2.0f * size;
  EXPECT_FLOAT_EQ(qvnui::RichTextWidth(font_, size, text), want);
  qvncfg::Set("display.prompts", "xbox");
  int m = Mark();
  EXPECT_FLOAT_EQ(qvnui::RichText(list_, font_, size, x, y, 0xFFFFFFFF, text, 1.0f), want);
  // Two discs (the Xbox prompts' glyphs), each centred one half size after its pen and
  // 0.55 size below the top.
  std::vector<ImDrawVert> disc = Since(m).Colour(0xE61E0C0C);
  ASSERT_EQ(disc.size(), 48u);
  ImVec2 c0 = Centroid({disc.begin(), disc.begin() + 24});
  ImVec2 c1 = Centroid({disc.begin() + 24, disc.end()});
  EXPECT_NEAR(c0.x, x + W(size, "A") + 0.5f * size, 1e-3);
  EXPECT_NEAR(c0.y, y + 0.55f * size, 1e-3);
  EXPECT_NEAR(c1.x, x + W(size, "A") + size + W(size, "B") + 0.5f * size, 1e-3);
  // The text runs between them, with their outline.
  EXPECT_EQ(Chars(font_, Since(m).Colour(0xFFFFFFFF)), "AB");
  EXPECT_EQ(Since(m).Count(0xF0100604), 2u * 8u * 4u);

  // Lookalike sequences are ordinary text; a lone lead byte at the end is text too.
  for (const char* plain : {"x\xE2\x96\xA0y", "x\xE2\x97\x8Cy", "ab\xE2\x96", "\xC3\x98"}) {
    EXPECT_FLOAT_EQ(qvnui::RichTextWidth(font_, size, plain), W(size, plain)) << plain;
  }
  // Each of the four symbols is one glyph, of one size.
  for (const char* sym : {"\xC3\x97", "\xE2\x97\x8B", "\xE2\x96\xA1", "\xE2\x96\xB3"})
    EXPECT_FLOAT_EQ(qvnui::RichTextWidth(font_, size, sym), size);
  EXPECT_FLOAT_EQ(qvnui::RichTextWidth(font_, size, ""), 0.0f);
}

TEST_F(TextDraw, RichTextGlyphsDimBelowHalfAlpha) {
  qvncfg::Set("display.prompts", "playstation");
  int m = Mark();
  qvnui::RichText(list_, font_, 20, 0, 0, 0xFFFFFFFF, "\xE2\x96\xB3", 0.49f);
  EXPECT_EQ(Since(m).Count(0xAA1E0C0C), 24u);
  m = Mark();
  qvnui::RichText(list_, font_, 20, 0, 0, 0xFFFFFFFF, "\xE2\x96\xB3", 0.5f);
  EXPECT_EQ(Since(m).Count(0xE61E0C0C), 24u);
}

TEST_F(TextDraw, OutlineTextLayers) {
  const ImVec2 pos(100, 200);
  int m = Mark();
  qvnui::OutlineText(list_, font_, 20, pos, 0xFFFCEEE8, "H", 0.5f);
  Added a = Since(m);
  std::vector<ImDrawVert> text = a.Colour(0x7FFCEEE8), shadow = a.Colour(0x55060000), outline = a.Colour(0x78100604);
  ASSERT_EQ(text.size(), 4u);
  ASSERT_EQ(shadow.size(), 4u);
  ASSERT_EQ(outline.size(), 32u);
  EXPECT_EQ(a.v.size(), 40u);
  // Shadow 0.07 S down and right; outline radius max(0.045 S, 1) = 1, starting at angle 0.
  // (ImGui floors each text position, so compare through the same floor.)
  const ImVec2 t0 = text[0].pos;
  EXPECT_FLOAT_EQ(shadow[0].pos.x - t0.x, std::floor(pos.x + 1.4f) - pos.x);
  EXPECT_FLOAT_EQ(shadow[0].pos.y - t0.y, std::floor(pos.y + 1.4f) - pos.y);
  for (int i = 0; i < 8; ++i) {
    const float th = i * 0.785398f;
    EXPECT_FLOAT_EQ(outline[i * 4].pos.x - t0.x, std::floor(pos.x + std::cos(th)) - pos.x) << i;
    EXPECT_FLOAT_EQ(outline[i * 4].pos.y - t0.y, std::floor(pos.y + std::sin(th)) - pos.y) << i;
  }
  // HaloText draws the same.
  m = Mark();
  qvnui::HaloText(list_, font_, 20, pos, 0xFFFCEEE8, "H", 0.5f);
  Added b = Since(m);
  ASSERT_EQ(b.v.size(), a.v.size());
  for (size_t i = 0; i < a.v.size(); ++i) {
    EXPECT_EQ(b.v[i].col, a.v[i].col);
    EXPECT_EQ(b.v[i].pos.x, a.v[i].pos.x);
  }
}

TEST_F(TextDraw, AlphaOutOfRangeSaturates) {
  auto colours = [&](float alpha) {
    int m = Mark();
    qvnui::OutlineText(list_, font_, 20, ImVec2(10, 10), 0xFFFCEEE8, "Hi", alpha);
    qvnui::KeyTag(list_, font_, 10, 60, 30, "F1", alpha);
    std::vector<unsigned> out;
    for (const ImDrawVert& v : Since(m).v) out.push_back(v.col);
    return out;
  };
  const std::vector<unsigned> full = colours(1.0f);
  EXPECT_EQ(colours(1.7f), full);
  EXPECT_EQ(colours(100.0f), full);
  for (float alpha : {-0.5f, -100.0f, std::nanf("")})
    for (unsigned c : colours(alpha)) EXPECT_EQ(c >> 24, 0u) << alpha;
}

TEST_F(TextDraw, SmallCapsSizesAndWidth) {
  const float S = 20.0f;
  struct Case {
    const char* text;
    const char* big;  // per character: 'B' full size, 's' small, ' ' undrawn space
  } const cases[] = {{"new game", "Bss Bsss"}, {"HP 10", "Bs BB"}, {"a-b", "BBs"}, {"x", "B"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ImVec2 pos(50, 50);
    int m = Mark();
    const float w = qvnui::SmallCaps(list_, font_, S, pos, 0xFFFFFFFF, c.text, 1.0f, true);
    std::vector<ImDrawVert> quads = Since(m).Colour(0xFFFFFFFF);
    float want = 0.0f;
    size_t q = 0;
    for (size_t i = 0; c.text[i]; ++i) {
      const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c.text[i])));
      const float s = c.big[i] == 's' ? 0.78f * S : S;
      const char one[2] = {up, 0};
      const float pen = pos.x + want;
      want += W(s, one) + 0.02f * S;
      if (c.big[i] == ' ') continue;
      ASSERT_LT(q * 4 + 3, quads.size());
      const ImFontGlyph* g = font_->FindGlyph(static_cast<ImWchar>(up));
      const float scale = s / font_->FontSize;
      EXPECT_EQ(Chars(font_, {quads.begin() + q * 4, quads.begin() + q * 4 + 4}), std::string(1, up));
      EXPECT_FLOAT_EQ(quads[q * 4].pos.x, std::floor(pen) + g->X0 * scale) << i;
      EXPECT_FLOAT_EQ(quads[q * 4].pos.y, std::floor(pos.y + (S - s) * 0.82f) + g->Y0 * scale) << i;
      EXPECT_NEAR(quads[q * 4 + 2].pos.y - quads[q * 4].pos.y, (g->Y1 - g->Y0) * scale, 1e-4) << i;
      ++q;
    }
    EXPECT_EQ(q * 4, quads.size());
    EXPECT_NEAR(w, want, 1e-3);
    // Measuring alone draws nothing and gives the same width.
    m = Mark();
    EXPECT_FLOAT_EQ(qvnui::SmallCaps(list_, font_, S, pos, 0xFFFFFFFF, c.text, 1.0f, false), w);
    EXPECT_EQ(Since(m).v.size(), 0u);
  }
  EXPECT_EQ(qvnui::SmallCaps(list_, font_, S, ImVec2(0, 0), 0xFFFFFFFF, "", 1.0f, true), 0.0f);
}

TEST_F(TextDraw, KeyTagBox) {
  const float h = 30, x = 10, y = 100;
  int m = Mark();
  const float w = qvnui::KeyTag(list_, font_, x, y, h, "F1", 0.5f);
  EXPECT_FLOAT_EQ(w, 0.7f * h + W(0.78f * h, "F1"));
  Added a = Since(m);
  // Fill (trunc(230 x 0.5) = 115), outline (80), label (127).
  uitest::Box fill = Bounds(a.Colour(0x731E0C0C));
  EXPECT_NEAR(fill.x0, x, 0.6);
  EXPECT_NEAR(fill.x1, x + w, 0.6);
  EXPECT_NEAR(fill.y0, y - 0.5f * h, 0.6);
  EXPECT_NEAR(fill.y1, y + 0.5f * h, 0.6);
  EXPECT_GT(a.Count(0x50EBB496), 0u);
  EXPECT_EQ(Chars(font_, a.Colour(0x7FFCEEE8)), "F1");
}

TEST_F(TextDraw, ShoulderLabelsFollowThePromptFamily) {
  const float h = 24;
  struct Case {
    const char* prompts;
    const char* layout;
    bool pad;
    int side;
    const char* label;
  } const cases[] = {{"xbox", "playstation", false, 0, "LB"},  {"xbox", "nintendo", true, 1, "RB"},
                     {"playstation", "xbox", false, 0, "L1"},  {"playstation", "xbox", true, 1, "R1"},
                     {"nintendo", "playstation", false, 0, "L"}, {"nintendo", "xbox", false, 3, "R"},
                     {"keyboard", "playstation", true, 0, "Q"},  {"keyboard", "xbox", false, 1, "E"},
                     {"auto", "playstation", true, 0, "L1"},     {"auto", "playstation", false, 0, "Q"},
                     {"auto", "", true, 1, "RB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prompts) + " " + c.layout + (c.pad ? " pad" : " no pad"));
    qvncfg::Set("display.prompts", c.prompts);
    qvncfg::Set("gamepad.layout", c.layout);
    qvnui::PromptsFrame(c.pad);
    int m = Mark();
    const float w = qvnui::ShoulderGlyph(list_, font_, 5, 50, h, c.side);
    EXPECT_FLOAT_EQ(w, 0.7f * h + W(0.78f * h, c.label));
    EXPECT_EQ(Chars(font_, Since(m).Colour(0xFFFCEEE8)), c.label);
  }
}

TEST_F(TextDraw, VectorGlyphStyles) {
  const ImVec2 c(200, 200);
  const float r = 20;
  // The family is the prompts setting's, whatever gamepad.layout says.
  qvncfg::Set("gamepad.layout", "playstation");
  struct Case {
    const char* prompts;
    int button;
    bool dim;
    unsigned disc, ring, mark;  // mark: the letter's or symbol's colour
    const char* letter;         // null for PlayStation symbols
  } const cases[] = {
      {"xbox", 0, false, 0xE61E0C0C, 0x7F54C46E, 0xFF54C46E, "A"},
      {"xbox", 3, false, 0xE61E0C0C, 0x7F32C4F4, 0xFF32C4F4, "Y"},
      {"xbox", 5, false, 0xE61E0C0C, 0x7F404CE8, 0xFF404CE8, "B"},  // low two bits only
      {"nintendo", 0, false, 0xE61E0C0C, 0x7FF4ECEC, 0xFFF4ECEC, "B"},
      {"nintendo", 2, true, 0xAA1E0C0C, 0x37F4ECEC, 0x6EF4ECEC, "Y"},
      {"playstation", 0, false, 0xE61E0C0C, 0x55E8B27C, 0xFFE8B27C, nullptr},
      {"playstation", 1, false, 0xE61E0C0C, 0x556E60E8, 0xFF6E60E8, nullptr},
      {"playstation", 2, true, 0xAA1E0C0C, 0x24CE8CD6, 0x6ECE8CD6, nullptr},
      {"playstation", 3, false, 0xE61E0C0C, 0x55A8CC50, 0xFFA8CC50, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.prompts) + " button " + std::to_string(k.button));
    qvncfg::Set("display.prompts", k.prompts);
    int m = Mark();
    qvnui::Glyph(list_, font_, c.x, c.y, r, k.button, k.dim);
    Added a = Since(m);
    std::vector<ImDrawVert> disc = a.Colour(k.disc);
    ASSERT_EQ(disc.size(), 24u);
    EXPECT_NEAR(Centroid(disc).x, c.x, 1e-3);
    EXPECT_NEAR(Centroid(disc).y, c.y, 1e-3);
    EXPECT_GT(a.Count(k.ring), 0u);
    std::vector<ImDrawVert> mark = a.Colour(k.mark);
    ASSERT_GT(mark.size(), 0u);
    if (k.letter) {
      EXPECT_EQ(Chars(font_, mark), k.letter);
      // Centred on the glyph by its measured size, at font size 1.35 r.
      const ImVec2 ts = font_->CalcTextSizeA(1.35f * r, 1e9f, 0.0f, k.letter);
      const ImFontGlyph* g = font_->FindGlyph(static_cast<ImWchar>(k.letter[0]));
      EXPECT_FLOAT_EQ(mark[0].pos.x, std::floor(c.x - 0.5f * ts.x) + g->X0 * 1.35f * r / font_->FontSize);
    } else {
      // The symbol lies within 0.48 r x 1.05 (plus its line width) of the centre.
      uitest::Box b = Bounds(mark);
      const float reach = 0.48f * r * 1.05f + 0.16f * r;
      EXPECT_GT(b.x0, c.x - reach);
      EXPECT_LT(b.x1, c.x + reach);
      EXPECT_NEAR(0.5f * (b.x0 + b.x1), c.x, 0.51);  // ImGui shifts plain lines by half a pixel
    }
  }
  // The cross is two diagonal strokes through the centre.
  qvncfg::Set("display.prompts", "playstation");
  int m = Mark();
  qvnui::Glyph(list_, font_, c.x, c.y, r, 0, false);
  uitest::Box cross = Bounds(Since(m).Colour(0xFFE8B27C));
  EXPECT_NEAR(cross.x0, c.x - 0.48f * r, 2.0);
  EXPECT_NEAR(cross.y1, c.y + 0.48f * r, 2.0);

  // The keyboard's glyph is the key's label (the default binding of the button), 1.8 r
  // high and centred on the glyph's place; dimmed, it fades as the pad glyphs do.
  qvncfg::Set("display.prompts", "keyboard");
  const struct {
    int button;
    bool dim;
    const char* key;
    unsigned text;
  } keys[] = {{0, false, "K", 0xFFFCEEE8}, {1, false, "L", 0xFFFCEEE8}, {2, false, "J", 0xFFFCEEE8},
              {3, true, "I", 0x6EFCEEE8}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    m = Mark();
    qvnui::Glyph(list_, font_, c.x, c.y, r, k.button, k.dim);
    const Added a = Since(m);
    EXPECT_GT(a.Count(k.dim ? 0x45EBB496 : 0xA0EBB496), 0u);  // the key's outline
    EXPECT_EQ(Chars(font_, a.Colour(k.text)), k.key);
    const float h = 1.8f * r, w = 0.7f * h + W(0.78f * h, k.key);
    const uitest::Box box = Bounds(a.Colour(k.dim ? 0x631E0C0C : 0xE61E0C0C));
    EXPECT_NEAR(box.x0, c.x - 0.5f * w, 0.6);
    EXPECT_NEAR(box.x1, c.x + 0.5f * w, 0.6);
    EXPECT_NEAR(box.y0, c.y - 0.5f * h, 0.6);
    EXPECT_NEAR(box.y1, c.y + 0.5f * h, 0.6);
  }
}

TEST_F(TextDraw, FitTextShrinksToItsRoomThenCuts) {
  const float size = 20;
  const std::string text = "HELLO WORLD AGAIN";
  const float w = qvnui::RichTextWidth(font_, size, text.c_str());
  struct Case {
    float room;
    float want_size;     // 0: the floor
    bool cut;
  } const cases[] = {{w + 5, size, false}, {w, size, false}, {0.8f * w, 0, false}, {0.4f * w, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    std::string t = text;
    const float got = qvnui::FitText(font_, size, c.room, &t);
    if (c.want_size == size) {
      EXPECT_EQ(got, size);  // a text that fits is left as it is
      EXPECT_EQ(t, text);
      continue;
    }
    EXPECT_LE(qvnui::RichTextWidth(font_, got, t.c_str()), c.room);
    if (!c.cut) {
      EXPECT_NEAR(got, size * c.room / w, 1e-3f);  // just small enough
      EXPECT_EQ(t, text);
      continue;
    }
    // At the floor, cut at a character with an ellipsis; no space before it; the longest
    // such cut that fits.
    EXPECT_FLOAT_EQ(got, qvnui::kFitFloor * size);
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t.substr(t.size() - 3), "\xE2\x80\xA6");
    const std::string kept = t.substr(0, t.size() - 3);
    EXPECT_EQ(text.compare(0, kept.size(), kept), 0);
    EXPECT_NE(kept.back(), ' ');
    const std::string longer = text.substr(0, kept.size() + 1) + "\xE2\x80\xA6";
    EXPECT_GT(qvnui::RichTextWidth(font_, got, longer.c_str()), c.room);
  }
  // Button symbols are whole characters: a cut never splits one.
  std::string glyphs = "\xC3\x97\xE2\x96\xB3\xE2\x96\xB3\xE2\x96\xB3";
  qvnui::CutToFit(font_, size, 2.2f * size, &glyphs);
  EXPECT_EQ(glyphs, "\xC3\x97\xE2\x80\xA6");
  // No room even for the ellipsis: nothing.
  std::string none = text;
  qvnui::CutToFit(font_, size, 1, &none);
  EXPECT_EQ(none, "");
}

TEST_F(TextDraw, ValidUtf8TakesNoByteIntoACutCharacter) {
  struct Case {
    const char* in;
    const char* out;
  } const cases[] = {{"AB\xC3 CD", "AB? CD"},  {"\xE2\x80 X", "?? X"},   {"\xC3\x97 ok", "\xC3\x97 ok"},
                     {"\x80\xBF", "??"},      {"end\xF0\x9F", "end??"}, {"", ""}};
  std::string out;
  for (const Case& c : cases) {
    qvnui::ValidUtf8(c.in, &out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST_F(TextDraw, CapCentreY) {
  const ImFontGlyph* g = font_->FindGlyph('H');
  EXPECT_FLOAT_EQ(qvnui::CapCentreY(font_, 30, 100), 100 - 0.5f * (g->Y0 + g->Y1) * 30 / font_->FontSize);
  EXPECT_FLOAT_EQ(qvnui::CapCentreY(nullptr, 30, 100), 85);
}

}  // namespace

// Game text decoding: ASCII, control bytes, EUC-JP pairs through iconv with their
// mappings, the private 0xD1 symbols, cut texts, fixed-size fields and the one-time log
// of unknown symbols.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ui/text.h"

namespace {

std::string Hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  return out;
}

struct Case {
  std::vector<unsigned char> in;
  std::string out;
};

TEST(Decode, Table) {
  const Case cases[] = {
      {{}, ""},
      {{0x41, 0x42, 0x19, 0x05, 0x43}, "ABC"},
      {{0x41, 0x0A, 0x42}, "AB"},
      {{0x7F, 0x20, 0x01, 0x1F}, "\x7F "},
      {{0xA3, 0xC1}, "A"},                 // full-width A
      {{0xA3, 0xF5}, "u"},                 // full-width u
      {{0xA1, 0xA3}, "."},                 // ideographic full stop
      {{0xA1, 0xA2}, ","},                 // ideographic comma
      {{0xA1, 0xA1}, " "},                 // ideographic space
      {{0xA1, 0xA6}, "\xC2\xB7"},          // katakana middle dot
      {{0xA1, 0xC7}, "'"},                 // left single quotation mark
      {{0xA1, 0xC9}, "\""},                // right double quotation mark
      {{0xA2, 0xCE}, "="},                 // left-right double arrow
      {{0xA1, 0xDF}, "\xC3\x97"},          // multiplication sign
      {{0xA1, 0xFB}, "\xE2\x97\x8B"},      // white circle
      {{0xA2, 0xA2}, "\xE2\x96\xA1"},      // white square
      {{0xA2, 0xA4}, "\xE2\x96\xB3"},      // white up-pointing triangle
      {{0xA4, 0xA2}, "\xE3\x81\x82"},      // hiragana a
      {{0xD1, 0xB7}, "?"},
      {{0xD1, 0xB8}, "!"},
      {{0xD1, 0xB9}, "."},
      {{0xD1, 0xBA}, ","},
      {{0xD1, 0xC0}, "'"},
      {{0xD1, 0xE6}, "%"},
      {{0xD1, 0xFD}, "-"},
      // Cut texts end the decoding before the cut pair or control.
      {{0x41, 0xA3}, "A"},
      {{0x41, 0xD1}, "A"},
      {{0x41, 0x19}, "A"},
      {{0x41, 0x19, 0x00, 0x42}, "A"},
      // Lead bytes outside A1..FE drop the pair.
      {{0x8E, 0xA1, 0x41}, "A"},
      {{0xFF, 0x41, 0x42}, "B"},
      {{0x80, 0x80, 0xA0, 0xFF}, ""},
      // Pairs iconv does not convert.
      {{0xA3, 0x41}, "?"},
      {{0xA9, 0xA1}, "?"},
      {{0x48, 0xA3, 0xC9, 0x19, 0x41, 0xA3, 0xD0, 0x0A, 0xD1, 0xB8}, "HIP!"},
  };
  for (const Case& c : cases) {
    std::string in(c.in.begin(), c.in.end());
    EXPECT_EQ(Hex(qvnui::Decode(in.c_str())), Hex(c.out)) << "input " << Hex(in);
    // The bounded form agrees when the bound covers the text.
    EXPECT_EQ(Hex(qvnui::Decode(in.c_str(), in.size() + 1)), Hex(c.out)) << "input " << Hex(in);
  }
  EXPECT_EQ(qvnui::Decode(nullptr), "");
}

TEST(Decode, BoundedFieldsStopAtTheBound) {
  // A field filling its whole size without a NUL, at the very end of readable memory.
  const long page = sysconf(_SC_PAGESIZE);
  auto* mem = static_cast<char*>(mmap(nullptr, page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
  char* field = mem + page - 64;
  std::memset(field, 'A', 64);
  EXPECT_EQ(qvnui::Decode(field, 64), std::string(64, 'A'));
  // A pair or a control cut by the bound ends the text there.
  std::memcpy(field + 60, "B\xA3\xC1", 3);
  field[63] = 'C';
  EXPECT_EQ(qvnui::Decode(field + 60, 2), "B");
  EXPECT_EQ(qvnui::Decode(field + 60, 3), "BA");
  std::memcpy(field + 60, "D\x19\x05", 3);
  EXPECT_EQ(qvnui::Decode(field + 61, 1), "");
  EXPECT_EQ(qvnui::Decode(field + 60, 3), "D");
  EXPECT_EQ(qvnui::Decode(field + 60, 4), "DC");
  EXPECT_EQ(qvnui::Decode(field, 0), "");
  // A NUL before the bound still ends the text.
  field[2] = 0;
  EXPECT_EQ(qvnui::Decode(field, 64), "AA");
  munmap(mem, page * 2);
}

TEST(Decode, UnknownSymbolsLoggedOncePerValue) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(qvnui::Decode("\xD1\x01"), "?");
  EXPECT_EQ(qvnui::Decode("x\xD1\x01y"), "x?y");
  // The rest of the text is decoded into the line; the same symbol inside it is not
  // logged a second time.
  EXPECT_EQ(qvnui::Decode("a\xD1\x02" "b\xD1\x02\xD1\x03" "c"), "a?b??c");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[ui] unknown symbol d101 in \"<?>\"\n"
            "[ui] unknown symbol d103 in \"b?<?>c\"\n"
            "[ui] unknown symbol d102 in \"a<?>b??c\"\n");
}

TEST(Decode, UnknownSymbolLogStaysWithinTheBound) {
  const char field[6] = {'p', '\xD1', '\x04', 'q', 'r', 's'};  // no NUL
  testing::internal::CaptureStderr();
  EXPECT_EQ(qvnui::Decode(field, 5), "p?qr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ui] unknown symbol d104 in \"p<?>qr\"\n");
}

// The line of a symbol met in a long text shows at most 64 bytes of the text before it and
// of the rest after it, cut on character boundaries with "..." where cut; the rest is
// decoded only as far as the line shows, so a symbol beyond that is logged when the decode
// reaches it, not from inside this line.
TEST(Decode, UnknownSymbolLineIsBounded) {
  const std::string a(1u << 19, 'a'), b((1u << 19) - 2, 'b');
  std::string kana;  // U+3042, three UTF-8 bytes from each pair
  for (int i = 0; i < (1 << 18) - 1; i++) kana += "\xA4\xA2";
  const std::string hira = "\xE3\x81\x82";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  const struct {
    const char* what;
    std::string text;
    std::string line;
  } cases[] = {
      {"1 MiB of ASCII", a + "\xD1\x10" + b,
       "[ui] unknown symbol d110 in \"..." + std::string(61, 'a') + "<?>" + std::string(61, 'b') + "...\"\n"},
      {"1 MiB of three-byte characters", kana + "\xD1\x11" + kana,
       "[ui] unknown symbol d111 in \"..." + times(hira, 20) + "<?>" + times(hira, 20) + "...\"\n"},
      {"a rest of control bytes beyond what is read", "x\xD1\x12" + std::string(1u << 20, '\x01') + "y",
       "[ui] unknown symbol d112 in \"x<?>...\"\n"},
      {"64 bytes on each side, not cut", std::string(64, 'c') + "\xD1\x13" + std::string(64, 'd'),
       "[ui] unknown symbol d113 in \"" + std::string(64, 'c') + "<?>" + std::string(64, 'd') + "\"\n"},
      {"a symbol beyond the shown rest", "e\xD1\x14" + std::string(100, 'f') + "\xD1\x15" + "g",
       "[ui] unknown symbol d114 in \"e<?>" + std::string(61, 'f') + "...\"\n"
       "[ui] unknown symbol d115 in \"..." + std::string(61, 'f') + "<?>g\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    const std::string out = qvnui::Decode(c.text.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.line);
    for (size_t at = 0, end; at < err.size(); at = end + 1) {
      end = err.find('\n', at);
      EXPECT_LE(end - at + 1, 200u);
    }
    EXPECT_EQ(std::count(out.begin(), out.end(), '?'), std::count(c.line.begin(), c.line.end(), '<'));
  }
}

// Only as far as the first character: the result is whether the decode is not empty.
TEST(Decode, DecodesToTextAtTheFirstCharacter) {
  const struct {
    std::string text;
    bool want;
  } cases[] = {
      {"", false},
      {"\x01\x02\x19\x05\x1F", false},
      {"\x80\x41\xFF\x42", false},        // dropped pairs
      {"\x01\x19\x05 ", true},             // a space is a character
      {std::string(5000, '\x01') + "H", true},
      {"\x01\xA4", false},                  // a pair cut short ends the text
      {"\xA4\xA2", true},
      {"\xD1\xB8", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qvnui::DecodesToText(c.text.data(), c.text.size()), c.want) << Hex(c.text);
    EXPECT_EQ(qvnui::DecodesToText(c.text.data(), c.text.size()), !qvnui::Decode(c.text.data(), c.text.size()).empty())
        << Hex(c.text);
  }
  EXPECT_FALSE(qvnui::DecodesToText("\x01\x01H", 2));  // the bound holds
  EXPECT_FALSE(qvnui::DecodesToText(nullptr, 4));
  // Random texts mostly of control bytes, with a few bytes of every other kind.
  std::mt19937 rng(5);
  testing::internal::CaptureStderr();  // unknown symbols are logged
  for (int n = 0; n < 20000; n++) {
    std::string t(rng() % 12, '\x01');
    for (char& ch : t) {
      const uint32_t r = rng() % 16;
      ch = char(r < 10 ? rng() % 0x20 : r < 11 ? 0x19 : r < 12 ? 0x20 + rng() % 0x60 : 0x80 + rng() % 0x80);
    }
    ASSERT_EQ(qvnui::DecodesToText(t.data(), t.size()), !qvnui::Decode(t.data(), t.size()).empty()) << Hex(t);
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace

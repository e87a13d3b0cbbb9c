// Game text decoding: ASCII, control bytes, EUC-JP pairs through iconv with their
// mappings, the private 0xD1 symbols, cut texts, fixed-size fields and the one-time log
// of unknown symbols.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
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

}  // namespace

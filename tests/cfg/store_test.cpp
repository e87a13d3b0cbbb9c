// Typed access to the in-memory store and the change counter.
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using qvncfg::Get;

class Store : public CfgTest {};

// Stores a value for a getter test: through Set, or, for a value Set refuses (blanks at
// an end), straight into the section, as a section edited as a whole may hold it.
void Put(const char* name, const char* value) {
  if (!qvncfg::ValueRefusal(value)) {
    ASSERT_TRUE(qvncfg::Set(name, value));
    return;
  }
  const std::string n(name);
  const size_t dot = n.find('.');
  qvncfg::Raw(n.substr(0, dot).c_str())[n.substr(dot + 1)] = value;
  qvncfg::RawChanged();
}

TEST_F(Store, GetLookupAndDefaults) {
  struct Case { std::vector<std::pair<std::string, std::string>> set; const char* name; const char* want; };
  const Case cases[] = {
      {{}, "display.crt", "off"},                                // nothing stored: the default
      {{{"display.crt", ""}}, "display.crt", "off"},             // an empty value counts as none
      {{{"display.crt", "pvm"}}, "display.crt", "pvm"},
      {{{"display.crt", "pvm"}}, "DISPLAY.CRT", "pvm"},          // section lower-cased, key any case
      {{{"Display.CRT", "pvm"}}, "display.crt", "pvm"},
      {{}, "DISPLAY.CRT", ""},                                   // no row for the capitalised name
      {{{"display.crt", ""}}, "Display.crt", ""},
      {{{"nodot", "x"}}, "nodot", "x"},                          // no dot: the section with the empty name
      {{{".nodot", "y"}}, "nodot", "y"},
      {{{"a.b.c", "z"}}, "a.b.c", "z"},                          // the second dot stays in the key
      {{{"a.b.c", "z"}}, "a.b", ""},
      {{}, "unknown.key", ""},
      {{}, "game.iso", ""},                                      // a row with an empty default
  };
  for (const Case& c : cases) {
    qvncfg::ResetForTest();
    for (const auto& [n, v] : c.set) ASSERT_TRUE(qvncfg::Set(n.c_str(), v));
    EXPECT_EQ(Get(c.name), c.want) << c.name;
  }
  // Getters never create anything.
  qvncfg::ResetForTest();
  Get("fresh.key");
  EXPECT_EQ(qvncfg::Version(), 1u);
  EXPECT_EQ(qvncfg::SaveTick(true), false);
}

TEST_F(Store, GetInt) {
  struct Case { const char* name; const char* value; int want; };
  const Case cases[] = {
      {"display.window_scale", "0x3", 3},   {"display.window_scale", "0X3", 3},
      {"display.window_scale", "0b11", 3},  {"display.window_scale", "0B11", 3},
      {"display.window_scale", "abc", 2},   {"display.window_scale", "3.5", 3},
      {"display.window_scale", "010", 8},   {"display.window_scale", "0", 0},
      {"display.window_scale", "", 2},      {"display.window_scale", " \t-7", -7},
      {"display.window_scale", "+5x", 5},   {"display.window_scale", "- 5", 2},
      {"display.window_scale", "0x", 0},    {"display.window_scale", "0xg", 0},
      {"display.window_scale", "0b2", 0},   {"display.window_scale", "08", 0},
      {"display.window_scale", "-0x10", -16},
      {"display.window_scale", "0x100000005", 5},               // low 32 bits
      {"display.window_scale", "99999999999999999999", -1},     // saturates at INT64_MAX
      {"display.window_scale", "-99999999999999999999", 0},     // saturates at INT64_MIN
      {"display.crt_scanlines", "none", -1},                    // a negative default
      {"display.present", "7", 7},          {"display.present", "fifo", 0},  // default without digits
      {"no.row", "abc", 0},                 {"no.row", "0x10", 16},
      {"no.row", "", 0},
  };
  for (const Case& c : cases) {
    qvncfg::ResetForTest();
    Put(c.name, c.value);
    EXPECT_EQ(qvncfg::GetInt(c.name), c.want) << c.name << " = \"" << c.value << '"';
  }
}

TEST_F(Store, GetBool) {
  struct Case { const char* name; const char* value; bool want; };
  const Case cases[] = {
      {"display.fullscreen", "OFF", true},   {"display.fullscreen", "no", true},
      {"display.fullscreen", "00", true},    {"display.fullscreen", "False", true},
      {"display.fullscreen", "FALSE", true}, {"display.fullscreen", " 0", true},
      {"display.fullscreen", "1", true},     {"display.fullscreen", "off", false},
      {"display.fullscreen", "false", false}, {"display.fullscreen", "0", false},
      {"display.fullscreen", "", false},     {"display.crt", "", false},  // default "off"
      {"display.crt_interlace", "", true},   {"display.crt_interlace", "0", false},  // default "1"
      {"no.row", "", false},                 {"no.row", "yes", true},
  };
  for (const Case& c : cases) {
    qvncfg::ResetForTest();
    Put(c.name, c.value);
    EXPECT_EQ(qvncfg::GetBool(c.name), c.want) << c.name << " = \"" << c.value << '"';
  }
}

TEST_F(Store, SetReplacesOtherCaseAndCountsEveryChange) {
  ASSERT_TRUE(qvncfg::Set("display.fullscreen", "0"));
  uint32_t v = qvncfg::Version();
  EXPECT_EQ(v, 2u);
  ASSERT_TRUE(qvncfg::Set("display.Fullscreen", "1"));
  EXPECT_EQ(qvncfg::Raw("display"), (qvncfg::Section{{"Fullscreen", "1"}}));
  EXPECT_EQ(Get("display.fullscreen"), "1");
  EXPECT_EQ(qvncfg::Version(), v + 1);

  // The same value again is still a change, and leaves the store dirty.
  qvncfg::ResetForTest(dir_ + "/s.ini");
  ASSERT_TRUE(qvncfg::Set("display.crt", "pvm"));
  ASSERT_TRUE(qvncfg::SaveNow());
  EXPECT_FALSE(qvncfg::SaveTick(false));
  v = qvncfg::Version();
  ASSERT_TRUE(qvncfg::Set("display.crt", "pvm"));
  EXPECT_EQ(qvncfg::Version(), v + 1);
  EXPECT_TRUE(qvncfg::SaveTick(false));
}

TEST_F(Store, SetRefusesLineBreaks) {
  ASSERT_TRUE(qvncfg::Set("display.crt", "pvm"));
  const uint32_t v = qvncfg::Version();
  const std::pair<const char*, std::string> bad[] = {
      {"display.crt", "a\nb"},   {"display.crt", "a\r"},      {"display.crt", "\r\n[debug]"},
      {"display.crt", "\n"},     {"display.crt\n[x]", "1"},   {"display\r.crt", "1"},
      {"display.crt", std::string("x\0\n", 3)},
  };
  for (const auto& [name, value] : bad) EXPECT_FALSE(qvncfg::Set(name, value)) << name;
  EXPECT_EQ(qvncfg::Version(), v);
  EXPECT_EQ(qvncfg::Raw("display"), (qvncfg::Section{{"crt", "pvm"}}));
}

TEST_F(Store, AnyBytesStoredAndReturned) {
  std::string all;
  for (int b = 0; b < 256; ++b)
    if (b != '\r' && b != '\n') all.push_back(static_cast<char>(b));
  ASSERT_TRUE(qvncfg::Set("x.bytes", all));
  EXPECT_EQ(Get("x.bytes"), all);
  // Bytes above 0x7f are no letters: no case folding touches them.
  ASSERT_TRUE(qvncfg::Set("x.\xC4k", "1"));
  ASSERT_TRUE(qvncfg::Set("x.\xE4K", "2"));
  EXPECT_EQ(Get("x.\xC4k"), "1");
  EXPECT_EQ(Get("x.\xC4K"), "1");
  EXPECT_EQ(Get("x.\xE4k"), "2");
  EXPECT_EQ(qvncfg::Raw("x").size(), 3u);
}

TEST_F(Store, CStr) {
  EXPECT_EQ(qvncfg::CStr("game.iso"), nullptr);  // empty default
  EXPECT_EQ(qvncfg::CStr("no.row"), nullptr);
  EXPECT_STREQ(qvncfg::CStr("display.crt"), "off");
  ASSERT_TRUE(qvncfg::Set("game.iso", "/a/disc.iso"));
  const char* p = qvncfg::CStr("game.iso");
  EXPECT_STREQ(p, "/a/disc.iso");
  ASSERT_TRUE(qvncfg::Set("display.crt", "pvm"));  // another key changing does not move it
  EXPECT_EQ(qvncfg::CStr("game.iso"), p);
  ASSERT_TRUE(qvncfg::Set("game.iso", "/b/other.iso"));
  EXPECT_STREQ(qvncfg::CStr("game.iso"), "/b/other.iso");
  ASSERT_TRUE(qvncfg::Set("game.iso", ""));
  EXPECT_EQ(qvncfg::CStr("game.iso"), nullptr);
}

TEST_F(Store, RawSectionsAndChanges) {
  qvncfg::Section& kb = qvncfg::Raw("Keyboard");
  EXPECT_EQ(&kb, &qvncfg::Raw("keyboard"));
  EXPECT_EQ(qvncfg::Version(), 1u);
  kb["Cross"] = "Return";
  qvncfg::RawChanged();
  EXPECT_EQ(qvncfg::Version(), 2u);
  EXPECT_EQ(Get("keyboard.cross"), "Return");
  EXPECT_TRUE(qvncfg::SaveTick(false));
}

}  // namespace

// Typed access to the in-memory store and the change counter.
#include <algorithm>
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

// The parse rules, on a row that allows any text (default "50") and on keys without a row.
TEST_F(Store, GetInt) {
  struct Case { const char* name; const char* value; int want; };
  const Case cases[] = {
      {"debug.shadow_bias", "0x3", 3},   {"debug.shadow_bias", "0X3", 3},
      {"debug.shadow_bias", "0b11", 3},  {"debug.shadow_bias", "0B11", 3},
      {"debug.shadow_bias", "abc", 50},  {"debug.shadow_bias", "3.5", 3},
      {"debug.shadow_bias", "010", 8},   {"debug.shadow_bias", "0", 0},
      {"debug.shadow_bias", "", 50},     {"debug.shadow_bias", " \t-7", -7},
      {"debug.shadow_bias", "+5x", 5},   {"debug.shadow_bias", "- 5", 50},
      {"debug.shadow_bias", "0x", 0},    {"debug.shadow_bias", "0xg", 0},
      {"debug.shadow_bias", "0b2", 0},   {"debug.shadow_bias", "08", 0},
      {"debug.shadow_bias", "-0x10", -16},
      {"debug.shadow_bias", "0x100000005", 5},               // low 32 bits
      {"debug.shadow_bias", "99999999999999999999", -1},     // saturates at INT64_MAX
      {"debug.shadow_bias", "-99999999999999999999", 0},     // saturates at INT64_MIN
      {"no.row", "abc", 0},                 {"no.row", "0x10", 16},
      {"no.row", "", 0},
  };
  for (const Case& c : cases) {
    qvncfg::ResetForTest();
    Put(c.name, c.value);
    EXPECT_EQ(qvncfg::GetInt(c.name), c.want) << c.name << " = \"" << c.value << '"';
  }
}

// A row with allowed values gives its readers only those: outside a range the nearest end,
// outside a list the default (a listed value in other letter case too), but 1 and 0 for
// the words of a switch. The store keeps the text as it stands.
TEST_F(Store, GettersKeepToTheAllowedValues) {
  struct Case { const char* name; const char* value; const char* get; int get_int; bool get_bool; };
  const Case cases[] = {
      {"display.window_scale", "9", "4", 4, true},        {"display.window_scale", "0", "1", 1, true},
      {"display.window_scale", "-7", "1", 1, true},       {"display.window_scale", "010", "4", 4, true},
      {"display.window_scale", "0x3", "0x3", 3, true},    {"display.window_scale", "3.5", "3.5", 3, true},
      {"display.window_scale", "abc", "2", 2, true},      {"display.window_scale", "99999999999999999999", "4", 4, true},
      {"display.window_scale", "0x100000005", "4", 4, true},
      {"renderer.native_scale", "0", "1", 1, true},       {"renderer.native_scale", "12", "8", 8, true},
      {"display.crt_scanlines", "-5", "-1", -1, true},    {"display.crt_scanlines", "none", "-1", -1, true},
      {"audio.master", "-20", "0", 0, false},             {"audio.master", "250", "100", 100, true},
      {"gamepad.deadzone", "40000", "32000", 32000, true}, {"mouse.hide_after", "-1", "0", 0, false},
      {"display.present", "7", "mailbox", 0, true},       {"display.present", "FIFO", "mailbox", 0, true},
      {"display.present", "vsync", "fifo", 0, true},      // the older spelling of fifo
      {"display.crt", "tv", "off", 0, false},             {"renderer.ssaa", "3", "1", 1, true},
      {"renderer.ssaa", "4", "4", 4, true},               {"game.fps_limit", "45", "60", 60, true},
      {"game.fps_limit", "Uncapped", "60", 60, true},
      {"display.fullscreen", "OFF", "0", 0, false},       {"display.fullscreen", "no", "0", 0, false},
      {"display.fullscreen", "00", "0", 0, false},        {"display.fullscreen", "False", "0", 0, false},
      {"display.fullscreen", "yes", "1", 1, true},        {"display.fullscreen", "TRUE", "1", 1, true},
      {"display.fullscreen", "2", "0", 0, false},         {"display.fullscreen", " 0", "0", 0, false},
      {"display.crt_interlace", "maybe", "1", 1, true},   {"display.crt_interlace", "off", "0", 0, false},
      {"debug.skip_events", "on", "1", 1, true},          {"debug.skip_events", "JUMP", "0", 0, false},
  };
  for (const Case& c : cases) {
    qvncfg::ResetForTest();
    Put(c.name, c.value);
    const std::string trace = std::string(c.name) + " = \"" + c.value + '"';
    EXPECT_EQ(Get(c.name), c.get) << trace;
    EXPECT_EQ(qvncfg::View(c.name), c.get) << trace;
    EXPECT_STREQ(qvncfg::CStr(c.name), c.get) << trace;
    EXPECT_EQ(qvncfg::GetInt(c.name), c.get_int) << trace;
    EXPECT_EQ(qvncfg::GetBool(c.name), c.get_bool) << trace;
    const std::string n(c.name);
    EXPECT_EQ(qvncfg::Raw(n.substr(0, n.find('.')).c_str())[n.substr(n.find('.') + 1)], c.value) << trace;
  }
  // Every allowed value of every row reads as itself.
  for (int i = 0; const qvncfg::Entry* e = qvncfg::At(i); ++i) {
    if (!e->allowed) continue;
    const std::string allowed = e->allowed;
    std::vector<std::string> values;
    if (const size_t dots = allowed.find(".."); dots != std::string::npos) {
      values = {allowed.substr(0, dots), allowed.substr(dots + 2)};
    } else {
      for (size_t at = 0; at <= allowed.size();) {
        const size_t bar = std::min(allowed.find('|', at), allowed.size());
        values.push_back(allowed.substr(at, bar - at));
        at = bar + 1;
      }
    }
    for (const std::string& v : values) {
      qvncfg::ResetForTest();
      ASSERT_TRUE(qvncfg::Set(e->key, v));
      EXPECT_EQ(Get(e->key), v) << e->key;
    }
  }
}

// The parse rules, on a row that allows any text (default empty) and on keys without a row.
TEST_F(Store, GetBool) {
  struct Case { const char* name; const char* value; bool want; };
  const Case cases[] = {
      {"debug.native_live", "OFF", true},   {"debug.native_live", "no", true},
      {"debug.native_live", "00", true},    {"debug.native_live", "False", true},
      {"debug.native_live", "FALSE", true}, {"debug.native_live", " 0", true},
      {"debug.native_live", "1", true},     {"debug.native_live", "off", false},
      {"debug.native_live", "false", false}, {"debug.native_live", "0", false},
      {"debug.native_live", "", false},     {"display.crt", "", false},  // default "off"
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

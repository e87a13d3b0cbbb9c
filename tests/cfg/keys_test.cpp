// The key table's shape and the two row queries.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cfg/cfg.h"

namespace {

// Collects the table by calling At from 0 upward until it returns null, so the vector holds every
// row in table order and the tests can index rows by position.
std::vector<const qvncfg::Entry*> Rows() {
  std::vector<const qvncfg::Entry*> rows;
  for (int i = 0; const qvncfg::Entry* e = qvncfg::At(i); ++i) rows.push_back(e);
  return rows;
}

std::string_view Section(const qvncfg::Entry* e) {
  std::string_view k(e->key);
  // When the key has no dot, find gives npos and substr keeps the whole key as the section.
  return k.substr(0, k.find('.'));
}

// A default is allowed when it is one of the listed values or lies inside the range.
bool DefaultAllowed(const qvncfg::Entry* e) {
  std::string_view a(e->allowed);
  // A range is written "lo..hi". For "-1..100" lo is -1 and hi is 100, and a default of "-1"
  // passes. The default fails when it is empty, has trailing text such as "3x" (end not at the
  // terminator), or lies outside the range.
  size_t dots = a.find("..");
  if (dots != std::string_view::npos) {
    long lo = std::strtol(std::string(a.substr(0, dots)).c_str(), nullptr, 10);
    long hi = std::strtol(std::string(a.substr(dots + 2)).c_str(), nullptr, 10);
    char* end = nullptr;
    long v = std::strtol(e->def, &end, 10);
    return *e->def && !*end && lo <= v && v <= hi;
  }
  // A list is split on '|' and each piece must equal the default whole. On the last piece bar is
  // npos, so substr takes the rest of the text and the loop returns false if it does not match.
  for (size_t pos = 0;;) {
    size_t bar = a.find('|', pos);
    if (a.substr(pos, bar - pos) == e->def) return true;
    if (bar == std::string_view::npos) return false;
    pos = bar + 1;
  }
}

TEST(KeyTable, ShapeAndInvariants) {
  auto rows = Rows();
  // The exact count fixes every index used below, so adding or removing a row means updating the
  // ranges and totals.
  ASSERT_EQ(rows.size(), 142u);

  struct Range { const char* section; int first, last; };
  const Range ranges[] = {{"display", 0, 18}, {"renderer", 19, 29}, {"game", 30, 40},
                          {"audio", 41, 46},  {"gamepad", 47, 49},  {"mouse", 50, 55},
                          {"overlay", 56, 56}, {"debug", 57, 141}};
  // Each section must fill one contiguous block of rows, and the blocks must come in this order.
  for (const Range& r : ranges)
    for (int i = r.first; i <= r.last; ++i) EXPECT_EQ(Section(rows[i]), r.section) << i;

  std::set<std::string> keys;
  int no_env = 0, free_text = 0, not_live = 0;
  std::set<std::string> live_debug;
  // Key, default and help must never be null, while env and allowed may be. Keys must be unique,
  // and Find must return the very same row pointer.
  for (int i = 0; i < 142; ++i) {
    const qvncfg::Entry* e = rows[i];
    ASSERT_NE(e->key, nullptr);
    ASSERT_NE(e->def, nullptr) << e->key;
    ASSERT_NE(e->help, nullptr) << e->key;
    EXPECT_GT(std::strlen(e->help), 0u) << e->key;
    EXPECT_TRUE(keys.insert(e->key).second) << "duplicate " << e->key;
    EXPECT_EQ(qvncfg::Find(e->key), e) << e->key;
    no_env += e->env == nullptr;
    free_text += e->allowed == nullptr;
    not_live += !e->live;
    if (e->live && Section(e) == "debug") live_debug.insert(e->key);
    if (e->allowed) {
      // Only rows that list allowed values or a range are checked, because a null allowed means
      // any text is accepted.
      EXPECT_TRUE(DefaultAllowed(e)) << e->key << " default " << e->def;
    }
  }
  EXPECT_EQ(no_env, 30);
  EXPECT_EQ(free_text, 74);
  EXPECT_EQ(not_live, 87);
  EXPECT_EQ(live_debug, (std::set<std::string>{"debug.shadow_bias", "debug.shadow_margin",
                                               "debug.shadow_char_radius"}));
}

// A few rows in full, from each kind of row: a list, a range with a negative end, an empty
// default, a row without a legacy variable, a live debug row, the last row.
TEST(KeyTable, SampleRows) {
  struct Row { int index; const char* key; const char* env; const char* def; const char* allowed; bool live; };
  const Row rows[] = {
      {2, "display.present", "QVN_GPU_PRESENT", "mailbox", "mailbox|fifo|immediate|auto", true},
      {14, "display.crt_scanlines", "QVN_GPU_CRT_SCANLINES", "-1", "-1..100", true},
      {19, "renderer.gs", "QVN_GS", "gpu", "gpu|soft|both", false},
      {30, "game.fps_limit", "QVN_FAST", "60", "60|30|120|uncapped", true},
      {38, "game.iso", "QVN_ISO", "", nullptr, false},
      {52, "mouse.field", nullptr, "hold", "off|hold|click", true},
      {72, "debug.skip_events", "QVN_SKIP_EVENTS", "0", "0|1|jump", false},
      {127, "debug.shadow_margin", "QVN_GPU_SHADOW_MARGIN", "30", nullptr, true},
      {141, "debug.menu_test_set", "QVN_GPU_MENU_TEST_SET", "", nullptr, false},
  };
  // EXPECT_STREQ counts two null pointers as equal, which covers the sample rows whose env or
  // allowed is null.
  for (const Row& r : rows) {
    const qvncfg::Entry* e = qvncfg::At(r.index);
    ASSERT_NE(e, nullptr) << r.index;
    EXPECT_STREQ(e->key, r.key);
    EXPECT_STREQ(e->def, r.def) << r.key;
    EXPECT_EQ(e->live, r.live) << r.key;
    EXPECT_STREQ(e->env, r.env) << r.key;  // both may be null
    EXPECT_STREQ(e->allowed, r.allowed) << r.key;
  }
  EXPECT_STREQ(qvncfg::Find("display.present")->help,
               "Swapchain present mode (fifo = vsync; replaces QVN_GPU_VSYNC=1).");
}

TEST(KeyTable, Queries) {
  EXPECT_EQ(qvncfg::Find("display.fullscreen"), qvncfg::At(0));
  // Find matches only the exact key: a change of letter case, a trailing blank, an extra part or a
  // bare section name all miss.
  for (const char* miss : {"Display.fullscreen", "display.Fullscreen", "DISPLAY.FULLSCREEN", "display",
                           "", "display.fullscreen ", "display.fullscreen.x"})
    EXPECT_EQ(qvncfg::Find(miss), nullptr) << '"' << miss << '"';
  EXPECT_EQ(qvncfg::Find(nullptr), nullptr);
  ASSERT_NE(qvncfg::At(141), nullptr);
  EXPECT_STREQ(qvncfg::At(141)->key, "debug.menu_test_set");
  // Indices outside 0..141, including negatives and the int extremes, give null rather than a row.
  for (int bad : {142, -1, INT_MIN, INT_MAX}) EXPECT_EQ(qvncfg::At(bad), nullptr) << bad;
}

}  // namespace

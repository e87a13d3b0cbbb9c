// Development hooks that drive the overlay without a person at the keyboard: the menu tour
// (debug.menu_test) opens the settings window, shows each page and then the performance
// overlay for a fixed number of vblanks, and asks the host for a screenshot of each; the
// timed steps (debug.menu_test_set) change settings and act on the menu, the setup screen
// and the pointer at given vblanks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cfg/cfg.h"
#include "menu/host.h"
#include "menu/setup.h"
#include "ui/overlay_calls.h"

namespace qvnmenu {

const char* const kNames[kTourPages] = {"display", "renderer", "game", "controls", "info", "debug", "overlay"};

namespace {

// Fonts grow with the display height; an atlas for a far larger display can be neither
// built nor uploaded.
constexpr uint32_t kMaxTourSide = 4096;

struct Test {
  uint32_t open_vsync = 0;  // the tour opens the menu here; 0 = no tour waiting
  uint32_t per_page = 30;   // vblanks per tour page
  uint32_t width = 1280;    // screenshot and display size while a test runs
  uint32_t height = 960;
  int tour = -1;            // tour page 0..6, -1 none running
  uint32_t page_t = 0;      // vblank the current page started at
  std::string dir = ".";
  std::vector<TestSet> sets;
  size_t next = 0;          // first timed step group not yet run
  int saved_overlay = 0;    // overlay mode when the tour started
  std::string shot;         // tour screenshot asked for in this frame
};
Test g_test;

void ReadTour(const char* text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  const int n = std::sscanf(text, "%u:%u:%ux%u", &a, &b, &c, &d);
  if (n >= 1) g_test.open_vsync = a ? a : 1;
  if (n >= 2 && b != 0) g_test.per_page = b;
  if (n == 4 && c != 0 && d != 0) {
    if (c <= kMaxTourSide && d <= kMaxTourSide) {
      g_test.width = c;
      g_test.height = d;
    } else {
      Log("test hook: tour size %ux%u refused (at most %u a side)", c, d, kMaxTourSide);
    }
  }
  if (const char* dir = qvncfg::CStr("debug.menu_test_dir"); dir && *dir) g_test.dir = dir;
  Log("test hook: open at vsync %u, %u vsyncs per page, %ux%u -> %s", g_test.open_vsync, g_test.per_page,
      g_test.width, g_test.height, g_test.dir.c_str());
}

// A mouse step: "x/y/button" in game pixels of the 512 x 448 screen, mapped through the
// frame's picture rectangle and the framebuffer scale to window units.
void MouseStep(const std::string& key, const std::string& value, uint32_t vsync) {
  float x = 0, y = 0;
  int button = 1;
  std::sscanf(value.c_str(), "%f/%f/%d", &x, &y, &button);
  const float fy = ImGui::GetCurrentContext() ? ImGui::GetIO().DisplayFramebufferScale.y : 0.0f;
  const float s = fy > 0 ? fy : 1.0f;
  const float* r = g_st.rect;
  qvnui::PointerMove((r[0] + r[2] * x / 512.0f) / s, (r[1] + r[3] * y / 448.0f) / s);
  if (key == "PRESS" || key == "CLICK") qvnui::PointerButton(button, true);
  if (key == "RELEASE" || key == "CLICK") qvnui::PointerButton(button, false);
  Log("test: mouse %s %s at vsync %u", key.c_str(), value.c_str(), vsync);
}

void SetupStep(const std::string& value, uint32_t vsync) {
  Log("test: setup %s at vsync %u", value.c_str(), vsync);
  if (!SetupActive()) return;
  if (value == "continue")
    SetupContinue();
  else if (value == "quit")
    SetupQuit();
  else if (value == "choose")
    SetupChoose();
}

void RunItem(const std::string& key, const std::string& value, uint32_t vsync) {
  if (key == "SAVE") {
    qvncfg::SaveNow();
  } else if (key == "OPEN") {
    SetOpen(value != "0");
  } else if (key == "SHOT" && g_host.shot) {
    g_host.shot(value.c_str());
  } else if (key == "TAB") {
    const long tab = std::strtol(value.c_str(), nullptr, 10);
    if (tab >= 0 && tab < kTourPages - 1) g_tab_req = static_cast<int>(tab);  // the six tabs only
  } else if (key == "RESTART") {
    RestartNow();
  } else if (key == "SETUP_DROP") {
    Log("test: setup drop %s at vsync %u", value.c_str(), vsync);
    if (SetupActive()) SetupCandidate(value, false);
  } else if (key == "SETUP") {
    SetupStep(value, vsync);
  } else if (key == "MOVE" || key == "PRESS" || key == "RELEASE" || key == "CLICK") {
    MouseStep(key, value, vsync);
  } else if (key == "WHEEL") {
    int n = 0;
    std::sscanf(value.c_str(), "%d", &n);
    qvnui::PointerWheel(static_cast<float>(n));
  } else {
    qvncfg::Set(key.c_str(), value);
    Log("test: %s = %s at vsync %u", key.c_str(), value.c_str(), vsync);
  }
}

}  // namespace

std::vector<TestSet> TestParse(const std::string& text) {
  std::vector<TestSet> out;
  size_t at = 0;
  for (;;) {
    const size_t end = std::min(text.find(';', at), text.size());
    const std::string group = text.substr(at, end - at);
    const size_t colon = group.find(':');
    if (colon != std::string::npos) {
      TestSet set;
      set.vsync = static_cast<uint32_t>(std::strtoul(group.c_str(), nullptr, 0));
      const std::string items = group.substr(colon + 1);
      size_t i = 0;
      while (i < items.size()) {
        const size_t comma = std::min(items.find(',', i), items.size());
        const std::string item = items.substr(i, comma - i);
        const size_t eq = item.find('=');
        if (eq != std::string::npos) set.items.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        i = comma + 1;
      }
      out.push_back(std::move(set));
    }
    if (end >= text.size()) break;
    at = end + 1;
  }
  // Steps at the same vblank run in the order written: the hooks exist for repeatable runs.
  std::stable_sort(out.begin(), out.end(), [](const TestSet& a, const TestSet& b) { return a.vsync < b.vsync; });
  return out;
}

void TestInit() {
  g_test = Test();
  if (const char* tour = qvncfg::CStr("debug.menu_test"); tour && *tour) ReadTour(tour);
  if (const char* set = qvncfg::CStr("debug.menu_test_set"); set && *set) {
    g_test.sets = TestParse(set);
    Log("test hook: %zu timed settings changes", g_test.sets.size());
  }
}

void TestSteps(uint32_t vsync) {
  while (g_test.next < g_test.sets.size() && g_test.sets[g_test.next].vsync <= vsync) {
    const TestSet& set = g_test.sets[g_test.next];
    for (const auto& [key, value] : set.items) RunItem(key, value, vsync);
    g_test.next++;
  }
}

void TestTourTick(uint32_t vsync) {
  g_test.shot.clear();
  if (g_test.open_vsync != 0 && vsync >= g_test.open_vsync && g_test.tour < 0) {
    g_test.open_vsync = 0;
    g_test.saved_overlay = g_overlay;
    g_test.tour = 0;
    g_tab_req = 0;
    g_test.page_t = vsync;
    SetOpen(true);
  }
  // In 64 bits: a page length near 2^32 must not wrap round to "due at once".
  if (g_test.tour >= 0 && uint64_t{vsync} >= uint64_t{g_test.page_t} + g_test.per_page) {
    g_test.shot = g_test.dir + "/menu_" + std::to_string(g_test.tour) + "_" + kNames[g_test.tour] + ".png";
    g_test.page_t = vsync;
  }
}

bool TestTourOverlay() { return g_test.tour == kTourPages - 1; }

bool TestTourRunning() { return g_test.open_vsync != 0 || g_test.tour >= 0; }

void TestTourAfterFrame() {
  if (g_test.shot.empty() || g_test.tour < 0) return;
  g_test.tour++;
  if (g_test.tour < kTourPages - 1) {
    g_tab_req = g_test.tour;
  } else if (g_test.tour == kTourPages - 1) {
    SetOpen(false);
  } else {
    g_overlay = g_test.saved_overlay;
    Log("test hook: done");
    g_test.tour = -1;
  }
}

void TestResetForTest() { g_test = Test(); }

bool TestRunning(uint32_t* width, uint32_t* height) {
  *width = g_test.width;
  *height = g_test.height;
  return TestTourRunning();
}

std::string TestShot(uint32_t* width, uint32_t* height) {
  *width = g_test.width;
  *height = g_test.height;
  return g_test.shot;
}

}  // namespace qvnmenu

// Placeholder menu test hooks until they are built: no test runs, no test screenshot.
#include "menu/host.h"

namespace qvnmenu {

void TestInit() {}
void TestSteps(uint32_t) {}
void TestTourTick(uint32_t) {}
bool TestTourOverlay() { return false; }
bool TestTourRunning() { return false; }
void TestTourAfterFrame() {}

bool TestRunning(uint32_t* width, uint32_t* height) {
  *width = 0;
  *height = 0;
  return false;
}

std::string TestShot(uint32_t* width, uint32_t* height) {
  *width = 0;
  *height = 0;
  return std::string();
}

}  // namespace qvnmenu

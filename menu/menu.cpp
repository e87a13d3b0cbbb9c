// Do-nothing overlay until the menu is built: closed, invisible, consumes no event.
#include "menu/menu.h"

namespace qvnmenu {

bool Event(const qvnsdl::Event&) { return false; }
void Frame(uint32_t, const Stats&) {}
bool IsOpen() { return false; }
bool Visible() { return false; }
void Draw(Vulkan::CommandBuffer&, uint32_t, uint32_t) {}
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

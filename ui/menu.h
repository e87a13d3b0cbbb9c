// The game's menu list: the draw operations the game publishes for its menus, shops, save
// screens, title screen and pause screen (GpuUiMenu), copied once per overlay frame into a
// private snapshot, and redrawn sharp from that snapshot. The overlay calls (MenuActive,
// MenuWantsSettings, MenuDraw, ScreenFade) are declared in ui/overlay_calls.h.
// Main thread only.
#pragma once

#include <cstdint>
#include <string_view>

struct GpuUiMenu;
struct GpuUiMenuOp;

namespace qvnui {

// Start-up: the shared region (the list lies at kMenuListOffset); allocates the snapshot.
void MenuInit(void* shm);

// The snapshot MenuActive took last (null before MenuInit).
const GpuUiMenu* MenuSnapshot();
// The raw bytes of a text or label op of list m: inside the pool bytes in use only.
std::string_view MenuOpText(const GpuUiMenu& m, const GpuUiMenuOp& op);

// Test seams: detaches the live list, zeroes the snapshot and forgets the log line's vblank.
void MenuResetForTest();

}  // namespace qvnui

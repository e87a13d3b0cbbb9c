// The battle HUD: party panels, command menu, damage numbers and the key guides, redrawn
// from snapshots of the game's battle records taken once per overlay frame
// (BattleActive / BattleDraw in ui/overlay_calls.h). Main thread only.
#pragma once

#include <cstdint>

#include "channel/channel.h"
#include "ui/overlay_calls.h"

namespace qvnui {

// The freshness rule of every battle record: stamped, and vblank - stamp (wrapping, signed)
// within -2000..3.
bool BattleFresh(uint32_t stamp, uint32_t vblank);

// Test seams: the snapshots, and forgetting them (back to all zero).
const GpuUiParty& BattlePartyForTest();
const GpuUiCommand& BattleCommandForTest();
const GpuUiDamage& BattleDamageForTest();
const GpuUiKeyGuide& BattleKeyGuideForTest(int i);
void BattleResetForTest();

}  // namespace qvnui

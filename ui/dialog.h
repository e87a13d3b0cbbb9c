// The game's dialog box (speaker plate, up to three lines, advance arrow) redrawn from the
// dialog record, and the start-up call that records where the rebuilt UI's records lie in
// the shared region. The probe and the drawer themselves are declared with the other
// overlay calls (ui/overlay_calls.h). Main thread only.
#pragma once

#include <cstdint>

#include "ui/overlay_calls.h"

namespace qvnui {

// Called once at start-up with the base of the shared region (null: no records). Keeps the
// addresses of the dialog, party, command, damage and key-guide records; reads nothing.
void Init(void* shm);

// The records' addresses kept by Init, null before it ran. `KeyGuideRecord` takes 0..3.
const void* PartyRecord();
const void* CommandRecord();
const void* DamageRecord();
const void* KeyGuideRecord(int i);

// Test seam: forgets the snapshot (back to the all-zero record of start-up).
void DialogResetForTest();

}  // namespace qvnui

// The skip panel and the caption (their frame calls are in ui/overlay_calls.h).
#pragma once

namespace qvnui {

// Test seams: the skip panel's visibility (0 to 1) and its reset to the start state.
float SkipVisibilityForTest();
void SkipResetForTest();

}  // namespace qvnui

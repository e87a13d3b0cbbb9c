// What every fuzz target provides and may ask.
#pragma once

#include <cstdint>
#include <vector>

namespace qvnfuzz {

// The generator of the target's seed inputs.
void Seeds(std::vector<std::vector<uint8_t>>& out);

// True in fuzz_<surface>_replay (defined there), which runs a few inputs and may check each
// more thoroughly; false under libFuzzer (a weak definition in the target).
bool Replaying();

}  // namespace qvnfuzz

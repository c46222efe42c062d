// The store rebuild behind SSRefreshVolume and its progress line.
#pragma once

#include <cstdint>

namespace tidefs {

// Redraws the progress line for step `current` of first .. last - 1: a head
// at the first step, a bar of ">" growing one character per 2 %, a spinner
// at its tip, and " 100% OK." at the last step. State is kept in
// Recovery().progress. Returns the percentage done (100 at the last step).
// REQUIRES: last > first.
int ShowProgress(int32_t first, int32_t last, int32_t current);

// Blocks the rebuild gathers per append when the cache is in use.
inline constexpr int kCacheBlocks = 50;

}  // namespace tidefs

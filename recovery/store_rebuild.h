// The store rebuild and its progress line. The exported call is in
// recovery_api.cpp.
#pragma once

#include <cstdint>

namespace tidefs {

// Writes a repaired, freshly encoded copy of the open store (or of the
// hard-read store through the map) as ten new store files in `folder`;
// `mode` "cache" (any case) appends 50 blocks at a time. True only when
// every destination file was written in full, every sector was good or
// repaired and the header claims no block the source lacks. Every refusal
// and failure is reported through the message sink.
bool RebuildStore(const char* folder, const char* mode);

// Redraws the progress line for step `current` of first .. last - 1: a head
// at the first step, a bar of ">" growing one character per 2 %, a spinner
// at its tip, and " 100% OK." at the last step. State is kept in
// Recovery().progress. Returns the percentage done (100 at the last step).
// REQUIRES: last > first.
int ShowProgress(int32_t first, int32_t last, int32_t current);

// Blocks the rebuild gathers per append when the cache is in use.
inline constexpr int kCacheBlocks = 50;

}  // namespace tidefs

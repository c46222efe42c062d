// Path routines shared by every subsystem. They keep no state.
// Both '\' and '/' count as separators; AddPathSeparator writes the host's
// own one.
#pragma once

#include <string>
#include <string_view>

namespace tidefs {

// 1 when the upper-cased path contains "DOVA" or "VOL.VOL" anywhere (a plain
// substring test over the whole path), else 0.
int IsStorePath(std::string_view path);

// The path's last non-empty component: C:\A\B\ and C:\A\B both give "B";
// an empty path or a lone separator gives "".
std::string GetPathTail(std::string_view path);

// Everything from the path's first '.' to its end, dot included (the first
// dot of the whole path, folders included); "" without a dot.
std::string GetPathExtension(std::string_view path);

// Appends the native separator unless the path already ends in a separator.
// An empty path stays empty (it names the current folder), so a store file
// name is never turned into a path at the root. Returns 1.
int AddPathSeparator(std::string& path);

}  // namespace tidefs

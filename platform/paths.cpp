/*
 * Implements the stateless path helpers: a case-folded substring test, a scan for the last
 * non-empty component, a first-dot extension and a conditional native separator.
 */
#include "platform/paths.h"

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tidefs {

int IsStorePath(std::string_view path) {
  std::string upper(path);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper.find("DOVA") != std::string::npos || upper.find("VOL.VOL") != std::string::npos;
}

std::string GetPathTail(std::string_view path) {
  std::string tail;
  bool fresh = false;  // a separator was seen: the next character starts anew
  for (char c : path) {
    if (platform::IsSeparator(c)) {
      fresh = true;
      continue;
    }
    // Only a real character clears the tail, so a trailing separator leaves the last component in
    // place: "C:\A\B\" sets fresh at the end but still returns "B".
    if (fresh) tail.clear();
    fresh = false;
    tail += c;
  }
  return tail;
}

std::string GetPathExtension(std::string_view path) {
  const size_t dot = path.find('.');
  return dot == std::string_view::npos ? std::string() : std::string(path.substr(dot));
}

int AddPathSeparator(std::string& path) {
  if (!path.empty() && !platform::IsSeparator(path.back())) path += platform::kNativeSeparator;
  return 1;
}

}  // namespace tidefs

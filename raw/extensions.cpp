#include "raw/extensions.hpp"

#include <algorithm>
#include <string>

namespace lumivane::raw {

bool is_raw_extension(const std::filesystem::path& path) {
  // path::extension() already treats ".cr2" as a name without extension.
  const std::string ext = path.extension().string();
  if (ext.size() != 4) return false;  // the dot and exactly three characters
  std::string lower = ext.substr(1);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kRawExtensions.begin(), kRawExtensions.end(), lower) != kRawExtensions.end();
}

}  // namespace lumivane::raw

/*
 * Checks that a path counts as raw by its last extension, in any letter case, and only with a name
 * before the dot.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "raw/extensions.hpp"

namespace lumivane::raw {
namespace extensions_tests {

TEST(IsRawExtension, EveryListedExtensionInAnyCase) {
  for (std::string_view ext : kRawExtensions) {
    SCOPED_TRACE(std::string(ext));
    std::string upper(ext);
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(is_raw_extension("/photos/IMG_0001." + std::string(ext)));
    EXPECT_TRUE(is_raw_extension("IMG_0001." + upper));
  }
  EXPECT_TRUE(is_raw_extension("a.b.Nef"));
}

TEST(IsRawExtension, OtherNamesAreNotRaw) {
  // dir/.nef has nothing before its dot, and photo.cr2.jpg is judged by its final jpg.
  const char* cases[] = {
      "photo.jpg", "photo.tiff", "photo.dngx", "photo.dn",      "photo",      "photo.",
      ".cr2",      "dir/.nef",   "cr2",        "photo.cr2.jpg", "photo.c r2",
  };
  for (const char* path : cases) {
    EXPECT_FALSE(is_raw_extension(path)) << path;
  }
}

}  // namespace extensions_tests
}  // namespace lumivane::raw

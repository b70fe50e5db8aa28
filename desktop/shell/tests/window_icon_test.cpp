#include "desktop/shell/window_icon.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>

namespace lumivane::shell {
namespace window_icon_tests {

// The icon built into the program from the application icon: the window
// manager gets opaque pixels showing the motif on its navy ground.
TEST(DefaultWindowIcon, IsOpaqueRgbaOfTheApplicationIcon) {
  const auto pixels = default_window_icon();
  ASSERT_EQ(pixels.size(), 4096u);
  std::set<std::array<std::uint8_t, 3>> colours;
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    ASSERT_EQ(pixels[i + 3], 255) << "pixel " << i / 4;
    colours.insert({pixels[i], pixels[i + 1], pixels[i + 2]});
  }
  EXPECT_GT(colours.size(), 16u);  // a picture, not a flat square
  // The application icon's ground is navy (16, 22, 46) from its top-left corner on.
  EXPECT_LT(pixels[0], 64);
  EXPECT_LT(pixels[1], 64);
  EXPECT_LT(pixels[2], 96);
  EXPECT_GT(pixels[2], pixels[0]);
}

}  // namespace window_icon_tests
}  // namespace lumivane::shell

#pragma once
// The two pages the About box links to: the only addresses open_external
// will hand to the browser. The page holds the same texts
// (frontend/src/lib/about-links.ts); a page test reads this file to keep the
// two equal.

#include <string_view>

namespace lumivane::app {

inline constexpr std::string_view kWebsiteUrl = "https://lumivane.app/";
inline constexpr std::string_view kInspiredUrl = "https://darksky.org/";
/// The caption of the second link.
inline constexpr std::string_view kInspiredCaption = "DarkSky International";

}  // namespace lumivane::app

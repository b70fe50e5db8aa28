#pragma once
// The application's identity and its one window, as the executable carries them.

#include <string_view>

#include "core/support/version.hpp"

namespace lumivane::shell {

inline constexpr std::string_view kProductName = "Lumivane";
// The version (kVersion, kVersionParts) comes from the generated header.
/// Also the name of the per-user data folders.
inline constexpr std::string_view kIdentifier = "com.lumivane.desktop";

/// The window the configuration creates at start.
struct WindowRecord {
  std::string_view label;
  std::string_view title;  ///< until the setup hook retitles it
  int width;               ///< logical pixels of the client area
  int height;
  int min_width;
  int min_height;  ///< lies above the initial height and binds it
};

inline constexpr WindowRecord kMainWindow{"main", kProductName, 1280, 800, 1024, 880};

/// The title the setup hook gives window "main".
inline constexpr std::string_view kMainTitle = kNamedVersion;

}  // namespace lumivane::shell

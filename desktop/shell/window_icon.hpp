#pragma once
// The icon of the windows the shell creates, built into the program from the
// application icon when it is built (lumivane_window_icon).

#include <cstddef>
#include <cstdint>
#include <span>

namespace lumivane::shell {

inline constexpr int kWindowIconSide = 32;
inline constexpr std::size_t kWindowIconBytes = 32 * 32 * 4;

/// 32 x 32 pixels, 8-bit RGBA in row order, every pixel fully opaque. Any thread.
std::span<const std::uint8_t, kWindowIconBytes> default_window_icon() noexcept;

}  // namespace lumivane::shell

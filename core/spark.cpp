#include "core/spark.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/neighbourhood.hpp"
#include "core/support/numeric.hpp"

namespace lumivane::core {
namespace {

// Within 2 pixels of a corner the ring is too thin to tell a flash from sky.
constexpr std::size_t kMinRingCells = 8;

// The per-channel medians of the ring cells inside the image, other listed
// pixels included; nothing when too few cells are inside.
std::optional<std::array<std::uint16_t, 3>> ring_medians(const PixelGrid& img, std::int64_t x,
                                                         std::int64_t y) {
  std::array<std::array<std::uint16_t, 16>, 3> v{};
  std::size_t j = 0;
  for (const PixelOffset& o : RING_OFFSETS) {
    if (!img.inside(x + o.dx, y + o.dy)) continue;
    const std::uint16_t* px = img.pixel(x + o.dx, y + o.dy);
    for (std::size_t c = 0; c < 3; ++c) v[c][j] = px[c];
    ++j;
  }
  if (j < kMinRingCells) return std::nullopt;
  std::array<std::uint16_t, 3> medians{};
  for (std::size_t c = 0; c < 3; ++c) {
    insertion_sort(v[c].data(), j);
    medians[c] = v[c][j / 2];
  }
  return medians;
}

std::size_t bright_outer_cells(const PixelGrid& img, std::int64_t x, std::int64_t y,
                               std::uint64_t limit) {
  std::size_t bright = 0;
  for (const PixelOffset& o : OUTER_RING_OFFSETS) {
    if (img.inside(x + o.dx, y + o.dy) && img.brightness(x + o.dx, y + o.dy) > limit) ++bright;
  }
  return bright;
}

// The pixel and every direct neighbour brighter than the limit take the
// ring's colour: a flash spills into its neighbours, the sky around does not.
void replace_flash(const PixelGrid& img, std::int64_t x, std::int64_t y,
                   const std::array<std::uint16_t, 3>& medians, std::uint64_t limit) {
  for (std::int64_t ny = y - 1; ny <= y + 1; ++ny) {
    for (std::int64_t nx = x - 1; nx <= x + 1; ++nx) {
      if (!img.inside(nx, ny)) continue;
      const bool centre = nx == x && ny == y;
      if (!centre && img.brightness(nx, ny) <= limit) continue;
      std::uint16_t* px = img.pixel(nx, ny);
      for (std::size_t c = 0; c < 3; ++c) px[c] = medians[c];
    }
  }
}

}  // namespace

std::uint64_t repair_hot_pixels(Frame& frame, std::span<const std::uint32_t> pixels, float factor) {
  const float sigma = rgb_noise_sigma(frame.rgb(), frame.width(), frame.height());
  const std::uint64_t margin = saturating_cast<std::uint32_t>(factor * sigma);
  const std::uint64_t half = margin / 2;
  const std::uint64_t count = std::uint64_t{frame.width()} * frame.height();
  const PixelGrid img{frame.rgb().data(), frame.width(), frame.height()};
  std::vector<std::uint8_t> seen(count, 0);
  std::uint64_t repaired = 0;
  for (const std::uint32_t p : pixels) {
    if (p >= count || seen[p] != 0) continue;
    seen[p] = 1;
    const std::int64_t x = p % img.width;
    const std::int64_t y = p / img.width;
    const auto medians = ring_medians(img, x, y);
    if (!medians) continue;
    const std::uint64_t base = std::uint64_t{(*medians)[0]} + (*medians)[1] + (*medians)[2];
    if (img.brightness(x, y) <= base + margin) continue;
    if (bright_outer_cells(img, x, y, base + half) >= 2) continue;
    replace_flash(img, x, y, *medians, base + half);
    ++repaired;
  }
  return repaired;
}

}  // namespace lumivane::core

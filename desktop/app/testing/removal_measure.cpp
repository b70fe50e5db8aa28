#include "desktop/app/testing/removal_measure.hpp"

#include <algorithm>
#include <vector>

#include "core/support/medians.hpp"

namespace lumivane::app::testing {

RemovalMeasure measure_removal(std::span<const std::uint16_t> removed,
                               std::span<const std::uint16_t> plain,
                               std::span<const std::uint16_t> clean) {
  const std::size_t n = std::min({removed.size(), plain.size(), clean.size()});
  RemovalMeasure m;
  if (n == 0) return m;
  std::vector<std::uint16_t> sky_samples(clean.begin(), clean.begin() + static_cast<long>(n));
  const std::int64_t sky = core::upper_median(sky_samples);

  std::int64_t trail_light = 0;
  std::int64_t trail_left = 0;
  std::int64_t star_light = 0;
  std::int64_t star_lost = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t r = removed[i];
    const std::int64_t p = plain[i];
    const std::int64_t c = clean[i];
    trail_light += std::max<std::int64_t>(0, p - c);
    trail_left += std::max<std::int64_t>(0, r - c);
    if (p - c > kTrailTolerance) {
      ++m.trail_samples;
    } else if (c > sky + kStarMargin) {
      ++m.star_samples;
      star_light += c;
      star_lost += std::max<std::int64_t>(0, c - r);
    }
  }
  if (trail_light > 0)
    m.residual = static_cast<double>(trail_left) / static_cast<double>(trail_light);
  if (star_light > 0)
    m.star_loss = static_cast<double>(star_lost) / static_cast<double>(star_light);
  return m;
}

}  // namespace lumivane::app::testing

/*
 * Compares three stacks sample by sample in one pass and reduces them to a few shares. The sky
 * level comes first, because it decides which samples hold star light; integer sums are then
 * gathered and divided at the end.
 */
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
  std::int64_t arc_light = 0;
  std::int64_t arc_kept = 0;
  std::uint64_t notched = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Signed values, because differences such as p − c and r − sky can be negative.
    const std::int64_t r = removed[i];
    const std::int64_t p = plain[i];
    const std::int64_t c = clean[i];
    trail_light += std::max<std::int64_t>(0, p - c);
    trail_left += std::max<std::int64_t>(0, r - c);
    if (p - c > kTrailTolerance) {
      ++m.trail_samples;
      if (c > sky + kStarMargin) {
        const std::int64_t light = c - sky;
        // With sky 1000, clean 5000, plain 9000 and removed 2500, the arc light is 4000 and 1500
        // of it is kept; twice 1500 is below 4000, so the sample counts as notched.
        const std::int64_t kept = std::clamp<std::int64_t>(r - sky, 0, light);
        ++m.crossing_samples;
        arc_light += light;
        arc_kept += kept;
        if (2 * kept < light) ++notched;
      }
    } else if (c > sky + kStarMargin) {
      ++m.star_samples;
      star_light += c;
      star_lost += std::max<std::int64_t>(0, c - r);
    }
  }
  // Each share is set only when its divisor is positive; otherwise the default stands.
  if (trail_light > 0)
    m.residual = static_cast<double>(trail_left) / static_cast<double>(trail_light);
  if (star_light > 0)
    m.star_loss = static_cast<double>(star_lost) / static_cast<double>(star_light);
  if (arc_light > 0) {
    m.arc_kept = static_cast<double>(arc_kept) / static_cast<double>(arc_light);
    m.arc_notched = static_cast<double>(notched) / static_cast<double>(m.crossing_samples);
  }
  return m;
}

}  // namespace lumivane::app::testing

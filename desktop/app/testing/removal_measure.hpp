#pragma once
// How well trail removal did, judged on three stacks of the same series made
// the same way: with removal, without it, and of the series rendered without
// its trails. The series differ by their trails alone, so the stack of the
// trail-free series is what a perfect removal would give.

#include <cstdint>
#include <span>

namespace lumivane::app::testing {

/// Samples where the plain stack exceeds the trail-free one by more than
/// this are trail light; the rest is the scene.
inline constexpr std::uint16_t kTrailTolerance = 256;
/// Scene samples this far above the sky (the upper median of the trail-free
/// stack) hold star light.
inline constexpr std::uint16_t kStarMargin = 1024;

struct RemovalMeasure {
  /// Trail light left as a share of trail light: Σ max(0, removed − clean) /
  /// Σ max(0, plain − clean) over every sample; 0 when the plain stack holds
  /// no trail light.
  double residual = 0;
  /// Star light lost outside the trails: Σ max(0, clean − removed) / Σ clean
  /// over the samples where plain − clean ≤ kTrailTolerance and clean > sky +
  /// kStarMargin; 0 without such samples.
  double star_loss = 0;
  std::uint64_t trail_samples = 0;  ///< samples with plain − clean > kTrailTolerance
  std::uint64_t star_samples = 0;   ///< the samples star_loss is taken over
  /// Where a trail crossed a star arc: trail samples (plain − clean >
  /// kTrailTolerance) whose clean value lies more than kStarMargin above the
  /// sky. The arc light there is clean − sky; the removal kept
  /// clamp(removed − sky, 0, clean − sky) of it.
  std::uint64_t crossing_samples = 0;
  /// Σ kept / Σ arc light over the crossing samples; 1 without them.
  double arc_kept = 1;
  /// Share of the crossing samples that kept less than half their arc light.
  double arc_notched = 0;
};

/// The three stacks, sample for sample; spans of different lengths are
/// measured up to the shortest. Pure.
RemovalMeasure measure_removal(std::span<const std::uint16_t> removed,
                               std::span<const std::uint16_t> plain,
                               std::span<const std::uint16_t> clean);

}  // namespace lumivane::app::testing

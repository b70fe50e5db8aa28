#pragma once
// The analysis quality sweep: a sweep scene (tools/skygen/sweep.hpp) written
// as JPEG files, run through the real analysis job with trails and beacons
// on, its frames cleaned as the stacker cleans them, and the outcome scored
// against the scene's truth. Scores add up over a stratum's scenes; the
// goals are checked on the sum.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/support/result.hpp"
#include "tools/skygen/sweep.hpp"

namespace lumivane::app::testing {

/// Frames that should carry a flag and do (right), should and do not
/// (missed), and should not but do (wrong).
struct FlagTally {
  std::uint64_t right = 0;
  std::uint64_t missed = 0;
  std::uint64_t wrong = 0;
};

/// The flags tallied, in QaFlag code order: focus, wind, cloud, shift, streak.
inline constexpr std::size_t kSweepFlags = 5;

struct SweepScore {
  std::uint64_t scenes = 0;
  std::uint64_t frames = 0;
  std::uint64_t trail_free_frames = 0;
  /// True pieces of at least 3000 on the 16-bit scale, meteors excepted, by
  /// SweepObject, and those a final segment covers.
  std::array<std::uint64_t, 3> pieces{};
  std::array<std::uint64_t, 3> found{};
  std::uint64_t false_segments = 0;  ///< in trail-free frames
  std::uint64_t scene_streaks = 0;   ///< trail-free frames graded "streak"
  std::array<FlagTally, kSweepFlags> flags{};
  /// Reported over true HFD on the frames that nothing spoils: the lowest
  /// and highest; 0 and 0 when no frame had both.
  double hfd_low = 0;
  double hfd_high = 0;
  /// Of the lighten stacks with removal, without it and of the clean series
  /// (app/testing/removal_measure.hpp), the worst scene's: trail light left,
  /// star light lost and arc light kept.
  double residual = 0;
  double star_loss = 0;
  double arc_kept = 1;
  double seconds = 0;  ///< the wall time of writing, analysing and scoring

  std::uint64_t all_pieces() const noexcept;
  std::uint64_t all_found() const noexcept;
  /// all_found / all_pieces; 1 without pieces.
  double recall() const noexcept;
  /// False segments per 100 trail-free frames; 0 without such frames.
  double false_per_100() const noexcept;
  /// Adds `other`'s counts and keeps the worse of each extreme.
  void add(const SweepScore& other);
};

struct SweepRun {
  std::filesystem::path folder;  ///< where the scene's files are written (and removed)
  unsigned processors = 4;
  bool removal = true;  ///< also clean the frames and measure the stacks
  int jpeg_quality = 92;
};

/// Writes, analyses and scores one scene.
Result<SweepScore, std::string> score_sweep_scene(const tools::skygen::SweepScene& scene,
                                                  const SweepRun& run);

/// The goals a stratum's sum must meet, by name: "recall" (≥ 98 %),
/// "false" (≤ 2 per 100 trail-free frames), "streak" (no trail-free frame
/// "streak"), "flags" (every spoilt frame flagged by its own flag, no
/// unspoilt frame flagged), "hfd" (0.8–1.25 × the truth), "removal" (trail
/// light left ≤ 3 %, star light lost ≤ 0.5 %, arc light kept ≥ 97 %).
/// Answers those it misses; empty when it meets them all.
std::vector<std::string> missed_goals(const SweepScore& score);

/// The table's header line and one row, `name` first.
std::string sweep_table_header();
std::string sweep_table_row(const std::string& name, const SweepScore& score);

}  // namespace lumivane::app::testing

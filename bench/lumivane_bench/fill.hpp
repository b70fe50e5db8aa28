#pragma once
// The fills of lumivane-bench stack: the star-arc and trail fills of the
// finished stack through apply_fills, timed as their own phase.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"
#include "desktop/app/testing/harness.hpp"

namespace lumivane::bench {

inline constexpr const char* kFillUsage =
    "                            [--fill-stars [--threshold T] [--amount A] [--length N]]\n"
    "                            [--fill-streaks]\n";

struct FillOptions {
  bool stars = false;
  bool trails = false;
  float threshold = 0.1f;
  float amount = 0.8f;
  std::uint32_t length = 32;

  bool any() const { return stars || trails; }
};

/// Takes args[i], and its value for the options that have one, when it is a
/// fill option: true when taken (i then names the last argument taken),
/// false when it is another option, the error text for a missing or bad value.
Result<bool, std::string> parse_fill_option(std::span<const std::string_view> args, std::size_t& i,
                                            FillOptions& options);

/// Runs apply_fills on the job and prints the "fill" phase line. The trail
/// fill needs the rows of stars of an analysis: when none is stored yet, the frames
/// are analysed first, as the "analysis" phase.
Result<Ok, std::string> run_fill_phase(app::testing::AppHarness& app, const FillOptions& options,
                                       std::uint32_t job, const std::vector<std::string>& frames);

}  // namespace lumivane::bench

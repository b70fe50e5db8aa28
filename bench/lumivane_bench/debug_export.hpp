#pragma once
// lumivane-bench stack --debug-export: the trail debug document and the picture
// of the segments of the job just stacked, timed as one phase.

#include <cstdint>
#include <string>

#include "core/support/result.hpp"
#include "desktop/app/testing/harness.hpp"

namespace lumivane::bench {

/// Writes the document of `job` to `path` and the picture beside it with the
/// code export_streak_debug runs, and prints the "debug_export" line.
/// Fails with the command's texts.
Result<Ok, std::string> run_debug_export(app::testing::AppHarness& app, std::uint32_t job,
                                         const std::string& path);

}  // namespace lumivane::bench

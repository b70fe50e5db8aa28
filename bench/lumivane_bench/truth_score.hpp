#pragma once
// lumivane-bench analyze --truth: the run's segments scored against the
// truth.json that skygen wrote for the series.

#include <span>
#include <string>

#include "core/support/result.hpp"
#include "desktop/app/json_writer.hpp"
#include "desktop/jobs/analysis.hpp"

namespace lumivane::bench {

/// Reads `truth_path`, matches the analysed `paths` to its frames by file
/// name (by position when the truth lists no files), scores the analysis
/// and adds the scores to the open summary object `out`.
Result<Ok, std::string> add_truth_scores(app::JsonWriter& out, const std::string& truth_path,
                                         std::span<const std::string> paths,
                                         const jobs::TrailAnalysis& analysis);

}  // namespace lumivane::bench

#include "desktop/app/fill_commands.hpp"

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/analysis/gap_fill.hpp"
#include "core/analysis/trail_fill.hpp"
#include "desktop/app/preview_commands.hpp"
#include "desktop/app/previews.hpp"
#include "desktop/app/stack_job.hpp"

namespace lumivane::app {
namespace {

constexpr const char* kNoResult = "stack result not found";
constexpr const char* kNeedsAnalysis = "run quality analysis first — streak chains come from it";

std::shared_ptr<const core::StackResult> plain_result(const AppState& state, JobId job) {
  const auto results = state.stack_results->lock();
  const auto it = results->find(job);
  if (it == results->end()) return nullptr;
  return it->second;
}

std::unordered_set<std::string> job_paths(const AppState& state, JobId job) {
  const auto records = state.job_states->lock();
  const auto it = records->find(job);
  if (it == records->end() || !it->second) return {};
  return {it->second->paths.begin(), it->second->paths.end()};
}

// The rows of stars of the last analysis found in the job's own frames, in their
// stored order; none when no analysis has finished. The rows keep their
// frame indices into the analysed series.
std::optional<std::vector<core::DotChain>> job_star_rows(const AppState& state, JobId job) {
  const auto stored = state.star_rows->lock();
  if (*stored == nullptr) return std::nullopt;
  const StarRows& analysed = **stored;
  const std::unordered_set<std::string> paths = job_paths(state, job);
  std::vector<core::DotChain> kept;
  for (const core::DotChain& row : analysed.rows) {
    if (row.frame >= analysed.paths.size()) continue;
    if (paths.contains(analysed.paths[row.frame])) kept.push_back(row);
  }
  return kept;
}

// Every call starts again from the plain result, so fills never pile up:
// the star-arc fill first, then the trail fill on its outcome.
BodyResult apply_fills(const AppContext& c, const ApplyFillsArgs& args) {
  const JobId job = args.job;
  std::shared_ptr<const core::StackResult> plain = plain_result(*c.state, job);
  if (!plain) return err(std::string(kNoResult));

  std::vector<core::DotChain> rows;
  if (args.trails) {
    std::optional<std::vector<core::DotChain>> kept = job_star_rows(*c.state, job);
    if (!kept) return err(std::string(kNeedsAnalysis));
    rows = std::move(*kept);
  }

  if (!args.stars && !args.trails) {
    c.state->filled_results->lock()->erase(job);
  } else {
    std::shared_ptr<const core::StackResult> working = plain;
    if (args.stars) {
      const core::GapFillOptions options{args.threshold, args.amount, args.length_px};
      working = std::make_shared<const core::StackResult>(core::fill_gaps(*working, options));
    }
    if (args.trails) {
      working = std::make_shared<const core::StackResult>(core::apply_trail_fills(*working, rows));
    }
    c.state->filled_results->lock()->insert_or_assign(job, std::move(working));
  }
  plain.reset();
  return preview_version_json(render_job_preview(PreviewCells::of(*c.state), *c.previews, job));
}

// The gap-filled result goes first, so even the error answer leaves the job
// without one.
BodyResult reset_gapfill(const AppContext& c, const JobArgs& args) {
  const JobId job = args.job;
  c.state->filled_results->lock()->erase(job);
  const bool has_plain = c.state->stack_results->lock()->contains(job);
  if (!has_plain) return err(std::string(kNoResult));
  return preview_version_json(render_job_preview(PreviewCells::of(*c.state), *c.previews, job));
}

}  // namespace

void add_fill_commands(BodyTable& table) {
  table.insert(table.end(), {
                                body<"reset_gapfill", reset_gapfill>(),
                                body<"apply_fills", apply_fills>(),
                            });
}

}  // namespace lumivane::app

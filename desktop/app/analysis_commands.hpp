#pragma once
// The commands that start and regrade a quality analysis (analyze_frames,
// reevaluate_qa), and the analysis run bound to the shared state.

#include <memory>

#include "desktop/app/dispatcher.hpp"
#include "desktop/app/state.hpp"
#include "desktop/jobs/analysis.hpp"
#include "desktop/platform/channel.hpp"

namespace lumivane::app {

/// What one run takes into the blocking pool: its inputs, and handles to
/// just the cells and the channel it reports to.
struct AnalysisJobInput {
  jobs::AnalysisRun run;
  std::shared_ptr<platform::Channel> channel;
  Cell<std::shared_ptr<const TrailAnalysis>> trail_analysis;
  Cell<std::shared_ptr<const StarRows>> star_rows;
  Cell<std::shared_ptr<const LastAnalysis>> last_analysis;
};

/// One run, to its end, on the calling thread: "qaProgress" per path, one
/// "qaStage" and "qaDone" on the channel; a run gone stale sends neither of
/// the last two. Publishes into the three cells one at a time.
void analysis_job_task(AnalysisJobInput input) noexcept;

/// Adds analyze_frames and reevaluate_qa. Throws std::bad_alloc only.
void add_analysis_commands(BodyTable& table);

}  // namespace lumivane::app

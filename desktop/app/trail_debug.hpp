#pragma once
// The trail debug export's snapshot of a stacking job: copies of what the
// document and the picture are made of (desktop/jobs/debug_document.hpp and
// debug_export.hpp), taken from the shared state.

#include <string>
#include <string_view>

#include "core/support/result.hpp"
#include "desktop/app/state.hpp"
#include "desktop/jobs/debug_document.hpp"

namespace lumivane::app {

/// "stack result not found", "job state not found".
inline constexpr std::string_view kDebugNoResult = "stack result not found";
inline constexpr std::string_view kDebugNoJobState = "job state not found";

/// Takes the snapshot of `job` from the shared state, in the lock order of
/// state.hpp (the result tables; then job_states with the job's removal log;
/// then trail_analysis with trail_knobs when none is stored), and renders
/// the result into 16-bit samples with no table lock held. The params and
/// knobs are the stored analysis's, else the job's params and the current
/// knobs. Fails with kDebugNoResult or kDebugNoJobState. Throws
/// InvariantError on a poisoned cell; any thread.
Result<jobs::TrailDebugSnapshot, std::string> take_trail_debug_snapshot(const AppState& state,
                                                                        JobId job,
                                                                        std::string path);

}  // namespace lumivane::app

#pragma once
// The commands that drive stacking jobs: start_stack, resume_stack and
// cancel_stack, and what they share.

#include <memory>
#include <span>
#include <vector>

#include "core/stack_records.hpp"
#include "desktop/app/dispatcher.hpp"
#include "desktop/app/records.hpp"
#include "desktop/platform/channel.hpp"

namespace lumivane::app {

void add_stack_commands(BodyTable& table);

/// The strokes a run can use, in order: a stroke needs a positive finite
/// radius (raised to at least 2) and keeps its finite points; a stroke left
/// without points is dropped. Never fails beyond std::bad_alloc; any thread.
std::vector<core::Stroke> sanitize_strokes(std::span<const BrushStrokeDto> strokes);

/// Starts a run of the job on the blocking pool with the flags just
/// registered under its id and the result to continue from (null for a
/// first run); returns at once. A job without state starts nothing. Main
/// thread.
void launch_stack_job(const AppContext& context, JobId job, std::shared_ptr<core::RunFlags> flags,
                      std::shared_ptr<platform::Channel> channel,
                      std::shared_ptr<const core::StackResult> resume);

}  // namespace lumivane::app

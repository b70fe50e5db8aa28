#pragma once
// The small and full-size previews of a job's result and the answers of the
// preview scheme.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "desktop/app/state.hpp"

namespace lumivane::app {

/// The cells a preview render reads.
struct PreviewCells {
  Cell<ResultTable> stack_results;
  Cell<ResultTable> filled_results;
  RwCell<std::shared_ptr<const core::LookLuts>> current_look;
  std::shared_ptr<std::mutex> render_lock;

  static PreviewCells of(const AppState& state);
};

/// Renders the job's result (the gap-filled one when there is one) at a long
/// side of at most 1600 with the current look, stores it in `previews` under
/// the stored version + 1 and answers that version; 0, with the map left as
/// it was, when the job has no result or the encoding fails. Any thread but
/// one holding a result lock.
std::uint64_t render_job_preview(const PreviewCells& cells, PreviewMap& previews, JobId job);

}  // namespace lumivane::app

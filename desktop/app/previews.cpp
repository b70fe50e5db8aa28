#include "desktop/app/previews.hpp"

namespace lumivane::app {

PreviewCells PreviewCells::of(const AppState& state) {
  return {state.stack_results, state.filled_results, state.current_look, state.preview_render_lock};
}

std::uint64_t render_job_preview(const PreviewCells&, PreviewMap&, JobId) { return 0; }

}  // namespace lumivane::app

#pragma once
// The small and full-size previews of a job's result and the answers of the
// preview scheme.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/look.hpp"
#include "core/support/result.hpp"
#include "desktop/app/state.hpp"
#include "desktop/platform/scheme_answer.hpp"

namespace lumivane::app {

/// The cells a preview render reads.
struct PreviewCells {
  Cell<ResultTable> stack_results;
  Cell<ResultTable> filled_results;
  RwCell<std::shared_ptr<const core::LookLuts>> current_look;
  std::shared_ptr<std::mutex> render_lock;

  static PreviewCells of(const AppState& state);
};

/// The result a job shows: its gap-filled one when there is one, else its
/// plain one, or null. Takes filled_results, then stack_results, and releases
/// both before answering, so the caller renders with no table lock held.
/// Throws InvariantError on a poisoned cell; any thread.
std::shared_ptr<const core::StackResult> find_job_result(const Cell<ResultTable>& filled_results,
                                                         const Cell<ResultTable>& stack_results,
                                                         JobId job);

/// True for a look that changes nothing (exposure 0, contrast 0 or below,
/// warmth 0, tint 0), which is kept as no look. A NaN anywhere makes it not
/// neutral. Never fails; any thread.
bool is_neutral_look(const core::LookParams& look) noexcept;

/// The current look (null for none), taken under the read lock alone. Throws
/// InvariantError on a poisoned cell; any thread.
std::shared_ptr<const core::LookLuts> current_look_of(
    const RwCell<std::shared_ptr<const core::LookLuts>>& current_look);

/// Renders the job's result (the gap-filled one when there is one) at a long
/// side of at most 1600 with the current look, stores it in `previews` under
/// the stored version + 1 and answers that version; 0, with the map left as
/// it was, when the job has no result or the encoding fails. Any thread but
/// one holding a result lock.
std::uint64_t render_job_preview(const PreviewCells& cells, PreviewMap& previews, JobId job);

/// Renders `result` whole at full size with the current look as a JPEG of
/// quality 90, stores it in `full` under the stored version + 1 and answers
/// that version. Fails with the image library's text when the JPEG cannot be
/// made; `full` is then left as it was. Blocking; any thread but one holding
/// a result lock.
Result<std::uint64_t, std::string> render_full_preview(
    const core::StackResult& result,
    const RwCell<std::shared_ptr<const core::LookLuts>>& current_look, FullPreviews& full,
    JobId job);

/// The job a request path names: leading "/" removed, then an optional "+"
/// and decimal digits below 2^32, nothing else. Never fails; any thread.
std::optional<JobId> preview_job_of(std::string_view path);

/// Answers one request of the preview scheme from its path and query: the
/// JPEG of the job's entry in `full` when a query piece is exactly "full=1",
/// else in `previews` (200, "Content-Type" "image/jpeg", "Cache-Control"
/// "no-store"), or 404 with no headers and an empty body when the path names
/// no job or the job has no entry. Throws std::bad_alloc only (InvariantError
/// on a poisoned map); main thread.
platform::SchemeAnswer serve_preview(std::string_view path, std::optional<std::string_view> query,
                                     FullPreviews& full, PreviewMap& previews);

}  // namespace lumivane::app

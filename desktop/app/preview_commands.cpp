#include "desktop/app/preview_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/look.hpp"
#include "desktop/app/previews.hpp"

namespace lumivane::app {
namespace {

constexpr const char* kNoResult = "stack result not found";

// The task is already on the blocking pool, so the body renders in place.
BodyResult render_full_preview_body(const AppContext& c, const JobArgs& args) {
  const JobId job = args.job;
  const std::shared_ptr<const core::StackResult> result =
      find_job_result(c.state->filled_results, c.state->stack_results, job);
  if (!result) return err(std::string(kNoResult));
  auto version = render_full_preview(*result, c.state->current_look, *c.full, job);
  if (!version) return err(std::move(version).error());
  return preview_version_json(*version);
}

// The look is stored before anything is rendered, so it stays even when no
// preview can be made.
BodyResult set_look_body(const AppContext& c, const SetLookArgs& args) {
  std::shared_ptr<const core::LookLuts> look = look_from_args(args);
  {
    const auto current = c.state->current_look->write();
    current->swap(look);
  }
  look.reset();  // the old tables go here, outside the lock, unless a render still holds them

  const std::optional<std::uint32_t>& job = args.job;
  if (!job) return preview_version_json(0);
  return preview_version_json(render_job_preview(PreviewCells::of(*c.state), *c.previews, *job));
}

}  // namespace

JsonText preview_version_json(std::uint64_t version) {
  JsonWriter out;
  out.u64(version);
  return std::move(out).take();
}

std::shared_ptr<const core::LookLuts> look_luts(const core::LookParams& params) {
  if (is_neutral_look(params)) return nullptr;
  return std::make_shared<const core::LookLuts>(core::build_look_luts(params));
}

void add_preview_commands(BodyTable& table) {
  table.insert(table.end(), {
                                body<"render_full_preview", render_full_preview_body>(),
                                body<"set_look", set_look_body>(),
                            });
}

}  // namespace lumivane::app

/*
 * Turns a job's stack result and the current look into a JPEG and keeps it in a table under the
 * job's number, with a version that grows on each store. One table holds small previews and
 * another holds full-size ones. Both kinds of render share the same steps: copy the shared
 * pointers they need under short locks, encode without those locks, then store. A request goes the
 * other way, from path to job number to the stored bytes, and never starts a render itself.
 */
#include "desktop/app/previews.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/stack_kernels.hpp"
#include "core/support/parallel.hpp"
#include "formats/encode/jpeg.hpp"

namespace lumivane::app {
namespace {

constexpr std::uint32_t kPreviewLongSide = 1600;
constexpr std::uint8_t kPreviewQuality = 80;
constexpr std::uint8_t kFullPreviewQuality = 90;

// The preview of a result as a JPEG, with the look's 16-bit tables when
// there is a look.
Result<std::vector<std::uint8_t>, formats::FormatsError> encode_result_preview(
    const core::StackResult& result, std::uint32_t long_side, const core::LookLuts* look,
    std::uint8_t quality) {
  // Stays empty without a look, which gives the renderer a null pointer. It is declared out here
  // because the renderer gets its address, so it must live until that call returns.
  std::optional<core::ChannelTables> tables;
  if (look != nullptr) tables = core::ChannelTables{look->lut16[0], look->lut16[1], look->lut16[2]};
  const core::StackPreview preview =
      core::render_result_preview(result, long_side, tables ? &*tables : nullptr);
  return formats::encode_jpeg(preview.rgb, preview.width, preview.height, quality);
}

// Stores the JPEG under the stored version + 1 (1 for a new entry); the
// lookup and the store share one write lock, so two writers never store the
// same version.
std::uint64_t store_next_version(RwLocked<PreviewTable>& table, JobId job,
                                 std::vector<std::uint8_t> jpeg) {
  // Wrapped before the lock is taken, so the allocation doesn't hold up readers. The bytes are
  // const and shared: a request that already took the old pointer keeps the old JPEG intact while
  // the entry moves on.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(jpeg));
  const auto entries = table.write();
  PreviewEntry& entry = (*entries)[job];
  entry.version += 1;
  entry.jpeg = std::move(bytes);
  return entry.version;
}

// Compares whole pieces between ampersands: "a=1&full=1" drops "a=1" and then matches, while
// "full=10" does not.
bool selects_full(std::string_view query) {
  while (true) {
    const std::size_t amp = query.find('&');
    if (query.substr(0, amp) == "full=1") return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

std::shared_ptr<const std::vector<std::uint8_t>> stored_jpeg(RwLocked<PreviewTable>& table,
                                                             JobId job) {
  const auto entries = table.read();
  const auto it = entries->find(job);
  if (it == entries->end()) return nullptr;
  return it->second.jpeg;
}

}  // namespace

PreviewCells PreviewCells::of(const AppState& state) {
  // The order must follow the members of PreviewCells. The first two have the same type, so
  // swapping them would compile and make plain results win over gap-filled ones.
  return {state.stack_results, state.filled_results, state.current_look, state.preview_render_lock};
}

std::shared_ptr<const core::StackResult> find_job_result(const Cell<ResultTable>& filled_results,
                                                         const Cell<ResultTable>& stack_results,
                                                         JobId job) {
  // Both locks are held together, so any other code that needs both must take them in this order,
  // or the two could deadlock.
  const auto filled = filled_results->lock();
  const auto plain = stack_results->lock();
  if (const auto it = filled->find(job); it != filled->end()) return it->second;
  if (const auto it = plain->find(job); it != plain->end()) return it->second;
  return nullptr;
}

// A NaN fails every comparison, so a look with one is never neutral.
bool is_neutral_look(const core::LookParams& look) noexcept {
  return look.exposure_ev == 0 && look.contrast <= 0 && look.warmth == 0 && look.tint == 0;
}

std::shared_ptr<const core::LookLuts> current_look_of(
    const RwCell<std::shared_ptr<const core::LookLuts>>& current_look) {
  return *current_look->read();
}

std::uint64_t render_job_preview(const PreviewCells& cells, PreviewMap& previews, JobId job) {
  // Held throughout, so each job's versions grow by one per call in call order.
  const std::lock_guard<std::mutex> render(*cells.render_lock);
  const std::shared_ptr<const core::StackResult> result =
      find_job_result(cells.filled_results, cells.stack_results, job);
  if (!result) return 0;
  // Read only once the render lock is held, so a call that had to wait draws with the look in
  // force at its turn.
  const std::shared_ptr<const core::LookLuts> look = current_look_of(cells.current_look);
  // The rows are rendered under the render lock: isolated, so this thread
  // cannot pick up a row task of another render that waits on that lock.
  std::uint64_t version = 0;
  isolated([&] {
    auto jpeg = encode_result_preview(*result, kPreviewLongSide, look.get(), kPreviewQuality);
    if (jpeg) version = store_next_version(previews.entries, job, std::move(jpeg).value());
  });
  return version;
}

Result<std::uint64_t, std::string> render_full_preview(
    const core::StackResult& result,
    const RwCell<std::shared_ptr<const core::LookLuts>>& current_look, FullPreviews& full,
    JobId job) {
  const std::shared_ptr<const core::LookLuts> look = current_look_of(current_look);
  // The result's own longer side, so 6000 by 4000 asks for 6000; the 1 keeps the request above
  // zero for an empty result.
  const std::uint32_t long_side = std::max({result.width, result.height, 1u});
  auto jpeg = encode_result_preview(result, long_side, look.get(), kFullPreviewQuality);
  if (!jpeg) return err(jpeg.error().text());
  return store_next_version(full.entries, job, std::move(jpeg).value());
}

std::optional<JobId> preview_job_of(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.starts_with('+')) path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : path) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value can't overflow 64 bits however long the path is;
    // 4294967295 passes and 4294967296 is refused at its last digit.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<JobId>(value);
}

platform::SchemeAnswer serve_preview(std::string_view path, std::optional<std::string_view> query,
                                     FullPreviews& full, PreviewMap& previews) {
  const std::optional<JobId> job = preview_job_of(path);
  if (!job) return platform::not_found_answer();
  RwLocked<PreviewTable>& table = query && selects_full(*query) ? full.entries : previews.entries;
  const std::shared_ptr<const std::vector<std::uint8_t>> jpeg = stored_jpeg(table, *job);
  if (!jpeg) return platform::not_found_answer();
  // The table lock is already released here. The path names only the job, not the version, so a
  // cached answer could show an older render.
  return {200, {{"Content-Type", "image/jpeg"}, {"Cache-Control", "no-store"}}, *jpeg};
}

}  // namespace lumivane::app

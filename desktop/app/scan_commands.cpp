/*
 * Answers scan_paths: the given paths go through jobs::scan_inputs, whose progress callback sends
 * to the call's channel, and each entry it returns becomes one row of the JSON answer, in the same
 * order.
 */
#include "desktop/app/scan_commands.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/app/messages.hpp"
#include "desktop/jobs/scan.hpp"

namespace lumivane::app {
namespace {

// A failed entry becomes an error row with its path and message, so it does not fail the whole
// command. Taken by value because its strings are moved into the row.
FrameInfo frame_info(jobs::ScanEntry entry) {
  if (auto* error = std::get_if<jobs::ScanError>(&entry)) {
    return FrameInfoError{std::move(error->path), std::move(error->message)};
  }
  // Throws std::bad_variant_access if the entry holds neither an error nor a ScanOk.
  auto& ok = std::get<jobs::ScanOk>(entry);
  return FrameInfoOk{.path = std::move(ok.path),
                     .width = ok.probe.width,
                     .height = ok.probe.height,
                     .kind = ok.probe.kind,
                     .taken_at = std::move(ok.probe.taken_at),
                     .iso = ok.probe.iso,
                     .exposure_s = ok.probe.exposure_s,
                     .aperture = ok.probe.aperture,
                     .mtime = ok.mtime};
}

// Runs on the blocking pool (a task command): the whole scan on this one
// thread, so every progress message goes out before the answer.
BodyResult scan_paths_body(const AppContext&, const ScanPathsArgs& args) {
  const std::vector<std::string>& paths = args.paths;
  const std::shared_ptr<platform::Channel>& channel = args.on_event.channel;
  std::vector<jobs::ScanEntry> entries =
      jobs::scan_inputs(paths, [&](std::uint64_t done, std::uint64_t total) {
        send(*channel, ScanProgress{done, total});
      });
  std::vector<FrameInfo> rows;
  rows.reserve(entries.size());
  // Leaves the entries moved-from; only the rows are read afterwards.
  for (jobs::ScanEntry& entry : entries) rows.push_back(frame_info(std::move(entry)));
  return frame_infos_json(rows);
}

}  // namespace

void add_scan_commands(BodyTable& table) { table.push_back(body<"scan_paths", scan_paths_body>()); }

}  // namespace lumivane::app

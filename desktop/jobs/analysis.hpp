#pragma once
// One quality analysis of a series: every frame decoded and searched for
// lines in parallel batches, measured in order against the frame before,
// the series searched for trails across frames, graded, and what later work
// relies on handed to the caller's records. The run holds no shared state:
// it reports through an AnalysisReport and publishes through
// AnalysisRecords, both supplied by the caller.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/analysis/qa.hpp"
#include "core/analysis/series_analysis.hpp"
#include "core/analysis/star_point.hpp"
#include "core/analysis/trail_records.hpp"
#include "core/analysis/trails.hpp"
#include "core/frame.hpp"
#include "core/support/result.hpp"

namespace lumivane::jobs {

/// The counters of one analysis, as the series analysis counts them.
using AnalysisSummary = core::AnalysisSummary;

/// The trail geometry of a finished analysis; every per-frame list holds one
/// entry per path, in path order.
struct TrailAnalysis {
  std::vector<std::string> paths;
  std::vector<std::vector<core::TaggedSegment>> frames;  ///< each frame's final segments
  core::TrailParams params;
  AnalysisSummary summary;
  core::TrailKnobs knobs;
};

/// The rows of stars that a finished analysis found.
struct StarRows {
  std::vector<std::string> paths;
  std::vector<core::DotChain> rows;  ///< in the order found
};

/// The measurements of a finished analysis, one per path.
struct LastAnalysis {
  std::vector<std::string> paths;
  std::vector<core::QaMetrics> metrics;
  /// Per path: the decoder's text when the frame did not decode (its
  /// measurement is then empty and it is not graded); may be shorter.
  std::vector<std::optional<std::string>> decode_errors;
};

// --- the run ------------------------------------------------------------

using FrameDecoder = std::function<Result<core::Frame, std::string>(const std::filesystem::path&)>;

/// What one run takes: copies of its inputs, frozen when it started.
struct AnalysisRun {
  std::vector<std::string> paths;  ///< frame index i is paths[i]
  std::shared_ptr<std::atomic<std::uint64_t>> generation_cell;
  std::uint64_t generation = 0;  ///< the run's number; stale once the cell differs
  core::TrailParams params;
  core::TrailKnobs knobs;
  float sensitivity = 1;
  bool with_trails = false;
  bool beacon = false;
  /// Logical processors for the batch size; nothing: unknown.
  std::optional<unsigned> processors;
  /// Bytes the decoded frames of the batches, and those of the tail tests,
  /// may hold side by side; 0: the fixed share of the batch size.
  std::uint64_t memory_budget = 0;
  FrameDecoder decode;  ///< empty: decode_frame
};

/// One graded frame, or one that did not decode: then no flags, every
/// number 0 and the decoder's text as its message.
struct QaRow {
  std::string path;
  std::vector<core::QaFlag> flags;
  float score = 0;
  std::uint64_t star_count = 0;
  float hfd = 0;
  std::optional<std::string> message;  ///< nothing for a graded frame

  bool operator==(const QaRow&) const = default;
};

/// What a run tells the page. progress comes from the pool's threads at
/// once (so `done` need not grow from call to call); stage, done and failed
/// from the run's thread. A run that is not stale ends with exactly one of
/// done and failed.
class AnalysisReport {
 public:
  virtual ~AnalysisReport() = default;
  virtual void progress(std::uint64_t done, std::uint64_t total) = 0;
  virtual void stage(std::string_view stage) = 0;
  virtual void done(std::vector<QaRow> rows) = 0;
  virtual void failed(std::string message) = 0;
};

/// Where a finished run leaves its results; each call replaces the earlier
/// value under its own cell's lock and may throw InvariantError (a poisoned
/// cell). Called in this order from the run's thread.
class AnalysisRecords {
 public:
  virtual ~AnalysisRecords() = default;
  virtual void publish_trails(std::shared_ptr<const TrailAnalysis> analysis) = 0;
  virtual void publish_star_rows(std::shared_ptr<const StarRows> rows) = 0;
  virtual void publish_last(std::shared_ptr<const LastAnalysis> last) = 0;
};

/// Frames per batch: the share of memory for two batches of decoded frames
/// of `frame_bytes` each (0: unknown, counted as 64 MiB), at least 2 and at
/// most max(processors, 2); unknown processors count as 4. The share is
/// half of the smaller of 96 MiB a processor and 700 MiB, and with a memory
/// budget (not 0) no more than what the budget holds beside the track
/// window's seven frames of features.
std::size_t analysis_batch_size(std::uint64_t frame_bytes, std::optional<unsigned> processors,
                                std::uint64_t memory_budget = 0);

/// How a run takes its frames: batches of `batch` frames, the next one
/// prepared while one is measured (`ahead`) or only after it.
struct AnalysisPlan {
  std::size_t batch = 2;
  bool ahead = true;
  bool operator==(const AnalysisPlan&) const = default;
};

/// What a run of that plan holds at its peak over frames of `frame_bytes`
/// (0: unknown, counted as 64 MiB): the track window's features, the
/// batches in flight and what waits for the next batch. Saturates.
std::uint64_t analysis_memory_need(std::uint64_t frame_bytes, AnalysisPlan plan) noexcept;

/// The batch of analysis_batch_size, prepared ahead while the budget (0: no
/// bound) holds that; otherwise one batch at a time, and one frame at a time
/// when not even two fit. Never refuses: a run needs at least one frame.
AnalysisPlan analysis_plan(std::uint64_t frame_bytes, std::optional<unsigned> processors,
                           std::uint64_t memory_budget);

/// How many tail tests run side by side within `memory_budget` (0: no
/// bound) when each holds `test_bytes`: at least 1, at most `candidates`.
std::size_t tail_tests_at_once(std::uint64_t test_bytes, std::uint64_t memory_budget,
                               std::size_t candidates);

/// The frame bytes the batch size assumes for a series: its first file's
/// width × height × 12 from the header, 64 MiB when it has no readable
/// still-image header (a camera raw file) or there is no file.
std::uint64_t analysis_frame_bytes(std::span<const std::string> paths);

/// One row per frame up to the shortest of paths and metrics. A frame whose
/// entry in `decode_errors` holds a text is not graded and takes no part in
/// the grading of the others; a missing entry is a decoded frame.
std::vector<QaRow> grade_qa_metrics(std::span<const std::string> paths,
                                    std::span<const core::QaMetrics> metrics, float sensitivity,
                                    std::span<const std::optional<std::string>> decode_errors = {});

/// One run, to its end, on the calling thread (a blocking-pool thread). A
/// run that goes stale stops at its next check and publishes nothing. A
/// broken invariant is logged, nothing more is published, and failed
/// carries its text, so the page leaves its running state and keeps the
/// analysis it had.
void analysis_job_task(AnalysisRun run, AnalysisReport& report, AnalysisRecords& records) noexcept;

}  // namespace lumivane::jobs

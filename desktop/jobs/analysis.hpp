#pragma once
// One quality analysis of a series: every frame decoded and searched for
// lines on the pool, a few frames at a time, measured in order against the
// frame before, the series searched for trails across frames, graded, and
// what later work relies on handed to the caller's records. The run holds no shared state:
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
  /// Per path: the frame's size as decoded, 0 × 0 when it did not decode.
  std::vector<core::Size> sizes = {};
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
  /// Logical processors for the frames in flight; nothing: unknown.
  std::optional<unsigned> processors;
  /// Bytes the frames in flight, and those of the tail tests, may hold side
  /// by side; 0: the fixed share of the frames in flight.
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

/// Frames a run keeps in flight, each decoded and measured on the pool
/// while the run adds those before it to the series in order: as many of
/// `frame_bytes` each (0: unknown, counted as 64 MiB) as the share of
/// memory holds, at least 2 and at most as many as the pool has threads
/// (at least 2); unknown processors count as 4. The share is the smaller of
/// 96 MiB a processor and 700 MiB.
std::size_t analysis_frames_in_flight(std::uint64_t frame_bytes,
                                      std::optional<unsigned> processors);

/// How a run takes its frames: `frames` of them in flight at once, from the
/// start of a frame's decode until the series took it.
struct AnalysisPlan {
  std::size_t frames = 2;
  bool operator==(const AnalysisPlan&) const = default;
};

/// What a run of that plan holds at its peak over frames of `frame_bytes`
/// (0: unknown, counted as 64 MiB): the frames in flight and, searched for
/// trails (`trails`), the track window's features of seven frames, half of
/// what a frame in flight holds each. Saturates.
std::uint64_t analysis_memory_need(std::uint64_t frame_bytes, AnalysisPlan plan,
                                   bool trails) noexcept;

/// The frames of analysis_frames_in_flight, fewer while the budget (0: no
/// bound) does not hold them, down to one at a time. Never refuses: a run
/// needs at least one frame.
AnalysisPlan analysis_plan(std::uint64_t frame_bytes, std::optional<unsigned> processors,
                           std::uint64_t memory_budget, bool trails);

/// How many tail tests run side by side within `memory_budget` (0: no
/// bound) when each holds `test_bytes`: at least 1, at most `candidates`.
std::size_t tail_tests_at_once(std::uint64_t test_bytes, std::uint64_t memory_budget,
                               std::size_t candidates);

/// What one frame in flight holds at most, from the size of the series'
/// frames as their headers tell it before any decodes: searched for trails
/// (`trails`) width × height × 12 (its 16-bit frame and its track
/// features), else × 3 for a JPEG (its 8-bit samples) and × 6 for other
/// files (its frame). The size is one that two of the first three files
/// claim (that of the only file of a series of one) within the decoders'
/// limits and, with one frame in flight, within `memory_budget` (0: none): a
/// lone header may lie. 64 MiB when no size is agreed, the files have no
/// readable still-image header (camera raw files) or there is no file.
std::uint64_t analysis_frame_bytes(std::span<const std::string> paths, bool trails,
                                   std::uint64_t memory_budget = 0);

/// The seconds from one frame of a series to the next, from the frames'
/// capture times (`taken_at`, one per frame in series order, as EXIF writes
/// them: "YYYY:MM:DD HH:MM:SS", dashes and a T read as well): the median of
/// the gaps above 0 between successive frames whose times both read;
/// nothing without one. Exposed for the tests.
std::optional<double> frame_interval_s(std::span<const std::optional<std::string>> taken_at);

/// One row per frame up to the shortest of paths and metrics. A frame whose
/// entry in `decode_errors` holds a text is not graded and takes no part in
/// the grading of the others; a missing entry is a decoded frame. A frame
/// whose entry in `sizes` differs from the series' size (the one most
/// decoded frames share, picked as the stack picks its reference) is graded
/// alone, and takes no part in the grading of the others either; a missing
/// entry is of the series' size.
std::vector<QaRow> grade_qa_metrics(std::span<const std::string> paths,
                                    std::span<const core::QaMetrics> metrics, float sensitivity,
                                    std::span<const std::optional<std::string>> decode_errors = {},
                                    std::span<const core::Size> sizes = {});

/// One run, to its end, on the calling thread (a blocking-pool thread). A
/// run that goes stale stops at its next check and publishes nothing. A
/// broken invariant is logged, nothing more is published, and failed
/// carries its text, so the page leaves its running state and keeps the
/// analysis it had.
void analysis_job_task(AnalysisRun run, AnalysisReport& report, AnalysisRecords& records) noexcept;

}  // namespace lumivane::jobs

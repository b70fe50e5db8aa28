#pragma once
// The two time-lapse jobs: the plain one writes one photo per video frame,
// the cumulative one writes the stack as it grows (or, melting, as it
// shrinks back). Each reports only through its VideoReport and ends with
// exactly one of done, cancelled or failed.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/look.hpp"
#include "core/stack_records.hpp"
#include "desktop/jobs/calibration.hpp"
#include "desktop/video/sink.hpp"

namespace lumivane::jobs {

/// What a time-lapse job tells the page. Any thread: the plain job reports
/// progress from the pool threads that render its frames.
class VideoReport {
 public:
  virtual ~VideoReport() = default;
  /// Frames written (or stored) so far, frames to write, "frames" or "melt".
  virtual void progress(std::uint64_t done, std::uint64_t total, std::string_view phase) = 0;
  /// A preparation phase of the calibration begins.
  virtual void status(std::string_view phase, std::uint64_t count) = 0;
  /// The last report of a job that wrote its video.
  virtual void done(const std::string& path, std::uint64_t frames) = 0;
  /// The last report of a job that was stopped.
  virtual void cancelled() = 0;
  /// The last report of a job that failed.
  virtual void failed(const std::string& message) = 0;
};

/// Exports take turns at their video files: a job waits for the export
/// before it to end before it opens its video, so a stopped export can never
/// write into the file of the next one. Move-only; ends the turn when it goes.
class VideoTurn {
 public:
  /// The turn after the export whose end is `previous` (invalid: none).
  explicit VideoTurn(std::shared_future<void> previous = {});
  VideoTurn(VideoTurn&& other) noexcept;
  VideoTurn& operator=(VideoTurn&&) = delete;
  ~VideoTurn();

  /// What the next export waits for: the end of this one.
  std::shared_future<void> ending() const { return ending_; }
  /// Blocks until the export before this one has ended. Job thread.
  void wait_for_previous();
  /// Lets the next export go; the first call counts. Never fails.
  void end() noexcept;

 private:
  std::shared_future<void> previous_;
  std::promise<void> end_;
  std::shared_future<void> ending_;
  bool ended_ = false;
};

/// The job's way to its terminal report: the first of done, cancelled and
/// failed goes out, later ones are dropped, and the turn ends only after it,
/// so the next export opens its file once this one has said its last word.
class VideoEnding {
 public:
  VideoEnding(std::shared_ptr<VideoReport> report, VideoTurn turn)
      : report_(std::move(report)), turn_(std::move(turn)) {}

  VideoReport& report() noexcept { return *report_; }
  VideoTurn& turn() noexcept { return turn_; }
  bool ended() const noexcept { return ended_; }

  void done(const std::string& path, std::uint64_t frames);
  void cancelled();
  void failed(const std::string& message);

 private:
  std::shared_ptr<VideoReport> report_;
  VideoTurn turn_;
  bool ended_ = false;
};

/// The end of a job stopped by an exception (a broken invariant): failed
/// with `what` unless it already said its last word; the turn ends either
/// way. Never fails.
void end_broken_job(VideoEnding& ending, const char* what) noexcept;

/// The look and output settings both jobs share.
struct VideoOutput {
  std::string path;  ///< may become the same path with the extension "avi"
  std::uint32_t fps = 0;
  std::uint32_t max_edge = 0;
  std::uint32_t bitrate_kbps = 0;
  std::shared_ptr<const core::LookLuts> look;  ///< null: no look
  video::H264Open open_h264 = &video::h264_open;
};

/// A plain time-lapse: the paths in video order, stopped when the shared
/// generation no longer equals `generation`.
struct PlainTimelapse {
  std::vector<std::string> paths;
  VideoOutput output;
  std::shared_ptr<const std::atomic<std::uint64_t>> current_generation;
  std::uint64_t generation = 0;
  /// Bytes the photos being rendered and the frames waiting to be written
  /// may take together; 0: no bound. A photo that alone needs more is
  /// rendered alone.
  std::uint64_t memory_budget = 0;
  /// The most one photo may take alone (0: the budget): a photo that needs
  /// more is left out unread, and when every photo of the series' size
  /// does, the export fails before anything is decoded.
  std::uint64_t memory_limit = 0;
};

/// A cumulative time-lapse over the paths in video order.
struct CumulativeTimelapse {
  std::vector<std::string> paths;
  std::vector<std::string> darks;
  bool self_hot = false;
  core::StackOptions options;  ///< mode and tail; reverse is never set
  bool melt = false;
  VideoOutput output;
  std::shared_ptr<CalibrationCell> calibration_cache;
  std::shared_ptr<core::RunFlags> flags;
};

/// One photo made a video frame: decoded, given the look on 16 bits, made 8
/// bits (dithered for TIFF and raw), fitted into `max_edge` and trimmed to
/// even sides. Absent when the photo cannot be decoded or resized, or when
/// a side trims to 0. Any thread, many at once.
struct VideoFrame {
  std::vector<std::uint8_t> rgb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<VideoFrame> render_video_frame(const std::string& path, const core::LookLuts* look,
                                             std::uint32_t max_edge);

/// Runs a plain time-lapse to its end on the calling thread (its frames are
/// rendered up to four at a time on the shared pool, fewer when the budget
/// asks). Photos whose fitted size is not the series' (the most common
/// size's) are left out unread, as the video could not take them. Ends
/// with exactly one of done or failed, also when an invariant breaks.
void export_timelapse_task(PlainTimelapse job, std::shared_ptr<VideoReport> report,
                           VideoTurn turn) noexcept;

/// Runs a cumulative time-lapse to its end on the calling thread. Ends with
/// exactly one of done, cancelled or failed, also when an invariant breaks;
/// its melt store is gone by then.
void cumulative_timelapse_task(CumulativeTimelapse job, std::shared_ptr<VideoReport> report,
                               VideoTurn turn) noexcept;

}  // namespace lumivane::jobs

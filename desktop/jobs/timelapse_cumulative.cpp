// The cumulative time-lapse: the stacking engine runs over the calibrated
// frames scaled to the video size and hands over a snapshot after every
// fold, which becomes a video frame at once or, melting, a stored state
// played back newest first once the stack is complete.

#include <exception>
#include <span>
#include <string_view>

#include "core/look.hpp"
#include "core/stack.hpp"
#include "core/support/invariant.hpp"
#include "desktop/jobs/decode.hpp"
#include "desktop/jobs/sources.hpp"
#include "desktop/jobs/timelapse.hpp"
#include "desktop/jobs/timelapse_melt.hpp"
#include "desktop/platform/boundary.hpp"
#include "desktop/platform/output_file.hpp"
#include "formats/read.hpp"
#include "formats/resize.hpp"
#include "raw/extensions.hpp"

namespace lumivane::jobs {
namespace {

constexpr const char* kNoFrames = "no frames";
constexpr const char* kTooSmall = "frame is too small for video";
constexpr const char* kNothingDecoded = "no frames could be decoded";
constexpr const char* kSizeChanged = "frame size changed mid-run";
constexpr const char* kStorePrefix = "temporary store: ";

std::string size_text(std::uint32_t width, std::uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// Every frame reports the video size, so the engine works at that size; a
// frame whose file has another size than the series is a skip. With a
// `reduce_edge` (0: none) still images are decoded reduced for that edge
// where the decoder can; only a series without calibration may be, since
// darks and hot pixels are repaired on the whole frame.
class ScaledSource final : public core::FrameSource {
 public:
  ScaledSource(std::unique_ptr<core::FrameSource> inner, core::Size series, core::Size video,
               std::uint32_t reduce_edge)
      : inner_(std::move(inner)), series_(series), video_(video), reduce_edge_(reduce_edge) {
    const std::uint64_t n = inner_->len();
    probes_.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      core::ImageProbe probe = inner_->info(i);
      probe.width = video.width;
      probe.height = video.height;
      probes_.push_back(std::move(probe));
    }
  }

  std::uint64_t len() const override { return probes_.size(); }

  const core::ImageProbe& info(std::uint64_t index) const override {
    invariant(index < probes_.size(), "frame index out of range");
    return probes_[index];
  }

  // The frame as decoded, and its resized copy beside it; a file of
  // another size than the series is never decoded, so it holds nothing.
  std::uint64_t load_bytes(std::uint64_t index) const override {
    if (!series_sized(index)) return 0;
    return inner_->load_bytes(index) + core::frame_bytes(video_.width, video_.height);
  }

  Result<core::Frame, std::string> load(std::uint64_t index) const override {
    if (!series_sized(index)) {
      const core::ImageProbe& probe = inner_->info(index);
      return err(mismatch_text({probe.width, probe.height}));
    }
    auto decoded = decode(index);
    if (!decoded) return err(std::move(decoded).error());
    const formats::ImageSize full = decoded->full;
    if (full.width != series_.width || full.height != series_.height) {
      return err(mismatch_text({full.width, full.height}));
    }
    core::Frame& frame = decoded->frame;
    if (frame.width() == video_.width && frame.height() == video_.height) {
      return std::move(frame);
    }
    auto resized = formats::resize_rgb16(frame.rgb(), frame.width(), frame.height(), video_.width,
                                         video_.height);
    if (!resized) return err(resized.error().text());
    return core::Frame(std::move(resized).value(), video_.width, video_.height, frame.kind());
  }

 private:
  // Whether the file's probe allows the series' size; an unreadable probe
  // is decoded and checked then.
  bool series_sized(std::uint64_t index) const {
    const core::ImageProbe& probe = inner_->info(index);
    if (probe.width == 0 || probe.height == 0) return true;
    return probe.width == series_.width && probe.height == series_.height;
  }

  std::string mismatch_text(core::Size frame) const {
    return "frame is " + size_text(frame.width, frame.height) + ", series is " +
           size_text(series_.width, series_.height);
  }

  Result<formats::ReducedFrame, std::string> decode(std::uint64_t index) const {
    const std::filesystem::path& path = inner_->info(index).path;
    if (reduce_edge_ != 0 && !raw::is_raw_extension(path)) {
      auto reduced = formats::load_frame_reduced(path, reduce_edge_);
      if (!reduced) return err(reduced.error().text());
      return std::move(reduced).value();
    }
    auto frame = inner_->load(index);
    if (!frame) return err(std::move(frame).error());
    const formats::ImageSize full{frame->width(), frame->height()};
    return formats::ReducedFrame{std::move(frame).value(), full};
  }

  std::unique_ptr<core::FrameSource> inner_;
  std::vector<core::ImageProbe> probes_;
  core::Size series_;
  core::Size video_;
  std::uint32_t reduce_edge_;
};

// The job reports through its sinks, not through the engine's callbacks.
class QuietObserver final : public core::StackObserver {
 public:
  void progress(std::uint64_t, std::uint64_t, std::uint32_t) override {}
  void preview(const core::StackPreview&) override {}
  void skip(std::uint64_t, const core::SkipReason&) override {}
};

// The engine sees only the video size; a budget refusal names the frames'
// own size, which is what the user can change.
std::string stack_error_text(const core::StackError& error, core::Size series) {
  switch (error.kind()) {
    case core::StackError::Kind::Cancelled: return "cancelled";
    case core::StackError::Kind::OverBudget:
      return core::over_budget_text(series, error.number(), error.budget());
    default: return error.text();
  }
}

// Copies the snapshot through the look into a buffer kept across frames;
// the engine's own buffer is never changed.
std::span<const std::uint8_t> with_look(std::span<const std::uint8_t> rgb,
                                        const core::LookLuts* look,
                                        std::vector<std::uint8_t>& graded) {
  if (look == nullptr) return rgb;
  graded.assign(rgb.begin(), rgb.end());
  core::apply_look_lut_rgb8(*look, graded);
  return graded;
}

// Without melt: every state is written as it comes.
class TimelapseSink final : public core::StateSink {
 public:
  TimelapseSink(VideoOutput& output, VideoEnding& ending, const core::RunFlags& flags,
                std::uint64_t total)
      : output_(output), ending_(ending), flags_(flags), total_(total) {}

  bool push(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
            std::uint64_t frames_stacked) override {
    if (!video_ && !open(width, height)) return false;
    if (width != video_->width() || height != video_->height()) return stop(kSizeChanged);
    const auto fits = video_->fits(rgb.size());
    if (!fits) return stop(fits.error());
    if (!*fits) return false;  // the video is full: the run ends early and normally
    if (auto written = video_->write_frame(with_look(rgb, output_.look.get(), graded_)); !written) {
      return stop(written.error());
    }
    ending_.report().progress(frames_stacked, total_, "frames");
    return true;
  }

  const std::optional<std::string>& error() const noexcept { return error_; }
  std::unique_ptr<video::VideoSink>& video() noexcept { return video_; }

 private:
  bool open(std::uint32_t width, std::uint32_t height) {
    ending_.turn().wait_for_previous();
    // Stopped while the export before it finished: no video is started.
    if (flags_.is_cancelled()) return false;
    auto opened = video::VideoSink::open(output_.path, width, height, output_.fps,
                                         output_.bitrate_kbps, output_.open_h264);
    if (!opened) return stop(opened.error());
    video_ = std::make_unique<video::VideoSink>(std::move(opened).value());
    return true;
  }

  bool stop(const std::string& text) {
    error_ = text;
    return false;
  }

  VideoOutput& output_;
  VideoEnding& ending_;
  const core::RunFlags& flags_;
  std::uint64_t total_;
  std::unique_ptr<video::VideoSink> video_;
  std::optional<std::string> error_;
  std::vector<std::uint8_t> graded_;
};

class CumulativeRun {
 public:
  CumulativeRun(CumulativeTimelapse job, VideoEnding& ending)
      : job_(std::move(job)), ending_(ending) {}

  void run();

 private:
  void run_direct(const core::FrameSource& source, core::Size series);
  void run_melting(const core::FrameSource& source, core::Size series);
  void play_back();
  void finish(video::VideoSink& video);
  void release();
  void fail(std::string text);

  CumulativeTimelapse job_;
  VideoEnding& ending_;
  QuietObserver observer_;
  std::optional<TimelapseSink> direct_;
  std::optional<MeltStore> store_;
  std::unique_ptr<video::VideoSink> melt_video_;
};

void CumulativeRun::run() {
  const auto output = platform::check_output_path(job_.output.path, {job_.paths, job_.darks});
  if (!output) {
    fail(output.error());
    return;
  }
  std::vector<core::ImageProbe> probes = probe_frames(job_.paths);
  const auto series = series_size(probes);
  if (!series) {
    fail(kNoFrames);
    return;
  }
  const formats::ImageSize fitted =
      formats::fit_within(series->first, series->second, job_.output.max_edge);
  const core::Size video{fitted.width & ~1u, fitted.height & ~1u};
  if (video.width == 0 || video.height == 0) {
    fail(kTooSmall);
    return;
  }

  VideoReport& report = ending_.report();
  auto calibration = build_calibration(
      probes, job_.darks, job_.self_hot, *job_.flags, *job_.calibration_cache,
      [&](std::string_view phase, std::uint64_t count) { report.status(phase, count); },
      job_.options.memory_budget);
  if (!calibration) {
    fail(calibration.error());
    return;
  }
  const core::Size series_size{series->first, series->second};
  const std::uint32_t reduce_edge = calibration->is_none() ? job_.output.max_edge : 0;
  const ScaledSource source(
      open_frame_source(std::move(probes), std::move(calibration).value(), nullptr), series_size,
      video, reduce_edge);
  if (job_.melt) {
    run_melting(source, series_size);
  } else {
    run_direct(source, series_size);
  }
}

void CumulativeRun::run_direct(const core::FrameSource& source, core::Size series) {
  TimelapseSink& sink = direct_.emplace(job_.output, ending_, *job_.flags, source.len());
  auto stacked = core::run_stack_with_sink(source, job_.options, observer_, *job_.flags, sink);
  // A video that failed on the way is dropped whole; the path keeps what it had.
  if (sink.error()) {
    fail(*sink.error());
    return;
  }
  if (!stacked) {
    fail(stack_error_text(stacked.error(), series));
    return;
  }
  if (!sink.video()) {
    fail(kNothingDecoded);
    return;
  }
  finish(*sink.video());
}

void CumulativeRun::run_melting(const core::FrameSource& source, core::Size series) {
  auto dir = melt_store_dir();
  if (!dir) {
    fail(kStorePrefix + dir.error());
    return;
  }
  auto opened = MeltStore::open(*dir, ending_.report(), source.len());
  if (!opened) {
    fail(kStorePrefix + opened.error());
    return;
  }
  MeltStore& store = store_.emplace(std::move(opened).value());
  auto stacked = core::run_stack_with_sink(source, job_.options, observer_, *job_.flags, store);
  if (store.error()) {
    fail(*store.error());
    return;
  }
  if (!stacked) {
    fail(stack_error_text(stacked.error(), series));
    return;
  }
  if (auto closed = store.close_for_playback(); !closed) {
    fail(kStorePrefix + closed.error());
    return;
  }
  play_back();
}

// Newest state first, so the video shows the finished stack melting away.
void CumulativeRun::play_back() {
  ending_.turn().wait_for_previous();
  const std::vector<MeltEntry>& index = store_->index();
  const std::uint64_t count = index.size();
  const VideoOutput& out = job_.output;
  std::vector<std::uint8_t> jpeg;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (job_.flags->is_cancelled()) break;
    if (auto read = store_->read(index[count - 1 - i], jpeg); !read) {
      fail(read.error());
      return;
    }
    auto state = formats::decode_rgb8_bytes(jpeg);
    if (!state) {
      fail(state.error().text());
      return;
    }
    if (!melt_video_) {
      auto opened = video::VideoSink::open(job_.output.path, state->width, state->height, out.fps,
                                           out.bitrate_kbps, out.open_h264);
      if (!opened) {
        fail(opened.error());
        return;
      }
      melt_video_ = std::make_unique<video::VideoSink>(std::move(opened).value());
    }
    if (state->width != melt_video_->width() || state->height != melt_video_->height()) {
      fail(kSizeChanged);
      return;
    }
    const auto fits = melt_video_->fits(state->rgb.size());
    if (!fits) {
      fail(fits.error());
      return;
    }
    if (!*fits) break;
    if (out.look) core::apply_look_lut_rgb8(*out.look, state->rgb);
    if (auto written = melt_video_->write_frame(state->rgb); !written) {
      fail(written.error());
      return;
    }
    ending_.report().progress(i + 1, count, "melt");
  }
  if (!melt_video_) {
    fail(kNothingDecoded);
    return;
  }
  finish(*melt_video_);
}

void CumulativeRun::finish(video::VideoSink& video) {
  const std::uint64_t frames = video.frames();
  auto finished = std::move(video).finish();
  release();
  if (!finished) {
    fail(finished.error());
    return;
  }
  ending_.done(job_.output.path, frames);
}

// The video and the store go before the last report, so the next export
// never finds them open and nothing of the store outlives the job.
void CumulativeRun::release() {
  melt_video_.reset();
  store_.reset();
  direct_.reset();
}

// Taken by value: the text may live in what release() drops.
void CumulativeRun::fail(std::string text) {
  release();
  if (job_.flags->is_cancelled()) {
    ending_.cancelled();
  } else {
    ending_.failed(text);
  }
}

}  // namespace

void cumulative_timelapse_task(CumulativeTimelapse job, std::shared_ptr<VideoReport> report,
                               VideoTurn turn) noexcept {
  VideoEnding ending(std::move(report), std::move(turn));
  platform::guard_boundary(
      "cumulative time-lapse job", [&] { CumulativeRun(std::move(job), ending).run(); },
      [&](const char* what) { end_broken_job(ending, what); });
}

}  // namespace lumivane::jobs

#include "desktop/jobs/timelapse.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <future>
#include <span>

#include "core/support/parallel.hpp"
#include "core/support/sample_pool.hpp"
#include "desktop/jobs/decode.hpp"
#include "desktop/platform/boundary.hpp"
#include "desktop/platform/output_file.hpp"
#include "formats/convert.hpp"
#include "formats/read.hpp"
#include "formats/resize.hpp"
#include "raw/extensions.hpp"

namespace lumivane::jobs {
namespace {

// At most this many decoded photos are held at once.
constexpr std::size_t kGroup = 4;

constexpr const char* kNoFrames = "no frames";
constexpr const char* kNothingDecoded = "no frames could be decoded";

// An 8-bit photo without a look decodes straight to 8 bits: those are the
// high bytes the 16-bit way keeps, without widening a 24-megapixel frame.
bool decodes_to_8_bits(const std::string& path, const core::LookLuts* look) {
  if (look != nullptr || raw::is_raw_extension(path)) return false;
  const auto kind = formats::format_from_extension(path);
  return kind && (*kind == core::SourceFormat::Jpeg || *kind == core::SourceFormat::Png ||
                  *kind == core::SourceFormat::Bmp);
}

// The 16-bit frame of a photo shown within `max_edge`; still images come
// reduced where the decoder can do it (JPEG), with the upright size of the
// whole photo beside them.
std::optional<formats::ReducedFrame> decode_reduced_frame(const std::string& path,
                                                          std::uint32_t max_edge) {
  if (!raw::is_raw_extension(path)) {
    auto reduced = formats::load_frame_reduced(path, max_edge);
    if (!reduced) return std::nullopt;
    return std::move(reduced).value();
  }
  auto frame = decode_frame(path);
  if (!frame) return std::nullopt;
  const formats::ImageSize full{frame->width(), frame->height()};
  return formats::ReducedFrame{std::move(frame).value(), full};
}

// The photo in 8 bits, reduced where the decoder can; the look works sample
// by sample, so it gives the same on a reduced decode as on a full one.
std::optional<formats::ReducedRgb8> decode_8_bits(const std::string& path,
                                                  const core::LookLuts* look,
                                                  std::uint32_t max_edge) {
  auto reduced = decode_reduced_frame(path, max_edge);
  if (!reduced) return std::nullopt;
  core::Frame& frame = reduced->frame;
  if (look != nullptr) {
    core::apply_look_lut_rgb16({look->lut16[0], look->lut16[1], look->lut16[2]}, frame.rgb());
  }
  // A dither keeps the smooth gradients of 16-bit sources from banding.
  const bool deep =
      frame.kind() == core::SourceFormat::Tiff || frame.kind() == core::SourceFormat::Raw;
  std::vector<std::uint8_t> rgb =
      deep ? formats::to_rgb8_dithered(frame.rgb()) : formats::to_rgb8(frame.rgb());
  SamplePool::shared().give(std::move(frame).take_rgb());
  return formats::ReducedRgb8{formats::Rgb8Image{std::move(rgb), frame.width(), frame.height()},
                              reduced->full};
}

// Drops the last column and row of odd sides, moving the rows in place.
void trim_to_even(formats::Rgb8Image& image) {
  const std::uint32_t width = image.width & ~1u;
  const std::uint32_t height = image.height & ~1u;
  if (width != image.width) {
    const std::size_t from = std::size_t{image.width} * 3;
    const std::size_t to = std::size_t{width} * 3;
    for (std::size_t y = 1; y < height; ++y) {
      std::memmove(image.rgb.data() + y * to, image.rgb.data() + y * from, to);
    }
  }
  image.rgb.resize(std::size_t{width} * height * 3);
  image.width = width;
  image.height = height;
}

// What rendering one photo holds at its peak: the decode, the 8-bit copy
// and the fitted frame. A photo of unknown size is taken to need the whole
// budget, so it is rendered alone.
std::uint64_t render_bytes(const core::ImageProbe& probe, std::uint32_t max_edge,
                           std::uint64_t budget) {
  if (probe.width == 0 || probe.height == 0) return budget;
  const formats::ImageSize fitted = formats::fit_within(probe.width, probe.height, max_edge);
  return decode_peak_bytes(probe) + std::uint64_t{probe.width} * probe.height * 3 +
         std::uint64_t{fitted.width} * fitted.height * 3;
}

// One plain export, group by group. The next group is rendered while the
// current one is written, so the pool decodes while the encoder works; a
// group is still written whole, in path order. A group holds up to four
// photos, fewer when their rendering and the frames still waiting to be
// written would not fit the memory budget together.
class PlainRun {
 public:
  PlainRun(PlainTimelapse job, VideoEnding& ending) : job_(std::move(job)), ending_(ending) {}

  void run();

 private:
  enum class Next { Go, Full, Ended };
  using Group = std::array<std::optional<VideoFrame>, kGroup>;

  bool current() const {
    return job_.current_generation->load(std::memory_order_acquire) == job_.generation;
  }
  std::optional<std::string> measure();
  std::size_t group_end(std::size_t first, std::uint64_t held) const;
  void render(std::size_t first, std::size_t end, Group& group);
  Next write(Group& group, std::string& error);
  void finish();
  // The sink goes before the report, so the next export never finds it open.
  void fail(const std::string& text) {
    sink_.reset();
    ending_.failed(text);
  }

  PlainTimelapse job_;
  VideoEnding& ending_;
  std::vector<std::uint64_t> costs_;  // render_bytes of each path, with a budget
  std::vector<bool> left_out_;        // per path, with a budget: never rendered
  std::unique_ptr<video::VideoSink> sink_;
  std::atomic<std::uint64_t> rendered_{0};
};

std::uint64_t held_bytes(const std::array<std::optional<VideoFrame>, kGroup>& group) {
  std::uint64_t bytes = 0;
  for (const auto& frame : group) {
    if (frame) bytes += frame->rgb.size();
  }
  return bytes;
}

void PlainRun::run() {
  // The decode buffers kept between photos go when the export ends.
  const SamplePoolScope pooled_buffers;
  const std::size_t n = job_.paths.size();
  if (n == 0) {
    fail(kNoFrames);
    return;
  }
  if (auto output = platform::check_output_path(job_.output.path, {job_.paths}); !output) {
    fail(output.error());
    return;
  }
  if (auto refused = measure()) {
    fail(*refused);
    return;
  }
  Group ready;
  std::size_t end = 0;
  bool have = current();
  if (have) {
    end = group_end(0, 0);
    render(0, end, ready);
  }
  while (have) {
    // The generation is read before every group is started, and again
    // before a group rendered ahead is written.
    const std::size_t next = end;
    const bool more = next < n && current();
    std::size_t ahead_end = more ? group_end(next, held_bytes(ready)) : next;
    Group ahead;
    std::string error;
    Next outcome = Next::Go;
    {
      std::future<void> rendering;
      if (ahead_end > next) {
        rendering = std::async(std::launch::async,
                               [this, next, ahead_end, &ahead] { render(next, ahead_end, ahead); });
      }
      outcome = write(ready, error);
      // Joined before anything is reported, so progress never follows the end.
      if (rendering.valid()) rendering.get();
    }
    if (outcome == Next::Ended) {
      fail(error);
      return;
    }
    if (outcome == Next::Full) break;
    // A group that did not fit beside the frames being written is rendered
    // now that they are gone.
    if (more && ahead_end == next && current()) {
      ahead_end = group_end(next, 0);
      render(next, ahead_end, ahead);
    }
    // A Stop while this group was written ends the export after it; the
    // group rendered ahead meanwhile is dropped.
    ready = std::move(ahead);
    end = ahead_end;
    have = more && current();
  }
  finish();
}

// The video frame a photo of `size` becomes: fitted, then trimmed to even
// sides.
formats::ImageSize video_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_edge) {
  const formats::ImageSize fitted = formats::fit_within(width, height, max_edge);
  return {fitted.width & ~1u, fitted.height & ~1u};
}

// With a budget, every photo's rendering is measured from its header
// before anything is decoded. A photo whose video frame would not have the
// series' size, or that alone needs more than the limit, is left out: the
// video would drop the first, and the machine cannot hold the second. When
// every photo of the series' size needs more, the export is refused.
std::optional<std::string> PlainRun::measure() {
  const std::uint64_t budget = job_.memory_budget;
  if (budget == 0) return std::nullopt;
  const std::uint64_t limit = std::max(job_.memory_limit, budget);
  const std::vector<core::ImageProbe> probes = probe_frames(job_.paths);
  const auto series = series_size(probes);
  const std::uint32_t edge = job_.output.max_edge;
  const formats::ImageSize video =
      series ? video_size(series->first, series->second, edge) : formats::ImageSize{};
  costs_.reserve(probes.size());
  left_out_.reserve(probes.size());
  std::uint64_t fitting = 0;
  std::optional<std::pair<core::Size, std::uint64_t>> least_refused;
  for (const core::ImageProbe& probe : probes) {
    const std::uint64_t bytes = render_bytes(probe, edge, budget);
    const bool sized = probe.width != 0 && probe.height != 0;
    const formats::ImageSize own = sized ? video_size(probe.width, probe.height, edge) : video;
    bool left_out = own.width != video.width || own.height != video.height;
    if (!left_out && bytes > limit) {
      left_out = true;
      if (!least_refused || bytes < least_refused->second) {
        least_refused = {core::Size{probe.width, probe.height}, bytes};
      }
    }
    if (!left_out && sized) ++fitting;
    costs_.push_back(bytes);
    left_out_.push_back(left_out);
  }
  if (fitting == 0 && least_refused) {
    return core::over_budget_text(least_refused->first, least_refused->second, limit);
  }
  return std::nullopt;
}

// The end of the group that starts at `first`: as many photos, up to four,
// as fit the budget beside `held` bytes of frames still waiting; a photo
// that alone needs more than the budget is a group of its own once nothing
// waits. `first` itself when not even one fits (only while frames wait).
// Photos left out take no room.
std::size_t PlainRun::group_end(std::size_t first, std::uint64_t held) const {
  const std::size_t last = std::min(first + kGroup, job_.paths.size());
  const std::uint64_t budget = job_.memory_budget;
  if (budget == 0) return last;
  std::uint64_t total = held;
  std::size_t end = first;
  bool taken = false;
  while (end < last) {
    if (left_out_[end]) {
      ++end;
      continue;
    }
    const std::uint64_t cost = costs_[end];
    if (cost > budget - std::min(total, budget)) {
      if (cost > budget && total == 0 && !taken) ++end;
      break;
    }
    total += cost;
    taken = true;
    ++end;
  }
  return end;
}

// Every frame of the group is rendered on its own pool task and kept in its
// path's slot, so the group is written in path order.
void PlainRun::render(std::size_t first, std::size_t last, Group& group) {
  const std::uint64_t total = job_.paths.size();
  parallel_rows(last - first, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (!left_out_.empty() && left_out_[first + i]) continue;
      group[i] =
          render_video_frame(job_.paths[first + i], job_.output.look.get(), job_.output.max_edge);
      if (!group[i]) continue;
      const std::uint64_t done = rendered_.fetch_add(1, std::memory_order_relaxed) + 1;
      ending_.report().progress(done, total, "frames");
    }
  });
}

PlainRun::Next PlainRun::write(Group& group, std::string& error) {
  for (std::optional<VideoFrame>& frame : group) {
    if (!frame) continue;
    if (!sink_) {
      ending_.turn().wait_for_previous();
      const VideoOutput& out = job_.output;
      auto opened = video::VideoSink::open(job_.output.path, frame->width, frame->height, out.fps,
                                           out.bitrate_kbps, out.open_h264);
      if (!opened) {
        error = std::move(opened).error();
        return Next::Ended;
      }
      sink_ = std::make_unique<video::VideoSink>(std::move(opened).value());
    }
    if (frame->width != sink_->width() || frame->height != sink_->height()) {
      frame.reset();
      continue;
    }
    const auto fits = sink_->fits(frame->rgb.size());
    if (!fits) {
      error = fits.error();
      return Next::Ended;
    }
    if (!*fits) return Next::Full;
    if (auto written = sink_->write_frame(frame->rgb); !written) {
      error = written.error();
      return Next::Ended;
    }
    // The next resize writes its frame into this one's memory.
    SamplePool::shared().give(std::move(frame->rgb));
    frame.reset();
  }
  return Next::Go;
}

void PlainRun::finish() {
  if (!sink_) {
    fail(kNothingDecoded);
    return;
  }
  const std::uint64_t frames = sink_->frames();
  auto finished = std::move(*sink_).finish();
  sink_.reset();
  if (!finished) {
    fail(finished.error());
    return;
  }
  ending_.done(job_.output.path, frames);
}

}  // namespace

VideoTurn::VideoTurn(std::shared_future<void> previous)
    : previous_(std::move(previous)), ending_(end_.get_future().share()) {}

VideoTurn::VideoTurn(VideoTurn&& other) noexcept
    : previous_(std::move(other.previous_)),
      end_(std::move(other.end_)),
      ending_(std::move(other.ending_)),
      ended_(std::exchange(other.ended_, true)) {}

VideoTurn::~VideoTurn() { end(); }

void VideoTurn::wait_for_previous() {
  if (!previous_.valid()) return;
  previous_.wait();
  previous_ = {};
}

void VideoTurn::end() noexcept {
  if (ended_) return;
  ended_ = true;
  // No shared state (moved away): nobody waits on this one.
  platform::guard_boundary("video turn", [this] { end_.set_value(); });
}

void VideoEnding::done(const std::string& path, std::uint64_t frames) {
  if (std::exchange(ended_, true)) return;
  report_->done(path, frames);
  turn_.end();
}

void VideoEnding::cancelled() {
  if (std::exchange(ended_, true)) return;
  report_->cancelled();
  turn_.end();
}

void VideoEnding::failed(const std::string& message) {
  if (std::exchange(ended_, true)) return;
  report_->failed(message);
  turn_.end();
}

void end_broken_job(VideoEnding& ending, const char* what) noexcept {
  // Out of memory for the text: the next export still gets its turn.
  platform::guard_boundary("time-lapse failure report", [&] { ending.failed(what); });
  ending.turn().end();
}

// The photo in 8 bits fitted into `max_edge`. A photo decoded straight to 8
// bits is fitted while it is decoded, so no decode-sized buffer is held.
std::optional<formats::Rgb8Image> fitted_8_bits(const std::string& path, const core::LookLuts* look,
                                                std::uint32_t max_edge) {
  if (decodes_to_8_bits(path, look)) {
    auto fitted = formats::load_rgb8_fitted(path, max_edge);
    if (!fitted) return std::nullopt;
    return std::move(fitted).value();
  }
  auto decoded = decode_8_bits(path, look, max_edge);
  if (!decoded) return std::nullopt;
  auto fitted = formats::fit_reduced_rgb8_keeping(*decoded, max_edge);
  // The next photo decodes into this one's memory: fresh pages would cost
  // the kernel a zeroed page for every page of a 24-megapixel decode.
  SamplePool::shared().give(std::move(decoded->image.rgb));
  if (!fitted) return std::nullopt;
  return std::move(fitted).value();
}

std::optional<VideoFrame> render_video_frame(const std::string& path, const core::LookLuts* look,
                                             std::uint32_t max_edge) {
  auto fitted = fitted_8_bits(path, look, max_edge);
  if (!fitted) return std::nullopt;
  trim_to_even(*fitted);
  // A side of 1 trims to nothing; no writer can take that.
  if (fitted->width == 0 || fitted->height == 0) return std::nullopt;
  return VideoFrame{std::move(fitted->rgb), fitted->width, fitted->height};
}

void export_timelapse_task(PlainTimelapse job, std::shared_ptr<VideoReport> report,
                           VideoTurn turn) noexcept {
  VideoEnding ending(std::move(report), std::move(turn));
  platform::guard_boundary(
      "time-lapse job", [&] { PlainRun(std::move(job), ending).run(); },
      [&](const char* what) { end_broken_job(ending, what); });
}

}  // namespace lumivane::jobs

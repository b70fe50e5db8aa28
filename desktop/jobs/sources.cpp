#include "desktop/jobs/sources.hpp"

#include <chrono>
#include <functional>
#include <type_traits>
#include <utility>

#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"
#include "core/support/sample_pool.hpp"
#include "desktop/jobs/decode.hpp"
#include "formats/decode.hpp"
#include "raw/cancel.hpp"
#include "raw/extensions.hpp"
#include "raw/pipeline.hpp"

namespace lumivane::jobs {
namespace {

// Single-frame flashes: larger clusters are stars.
constexpr raw::FlashSearch kFlashSearch{4, 8.0f};
// Larger frames fail the still-image decoder's limit before it allocates
// anything, so no buffer is made ready for them.
constexpr std::uint64_t kMostBandedFrameBytes = std::uint64_t{4} << 30;
// How long a decode whose frame's buffer is due back from the fold waits for
// it: a fold of a 24-megapixel frame takes a few tens of milliseconds, and
// faulting in a fresh buffer on a virtual machine longer than this.
constexpr std::chrono::milliseconds kFoldWait{100};

Result<core::Frame, std::string> frame_or_text(Result<core::Frame, raw::RawError> decoded) {
  if (!decoded) return err(decoded.error().text());
  return std::move(decoded).value();
}

// The flashes go to the list; the frame itself is returned unrepaired, since
// the flashes are repaired once in the finished stack.
Result<core::Frame, std::string> collect_sparks(Result<raw::DarklessFrame, raw::RawError> decoded,
                                                SparkList& sparks) {
  if (!decoded) return err(decoded.error().text());
  raw::DarklessFrame found = std::move(decoded).value();
  sparks.append(found.sparks);
  return std::move(found.frame);
}

// Counts a load among those decoding while it lives.
class DecodingNow {
 public:
  explicit DecodingNow(std::atomic<std::uint32_t>& count)
      : count_(count), now_(count.fetch_add(1) + 1) {}
  ~DecodingNow() { count_.fetch_sub(1); }
  DecodingNow(const DecodingNow&) = delete;
  DecodingNow& operator=(const DecodingNow&) = delete;

  std::uint32_t now() const noexcept { return now_; }

 private:
  std::atomic<std::uint32_t>& count_;
  std::uint32_t now_;
};

}  // namespace

// One decode's turn among the source's banded decodes. The frames of a run
// share the machine best banded one at a time: several banded side by side
// each held a frame at once, and every frame past the cap's first ones came
// into fresh pages.
class ProbedSource::Turn final : public formats::BandTurn {
 public:
  explicit Turn(const ProbedSource& source) noexcept : source_(source) {}

  void enter() override {
    std::unique_lock lock(source_.turn_mutex_);
    ticket_ = source_.turns_asked_++;
    source_.turn_changed_.wait(lock, [&] { return source_.scan_serving_ == ticket_; });
    step_ = Step::Scan;
  }

  void begin_bands(std::size_t samples) override {
    to_bands();
    source_.ready_buffer(samples);
  }

  void leave(bool made) noexcept override {
    if (step_ == Step::None) return;
    // A decode that gives up before its bands still passes its place in them on.
    if (step_ == Step::Scan) to_bands();
    // Counted before the next decode's bands begin, which ask whether a
    // frame is due.
    if (made) source_.made_.fetch_add(1, std::memory_order_relaxed);
    made_ = made;
    step_ = Step::None;
    {
      const std::lock_guard lock(source_.turn_mutex_);
      ++source_.bands_serving_;
    }
    source_.turn_changed_.notify_all();
  }

  // Whether the frame was counted as made when the turn ended.
  bool counted() const noexcept { return made_; }

 private:
  enum class Step { None, Scan, Bands };

  // Waits for the decode before to leave its bands, then lets the next one
  // decode its scan.
  void to_bands() noexcept {
    {
      std::unique_lock lock(source_.turn_mutex_);
      source_.turn_changed_.wait(lock, [&] { return source_.bands_serving_ == ticket_; });
      ++source_.scan_serving_;
    }
    source_.turn_changed_.notify_all();
    step_ = Step::Bands;
  }

  const ProbedSource& source_;
  std::uint64_t ticket_ = 0;
  Step step_ = Step::None;
  bool made_ = false;
};

void SparkList::append(std::span<const std::uint32_t> pixels) {
  std::lock_guard lock(mutex_);
  pixels_.insert(pixels_.end(), pixels.begin(), pixels.end());
}

std::vector<std::uint32_t> SparkList::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pixels_, {});
}

const core::ImageProbe& ProbedSource::info(std::uint64_t index) const {
  invariant(index < probes_.size(), "frame index out of range");
  return probes_[index];
}

std::uint64_t ProbedSource::load_bytes(std::uint64_t index) const {
  const core::ImageProbe& probe = info(index);
  // A JPEG decodes row by row straight into the frame, banded or not: a
  // load was measured to hold the frame alone.
  if (probe.kind == core::SourceFormat::Jpeg) return core::frame_bytes(probe.width, probe.height);
  return decode_peak_bytes(probe);
}

ProbedSource::ProbedSource(std::vector<core::ImageProbe> probes)
    : probes_(std::move(probes)), handed_back_at_start_(SamplePool::shared().handed_back()) {}

Result<core::Frame, std::string> ProbedSource::decode(std::uint64_t index) const {
  const core::ImageProbe& probe = info(index);
  const DecodingNow decoding(decoding_);
  static const auto bands = static_cast<std::uint32_t>(global_pool_size(logical_processors()));
  const std::uint64_t bytes = core::frame_bytes(probe.width, probe.height);
  const bool banded = bands >= 2 && probe.kind == core::SourceFormat::Jpeg && bytes != 0 &&
                      bytes <= kMostBandedFrameBytes;
  const auto samples = static_cast<std::size_t>(bytes / sizeof(std::uint16_t));
  Turn turn(*this);
  // A raw file's picture buffer is made ready while its helper unpacks the
  // samples, where the pool would otherwise wait idle for them; but only by a
  // decode that nothing can hand a buffer back to in that time. With other
  // decodes under way or a folded frame due, one may come back before the
  // development takes its buffer, and fresh pages made ahead of it would
  // raise the run's peak.
  const bool raw =
      probe.kind == core::SourceFormat::Raw && bytes != 0 && bytes <= kMostBandedFrameBytes;
  bool readied = banded;
  const auto ready_while_unpacking = [&] {
    if (decoding_.load() != 1 || frame_due()) return;
    ready_buffer(samples);
    readied = true;
  };
  auto frame = banded ? decode_frame_banded(probe.path, bands, &turn)
               : raw  ? decode_frame(probe.path, ready_while_unpacking)
                      : decode_frame(probe.path);
  if (frame) {
    if (!turn.counted()) made_.fetch_add(1, std::memory_order_relaxed);
  } else if (readied) {
    // A file that failed before its rows began never took the buffer.
    SamplePool::shared().unset_aside();
  }
  return frame;
}

bool ProbedSource::frame_due() const noexcept {
  // A lighten stack keeps its first frame's buffer as the stack; a second
  // frame not handed back yet is on its way to the fold, which hands its
  // buffer back in a moment.
  const std::uint64_t back = SamplePool::shared().handed_back() - handed_back_at_start_;
  return made_.load(std::memory_order_relaxed) >= back + 2;
}

void ProbedSource::ready_buffer(std::size_t samples) const {
  // A kept buffer is taken when there is one. With a frame on its way to the
  // fold, whose buffer comes back in a moment, a decode waits for that
  // buffer rather than fault in a fresh one, which would cost longer and
  // raise the run's peak by a frame; otherwise a fresh one is made without
  // waiting. The buffer is set aside for this decode: two decodes that start
  // together would otherwise both count on one kept buffer, and the one that
  // lost it decode alone into fresh pages.
  SamplePool::shared().set_aside(samples, frame_due() ? kFoldWait : std::chrono::milliseconds{0});
}

Result<core::Frame, std::string> PlainSource::load(std::uint64_t index) const {
  return decode(index);
}

DarkSource::DarkSource(std::vector<core::ImageProbe> probes,
                       std::shared_ptr<const core::RgbCalibration> calibration)
    : ProbedSource(std::move(probes)), calibration_(std::move(calibration)) {
  invariant(calibration_ != nullptr, "an RGB calibration needs its master dark");
}

Result<core::Frame, std::string> DarkSource::load(std::uint64_t index) const {
  auto decoded = decode(index);
  if (!decoded) return decoded;
  core::Frame frame = std::move(decoded).value();
  // A frame of another size (one turned by a quarter, say) fails here, so the
  // engine reports the calibration's text rather than a size mismatch.
  auto calibrated = core::calibrate_frame(frame, *calibration_);
  if (!calibrated) return err(calibrated.error().text());
  return frame;
}

core::SkipReason DarkSource::skip_unloaded(std::uint64_t index, core::Size reference) const {
  const core::ImageProbe& probe = info(index);
  const core::Size frame{probe.width, probe.height};
  const core::Size dark{calibration_->width, calibration_->height};
  if (frame == dark) return ProbedSource::skip_unloaded(index, reference);
  return core::LoadFailed{core::StackError::calibration_size(dark, frame).text()};
}

HotMapSource::HotMapSource(std::vector<core::ImageProbe> probes,
                           std::shared_ptr<const raw::RawHotMap> map,
                           std::shared_ptr<SparkList> sparks)
    : ProbedSource(std::move(probes)), map_(std::move(map)), sparks_(std::move(sparks)) {
  invariant(map_ != nullptr || sparks_ != nullptr, "a hot-map source needs a map or a spark list");
}

Result<core::Frame, std::string> HotMapSource::load(std::uint64_t index) const {
  // The index is checked outside the guard: a bad index is ours, not the decoder's.
  const std::filesystem::path& path = info(index).path;
  return raw_guarded(kRawDecoderPanicked, [&]() -> Result<core::Frame, std::string> {
    if (sparks_ == nullptr) return frame_or_text(raw::decode_raw_with_hot_map(path, *map_));
    raw::RawCalibration calibration;
    if (map_ != nullptr) calibration = std::cref(*map_);
    return collect_sparks(raw::decode_raw_darkless(path, calibration, kFlashSearch), *sparks_);
  });
}

DarkHotMapSource::DarkHotMapSource(std::vector<core::ImageProbe> probes,
                                   std::shared_ptr<const raw::RawMasterDark> dark,
                                   std::shared_ptr<SparkList> sparks, raw::HotRepair repair)
    : ProbedSource(std::move(probes)),
      dark_(std::move(dark)),
      sparks_(std::move(sparks)),
      repair_(repair) {
  invariant(dark_ != nullptr, "a raw dark source needs its master dark");
}

Result<core::Frame, std::string> DarkHotMapSource::load(std::uint64_t index) const {
  const std::filesystem::path& path = info(index).path;
  return raw_guarded(kRawDecoderPanicked, [&]() -> Result<core::Frame, std::string> {
    if (sparks_ == nullptr) return frame_or_text(raw::decode_raw_with_dark(path, *dark_, repair_));
    return collect_sparks(raw::decode_raw_darkless(path, std::cref(*dark_), kFlashSearch),
                          *sparks_);
  });
}

CancellableSource::CancellableSource(std::unique_ptr<core::FrameSource> inner,
                                     std::shared_ptr<const core::RunFlags> flags)
    : inner_(std::move(inner)), flags_(std::move(flags)) {
  invariant(inner_ != nullptr && flags_ != nullptr, "a cancellable source needs its source");
}

Result<core::Frame, std::string> CancellableSource::load(std::uint64_t index) const {
  const auto cancelled = [this] { return flags_->is_cancelled(); };
  const raw::CancelScope scope(cancelled);
  return inner_->load(index);
}

std::unique_ptr<core::FrameSource> open_frame_source(std::vector<core::ImageProbe> probes,
                                                     Calibration calibration,
                                                     std::shared_ptr<SparkList> sparks) {
  // Flashes are searched on the mosaic only; the series' first file decides.
  if (sparks != nullptr && (probes.empty() || !raw::is_raw_extension(probes.front().path))) {
    sparks.reset();
  }
  return std::visit(
      [&](auto& c) -> std::unique_ptr<core::FrameSource> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Calibration::None>) {
          if (sparks != nullptr) {
            return std::make_unique<HotMapSource>(std::move(probes), nullptr, std::move(sparks));
          }
          return std::make_unique<PlainSource>(std::move(probes));
        } else if constexpr (std::is_same_v<C, Calibration::Rgb>) {
          return std::make_unique<DarkSource>(std::move(probes), std::move(c.dark));
        } else if constexpr (std::is_same_v<C, Calibration::RawDark>) {
          return std::make_unique<DarkHotMapSource>(std::move(probes), std::move(c.dark),
                                                    std::move(sparks), raw::HotRepair::Bayer);
        } else {
          return std::make_unique<HotMapSource>(std::move(probes), std::move(c.map),
                                                std::move(sparks));
        }
      },
      calibration.value);
}

}  // namespace lumivane::jobs

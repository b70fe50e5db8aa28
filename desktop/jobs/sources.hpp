#pragma once
// The frame sources over a run's light frames. The engine knows nothing of
// files; each source decodes a frame and applies the run's calibration in
// the same pass, so every frame reaches the engine calibrated.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/calibrate.hpp"
#include "core/frame.hpp"
#include "core/stack_records.hpp"
#include "core/support/result.hpp"
#include "raw/calibration.hpp"
#include "raw/mosaic.hpp"

namespace lumivane::jobs {

/// The calibration of one run. The payload is immutable once built and
/// shared by the job record, the calibration cache and every source that
/// uses it; it is freed with its last holder.
struct Calibration {
  /// No darks and no hot-pixel repair.
  struct None {};
  /// A master dark of 16-bit RGB frames (darks that are not raw files).
  struct Rgb {
    std::shared_ptr<const core::RgbCalibration> dark;
  };
  /// A master dark of the raw mosaic (raw darks for raw lights).
  struct RawDark {
    std::shared_ptr<const raw::RawMasterDark> dark;
  };
  /// A hot-photosite map made from the raw lights themselves.
  struct RawHot {
    std::shared_ptr<const raw::RawHotMap> map;
  };

  std::variant<None, Rgb, RawDark, RawHot> value;

  /// The number stored with a job: −1 none, 0 Rgb, 1 RawDark, 2 RawHot.
  int number() const noexcept { return static_cast<int>(value.index()) - 1; }
  bool is_none() const noexcept { return value.index() == 0; }
};

/// The flashes found while decoding (y × width + x of the decoded frame), in
/// the order frames finish; an index may appear several times. Appends from
/// concurrent loads are serialised by its lock.
class SparkList {
 public:
  /// Never fails beyond std::bad_alloc; any thread.
  void append(std::span<const std::uint32_t> pixels);
  /// Everything collected so far, leaving the list empty. Any thread.
  std::vector<std::uint32_t> take();

 private:
  std::mutex mutex_;
  std::vector<std::uint32_t> pixels_;  // guarded by mutex_
};

/// What every source holds: the light probes in the run's frame order.
class ProbedSource : public core::FrameSource {
 public:
  explicit ProbedSource(std::vector<core::ImageProbe> probes);

  std::uint64_t len() const override { return probes_.size(); }
  /// An index at or beyond len() is a broken invariant.
  const core::ImageProbe& info(std::uint64_t index) const override;
  /// The decode's peak by the file's kind and probed size (a JPEG's is the
  /// frame alone); calibration works on the decoded frame or mosaic in place.
  std::uint64_t load_bytes(std::uint64_t index) const override;

 protected:
  /// decode_frame of the index's file. A JPEG that bands is decoded on every
  /// thread of the shared pool (decode_frame_banded), one such decode at a
  /// time in the order they were asked for, each into a buffer made ready in
  /// its turn in the shared sample pool; a raw file decoded alone has its
  /// buffer made ready while its samples are unpacked. The frame is the same
  /// either way. Any thread, many at once.
  Result<core::Frame, std::string> decode(std::uint64_t index) const;

 private:
  class Turn;

  // Sets a buffer of `samples` aside in the shared pool for this thread's
  // banded decode: a folded frame's when one is kept or, while a frame is
  // due, comes back soon; else fresh pages faulted in by the pool's threads.
  void ready_buffer(std::size_t samples) const;
  // Whether a frame made here is on its way to the fold, which hands its
  // buffer back shortly.
  bool frame_due() const noexcept;

  std::vector<core::ImageProbe> probes_;
  std::uint64_t handed_back_at_start_;              // the pool's count when made
  mutable std::atomic<std::uint32_t> decoding_{0};  // loads inside decode() now
  mutable std::atomic<std::uint64_t> made_{0};      // frames decode() made
  // The banded decodes' turns: the next ticket, and the ones whose turn it
  // is to decode their scan and to make their rows.
  mutable std::mutex turn_mutex_;
  mutable std::condition_variable turn_changed_;
  mutable std::uint64_t turns_asked_ = 0;    // guarded by turn_mutex_
  mutable std::uint64_t scan_serving_ = 0;   // guarded by turn_mutex_
  mutable std::uint64_t bands_serving_ = 0;  // guarded by turn_mutex_
};

/// No calibration, no flash search: the frame as decode_frame gives it.
class PlainSource final : public ProbedSource {
 public:
  using ProbedSource::ProbedSource;
  Result<core::Frame, std::string> load(std::uint64_t index) const override;
};

/// Decoded frames calibrated with an RGB master dark; a frame of another
/// size fails with the calibration's size text.
class DarkSource final : public ProbedSource {
 public:
  /// A null calibration is a broken invariant.
  DarkSource(std::vector<core::ImageProbe> probes,
             std::shared_ptr<const core::RgbCalibration> calibration);
  Result<core::Frame, std::string> load(std::uint64_t index) const override;
  /// A frame of another size fails the calibration: its size text, unread.
  core::SkipReason skip_unloaded(std::uint64_t index, core::Size reference) const override;

 private:
  std::shared_ptr<const core::RgbCalibration> calibration_;
};

/// Raw frames repaired with a hot map, or searched for flashes, or both.
class HotMapSource final : public ProbedSource {
 public:
  /// Either may be null, not both (a broken invariant).
  HotMapSource(std::vector<core::ImageProbe> probes, std::shared_ptr<const raw::RawHotMap> map,
               std::shared_ptr<SparkList> sparks);
  Result<core::Frame, std::string> load(std::uint64_t index) const override;

 private:
  std::shared_ptr<const raw::RawHotMap> map_;
  std::shared_ptr<SparkList> sparks_;
};

/// Raw frames calibrated with a raw master dark, optionally searched for
/// flashes.
class DarkHotMapSource final : public ProbedSource {
 public:
  /// A null master dark is a broken invariant; the spark list may be null.
  DarkHotMapSource(std::vector<core::ImageProbe> probes,
                   std::shared_ptr<const raw::RawMasterDark> dark,
                   std::shared_ptr<SparkList> sparks, raw::HotRepair repair);
  Result<core::Frame, std::string> load(std::uint64_t index) const override;

 private:
  std::shared_ptr<const raw::RawMasterDark> dark_;
  std::shared_ptr<SparkList> sparks_;
  raw::HotRepair repair_;
};

/// `inner` with every load given up once `flags` are cancelled: a raw file's
/// decode stops waiting for a helper worker that may never answer, which is
/// killed (raw/cancel.hpp). Everything else is the inner source's.
class CancellableSource final : public core::FrameSource {
 public:
  CancellableSource(std::unique_ptr<core::FrameSource> inner,
                    std::shared_ptr<const core::RunFlags> flags);

  std::uint64_t len() const override { return inner_->len(); }
  const core::ImageProbe& info(std::uint64_t index) const override { return inner_->info(index); }
  Result<core::Frame, std::string> load(std::uint64_t index) const override;
  std::uint64_t load_bytes(std::uint64_t index) const override { return inner_->load_bytes(index); }
  std::uint64_t shared_bytes(std::uint32_t loaders, core::Size reference) const override {
    return inner_->shared_bytes(loaders, reference);
  }
  core::SkipReason skip_unloaded(std::uint64_t index, core::Size reference) const override {
    return inner_->skip_unloaded(index, reference);
  }
  void plan_loaders(std::uint32_t loaders) const override { inner_->plan_loaders(loaders); }

 private:
  std::unique_ptr<core::FrameSource> inner_;
  std::shared_ptr<const core::RunFlags> flags_;
};

/// The source for a run: by the calibration, and with the spark list only
/// when the series starts with a raw file (only the first path is looked
/// at). Flashes are not collected with an RGB master dark. A calibration
/// variant without its payload is a broken invariant. Any thread.
std::unique_ptr<core::FrameSource> open_frame_source(std::vector<core::ImageProbe> probes,
                                                     Calibration calibration,
                                                     std::shared_ptr<SparkList> sparks);

}  // namespace lumivane::jobs

#include "formats/fitted_sink.hpp"

#include <cstring>
#include <utility>

#include "core/support/invariant.hpp"
#include "core/support/sample_pool.hpp"
#include "formats/convert.hpp"

namespace lumivane::formats {

ImageSize FittedSink::full(ImageSize decoded) const noexcept {
  if (reduction_ != nullptr && reduction_->full.width != 0) return reduction_->full;
  return decoded;
}

Result<void, FormatsError> FittedSink::begin(std::uint32_t width, std::uint32_t height,
                                             Orientation code) {
  const ImageSize decoded{width, height};
  // A turned picture's rows do not come in the order of the upright rows;
  // a zero side is for the whole sink to refuse.
  if (code != Orientation::Identity || width == 0 || height == 0) {
    return whole_.begin(width, height, code);
  }
  if (auto fits = check_limits(width, height, 1, limits_); !fits) return fits;
  const ImageSize whole = full(decoded);
  const ImageSize target = fit_within(whole.width, whole.height, edge_);
  if (target == decoded) return whole_.begin(width, height, code);
  auto started = StreamedResize::start(width, height, target.width, target.height);
  if (!started) return err(FormatsError::resize(started.error()));
  streamed_.emplace(std::move(started).value());
  target_ = target;
  row_samples_ = std::size_t{width} * 3;
  return Ok{};
}

void FittedSink::row8(std::uint32_t y, std::span<const std::uint8_t> rgb) {
  if (!streamed_) {
    whole_.row8(y, rgb);
    return;
  }
  invariant(rgb.size() >= row_samples_, "decoder delivered a short row");
  std::uint8_t* place = streamed_->row(y);
  // Written in place by the decoder (place_row8).
  if (rgb.data() != place) std::memcpy(place, rgb.data(), row_samples_);
  streamed_->row_written(y);
}

void FittedSink::row16(std::uint32_t y, std::span<const std::uint16_t> rgb) {
  if (!streamed_) {
    whole_.row16(y, rgb);
    return;
  }
  invariant(rgb.size() >= row_samples_, "decoder delivered a short row");
  // The high byte of each sample, as the whole picture's 8-bit sink keeps.
  to_rgb8(rgb.first(row_samples_), streamed_->row(y));
  streamed_->row_written(y);
}

bool FittedSink::takes_rows_at_once() const { return !streamed_ && whole_.takes_rows_at_once(); }

std::uint8_t* FittedSink::place_row8(std::uint32_t y) {
  return streamed_ ? streamed_->row(y) : whole_.place_row8(y);
}

Result<Rgb8Image, FormatsError> FittedSink::finish() && {
  if (streamed_) {
    std::vector<std::uint8_t> rgb = std::move(*streamed_).finish();
    streamed_.reset();
    return Rgb8Image{std::move(rgb), target_.width, target_.height};
  }
  RgbImage<std::uint8_t> image = std::move(whole_).finish();
  const ImageSize whole = full({image.width, image.height});
  ReducedRgb8 picture{std::move(image), whole};
  auto fitted = fit_reduced_rgb8_keeping(picture, edge_);
  // The next decode writes into this one's memory.
  SamplePool::shared().give(std::move(picture.image.rgb));
  return fitted;
}

}  // namespace lumivane::formats

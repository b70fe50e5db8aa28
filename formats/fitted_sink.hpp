#pragma once
// The decode of a picture that is only shown fitted into an edge (video
// frames): an upright picture that needs shrinking is resampled while its
// rows come, so the whole decoded picture is never held. Its rows pass
// through the cache once instead of through memory twice, and a series of
// 24-megapixel frames no longer keeps a frame-sized buffer per decoder.

#include <cstdint>
#include <optional>
#include <span>

#include "formats/decode.hpp"
#include "formats/resize.hpp"

namespace lumivane::formats {

/// A RowSink whose picture comes out fitted into `edge` as fit_reduced_rgb8
/// fits a reduced decode: the same samples. Pictures that are turned, or
/// need no resampling, are collected whole and fitted at the end. One sink
/// per decode, rows from one thread.
class FittedSink final : public RowSink {
 public:
  /// `reduction` is the decode's own (its `full` is set before begin), or
  /// null for content decoded at full size.
  FittedSink(const DecodeLimits& limits, std::uint32_t edge, const JpegReduction* reduction)
      : limits_(limits), edge_(edge), reduction_(reduction), whole_(limits) {}

  Result<void, FormatsError> begin(std::uint32_t width, std::uint32_t height,
                                   Orientation code) override;
  void row8(std::uint32_t y, std::span<const std::uint8_t> rgb) override;
  void row16(std::uint32_t y, std::span<const std::uint16_t> rgb) override;
  bool takes_rows_at_once() const override;
  std::uint8_t* place_row8(std::uint32_t y) override;

  /// The fitted picture; fails with Resize (the resampler's text). Throws
  /// InvariantError when a row is missing (a decoder bug); call once, after
  /// a successful decode.
  Result<Rgb8Image, FormatsError> finish() &&;

 private:
  // The upright size of the whole picture, with the decoded one as fallback.
  ImageSize full(ImageSize decoded) const noexcept;

  DecodeLimits limits_;
  std::uint32_t edge_;
  const JpegReduction* reduction_;
  ImageSink<std::uint8_t> whole_;  // everything not resampled while it comes
  std::optional<StreamedResize> streamed_;
  ImageSize target_;
  std::size_t row_samples_ = 0;
};

}  // namespace lumivane::formats

#pragma once
// The decoders behind load_frame, probe_image and decode_rgb8_bytes, one per
// format, each over an open stdio stream. Decoders hand every decoded row to
// a RowSink, which widens or narrows it and writes it straight into its turned
// place, so neither the depth change nor the orientation costs an extra pass.
// Used by read.cpp and the fuzz targets (which lower the limits).

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"
#include "formats/orient.hpp"
#include "formats/read.hpp"

namespace lumivane::formats {

/// The text of an image error whose picture is over the size limits.
inline constexpr std::string_view kImageSizeExceedsLimit = "Image size exceeds limit";

/// Decoding limits: sides of 30000 pixels, and a 16-bit RGB frame of 4 GiB.
/// The frame limit also caps what a decoding library may allocate at once.
struct DecodeLimits {
  std::uint32_t max_width = 30000;
  std::uint32_t max_height = 30000;
  std::uint64_t max_frame_bytes = std::uint64_t{4} << 30;
};

/// The text of an image error for a picture with a side of 0 pixels.
inline constexpr std::string_view kImageHasZeroSide = "Image has a zero width or height";

/// Ok when a width × height picture fits the limits, its RGB buffer of
/// `bytes_per_sample` samples included, else Image "Image size exceeds limit".
/// Any thread.
Result<void, FormatsError> check_limits(std::uint32_t width, std::uint32_t height,
                                        std::uint32_t bytes_per_sample, const DecodeLimits& limits);

/// Receives the rows of one decoded picture as interleaved RGB, top to bottom.
class RowSink {
 public:
  virtual ~RowSink() = default;
  /// Called once, after the header and before any row: the stored size and the
  /// turn to apply. An error (limits) ends the decode with it.
  virtual Result<void, FormatsError> begin(std::uint32_t width, std::uint32_t height,
                                           Orientation code) = 0;
  /// One stored row y (width × 3 samples).
  virtual void row8(std::uint32_t y, std::span<const std::uint8_t> rgb) = 0;
  virtual void row16(std::uint32_t y, std::span<const std::uint16_t> rgb) = 0;
  /// Whether, after begin, distinct rows may arrive from several threads at
  /// once and in any order. Without it rows come one at a time, top to bottom.
  virtual bool takes_rows_at_once() const { return false; }
  /// Where the decoder may write stored row y's width × 3 8-bit samples
  /// itself, before handing that same span to row8, which then copies
  /// nothing; null when the row must come through row8's copy. Asked on the
  /// thread that then delivers row y.
  virtual std::uint8_t* place_row8(std::uint32_t y) {
    (void)y;
    return nullptr;
  }
};

/// Told of each row of an upright 8-bit picture as soon as the row stands in
/// its place, for work that reads the rows while they are fresh in the cache.
class RowWatcher {
 public:
  virtual ~RowWatcher() = default;
  /// The picture's size, before any of its rows.
  virtual void begin(std::uint32_t width, std::uint32_t height) = 0;
  /// Row y stands at `rgb`, and the rows above it `stride` samples apart
  /// before it. From several threads at once, for distinct rows, where the
  /// sink takes rows at once.
  virtual void row(std::uint32_t y, const std::uint8_t* rgb, std::size_t stride) = 0;
};

/// Builds the turned image of T samples (8-bit: 16-bit rows keep their high
/// byte; 16-bit: 8-bit rows are widened as v × 257). One sink per decode;
/// begin fails with Image for a zero side or the limits. Rows come from one
/// thread, except where takes_rows_at_once says otherwise.
template <class T>
class ImageSink final : public RowSink {
 public:
  explicit ImageSink(const DecodeLimits& limits) : limits_(limits) {}
  Result<void, FormatsError> begin(std::uint32_t width, std::uint32_t height,
                                   Orientation code) override;
  void row8(std::uint32_t y, std::span<const std::uint8_t> rgb) override;
  void row16(std::uint32_t y, std::span<const std::uint16_t> rgb) override;
  /// True where every row is written straight into its own place: a reused
  /// buffer of the picture's size and a turn that keeps the rows in order.
  bool takes_rows_at_once() const override { return direct_; }
  /// The row's own place in a reused 8-bit buffer of an upright picture.
  std::uint8_t* place_row8(std::uint32_t y) override;
  /// The finished image. Throws InvariantError when a row is missing (a
  /// decoder bug); call once, after a successful decode.
  RgbImage<T> finish() &&;
  /// Tells `watcher` of the picture and its rows, from begin on, when the
  /// samples are 8-bit and the picture is not turned; otherwise it hears
  /// nothing. Call before begin.
  void watch(RowWatcher* watcher) noexcept { watcher_ = watcher; }

 private:
  template <class S>
  void put(std::uint32_t y, std::span<const S> rgb);

  void flush_block();

  DecodeLimits limits_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  Orientation code_ = Orientation::Identity;
  bool append_ = false;  // rows keep their order: append without zero-filling first
  bool direct_ = false;  // rows keep their order and a reused buffer has room: write in place
  std::vector<T> out_;
  std::vector<T> scratch_;
  std::vector<T> block_;  // quarter turns: consecutive source rows, placed together
  std::uint32_t block_first_ = 0;
  std::uint32_t block_rows_ = 0;
  std::vector<std::uint8_t> seen_;  // one byte a row, so rows written at once never share one
  std::atomic<std::uint32_t> rows_ = 0;
  RowWatcher* watcher_ = nullptr;  // told of the rows when upright and 8-bit
};

extern template class ImageSink<std::uint8_t>;
extern template class ImageSink<std::uint16_t>;

/// The orientation a JPEG decode applies: a given code, or the one in the
/// file's own EXIF block (read from the markers the decoder reads anyway).
using JpegOrientation = OrientationArg;

/// A JPEG decode for a picture that is only shown within `edge` pixels on its
/// long side (0: the whole size), and what the decode then did.
struct JpegReduction {
  std::uint32_t edge = 0;
  std::uint32_t denominator = 1;  ///< set by the decode: the scale it used was 1/denominator
  ImageSize full;                 ///< set by the decode: the upright size of the whole picture
};

/// The largest of the decoder's scale divisors 8, 4 and 2 whose output (each
/// stored side divided, rounded up) still has at least twice `target` on both
/// sides, else 1. `target` is upright, so its sides are traded back for a
/// quarter turn. Throws InvariantError for a code outside 0..7; any thread.
std::uint32_t jpeg_scale_denominator(ImageSize stored, Orientation turn, ImageSize target);

/// Stored size of the picture in each format's header, without decoding
/// pixels and without limits. Fails with Image. Any thread.
Result<ImageSize, FormatsError> probe_jpeg(std::FILE* file);
Result<ImageSize, FormatsError> probe_png(std::FILE* file);
Result<ImageSize, FormatsError> probe_tiff(std::FILE* file);
Result<ImageSize, FormatsError> probe_bmp(std::FILE* file);

/// Decodes the stream from its current position into `sink`. Fails with Image
/// (the library's text, or "Image size exceeds limit"). Any thread, many at once.
/// With a `reduction` whose edge is not 0, the picture is decoded at the scale
/// jpeg_scale_denominator gives for its size fitted into the edge, with
/// libjpeg's plain chroma upsampling where that still leaves twice the fitted
/// size (the shrink after it averages the difference away); the limits still
/// apply to the stored size, which bounds what libjpeg itself holds.
Result<void, FormatsError> decode_jpeg(std::FILE* file, RowSink& sink, JpegOrientation code,
                                       const DecodeLimits& limits,
                                       JpegReduction* reduction = nullptr);

/// What a caller running several banded decodes at once lets them take one
/// at a time: decodes banded side by side each hold a frame at once, while
/// one banded decode beside the other loaders' folding keeps the pool as
/// busy with a single frame's memory. A decode enters once its file is known
/// to band; it begins its bands, taking its frame's memory, once the decode
/// before it has left; and it leaves when it has made its rows or gives up
/// on the bands. Any thread.
class BandTurn {
 public:
  virtual ~BandTurn() = default;
  /// Blocks until the calling decode's turn to decode its scan.
  virtual void enter() = 0;
  /// Blocks until the calling decode's turn for its bands, which ends the
  /// scan's step for the next decode; `samples` is the count of its frame's
  /// samples (width × height × 3).
  virtual void begin_bands(std::size_t samples) = 0;
  /// `made`: every row of the frame reached the sink in the turn.
  virtual void leave(bool made) noexcept = 0;
};

/// decode_jpeg of a whole file held in `bytes` at full size on up to `bands`
/// threads (at most 4) of the shared pool, this one included: libjpeg's
/// Huffman decoding runs once, on one thread at a time, and the rest of the
/// decode follows it in chunks of rows side by side, a few rows behind; the
/// sink then gets rows from several threads at once. True when every row
/// reached the sink: the same rows as decode_jpeg's, banded or, where the
/// sink takes rows only one at a time, in order. False when it did not: the
/// file is progressive, arithmetic-coded, CMYK, in several scans, of fewer
/// than four iMCU rows, `bands` is below 2, or the file gave an error or a
/// warning anywhere; the sink is then spoilt, and decode_jpeg over a fresh
/// one says what the file holds. With a `turn`, the decode takes it for its
/// bands, beginning them before its sink begins; a file that does not band,
/// a turned picture and a sink that takes rows only in order decode outside
/// it. Any thread.
bool decode_jpeg_banded(std::span<const std::uint8_t> bytes, RowSink& sink, JpegOrientation code,
                        const DecodeLimits& limits, std::uint32_t bands, BandTurn* turn = nullptr);
Result<void, FormatsError> decode_png(std::FILE* file, RowSink& sink, Orientation code,
                                      const DecodeLimits& limits);
Result<void, FormatsError> decode_tiff(std::FILE* file, RowSink& sink, Orientation code,
                                       const DecodeLimits& limits);
Result<void, FormatsError> decode_bmp(std::FILE* file, RowSink& sink, Orientation code,
                                      const DecodeLimits& limits);

}  // namespace lumivane::formats

#pragma once
// Fitting an image into a maximum edge, and our own Lanczos3 resampler for
// interleaved RGB images of 8-bit and 16-bit samples. The filter is
// separable with normalised weights; every output row is computed on its own
// on the shared pool, so results do not depend on the thread count.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/support/result.hpp"
#include "formats/orient.hpp"
#include "formats/read.hpp"

namespace lumivane::formats {

/// The size of a width × height image shrunk (never enlarged) so that its
/// longer side is at most `edge`; a side that would round to 0 becomes 1.
/// Never fails; any thread.
ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t edge) noexcept;

/// The loops lanczos3_resize runs: the fastest this processor has (AVX-512,
/// else AVX2, else the portable ones), AVX2 at most, or the portable ones.
/// All give the same bits; tests hold them together.
enum class ResizeLoops { Fastest, Avx2, Portable };

/// Whether this processor has loops faster than the portable ones (AVX2).
/// Never fails; any thread.
bool wide_resize_loops() noexcept;

/// Resamples an interleaved RGB image of src_width × src_height to
/// dst_width × dst_height with a Lanczos3 filter over the whole image,
/// clamping to the sample range. Fails with the resampler's text when a side
/// is 0 or `src` does not hold src_width × src_height × 3 samples. Any thread
/// (rows run on the shared pool).
template <class T>
Result<std::vector<T>, std::string> lanczos3_resize(std::span<const T> src, std::uint32_t src_width,
                                                    std::uint32_t src_height,
                                                    std::uint32_t dst_width,
                                                    std::uint32_t dst_height,
                                                    ResizeLoops loops = ResizeLoops::Fastest);

extern template Result<std::vector<std::uint8_t>, std::string> lanczos3_resize(
    std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
    ResizeLoops);
extern template Result<std::vector<std::uint16_t>, std::string> lanczos3_resize(
    std::span<const std::uint16_t>, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
    ResizeLoops);

/// lanczos3_resize of an 8-bit RGB picture whose rows come top to bottom, as
/// a decoder gives them, worked out while they come: each output row is
/// resampled as soon as the source rows its taps reach are in, with the
/// samples lanczos3_resize gives. Only a window of the source rows is held,
/// never the whole picture. One thread at a time.
class StreamedResize {
 public:
  /// Fails with the resampler's text when a side is 0.
  static Result<StreamedResize, std::string> start(std::uint32_t src_width,
                                                   std::uint32_t src_height,
                                                   std::uint32_t dst_width,
                                                   std::uint32_t dst_height,
                                                   ResizeLoops loops = ResizeLoops::Fastest);
  StreamedResize(StreamedResize&&) noexcept;
  StreamedResize& operator=(StreamedResize&&) noexcept;
  ~StreamedResize();

  /// Where source row y's src_width × 3 samples are to be written: the next
  /// row due, or one of the three after it once the next one's place was
  /// asked for (a decoder may write a few rows before it hands them over).
  /// Throws InvariantError for any other row.
  std::uint8_t* row(std::uint32_t y);
  /// Source row y, the next one due, is in its place; resamples every output
  /// row it completes. Throws InvariantError for any other row.
  void row_written(std::uint32_t y);
  /// The dst_width × dst_height × 3 samples. Throws InvariantError when a
  /// source row is missing.
  std::vector<std::uint8_t> finish() &&;

 private:
  struct State;
  explicit StreamedResize(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

/// The image fitted into `edge` (fit_within); an image that already fits is
/// handed back as it came, without a copy. Fails with Resize (the resampler's
/// text). Any thread.
Result<Rgb8Image, FormatsError> downscale_rgb8(std::vector<std::uint8_t> rgb, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t edge);

/// A reduced decode resampled to the size the whole picture has fitted into
/// `edge` (fit_within of `full`), so the result has the size a full decode
/// would give; a picture already of that size is handed back without a copy.
/// Fails with Resize (the resampler's text). Any thread.
Result<Rgb8Image, FormatsError> fit_reduced_rgb8(ReducedRgb8 picture, std::uint32_t edge);

/// fit_reduced_rgb8 that leaves the decode with the caller when it is
/// resampled (to reuse its memory); a picture already of the fitted size is
/// moved out of `picture`. Fails as fit_reduced_rgb8. Any thread.
Result<Rgb8Image, FormatsError> fit_reduced_rgb8_keeping(ReducedRgb8& picture, std::uint32_t edge);

/// The samples resampled to dst_width × dst_height; the same size gives a
/// copy. Fails with Resize "frame size does not match" for a target side of 0
/// or a sample count other than src_width × src_height × 3, else with the
/// resampler's text. Any thread.
Result<std::vector<std::uint16_t>, FormatsError> resize_rgb16(
    std::span<const std::uint16_t> samples, std::uint32_t src_width, std::uint32_t src_height,
    std::uint32_t dst_width, std::uint32_t dst_height);

}  // namespace lumivane::formats

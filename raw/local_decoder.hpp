#pragma once
// LibRaw in this process: what the decoder's helper process runs for each
// file (raw/helper). LibRaw can abort the process on inputs nobody foresaw,
// so nothing but the helper and the fuzz target calls it directly; the rest
// of the program goes through RawDecoder.
//
// What the adapter adds to LibRaw: the metadata read exactly through
// LibRaw's EXIF callback (dates as text, rationals with their denominators,
// the IFD0 orientation, the DNG ActiveArea and DefaultCrop of the raw
// directory); the colour-filter table in sensor coordinates; black levels
// read after unpacking; the texts LibRaw reads screened; LibRaw's OpenMP held
// to one thread and its messages kept off stderr.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/support/function_ref.hpp"
#include "core/support/result.hpp"
#include "formats/orient.hpp"
#include "raw/decoder.hpp"
#include "raw/error.hpp"
#include "raw/mosaic.hpp"

namespace lumivane::raw {

/// The embedded picture LibRaw picked, as its bytes: a JPEG stream, or 8-bit
/// pixels of `colours` samples each.
struct EmbeddedBytes {
  bool jpeg = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t colours = 0;
  std::span<const std::uint8_t> bytes;
};

/// The picture LibRaw's development made: 16-bit, `colours` (1 or 3) samples
/// a pixel, and where the visible area it developed lies on the sensor.
struct DevelopedLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t colours = 0;
  Rect visible;  ///< LibRaw's visible area before the development changed its sizes
};

/// 16-bit samples to hand back to LibRaw before it develops.
struct SampleView {
  const std::uint16_t* data = nullptr;
  std::size_t count = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint32_t components = 1;
};

/// Told where a buffer lies and how many bytes it spans.
using BufferMade = FunctionRef<void(void*, std::size_t)>;

/// One open raw file. Not copyable; one thread at a time.
class LocalDecoder {
 public:
  /// Lets LibRaw identify the bytes, which the caller keeps alive for the
  /// decoder's lifetime (Decode with LibRaw's text).
  static Result<LocalDecoder, RawError> open_bytes(std::span<const std::uint8_t> bytes,
                                                   DecoderOptions options = {});

  LocalDecoder(LocalDecoder&&) noexcept;
  LocalDecoder& operator=(LocalDecoder&&) noexcept;
  ~LocalDecoder();

  const RawMetadata& metadata() const noexcept;

  /// As RawDecoder::describe.
  Result<RawImage, RawError> describe() const;

  /// Unpacks the samples inside LibRaw and answers the raw as
  /// RawDecoder::unpack does, but without its samples: copy_samples fills
  /// them. `buffer_made` is told, on the calling thread and at most once,
  /// where LibRaw's fresh sample buffer lies as soon as LibRaw has made it
  /// and before it has filled it.
  Result<RawImage, RawError> unpack_in_place(BufferMade buffer_made = [](void*, std::size_t) {});

  /// The unpacked samples, row by row, into `dest`, which holds width ×
  /// components × height of what unpack_in_place answered.
  void copy_samples(std::uint16_t* dest) const;

  /// Where the unpacked samples lie in LibRaw's buffer: `rows` rows of
  /// `row_samples`, `pitch` samples apart.
  struct SampleRows {
    const std::uint16_t* source = nullptr;
    std::size_t row_samples = 0;
    std::size_t pitch = 0;
    std::uint64_t rows = 0;
  };
  SampleRows sample_rows() const noexcept;

  /// As RawDecoder::unpack, the samples copied on the shared pool.
  Result<RawImage, RawError> unpack();

  /// The embedded picture's bytes, kept by the decoder until its next call;
  /// nothing when it has none of the two kinds it reads.
  std::optional<EmbeddedBytes> embedded_bytes();

  /// Writes `samples` back into LibRaw's raw when they fit it exactly and
  /// runs LibRaw's default development (unrotated, 16-bit). Decode with
  /// LibRaw's text; UnsupportedStructure for an image that cannot become
  /// 16-bit RGB.
  Result<DevelopedLayout, RawError> develop(const SampleView& samples);

  /// The developed picture, width × height × colours samples, into `dest`.
  void copy_developed(std::uint16_t* dest);

 private:
  struct State;
  explicit LocalDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// Starts what every decoder of the process shares (LibRaw's OpenMP
/// runtime), so that processes forked from this one find it ready.
void prepare_decoders();

/// The embedded picture as 8-bit RGB, decoded from its own bytes without any
/// turn; nothing when it cannot be read. Any thread.
std::optional<formats::Rgb8Image> picture_from_bytes(const EmbeddedBytes& picture);

/// The developed picture cropped to `output` (sensor coordinates) where it
/// still maps onto the sensor one to one, as 16-bit RGB; a stretched or turned
/// sensor is taken whole. UnsupportedStructure when nothing of it is left.
Result<formats::Rgb16Image, RawError> crop_developed(const std::uint16_t* data,
                                                     const DevelopedLayout& layout,
                                                     const Rect& output);

}  // namespace lumivane::raw

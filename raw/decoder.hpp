#pragma once
// The camera-raw decoder: LibRaw behind a small adapter. This is the only
// way into LibRaw; the rest of the pipeline sees RawImage and RawMetadata
// records and RawError values.
//
// LibRaw runs in a helper process of our own (raw/helper), one worker per
// open decoder, so that a file on which it crashes or aborts fails alone with
// "raw: the camera-raw decoder failed on this file" while the program goes on.
// The adapter the worker runs (raw/local_decoder) reads the metadata exactly
// through LibRaw's EXIF callback, screens the texts LibRaw reads, holds its
// OpenMP to one thread and keeps its messages off stderr. The file is opened
// here and mapped by the worker; the unpacked mosaic comes back in shared
// memory that the samples use in place.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "core/support/function_ref.hpp"
#include "core/support/result.hpp"
#include "formats/orient.hpp"
#include "raw/error.hpp"
#include "raw/mosaic.hpp"

namespace lumivane::raw {

/// How long one call to the helper may take before its worker is killed and
/// the file fails with "raw: the camera-raw decoder took too long on this
/// file and was stopped": about 30 times the 2 s a 24-megapixel file's whole
/// decode took on a busy machine, so that the largest real files never meet
/// it and a file LibRaw loops on fails in the end.
inline constexpr std::chrono::seconds kCallDeadline{60};

/// The deadline of the calls made from now on, instead of kCallDeadline.
/// Any thread. Exposed for the tests.
void set_call_deadline(std::chrono::milliseconds deadline) noexcept;

struct DecoderOptions {
  /// Read the capture metadata (the EXIF callback); the mosaic loaders skip it.
  bool metadata = true;
  /// LibRaw's cap on the memory of one raw image; the fuzz target lowers it.
  unsigned max_raw_memory_mb = 2048;
};

/// One open raw file. Not copyable; one thread at a time.
class RawDecoder {
 public:
  /// Maps the file (Io with the system's text when it cannot be opened or
  /// mapped) and lets LibRaw identify it (Decode with LibRaw's text).
  static Result<RawDecoder, RawError> open(const std::filesystem::path& path,
                                           DecoderOptions options = {});
  /// The same on bytes the caller keeps alive for the decoder's lifetime.
  static Result<RawDecoder, RawError> open_bytes(std::span<const std::uint8_t> bytes,
                                                 DecoderOptions options = {});

  RawDecoder(RawDecoder&&) noexcept;
  RawDecoder& operator=(RawDecoder&&) noexcept;
  ~RawDecoder();

  /// The capture metadata of image 0 (empty when not asked for).
  const RawMetadata& metadata() const noexcept;

  /// The raw's description without its samples: geometry, pattern, areas,
  /// colour data; the levels are LibRaw's before unpacking.
  Result<RawImage, RawError> describe() const;

  /// The raw with its samples (always 16-bit integers from LibRaw) and the
  /// levels as they stand after unpacking. Decode with LibRaw's text, or
  /// UnsupportedStructure for a layout the adapter does not take.
  /// `meanwhile` runs on the calling thread while the helper unpacks: work
  /// the development needs anyway, which would otherwise wait for the
  /// samples with the pool idle. Not run when the request could not be sent.
  /// `answered` runs once the helper has answered with the samples, before
  /// they are mapped into this process.
  Result<RawImage, RawError> unpack(
      FunctionRef<void()> meanwhile = [] {}, FunctionRef<void()> answered = [] {});

  /// The embedded picture LibRaw picks (its largest preview), decoded from
  /// its own bytes without any turn; nothing when there is none or it cannot
  /// be read.
  std::optional<formats::Rgb8Image> embedded_picture();

  /// LibRaw's own default development of the raw as `unpack` gave it (with
  /// any change the caller made to the 16-bit samples), unrotated, 16-bit,
  /// cropped to `output` (sensor coordinates). Decode with LibRaw's text;
  /// UnsupportedStructure for an image that cannot become 16-bit RGB.
  Result<formats::Rgb16Image, RawError> develop_default(const RawImage& raw, const Rect& output);

 private:
  struct State;
  explicit RawDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// The decoder's scaling step: every sample becomes a float with its cell's
/// black level at 0 and white level at 1, and the raw then holds floats.
/// Rows run on the shared pool. Any thread.
void scale_to_unit(RawImage& raw);

}  // namespace lumivane::raw

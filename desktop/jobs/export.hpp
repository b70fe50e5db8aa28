#pragma once
// Writing a finished stack to the file the user chose: JPEG (with EXIF
// carried from the first input and a description of the stack), PNG, TIFF or
// PSD, from 16-bit samples that already carry the look.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/stack_records.hpp"
#include "core/support/fresh_samples.hpp"
#include "core/support/result.hpp"
#include "formats/encode/exif.hpp"

namespace lumivane::jobs {

/// The file format of an export; the numbers are the format argument's.
enum class ExportKind : std::uint8_t { Jpeg = 0, Png = 1, Tiff = 2, Psd = 3 };

/// Everything the blocking part of an export needs; owns its samples.
struct ExportJob {
  std::string path;  ///< used as given: no extension added or checked
  ExportKind kind = ExportKind::Jpeg;
  std::uint8_t level = 0;  ///< JPEG quality, else the bit depth
  FreshSamples16 rgb;      ///< interleaved, width × height × 3; unused when `rows` is set
  /// When set, the image instead: writes rows [y0, y1) into the span,
  /// (y1 − y0) × width × 3 samples, from any thread, concurrently. PNG and
  /// TIFF then render each piece of the file as they compress it, and never
  /// hold the whole image.
  std::function<void(std::uint32_t y0, std::uint32_t y1, std::span<std::uint16_t>)> rows;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frames_stacked = 0;
  std::optional<std::string> source_path;  ///< the job's first input, for EXIF
  core::StackMode mode = core::StackMode::Lighten;
  std::vector<std::string> inputs;  ///< the job's lights and darks, never to be written over
};

/// A raw file's capture data in the export's terms: what its probe read, the
/// f-number kept to hundredths as a camera states it. For raw files not laid
/// out as a TIFF, whose EXIF the export cannot read. Exposed for the tests.
formats::SourceExif source_exif_from_probe(const core::ImageProbe& probe);

/// "unsupported bit depth: {depth}".
std::string unsupported_depth_text(unsigned depth);

/// Encodes the image into a temporary beside the path and renames it into
/// place once whole. A path that exists and is not a regular file or is one
/// of the inputs, and a bit depth other than 8 or 16, are refused before
/// anything is opened. Fails with those texts, the system's error text when
/// the file cannot be created or written, or the image library's text when
/// an encoder refuses the image; the path then keeps what it had. A JPEG
/// whose EXIF block cannot be made is written without it. Blocking; any
/// thread, several at once (two exports to one path: the last one stays).
Result<void, std::string> export_image_task(const ExportJob& job);

}  // namespace lumivane::jobs

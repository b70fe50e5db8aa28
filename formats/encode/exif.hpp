#pragma once
// The EXIF block of an exported JPEG: a fixed Software text, a description of
// the stack, and the camera data of one source photo carried over.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/stack_records.hpp"
#include "core/support/result.hpp"
#include "core/support/version.hpp"
#include "formats/read.hpp"
#include "formats/tiff_meta.hpp"

namespace lumivane::formats {

/// The Software text of exported JPEGs.
inline constexpr std::string_view kExportSoftware = kNamedVersion;

/// Capture data carried from a source photo into the exported JPEG.
struct SourceExif {
  std::optional<double> exposure_s;  // only feeds the description
  std::optional<std::string> taken_at;
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> lens_make;
  std::optional<std::string> lens_model;
  std::optional<std::string> artist;
  std::optional<std::string> copyright;
  std::optional<Rational> focal_length;  // first element as stored, a zero denominator included
  std::optional<Rational> f_number;
  std::optional<std::uint16_t> iso;

  bool operator==(const SourceExif&) const = default;
};

/// The capture data of the JPEG at `path` (primary image), or of a file laid
/// out as a TIFF (TIFF and the camera raw files built on it, read_tiff_exif);
/// whatever cannot be read is absent. Never fails; any thread.
SourceExif read_source_exif(const std::filesystem::path& path);

/// The capture data of a parsed EXIF block (primary image). Never fails; any
/// thread.
SourceExif source_exif_from(const ExifData& exif);

/// An ASCII field's first string, decoded as UTF-8 (invalid sequences become
/// U+FFFD) and trimmed; nothing for an empty result or another type. Never
/// fails; any thread.
std::optional<std::string> read_exif_text(const ExifField& field);

/// "lighten", "comet" or "average". Never fails; any thread.
std::string_view stack_mode_name(core::StackMode mode) noexcept;

/// A duration as "1/80 s", "0.5 s", "30 s", "2 min" or "1 h 30 min". Never
/// fails; any thread.
std::string format_duration(double seconds);

/// "Lumivane: 120 frames x 30 s = 60 min total, lighten", or without a
/// positive exposure "Lumivane: 120 frames, lighten". Never fails; any thread.
std::string describe_stack(std::uint64_t frames_stacked, std::optional<double> exposure_s,
                           std::string_view mode_name);

/// The body of the APP1 segment write_export_exif puts into a JPEG: the EXIF
/// header and the block, for an encoder that writes the segment itself.
/// Fails with Exif when it does not fit a JPEG segment. Any thread.
Result<std::vector<std::uint8_t>, FormatsError> export_exif_app1(
    std::string_view software, std::optional<std::string_view> description,
    const SourceExif& source);

/// Puts a new EXIF block into `jpeg` (after SOI and a JFIF segment, replacing
/// any EXIF block already there): Software, the description when given, and
/// the fields of `source` that are present. Fails with Exif when the bytes are
/// not a JPEG or the block does not fit a JPEG segment; `jpeg` is then left
/// unchanged. Any thread.
Result<void, FormatsError> write_export_exif(std::vector<std::uint8_t>& jpeg,
                                             std::string_view software,
                                             std::optional<std::string_view> description,
                                             const SourceExif& source);

}  // namespace lumivane::formats

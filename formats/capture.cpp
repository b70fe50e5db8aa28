/*
 * Turns the metadata of one photo into a CaptureInfo along two routes that both end in plain field
 * copies. A TIFF goes through read_tiff_meta and capture_from_tiff; a JPEG has its EXIF block cut
 * out, parsed and handed to capture_from_exif. Both routes prefer the original date over the
 * general one and pass either through checked_datetime. A failed step gives an empty CaptureInfo,
 * while one bad field leaves just that value absent.
 */
#include "formats/capture.hpp"

#include "formats/stdio_file.hpp"
#include "formats/tiff_meta.hpp"

namespace lumivane::formats {
namespace {

constexpr std::uint16_t kDateTimeOriginal = 0x9003;
constexpr std::uint16_t kDateTime = 0x0132;
constexpr std::uint16_t kOrientation = 0x0112;
constexpr std::uint16_t kIsoSpeed = 0x8827;
constexpr std::uint16_t kExposureTime = 0x829a;
constexpr std::uint16_t kFNumber = 0x829d;

bool is_unsigned_integer(const ExifField& f) {
  return f.is(TiffType::Byte) || f.is(TiffType::Short) || f.is(TiffType::Long);
}

std::optional<std::string> exif_datetime(const ExifData& exif, std::uint16_t tag, ExifIfd ifd) {
  const auto field = exif.find(tag, ifd);
  if (!field || !field->is(TiffType::Ascii) || field->strings.empty()) return std::nullopt;
  return checked_datetime(utf8_lossy(field->strings.front()));
}

// Where a field holds several values the first counts: 100, 200 gives 100.
std::optional<std::uint32_t> exif_unsigned(const ExifData& exif, std::uint16_t tag, ExifIfd ifd) {
  const auto field = exif.find(tag, ifd);
  if (!field || !is_unsigned_integer(*field) || field->integers.empty()) return std::nullopt;
  return field->integers.front();
}

std::optional<float> exif_ratio(const ExifData& exif, std::uint16_t tag) {
  const auto field = exif.find(tag, ExifIfd::Exif);
  if (!field || !field->is(TiffType::Rational) || field->rationals.empty()) return std::nullopt;
  const Rational r = field->rationals.front();
  // A zero denominator makes the value absent instead of infinite or NaN; 1/250 gives 0.004.
  if (r.den == 0) return std::nullopt;
  return static_cast<float>(r.num) / static_cast<float>(r.den);
}

CaptureInfo capture_from_tiff(const TiffMeta& meta) {
  CaptureInfo info;
  if (meta.date_time_original) info.taken_at = checked_datetime(*meta.date_time_original);
  // Tests the checked result, not the field's presence, so an original date of blanks and colons
  // still falls back to this one.
  if (!info.taken_at && meta.date_time) info.taken_at = checked_datetime(*meta.date_time);
  info.iso = meta.iso;
  info.exposure_s = meta.exposure_time;
  info.aperture = meta.f_number;
  info.orientation = meta.orientation;
  return info;
}

}  // namespace

std::optional<std::string> checked_datetime(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  // The empty test must come first, since front() needs a character.
  if (trimmed.empty() || trimmed.front() < '0' || trimmed.front() > '9') return std::nullopt;
  // Copies the text, because exif_datetime passes a temporary string that is gone once it returns.
  return std::string(trimmed);
}

CaptureInfo capture_from_exif(const ExifData& exif) {
  CaptureInfo info;
  info.taken_at = exif_datetime(exif, kDateTimeOriginal, ExifIfd::Exif);
  if (!info.taken_at) info.taken_at = exif_datetime(exif, kDateTime, ExifIfd::Primary);
  if (const auto v = exif_unsigned(exif, kOrientation, ExifIfd::Primary)) {
    info.orientation = orientation_from_exif(*v);
  }
  info.iso = exif_unsigned(exif, kIsoSpeed, ExifIfd::Exif);
  info.exposure_s = exif_ratio(exif, kExposureTime);
  info.aperture = exif_ratio(exif, kFNumber);
  return info;
}

CaptureInfo read_capture_info(const std::filesystem::path& path, core::SourceFormat kind) {
  // Other kinds return before the file is opened.
  if (kind != core::SourceFormat::Jpeg && kind != core::SourceFormat::Tiff) return {};
  const FilePtr file = open_for_reading(path);
  if (!file) return {};
  if (kind == core::SourceFormat::Tiff) {
    // The source works on the handle `file` owns, so `file` has to outlive it.
    FileTiffSource source(file.get());
    return capture_from_tiff(read_tiff_meta(source));
  }
  const auto block = read_jpeg_exif_block(file.get());
  if (!block) return {};
  const auto exif = parse_exif(*block);
  if (!exif) return {};
  return capture_from_exif(*exif);
}

}  // namespace lumivane::formats

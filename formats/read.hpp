#pragma once
// Still images into frames: the kind of a file by its extension, decoding of
// JPEG, TIFF, PNG and BMP into upright 16-bit RGB frames, probes that give the
// displayed size and capture data without decoding pixels, and the error type
// of the still-image library.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/frame.hpp"
#include "core/support/result.hpp"
#include "formats/orient.hpp"

namespace lumivane::formats {

class BandTurn;
class RowWatcher;

/// The error of the still-image library. text() is what reaches the user.
class FormatsError {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedExtension,
    TooLarge,
    Image,
    Tiff,
    Png,
    Jpeg,
    Io,
    Exif,
    Resize,
    BufferLength,
  };

  /// "unsupported file extension: None" or "…: Some(\"heic\")".
  static FormatsError unsupported_extension(std::optional<std::string> lowered);
  /// "image is too large for {format}: {w}x{h}".
  static FormatsError too_large(std::string_view format, std::uint32_t width, std::uint32_t height);
  /// "image error: {library text}".
  static FormatsError image(std::string_view text);
  /// "tiff error: {encoder text}".
  static FormatsError tiff(std::string_view text);
  /// "png error: {encoder text}".
  static FormatsError png(std::string_view text);
  /// "jpeg error: {encoder text}".
  static FormatsError jpeg(std::string_view text);
  /// "io error: {system text}".
  static FormatsError io(std::string_view text);
  /// "io error: " and the system's text for errno value `errnum`.
  static FormatsError io_errno(int errnum);
  /// "exif error: {text}".
  static FormatsError exif(std::string_view text);
  /// "resize error: {text}".
  static FormatsError resize(std::string_view text);
  /// "pixel buffer length {n} does not match {w}x{h}x3".
  static FormatsError buffer_length(std::uint64_t samples, std::uint32_t width,
                                    std::uint32_t height);

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  /// The errno value of an io_errno error; 0 for every other.
  int os_errno() const noexcept { return errno_; }

  bool operator==(const FormatsError&) const = default;

 private:
  FormatsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  int errno_ = 0;
};

/// The kind named by the extension of the path's final component (case-blind
/// for ASCII), or UnsupportedExtension. Any thread.
Result<core::SourceFormat, FormatsError> format_from_extension(const std::filesystem::path& path);

/// The kind a file's leading bytes show, or nothing when they show none of
/// JPEG, PNG, TIFF and BMP. Never fails; any thread.
std::optional<core::SourceFormat> sniff_format(std::span<const std::uint8_t> head) noexcept;

/// Decodes the file into an upright frame of the extension's kind, turned by
/// `orientation` (from the file's metadata when absent, read after decoding).
/// Fails with UnsupportedExtension, Io (open or read while sniffing) or Image
/// (undecodable, or over 30000 pixels a side or a 4 GiB frame). Any thread, many at once.
Result<core::Frame, FormatsError> load_frame(const std::filesystem::path& path,
                                             OrientationArg orientation);

/// The upright picture of load_frame in 8-bit samples (the high byte of each
/// 16-bit sample), decoded straight to 8 bits, so no 16-bit frame is made.
/// Fails as load_frame; any thread, many at once.
Result<Rgb8Image, FormatsError> load_rgb8(const std::filesystem::path& path,
                                          OrientationArg orientation);

/// A picture decoded for showing within an edge, and the upright size of the
/// whole picture it stands for.
struct ReducedRgb8 {
  Rgb8Image image;
  ImageSize full;
};
struct ReducedFrame {
  core::Frame frame;
  ImageSize full;
};

/// load_rgb8 with the orientation from the file, for a picture that is only
/// shown fitted into `edge` (fit_within of the upright size): JPEG content is
/// decoded by libjpeg at the smallest scale of 1/2, 1/4 and 1/8 that keeps at
/// least twice the fitted size on both sides; other content at full size.
/// Fails as load_frame; any thread, many at once.
Result<ReducedRgb8, FormatsError> load_rgb8_reduced(const std::filesystem::path& path,
                                                    std::uint32_t edge);

/// load_rgb8_reduced fitted into `edge` as fit_reduced_rgb8 fits it, with
/// the same samples; an upright picture is resampled while its rows are
/// decoded, so the whole decoded picture is never held. Fails as load_frame,
/// or with Resize; any thread, many at once.
Result<Rgb8Image, FormatsError> load_rgb8_fitted(const std::filesystem::path& path,
                                                 std::uint32_t edge);

/// load_rgb8_reduced into a 16-bit frame (8-bit samples widened as v × 257).
/// Fails as load_frame; any thread, many at once.
Result<ReducedFrame, FormatsError> load_frame_reduced(const std::filesystem::path& path,
                                                      std::uint32_t edge);

/// load_frame with the orientation from the file. Fails as load_frame; any thread.
Result<core::Frame, FormatsError> load_frame_auto(const std::filesystem::path& path);

/// load_frame_auto, where a baseline JPEG may be decoded in up to `bands`
/// bands of rows side by side on the shared pool: the same frame, or the same
/// error, in less time when the pool's threads would otherwise wait. Files
/// that cannot be banded are decoded as by load_frame_auto. A banded decode
/// takes `turn` (none: no turn) as decode_jpeg_banded says. Any thread.
Result<core::Frame, FormatsError> load_frame_banded(const std::filesystem::path& path,
                                                    std::uint32_t bands, BandTurn* turn = nullptr);

/// The 8-bit samples load_frame_banded widens into its frame (8-bit samples
/// as v × 257), for a file whose content is JPEG: turned upright and decoded
/// in up to `bands` bands as there. Nothing for other content, or when the
/// decode fails, which load_frame_banded then explains. Any thread.
/// `watcher` (none: nothing) hears of the rows of an upright picture as they
/// are decoded, by every decode tried.
std::optional<Rgb8Image> load_jpeg_rgb8_banded(const std::filesystem::path& path,
                                               std::uint32_t bands, RowWatcher* watcher = nullptr);

/// load_frame with the given orientation. Fails as load_frame; any thread.
Result<core::Frame, FormatsError> load_frame_oriented(const std::filesystem::path& path,
                                                      Orientation orientation);

/// Size as displayed and capture data without decoding pixels; the decoder is
/// the one the extension names. Fails with UnsupportedExtension or Image (an
/// unopenable file included). Any thread, many at once.
Result<core::ImageProbe, FormatsError> probe_image(const std::filesystem::path& path,
                                                   OrientationArg orientation);

/// probe_image with the orientation from the file. Fails as probe_image; any thread.
Result<core::ImageProbe, FormatsError> probe_image_auto(const std::filesystem::path& path);

/// probe_image with the given orientation. Fails as probe_image; any thread.
Result<core::ImageProbe, FormatsError> probe_image_oriented(const std::filesystem::path& path,
                                                            Orientation orientation);

/// The orientation code in the file's metadata; Identity when nothing can be
/// read or the extension is unsupported. Never fails; any thread.
Orientation read_orientation(const std::filesystem::path& path);

/// Decodes an encoded image held in memory (kind from its content) into 8-bit
/// RGB without turning it. Fails with Image (content not recognised or not
/// decodable, or over the size limits). Any thread.
Result<Rgb8Image, FormatsError> decode_rgb8_bytes(std::span<const std::uint8_t> bytes);

}  // namespace lumivane::formats

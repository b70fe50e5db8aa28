/*
 * Turns a path or a block of bytes into decoded pixels, or into a size with capture data. Loaders
 * first take a kind from the extension, then open the file, sniff its content, settle the
 * orientation and let the decoder for that content push rows into a sink, whose finish() yields
 * the image. Helpers share one FILE, and each decoder is handed it at its start, so whatever reads
 * ahead must rewind. Banded decoding is an optional first try: when it gives nothing, a plain
 * decode with a new sink decides the result and the error. Probes skip sniffing and go by the
 * extension alone.
 */
#include "formats/read.hpp"

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/support/debug_text.hpp"
#include "formats/capture.hpp"
#include "formats/decode.hpp"
#include "formats/fitted_sink.hpp"
#include "formats/stdio_file.hpp"
#include "formats/tiff_meta.hpp"

namespace lumivane::formats {
namespace {

using core::SourceFormat;

// The final component of a path the way file names are read here: trailing
// separators and "." components are skipped; "..", a root or nothing has no name.
std::optional<std::string> final_name(const std::filesystem::path& path) {
  // Each usable component overwrites the one before, so the last one wins: "a/b.jpg/." gives
  // "b.jpg", because the final "." is skipped.
  std::optional<std::string> name;
  for (const auto& part : path) {
    const std::string s = part.native();
    // A trailing separator shows up in path iteration as an empty component.
    if (s.empty() || s == ".") continue;
    name = s;
  }
  if (!name || *name == ".." || *name == "/") return std::nullopt;
  return name;
}

// Replacing malformed sequences changes the text, so text that comes back unchanged was well
// formed.
bool is_valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }

// The head bytes each format starts with.
bool starts_with(std::span<const std::uint8_t> head, std::string_view magic) {
  // Keeps the loop inside `head`: a file shorter than the magic simply does not match.
  if (head.size() < magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i) {
    // The cast matters where char is signed: '\xff' would be -1 there and never equal the byte
    // 255.
    if (head[i] != static_cast<std::uint8_t>(magic[i])) return false;
  }
  return true;
}

// Reads the first bytes of the stream for sniffing and rewinds it. Fails
// with Io when the read or the rewind fails (a directory, for instance).
Result<std::optional<SourceFormat>, FormatsError> sniff_stream(std::FILE* file) {
  // Sixteen bytes cover the longest magic tested, the eight of PNG.
  std::array<std::uint8_t, 16> head{};
  const std::size_t n = std::fread(head.data(), 1, head.size(), file);
  // A short read is no error by itself, since small files end early; ferror tells a real failure
  // from end of file.
  if (std::ferror(file)) return err(FormatsError::io_errno(errno));
  if (std::fseek(file, 0, SEEK_SET) != 0) return err(FormatsError::io_errno(errno));
  // Only the `n` bytes read are looked at, so the zero padding of the array cannot pass for file
  // content.
  return sniff_format(std::span<const std::uint8_t>(head).first(n));
}

// The code a load applies when asked to read it from the file: the kind of
// the extension says how (EXIF for Jpeg, tiff_meta for Tiff); content of
// another format has none of that metadata, and Png and Bmp carry none here.
// JPEG files give their EXIF to the decoder, which reads those markers anyway.
JpegOrientation orientation_for_load(OrientationArg asked, SourceFormat kind, SourceFormat content,
                                     std::FILE* file) {
  if (asked) return asked;
  // An empty code travels on to decode_jpeg, which then takes the orientation from the EXIF data
  // itself.
  if (kind == SourceFormat::Jpeg && content == SourceFormat::Jpeg) return kOrientationFromFile;
  if (kind == SourceFormat::Tiff && content == SourceFormat::Tiff) {
    FileTiffSource source(file);
    const Orientation code = read_tiff_meta(source).orientation;
    // Reading the metadata uses the same stream as the decode that follows, which has to begin at
    // the first byte.
    std::fseek(file, 0, SEEK_SET);
    return code;
  }
  // Also reached when extension and content disagree: a PNG named "a.jpg" is loaded unturned.
  return Orientation::Identity;
}

// Picks the decoder by content. `reduction` reaches only the JPEG decoder; the other formats
// ignore it and decode at full size, which callers have to allow for.
Result<void, FormatsError> decode_as(SourceFormat content, std::FILE* file, RowSink& sink,
                                     JpegOrientation code, const DecodeLimits& limits,
                                     JpegReduction* reduction = nullptr) {
  // Only decode_jpeg understands an empty code, so the other decoders get a definite one.
  const Orientation fixed = code.value_or(Orientation::Identity);
  switch (content) {
    case SourceFormat::Jpeg: return decode_jpeg(file, sink, code, limits, reduction);
    case SourceFormat::Png: return decode_png(file, sink, fixed, limits);
    case SourceFormat::Tiff: return decode_tiff(file, sink, fixed, limits);
    case SourceFormat::Bmp: return decode_bmp(file, sink, fixed, limits);
    // Raw has no decoder here and falls through to the error below; with no default label, the
    // compiler can warn when a new format is not handled.
    case SourceFormat::Raw: break;
  }
  return err(FormatsError::image("The image format could not be determined"));
}

// Chosen by the extension's kind, unlike decode_as: a PNG named "a.jpg" goes to the JPEG probe
// although the loaders would decode it as PNG.
Result<ImageSize, FormatsError> probe_as(SourceFormat kind, std::FILE* file) {
  switch (kind) {
    case SourceFormat::Jpeg: return probe_jpeg(file);
    case SourceFormat::Png: return probe_png(file);
    case SourceFormat::Tiff: return probe_tiff(file);
    case SourceFormat::Bmp: return probe_bmp(file);
    case SourceFormat::Raw: break;
  }
  return err(FormatsError::image("The image format could not be determined"));
}

// The whole of an open stream from its start, left at its start again;
// nothing when it cannot be read or is larger than `cap` bytes.
std::optional<std::vector<std::uint8_t>> read_whole(std::FILE* file, std::uint64_t cap) {
  if (std::fseek(file, 0, SEEK_END) != 0) return std::nullopt;
  const long size = std::ftell(file);
  // The order of the tests counts: ftell gives -1 on failure, and `size <= 0` catches that and the
  // empty file before the cast could turn a negative into a huge value.
  if (std::fseek(file, 0, SEEK_SET) != 0 || size <= 0 || static_cast<std::uint64_t>(size) > cap) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  // The rewind comes before the count is compared, so a short read leaves the stream at its start
  // too and the caller can still decode from it.
  if (std::fseek(file, 0, SEEK_SET) != 0 || got != bytes.size()) return std::nullopt;
  return bytes;
}

// The picture of a JPEG stream decoded in bands, or nothing when that did not
// give every row; the stream is at its start again either way.
template <class T>
std::optional<RgbImage<T>> load_banded(std::FILE* file, JpegOrientation code,
                                       const DecodeLimits& limits, std::uint32_t bands,
                                       RowWatcher* watcher = nullptr, BandTurn* turn = nullptr) {
  // The banded decoder works on these bytes and not on the stream, which is why the stream stays
  // at its start even when the decode fails.
  const auto bytes = read_whole(file, limits.max_frame_bytes);
  if (!bytes) return std::nullopt;
  ImageSink<T> sink(limits);
  sink.watch(watcher);
  // Rows already stored go away with this local sink, so a failed try leaves no half-filled
  // picture behind. The watcher may have heard of some of them, though.
  if (!decode_jpeg_banded(*bytes, sink, code, limits, bands, turn)) return std::nullopt;
  return std::move(sink).finish();
}

// A file opened for decoding: its content's format, whatever the extension
// says, and the orientation the decode applies.
struct OpenedImage {
  FilePtr file;
  SourceFormat content;
  // Empty only when the caller gave no orientation and both extension and content are JPEG.
  JpegOrientation code;
};

// `kind` is set to the extension's format.
Result<OpenedImage, FormatsError> open_image(const std::filesystem::path& path,
                                             OrientationArg orientation, SourceFormat& kind) {
  // Checked before the file is touched, so an unsupported extension is reported even for a path
  // that does not exist.
  const auto named = format_from_extension(path);
  if (!named) return err(named.error());
  kind = *named;
  FilePtr file = open_for_reading(path);
  if (!file) {
    // EINVAL is taken as the sign of a path that is not a regular file and gets its own text; that
    // error keeps os_errno() at 0, while the others carry their errno.
    return err(errno == EINVAL ? FormatsError::io(kNotARegularFile)
                               : FormatsError::io_errno(errno));
  }
  const auto sniffed = sniff_stream(file.get());
  if (!sniffed) return err(sniffed.error());
  // Unrecognised content falls back to the extension's format, so that decoder gets to accept it
  // or to say what is wrong.
  const SourceFormat content = sniffed->value_or(kind);
  const JpegOrientation code = orientation_for_load(orientation, kind, content, file.get());
  return OpenedImage{std::move(file), content, code};
}

// The picture of a file with samples of type T; `kind` is the extension's.
// With a reduction, JPEG content may come out smaller, and the reduction
// holds the whole picture's upright size whatever the format.
// JPEG content at full size may be decoded in up to `bands` bands at once,
// in `turn` when there is one.
template <class T>
Result<RgbImage<T>, FormatsError> load_image(const std::filesystem::path& path,
                                             OrientationArg orientation, SourceFormat& kind,
                                             JpegReduction* reduction = nullptr,
                                             std::uint32_t bands = 1, BandTurn* turn = nullptr) {
  auto opened = open_image(path, orientation, kind);
  if (!opened) return err(opened.error());
  // These names refer into `opened`, which owns the stream and must live until decoding is done.
  const auto& [file, content, code] = *opened;
  const DecodeLimits limits;
  // Bands are for full-size decoding only, so a requested reduction rules them out, as does a band
  // count of 0 or 1.
  if (bands > 1 && content == SourceFormat::Jpeg && reduction == nullptr) {
    if (auto image = load_banded<T>(file.get(), code, limits, bands, nullptr, turn)) {
      return std::move(*image);
    }
  }
  // Also the path after a failed banded try: that failure is dropped, and any error the caller
  // sees comes from this decode.
  ImageSink<T> sink(limits);
  if (auto decoded = decode_as(content, file.get(), sink, code, limits, reduction); !decoded) {
    return err(decoded.error());
  }
  RgbImage<T> image = std::move(sink).finish();
  // Nothing but JPEG is reduced while decoding, so the finished image already has the whole
  // upright size. For JPEG the image may be smaller, and the value decode_jpeg left must stay.
  if (reduction != nullptr && content != SourceFormat::Jpeg) {
    reduction->full = {image.width, image.height};
  }
  return image;
}

// load_image upright, reduced for `edge`; `full` gets the whole size.
template <class T>
Result<RgbImage<T>, FormatsError> load_reduced(const std::filesystem::path& path,
                                               std::uint32_t edge, SourceFormat& kind,
                                               ImageSize& full) {
  JpegReduction reduction;
  reduction.edge = edge;
  auto image = load_image<T>(path, kOrientationFromFile, kind, &reduction);
  // Copied on failure as well; callers check the result before they use `full`.
  full = reduction.full;
  return image;
}

}  // namespace

FormatsError FormatsError::unsupported_extension(std::optional<std::string> lowered) {
  std::string text = "unsupported file extension: ";
  text += lowered ? "Some(" + debug_quote(*lowered) + ")" : std::string("None");
  return {Kind::UnsupportedExtension, std::move(text)};
}

FormatsError FormatsError::too_large(std::string_view format, std::uint32_t width,
                                     std::uint32_t height) {
  return {Kind::TooLarge, "image is too large for " + std::string(format) + ": " +
                              std::to_string(width) + "x" + std::to_string(height)};
}

FormatsError FormatsError::image(std::string_view text) {
  return {Kind::Image, "image error: " + std::string(text)};
}
FormatsError FormatsError::tiff(std::string_view text) {
  return {Kind::Tiff, "tiff error: " + std::string(text)};
}
FormatsError FormatsError::png(std::string_view text) {
  return {Kind::Png, "png error: " + std::string(text)};
}
FormatsError FormatsError::jpeg(std::string_view text) {
  return {Kind::Jpeg, "jpeg error: " + std::string(text)};
}
FormatsError FormatsError::io(std::string_view text) {
  return {Kind::Io, "io error: " + std::string(text)};
}
FormatsError FormatsError::io_errno(int errnum) {
  FormatsError error = io(std::system_category().message(errnum));
  // io() leaves the number at 0, so it is set afterwards. Equality compares it too: an io() error
  // with the same text is not equal to this one.
  error.errno_ = errnum;
  return error;
}
FormatsError FormatsError::exif(std::string_view text) {
  return {Kind::Exif, "exif error: " + std::string(text)};
}
FormatsError FormatsError::resize(std::string_view text) {
  return {Kind::Resize, "resize error: " + std::string(text)};
}
FormatsError FormatsError::buffer_length(std::uint64_t samples, std::uint32_t width,
                                         std::uint32_t height) {
  return {Kind::BufferLength, "pixel buffer length " + std::to_string(samples) +
                                  " does not match " + std::to_string(width) + "x" +
                                  std::to_string(height) + "x3"};
}

Result<SourceFormat, FormatsError> format_from_extension(const std::filesystem::path& path) {
  const auto name = final_name(path);
  if (!name) return err(FormatsError::unsupported_extension(std::nullopt));
  const std::size_t dot = name->rfind('.');
  // A leading dot marks a hidden file and not an extension, so ".jpg" has none. "photo." does have
  // one, the empty string, and is refused at the end with that text.
  if (dot == std::string::npos || dot == 0) {
    return err(FormatsError::unsupported_extension(std::nullopt));
  }
  std::string ext = name->substr(dot + 1);
  if (!is_valid_utf8(ext)) return err(FormatsError::unsupported_extension(std::nullopt));
  // Lowers ASCII letters by hand, independent of the locale: "JPG" becomes "jpg", and other bytes
  // stay as they are.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "jpg" || ext == "jpeg") return SourceFormat::Jpeg;
  if (ext == "tif" || ext == "tiff") return SourceFormat::Tiff;
  if (ext == "png") return SourceFormat::Png;
  if (ext == "bmp") return SourceFormat::Bmp;
  return err(FormatsError::unsupported_extension(std::move(ext)));
}

std::optional<SourceFormat> sniff_format(std::span<const std::uint8_t> head) noexcept {
  if (starts_with(head, "\xff\xd8\xff")) return SourceFormat::Jpeg;
  if (starts_with(head, "\x89PNG\r\n\x1a\n")) return SourceFormat::Png;
  // The lengths are given because these magics contain a zero byte, where a view built from the
  // bare literal would end: "MM\0*" would shrink to "MM". The "+" forms are BigTIFF.
  if (starts_with(head, std::string_view("MM\0*", 4)) ||
      starts_with(head, std::string_view("II*\0", 4)) ||
      starts_with(head, std::string_view("MM\0+", 4)) ||
      starts_with(head, std::string_view("II+\0", 4))) {
    return SourceFormat::Tiff;
  }
  if (starts_with(head, "BM")) return SourceFormat::Bmp;
  return std::nullopt;
}

Result<core::Frame, FormatsError> load_frame(const std::filesystem::path& path,
                                             OrientationArg orientation) {
  SourceFormat kind = SourceFormat::Jpeg;
  auto image = load_image<std::uint16_t>(path, orientation, kind);
  if (!image) return err(std::move(image).error());
  // The frame records the extension's kind, not the sniffed one: PNG data in "a.jpg" gives a Jpeg
  // frame.
  return core::Frame(std::move(image->rgb), image->width, image->height, kind);
}

Result<Rgb8Image, FormatsError> load_rgb8(const std::filesystem::path& path,
                                          OrientationArg orientation) {
  SourceFormat kind = SourceFormat::Jpeg;
  return load_image<std::uint8_t>(path, orientation, kind);
}

Result<ReducedRgb8, FormatsError> load_rgb8_reduced(const std::filesystem::path& path,
                                                    std::uint32_t edge) {
  SourceFormat kind = SourceFormat::Jpeg;
  ImageSize full;
  auto image = load_reduced<std::uint8_t>(path, edge, kind, full);
  if (!image) return err(std::move(image).error());
  return ReducedRgb8{std::move(image).value(), full};
}

Result<Rgb8Image, FormatsError> load_rgb8_fitted(const std::filesystem::path& path,
                                                 std::uint32_t edge) {
  SourceFormat kind = SourceFormat::Jpeg;
  auto opened = open_image(path, kOrientationFromFile, kind);
  if (!opened) return err(opened.error());
  const auto& [file, content, code] = *opened;
  const DecodeLimits limits;
  JpegReduction reduction;
  reduction.edge = edge;
  // The decoder fills in `reduction` during the decode, so it must outlive the sink's use of it.
  // For other formats nobody fills it, and the sink gets null instead.
  FittedSink sink(limits, edge, content == SourceFormat::Jpeg ? &reduction : nullptr);
  if (auto decoded = decode_as(content, file.get(), sink, code, limits, &reduction); !decoded) {
    return err(decoded.error());
  }
  return std::move(sink).finish();
}

Result<ReducedFrame, FormatsError> load_frame_reduced(const std::filesystem::path& path,
                                                      std::uint32_t edge) {
  SourceFormat kind = SourceFormat::Jpeg;
  ImageSize full;
  auto image = load_reduced<std::uint16_t>(path, edge, kind, full);
  if (!image) return err(std::move(image).error());
  // The frame has the decoded size, which may be smaller than `full`: at a scale of 1/2, a
  // 6000x4000 picture gives a 3000x2000 frame.
  return ReducedFrame{core::Frame(std::move(image->rgb), image->width, image->height, kind), full};
}

Result<core::Frame, FormatsError> load_frame_auto(const std::filesystem::path& path) {
  return load_frame(path, kOrientationFromFile);
}

Result<core::Frame, FormatsError> load_frame_banded(const std::filesystem::path& path,
                                                    std::uint32_t bands, BandTurn* turn) {
  SourceFormat kind = SourceFormat::Jpeg;
  // The null reduction is what lets load_image consider bands at all.
  auto image = load_image<std::uint16_t>(path, kOrientationFromFile, kind, nullptr, bands, turn);
  if (!image) return err(std::move(image).error());
  return core::Frame(std::move(image->rgb), image->width, image->height, kind);
}

std::optional<Rgb8Image> load_jpeg_rgb8_banded(const std::filesystem::path& path,
                                               std::uint32_t bands, RowWatcher* watcher) {
  SourceFormat kind = SourceFormat::Jpeg;
  auto opened = open_image(path, kOrientationFromFile, kind);
  // Content decides here, not the name: JPEG data in "a.png" is accepted, though its orientation
  // is then Identity.
  if (!opened || opened->content != SourceFormat::Jpeg) return std::nullopt;
  const auto& [file, content, code] = *opened;
  const DecodeLimits limits;
  if (bands > 1) {
    if (auto image = load_banded<std::uint8_t>(file.get(), code, limits, bands, watcher)) {
      return image;
    }
  }
  // A new sink starts from the first row again, so after a failed banded try the watcher can hear
  // of the same rows twice.
  ImageSink<std::uint8_t> sink(limits);
  sink.watch(watcher);
  if (!decode_as(content, file.get(), sink, code, limits, nullptr)) return std::nullopt;
  return std::move(sink).finish();
}

Result<core::Frame, FormatsError> load_frame_oriented(const std::filesystem::path& path,
                                                      Orientation orientation) {
  return load_frame(path, orientation);
}

Result<core::ImageProbe, FormatsError> probe_image(const std::filesystem::path& path,
                                                   OrientationArg orientation) {
  const auto kind = format_from_extension(path);
  if (!kind) return err(kind.error());
  ImageSize size;
  {
    // The inner block closes this stream before read_capture_info is given the path.
    const FilePtr file = open_for_reading(path);
    // Probing reports an unopenable file as an image error, as the scan shows it.
    if (!file) {
      return err(FormatsError::image(errno == EINVAL ? std::string(kNotARegularFile)
                                                     : std::system_category().message(errno)));
    }
    const auto stored = probe_as(*kind, file.get());
    if (!stored) return err(stored.error());
    size = *stored;
  }
  CaptureInfo info = read_capture_info(path, *kind);
  // An explicit orientation replaces only the code; the capture data still comes from the file. A
  // stored 6000x4000 image under Rotate90 is reported as 4000x6000.
  size = oriented_size(orientation.value_or(info.orientation), size.width, size.height);
  return core::ImageProbe{path,          std::move(info.taken_at),
                          info.iso,      info.exposure_s,
                          info.aperture, size.width,
                          size.height,   *kind};
}

Result<core::ImageProbe, FormatsError> probe_image_auto(const std::filesystem::path& path) {
  return probe_image(path, kOrientationFromFile);
}

Result<core::ImageProbe, FormatsError> probe_image_oriented(const std::filesystem::path& path,
                                                            Orientation orientation) {
  return probe_image(path, orientation);
}

Orientation read_orientation(const std::filesystem::path& path) {
  const auto kind = format_from_extension(path);
  if (!kind) return Orientation::Identity;
  return read_capture_info(path, *kind).orientation;
}

Result<Rgb8Image, FormatsError> decode_rgb8_bytes(std::span<const std::uint8_t> bytes) {
  const auto content = sniff_format(bytes);
  // With no file name there is no extension to fall back on, so unknown content fails at once.
  if (!content) return err(FormatsError::image("The image format could not be determined"));
  const FilePtr file = open_memory(bytes);
  if (!file) return err(FormatsError::io_errno(errno));
  const DecodeLimits limits;
  ImageSink<std::uint8_t> sink(limits);
  // Identity is passed as a definite value: an empty code would make the JPEG decoder apply the
  // EXIF orientation.
  if (auto decoded = decode_as(*content, file.get(), sink, Orientation::Identity, limits);
      !decoded) {
    return err(decoded.error());
  }
  return std::move(sink).finish();
}

}  // namespace lumivane::formats

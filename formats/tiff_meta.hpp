#pragma once
// Our own reader of classic TIFF structures: the capture metadata of TIFF
// files (first directory and its Exif directory only), and the same structure
// inside the APP1 "Exif" block of JPEG files. Every byte of the file passes
// through one bounds-checked reader; counts from the file never size an
// allocation beyond the fixed caps below.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/orient.hpp"

namespace lumivane::formats {

enum class ByteOrder : std::uint8_t { Little, Big };

/// TIFF field types (TIFF 6.0); 0 and values above 13 are not types.
enum class TiffType : std::uint16_t {
  Byte = 1,
  Ascii = 2,
  Short = 3,
  Long = 4,
  Rational = 5,
  SByte = 6,
  Undefined = 7,
  SShort = 8,
  SLong = 9,
  SRational = 10,
  Float = 11,
  Double = 12,
  Ifd = 13,
};

/// Size in bytes of one element of a field type, or 0 for a type outside 1..13.
/// Never fails; any thread.
std::uint32_t tiff_type_size(std::uint16_t type) noexcept;

/// One directory entry: tag, type and count converted from the file's byte
/// order, the 4-byte value field exactly as in the file.
struct TiffEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::array<std::uint8_t, 4> value{};

  bool operator==(const TiffEntry&) const = default;
};

/// What the TIFF reader gathers from a TIFF file.
struct TiffMeta {
  std::optional<std::string> date_time;             // DateTime (306), first directory
  std::optional<std::string> date_time_original;    // DateTimeOriginal (36867), Exif directory
  std::optional<float> exposure_time;               // ExposureTime (33434)
  std::optional<float> f_number;                    // FNumber (33437)
  std::optional<std::uint32_t> iso;                 // ISO speed (34855)
  Orientation orientation = Orientation::Identity;  // Orientation (274), first directory

  bool operator==(const TiffMeta&) const = default;
};

/// Random access to the bytes of a TIFF structure (a file or a block in memory).
class TiffSource {
 public:
  virtual ~TiffSource() = default;
  /// Fills `out` with the bytes at `offset`; false when they are not all there.
  virtual bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

/// A TIFF structure held in memory (the bytes must outlive the source).
class MemoryTiffSource final : public TiffSource {
 public:
  explicit MemoryTiffSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

/// A TIFF file read through the caller's open stdio stream (buffered).
class FileTiffSource final : public TiffSource {
 public:
  explicit FileTiffSource(std::FILE* file) : file_(file) {}
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::FILE* file_;
};

// Caps on what one call reads, whatever the file's counts claim.
inline constexpr std::uint32_t kMaxIfdEntries = 1024;
inline constexpr std::uint32_t kMaxTiffAscii = 256;

/// The capture metadata of a classic TIFF file: header, first directory and
/// its Exif directory. Never fails: a broken part ends the walk and keeps what
/// was read before it. Any thread (one source per call).
TiffMeta read_tiff_meta(TiffSource& file);

/// The entries (at most kMaxIfdEntries) of the directory at `offset`, or
/// nothing when the offset lies inside the header or the bytes are short.
/// Any thread.
std::optional<std::vector<TiffEntry>> read_tiff_ifd(TiffSource& file, ByteOrder order,
                                                    std::uint32_t offset);

/// The raw bytes of an entry's first element (1 to 8 bytes, file byte order),
/// or nothing for a bad type, a zero count or an unreadable offset. Any thread.
std::optional<std::vector<std::uint8_t>> read_tiff_value(TiffSource& file, ByteOrder order,
                                                         const TiffEntry& entry);

/// An ASCII entry as text: at most kMaxTiffAscii bytes, cut at the first NUL,
/// invalid UTF-8 replaced by U+FFFD, trimmed; nothing when empty or unreadable.
/// Any thread.
std::optional<std::string> read_tiff_ascii(TiffSource& file, ByteOrder order,
                                           const TiffEntry& entry);

/// A RATIONAL entry's first element as numerator / denominator, or nothing for
/// another type, a zero denominator or an unreadable value. Any thread.
std::optional<float> read_tiff_rational(TiffSource& file, ByteOrder order, const TiffEntry& entry);

/// The entries in `bytes` (12 bytes each; a trailing partial entry is
/// ignored). Never fails; any thread.
std::vector<TiffEntry> parse_ifd_entries(std::span<const std::uint8_t> bytes, ByteOrder order);

/// The bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
/// Never fails; any thread.
std::string utf8_lossy(std::string_view bytes);

/// Valid UTF-8 text without Unicode white space at both ends. Never fails;
/// any thread.
std::string_view trim_unicode_space(std::string_view text);

// ---------------------------------------------------------------------------
// EXIF of JPEG files: the primary image's first directory and Exif directory.

/// The directory a field belongs to.
enum class ExifIfd : std::uint8_t { Primary, Exif };

struct Rational {
  std::uint32_t num = 0;
  std::uint32_t den = 0;
  bool operator==(const Rational&) const = default;
};

/// One field of an EXIF block with its elements. Only the list that matches
/// the type is filled: `integers` for BYTE, SHORT and LONG, `rationals` for
/// RATIONAL, `strings` for ASCII (split at NUL bytes, a trailing empty string
/// dropped, bytes as stored, not yet decoded). Other types carry no elements.
struct ExifField {
  std::uint16_t tag = 0;
  ExifIfd ifd = ExifIfd::Primary;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::vector<std::uint32_t> integers;
  std::vector<Rational> rationals;
  std::vector<std::string> strings;

  bool is(TiffType t) const noexcept { return type == static_cast<std::uint16_t>(t); }
};

/// The primary image of a parsed EXIF block: its first directory and its Exif
/// directory (the thumbnail's directory is never read). Values are decoded
/// only when asked for, so a block cannot make the reader allocate more than
/// one field's worth at a time.
class ExifData {
 public:
  ExifData(std::vector<std::uint8_t> bytes, ByteOrder order, std::vector<TiffEntry> primary,
           std::vector<TiffEntry> exif);

  /// The field `tag` of `ifd` with its elements, or nothing when the directory
  /// has no such entry or its value lies outside the block. With several
  /// entries of one tag the last one counts. Any thread.
  std::optional<ExifField> find(std::uint16_t tag, ExifIfd ifd) const;

  ByteOrder byte_order() const noexcept { return order_; }

 private:
  std::vector<std::uint8_t> bytes_;
  ByteOrder order_;
  std::vector<TiffEntry> primary_;
  std::vector<TiffEntry> exif_;
};

/// Parses the TIFF structure of an EXIF block (the bytes after "Exif\0\0"; they
/// are copied). Nothing when the header or the first directory cannot be read;
/// an unreadable Exif directory gives no Exif fields. Any thread.
std::optional<ExifData> parse_exif(std::span<const std::uint8_t> tiff_bytes);

/// The TIFF bytes of an APP1 segment's payload when it is an EXIF block
/// (starts with "Exif\0\0"), else nothing. Any thread.
std::optional<std::span<const std::uint8_t>> exif_in_app1(std::span<const std::uint8_t> payload);

/// The TIFF bytes of the first APP1 "Exif" segment of a JPEG held in memory,
/// or nothing when the markers end (SOS, EOI, truncation) before one. Any thread.
std::optional<std::span<const std::uint8_t>> find_jpeg_exif(std::span<const std::uint8_t> jpeg);

/// The same for a JPEG read from an open stdio stream from its current
/// position; reads only the marker segments before the image data. Any thread.
std::optional<std::vector<std::uint8_t>> read_jpeg_exif_block(std::FILE* file);

/// The parsed EXIF block of the JPEG file at `path` (opened with an 8192-byte
/// buffer), or nothing when the file cannot be opened, has no EXIF block or it
/// cannot be parsed. Any thread.
std::optional<ExifData> read_jpeg_exif(const std::filesystem::path& path);

/// The largest value of one field that read_tiff_exif copies.
inline constexpr std::uint32_t kMaxTiffExifValue = 4096;

/// The same fields of a file laid out as a classic TIFF: TIFF itself and the
/// camera raw files built on it (DNG, CR2, NEF, ARW, PEF, ORF, RW2, ...),
/// whose headers may carry their own magic number in place of 42. Its first
/// directory and the Exif directory it points to are read, each value of at
/// most kMaxTiffExifValue bytes copied, larger ones left out, so the pixels
/// are never read. Nothing when the file cannot be opened or has no such
/// header and first directory. Any thread.
std::optional<ExifData> read_tiff_exif(const std::filesystem::path& path);

}  // namespace lumivane::formats

/*
 * Moves capture data from a source photo into a new EXIF block and splices that block into JPEG
 * bytes. On the reading side, parsed fields are filtered into a SourceExif, where anything
 * unusable is simply absent. On the writing side, export_exif_tiff turns that record into entries
 * for two directories, write_ifd lays each one out, and export_exif_app1 checks the size before
 * write_export_exif rebuilds the file around the result. The duration and stack texts are built
 * separately, and a caller passes the description in. No state is kept between calls.
 */
#include "formats/encode/exif.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>

namespace lumivane::formats {
namespace {

namespace tag {
constexpr std::uint16_t kImageDescription = 0x010E;
constexpr std::uint16_t kMake = 0x010F;
constexpr std::uint16_t kModel = 0x0110;
constexpr std::uint16_t kSoftware = 0x0131;
// Read only as a fallback for the capture time. The export writes the time under DateTimeOriginal
// whichever tag it came from.
constexpr std::uint16_t kDateTime = 0x0132;
constexpr std::uint16_t kArtist = 0x013B;
// Numerically close to the Exif tags, yet read from and written to the primary directory.
constexpr std::uint16_t kCopyright = 0x8298;
constexpr std::uint16_t kExposureTime = 0x829A;
constexpr std::uint16_t kFNumber = 0x829D;
constexpr std::uint16_t kExifPointer = 0x8769;
constexpr std::uint16_t kIsoSpeed = 0x8827;
constexpr std::uint16_t kDateTimeOriginal = 0x9003;
constexpr std::uint16_t kFocalLength = 0x920A;
constexpr std::uint16_t kLensMake = 0xA433;
constexpr std::uint16_t kLensModel = 0xA434;
}  // namespace tag

// ---------------------------------------------------------------- reading

std::optional<std::string> text_of(const ExifData& exif, std::uint16_t t, ExifIfd ifd) {
  // A missing field and a field without usable text both come back as nothing, so a caller that
  // must tell them apart has to ask find itself, as source_exif_from does for the date.
  const auto field = exif.find(t, ifd);
  if (!field) return std::nullopt;
  return read_exif_text(*field);
}

// Looks in the Exif directory only. A zero denominator passes through, so whoever divides must
// check for it first.
std::optional<Rational> rational_of(const ExifData& exif, std::uint16_t t) {
  const auto field = exif.find(t, ExifIfd::Exif);
  if (!field || !field->is(TiffType::Rational) || field->rationals.empty()) return std::nullopt;
  return field->rationals.front();
}

std::optional<std::uint16_t> iso_of(const ExifData& exif) {
  const auto field = exif.find(tag::kIsoSpeed, ExifIfd::Exif);
  if (!field || field->integers.empty()) return std::nullopt;
  const std::uint32_t v = field->integers.front();
  // The export stores ISO as a 16-bit Short, so a larger Long is capped instead of wrapping:
  // 102400 becomes 65535, where a plain cast would give 36864.
  if (field->is(TiffType::Long))
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535));
  if (field->is(TiffType::Short)) return static_cast<std::uint16_t>(v);
  return std::nullopt;
}

std::optional<double> exposure_of(const ExifData& exif) {
  const auto r = rational_of(exif, tag::kExposureTime);
  // 1/80 gives 0.0125. A zero numerator is let through as 0.0, which describe_stack then treats as
  // no exposure.
  if (!r || r->den == 0) return std::nullopt;
  return static_cast<double>(r->num) / static_cast<double>(r->den);
}

// ---------------------------------------------------------------- durations

// Fixed-point text with exact decimal rounding (halves to even).
std::string fixed(double v, int decimals) {
  // The largest double has 309 digits before the point, so with the 0 or 1 decimals asked for here
  // the text fits and the conversion cannot run out of room.
  std::array<char, 400> buf{};
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
  return std::string(buf.data(), res.ptr);
}

// ---------------------------------------------------------------- writing

// One entry of the block to write: its value bytes in little-endian order.
struct OutEntry {
  std::uint16_t tag = 0;
  TiffType type = TiffType::Ascii;
  // Counts elements of the type, not bytes: a Rational has count 1 and 8 value bytes, while text
  // counts each byte and its closing NUL.
  std::uint32_t count = 0;
  std::vector<std::uint8_t> value;
};

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes that must already exist. It fills in offsets that are known only once the
// bytes before their target have been laid out.
void patch32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The closing NUL is part of the value, so "abc" takes 4 bytes and stays inside its entry, while
// "abcd" takes 5 and moves behind the directory.
OutEntry ascii_entry(std::uint16_t t, std::string_view text) {
  OutEntry e{t, TiffType::Ascii, 0, {text.begin(), text.end()}};
  e.value.push_back(0);
  // The caller refuses blocks above 64 KiB, so the count always fits.
  e.count = static_cast<std::uint32_t>(e.value.size());
  return e;
}

OutEntry rational_entry(std::uint16_t t, Rational r) {
  OutEntry e{t, TiffType::Rational, 1, {}};
  put32(e.value, r.num);
  put32(e.value, r.den);
  return e;
}

// Two bytes that write_ifd pads with zeros on the right: ISO 400 is stored as 90 01 00 00 in hex.
OutEntry short_entry(std::uint16_t t, std::uint16_t v) {
  OutEntry e{t, TiffType::Short, 1, {}};
  put16(e.value, v);
  return e;
}

// Writes one directory at the end of `b`: the entries sorted by tag, a
// next-directory offset of 0, then the values that do not fit in an entry (at
// even offsets). Returns the position of each entry's value field.
std::vector<std::size_t> write_ifd(std::vector<std::uint8_t>& b, std::vector<OutEntry>& entries) {
  // TIFF wants ascending tags. The caller's vector itself is reordered, so the returned positions
  // match its new order, not the order of insertion.
  std::sort(entries.begin(), entries.end(),
            [](const OutEntry& a, const OutEntry& c) { return a.tag < c.tag; });
  std::vector<std::size_t> value_fields;
  put16(b, static_cast<std::uint16_t>(entries.size()));
  for (const OutEntry& e : entries) {
    put16(b, e.tag);
    put16(b, static_cast<std::uint16_t>(e.type));
    put32(b, e.count);
    // Taken before the value bytes are appended, so it points at the field that may be patched
    // below.
    value_fields.push_back(b.size());
    std::array<std::uint8_t, 4> inline_value{};
    // A longer value leaves four zeros here as a placeholder for its offset.
    if (e.value.size() <= 4) std::copy(e.value.begin(), e.value.end(), inline_value.begin());
    b.insert(b.end(), inline_value.begin(), inline_value.end());
  }
  put32(b, 0);
  // The fixed part takes 2 + 12n + 4 bytes: a directory at 8 with three entries ends at 50, where
  // the first moved value goes.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].value.size() <= 4) continue;
    if (b.size() % 2 != 0) b.push_back(0);
    // Offsets count from the start of `b`, so `b` must begin with the TIFF header. The size is
    // read after the padding and before the value is added.
    patch32(b, value_fields[i], static_cast<std::uint32_t>(b.size()));
    b.insert(b.end(), entries[i].value.begin(), entries[i].value.end());
  }
  return value_fields;
}

// The TIFF structure of the block: little-endian, first directory at 8, the
// Exif directory after the first directory's values.
std::vector<std::uint8_t> export_exif_tiff(std::string_view software,
                                           std::optional<std::string_view> description,
                                           const SourceExif& s) {
  std::vector<OutEntry> primary;
  std::vector<OutEntry> exif;
  // The order of these additions is free because write_ifd sorts. Software is always added, so the
  // primary directory is never empty.
  primary.push_back(ascii_entry(tag::kSoftware, software));
  if (description) primary.push_back(ascii_entry(tag::kImageDescription, *description));
  if (s.taken_at) exif.push_back(ascii_entry(tag::kDateTimeOriginal, *s.taken_at));
  if (s.make) primary.push_back(ascii_entry(tag::kMake, *s.make));
  if (s.model) primary.push_back(ascii_entry(tag::kModel, *s.model));
  if (s.lens_make) exif.push_back(ascii_entry(tag::kLensMake, *s.lens_make));
  if (s.lens_model) exif.push_back(ascii_entry(tag::kLensModel, *s.lens_model));
  if (s.focal_length) exif.push_back(rational_entry(tag::kFocalLength, *s.focal_length));
  if (s.f_number) exif.push_back(rational_entry(tag::kFNumber, *s.f_number));
  if (s.iso) exif.push_back(short_entry(tag::kIsoSpeed, *s.iso));
  if (s.artist) primary.push_back(ascii_entry(tag::kArtist, *s.artist));
  if (s.copyright) primary.push_back(ascii_entry(tag::kCopyright, *s.copyright));
  // Added only when there is an Exif directory to point to. The four zero bytes keep the value
  // inside the entry, where the real offset is patched in later.
  if (!exif.empty())
    primary.push_back(OutEntry{tag::kExifPointer, TiffType::Long, 1, {0, 0, 0, 0}});

  std::vector<std::uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto fields = write_ifd(b, primary);
  if (!exif.empty()) {
    if (b.size() % 2 != 0) b.push_back(0);
    // Searched for after write_ifd because the sort may have moved it; its index now matches
    // `fields`. It is always found, having been added under this same condition.
    const auto pointer = std::find_if(primary.begin(), primary.end(),
                                      [](const OutEntry& e) { return e.tag == tag::kExifPointer; });
    patch32(b, fields[static_cast<std::size_t>(pointer - primary.begin())],
            static_cast<std::uint32_t>(b.size()));
    write_ifd(b, exif);
  }
  return b;
}

constexpr std::array<std::uint8_t, 6> kExifHeader = {'E', 'x', 'i', 'f', 0, 0};
// An APP1 segment's length field counts itself, the EXIF header and the block.
constexpr std::size_t kMaxExifTiff = 65535 - 2 - kExifHeader.size();

// `len` is the stored length, which counts its own two bytes, so the body starts at pos + 4.
// Checking it first keeps the comparison inside the segment. Other data such as XMP also uses
// APP1, hence the look at the header bytes.
bool is_exif_app1(std::span<const std::uint8_t> jpeg, std::size_t pos, std::size_t len) {
  if (jpeg[pos + 1] != 0xE1 || len < 2 + kExifHeader.size()) return false;
  return std::equal(kExifHeader.begin(), kExifHeader.end(), jpeg.begin() + pos + 4);
}

bool is_jfif_app0(std::span<const std::uint8_t> jpeg, std::size_t pos, std::size_t len) {
  static constexpr std::array<std::uint8_t, 5> jfif = {'J', 'F', 'I', 'F', 0};
  if (jpeg[pos + 1] != 0xE0 || len < 2 + jfif.size()) return false;
  return std::equal(jfif.begin(), jfif.end(), jpeg.begin() + pos + 4);
}

// The marker segments before the image data, as (position, size) pairs; the
// walk stops at SOS, EOI or anything it cannot follow.
std::vector<std::pair<std::size_t, std::size_t>> header_segments(
    std::span<const std::uint8_t> jpeg) {
  std::vector<std::pair<std::size_t, std::size_t>> segments;
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    const std::uint8_t marker = jpeg[pos + 1];
    // A second 0xFF is a fill byte and 0x00 a stuffed one, so neither is followed by a length.
    if (marker == 0xDA || marker == 0xD9 || marker == 0xFF || marker == 0x00) break;
    const std::size_t len = std::size_t{jpeg[pos + 2]} << 8 | jpeg[pos + 3];
    // A length below 2 could not even count itself. Segments found before a bad one are still
    // returned.
    if (len < 2 || pos + 2 + len > jpeg.size()) break;
    // The stored size includes the two marker bytes: a length of 16 gives 18, and callers subtract
    // 2 to get the length back.
    segments.emplace_back(pos, 2 + len);
    pos += 2 + len;
  }
  return segments;
}

// The APP1 segment around its body.
std::vector<std::uint8_t> app1_segment(std::span<const std::uint8_t> body) {
  // The length must fit two bytes, so a body may hold at most 65533. It is written high byte
  // first, unlike the numbers inside the EXIF block.
  const std::size_t len = 2 + body.size();
  std::vector<std::uint8_t> seg(2 + len);
  seg[0] = 0xFF;
  seg[1] = 0xE1;
  seg[2] = static_cast<std::uint8_t>(len >> 8);
  seg[3] = static_cast<std::uint8_t>(len);
  std::copy(body.begin(), body.end(), seg.begin() + 4);
  return seg;
}

}  // namespace

std::optional<std::string> read_exif_text(const ExifField& field) {
  if (!field.is(TiffType::Ascii) || field.strings.empty()) return std::nullopt;
  const std::string decoded = utf8_lossy(field.strings.front());
  const std::string_view trimmed = trim_unicode_space(decoded);
  if (trimmed.empty()) return std::nullopt;
  // Copied because the view may point into `decoded`, which ends with this call.
  return std::string(trimmed);
}

SourceExif read_source_exif(const std::filesystem::path& path) {
  auto exif = read_jpeg_exif(path);
  // The TIFF reader is tried only when the JPEG reader gives nothing. If both fail, the result is
  // a record with every field absent, not an error.
  if (!exif) exif = read_tiff_exif(path);
  if (!exif) return {};
  return source_exif_from(*exif);
}

SourceExif source_exif_from(const ExifData& exif) {
  SourceExif s;
  s.exposure_s = exposure_of(exif);
  // DateTime only stands in when there is no DateTimeOriginal at all.
  if (exif.find(tag::kDateTimeOriginal, ExifIfd::Exif)) {
    // A DateTimeOriginal that is present but blank leaves the time absent, even if DateTime holds
    // one.
    s.taken_at = text_of(exif, tag::kDateTimeOriginal, ExifIfd::Exif);
  } else {
    s.taken_at = text_of(exif, tag::kDateTime, ExifIfd::Primary);
  }
  s.make = text_of(exif, tag::kMake, ExifIfd::Primary);
  s.model = text_of(exif, tag::kModel, ExifIfd::Primary);
  s.lens_make = text_of(exif, tag::kLensMake, ExifIfd::Exif);
  s.lens_model = text_of(exif, tag::kLensModel, ExifIfd::Exif);
  s.artist = text_of(exif, tag::kArtist, ExifIfd::Primary);
  s.copyright = text_of(exif, tag::kCopyright, ExifIfd::Primary);
  s.focal_length = rational_of(exif, tag::kFocalLength);
  s.f_number = rational_of(exif, tag::kFNumber);
  s.iso = iso_of(exif);
  return s;
}

std::string_view stack_mode_name(core::StackMode mode) noexcept {
  switch (mode) {
    case core::StackMode::Lighten: return "lighten";
    case core::StackMode::Comet: return "comet";
    case core::StackMode::Average: return "average";
  }
  // Reached only by a value outside the named modes.
  return "lighten";
}

std::string format_duration(double x) {
  // 0.0125 gives "1/80 s". The lower limit of 1 matters only for negative input, since a positive
  // x here has a reciprocal of about 10 or more.
  if (x < 0.1) return "1/" + fixed(std::max(std::round(1.0 / x), 1.0), 0) + " s";
  if (x < 1.0) return fixed(x, 1) + " s";
  // Limits are tested before rounding: 89.6 prints as "90 s", while 90 is already 1.5 minutes and
  // prints as "2 min".
  if (x < 90.0) return fixed(x, 0) + " s";
  const double m = x / 60.0;
  if (m < 90.0) return fixed(m, 0) + " min";
  // The minutes are rounded on their own: 2 h 59.6 min prints as 2 h 60 min.
  const double h = std::floor(m / 60.0);
  // 5400 s is 90 minutes, so h is 1 and 30 minutes remain: "1 h 30 min".
  return fixed(h, 0) + " h " + fixed(m - 60.0 * h, 0) + " min";
}

std::string describe_stack(std::uint64_t frames_stacked, std::optional<double> exposure_s,
                           std::string_view mode_name) {
  const std::string frames = std::to_string(frames_stacked);
  if (exposure_s && *exposure_s > 0.0) {
    const std::string per = format_duration(*exposure_s);
    // Computed from the unrounded exposure, so the printed factors may not multiply out: 90 frames
    // of 1/3 s read "0.3 s" each and "30 s" in total.
    const std::string total = format_duration(static_cast<double>(frames_stacked) * *exposure_s);
    return "Lumivane: " + frames + " frames x " + per + " = " + total + " total, " +
           std::string(mode_name);
  }
  return "Lumivane: " + frames + " frames, " + std::string(mode_name);
}

Result<std::vector<std::uint8_t>, FormatsError> export_exif_app1(
    std::string_view software, std::optional<std::string_view> description,
    const SourceExif& source) {
  const std::vector<std::uint8_t> tiff = export_exif_tiff(software, description, source);
  // The limit is 65535 - 2 - 6 = 65527 bytes. The block is built in full first because its size
  // depends on padding and on which values move out of their entries.
  if (tiff.size() > kMaxExifTiff) {
    return err(FormatsError::exif("exif block of " + std::to_string(tiff.size()) +
                                  " bytes does not fit a jpeg segment"));
  }
  std::vector<std::uint8_t> body(kExifHeader.begin(), kExifHeader.end());
  body.insert(body.end(), tiff.begin(), tiff.end());
  return body;
}

Result<void, FormatsError> write_export_exif(std::vector<std::uint8_t>& jpeg,
                                             std::string_view software,
                                             std::optional<std::string_view> description,
                                             const SourceExif& source) {
  if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
    return err(FormatsError::exif("not a jpeg file: no start-of-image marker"));
  }
  auto body = export_exif_app1(software, description, source);
  if (!body) return err(std::move(body).error());
  const auto segments = header_segments(jpeg);
  // JFIF wants its segment right after SOI; the EXIF block goes behind it.
  std::size_t insert_at = 2;
  // Only a JFIF segment in first place counts. With the usual 18 bytes it moves the insertion
  // point from 2 to 20.
  if (!segments.empty() && is_jfif_app0(jpeg, segments[0].first, segments[0].second - 2)) {
    insert_at = segments[0].first + segments[0].second;
  }
  std::vector<std::uint8_t> out;
  // Four more bytes for the marker and length. Dropping old EXIF segments only shrinks the result,
  // so this is enough.
  out.reserve(jpeg.size() + body->size() + 4);
  out.insert(out.end(), jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(insert_at));
  const auto seg = app1_segment(*body);
  out.insert(out.end(), seg.begin(), seg.end());
  std::size_t pos = insert_at;
  // `pos` is the first source byte not yet copied. Each old EXIF segment ends a run: the bytes
  // before it are copied, then `pos` jumps past it. One at 20 with size 200 copies nothing if
  // `pos` is 20, and moves it to 220.
  for (const auto& [at, size] : segments) {
    if (at < insert_at || !is_exif_app1(jpeg, at, size - 2)) continue;
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(pos),
               jpeg.begin() + static_cast<std::ptrdiff_t>(at));
    pos = at + size;
  }
  // Copies the rest unchanged, including the image data and whatever the segment walk did not
  // reach.
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(pos), jpeg.end());
  // Replaced last, because every position in `segments` refers to the old bytes.
  jpeg = std::move(out);
  return Ok{};
}

}  // namespace lumivane::formats

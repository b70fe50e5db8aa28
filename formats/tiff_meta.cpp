/*
 * Reads capture metadata out of classic TIFF directories and finds the Exif block, itself a small
 * TIFF, inside JPEG files. File access goes through TiffSource::read_at, so the same header,
 * directory and value code works on memory and on stdio files. The header yields the byte order
 * and first directory, read_tiff_ifd yields entries with undecoded values, and the order must
 * accompany these entries until a value is decoded. read_tiff_meta decodes a few fields straight
 * into a flat record, while parse_exif and read_tiff_exif build an ExifData that owns its bytes
 * and decodes on lookup. Unreadable input gives an empty result or leaves out the field concerned.
 */
#include "formats/tiff_meta.hpp"

#include <sys/types.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "formats/byte_reader.hpp"
#include "formats/stdio_file.hpp"

namespace lumivane::formats {
namespace {

// Orientation, date and the Exif pointer are looked for in the first directory; the four tags
// after them only in the Exif directory.
constexpr std::uint16_t kTagOrientation = 274;
constexpr std::uint16_t kTagDateTime = 306;
constexpr std::uint16_t kTagExifIfd = 34665;
constexpr std::uint16_t kTagExposureTime = 33434;
constexpr std::uint16_t kTagFNumber = 33437;
constexpr std::uint16_t kTagIso = 34855;
constexpr std::uint16_t kTagDateTimeOriginal = 36867;

// Tag (2), type (2), count (4) and the value field (4), which holds either the value itself or its
// offset.
constexpr std::size_t kEntrySize = 12;
constexpr std::size_t kHeaderSize = 8;

// first_ifd is stored as found; read_tiff_ifd later refuses an offset that lies inside the header
// or outside the file.
struct TiffHeader {
  ByteOrder order;
  std::uint32_t first_ifd;
};

// A classic TIFF header: "II" + the magic number little-endian or "MM" + it
// big-endian, then the first directory's offset.
std::optional<TiffHeader> read_header_of(TiffSource& file, std::span<const std::uint16_t> magic) {
  std::array<std::uint8_t, kHeaderSize> head{};
  if (!file.read_at(0, head)) return std::nullopt;
  // Comparing the two bytes with each other first lets the tests below look at one of them only.
  if (head[0] != head[1]) return std::nullopt;
  ByteOrder order;
  if (head[0] == 'I') {
    order = ByteOrder::Little;
  } else if (head[0] == 'M') {
    order = ByteOrder::Big;
  } else {
    return std::nullopt;
  }
  ByteReader r(head, order);
  // The order mark is passed over; the magic number is then read in the order just found, so a
  // number written in the wrong order does not match.
  r.seek(2);
  const auto number = r.u16();
  if (!number || std::find(magic.begin(), magic.end(), *number) == magic.end()) return std::nullopt;
  const auto first = r.u32();
  if (!first) return std::nullopt;
  return TiffHeader{order, *first};
}

// TIFF's own magic number; BigTIFF (43) and everything else is refused.
constexpr std::array<std::uint16_t, 1> kTiffMagic = {42};
// The camera raw files laid out as classic TIFF: most use 42, Olympus ORF
// "IIRO", "IIRS" and "MMOR", Panasonic RW2 "IIU\0".
constexpr std::array<std::uint16_t, 4> kRawTiffMagic = {42, 0x4F52, 0x5352, 0x55};

// The strict form, for plain TIFF metadata and Exif blocks. read_tiff_exif passes the longer raw
// list to read_header_of instead.
std::optional<TiffHeader> read_header(TiffSource& file) { return read_header_of(file, kTiffMagic); }

// The length of `bytes` picks the width, so it must be 1, 2 or at least 4. read_unsigned ensures
// this by admitting only types of those sizes.
std::uint32_t number_of(std::span<const std::uint8_t> bytes, ByteOrder order) {
  const ByteReader r(bytes, order);
  switch (bytes.size()) {
    case 1: return bytes[0];
    case 2: return r.decode16(bytes);
    default: return r.decode32(bytes);
  }
}

// BYTE, SHORT, LONG or IFD: the entry's first element as a number.
std::optional<std::uint32_t> read_unsigned(TiffSource& file, ByteOrder order,
                                           const TiffEntry& entry) {
  const auto t = static_cast<TiffType>(entry.type);
  // The type has to be checked, not just the size: a FLOAT also has 4 bytes, and the first half of
  // a RATIONAL 6/1 would read as the number 6.
  if (t != TiffType::Byte && t != TiffType::Short && t != TiffType::Long && t != TiffType::Ifd) {
    return std::nullopt;
  }
  const auto bytes = read_tiff_value(file, order, entry);
  if (!bytes) return std::nullopt;
  return number_of(*bytes, order);
}

// The code points of Unicode's White_Space property, which include the no-break spaces U+00A0 and
// U+202F. A date padded with U+3000 is trimmed as well.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or of its
// longest valid beginning (the part replaced by one U+FFFD) with `complete`
// false. Follows the Unicode table of well-formed byte sequences.
std::size_t utf8_sequence(std::string_view s, bool& complete, char32_t& cp) {
  // `s` must not be empty. `cp` is meaningful only when `complete` comes back true.
  const auto b0 = static_cast<unsigned char>(s[0]);
  complete = true;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  // These bounds apply to the second byte only, the one place where a lead byte can narrow the
  // usual range 80 to BF.
  unsigned char lo = 0x80, hi = 0xbf;
  // C0 and C1 are missing on purpose: they could only begin overlong forms of ASCII.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F would
    // be a surrogate.
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    // F0 needs at least 90 to avoid an overlong form; F4 may go up to 8F, which ends the range at
    // U+10FFFF.
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    complete = false;
    return 1;
  }
  // The shift leaves the payload bits of the lead byte: 1F, 0F or 07 for lengths 2, 3 and 4. For
  // E3 80 80 the start is 3, then two steps of six bits give 0xC0 and 0x3000.
  cp = b0 & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= s.size()) {
      complete = false;
      return k;
    }
    const auto b = static_cast<unsigned char>(s[k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xbf;
    // The offending byte is not counted, so it is examined again as the start of the next
    // sequence: E2 followed by 'A' loses E2 but keeps the 'A'.
    if (b < min || b > max) {
      complete = false;
      return k;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  return len;
}

// Elements of a value as the EXIF lookups see them.
void decode_elements(ExifField& field, std::span<const std::uint8_t> bytes, ByteOrder order) {
  // `bytes` must hold count × element size bytes, which find has established; the loops below
  // index by count without checking again.
  const ByteReader r(bytes, order);
  const std::size_t n = field.count;
  switch (static_cast<TiffType>(field.type)) {
    case TiffType::Byte: field.integers.assign(bytes.begin(), bytes.end()); break;
    case TiffType::Short:
      field.integers.reserve(n);
      for (std::size_t i = 0; i < n; ++i)
        field.integers.push_back(r.decode16(bytes.subspan(i * 2)));
      break;
    case TiffType::Long:
      field.integers.reserve(n);
      for (std::size_t i = 0; i < n; ++i)
        field.integers.push_back(r.decode32(bytes.subspan(i * 4)));
      break;
    case TiffType::Rational:
      // Numerator and denominator are kept as a pair, so a zero denominator reaches the caller
      // undivided.
      field.rationals.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        field.rationals.push_back(
            {r.decode32(bytes.subspan(i * 8)), r.decode32(bytes.subspan(i * 8 + 4))});
      }
      break;
    case TiffType::Ascii: {
      // Several strings may share one field; a final NUL ends the last one.
      std::size_t start = 0;
      // The loop runs one step past the last byte so that a string without a final NUL is closed
      // too. For "ab\0cd\0" it collects "ab", "cd" and an empty part.
      for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || bytes[i] == 0) {
          const auto part = bytes.subspan(start, i - start);
          field.strings.emplace_back(part.begin(), part.end());
          start = i + 1;
        }
      }
      // Drops the one empty part left by a final NUL; empty strings in the middle stay.
      if (!field.strings.empty() && field.strings.back().empty()) field.strings.pop_back();
      break;
    }
    // Other types, signed and floating-point ones among them, give a field with type and count but
    // no elements.
    default: break;
  }
}

// What a JPEG marker scan reads from: a span or a stdio stream.
class SpanInput {
 public:
  // Big-endian because JPEG writes its segment lengths that way. The segments returned are views
  // into the caller's bytes.
  explicit SpanInput(std::span<const std::uint8_t> bytes) : r_(bytes, ByteOrder::Big) {}
  std::optional<std::uint8_t> u8() { return r_.u8(); }
  std::optional<std::uint16_t> u16() { return r_.u16(); }
  bool skip(std::size_t n) { return r_.take(n, 1).has_value(); }
  std::optional<std::span<const std::uint8_t>> segment(std::size_t n) { return r_.take(n, 1); }

 private:
  ByteReader r_;
};

// The same reading interface over a stream that it does not own. A span from segment points into
// buffer_, so it lasts only until the next segment call or the end of this object.
class FileInput {
 public:
  explicit FileInput(std::FILE* file) : file_(file) {}
  std::optional<std::uint8_t> u8() {
    const int c = std::fgetc(file_);
    if (c == EOF) return std::nullopt;
    return static_cast<std::uint8_t>(c);
  }
  std::optional<std::uint16_t> u16() {
    // Two separate statements fix the order of the reads; inside one expression the compiler could
    // fetch the low byte first.
    const auto hi = u8();
    const auto lo = u8();
    if (!hi || !lo) return std::nullopt;
    return static_cast<std::uint16_t>(*hi << 8 | *lo);
  }
  bool skip(std::size_t n) {
    // Reading (not seeking) notices a file that ends inside the segment.
    std::array<std::uint8_t, 512> sink{};
    while (n > 0) {
      const std::size_t chunk = std::min(n, sink.size());
      if (std::fread(sink.data(), 1, chunk, file_) != chunk) return false;
      n -= chunk;
    }
    return true;
  }
  std::optional<std::span<const std::uint8_t>> segment(std::size_t n) {
    buffer_.resize(n);  // a segment is at most 65533 bytes
    if (std::fread(buffer_.data(), 1, n, file_) != n) return std::nullopt;
    return std::span<const std::uint8_t>(buffer_);
  }

 private:
  std::FILE* file_;
  std::vector<std::uint8_t> buffer_;
};

// The two zero bytes belong to the identifier; the TIFF header starts directly after them.
constexpr std::array<std::uint8_t, 6> kExifId = {'E', 'x', 'i', 'f', 0, 0};

}  // namespace

std::optional<std::span<const std::uint8_t>> exif_in_app1(std::span<const std::uint8_t> payload) {
  // The size test must come first, as std::equal reads six bytes from the payload. The result is a
  // view into the payload and is empty when nothing follows the identifier, which parse_exif then
  // refuses.
  if (payload.size() < kExifId.size() ||
      !std::equal(kExifId.begin(), kExifId.end(), payload.begin())) {
    return std::nullopt;
  }
  return payload.subspan(kExifId.size());
}

namespace {

// Walks the marker segments up to the image data and returns the TIFF bytes
// of the first APP1 segment that starts with "Exif\0\0".
template <class Input>
std::optional<std::span<const std::uint8_t>> scan_for_exif(Input& in) {
  // An exhausted input gives nullopt, which is unequal to both values, so an empty or one-byte
  // file ends here too.
  if (in.u8() != 0xff || in.u8() != 0xd8) return std::nullopt;
  for (;;) {
    // Bytes between segments should not exist; skip them up to a marker prefix.
    std::optional<std::uint8_t> code;
    do {
      code = in.u8();
      if (!code) return std::nullopt;
    } while (*code != 0xff);
    // A marker may be preceded by several FF fill bytes: in FF FF FF E1 the loop stops at E1.
    do {
      code = in.u8();
      if (!code) return std::nullopt;
    } while (*code == 0xff);
    const std::uint8_t m = *code;
    // These codes carry no length field. Taking the next two bytes as a length would throw the
    // walk out of step with the segments.
    if (m == 0x00 || m == 0x01 || (m >= 0xd0 && m <= 0xd7)) continue;  // standalone
    if (m == 0xd8 || m == 0xd9) return std::nullopt;                   // SOI, EOI
    const auto length = in.u16();
    // The length includes its own two bytes. A value of 0 or 1 would make the unsigned subtraction
    // below wrap to a huge size.
    if (!length || *length < 2) return std::nullopt;
    const std::size_t len = *length - 2u;
    if (m == 0xe1 && len >= kExifId.size()) {
      const auto seg = in.segment(len);
      if (!seg) return std::nullopt;
      // An APP1 with other content has already been consumed by segment, so the walk simply
      // continues at the next marker.
      if (const auto block = exif_in_app1(*seg)) return block;
    } else if (!in.skip(len)) {
      return std::nullopt;
    }
    if (m == 0xda) return std::nullopt;  // SOS: the image data follows
  }
}

}  // namespace

// Zero marks a type without a known size. read_tiff_value refuses such an entry, while
// ExifData::find returns its field without elements.
std::uint32_t tiff_type_size(std::uint16_t type) noexcept {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1;
    case 3:
    case 8: return 2;
    case 4:
    case 9:
    case 11:
    case 13: return 4;
    case 5:
    case 10:
    case 12: return 8;
    default: return 0;
  }
}

bool MemoryTiffSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  // The byte order has no effect here, since only raw bytes are taken. On failure `out` is left
  // untouched.
  ByteReader r(bytes_, ByteOrder::Little);
  if (!r.seek(offset)) return false;
  const auto bytes = r.take(out.size(), 1);
  if (!bytes) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

bool FileTiffSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  // Without this test an offset beyond off_t's range could turn negative in the cast below.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
  if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  // Seeking past the end of a file may succeed, so the short read is what reveals a bad offset.
  // Part of `out` may then be overwritten, and callers must discard it on false.
  return std::fread(out.data(), 1, out.size(), file_) == out.size();
}

std::vector<TiffEntry> parse_ifd_entries(std::span<const std::uint8_t> bytes, ByteOrder order) {
  ByteReader r(bytes, order);
  std::vector<TiffEntry> entries;
  entries.reserve(bytes.size() / kEntrySize);
  // Every pass takes 2 + 2 + 4 + 4 = 12 bytes, which is why the results inside can be dereferenced
  // unchecked. A shorter remainder is ignored.
  while (r.remaining() >= kEntrySize) {
    TiffEntry e;
    e.tag = *r.u16();
    e.type = *r.u16();
    e.count = *r.u32();
    const auto value = *r.take(4, 1);
    std::copy(value.begin(), value.end(), e.value.begin());
    entries.push_back(e);
  }
  return entries;
}

std::optional<std::vector<TiffEntry>> read_tiff_ifd(TiffSource& file, ByteOrder order,
                                                    std::uint32_t offset) {
  if (offset < kHeaderSize) return std::nullopt;
  std::array<std::uint8_t, 2> count_bytes{};
  if (!file.read_at(offset, count_bytes)) return std::nullopt;
  // The cap bounds the allocation and the work: a count of 5000 becomes 1024 entries, or 12288
  // bytes. The read that follows is all or nothing, so a directory cut short yields no entries at
  // all.
  const std::uint32_t n =
      std::min<std::uint32_t>(ByteReader(count_bytes, order).decode16(count_bytes), kMaxIfdEntries);
  std::vector<std::uint8_t> bytes(n * kEntrySize);
  // Widening before adding 2 keeps an offset near 2^32 from wrapping back to the start of the
  // file.
  if (!file.read_at(std::uint64_t{offset} + 2, bytes)) return std::nullopt;
  return parse_ifd_entries(bytes, order);
}

std::optional<std::vector<std::uint8_t>> read_tiff_value(TiffSource& file, ByteOrder order,
                                                         const TiffEntry& entry) {
  const std::uint32_t size = tiff_type_size(entry.type);
  if (size == 0 || entry.count == 0) return std::nullopt;
  // The size of the whole value decides where it lives, not that of the first element: three
  // SHORTs take 6 bytes and lie at an offset, although one would fit. The product is formed in 64
  // bits so that a large count cannot wrap to a small size.
  if (std::uint64_t{entry.count} * size <= 4) {
    return std::vector<std::uint8_t>(entry.value.begin(), entry.value.begin() + size);
  }
  const std::uint32_t offset = ByteReader(entry.value, order).decode32(entry.value);
  std::vector<std::uint8_t> out(size);
  if (!file.read_at(offset, out)) return std::nullopt;
  return out;
}

std::optional<std::string> read_tiff_ascii(TiffSource& file, ByteOrder order,
                                           const TiffEntry& entry) {
  if (entry.type != static_cast<std::uint16_t>(TiffType::Ascii) || entry.count == 0) {
    return std::nullopt;
  }
  // Declared out here because `bytes` may point into it until the text has been built.
  std::array<std::uint8_t, kMaxTiffAscii> buffer{};
  std::span<const std::uint8_t> bytes;
  if (entry.count <= 4) {
    bytes = std::span<const std::uint8_t>(entry.value).first(entry.count);
  } else {
    const std::uint32_t offset = ByteReader(entry.value, order).decode32(entry.value);
    // No more than the cap is read, so a huge count costs nothing extra. Within the cap the count
    // must be fully readable, otherwise the text is absent.
    const auto part = std::span<std::uint8_t>(buffer).first(std::min(entry.count, kMaxTiffAscii));
    if (!file.read_at(offset, part)) return std::nullopt;
    bytes = part;
  }
  const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  const std::string raw(bytes.begin(), nul);
  // Repair follows the cut, so a character split by the cap turns into one U+FFFD. `trimmed` is a
  // view into `text`, hence the copy on return.
  const std::string text = utf8_lossy(raw);
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<float> read_tiff_rational(TiffSource& file, ByteOrder order, const TiffEntry& entry) {
  // Also guarantees the 8 bytes that the two reads below rely on.
  if (entry.type != static_cast<std::uint16_t>(TiffType::Rational)) return std::nullopt;
  const auto bytes = read_tiff_value(file, order, entry);
  if (!bytes) return std::nullopt;
  const ByteReader r(*bytes, order);
  const std::uint32_t num = r.decode32(*bytes);
  const std::uint32_t den = r.decode32(std::span<const std::uint8_t>(*bytes).subspan(4));
  if (den == 0) return std::nullopt;
  // Converted before dividing, as integer division would turn 1/250 into 0.
  return static_cast<float>(num) / static_cast<float>(den);
}

// Each early return hands back what has been gathered so far, so the caller gets defaults rather
// than an error.
TiffMeta read_tiff_meta(TiffSource& file) {
  TiffMeta meta;
  const auto header = read_header(file);
  if (!header) return meta;
  const ByteOrder order = header->order;
  const auto first = read_tiff_ifd(file, order, header->first_ifd);
  if (!first) return meta;

  std::optional<std::uint32_t> exif_offset;
  for (const TiffEntry& e : *first) {
    switch (e.tag) {
      case kTagOrientation:
        // An unreadable orientation entry leaves an earlier one in force. The other fields are
        // assigned unconditionally, so there a bad later entry clears the value.
        if (const auto v = read_unsigned(file, order, e))
          meta.orientation = orientation_from_exif(*v);
        break;
      case kTagDateTime: meta.date_time = read_tiff_ascii(file, order, e); break;
      // Only remembered here: the Exif directory is read after the loop, once a later pointer
      // entry has had its chance to replace this one.
      case kTagExifIfd: exif_offset = read_unsigned(file, order, e); break;
      default: break;
    }
  }
  if (!exif_offset) return meta;
  // The Exif directory is the only one followed: the walk never goes deeper
  // than these two directories, whatever the file links.
  const auto exif = read_tiff_ifd(file, order, *exif_offset);
  if (!exif) return meta;
  for (const TiffEntry& e : *exif) {
    switch (e.tag) {
      case kTagExposureTime: meta.exposure_time = read_tiff_rational(file, order, e); break;
      case kTagFNumber: meta.f_number = read_tiff_rational(file, order, e); break;
      case kTagIso: meta.iso = read_unsigned(file, order, e); break;
      case kTagDateTimeOriginal: meta.date_time_original = read_tiff_ascii(file, order, e); break;
      default: break;
    }
  }
  return meta;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: an invalid byte becomes three, so the result can be longer than the
  // input.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    bool complete = false;
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(bytes, complete, cp);
    if (complete) {
      out.append(bytes.substr(0, len));
    } else {
      out.append("\xef\xbf\xbd");
    }
    // utf8_sequence returns at least 1 even for invalid bytes, which is what makes the loop end.
    bytes.remove_prefix(len);
  }
  return out;
}

// Returns a view into `text`, which therefore has to outlive the result. Malformed bytes stop the
// trim at either end.
std::string_view trim_unicode_space(std::string_view text) {
  for (;;) {
    if (text.empty()) return text;
    bool complete = false;
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(text, complete, cp);
    if (!complete || !is_unicode_space(cp)) break;
    text.remove_prefix(len);
  }
  for (;;) {
    if (text.empty()) return text;
    // Step back to the first byte of the last sequence.
    std::size_t start = text.size() - 1;
    // Goes back over at most three continuation bytes, the most a sequence can have. For a
    // trailing E3 80 80 it stops at E3.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    bool complete = false;
    char32_t cp = 0;
    const std::string_view last = text.substr(start);
    const std::size_t len = utf8_sequence(last, complete, cp);
    // The length test catches stray continuation bytes: for a space followed by a lone 80 the step
    // back reaches the space, whose length of 1 is not the 2 bytes at hand, so nothing is removed.
    if (!complete || len != last.size() || !is_unicode_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

// Offsets inside both entry lists must refer to `bytes` and be stored in `order`, because find
// decodes them against these members.
ExifData::ExifData(std::vector<std::uint8_t> bytes, ByteOrder order, std::vector<TiffEntry> primary,
                   std::vector<TiffEntry> exif)
    : bytes_(std::move(bytes)),
      order_(order),
      primary_(std::move(primary)),
      exif_(std::move(exif)) {}

std::optional<ExifField> ExifData::find(std::uint16_t tag, ExifIfd ifd) const {
  const std::vector<TiffEntry>& entries = ifd == ExifIfd::Primary ? primary_ : exif_;
  // Searching from the back makes the last of several entries with one tag count.
  const auto it = std::find_if(entries.rbegin(), entries.rend(),
                               [tag](const TiffEntry& e) { return e.tag == tag; });
  if (it == entries.rend()) return std::nullopt;
  const TiffEntry& e = *it;
  ExifField field{e.tag, ifd, e.type, e.count, {}, {}, {}};
  const std::uint32_t size = tiff_type_size(e.type);
  if (size == 0) return field;  // unknown type: no elements
  ByteReader value_field(e.value, order_);
  std::optional<std::span<const std::uint8_t>> bytes;
  if (std::uint64_t{e.count} * size <= 4) {
    bytes = value_field.take(e.count, size);
  } else {
    ByteReader r(bytes_, order_);
    if (!r.seek(value_field.decode32(e.value))) return std::nullopt;
    // Unlike read_tiff_value, this takes all elements, so a value that runs past the end makes the
    // whole field absent instead of shortening it.
    bytes = r.take(e.count, size);
  }
  if (!bytes) return std::nullopt;
  decode_elements(field, *bytes, order_);
  return field;
}

std::optional<ExifData> parse_exif(std::span<const std::uint8_t> tiff_bytes) {
  MemoryTiffSource source(tiff_bytes);
  const auto header = read_header(source);
  if (!header) return std::nullopt;
  auto primary = read_tiff_ifd(source, header->order, header->first_ifd);
  if (!primary) return std::nullopt;
  std::vector<TiffEntry> exif;
  const auto pointer = std::find_if(primary->rbegin(), primary->rend(),
                                    [](const TiffEntry& e) { return e.tag == kTagExifIfd; });
  if (pointer != primary->rend()) {
    // A missing or unreadable Exif directory leaves `exif` empty and is no failure: the primary
    // fields are still returned.
    if (const auto offset = read_unsigned(source, header->order, *pointer)) {
      if (auto entries = read_tiff_ifd(source, header->order, *offset)) exif = std::move(*entries);
    }
  }
  // The bytes are copied, so the result stays usable after the caller's buffer has gone.
  return ExifData(std::vector<std::uint8_t>(tiff_bytes.begin(), tiff_bytes.end()), header->order,
                  std::move(*primary), std::move(exif));
}

// The block is a view into `jpeg`, not a copy.
std::optional<std::span<const std::uint8_t>> find_jpeg_exif(std::span<const std::uint8_t> jpeg) {
  SpanInput in(jpeg);
  return scan_for_exif(in);
}

// Scanning starts at the stream's current position, which must be the start of the JPEG.
std::optional<std::vector<std::uint8_t>> read_jpeg_exif_block(std::FILE* file) {
  FileInput in(file);
  const auto block = scan_for_exif(in);
  if (!block) return std::nullopt;
  // The copy is required: `block` points into the buffer of `in`, which is destroyed on return.
  return std::vector<std::uint8_t>(block->begin(), block->end());
}

std::optional<ExifData> read_jpeg_exif(const std::filesystem::path& path) {
  const FilePtr file = open_for_reading(path);
  if (!file) return std::nullopt;
  const auto block = read_jpeg_exif_block(file.get());
  if (!block) return std::nullopt;
  return parse_exif(*block);
}

namespace {

// Writes an offset in the file's own order, because find will decode it that way: 16 becomes 10 00
// 00 00 little-endian and 00 00 00 10 big-endian.
void put_u32(std::array<std::uint8_t, 4>& out, std::uint32_t v, ByteOrder order) {
  for (int i = 0; i < 4; ++i) {
    const int shift = order == ByteOrder::Little ? 8 * i : 8 * (3 - i);
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> shift);
  }
}

// The entries with their values moved from the file into `bytes`: a value
// that fits the entry stays in it, one of up to kMaxTiffExifValue bytes is
// appended (at an even offset) and the entry points there, larger or
// unreadable ones are left out.
std::vector<TiffEntry> copy_values(TiffSource& file, ByteOrder order,
                                   const std::vector<TiffEntry>& entries,
                                   std::vector<std::uint8_t>& bytes) {
  std::vector<TiffEntry> kept;
  // Taken by value, since the offset is rewritten below and the caller's list must keep the
  // original.
  for (TiffEntry e : entries) {
    const std::uint64_t size = std::uint64_t{tiff_type_size(e.type)} * e.count;
    // An unknown type has size 0 and is kept here too; its field can then still report type and
    // count.
    if (size <= 4) {
      kept.push_back(e);
      continue;
    }
    // Tested before the buffer is allocated, so a huge count in the file cannot demand the memory.
    if (size > kMaxTiffExifValue) continue;
    std::vector<std::uint8_t> value(size);
    if (!file.read_at(ByteReader(e.value, order).decode32(e.value), value)) continue;
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    // Has to precede the insert, as the current size is where the value will begin. After a 7-byte
    // value at offset 8 the size is 15, a padding byte makes it 16, and the next value starts
    // there.
    put_u32(e.value, static_cast<std::uint32_t>(bytes.size()), order);
    bytes.insert(bytes.end(), value.begin(), value.end());
    kept.push_back(e);
  }
  return kept;
}

}  // namespace

std::optional<ExifData> read_tiff_exif(const std::filesystem::path& path) {
  const FilePtr file = open_for_reading(path);
  if (!file) return std::nullopt;
  FileTiffSource source(file.get());
  // Accepts the raw formats' magic numbers as well; from here on their directories are read like
  // those of any TIFF.
  const auto header = read_header_of(source, kRawTiffMagic);
  if (!header) return std::nullopt;
  const ByteOrder order = header->order;
  const auto primary = read_tiff_ifd(source, order, header->first_ifd);
  if (!primary) return std::nullopt;
  std::vector<TiffEntry> exif;
  const auto pointer = std::find_if(primary->rbegin(), primary->rend(),
                                    [](const TiffEntry& e) { return e.tag == kTagExifIfd; });
  if (pointer != primary->rend()) {
    if (const auto offset = read_unsigned(source, order, *pointer)) {
      if (auto entries = read_tiff_ifd(source, order, *offset)) exif = std::move(*entries);
    }
  }
  // The values start after a header's worth of bytes, as in a block.
  std::vector<std::uint8_t> bytes(kHeaderSize, 0);
  // Both calls append to the same buffer, so it may be moved only after the second. The Exif
  // pointer entry itself keeps its offset in the file, which means nothing within `bytes`; the
  // directory behind it has already been read.
  auto kept_primary = copy_values(source, order, *primary, bytes);
  auto kept_exif = copy_values(source, order, exif, bytes);
  return ExifData(std::move(bytes), order, std::move(kept_primary), std::move(kept_exif));
}

}  // namespace lumivane::formats

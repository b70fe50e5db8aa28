// The TIFF metadata reader over hand-built TIFF structures, and the EXIF
// lookups of JPEG files.
#include "formats/tiff_meta.hpp"

#include <gtest/gtest.h>

#include "formats/tests/read_fixtures.hpp"

namespace lumivane::formats {
namespace tiff_meta_tests {

using testing::ascii;
using testing::build_tiff;
using testing::byte_value;
using testing::Bytes;
using testing::long_value;
using testing::rational;
using testing::RawEntry;
using testing::short_value;

// Runs the whole read_tiff_meta path over bytes in memory. The source only has to live for the
// call, since the record comes back by value.
TiffMeta meta_of(const Bytes& bytes) {
  MemoryTiffSource source(bytes);
  return read_tiff_meta(source);
}

constexpr std::uint16_t kOrientationTag = 274;
constexpr std::uint16_t kDateTimeTag = 306;

// A big-endian SHORT sits in the first two of the four value bytes. Decoded with its own width, 00
// 06 is 6; decoded as a 32-bit number the same field would be 0x00060000 and the rotation would be
// lost.
TEST(TiffMetaHeader, BigEndianShortOrientationBytes0006GivesCode5) {
  const Bytes tiff = build_tiff(ByteOrder::Big, {short_value(kOrientationTag, 6)});
  // The value field holds 00 06 left-aligned.
  const auto entries = [&] {
    MemoryTiffSource s(tiff);
    return *read_tiff_ifd(s, ByteOrder::Big, 8);
  }();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value, (std::array<std::uint8_t, 4>{0x00, 0x06, 0, 0}));
  EXPECT_EQ(meta_of(tiff).orientation, Orientation::Rotate90);
}

// Each header breaks a single rule, and the orientation entry behind most of them must then stay
// unread: the result has to equal a default record, not a partly filled one.
TEST(TiffMetaHeader, RefusedHeadersGiveTheEmptyRecord) {
  Bytes big_tiff = build_tiff(ByteOrder::Little, {short_value(kOrientationTag, 6)});
  big_tiff[2] = 43;  // BigTIFF
  Bytes inside_header = build_tiff(ByteOrder::Little, {short_value(kOrientationTag, 6)});
  // Offset 4 is below the 8 bytes of the header, so read_tiff_ifd refuses it before it reads a
  // count.
  inside_header[4] = 4;  // first directory at offset 4
  Bytes mixed = build_tiff(ByteOrder::Little, {short_value(kOrientationTag, 6)});
  // The two order bytes are now 'I' and 'M'. They must be equal, so neither byte order is chosen.
  mixed[1] = 'M';
  Bytes big_wrong_42 = build_tiff(ByteOrder::Big, {short_value(kOrientationTag, 6)});
  // Read in the file's own big-endian order these two bytes are 0x2a00, not 42.
  big_wrong_42[2] = 0x2a;  // 42 written little-endian in a big-endian file
  big_wrong_42[3] = 0x00;
  // Six bytes cannot fill the 8-byte header read, which fails as a whole even though the mark and
  // the magic number are right.
  const Bytes short_header = {'I', 'I', 42, 0, 8, 0};
  const Bytes beyond = build_tiff(ByteOrder::Little, {});
  Bytes far = beyond;
  far[4] = 0xff;  // first directory past the end
  for (const Bytes* b : std::vector<const Bytes*>{&big_tiff, &inside_header, &mixed, &big_wrong_42,
                                                  &short_header, &far}) {
    EXPECT_EQ(meta_of(*b), TiffMeta{});
  }
}

// Checks both sides of the entry limit. The count of 5000 is cut to 1024, which needs 12288 bytes
// after the count; the 1100 real entries supply 13200, so the read succeeds and index 1023 is the
// last one seen.
TEST(TiffMetaIfd, OnlyTheFirst1024EntriesAreExamined) {
  auto with_orientation_at = [](std::size_t index) {
    std::vector<RawEntry> entries(1100, short_value(1000, 1));
    entries[index] = short_value(kOrientationTag, 8);
    Bytes tiff = build_tiff(ByteOrder::Little, entries);
    // The directory starts at offset 8 with its little-endian count: 5000 is 0x1388, so byte 8
    // becomes 0x88 and byte 9 becomes 0x13.
    tiff[8] = 5000 & 0xff;  // the count claims 5000 entries
    tiff[9] = 5000 >> 8;
    return tiff;
  };
  EXPECT_EQ(meta_of(with_orientation_at(1023)).orientation, Orientation::Rotate270);
  EXPECT_EQ(meta_of(with_orientation_at(1024)).orientation, Orientation::Identity);
  // Fewer than 1024 × 12 bytes after a count of 5000: a short read, nothing.
  Bytes small = build_tiff(ByteOrder::Little, {short_value(kOrientationTag, 8)});
  small[8] = 5000 & 0xff;
  small[9] = 5000 >> 8;
  EXPECT_EQ(meta_of(small), TiffMeta{});
}

// One first-directory entry and the orientation it must give; `name` becomes the suffix of the
// generated test's name, so it has to be unique and made of letters, digits and underscores.
struct OrientationCase {
  const char* name;
  RawEntry entry;
  Orientation expected;
};

class TiffOrientation : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(TiffOrientation, CodeFromTheValue) {
  const Bytes tiff = build_tiff(ByteOrder::Little, {GetParam().entry});
  EXPECT_EQ(meta_of(tiff).orientation, GetParam().expected);
}

// Codes outside 1 to 8 and entries that cannot be read both end as Identity. BYTE, SHORT, LONG and
// IFD (type 13) count as numbers, but a RATIONAL 6/1 does not become 6. In "out_of_file" three
// SHORTs take 6 bytes, more than the entry's four, so the field is an offset, here 60000. In these
// RawEntry values the fifth member overrides the count and the sixth the offset.
INSTANTIATE_TEST_SUITE_P(
    Values, TiffOrientation,
    ::testing::Values(
        OrientationCase{"one", short_value(kOrientationTag, 1), Orientation::Identity},
        OrientationCase{"zero", short_value(kOrientationTag, 0), Orientation::Identity},
        OrientationCase{"nine", short_value(kOrientationTag, 9), Orientation::Identity},
        OrientationCase{"eight", short_value(kOrientationTag, 8), Orientation::Rotate270},
        OrientationCase{"two", short_value(kOrientationTag, 2), Orientation::MirrorX},
        OrientationCase{"byte", byte_value(kOrientationTag, 3), Orientation::Rotate180},
        OrientationCase{"long", long_value(kOrientationTag, 5), Orientation::Transpose},
        OrientationCase{"ifd_type", RawEntry{kOrientationTag, 13, {7}, {}, {}, {}},
                        Orientation::Transverse},
        OrientationCase{"rational", rational(kOrientationTag, 6, 1), Orientation::Identity},
        OrientationCase{"zero_count", RawEntry{kOrientationTag, 3, {6}, {}, 0u, {}},
                        Orientation::Identity},
        // Two SHORTs do not fit... they do (4 bytes); five do not and the
        // offset points outside the file.
        OrientationCase{"out_of_file", RawEntry{kOrientationTag, 3, {6, 6, 6}, {}, {}, 60000u},
                        Orientation::Identity}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The second list given to build_tiff becomes the Exif directory. Capture time, exposure, aperture
// and ISO must come from there, the orientation and plain date from the first directory.
TEST(TiffMetaExif, ReadsTheCaptureFieldsOfBothDirectories) {
  const Bytes tiff = build_tiff(
      ByteOrder::Big, {ascii(kDateTimeTag, "2023:07:01 22:10:00"), short_value(kOrientationTag, 6)},
      std::vector<RawEntry>{rational(33434, 1, 250), rational(33437, 28, 10),
                            long_value(34855, 3200), ascii(36867, "2023:07:01 22:09:30")});
  TiffMeta expected;
  expected.date_time = "2023:07:01 22:10:00";
  expected.date_time_original = "2023:07:01 22:09:30";
  // Written as the same float division that the reader performs, so that the exact comparison of
  // whole records below can hold.
  expected.exposure_time = 1.0f / 250.0f;
  expected.f_number = 28.0f / 10.0f;
  expected.iso = 3200;
  expected.orientation = Orientation::Rotate90;
  EXPECT_EQ(meta_of(tiff), expected);
  EXPECT_FLOAT_EQ(*expected.exposure_time, 0.004f);
  EXPECT_FLOAT_EQ(*expected.f_number, 2.8f);
}

// Covers which types each Exif field accepts and what happens when a tag occurs twice.
TEST(TiffMetaExif, ValueRules) {
  struct Case {
    const char* name;
    std::vector<RawEntry> exif;
    TiffMeta expected;
  };
  TiffMeta iso3200;
  iso3200.iso = 3200;
  TiffMeta exposure;
  // The literal equals the reader's 1/250 exactly: both operands are exact floats, so the division
  // rounds once, to the float nearest 0.004.
  exposure.exposure_time = 0.004f;
  // Repeated tags are assigned in file order, and an unusable later entry also counts: ISO 100
  // followed by a RATIONAL ends as no ISO. The reverse order works too, as 1/0 followed by 1/250
  // ends as 0.004.
  const std::vector<Case> cases = {
      {"exposure 1/0 is absent", {rational(33434, 1, 0)}, {}},
      {"srational exposure is absent", {RawEntry{33434, 10, {1, 250}, {}, {}, {}}}, {}},
      {"iso as short", {short_value(34855, 3200)}, iso3200},
      {"iso as long", {long_value(34855, 3200)}, iso3200},
      {"iso as rational is absent", {rational(34855, 3200, 1)}, {}},
      {"a later entry replaces an earlier one",
       {long_value(34855, 100), rational(34855, 1, 1)},
       {}},
      {"later valid entry wins", {rational(33434, 1, 0), rational(33434, 1, 250)}, exposure},
      {"blank original is nothing", {ascii(36867, "   ")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first directory has no entries of its own here, so whatever differs from a default
    // record came through the Exif directory.
    EXPECT_EQ(meta_of(build_tiff(ByteOrder::Little, {}, c.exif)), c.expected);
  }
}

// A broken link to the Exif directory costs only that directory's fields: ISO 800 is lost, while
// orientation 3 has already been stored and stays.
TEST(TiffMetaExif, AnUnreadableExifDirectoryKeepsTheFirstDirectory) {
  Bytes tiff = build_tiff(ByteOrder::Little, {short_value(kOrientationTag, 3)},
                          std::vector<RawEntry>{long_value(34855, 800)});
  // Point the Exif pointer (the last entry of the first directory) far away.
  const std::size_t value_at = 8 + 2 + 12 * 1 + 8;
  // value_at is 8 (header) + 2 (count) + 12 (the orientation entry) + 8 (tag, type and count of
  // the pointer) = 30. Byte 33 is the highest byte of the little-endian offset, so 0x7f moves it
  // to nearly 2^31.
  tiff[value_at + 3] = 0x7f;
  TiffMeta expected;
  expected.orientation = Orientation::Rotate180;
  EXPECT_EQ(meta_of(tiff), expected);
}

// Text goes through four steps in order: capped at 256 bytes, cut at the first NUL, repaired as
// UTF-8, then trimmed. Text with nothing left counts as absent.
TEST(TiffMetaAscii, CutTrimmedAndCapped) {
  struct Case {
    const char* name;
    RawEntry entry;
    std::optional<std::string> expected;
  };
  // 250 + 9 + 41 = 300 bytes with no repeated run around the cut, so an off-by-one shows: the
  // first 256 bytes must end in "bcdefg".
  const std::string long_text = std::string(250, 'a') + "bcdefghij" + std::string(41, 'z');
  // The NUL case passes its length of 10 because a plain literal would stop at the NUL. The \xff
  // literal is split because the hex escape would otherwise swallow the letters "cd" as further
  // digits.
  const std::vector<Case> cases = {
      {"inline", ascii(kDateTimeTag, "ab"), "ab"},
      {"cut at nul", RawEntry{kDateTimeTag, 2, {}, std::string("12:00\0junk", 10), {}, {}},
       "12:00"},
      {"trimmed", ascii(kDateTimeTag, " \t2023 \u3000"), "2023"},
      {"only blanks", ascii(kDateTimeTag, "  \n "), std::nullopt},
      {"300 bytes without nul keep 256", RawEntry{kDateTimeTag, 2, {}, long_text, {}, {}},
       long_text.substr(0, 256)},
      {"invalid utf-8 replaced",
       ascii(kDateTimeTag,
             "ab\xff"
             "cd"),
       "ab\xef\xbf\xbd"
       "cd"},
      {"not ascii type", RawEntry{kDateTimeTag, 7, {'a', 'b', 'c', 'd', 'e'}, {}, {}, {}},
       std::nullopt},
      {"offset outside", RawEntry{kDateTimeTag, 2, {}, "2023:01:01", {}, 9999u}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(meta_of(build_tiff(ByteOrder::Little, {c.entry})).date_time, c.expected);
  }
}

// A value is returned as raw bytes in file order and holds one element whatever the count says.
TEST(TiffMetaValue, FirstElementOnlyAndBadEntriesGiveNothing) {
  // Two LONGs need 8 bytes, so they lie outside the entry and are reached through its offset; only
  // 01 02 03 04 comes back.
  const Bytes tiff =
      build_tiff(ByteOrder::Big, {RawEntry{1, 4, {0x01020304, 0x05060708}, {}, {}, {}}});
  MemoryTiffSource source(tiff);
  const auto entries = *read_tiff_ifd(source, ByteOrder::Big, 8);
  EXPECT_EQ(read_tiff_value(source, ByteOrder::Big, entries[0]),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
  TiffEntry e = entries[0];
  // Types 0 and 14 have no element size, so the entry is refused although its count and offset are
  // still good.
  e.type = 0;
  EXPECT_EQ(read_tiff_value(source, ByteOrder::Big, e), std::nullopt);
  e.type = 14;
  EXPECT_EQ(read_tiff_value(source, ByteOrder::Big, e), std::nullopt);
  e = entries[0];
  e.count = 0;
  EXPECT_EQ(read_tiff_value(source, ByteOrder::Big, e), std::nullopt);
  // A count near 2^32 of DOUBLEs cannot overflow the size check.
  e = entries[0];
  e.type = 12;
  e.count = 0xffffffffu;
  // The field is now the offset 0xfffffff0. Only one 8-byte DOUBLE would be read from there, and
  // that already lies outside the small block.
  e.value = {0xff, 0xff, 0xff, 0xf0};
  EXPECT_EQ(read_tiff_value(source, ByteOrder::Big, e), std::nullopt);
}

// The value must stay undecoded because its width depends on type and count: 00 06 aa bb is kept
// as it stands, including the two bytes behind the SHORT. The thirteenth byte is too little for
// another entry and is ignored.
TEST(TiffMetaIfd, ParseEntriesConvertsTagTypeCountButNotTheValue) {
  const Bytes bytes = {0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00,
                       0x01, 0x00, 0x06, 0xaa, 0xbb, 0x99};  // one entry and a stray byte
  const auto entries = parse_ifd_entries(bytes, ByteOrder::Big);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (TiffEntry{274, 3, 1, {0x00, 0x06, 0xaa, 0xbb}}));
  MemoryTiffSource none(bytes);
  EXPECT_EQ(read_tiff_ifd(none, ByteOrder::Big, 7), std::nullopt);  // inside the header
}

// Trimming is applied to the repaired text, the order read_tiff_ascii uses. A replacement
// character is not a space and stops the trim.
TEST(MetaText, LossyUtf8AndUnicodeTrim) {
  struct Case {
    std::string in, lossy, trimmed;
  };
  // The number of U+FFFD depends on how far a sequence was valid. E2 82 is a good beginning and
  // gives one. C0 can never lead and AF is then a lone continuation byte, giving two. ED allows at
  // most 9F next, so ED A0 80, a surrogate, fails at each of its bytes and gives three.
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"\xe2\x82", "\xef\xbf\xbd", "\xef\xbf\xbd"},  // cut sequence: one U+FFFD
      {"a\xc0\xafz", "a\xef\xbf\xbd\xef\xbf\xbdz", "a\xef\xbf\xbd\xef\xbf\xbdz"},  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc2\xa0x\xe2\x80\xaf", "\xc2\xa0x\xe2\x80\xaf", "x"},  // no-break spaces trimmed
      {"\xe3\x80\x80", "\xe3\x80\x80", ""},
  };
  for (const Case& c : cases) {
    const std::string lossy = utf8_lossy(c.in);
    EXPECT_EQ(lossy, c.lossy);
    EXPECT_EQ(trim_unicode_space(lossy), c.trimmed);
  }
}

// ---- EXIF of JPEG files ----

Bytes jpeg_with_segments(const std::vector<Bytes>& segments) {
  Bytes out = {0xff, 0xd8};
  // The pieces are copied as they are, without adding markers, so a test can also place stray or
  // fill bytes between segments.
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  // An SOS segment of length 8 (two length bytes and six of payload), two bytes standing for image
  // data, then the EOI marker.
  const Bytes sos = {0xff, 0xda, 0x00, 0x08, 1, 1, 0, 0, 0x3f, 0, 0x12, 0x34, 0xff, 0xd9};
  out.insert(out.end(), sos.begin(), sos.end());
  return out;
}
// The big-endian length counts its own two bytes but not the marker: a payload of 9 bytes is
// written with length 11.
Bytes segment(std::uint8_t marker, const Bytes& payload) {
  Bytes out = {0xff, marker, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
               static_cast<std::uint8_t>((payload.size() + 2) & 0xff)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(JpegExif, FindsTheFirstExifApp1BeforeTheImageData) {
  const Bytes tiff = build_tiff(ByteOrder::Little, {short_value(kOrientationTag, 6)});
  const Bytes later = build_tiff(ByteOrder::Little, {short_value(kOrientationTag, 3)});
  // An APP1 payload without the Exif identifier. The scan has to pass over it and go on rather
  // than stop at the first APP1.
  const Bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's'};
  const Bytes jpeg = jpeg_with_segments({segment(0xe0, {'J', 'F', 'I', 'F', 0}), segment(0xe1, xmp),
                                         Bytes{0xff, 0xff},  // fill bytes before a marker
                                         segment(0xe1, testing::exif_app1(tiff)),
                                         segment(0xe1, testing::exif_app1(later))});
  const auto block = find_jpeg_exif(jpeg);
  ASSERT_TRUE(block);
  EXPECT_EQ(Bytes(block->begin(), block->end()), tiff);
}

TEST(JpegExif, NoBlockWhenTheMarkersEndFirst) {
  const Bytes tiff = build_tiff(ByteOrder::Little, {short_value(kOrientationTag, 6)});
  Bytes after_sos = jpeg_with_segments({});
  const Bytes app1 = segment(0xe1, testing::exif_app1(tiff));
  // Inserted before the final two bytes, the EOI marker, the segment lies behind SOS, where the
  // scan no longer looks.
  after_sos.insert(after_sos.end() - 2, app1.begin(), app1.end());
  Bytes truncated = jpeg_with_segments({app1});
  // Twenty bytes keep SOI (2), marker and length (4) and 14 bytes of payload, fewer than the
  // length promises. The block is refused instead of being returned short.
  truncated.resize(20);
  const Bytes not_jpeg = {0x89, 'P', 'N', 'G'};
  for (const Bytes* b : std::vector<const Bytes*>{&after_sos, &truncated, &not_jpeg})
    EXPECT_EQ(find_jpeg_exif(*b), std::nullopt);
}

// The fourth list becomes a further directory linked after the first; its ISO must not leak into
// lookups of the Primary or Exif directory. Orientation occurs twice, and find returns the later
// value, 8.
TEST(JpegExif, PrimaryImageOnlyAndTheLastEntryCounts) {
  const Bytes tiff =
      build_tiff(ByteOrder::Big, {short_value(kOrientationTag, 2), short_value(kOrientationTag, 8)},
                 std::vector<RawEntry>{RawEntry{37500, 2, {}, std::string("ab\0cd\0", 6), {}, {}}},
                 std::vector<RawEntry>{long_value(34855, 400)});
  const auto exif = parse_exif(tiff);
  ASSERT_TRUE(exif);
  const auto orientation = exif->find(kOrientationTag, ExifIfd::Primary);
  ASSERT_TRUE(orientation);
  EXPECT_EQ(orientation->integers, (std::vector<std::uint32_t>{8}));
  const auto strings = exif->find(37500, ExifIfd::Exif);
  ASSERT_TRUE(strings);
  // The six bytes "ab\0cd\0" hold two strings; the final NUL ends "cd" and does not start an empty
  // third.
  EXPECT_EQ(strings->strings, (std::vector<std::string>{"ab", "cd"}));
  // ISO sits only in the thumbnail's directory.
  EXPECT_EQ(exif->find(34855, ExifIfd::Exif), std::nullopt);
  EXPECT_EQ(exif->find(34855, ExifIfd::Primary), std::nullopt);
}

// A field that cannot be read is absent without harming its neighbours. The RATIONAL count
// 0x20000000 times 8 is 2^32, which would wrap to 0 in 32 bits and pass for a value stored inside
// the entry.
TEST(JpegExif, FieldsWhoseValuesLeaveTheBlockAreAbsent) {
  const Bytes tiff = build_tiff(ByteOrder::Little,
                                {RawEntry{33432, 2, {}, "Someone", {}, 5000u},
                                 RawEntry{33434, 5, {1, 2}, {}, 0x20000000u, {}}, ascii(305, "x")});
  const auto exif = parse_exif(tiff);
  ASSERT_TRUE(exif);
  EXPECT_EQ(exif->find(33432, ExifIfd::Primary), std::nullopt);
  EXPECT_EQ(exif->find(33434, ExifIfd::Primary), std::nullopt);
  const auto software = exif->find(305, ExifIfd::Primary);
  ASSERT_TRUE(software);
  EXPECT_EQ(software->strings, (std::vector<std::string>{"x"}));
  // Four bytes are less than a TIFF header, so there is no record at all, unlike the missing
  // single fields above.
  EXPECT_EQ(parse_exif(Bytes{'I', 'I', 42, 0}), std::nullopt);
}

}  // namespace tiff_meta_tests
}  // namespace lumivane::formats

// The export EXIF: durations and the stack description, reading a source
// photo's camera data, and the block written into the exported JPEG as our
// reader and exiftool see it.
#include "formats/encode/exif.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/support/version.hpp"
#include "formats/capture.hpp"
#include "formats/encode/jpeg.hpp"
#include "formats/read.hpp"
#include "formats/tests/encode_fixture.hpp"
#include "formats/tiff_meta.hpp"

namespace lumivane::formats {
namespace encode_exif_tests {

using namespace testing_support;

// ------------------------------------------------------ durations, texts

TEST(FormatDuration, PicksTheBandAndRounds) {
  // The band is picked from the unrounded value and the number is rounded afterwards: 89.6 stays
  // in seconds and prints as 90 s, while 90 is already 1.5 min and rounds to the even 2. 150 s is
  // 2.5 min and also gives 2.
  const std::pair<double, const char*> cases[] = {
      {0.0125, "1/80 s"},   {0.05, "1/20 s"},    {0.0016, "1/625 s"},   {0.5, "0.5 s"},
      {0.25, "0.2 s"},  // an exact half goes to the even neighbour
      {30, "30 s"},         {89.6, "90 s"},      {90, "2 min"},         {150, "2 min"},
      {5400, "1 h 30 min"}, {7200, "2 h 0 min"}, {10776, "2 h 60 min"},  // 2 h 59.6 min: minutes
                                                                         // rounded on their own
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(format_duration(seconds), text) << seconds;
  }
}

// The total is frames times exposure, printed through the same bands: 120 x 30 = 3600 s gives 60
// min, and 400 x 0.0125 gives 5 s. An exposure that is absent, zero or negative leaves out both
// the exposure and the total.
TEST(DescribeStack, NamesFramesExposureTotalAndMode) {
  EXPECT_EQ(describe_stack(120, 30.0, "lighten"),
            "Lumivane: 120 frames x 30 s = 60 min total, lighten");
  EXPECT_EQ(describe_stack(400, 0.0125, "comet"),
            "Lumivane: 400 frames x 1/80 s = 5 s total, comet");
  EXPECT_EQ(describe_stack(120, std::nullopt, "lighten"), "Lumivane: 120 frames, lighten");
  EXPECT_EQ(describe_stack(120, 0.0, "average"), "Lumivane: 120 frames, average");
  EXPECT_EQ(describe_stack(7, -3.0, "average"), "Lumivane: 7 frames, average");
}

TEST(StackModeName, IsTheWireName) {
  EXPECT_EQ(stack_mode_name(core::StackMode::Lighten), "lighten");
  EXPECT_EQ(stack_mode_name(core::StackMode::Comet), "comet");
  EXPECT_EQ(stack_mode_name(core::StackMode::Average), "average");
}

// Several strings model an ASCII value that holds more than one NUL-separated text; read_exif_text
// takes the first.
ExifField ascii_field(std::vector<std::string> strings) {
  ExifField f;
  f.type = static_cast<std::uint16_t>(TiffType::Ascii);
  f.strings = std::move(strings);
  return f;
}

TEST(ReadExifText, DecodesTrimsAndDropsEmptyTexts) {
  EXPECT_EQ(read_exif_text(ascii_field({"  Canon \t"})), "Canon");
  EXPECT_EQ(read_exif_text(ascii_field({"first", "second"})), "first");
  EXPECT_EQ(read_exif_text(ascii_field({"Zo\xEB"})), "Zo\xEF\xBF\xBD");  // Latin-1 byte → U+FFFD
  EXPECT_EQ(read_exif_text(ascii_field({"   "})), std::nullopt);
  EXPECT_EQ(read_exif_text(ascii_field({})), std::nullopt);
  ExifField number;
  number.type = static_cast<std::uint16_t>(TiffType::Short);
  number.integers = {5};
  EXPECT_EQ(read_exif_text(number), std::nullopt);
}

// ------------------------------------------------------- source photos

std::vector<std::uint8_t> plain_jpeg() {
  const std::vector<std::uint8_t> grey(std::size_t{16} * 8 * 3, 90);
  return encode_jpeg(grey, 16, 8, 85).value();
}

// The camera data of a typical source photo, as a hand-made block.
std::vector<std::uint8_t> camera_block() {
  // The first list is the primary directory, the second the Exif directory. The two times differ,
  // 21:00 in DateTime and 22:10 in DateTimeOriginal, so a test can tell which one was read.
  return exif_block(
      {ascii(0x010F, "Canon"), ascii(0x0110, "EOS R6"), ascii(0x0132, "2023:07:01 21:00:00"),
       ascii(0x013B, "Ana Ruiz"), ascii(0x8298, "(c) 2023 Ana Ruiz")},
      {rational(0x829A, 1, 250), rational(0x829D, 28, 10), u16_field(0x8827, 6400),
       ascii(0x9003, "2023:07:01 22:10:00"), rational(0x920A, 14, 1), ascii(0xA433, "Samyang"),
       ascii(0xA434, "14mm F2.8")});
}

// What read_source_exif must give for camera_block. The exposure becomes a plain number, 1/250 =
// 0.004, while focal length and f-number stay fractions as stored, 14/1 and 28/10.
SourceExif camera_exif() {
  SourceExif s;
  s.exposure_s = 0.004;
  s.taken_at = "2023:07:01 22:10:00";
  s.make = "Canon";
  s.model = "EOS R6";
  s.lens_make = "Samyang";
  s.lens_model = "14mm F2.8";
  s.artist = "Ana Ruiz";
  s.copyright = "(c) 2023 Ana Ruiz";
  s.focal_length = Rational{14, 1};
  s.f_number = Rational{28, 10};
  s.iso = 6400;
  return s;
}

// One field rule: the entries of both directories and the record they must give. The same cases
// run against a JPEG, a TIFF and the exported file, so a changed rule shows in all three places.
struct SourceCase {
  const char* name;
  std::vector<RawField> primary;
  std::vector<RawField> exif;
  SourceExif want;
};

std::vector<SourceCase> source_cases() {
  std::vector<SourceCase> cases;
  const auto with = [](auto set) {
    SourceExif s;
    set(s);
    return s;
  };
  cases.push_back({"DateTime stands in for a missing DateTimeOriginal",
                   {ascii(0x0132, "2023:07:01 21:00:00")},
                   {},
                   with([](SourceExif& s) { s.taken_at = "2023:07:01 21:00:00"; })});
  // The capture reader differs here: it passes over a blank DateTimeOriginal and takes DateTime.
  // This reader goes by the presence of the field, so a blank text ends the search and no time is
  // given.
  cases.push_back({"a blank DateTimeOriginal hides DateTime",
                   {ascii(0x0132, "2023:07:01 21:00:00")},
                   {ascii(0x9003, "    ")},
                   {}});
  // The capture reader drops this text for its missing leading digit, while this reader keeps it.
  cases.push_back(
      {"no leading-digit test here", {ascii(0x0132, "July 1st")}, {}, with([](SourceExif& s) {
         s.taken_at = "July 1st";
       })});
  // 102400 does not fit the 16 bits of a SHORT, so the reader gives the largest value that does,
  // 65535, instead of the wrapped 36864.
  cases.push_back(
      {"ISO as LONG is capped", {}, {u32_field(0x8827, 102400)}, with([](SourceExif& s) {
         s.iso = 65535;
       })});
  cases.push_back(
      {"ISO as LONG below the cap", {}, {u32_field(0x8827, 3200)}, with([](SourceExif& s) {
         s.iso = 3200;
       })});
  // Another difference from the capture reader, which accepts a BYTE for ISO.
  cases.push_back({"ISO as BYTE is ignored", {}, {u8_field(0x8827, 100)}, {}});
  // The fraction is copied and not divided, so 24/0 can be kept. The exposure in the next case has
  // to become one number, and 1/0 has none.
  cases.push_back(
      {"a zero denominator is kept", {}, {rational(0x920A, 24, 0)}, with([](SourceExif& s) {
         s.focal_length = Rational{24, 0};
       })});
  cases.push_back({"an exposure of 1/0 is absent", {}, {rational(0x829A, 1, 0)}, {}});
  cases.push_back({"f-number as SHORT is ignored", {}, {u16_field(0x829D, 4)}, {}});
  cases.push_back({"fields in the wrong directory are not found",
                   {ascii(0xA434, "lens"), u16_field(0x8827, 100)},
                   {ascii(0x010F, "Canon")},
                   {}});
  return cases;
}

TEST(ReadSourceExif, ReadsTheCameraDataOfTheFile) {
  TempDir dir;
  const auto path = dir / "source.jpg";
  write_bytes(path, with_exif(plain_jpeg(), camera_block()));
  EXPECT_EQ(read_source_exif(path), camera_exif());
}

TEST(ReadSourceExif, FollowsTheFieldRules) {
  TempDir dir;
  for (const SourceCase& c : source_cases()) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "source.jpg";
    write_bytes(path, with_exif(plain_jpeg(), exif_block(c.primary, c.exif)));
    EXPECT_EQ(read_source_exif(path), c.want);
  }
}

// A TIFF file, or a camera raw file laid out as one, whose header carries
// `magic` (little-endian) and whose directories are those of `block`.
std::vector<std::uint8_t> tiff_file(std::vector<std::uint8_t> block, std::uint16_t magic) {
  // Bytes 2 and 3 of the header hold the magic, low byte first: 0x4F52 is stored as 52 4F, the
  // letters RO, which after the byte-order mark II makes IIRO.
  block[2] = static_cast<std::uint8_t>(magic);
  block[3] = static_cast<std::uint8_t>(magic >> 8);
  // Pixels follow the directories in a real file; they are never read.
  block.resize(block.size() + 4096, 0x55);
  return block;
}

TEST(ReadSourceExif, ReadsTheCameraDataOfFilesLaidOutAsTiff) {
  TempDir dir;
  struct Case {
    const char* name;
    std::uint16_t magic;
    bool read;
  };
  // The directories are the same good ones in every row, so the magic alone decides. 43 must be
  // refused because BigTIFF uses wider counts and offsets, which would be misread with the classic
  // layout.
  const Case cases[] = {
      {"TIFF, DNG, CR2, NEF, ARW, PEF", 42, true},
      {"ORF IIRO", 0x4F52, true},
      {"ORF IIRS", 0x5352, true},
      {"RW2", 0x55, true},
      {"BigTIFF", 43, false},
      {"another magic", 0x1234, false},
  };
  for (const Case& c : cases) {
    const auto path = dir / "source.raw";
    write_bytes(path, tiff_file(camera_block(), c.magic));
    EXPECT_EQ(read_source_exif(path), c.read ? camera_exif() : SourceExif{}) << c.name;
  }
  // The field rules are those of a JPEG's block.
  for (const SourceCase& c : source_cases()) {
    const auto path = dir / "rules.dng";
    write_bytes(path, tiff_file(exif_block(c.primary, c.exif), 42));
    EXPECT_EQ(read_source_exif(path), c.want) << c.name;
  }
}

// A value too large to copy is left out and the others are read; a
// directory beyond the end of the file gives nothing.
TEST(ReadSourceExif, LeavesOutWhatATiffCannotGive) {
  TempDir dir;
  const std::string long_artist(kMaxTiffExifValue, 'a');
  const auto path = dir / "long.dng";
  write_bytes(path, tiff_file(exif_block({ascii(0x010F, "Canon"), ascii(0x013B, long_artist)},
                                         {u16_field(0x8827, 800)}),
                              42));
  SourceExif want;
  want.make = "Canon";
  want.iso = 800;
  EXPECT_EQ(read_source_exif(path), want);

  std::vector<std::uint8_t> beyond = exif_block({ascii(0x010F, "Canon")}, {});
  // This is the low byte of the little-endian directory offset. The block is written without
  // tiff_file, whose 4096 filler bytes would make the file long enough for 0xF0 = 240 to lie
  // inside it.
  beyond[4] = 0xF0;  // the first directory at 0xF0, past the end
  write_bytes(dir / "beyond.dng", beyond);
  EXPECT_EQ(read_source_exif(dir / "beyond.dng"), SourceExif{});
}

TEST(ReadSourceExif, GivesNothingForMissingOrBareFiles) {
  TempDir dir;
  EXPECT_EQ(read_source_exif(dir / "missing.jpg"), SourceExif{});
  write_bytes(dir / "bare.jpg", plain_jpeg());
  EXPECT_EQ(read_source_exif(dir / "bare.jpg"), SourceExif{});
  write_bytes(dir / "junk.jpg", {1, 2, 3});
  EXPECT_EQ(read_source_exif(dir / "junk.jpg"), SourceExif{});
}

// --------------------------------------------------------- the export

constexpr const char* kDescription = "Lumivane: 120 frames x 30 s = 60 min total, lighten";

std::vector<std::uint8_t> exported(const SourceExif& source,
                                   std::optional<std::string_view> description = kDescription) {
  auto jpeg = plain_jpeg();
  const auto written = write_export_exif(jpeg, kExportSoftware, description, source);
  EXPECT_TRUE(written.ok()) << written.error().text();
  return jpeg;
}

ExifData parsed(const std::vector<std::uint8_t>& jpeg) {
  // The block is a span over bytes held elsewhere, not a copy, so `jpeg` has to outlive its use.
  // An absent block is replaced by an empty span so that parse_exif can still be called after the
  // failed check.
  const auto block = find_jpeg_exif(jpeg);
  EXPECT_TRUE(block.has_value());
  auto exif = parse_exif(block.value_or(std::span<const std::uint8_t>{}));
  EXPECT_TRUE(exif.has_value());
  return std::move(exif).value();
}

std::optional<std::string> text_at(const ExifData& exif, std::uint16_t tag, ExifIfd ifd) {
  const auto field = exif.find(tag, ifd);
  return field ? read_exif_text(*field) : std::nullopt;
}

// The tags of both directories of an exported block, in file order.
std::vector<std::uint16_t> tags_of(const std::vector<std::uint8_t>& jpeg, ExifIfd ifd) {
  const auto block = find_jpeg_exif(jpeg).value();
  MemoryTiffSource source(block);
  // The writer puts the primary directory right after the 8-byte TIFF header and writes
  // little-endian, so offset and byte order are fixed here rather than read from the header.
  auto entries = read_tiff_ifd(source, ByteOrder::Little, 8).value();
  if (ifd == ExifIfd::Exif) {
    // Tag 0x8769 in the primary directory holds the offset of the Exif directory. A block without
    // it has no such directory, which gives an empty list.
    const auto pointer = std::find_if(entries.begin(), entries.end(),
                                      [](const TiffEntry& e) { return e.tag == 0x8769; });
    if (pointer == entries.end()) return {};
    const auto offset =
        static_cast<std::uint32_t>(pointer->value[0] | pointer->value[1] << 8 |
                                   pointer->value[2] << 16 | pointer->value[3] << 24);
    entries = read_tiff_ifd(source, ByteOrder::Little, offset).value();
  }
  std::vector<std::uint16_t> tags;
  for (const TiffEntry& e : entries) tags.push_back(e.tag);
  return tags;
}

TEST(WriteExportExif, CarriesTheCameraDataBack) {
  const auto jpeg = exported(camera_exif());
  const ExifData exif = parsed(jpeg);
  EXPECT_EQ(text_at(exif, 0x0131, ExifIfd::Primary), std::string(kNamedVersion));
  EXPECT_EQ(text_at(exif, 0x010E, ExifIfd::Primary), kDescription);
  SourceExif want = camera_exif();
  want.exposure_s.reset();  // only feeds the description
  EXPECT_EQ(source_exif_from(exif), want);
  // The capture reader of the scan sees the same photo.
  const CaptureInfo capture = capture_from_exif(exif);
  EXPECT_EQ(capture.taken_at, "2023:07:01 22:10:00");
  EXPECT_EQ(capture.iso, 6400u);
  EXPECT_FLOAT_EQ(capture.aperture.value_or(0), 2.8f);
  // Every tag in its standard directory, sorted, and nothing else.
  EXPECT_EQ(tags_of(jpeg, ExifIfd::Primary),
            (std::vector<std::uint16_t>{0x010E, 0x010F, 0x0110, 0x0131, 0x013B, 0x8298, 0x8769}));
  // TIFF wants entries in ascending tag order. There is no 0x829A here, since the exposure is not
  // exported as a field of its own.
  EXPECT_EQ(tags_of(jpeg, ExifIfd::Exif),
            (std::vector<std::uint16_t>{0x829D, 0x8827, 0x9003, 0x920A, 0xA433, 0xA434}));
}

// With no camera data there is no 0x8769 either: an empty Exif directory is not written. An absent
// description likewise leaves out its tag instead of storing an empty text.
TEST(WriteExportExif, WithoutASourceWritesSoftwareAndDescriptionOnly) {
  const auto jpeg = exported({});
  EXPECT_EQ(tags_of(jpeg, ExifIfd::Primary), (std::vector<std::uint16_t>{0x010E, 0x0131}));
  const auto bare = exported({}, std::nullopt);
  EXPECT_EQ(tags_of(bare, ExifIfd::Primary), (std::vector<std::uint16_t>{0x0131}));
}

// The edge cases of the source reach the export as the reader gave them.
TEST(WriteExportExif, ExportsWhatTheSourceRulesGive) {
  TempDir dir;
  for (const SourceCase& c : source_cases()) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "source.jpg";
    write_bytes(path, with_exif(plain_jpeg(), exif_block(c.primary, c.exif)));
    // The expected record comes from the reader, so this checks the round trip: a capped ISO of
    // 65535 or a focal length of 24/0 must survive being written and read again.
    SourceExif want = read_source_exif(path);
    const auto out = exported(want);
    want.exposure_s.reset();
    EXPECT_EQ(source_exif_from(parsed(out)), want);
  }
}

TEST(WriteExportExif, ReplacesAnEarlierBlockAndKeepsThePicture) {
  auto jpeg = plain_jpeg();
  // Decoded before any block is written, for the comparison at the end: writing EXIF must change
  // the headers only and not recompress the picture.
  const auto pixels = decode_rgb8_bytes(jpeg).value().rgb;
  SourceExif first;
  first.make = "First";
  ASSERT_TRUE(write_export_exif(jpeg, kExportSoftware, std::nullopt, first).ok());
  SourceExif second;
  second.model = "Second";
  ASSERT_TRUE(write_export_exif(jpeg, kExportSoftware, "again", second).ok());
  const auto markers = header_markers(jpeg);
  EXPECT_EQ(markers[0], 0xE0);  // JFIF stays first
  EXPECT_EQ(markers[1], 0xE1);
  EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xE1), 1);
  const ExifData exif = parsed(jpeg);
  EXPECT_EQ(text_at(exif, 0x010F, ExifIfd::Primary), std::nullopt);
  EXPECT_EQ(text_at(exif, 0x0110, ExifIfd::Primary), "Second");
  EXPECT_EQ(decode_rgb8_bytes(jpeg).value().rgb, pixels);
}

TEST(WriteExportExif, RefusesWhatCannotHoldABlockAndLeavesItUnchanged) {
  std::vector<std::uint8_t> not_jpeg = {0x89, 'P', 'N', 'G'};
  const auto before = not_jpeg;
  auto r = write_export_exif(not_jpeg, kExportSoftware, std::nullopt, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "exif error: not a jpeg file: no start-of-image marker");
  EXPECT_EQ(not_jpeg, before);

  auto jpeg = plain_jpeg();
  const auto original = jpeg;
  SourceExif huge;
  // The length of a JPEG segment is a 16-bit number, so 65535 at most, and 70000 letters exceed
  // that. In the sum below, the directory's 30 bytes are a 2-byte count, two 12-byte entries and a
  // 4-byte link; the pad byte moves the Artist text from offset 55 to the even 56.
  huge.artist = std::string(70000, 'a');
  // 8 header + 30 directory + 17 Software + 1 pad + 70001 Artist = 70057 bytes.
  r = write_export_exif(jpeg, kExportSoftware, std::nullopt, huge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), FormatsError::Kind::Exif);
  EXPECT_EQ(r.error().text(), "exif error: exif block of 70057 bytes does not fit a jpeg segment");
  EXPECT_EQ(jpeg, original);
}

// ---------------------------------------------------------------- exiftool

// exiftool's "-args" listing of a file's EXIF tags, numbers unformatted.
std::optional<std::map<std::string, std::string>> exiftool_tags(const std::filesystem::path& p) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  // In the child, execlp returns only when exiftool cannot be started. _exit then ends the forked
  // copy at once, without running the rest of the test program, and the status 127 makes the
  // parent return nullopt.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("exiftool", "exiftool", "-args", "-n", "-EXIF:All", p.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Reading ends when no process holds the writing end any more, so the parent had to close its
  // own copy first. The pipe is emptied before waitpid because a child blocked on a full pipe
  // would never exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::map<std::string, std::string> tags;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The last line may lack a newline; find then gives npos, and min turns that into the end of
    // the text.
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string line = text.substr(pos, end - pos);
    const std::size_t eq = line.find('=');
    if (line.size() > 1 && line[0] == '-' && eq != std::string::npos) {
      // For -Make=Canon the equals sign is at 5, so the name is the 4 characters from 1 and the
      // value starts at 6. Only the first equals sign splits the line, so a value may contain more
      // of them.
      tags[line.substr(1, eq - 1)] = line.substr(eq + 1);
    }
    pos = end + 1;
  }
  return tags;
}

TEST(WriteExportExif, ExiftoolReadsTheSameTags) {
  TempDir dir;
  SourceExif source = camera_exif();
  source.artist = "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m";  // UTF-8 passes through
  write_bytes(dir / "export.jpg", exported(source));
  write_bytes(dir / "bare.jpg", exported({}));
  const auto tags = exiftool_tags(dir / "export.jpg");
  if (!tags) GTEST_SKIP() << "exiftool is not available";
  const std::map<std::string, std::string> want = {
      {"Software", std::string(kNamedVersion)},
      {"ImageDescription", kDescription},
      {"DateTimeOriginal", "2023:07:01 22:10:00"},
      {"Make", "Canon"},
      {"Model", "EOS R6"},
      {"LensMake", "Samyang"},
      {"LensModel", "14mm F2.8"},
      {"FocalLength", "14"},
      {"FNumber", "2.8"},
      {"ISO", "6400"},
      {"Artist", "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m"},
      {"Copyright", "(c) 2023 Ana Ruiz"},
  };
  // Comparing whole maps also fails on a tag too many, such as an ExposureTime.
  EXPECT_EQ(*tags, want);
  EXPECT_EQ(exiftool_tags(dir / "bare.jpg"),
            (std::map<std::string, std::string>{{"Software", std::string(kNamedVersion)},
                                                {"ImageDescription", kDescription}}));
}

}  // namespace encode_exif_tests
}  // namespace lumivane::formats

// Capture data of JPEG and TIFF files, read without decoding pixels.
#include "formats/capture.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "formats/tests/read_fixtures.hpp"

extern char** environ;

namespace lumivane::formats {
namespace capture_tests {

using core::SourceFormat;
using testing::ascii;
using testing::build_tiff;
using testing::Bytes;
using testing::long_value;
using testing::rational;
using testing::RawEntry;
using testing::short_value;

constexpr std::uint16_t kDateTimeOriginal = 0x9003;
constexpr std::uint16_t kDateTime = 0x0132;

// GoogleTest builds a new fixture object for each test, so file names may repeat from one test to
// another.
class CaptureFiles : public ::testing::Test {
 protected:
  // A small JPEG whose APP1 block holds `tiff`.
  std::filesystem::path jpeg_with_exif(const std::string& name, const Bytes& tiff) {
    testing::JpegOptions options;
    options.app1 = testing::exif_app1(tiff);
    const auto path = dir / name;
    testing::write_file(path, testing::encode_jpeg(testing::pattern8(8, 8), options));
    return path;
  }
  testing::TempDir dir;
};

// The two times differ by 30 seconds, so the expected 22:09:30 shows that DateTimeOriginal wins
// over DateTime and that the blanks around it are trimmed.
TEST_F(CaptureFiles, JpegExifGivesEveryField) {
  const Bytes tiff = build_tiff(
      ByteOrder::Little, {ascii(kDateTime, "2023:07:01 22:10:00"), short_value(0x0112, 6)},
      std::vector<RawEntry>{ascii(kDateTimeOriginal, " 2023:07:01 22:09:30 "),
                            short_value(0x8827, 1600), rational(0x829a, 1, 250),
                            rational(0x829d, 28, 10)});
  CaptureInfo expected;
  expected.taken_at = "2023:07:01 22:09:30";
  expected.iso = 1600;
  expected.exposure_s = 1.0f / 250.0f;
  expected.aperture = 2.8f;
  expected.orientation = Orientation::Rotate90;
  EXPECT_EQ(read_capture_info(jpeg_with_exif("a.jpg", tiff), SourceFormat::Jpeg), expected);
}

// A case lists the entries of the first directory, then those of the Exif directory, then the
// record they must give; an empty record means that nothing was accepted.
TEST_F(CaptureFiles, JpegValueRules) {
  struct Case {
    const char* name;
    std::vector<RawEntry> ifd0, exif;
    CaptureInfo expected;
  };
  CaptureInfo from_datetime;
  from_datetime.taken_at = "2023:07:01 22:10:00";
  CaptureInfo zeros;
  zeros.taken_at = "0000:00:00 00:00:00";
  CaptureInfo iso_byte;
  iso_byte.iso = 200;
  CaptureInfo transverse;
  transverse.orientation = Orientation::Transverse;
  // A bad value leaves its field unset rather than failing the read: 1/0 has no value, and
  // orientation 9 lies outside the EXIF range 1 to 8. Integer width matters less, since an ISO
  // stored as BYTE and an orientation stored as LONG both count.
  const std::vector<Case> cases = {
      {"blank original falls through to DateTime",
       {ascii(kDateTime, "2023:07:01 22:10:00")},
       {ascii(kDateTimeOriginal, "   ")},
       from_datetime},
      {"letters are dropped", {ascii(kDateTime, "July 1st")}, {}, {}},
      {"a leading digit stays as written", {ascii(kDateTime, "0000:00:00 00:00:00")}, {}, zeros},
      {"exposure 1/0 is absent", {}, {rational(0x829a, 1, 0)}, {}},
      {"iso as byte", {}, {RawEntry{0x8827, 1, {200}, {}, {}, {}}}, iso_byte},
      {"iso as rational is absent", {}, {rational(0x8827, 100, 1)}, {}},
      {"orientation as long", {long_value(0x0112, 7)}, {}, transverse},
      {"orientation as ascii is 0", {ascii(0x0112, "6")}, {}, {}},
      {"orientation 9 is 0", {short_value(0x0112, 9)}, {}, {}},
      {"exif fields in the first directory do not count", {short_value(0x8827, 100)}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes tiff = build_tiff(ByteOrder::Big, c.ifd0, c.exif);
    EXPECT_EQ(read_capture_info(jpeg_with_exif("v.jpg", tiff), SourceFormat::Jpeg), c.expected);
  }
}

// The last argument of build_tiff fills the thumbnail's directory while the first directory stays
// empty. Orientation 6 and a well-formed date there must not leak into the record of the main
// picture.
TEST_F(CaptureFiles, ExifOfTheThumbnailOnlyGivesNothing) {
  const Bytes tiff = build_tiff(
      ByteOrder::Little, {}, std::nullopt,
      std::vector<RawEntry>{short_value(0x0112, 6), ascii(kDateTime, "2023:01:01 00:00:00")});
  EXPECT_EQ(read_capture_info(jpeg_with_exif("t.jpg", tiff), SourceFormat::Jpeg), CaptureInfo{});
}

// The text x2023 has no leading digit, so the time falls back to DateTime just as it does for a
// blank one in a JPEG.
TEST_F(CaptureFiles, TiffFileThroughTheTiffReader) {
  // TIFF capture data comes from DateTimeOriginal, else DateTime.
  const Bytes tiff =
      build_tiff(ByteOrder::Big, {ascii(kDateTime, "2023:07:01 22:10:00"), short_value(0x0112, 8)},
                 std::vector<RawEntry>{ascii(kDateTimeOriginal, "x2023"), long_value(0x8827, 3200),
                                       rational(0x829a, 30, 1), rational(0x829d, 4, 1)});
  const auto path = dir / "c.tif";
  testing::write_file(path, tiff);
  CaptureInfo expected;
  expected.taken_at = "2023:07:01 22:10:00";
  expected.iso = 3200;
  expected.exposure_s = 30.0f;
  expected.aperture = 4.0f;
  expected.orientation = Orientation::Rotate270;
  EXPECT_EQ(read_capture_info(path, SourceFormat::Tiff), expected);
  // The same bytes read the JPEG way have no JPEG markers.
  EXPECT_EQ(read_capture_info(path, SourceFormat::Jpeg), CaptureInfo{});
}

// The JPEG does carry orientation 6, so the empty record shows that the kind passed in decides,
// not the content of the file. A missing file gives the same record instead of an error.
TEST_F(CaptureFiles, PngBmpRawAndMissingFilesGiveTheEmptyRecord) {
  const Bytes tiff = build_tiff(ByteOrder::Little, {short_value(0x0112, 6)});
  const auto jpeg = jpeg_with_exif("e.jpg", tiff);
  for (const SourceFormat kind : {SourceFormat::Png, SourceFormat::Bmp, SourceFormat::Raw}) {
    EXPECT_EQ(read_capture_info(jpeg, kind), CaptureInfo{});
  }
  EXPECT_EQ(read_capture_info(dir / "missing.jpg", SourceFormat::Jpeg), CaptureInfo{});
  EXPECT_EQ(read_capture_info(dir / "missing.tif", SourceFormat::Tiff), CaptureInfo{});
}

TEST(CheckedDatetime, TrimsAndWantsALeadingDigit) {
  EXPECT_EQ(checked_datetime("  2023:07:01 22:10:00\n"), "2023:07:01 22:10:00");
  EXPECT_EQ(checked_datetime("\u30002023"), "2023");
  EXPECT_EQ(checked_datetime("   "), std::nullopt);
  EXPECT_EQ(checked_datetime(""), std::nullopt);
  EXPECT_EQ(checked_datetime("T2023"), std::nullopt);
  EXPECT_EQ(checked_datetime("\xef\xbc\x92"), std::nullopt);  // a full-width digit is not ASCII
}

// exiftool writes the EXIF block here, an independent writer for our reader.
bool run(const std::vector<std::string>& args) {
  // posix_spawnp wants an array of char* ended by a null pointer. The pointers borrow the strings
  // of `args`, which must stay alive and unchanged until the spawn returns.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns an error number instead of setting errno; anything but 0 means that there
  // is no child to wait for.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(CaptureFiles, ReadsWhatExiftoolWrites) {
  if (!run({"exiftool", "-ver"})) GTEST_SKIP() << "exiftool is not installed";
  const auto path = dir / "x.jpg";
  testing::write_file(path, testing::encode_jpeg(testing::pattern8(16, 8)));
  // The # after Orientation makes exiftool take 8 as the stored number rather than as a printed
  // name, and -overwrite_original keeps it from leaving a backup copy.
  ASSERT_TRUE(
      run({"exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2024:02:03 04:05:06",
           "-ISO=6400", "-ExposureTime=1/80", "-FNumber=1.8", "-Orientation#=8", path.string()}));
  const CaptureInfo info = read_capture_info(path, SourceFormat::Jpeg);
  EXPECT_EQ(info.taken_at, "2024:02:03 04:05:06");
  EXPECT_EQ(info.iso, 6400u);
  // ASSERT stops the test before an empty optional would be dereferenced. The float comparisons
  // allow a few rounding steps, because exiftool chooses the fractions it stores for 1/80 and 1.8.
  ASSERT_TRUE(info.exposure_s);
  EXPECT_FLOAT_EQ(*info.exposure_s, 1.0f / 80.0f);
  ASSERT_TRUE(info.aperture);
  EXPECT_FLOAT_EQ(*info.aperture, 1.8f);
  EXPECT_EQ(info.orientation, Orientation::Rotate270);
}

}  // namespace capture_tests
}  // namespace lumivane::formats

// The pipeline on DNG files: probes, previews, sensor facts, decoding into
// frames, and the files the decoder cannot read.
#include "raw/pipeline.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "formats/orient.hpp"
#include "raw/decode.hpp"
#include "raw/decoder.hpp"
#include "raw/probe.hpp"
#include "raw/tests/dng_fixture.hpp"
#include "raw/tests/mosaic_builders.hpp"

namespace lumivane::raw {
namespace pipeline_tests {

namespace dng = testing::dng;
using dng::DngImage;
using dng::PreviewEncoding;

class RawProbe : public testing::DngFolder {};

// Optionals are compared whole, so a value that should be absent must be absent and not zero. The
// floats are compared exactly, so 28/10 has to round to the same float as the literal 2.8f.
TEST_F(RawProbe, CaptureDataIsReadExactly) {
  using dng::Rational;
  struct Case {
    const char* name;
    std::optional<std::string> original, created;
    std::optional<Rational> exposure, f_number;
    std::optional<std::string> taken_at;
    std::optional<float> exposure_s, aperture;
  };
  // A date that is blank or starts with a letter yields to the creation date, and if that is no
  // better there is none. A zero denominator (1/0, 28/0) means no value, while 0/1 is a real
  // exposure of 0 seconds and is kept.
  const Case cases[] = {
      {"original date", "2024:01:02 03:04:05", "2023:12:31 23:59:59", Rational{30, 1},
       Rational{28, 10}, "2024:01:02 03:04:05", 30.0f, 2.8f},
      {"blank original: the creation date", "    ", "2024:01:02 03:04:05", Rational{1, 250},
       Rational{4, 1}, "2024:01:02 03:04:05", 0.004f, 4.0f},
      {"original starting with a letter", "Mon Jan 1", "2024:02:03 04:05:06", std::nullopt,
       std::nullopt, "2024:02:03 04:05:06", std::nullopt, std::nullopt},
      {"trimmed", "  2024:05:06 07:08:09 ", std::nullopt, Rational{1, 0}, Rational{28, 0},
       "2024:05:06 07:08:09", std::nullopt, std::nullopt},
      {"no usable date", "none", "later", Rational{0, 1}, std::nullopt, std::nullopt, 0.0f,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DngImage image = flat(32, 24);
    image.exif.date_time_original = c.original;
    image.exif.create_date = c.created;
    image.exif.exposure_time = c.exposure;
    image.exif.f_number = c.f_number;
    image.exif.iso = 1600;
    const auto path = write("capture.dng", image);
    auto probe = probe_raw(path);
    ASSERT_TRUE(probe) << probe.error().text();
    EXPECT_EQ(probe->path, path);
    EXPECT_EQ(probe->taken_at, c.taken_at);
    EXPECT_EQ(probe->exposure_s, c.exposure_s);
    EXPECT_EQ(probe->aperture, c.aperture);
    EXPECT_EQ(probe->iso, 1600u);
    EXPECT_EQ(probe->kind, core::SourceFormat::Raw);
  }
}

TEST_F(RawProbe, EveryOrientationTurnsProbeFramePreviewAlike) {
  for (std::uint16_t exif : {1, 2, 3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE(exif);
    DngImage image = flat(40, 30);
    // Smaller than the 40 × 30 sensor and not square, so the sizes below show both that the active
    // area is used and whether the sides were swapped.
    image.active_area = dng::Rect{2, 2, 36, 26};
    image.orientation = exif;
    image.preview = testing::numbered_preview(16, 12);
    const auto path = write("turned.dng", image);
    const auto code = formats::orientation_from_exif(exif);
    // EXIF 5 to 8 exchange the sides: the 36 × 26 area comes out as 26 × 36.
    const bool quarter = exif >= 5 && exif <= 8;

    auto probe = probe_raw(path);
    ASSERT_TRUE(probe) << probe.error().text();
    EXPECT_EQ(probe->width, quarter ? 26u : 36u);
    EXPECT_EQ(probe->height, quarter ? 36u : 26u);

    // The frame arrives already turned, with the size the probe promised; a caller that applied
    // the orientation again would turn it twice.
    auto frame = decode_raw_frame(path);
    ASSERT_TRUE(frame) << frame.error().text();
    EXPECT_EQ(frame->width(), probe->width);
    EXPECT_EQ(frame->height(), probe->height);
    EXPECT_EQ(frame->kind(), core::SourceFormat::Raw);

    EXPECT_EQ(read_raw_orientation(path).value(), code);

    auto thumb = raw_thumbnail(path);
    ASSERT_TRUE(thumb) << thumb.error().text();
    ASSERT_TRUE(thumb->has_value());
    // The expected picture is made by turning the fixture's own pixels with the same code.
    // Comparing bytes is needed because mirrors and the half turn leave width and height
    // unchanged, so the size alone could not show a missing turn.
    formats::Rgb8Image original{image.preview.rgb, 16, 12};
    const auto expected = formats::apply_orientation(original, code);
    EXPECT_EQ((*thumb)->width, expected.width);
    EXPECT_EQ((*thumb)->height, expected.height);
    EXPECT_EQ((*thumb)->rgb, expected.rgb);
  }
}

// Orientation 6 makes the 32 × 16 preview 16 × 32. A second turn would bring back 32 × 16 and fail
// the size check, and the colours then tell a clockwise turn from a counterclockwise one.
TEST_F(RawProbe, AJpegPreviewIsDecodedFromItsBytesAndTurnedOnce) {
  DngImage image = flat(40, 30);
  image.orientation = 6;
  image.preview.encoding = PreviewEncoding::Jpeg;
  image.preview.width = 32;
  image.preview.height = 16;
  // Left half red, right half blue.
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      const bool left = x < 16;
      image.preview.rgb.insert(image.preview.rgb.end(),
                               {std::uint8_t(left ? 230 : 20), 20, std::uint8_t(left ? 20 : 230)});
    }
  }
  auto thumb = raw_thumbnail(write("jpeg.dng", image));
  ASSERT_TRUE(thumb && thumb->has_value());
  const formats::Rgb8Image& t = **thumb;
  ASSERT_EQ(t.width, 16u);
  ASSERT_EQ(t.height, 32u);
  // Turned 90° clockwise: the left half is now on top.
  EXPECT_GT(t.rgb[(2 * 16 + 8) * 3], 180);
  // Row 29, column 8, blue channel. Both probed rows, 2 and 29, lie far from the colour edge at
  // row 16, and the bar of 180 sits well under the stored 230, because JPEG does not keep values
  // exactly.
  EXPECT_GT(t.rgb[(29 * 16 + 8) * 3 + 2], 180);
}

TEST_F(RawProbe, NoEmbeddedPictureIsNotAnError) {
  // The result succeeds but holds an empty optional, so callers must test two things: whether
  // reading worked, and whether there is a picture.
  auto thumb = raw_thumbnail(write("bare.dng", flat(32, 24)));
  ASSERT_TRUE(thumb) << thumb.error().text();
  EXPECT_FALSE(thumb->has_value());
}

TEST_F(RawProbe, DefaultCropCountsFromTheActiveArea) {
  DngImage image = flat(40, 30);
  image.active_area = dng::Rect{2, 2, 36, 26};
  image.default_crop = dng::Rect{1, 3, 20, 16};
  const auto path = write("crop.dng", image);
  auto decoder = RawDecoder::open(path);
  ASSERT_TRUE(decoder);
  const auto raw = decoder->describe();
  ASSERT_TRUE(raw);
  // The file's crop is relative to the active area, the described one to the sensor: 2 + 1 = 3 and
  // 2 + 3 = 5. Anything indexing the full mosaic can use it without adding the corner again.
  EXPECT_EQ(raw->crop_area, (Rect{3, 5, 20, 16}));
  EXPECT_EQ(output_rect(*raw).value(), (Rect{3, 5, 20, 16}));
  EXPECT_EQ(probe_raw(path)->width, 20u);
  auto frame = decode_raw_frame(path);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width(), 20u);
  EXPECT_EQ(frame->height(), 16u);

  // It starts at 2 + 20 = 22 and would end at 42 on a sensor 40 wide. Such a crop is refused, not
  // replaced by the active area, and the probe refuses it with the same text as the decode, so it
  // does not announce a size that cannot be delivered.
  image.default_crop = dng::Rect{20, 3, 20, 16};  // reaches beyond the sensor
  const auto beyond = write("beyond.dng", image);
  EXPECT_EQ(probe_raw(beyond).error().text(), "raw: unsupported image structure");
  EXPECT_EQ(decode_raw_frame(beyond).error().text(), "raw: unsupported image structure");
}

TEST_F(RawProbe, SensorFactsOfMosaicAndLinearRaw) {
  auto mosaic = probe_raw_mosaic(write("mosaic.dng", flat(40, 30)));
  ASSERT_TRUE(mosaic);
  EXPECT_EQ(*mosaic, (RawMosaicInfo{40, 30, true}));
  DngImage linear = flat(40, 30);
  linear.structure = dng::RawStructure::LinearRaw16;
  // Linear raw stores three samples per pixel, so the buffer is three times the mosaic's; the
  // reported size still counts pixels.
  linear.samples.assign(40 * 30 * 3, 3000);
  const auto path = write("linear.dng", linear);
  EXPECT_EQ(probe_raw_mosaic(path).value(), (RawMosaicInfo{40, 30, false}));
  EXPECT_EQ(raw_sensor_info(path).value(), (std::pair<std::uint64_t, std::uint64_t>{40, 30}));
}

// The colour-filter table is in sensor coordinates: DNG places the pattern at
// the active area's corner, LibRaw at its own (even) margins.
class RawMosaic : public testing::DngFolder {};

TEST_F(RawMosaic, PatternPhaseAndLevelsForEveryActiveAreaParity) {
  using dng::CfaPattern;
  for (const CfaPattern layout :
       {CfaPattern::Rggb, CfaPattern::Bggr, CfaPattern::Grbg, CfaPattern::Gbrg}) {
    // These four corners cover each combination of even and odd x and y. The 34 × 26 area fits
    // even from (3, 3), ending at 37 and 29 on the 40 × 30 sensor.
    for (const auto& [ax, ay] : {std::pair{2u, 2u}, {3u, 2u}, {2u, 3u}, {3u, 3u}}) {
      SCOPED_TRACE(std::string(dng::cfa_name(layout)) + " at " + std::to_string(ax) + "," +
                   std::to_string(ay));
      // LibRaw wants at least 22 × 22 visible photosites.
      DngImage image = flat(40, 30);
      image.cfa = layout;
      image.active_area = dng::Rect{ax, ay, 34, 26};
      // Four different levels, listed in pattern order from the active area's corner, so
      // exchanging any two shows up in the check of the described levels.
      image.black_level = {100, 110, 120, 130};
      // Only the red photosites see light.
      for (std::uint32_t y = 0; y < 30; ++y) {
        for (std::uint32_t x = 0; x < 40; ++x) {
          // Shifts sensor coordinates into the pattern's phase at the active area's corner. With
          // ax = 3, column 3 gives 3 + 2 − 1 = 4, an even column like the pattern's first. Adding
          // 2, a whole period, changes no colour but keeps the unsigned subtraction from wrapping
          // at x = 0.
          const bool red = dng::cfa_colour(layout, x + 2 - ax % 2, y + 2 - ay % 2) == 0;
          // 130 is the highest of the four black levels, so unlit photosites read at most 30 above
          // their own black.
          image.samples[y * 40 + x] = red ? 8000 : 130;
        }
      }
      const auto path = write("phase.dng", image);
      auto raw = load_raw_mosaic(path);
      ASSERT_TRUE(raw) << raw.error().text();
      EXPECT_EQ(raw->width, 40u);
      // The loaded mosaic keeps the whole sensor with a stride of 40; indexing it by the active
      // area's width of 34 would read the wrong photosite.
      EXPECT_EQ(raw->samples[ay * 40 + ax], image.samples[ay * 40 + ax]);
      auto decoder = RawDecoder::open(path);
      const RawImage described = decoder->describe().value();
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const std::uint64_t sx = ax + dx;
          const std::uint64_t sy = ay + dy;
          EXPECT_EQ(described.cfa.at(sy, sx), dng::cfa_colour(layout, dx, dy));
          // The described levels are indexed by the parity of sensor coordinates, not by position
          // in the active area. With the corner at (3, 2), the pattern's first level, 100, belongs
          // at index 0 × 2 + 1 = 1.
          EXPECT_EQ(described.black_levels[(sy % 2) * 2 + sx % 2],
                    static_cast<float>(image.black_level[dy * 2 + dx]));
        }
      }
      EXPECT_EQ(described.white_levels, (std::array<float, 4>{16383, 16383, 16383, 16383}));
      EXPECT_EQ(described.active_area, (Rect{ax, ay, 34, 26}));

      auto frame = decode_raw_frame(path);
      ASSERT_TRUE(frame) << frame.error().text();
      ASSERT_EQ(frame->width(), 34u);
      ASSERT_EQ(frame->height(), 26u);
      // The pixel at column 17, row 13, in the middle of the frame and away from the borders. A
      // pattern phase off by one row or column would send the light into green, and off by both
      // into blue, so a bright red alone proves the phase.
      const auto px = frame->rgb().subspan((13 * 34 + 17) * 3, 3);
      EXPECT_GT(px[0], 40000);
      EXPECT_LT(px[1], 8000);
      EXPECT_LT(px[2], 8000);
    }
  }
}

TEST_F(RawMosaic, AGreyCardDevelopsGreyThroughTheCamerasWhiteBalance) {
  DngImage image = flat(32, 24);
  image.as_shot_neutral = std::array<double, 3>{0.5, 1.0, 0.8};
  image.black_level = {256};
  // The camera sees grey as neutral × level above black.
  for (std::uint32_t y = 0; y < 24; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      const double neutral = (*image.as_shot_neutral)[dng::cfa_colour(image.cfa, x, y)];
      // Builds what the sensor would record for a grey at 0.2 of the range above black. The range
      // is 16383 − 256 = 16127, so green holds 256 + 3225 = 3481, red at half of that light 1868
      // and blue at 0.8 of it 2836. White balance has to undo exactly these ratios.
      image.samples[y * 32 + x] = static_cast<std::uint16_t>(256 + neutral * 0.2 * (16383 - 256));
    }
  }
  auto frame = decode_raw_frame(write("grey.dng", image));
  ASSERT_TRUE(frame) << frame.error().text();
  const auto rgb = frame->rgb();
  for (std::size_t px = 0; px < rgb.size() / 3; ++px) {
    // The assertions end the test at the first bad pixel instead of reporting the whole frame. The
    // tolerance of 80 in 65535 leaves room for the samples having been cut to whole numbers.
    ASSERT_NEAR(rgb[px * 3], rgb[px * 3 + 1], 80) << px;
    ASSERT_NEAR(rgb[px * 3 + 2], rgb[px * 3 + 1], 80) << px;
  }
  // Equal channels alone would also pass if the picture were too bright or too dark. This ties the
  // grey to its level: 0.2 through the sRGB curve is about 0.4845, or roughly 31750 of 65535.
  EXPECT_NEAR(rgb[1], testing::sample_of(0.2f), 100);
}

TEST_F(RawMosaic, LinearRawIsDevelopedByTheDecoderToTheProbedSize) {
  DngImage linear = flat(40, 30);
  linear.structure = dng::RawStructure::LinearRaw16;
  linear.samples.assign(40 * 30 * 3, 3000);
  // Odd corner and odd sides: neither the probe nor the decoder's own development may round them
  // to even numbers. Orientation 8 then turns 37 × 27 into 27 × 37.
  linear.active_area = dng::Rect{1, 1, 37, 27};
  linear.orientation = 8;
  const auto path = write("linear.dng", linear);
  auto probe = probe_raw(path);
  ASSERT_TRUE(probe) << probe.error().text();
  EXPECT_EQ(probe->width, 27u);
  EXPECT_EQ(probe->height, 37u);
  auto frame = decode_raw_frame(path);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->width(), 27u);
  EXPECT_EQ(frame->height(), 37u);
  // The same file that probes and decodes is refused here, since subtracting darks needs the
  // mosaic itself.
  EXPECT_EQ(load_raw_mosaic(path).error().text(),
            "raw darks: this raw is not a colour mosaic; darks can only be subtracted before "
            "demosaicing");
}

// Files the decoder cannot read fail with its own text, one by one, and the
// next file decodes as ever.
class RawFailures : public testing::DngFolder {};

TEST_F(RawFailures, EachFailsWithItsTextAndTheNextFileStillDecodes) {
  DngImage truncated = flat(40, 30);
  truncated.truncate_samples = 0.5;
  DngImage floats = flat(40, 30);
  floats.structure = dng::RawStructure::LinearRawFloat;
  floats.samples.assign(40 * 30 * 3, 3000);
  DngImage deflate = flat(40, 30);
  deflate.structure = dng::RawStructure::DeflateCfa16;
  std::filesystem::create_directories(dir_ / "folder.dng");
  { std::ofstream(dir_ / "empty.dng"); }
  { std::ofstream(dir_ / "text.nef") << "not a raw file at all"; }
  // Opening either for reading would wait for a writer or read nothing forever.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.dng").c_str(), 0600), 0);
  // The link is judged by what it points to: a device, which is refused as not being a regular
  // file before anything is read from it.
  std::filesystem::create_symlink("/dev/zero", dir_ / "zero.cr2");

  struct Case {
    std::filesystem::path path;
    std::optional<std::string> probe_error;  // absent: the probe succeeds
    std::string decode_error;
    bool unpacks;  // the samples were asked for, and the caller's work ran meanwhile
  };
  const std::string unsupported = "raw: Unsupported file format or not RAW file";
  // A file can pass the probe and still fail to decode: the truncated and deflate rows describe an
  // image whose damage only shows once its samples are unpacked. The rows marked false fail before
  // that point.
  const Case cases[] = {
      {dir_ / "missing.dng", "io: No such file or directory (os error 2)",
       "io: No such file or directory (os error 2)", false},
      {dir_ / "folder.dng", "io: Is a directory (os error 21)", "io: Is a directory (os error 21)",
       false},
      {dir_ / "pipe.dng", "io: not a regular file", "io: not a regular file", false},
      {dir_ / "zero.cr2", "io: not a regular file", "io: not a regular file", false},
      {dir_ / "empty.dng", "raw: Input/output error", "raw: Input/output error", false},
      {dir_ / "text.nef", "raw: Input/output error", "raw: Input/output error", false},
      {write("truncated.dng", truncated), std::nullopt, "raw: Input/output error", true},
      {write("float.dng", floats), unsupported, unsupported, false},
      {write("deflate.dng", deflate), std::nullopt, "raw: Corrupted data or unexpected EOF", true},
  };
  const auto good = write("good.dng", flat(32, 24));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    auto probe = probe_raw(c.path);
    if (c.probe_error) {
      // A success is replaced by a plain word, so error() is not called on a result that holds a
      // value, and the failure message says that a probe came back where an error was due.
      EXPECT_EQ(probe ? std::string("a probe") : probe.error().text(), *c.probe_error);
    } else {
      EXPECT_TRUE(probe) << probe.error().text();
    }
    int ran = 0;
    // The callback counts how often the caller's work runs. It must run once when unpacking was
    // started, even if that then fails, and not at all when the file is refused earlier.
    auto frame = decode_raw_frame(c.path, [&] { ++ran; });
    EXPECT_EQ(frame ? std::string("a frame") : frame.error().text(), c.decode_error);
    EXPECT_EQ(ran, c.unpacks ? 1 : 0);
    ran = 0;
    // Decoding a good file after each bad one shows that a failure leaves nothing behind that
    // would spoil the next decode.
    EXPECT_TRUE(decode_raw_frame(good, [&] { ++ran; }));
    EXPECT_EQ(ran, 1);
  }
}

// LibRaw tidies Hasselblad model names in fixed 64-byte fields and appends
// to them; names that already fill a field once ended the whole process.
TEST_F(RawFailures, CameraNamesThatFillTheDecodersFieldsAreScreened) {
  // 63 characters and the closing null fill a 64-byte field exactly; the dashed name below has the
  // same length, 40 + 1 + 22.
  const std::string full(63, 'H');
  const std::string dashed = std::string(40, 'C') + "-" + std::string(22, 'V');
  struct Case {
    const char* name;
    std::string model, unique_camera_model;
  };
  const Case cases[] = {
      {"model", full, "Hasselblad"},
      {"unique camera model", "Hasselblad", full},
      {"both, with the sensor after a dash", dashed, dashed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DngImage image = flat(32, 24);
    image.make = "Hasselblad";
    image.model = c.model;
    image.unique_camera_model = c.unique_camera_model;
    const auto path = write("names.dng", image);
    // Reaching the checks at all shows the process survived. The file must also remain usable: a
    // long name is no reason to refuse the picture.
    auto probe = probe_raw(path);
    ASSERT_TRUE(probe) << probe.error().text();
    EXPECT_EQ(probe->width, 32u);
    auto frame = decode_raw_frame(path);
    ASSERT_TRUE(frame) << frame.error().text();
    EXPECT_EQ(frame->width(), 32u);
  }
}

TEST(HotSitesToCrop, KeepsTheRectanglesSitesAndTurnsThem) {
  // Sensor 10 wide; rectangle at (2, 1), 4 × 3. Sensor (5, 3) is (3, 2) in it.
  const Rect rect{2, 1, 4, 3};
  // Sites are indices into the whole sensor, y × width + x, here 35; the results index the turned
  // rectangle by its own width.
  const std::uint32_t site = 3 * 10 + 5;
  struct Case {
    formats::Orientation code;
    std::uint32_t x, y;
  };
  // Positions of (3, 2) after each turn of the 4 × 3 rectangle. Rotate90 maps (x, y) to (3 − 1 −
  // y, x) = (0, 3), which at the turned width of 3 is index 9.
  const Case cases[] = {
      {formats::Orientation::Identity, 3, 2},   {formats::Orientation::MirrorX, 0, 2},
      {formats::Orientation::Rotate180, 0, 0},  {formats::Orientation::MirrorY, 3, 0},
      {formats::Orientation::Transpose, 2, 3},  {formats::Orientation::Rotate90, 0, 3},
      {formats::Orientation::Transverse, 0, 0}, {formats::Orientation::Rotate270, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    const std::uint32_t width = formats::swaps_sides(c.code) ? 3 : 4;
    // Left of, above, right of and below the rectangle are dropped.
    const std::vector<std::uint32_t> sites = {1 * 10 + 1, 0 * 10 + 3, site, 2 * 10 + 6, 4 * 10 + 3};
    // The other four sites lie just one step outside, such as x = 6 where the rectangle covers 2
    // to 5, so a bound that is off by one would let an extra site through.
    EXPECT_EQ(hot_sites_to_crop(sites, 10, rect, c.code, width),
              (std::vector<std::uint32_t>{c.x + c.y * width}));
  }
  // With a sensor width of 0 no index could be split into row and column, yet an empty list must
  // still give an empty result.
  EXPECT_TRUE(hot_sites_to_crop({}, 0, rect, formats::Orientation::Identity, 4).empty());
}

TEST(OwnDevelopment, TakesRedGreenBlueMosaicsOnly) {
  using testing::bayer;
  using testing::pattern_of;
  // Sets just the pattern and the photometric kind, so the answer has to come from these two and
  // not from size or samples.
  const auto with = [](CfaPattern p, Photometric ph = Photometric::Cfa) {
    RawImage raw;
    raw.cfa = std::move(p);
    raw.photometric = ph;
    return raw;
  };
  EXPECT_TRUE(takes_own_development(with(bayer("RGGB"))));
  // A period of 6 × 3 is accepted as well: what counts is that red, green and blue all occur and
  // nothing else does. RGGE below fails for its fourth colour, RGGR for its missing blue.
  EXPECT_TRUE(takes_own_development(with(pattern_of("GGRGGBGGBGGRBRGRBG", 6, 3))));
  EXPECT_FALSE(takes_own_development(with(bayer("CYGM"))));
  EXPECT_FALSE(takes_own_development(with(bayer("RGGE"))));
  EXPECT_FALSE(takes_own_development(with(bayer("RGGR"))));
  EXPECT_FALSE(takes_own_development(with(bayer("RGGB"), Photometric::Other)));
}

}  // namespace pipeline_tests
}  // namespace lumivane::raw

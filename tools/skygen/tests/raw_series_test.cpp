// Camera raw series and dark frames: darks hold the same hot pixels without
// the sky, DNG mosaics take each photosite's colour plus its black level up
// to the white level, and LibRaw's tools read a series with its size, colour
// pattern, capture times and orientation.

#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/support/nlohmann_json.hpp"
#include "tools/dng/dng_writer.hpp"
#include "tools/dng/tiff_io.hpp"
#include "tools/skygen/dng_frames.hpp"
#include "tools/skygen/skygen.hpp"
#include "tools/skygen/tests/sky_test_support.hpp"
#include "tools/skygen/writers.hpp"

namespace lumivane::tools::skygen {
namespace raw_series_tests {

namespace fs = std::filesystem;

using testing::bytes_of;
using testing::fnv1a;
using testing::have;
using testing::make_model;
using testing::quoted;
using testing::run_command;
using testing::run_skygen;
using testing::scratch_dir;
using testing::ToolRun;

// The 16-bit samples of a file's raw directory (directory 0's SubIFD), or of
// a 16-bit RGB TIFF's directory 0.
struct Samples {
  std::uint32_t width = 0, height = 0;
  std::uint16_t channels = 0;
  // Samples lie row by row with the channels interleaved, so channel c of pixel (x, y) is
  // values[(y * width + x) * channels + c]. A one-channel mosaic reduces this to y * width + x.
  std::vector<std::uint16_t> values;
};

// Uses EXPECT rather than ASSERT because gtest's fatal assertions work only in functions that
// return void. A file that won't open gives an empty Samples, which the callers' size assertions
// then stop on before they index values.
Samples read_samples(const fs::path& path, bool raw_directory) {
  Samples s;
  // A null handler silences libtiff's warnings for the whole process, not just for this file.
  TIFFSetWarningHandler(nullptr);
  const dng::TiffPtr tif(TIFFOpen(path.c_str(), "r"));
  EXPECT_TRUE(tif);
  if (!tif) return s;
  TIFF* t = tif.get();
  if (raw_directory) {
    std::uint16_t n = 0;
    std::uint64_t* offsets = nullptr;
    // The && keeps offsets from being read when the tag is absent and the pointer still null. The
    // array belongs to libtiff, so it is not freed here, and its first entry is used before the
    // switch of directory.
    EXPECT_TRUE(TIFFGetField(t, TIFFTAG_SUBIFD, &n, &offsets) == 1 &&
                TIFFSetSubDirectory(t, offsets[0]) == 1);
  }
  std::uint16_t bits = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &s.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &s.height);
  TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &s.channels);
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
  // The row buffer below holds 16-bit elements, so this depth is what makes its size and the
  // copied values meaningful.
  EXPECT_EQ(bits, 16);
  std::vector<std::uint16_t> row(std::size_t{s.width} * s.channels);
  for (std::uint32_t y = 0; y < s.height; ++y) {
    EXPECT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1);
    s.values.insert(s.values.end(), row.begin(), row.end());
  }
  return s;
}

// ---- darks ------------------------------------------------------------------

SkyParams hot_scene(NoisePreset noise) {
  // The trail crosses the frame and the flickering pixels are present on purpose: a dark that drew
  // either would break the limit on its brightest ordinary sample. Changing this scene also
  // changes the digest pinned in SamplesArePinned.
  SkyParams p;
  p.width = 90;
  p.height = 60;
  p.frames = 4;
  p.seed = 11;
  p.noise = noise;
  p.hot_pixels = 6;
  p.flicker_pixels = 4;
  p.trails.push_back({{5, 10}, {85, 30}, {0, 3}, 4, 20000, 1, 0, 15});
  return p;
}

TEST(Darks, HoldTheFixedHotPixelsUnderNoiseAndNothingElse) {
  for (NoisePreset noise : {NoisePreset::Raw, NoisePreset::Jpeg}) {
    SCOPED_TRACE(noise == NoisePreset::Raw ? "raw" : "jpeg");
    const SkyModel model = make_model(hot_scene(noise));
    const SeriesTruth& truth = model.truth();
    ASSERT_EQ(truth.hot_pixels.size(), 6u);
    Image16 first, second;
    model.render_dark_into(0, first);
    model.render_dark_into(1, second);
    ASSERT_EQ(first.width, 90u);
    ASSERT_EQ(first.rgb.size(), 90u * 60 * 3);
    EXPECT_NE(first.rgb, second.rgb) << "each dark draws its own noise";
    for (const Image16* dark : {&first, &second}) {
      // Marks the hot places by pixel index, y * 90 + x, so that the second pass can leave them
      // out.
      std::vector<bool> hot(90 * 60, false);
      for (const HotPixel& h : truth.hot_pixels) {
        const std::size_t i = std::size_t{h.y} * 90 + h.x;
        hot[i] = true;
        const std::uint16_t* px = dark->rgb.data() + i * 3;
        // One channel above the limit is enough, so the check holds whichever colour a hot pixel
        // is strongest in.
        EXPECT_GT(*std::max_element(px, px + 3), 15000) << h.x << "," << h.y;
      }
      // Everything else, flickering pixels and the trail's path included, is
      // noise about zero: far below the sky of a light frame.
      std::uint16_t brightest = 0;
      for (std::size_t i = 0; i < hot.size(); ++i) {
        if (hot[i]) continue;
        for (int c = 0; c < 3; ++c) brightest = std::max(brightest, dark->rgb[i * 3 + c]);
      }
      // Both limits stay far under the 15000 demanded of hot pixels, so the two groups cannot
      // overlap. The limit depends on the preset because the noise does.
      EXPECT_LT(brightest, noise == NoisePreset::Raw ? 300 : 2000);
    }
  }
}

// Dark samples are fixtures too: the same on every machine.
TEST(Darks, SamplesArePinned) {
  const SkyModel model = make_model(hot_scene(NoisePreset::Raw));
  Image16 dark;
  std::vector<std::uint16_t> all;
  for (std::uint32_t i = 0; i < 2; ++i) {
    model.render_dark_into(i, dark);
    all.insert(all.end(), dark.rgb.begin(), dark.rgb.end());
  }
  // The digest covers dark 0 followed by dark 1, so a change to a sample of either one shows up
  // here.
  EXPECT_EQ(fnv1a(all), 9592572146953808775ull);
}

// ---- DNG frames ---------------------------------------------------------------

TEST(DngFrames, PhotositesTakeTheirColourPlusBlackClippedAtWhite) {
  // An odd margin puts the active area's corner on odd sensor coordinates.
  for (std::uint32_t margin : {0u, 3u}) {
    SCOPED_TRACE(margin);
    Image16 frame;
    frame.width = 30;
    frame.height = 24;
    for (std::uint32_t i = 0; i < frame.width * frame.height; ++i) {
      for (std::uint32_t c = 0; c < 3; ++c) {
        // Values run from 0 to 4999, past the white level of 4000, so some photosites must clip.
        // The channels lie 1000 apart modulo 5000, which exposes a wrong colour choice: pixel 0 is
        // 0, 1000, 2000 and pixel 100 is 3700, 4700, 700.
        frame.rgb.push_back(static_cast<std::uint16_t>((i * 37 + c * 1000) % 5000));
      }
    }
    RawOptions raw;
    raw.cfa = dng::CfaPattern::Bggr;
    // Four different levels, in row order over the 2 x 2 cell, so that a swapped row or column
    // gives a wrong sample.
    raw.black = {100, 200, 300, 400};
    raw.white = 4000;
    raw.margin = margin;
    const fs::path path = scratch_dir("levels") / "frame.dng";
    ASSERT_TRUE(write_image(path, frame, CaptureData{}, WriteOptions{FileFormat::Dng, 90, raw}));
    const Samples s = read_samples(path, true);
    // The margin surrounds the active area on all four sides, so each dimension grows by twice its
    // width.
    ASSERT_EQ(s.width, 30 + 2 * margin);
    ASSERT_EQ(s.height, 24 + 2 * margin);
    ASSERT_EQ(s.channels, 1);
    int clipped = 0;
    for (std::uint32_t y = 0; y < s.height; ++y) {
      for (std::uint32_t x = 0; x < s.width; ++x) {
        // Cells and colours count from the active area's corner: BG / GR.
        const std::uint32_t ax = x + 2 - margin % 2, ay = y + 2 - margin % 2;
        // ax and ay have the parity of x - margin and y - margin, and the added 2 keeps the
        // unsigned values from wrapping inside the margin. With margin 3, x = 3 gives 4, an even
        // column like the active area's first, and x = 0 gives 1, an odd one.
        const std::uint32_t black = raw.black[(ay % 2) * 2 + ax % 2];
        // Even row and even column is blue (channel 2), odd and odd is red (channel 0), and the
        // two mixed cells are green (channel 1).
        const std::uint32_t colour = ax % 2 == 0 && ay % 2 == 0   ? 2
                                     : ax % 2 == 1 && ay % 2 == 1 ? 0
                                                                  : 1;
        const bool masked = x < margin || y < margin || x >= margin + 30 || y >= margin + 24;
        // A masked photosite sees no light and holds its cell's black level alone. The frame is
        // indexed only for active ones, since y - margin and x - margin would wrap in the margin.
        std::uint32_t expected = black;
        if (!masked) {
          const std::size_t pixel = std::size_t{y - margin} * 30 + (x - margin);
          // Black is added first and the sum is clipped afterwards. With no margin, pixel 0 is
          // blue: 2000 + 100 = 2100. Pixel 100, at (10, 3), is green in cell 2: 4700 + 300 = 5000,
          // stored as 4000.
          expected = std::min<std::uint32_t>(frame.rgb[pixel * 3 + colour] + black, 4000);
          clipped += expected == 4000;
        }
        ASSERT_EQ(s.values[std::size_t{y} * s.width + x], expected) << x << "," << y;
      }
    }
    // Makes sure the pattern really reached the white level, or the clipping would pass untested.
    EXPECT_GT(clipped, 0);
  }
}

TEST(DngFrames, RefuseLevelsAndSizesNoReaderTakes) {
  struct Case {
    const char* what;
    RawOptions raw;
    std::uint32_t side;
    const char* message;
  };
  // Each case starts from the default options and changes only what its refusal needs, so the
  // expected message has one cause.
  auto with = [](auto change) {
    RawOptions raw;
    change(raw);
    return raw;
  };
  const Case cases[] = {
      {"white 0", with([](RawOptions& r) { r.white = 0; }), 30, "--white must be 1 to 65535"},
      {"two blacks", with([](RawOptions& r) {
         r.black = {1, 2};
       }),
       30, "--black takes one level or four, one per 2 x 2 cell"},
      {"black at white", with([](RawOptions& r) {
         // Only the last cell reaches the white level, and it equals it without passing it: the
         // check must cover all four cells and be strict.
         r.black = {0, 0, 0, 1000}, r.white = 1000;
       }),
       30, "every black level must lie below the white level"},
      {"margin", with([](RawOptions& r) { r.margin = 1001; }), 30, "--margin must be at most 1000"},
      {"small", RawOptions{}, 21, "dng frames need at least 22 x 22 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image16 frame;
    // Only the width varies. The small case is 21 x 30, so one short side must be enough for a
    // refusal.
    frame.width = c.side;
    frame.height = 30;
    frame.rgb.assign(std::size_t{c.side} * 30 * 3, 1000);
    const fs::path path = scratch_dir("refused") / "frame.dng";
    const auto written = write_image(path, frame, CaptureData{}, {FileFormat::Dng, 90, c.raw});
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), path.string() + ": " + c.message);
    // A refusal must leave no file behind, not even an empty or partial one.
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST(DngFrames, ThePreviewIsTheFrameShrunkToAtMost256Pixels) {
  Image16 frame;
  frame.width = 600;
  frame.height = 90;
  frame.rgb.assign(600 * 90 * 3, 0);
  // Left half at full scale above black, right half dark.
  for (std::uint32_t y = 0; y < 90; ++y) {
    for (std::uint32_t x = 0; x < 300; ++x) {
      for (int c = 0; c < 3; ++c) frame.rgb[(std::size_t{y} * 600 + x) * 3 + c] = 65000;
    }
  }
  RawOptions raw;
  raw.black = {1000};
  raw.white = 17000;  // 16000 above black: the left half saturates
  // Blocks of 2 would leave the long side at 300, still over 256, so 3 is the smallest whole step
  // that fits: 600 / 3 = 200 and 90 / 3 = 30.
  const dng::Preview p = make_preview(frame, raw, 80);
  EXPECT_EQ(p.width, 200u);  // blocks of 3 × 3
  EXPECT_EQ(p.height, 30u);
  EXPECT_EQ(p.jpeg_quality, 80);
  EXPECT_EQ(p.rgb[0], 255);
  // Preview pixel (150, 10) averages source columns 450 to 452, well inside the dark right half.
  EXPECT_EQ(p.rgb[(std::size_t{10} * 200 + 150) * 3], 0);
  frame.rgb.assign(600 * 90 * 3, 4000);  // a quarter of the range: half brightness after sqrt
  // 4000 of 16000 is 0.25, its root is 0.5, and 0.5 * 255 = 127.5 rounds up to 128. Index 5 is the
  // last channel of the second pixel.
  EXPECT_EQ(make_preview(frame, raw, 80).rgb[5], 128);
}

// ---- a series through LibRaw's tools ------------------------------------------

TEST(DngSeries, RawIdentifyReadsSizePatternAndCaptureTimesOfLightsAndDarks) {
  if (!have("raw-identify")) GTEST_SKIP() << "raw-identify (libraw-bin) is not installed";
  const fs::path dir = scratch_dir("series");
  const ToolRun made = run_skygen("--out " + quoted(dir) +
                                  " --format dng --frames 3 --darks 1 --width 64 --height 40 "
                                  "--cfa GRBG --margin 2 --orientation 6 --hot 2 "
                                  "--start '2024:12:31 23:59:30' --exposure 15 --interval 20");
  ASSERT_EQ(made.status, 0) << made.output;
  // Listed in capture order, matching the times below. The dark follows the lights at the same 20
  // s interval, three intervals after the start, which carries it across midnight into the new
  // year. Lights are numbered from 0, darks from 1.
  const char* files[] = {"frame_0000.dng", "frame_0001.dng", "frame_0002.dng", "dark_0001.dng"};
  // LibRaw prints its timestamp with ctime, in the same zone it read it in.
  const char* times[] = {"Tue Dec 31 23:59:30 2024", "Tue Dec 31 23:59:50 2024",
                         "Wed Jan  1 00:00:10 2025", "Wed Jan  1 00:00:30 2025"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(files[i]);
    const ToolRun r = run_command("raw-identify -v " + quoted(dir / files[i]) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    // Orientation 6 stores the 64 x 40 picture as 40 x 64, and a margin of 2 on every side makes
    // the full size 44 x 68. The output size is upright again.
    for (const std::string& line : {
             "Timestamp: " + std::string(times[i]),
             std::string("ISO speed: 1600"),
             std::string("Shutter: 15.0 sec"),
             std::string("Aperture: f/2.8"),
             std::string("Full size:     44 x 68"),  // stored on its side, with the margin
             std::string("Image size:    40 x 64"),
             std::string("Output size:   64 x 40"),
             std::string("Image flip: 6"),
             std::string("Filter pattern: GRBGGRBGGRBGGRBG"),
             std::string("black: 512"),  // one level for every cell
             std::string("BlackLevelRepeatDim: 1 x 1"),
             std::string("Thumb size:    40 x 64"),
         }) {
      // The newline pins the end of the value, so that "black: 512" does not match a longer number
      // such as 5120.
      EXPECT_NE(r.output.find(line + "\n"), std::string::npos) << line << "\n" << r.output;
    }
  }
  const auto truth = nlohmann::json::parse(bytes_of(dir / "truth.json"));
  EXPECT_EQ(truth["capture"]["format"], "dng");
  EXPECT_EQ(truth["capture"]["raw"]["cfa"], "GRBG");
  // The command line sets neither black nor white, so these two checks pin the defaults.
  EXPECT_EQ(truth["capture"]["raw"]["black"], nlohmann::json::array({512}));
  EXPECT_EQ(truth["capture"]["raw"]["white"], 65535);
  EXPECT_EQ(truth["capture"]["raw"]["margin"], 2);
  ASSERT_EQ(truth["darks"].size(), 1u);
  EXPECT_EQ(truth["darks"][0]["file"], "dark_0001.dng");
  EXPECT_EQ(truth["darks"][0]["taken_at"], "2025:01:01 00:00:30");
  EXPECT_EQ(truth["frames"][2]["file"], "frame_0002.dng");
}

// The decoder's own development turns the picture upright by the tag: a hot
// pixel then lies where the truth puts it, whatever the orientation.
TEST(DngSeries, HotPixelsLieAtTheirUprightPlacesAfterLibRawDevelopsThem) {
  if (!have("dcraw_emu")) GTEST_SKIP() << "dcraw_emu (libraw-bin) is not installed";
  // These four tags are the pure rotations, by 0, 180 and 90 degrees either way. The mirrored
  // orientations are not covered.
  for (const char* orientation : {"1", "3", "6", "8"}) {
    SCOPED_TRACE(orientation);
    const fs::path dir = scratch_dir(std::string("upright_") + orientation);
    // Without stars or ground, the single hot pixel is left as the brightest thing in the frame,
    // which the search below relies on.
    const ToolRun made =
        run_skygen("--out " + quoted(dir) + " --format dng --frames 1 --width 60 --height 36 " +
                   "--stars 0 --ground 0 --hot 1 --margin 2 --black 256 --cfa BGGR --orientation " +
                   orientation);
    ASSERT_EQ(made.status, 0) << made.output;
    const auto truth = nlohmann::json::parse(bytes_of(dir / "truth.json"));
    ASSERT_EQ(truth["hot_pixels"].size(), 1u);
    const int hx = truth["hot_pixels"][0]["x"], hy = truth["hot_pixels"][0]["y"];
    // Linear 16-bit, camera colours, no white balance, bilinear.
    const fs::path developed = dir / "developed.tiff";
    const ToolRun dev = run_command("dcraw_emu -4 -T -o 0 -r 1 1 1 1 -q 0 -Z " + quoted(developed) +
                                    " " + quoted(dir / "frame_0000.dng") + " 2>&1");
    ASSERT_EQ(dev.status, 0) << dev.output;
    const Samples s = read_samples(developed, false);
    // The sides differ, so a picture left lying on its side fails here before its pixels are
    // searched.
    ASSERT_EQ(s.width, 60u);
    ASSERT_EQ(s.height, 36u);
    ASSERT_EQ(s.channels, 3);
    std::size_t brightest = 0;
    std::uint32_t best = 0;
    for (std::size_t i = 0; i < std::size_t{s.width} * s.height; ++i) {
      // Summing the channels finds the peak whichever colour the photosite had. Bilinear
      // interpolation spreads it to its neighbours only in part, so the sum stays highest at its
      // own place. The sum needs 32 bits, as three samples can reach 196605.
      const std::uint32_t v =
          std::uint32_t{s.values[i * 3]} + s.values[i * 3 + 1] + s.values[i * 3 + 2];
      if (v > best) {
        best = v;
        brightest = i;
      }
    }
    // The index counts along rows: at width 60, index 754 is column 34 of row 12.
    EXPECT_EQ(static_cast<int>(brightest % s.width), hx);
    EXPECT_EQ(static_cast<int>(brightest / s.width), hy);
  }
}

}  // namespace raw_series_tests
}  // namespace lumivane::tools::skygen

/*
 * Drives build_calibration with small files in a temporary folder and checks what it returns, what
 * it announces and what it leaves in the cache cell. The fixture holds the cell, the run flags and
 * the decode budget, so later builds inside one test see what earlier ones left behind. Reuse is
 * told from rebuilding by the identity of the shared calibration pointer, by the collected status
 * texts and by the change in dark_frames_decoded(). Some raw names hold filler bytes or no file at
 * all, so a build that really opens them fails, and that failure exposes a cache miss.
 */
#include "desktop/jobs/calibration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/tests/test_files.hpp"
#include "desktop/jobs/dark_frames.hpp"
#include "desktop/jobs/decode.hpp"
#include "desktop/jobs/testing/fixtures.hpp"
#include "raw/pipeline.hpp"

namespace lumivane::jobs {
namespace calibration_tests {

namespace fs = std::filesystem;
namespace sky = tools::skygen;
using Paths = std::vector<std::string>;

// The sides differ so that a quarter turn shows up as swapped width and height. The size mismatch
// test spells them out as 24x16 in its expected text.
constexpr std::uint32_t kWidth = 24;
constexpr std::uint32_t kHeight = 16;

constexpr const char* kHotMapNeedsRawLights =
    "hot map: raw lights only — darkless hot repair needs the mosaic";

// Returns null both when another kind of calibration is held and when the pointer itself is null.
// Comparing two results compares addresses, so equality means the very same master dark object,
// not equal pixels.
std::shared_ptr<const core::RgbCalibration> rgb_of(const Calibration& c) {
  const auto* rgb = std::get_if<Calibration::Rgb>(&c.value);
  return rgb == nullptr ? nullptr : rgb->dark;
}

// GoogleTest makes a new fixture for each test, so cache, flags and statuses start fresh there but
// carry over between the builds and table rows of one test.
class BuildCalibration : public ::testing::Test {
 protected:
  // Passes the fixture's own flags, cache and budget to the builder, so a test steers a build by
  // setting those members first.
  Result<Calibration, std::string> build(std::span<const core::ImageProbe> lights,
                                         const Paths& darks, bool self_hot) {
    // Phase and count become one string, for example "master_dark 3", which lets a test compare
    // the whole sequence at once.
    const auto status = [this](std::string_view phase, std::uint64_t count) {
      statuses_.push_back(std::string(phase) + " " + std::to_string(count));
      // Cancelling from inside the callback fixes the moment exactly: the phase has been announced
      // and no dark has been decoded yet.
      if (cancel_on_status_) flags_.cancel();
    };
    return build_calibration(lights, darks, self_hot, flags_, cache_, status, budget_);
  }

  // Dark frames of one camera with the same hot pixels, as 16-bit TIFF.
  Paths write_darks(const std::string& stem, std::uint32_t count, std::uint32_t width = kWidth,
                    std::uint32_t height = kHeight, sky::CaptureData capture = sky::CaptureData{}) {
    sky::SkyParams params;
    params.width = width;
    params.height = height;
    // The number of files comes from count below; each one is rendered by its own index through
    // render_dark_into.
    params.frames = 1;
    params.noise = sky::NoisePreset::Raw;
    params.hot_pixels = 3;
    const sky::SkyModel model = testing::make_sky(params);
    const auto dark = [&](std::uint32_t i) {
      sky::Image16 image;
      model.render_dark_into(i, image);
      return image;
    };
    return testing::write_series(dir_.path(), stem, count, dark, {sky::FileFormat::Tiff16},
                                 capture);
  }

  // A file under a name; its content matters only to the fingerprint.
  std::string write_file(const std::string& name) {
    const fs::path path = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a caller can take its fingerprint.
    std::ofstream(path, std::ios::binary) << "bytes of " << name;
    return path.string();
  }

  // The lights need not exist on disk. The decision table relies on their suffixes alone to tell
  // raw lights from others.
  std::vector<core::ImageProbe> named_lights(const Paths& names) {
    std::vector<core::ImageProbe> lights;
    for (const std::string& name : names) lights.push_back(unreadable_probe(dir_ / name));
    return lights;
  }

  // Plants a blank entry and hands back its pointer. After a build, the same pointer in the cell
  // means it was left alone, null means it was emptied, and a different pointer means a new entry
  // was stored.
  std::shared_ptr<CalibrationCache> sentinel() {
    auto entry = std::make_shared<CalibrationCache>();
    *cache_.lock() = entry;
    return entry;
  }

  // Copies the pointer out, so the entry stays alive for the test even if a later build replaces
  // it in the cell.
  std::shared_ptr<CalibrationCache> cell() { return *cache_.lock(); }

  const core::testing::TempDir dir_;
  // Nothing in the fixture clears a cancel, so later builds of the same test would start with it
  // already requested.
  core::RunFlags flags_;
  CalibrationCell cache_;
  std::uint64_t budget_ = 0;  // no bound
  std::vector<std::string> statuses_;
  bool cancel_on_status_ = false;
};

// Each row fixes the outcome for one mix of darks, lights and hot repair, including the fate of an
// entry that was in the cell beforehand.
TEST_F(BuildCalibration, TheDecisionTable) {
  const Paths tiffs = write_darks("d", 2);
  const std::string dng = write_file("d.dng");
  const std::string cr2 = write_file("e.cr2");
  enum class Cell { Kept, Emptied, Filled };
  struct Case {
    const char* name;
    Paths darks;
    bool self_hot;
    Paths lights;
    // Rows that expect an error put 0 here and it is not looked at. Success gives -1 for no
    // calibration and 0 for the RGB kind.
    int variant;                       // the calibration's number when it succeeds
    std::optional<std::string> error;  // or its error text
    Paths statuses;
    Cell cell;
  };
  // A hundred lights go past the point where the announced count stops growing: two lights give
  // "hot_map 2", a hundred give "hot_map 24".
  Paths hundred_raw;
  for (int i = 0; i < 100; ++i) hundred_raw.push_back("l" + std::to_string(i) + ".arw");
  // The raw builders' own failures on these files, passed through.
  const auto raw_hot_map_error = [&](const Paths& names) {
    // The expected text comes from calling the raw builder directly on the same paths in the same
    // order, so the row checks that the text is passed on unchanged.
    std::vector<fs::path> paths;
    for (const std::string& name : names) paths.push_back(dir_ / name);
    return raw::hot_map_from_lights(paths, flags_).error().text();
  };
  // Unlike the hot map error, this one gains the prefix "master dark: " on its way through
  // build_calibration.
  const auto raw_master_dark_error = [&](const Paths& darks) {
    const std::vector<fs::path> paths(darks.begin(), darks.end());
    return "master dark: " + raw::build_raw_master_dark(paths, flags_).error().text();
  };
  // The rows follow one pattern. Input refused by a look at the names announces nothing and keeps
  // the old entry. Once a phase is announced, the old entry is gone even if the build then fails.
  // Asking for no calibration also empties the cell, without a status. Where darks are given they
  // decide the result, even with hot repair switched on.
  const Case cases[] = {
      {"no darks, no hot repair", {}, false, {"a.jpg"}, -1, std::nullopt, {}, Cell::Emptied},
      {"hot repair without lights", {}, true, {}, 0, kHotMapNeedsRawLights, {}, Cell::Kept},
      {"hot repair with a JPEG light",
       {},
       true,
       {"a.cr2", "b.jpg"},
       0,
       kHotMapNeedsRawLights,
       {},
       Cell::Kept},
      {"hot repair with two raw lights",
       {},
       true,
       {"a.cr2", "b.NEF"},
       0,
       raw_hot_map_error({"a.cr2", "b.NEF"}),
       {"hot_map 2"},
       Cell::Emptied},
      {"hot repair with a hundred raw lights",
       {},
       true,
       hundred_raw,
       0,
       raw_hot_map_error(hundred_raw),
       {"hot_map 24"},
       Cell::Emptied},
      {"raw and other darks",
       {tiffs[0], dng},
       false,
       {"a.cr2"},
       0,
       "master dark: darks mix raw and non-raw files",
       {},
       Cell::Kept},
      {"raw darks with a JPEG light",
       {dng, cr2},
       true,
       {"a.cr2", "b.jpg"},
       0,
       "master dark: raw darks can only calibrate raw lights",
       {},
       Cell::Kept},
      {"raw darks with raw lights",
       {dng, cr2},
       false,
       {"a.cr2"},
       0,
       raw_master_dark_error({dng, cr2}),
       {"master_dark 2"},
       Cell::Emptied},
      {"raw darks without lights",
       {dng},
       true,
       {},
       0,
       raw_master_dark_error({dng}),
       {"master_dark 1"},
       Cell::Emptied},
      {"still darks with JPEG lights",
       tiffs,
       false,
       {"a.jpg"},
       0,
       std::nullopt,
       {"master_dark 2"},
       Cell::Filled},
      {"still darks win over hot repair of raw lights",
       {tiffs[0]},
       true,
       {"a.cr2"},
       0,
       std::nullopt,
       {"master_dark 1"},
       Cell::Filled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statuses_.clear();
    // A new sentinel for each row keeps the entry left by one row from answering the next.
    const auto before = sentinel();
    const auto built = build(named_lights(c.lights), c.darks, c.self_hot);
    if (c.error) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error(), *c.error);
    } else {
      ASSERT_TRUE(built) << built.error();
      EXPECT_EQ(built->number(), c.variant);
    }
    EXPECT_EQ(statuses_, c.statuses);
    switch (c.cell) {
      case Cell::Kept: EXPECT_EQ(cell(), before); break;
      case Cell::Emptied: EXPECT_EQ(cell(), nullptr); break;
      case Cell::Filled:
        ASSERT_NE(cell(), nullptr);
        EXPECT_NE(cell(), before);
        // The cache and the caller share one master dark; the pixels are not copied.
        EXPECT_EQ(rgb_of(cell()->calibration), rgb_of(*built));
        // The right side is an optional, so this also fails if the darks could not be
        // fingerprinted.
        EXPECT_EQ(cell()->key, dark_fingerprints(c.darks));
        break;
    }
  }
}

TEST_F(BuildCalibration, UnchangedDarksComeFromTheCacheWithoutDecoding) {
  const Paths darks = write_darks("d", 3);
  const auto lights = named_lights({"a.tif"});
  const auto first = build(lights, darks, false);
  ASSERT_TRUE(first) << first.error();
  // Without this check, two null pointers would pass the identity comparison further down.
  ASSERT_NE(rgb_of(*first), nullptr);
  EXPECT_EQ(rgb_of(*first)->width, kWidth);
  EXPECT_EQ(statuses_, Paths{"master_dark 3"});

  // The counter runs on across builds and tests, so only differences between two readings mean
  // anything.
  const std::uint64_t decoded = dark_frames_decoded();
  const auto second = build(lights, darks, false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(rgb_of(*second), rgb_of(*first));
  EXPECT_EQ(dark_frames_decoded(), decoded);
  EXPECT_EQ(statuses_, Paths{"master_dark 3"});

  // A dark written again: its time changes and the master dark is rebuilt.
  fs::last_write_time(darks[1], fs::last_write_time(darks[1]) + std::chrono::seconds(2));
  const auto third = build(lights, darks, false);
  ASSERT_TRUE(third) << third.error();
  // The first result is still held here, so its address cannot be reused and a different pointer
  // proves a new build. The dark's bytes did not change, only its time.
  EXPECT_NE(rgb_of(*third), rgb_of(*first));
  EXPECT_GT(dark_frames_decoded(), decoded);
  EXPECT_EQ(statuses_, (Paths{"master_dark 3", "master_dark 3"}));

  // A run without calibration forgets it: the same darks are built afresh.
  EXPECT_TRUE(build(lights, {}, false)->is_none());
  const auto fourth = build(lights, darks, false);
  ASSERT_TRUE(fourth) << fourth.error();
  EXPECT_NE(rgb_of(*fourth), rgb_of(*third));
  // The first, third and fourth builds announced a phase; the cached one and the one without
  // calibration did not.
  EXPECT_EQ(statuses_.size(), 3u);
}

// Darks that fit the run's budget together are each decoded once; beyond it
// they are read band by band, the first ones kept in the cache's half of the
// budget and the others decoded once a band. The master dark is the same.
TEST_F(BuildCalibration, DarksWithinTheBudgetAreEachDecodedOnce) {
  constexpr std::uint32_t kTall = 40;  // more than one band of 16 rows
  const Paths darks = write_darks("t", 5, kWidth, kTall);
  const auto lights = named_lights({"a.tif"});
  // A pixel takes 6 bytes, three 16-bit samples, so one dark is 24 * 40 * 6 = 5,760 bytes and five
  // are 28,800.
  const std::uint64_t all = std::uint64_t{5} * kWidth * kTall * 6;
  struct Case {
    const char* name;
    std::uint64_t budget;
    std::uint64_t decodes;
  };
  // With 28,799 bytes, half is 14,399. That holds two whole darks of 5,760 bytes, and as a band it
  // holds 19 rows at 720 bytes for one row of five darks. Forty rows then need three bands, which
  // gives 2 + 3 * 3 = 11 decodes.
  const Case cases[] = {
      {"no bound", 0, 5},
      {"all five just fit", all, 5},
      // Two darks kept, three read in each of three bands of 19 rows.
      {"one byte short: by bands", all - 1, 2 + 3 * 3},
  };
  std::optional<core::RgbCalibration> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The darks do not change between cases, so without this the later cases would be answered
    // from the cache with no decodes.
    cache_.lock()->reset();
    budget_ = c.budget;
    const std::uint64_t decoded = dark_frames_decoded();
    const auto built = build(lights, darks, false);
    ASSERT_TRUE(built) << built.error();
    ASSERT_NE(rgb_of(*built), nullptr);
    EXPECT_EQ(dark_frames_decoded() - decoded, c.decodes);
    // The first case, with no bound, becomes the reference for the others. It is copied by value,
    // so it outlives the build it came from.
    if (!first) first = *rgb_of(*built);
    EXPECT_EQ(rgb_of(*built)->master_dark, first->master_dark);
    EXPECT_EQ(rgb_of(*built)->hot_pixels, first->hot_pixels);
  }
}

TEST_F(BuildCalibration, ADarkThatCannotBeFingerprintedIsBuiltButNotCached) {
  // The 65th dark is never loaded, so the master dark succeeds without it.
  Paths darks = write_darks("d", 64);
  darks.push_back((dir_ / "missing.tif").string());
  const auto lights = named_lights({"a.tif"});
  // The second run shows that the first left nothing behind: it announces the phase again. The
  // count is 65 because it covers the darks given, not those loaded.
  for (int run = 0; run < 2; ++run) {
    const auto built = build(lights, darks, false);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(cell(), nullptr);
  }
  EXPECT_EQ(statuses_, (Paths{"master_dark 65", "master_dark 65"}));

  // Now the missing file is the second of two and does get loaded. The error counts from zero,
  // hence "dark frame 1".
  const Paths broken = {darks[0], darks.back()};
  const auto failed = build(lights, broken, false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("master dark: dark frame 1: ")) << failed.error();
}

TEST_F(BuildCalibration, DarksOfAnotherSizeFailEveryTimeWithoutRebuilding) {
  const Paths darks = write_darks("d", 2, 20, 10);
  const Paths light_paths = write_darks("l", 3);
  // These lights are real files that have been probed, so their size is known and can be compared
  // with the darks.
  const auto lights = probe_frames(light_paths);
  const char* expected = "master dark: darks are 20x10, lights are 24x16 — another camera or mode";
  EXPECT_EQ(build(lights, darks, false).error(), expected);
  // The master dark itself was built and stored; only the comparison with the lights failed. The
  // second call repeats that comparison on the same entry, so a single status is announced.
  const auto kept = cell();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(build(lights, darks, false).error(), expected);
  EXPECT_EQ(cell(), kept);
  EXPECT_EQ(statuses_, Paths{"master_dark 2"});
}

TEST_F(BuildCalibration, DarksAreTurnedLikeTheReferenceLight) {
  // Portrait lights stored sideways with EXIF 6; the darks carry no turn.
  sky::CaptureData portrait;
  portrait.orientation = 6;
  // The writer gets the upright size, 16 wide and 24 high, and the probe must report that size
  // rather than the stored 24x16.
  const auto lights = probe_frames(write_darks("l", 2, kHeight, kWidth, portrait));
  ASSERT_EQ(lights.front().width, kHeight);
  const Paths darks = write_darks("d", 2);
  const auto built = build(lights, darks, false);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(rgb_of(*built)->width, kHeight);
  EXPECT_EQ(rgb_of(*built)->height, kWidth);
  // The turn is stored with the entry because the pixels were turned while reading; lights with
  // another orientation need another build.
  EXPECT_EQ(cell()->orientation, 5);  // Rotate90
}

TEST_F(BuildCalibration, ACancelDuringTheBuildEndsItWithTheCancelledText) {
  const Paths darks = write_darks("d", 3);
  // With an entry planted first, the null cell at the end shows that the cancelled build removed
  // it.
  sentinel();
  cancel_on_status_ = true;
  const std::uint64_t decoded = dark_frames_decoded();
  const auto built = build(named_lights({"a.tif"}), darks, false);
  EXPECT_EQ(built.error(), "master dark: cancelled before any frame was stacked");
  EXPECT_EQ(dark_frames_decoded(), decoded);
  EXPECT_EQ(cell(), nullptr);
  EXPECT_EQ(statuses_, Paths{"master_dark 3"});
}

// A cached entry answers only a look-up for the same purpose, the same files
// and the same orientation: a hot map of raw files never serves as their
// master dark, nor the other way round.
TEST_F(BuildCalibration, ACachedEntryAnswersOnlyItsOwnLookUp) {
  // The same two files serve as lights and as darks, so the fingerprints agree and just the
  // purpose or the orientation can cause a miss.
  const Paths raw_files = {write_file("a.dng"), write_file("b.dng")};
  const auto lights = named_lights({"a.dng", "b.dng"});
  const auto key = dark_fingerprints(raw_files);
  ASSERT_TRUE(key);
  // Blank payloads are enough, since a hit is recognised by its variant number and the absence of
  // a status.
  const Calibration hot{Calibration::RawHot{std::make_shared<const raw::RawHotMap>()}};
  const Calibration dark{Calibration::RawDark{std::make_shared<const raw::RawMasterDark>()}};
  struct Case {
    const char* name;
    CalibrationPurpose purpose;
    std::uint8_t orientation;
    bool self_hot_without_darks;
    bool hit;
  };
  const Case cases[] = {
      {"a hot map for its lights", CalibrationPurpose::HotMap, 0, true, true},
      {"a hot map asked for as a master dark", CalibrationPurpose::HotMap, 0, false, false},
      {"a master dark asked for as a hot map", CalibrationPurpose::MasterDark, 0, true, false},
      {"a master dark for its darks", CalibrationPurpose::MasterDark, 0, false, true},
      {"a master dark read turned", CalibrationPurpose::MasterDark, 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statuses_.clear();
    const Calibration& held = c.purpose == CalibrationPurpose::HotMap ? hot : dark;
    *cache_.lock() =
        std::make_shared<CalibrationCache>(CalibrationCache{c.purpose, *key, c.orientation, held});
    const auto built =
        c.self_hot_without_darks ? build(lights, {}, true) : build(lights, raw_files, false);
    if (c.hit) {
      ASSERT_TRUE(built) << built.error();
      EXPECT_EQ(built->number(), held.number());
      EXPECT_TRUE(statuses_.empty());
    } else {
      // A miss falls through to the raw builder, which announces its phase, fails on the filler
      // bytes and leaves the cell empty.
      EXPECT_FALSE(built);
      EXPECT_EQ(statuses_.size(), 1u);
      EXPECT_EQ(cell(), nullptr);
    }
  }
}

TEST_F(BuildCalibration, ACachedRawDarkIsCheckedAgainstTheLightsSensor) {
  sky::Image16 image{40, 30, std::vector<std::uint16_t>(40 * 30 * 3, 2000)};
  // This light is a real DNG because the expected error names its size, 40x30, which the bare
  // probe from named_lights does not supply.
  const fs::path light = dir_ / "light.dng";
  ASSERT_TRUE(sky::write_image(light, image, sky::CaptureData{},
                               sky::WriteOptions{sky::FileFormat::Dng, 92}));
  // The darks are filler, so a build can succeed here only through the planted entry.
  const Paths darks = {write_file("d0.dng"), write_file("d1.dng")};
  const auto lights = named_lights({"light.dng"});
  struct Case {
    std::uint64_t width, height;
    const char* error;
  };
  const Case cases[] = {
      {6000, 4000, "master dark: darks are 6000x4000, lights are 40x30 — another camera or mode"},
      {40, 30, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    raw::RawMasterDark sized;
    sized.width = c.width;
    sized.height = c.height;
    const auto payload = std::make_shared<const raw::RawMasterDark>(std::move(sized));
    *cache_.lock() = std::make_shared<CalibrationCache>(
        CalibrationCache{CalibrationPurpose::MasterDark, *dark_fingerprints(darks), 0,
                         Calibration{Calibration::RawDark{payload}}});
    // The second run shows that neither a size mismatch nor a hit disturbs the entry.
    for (int run = 0; run < 2; ++run) {
      const auto built = build(lights, darks, false);
      if (c.error != nullptr) {
        EXPECT_EQ(built.error(), c.error);
      } else {
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(std::get<Calibration::RawDark>(built->value).dark, payload);
      }
    }
  }
  // The statuses are not cleared between cases, so this covers the four builds together.
  EXPECT_TRUE(statuses_.empty());
}

}  // namespace calibration_tests
}  // namespace lumivane::jobs

// Camera raw series through the dispatcher: scanned, stacked and exported
// plainly, and calibrated on the mosaic by raw darks, by a hot map of the
// lights themselves and by the flash search. Each stack is compared with one
// the test builds from the same files through the raw pipeline directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/calibrate.hpp"
#include "core/stack_kernels.hpp"
#include "core/tests/test_files.hpp"
#include "desktop/app/json_read.hpp"
#include "desktop/app/stack_job.hpp"
#include "desktop/app/testing/fixtures.hpp"
#include "desktop/app/testing/harness.hpp"
#include "desktop/jobs/testing/fixtures.hpp"
#include "raw/pipeline.hpp"
#include "raw/tests/calibration_builders.hpp"
#include "tools/dng/dng_writer.hpp"

namespace lumivane::app {
namespace raw_stack_tests {

namespace fs = std::filesystem;
namespace sky = tools::skygen;
using testing::AppHarness;
using testing::channel_arg;
using testing::events;
using testing::of_type;
using testing::StackStart;
using testing::start_stack_args;
using testing::status;
using testing::stored_rgb16;
using Paths = std::vector<std::string>;
using Samples = std::vector<std::uint16_t>;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 48;
// The flash series is larger: the sky's gradient over a few pixels must stay
// below the spark repair's bar.
constexpr std::uint32_t kFlashWidth = 320;
constexpr std::uint32_t kFlashHeight = 240;
// Has to cover the frame numbers in kFlashes and the light numbers in kStrongSites, since a flash
// or an excess assigned to a light that isn't written would never appear.
constexpr std::uint32_t kLights = 4;
constexpr std::uint32_t kDarks = 3;
// The reference must search with the settings the job uses, as the stacks are compared sample for
// sample. The 8.0 appears again in sparkless_lighten_of, where the repair takes it.
constexpr raw::FlashSearch kFlashSearch{4, 8.0f};

// Single-photosite flashes, one per light, far from each other.
struct Flash {
  std::uint32_t frame, x, y;
};
// Every position lies well inside the frame, which brightest_around needs for its ring of three
// pixels.
constexpr Flash kFlashes[] = {{0, 60, 50}, {1, 200, 70}, {2, 100, 170}, {3, 250, 190}};

// Strong hot photosites on a sky whose noise level sits on a step
// (SteppedSky): each is 8150 above its estimate in its own light and 8000 in
// the others, so the map's level leaves 150 of it in that light.
struct StrongSite {
  std::uint32_t x, y, light;
};
// Each of the first three lights has one site of its own; in the fourth all three are at 8000.
constexpr StrongSite kStrongSites[] = {{40, 22, 0}, {120, 30, 1}, {150, 16, 2}};

// --- the references -----------------------------------------------------------

std::vector<fs::path> as_paths(const Paths& paths) { return {paths.begin(), paths.end()}; }

using Decode = std::function<Result<core::Frame, raw::RawError>(const fs::path&)>;

// Takes the largest value of each sample over all lights, using the given decoder. All frames must
// have the size of the first. A failed decode is reported and gives an empty result, which then
// also fails the caller's comparison.
Samples lighten_of(const Paths& lights, const Decode& decode) {
  Samples out;
  for (const std::string& path : lights) {
    auto frame = decode(path);
    EXPECT_TRUE(frame) << frame.error().text();
    if (!frame) return {};
    // Zero is the neutral start for a maximum, so the first frame passes through unchanged.
    if (out.empty()) out.assign(frame->rgb().size(), 0);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::max(out[i], frame->rgb()[i]);
  }
  return out;
}

// The lighten stack of the darkless decodes with the flashes they found
// repaired afterwards, as the job does.
Samples sparkless_lighten_of(const Paths& lights, raw::RawCalibration calibration) {
  // Each light gives both a frame and the positions of its flashes. The frames are merged at once,
  // while the positions are only collected, because the repair works on the finished maximum.
  Samples max;
  std::vector<std::uint32_t> sparks;
  for (const std::string& path : lights) {
    auto found = raw::decode_raw_darkless(path, calibration, kFlashSearch);
    EXPECT_TRUE(found) << found.error().text();
    if (!found) return {};
    const auto rgb = found->frame.rgb();
    if (max.empty()) max.assign(rgb.size(), 0);
    for (std::size_t i = 0; i < max.size(); ++i) max[i] = std::max(max[i], rgb[i]);
    sparks.insert(sparks.end(), found->sparks.begin(), found->sparks.end());
  }
  core::StackResult result;
  result.accumulator = core::LightenValues{std::move(max)};
  // The size is fixed to the flash series, so this helper can't be used for the smaller lights.
  result.width = kFlashWidth;
  result.height = kFlashHeight;
  // Called only after the last light has been merged: the repair needs the complete list of
  // flashes and the maximum in which they still show.
  core::lighten_result_as_frame(result, sparks, 8.0f);
  const FreshSamples16 rgb = core::result_to_rgb16(result);
  return {rgb.begin(), rgb.end()};
}

// Looks only at the ring exactly `reach` pixels away: for 3 that is the border of a 7 by 7 square,
// 24 pixels. The nearer ones are left out because demosaicing spreads a bright photosite into
// them. Nothing is clipped, so x and y must be at least `reach` from each edge; closer to the left
// or top the unsigned subtraction would wrap.
std::uint16_t brightest_around(const Samples& rgb, std::uint32_t width, std::uint32_t x,
                               std::uint32_t y, std::uint32_t reach) {
  std::uint16_t brightest = 0;
  for (std::uint32_t ny = y - reach; ny <= y + reach; ++ny) {
    for (std::uint32_t nx = x - reach; nx <= x + reach; ++nx) {
      // The larger of the two axis distances, each subtracted in the order that keeps an unsigned
      // value from wrapping.
      if (std::max(nx > x ? nx - x : x - nx, ny > y ? ny - y : y - ny) < reach) continue;
      for (std::size_t c = 0; c < 3; ++c) {
        brightest = std::max(brightest, rgb[(std::size_t{ny} * width + nx) * 3 + c]);
      }
    }
  }
  return brightest;
}

std::uint16_t brightest_at(const Samples& rgb, std::uint32_t width, std::uint32_t x,
                           std::uint32_t y) {
  const std::size_t p = (std::size_t{y} * width + x) * 3;
  // One photosite records one colour, so a hot one may show in a single channel; the highest of
  // the three catches it whichever that is.
  return std::max({rgb[p], rgb[p + 1], rgb[p + 2]});
}

// --- fixture --------------------------------------------------------------------

class RawStack : public ::testing::Test {
 protected:
  // Raw sky with stars and hot photosites; `flashes` adds one lit photosite
  // to each light of a larger sky without stars (and its darks), so that
  // only the flashes stand out alone.
  static sky::SkyModel model(bool flashes) {
    // Depends only on the argument, so each call describes the same camera. The lights, their
    // darks and the hot pixel list read by a test therefore agree, though each builds its own
    // model.
    sky::SkyParams params = jobs::testing::raw_sky(flashes ? kFlashWidth : kWidth,
                                                   flashes ? kFlashHeight : kHeight, kLights);
    params.star_density = flashes ? 0 : 3000;
    params.ground_fraction = flashes ? 0 : 0.15;
    params.hot_pixels = flashes ? 0 : 6;
    return jobs::testing::make_sky(params);
  }

  // Writes `count` files and returns their paths in order. `first` shifts only the darks, to get
  // one that differs from an earlier set; lights are always numbered from 0.
  Paths write_dngs(const std::string& stem, std::uint32_t count, bool darks, bool flashes = false,
                   std::uint32_t first = 0) {
    const sky::SkyModel sky_model = model(flashes);
    Paths paths;
    sky::Image16 image;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (darks) {
        sky_model.render_dark_into(first + i, image);
      } else {
        sky_model.render_into(i, image);
      }
      for (const Flash& f : kFlashes) {
        // Flashes belong to lights alone. In a dark they would be measured as part of the
        // calibration.
        if (!flashes || darks || f.frame != i) continue;
        // All three channels are set, so the photosite is lit whichever colour it has in the
        // mosaic. The flash at 60, 50 starts at sample (50 * 320 + 60) * 3 = 48180.
        std::fill_n(image.rgb.begin() + (std::size_t{f.y} * kFlashWidth + f.x) * 3, 3, 60000);
      }
      sky::CaptureData capture;
      // The capture data is new for each file, so the offset counts from the default time and does
      // not add up: light 3 is 63 after it, not 126.
      capture.taken_at = sky::capture_time(capture.taken_at, 21 * i).value();
      paths.push_back(jobs::testing::write_image_file(dir_ / (stem + std::to_string(i) + ".dng"),
                                                      image, capture, {sky::FileFormat::Dng}));
    }
    return paths;
  }

  std::string write_dng(const std::string& name, const tools::dng::DngImage& image) {
    const fs::path path = dir_ / name;
    auto written = tools::dng::write_dng(path, image);
    // A failed write is only reported here; the path is returned all the same and the later decode
    // fails too.
    EXPECT_TRUE(written) << written.error();
    return path.string();
  }

  // Demosaiced DNGs: three samples per pixel, not a mosaic.
  Paths write_linear(const std::string& stem, std::uint32_t count) {
    Paths paths;
    for (std::uint32_t i = 0; i < count; ++i) {
      tools::dng::DngImage image;
      image.width = kWidth;
      image.height = kHeight;
      image.structure = tools::dng::RawStructure::LinearRaw16;
      // 64 * 48 * 3 = 9216 equal samples. The content doesn't matter, as these files are meant to
      // be refused for their structure.
      image.samples.assign(std::size_t{kWidth} * kHeight * 3, 3000);
      image.black_level = {512};
      image.color_matrices = {{tools::dng::kIlluminantD65, tools::dng::srgb_color_matrix()}};
      image.preview.encoding = tools::dng::PreviewEncoding::None;
      paths.push_back(write_dng(stem + std::to_string(i) + ".dng", image));
    }
    return paths;
  }

  Paths write_stepped_sky(const std::string& stem) {
    using raw::testing::SteppedSky;
    Paths paths;
    for (std::uint32_t i = 0; i < kLights; ++i) {
      // A fresh sky for each light, so the strong sites are placed on clean samples and the lights
      // differ in nothing but which site has 8150.
      raw::testing::Mosaic sky = SteppedSky::make();
      for (const StrongSite& s : kStrongSites) {
        // The stack keeps the highest value, so each site enters it from the light where it is
        // 8150. Subtracting the map's 8000 leaves 150 there, and this remainder is what the repair
        // has to deal with.
        SteppedSky::place_strong(sky, s.x, s.y, s.light == i ? 8150 : 8000);
      }
      tools::dng::DngImage image;
      image.width = SteppedSky::kWidth;
      image.height = SteppedSky::kHeight;
      image.samples = std::move(sky.samples);
      image.black_level = {256};
      image.white_level = 16383;
      image.color_matrices = {{tools::dng::kIlluminantD65, tools::dng::srgb_color_matrix()}};
      image.as_shot_neutral = std::array<double, 3>{1.0, 1.0, 1.0};
      image.preview.encoding = tools::dng::PreviewEncoding::None;
      paths.push_back(write_dng(stem + std::to_string(i) + ".dng", image));
    }
    return paths;
  }

  // Builds the reference master straight from the files, outside the job and its cache. On failure
  // it reports the error and returns an empty master, so the test goes on to its comparison.
  raw::RawMasterDark master_of(const Paths& darks) {
    core::RunFlags cancel;
    auto master = raw::build_raw_master_dark(as_paths(darks), cancel);
    EXPECT_TRUE(master) << master.error().text();
    return master ? std::move(master).value() : raw::RawMasterDark{};
  }

  // Runs the job to its end (the inline pool) and answers its messages.
  std::vector<Json> run(AppHarness& app, const Paths& lights, const StackStart& a,
                        std::uint64_t job) {
    // With the inline pool the job has finished when invoke returns, so its messages can be read
    // at once. An app on real threads must call wait_idle first and can't use this helper.
    const auto reply = app.invoke("start_stack", start_stack_args(lights, a, job));
    EXPECT_TRUE(reply.ok) << reply.body;
    auto all = events(app, job);
    EXPECT_FALSE(all.empty());
    // Calling back() on an empty list is undefined, hence the guard after the non-fatal check.
    if (!all.empty()) {
      EXPECT_EQ(all.back()["type"], "done") << all.back().dump();
    }
    return all;
  }

  // All the write helpers share this folder, so files in one test need different stems or a later
  // series would overwrite an earlier one.
  const core::testing::TempDir dir_;
};

// --- tests ------------------------------------------------------------------------

TEST_F(RawStack, APlainSeriesScansStacksAndExports) {
  const Paths lights = write_dngs("l", kLights, false);
  AppHarness app;
  const auto scanned =
      app.invoke("scan_paths",
                 Json{{"paths", Paths{dir_.path().string()}}, {"onEvent", channel_arg(9)}}.dump());
  ASSERT_TRUE(scanned.ok) << scanned.body;
  const Json rows = Json::parse(scanned.body);
  // The scan is given the folder and not the files, so the rows also show that it finds each light
  // and lists them in the order written.
  ASSERT_EQ(rows.size(), kLights);
  for (std::uint32_t i = 0; i < kLights; ++i) {
    SCOPED_TRACE(i);
    const Json& row = rows[i];
    EXPECT_EQ(row["status"], "ok");
    EXPECT_EQ(row["path"], lights[i]);
    EXPECT_EQ(row["kind"], "Raw");
    EXPECT_EQ(row["width"], kWidth);
    EXPECT_EQ(row["height"], kHeight);
    EXPECT_EQ(row["taken_at"], sky::capture_time("2024:08:12 22:30:00", 21 * i).value());
    EXPECT_EQ(row["iso"], 1600);
    EXPECT_EQ(row["exposure_s"], 20.0);
    EXPECT_NEAR(row["aperture"].get<double>(), 2.8, 1e-6);
  }

  const auto all = run(app, lights, {}, 1);
  // Status messages announce calibration work, and a plain series has none.
  EXPECT_TRUE(of_type(all, "status").empty());
  EXPECT_EQ(of_type(all, "done").front()["stacked"], kLights);
  const Samples result = stored_rgb16(app, 1);
  EXPECT_EQ(result, lighten_of(lights, [](const fs::path& p) { return raw::decode_raw_frame(p); }));

  const fs::path tiff = dir_ / "stack.tif";
  const auto exported = app.invoke(
      "export_image",
      Json{{"job", 1}, {"path", tiff.string()}, {"format", {{"format", "tiff"}, {"depth", 16}}}}
          .dump());
  ASSERT_TRUE(exported.ok) << exported.body;
  // The 16-bit TIFF must give back each sample unchanged, so the comparison is exact.
  EXPECT_EQ(jobs::testing::read_samples(tiff), result);
}

TEST_F(RawStack, RawDarksCalibrateOnTheMosaicAndTakeTheHotPhotosites) {
  const Paths lights = write_dngs("l", kLights, false);
  const Paths darks = write_dngs("d", kDarks, true);
  // The reference uses the same Bayer repair as the job; any other setting would differ at the hot
  // photosites.
  const raw::RawMasterDark master = master_of(darks);
  const Samples expected = lighten_of(lights, [&](const fs::path& p) {
    return raw::decode_raw_with_dark(p, master, raw::HotRepair::Bayer);
  });

  AppHarness app;
  const auto all = run(app, lights, {darks}, 1);
  // The master dark has to be announced before any light is stacked, and only once.
  EXPECT_EQ(all.front(), status("master_dark", kDarks));
  EXPECT_EQ(of_type(all, "status").size(), 1u);
  const Samples result = stored_rgb16(app, 1);
  EXPECT_EQ(result, expected);

  // The camera's hot pixels stood out of the plain stack and do no more.
  const Samples plain =
      lighten_of(lights, [](const fs::path& p) { return raw::decode_raw_frame(p); });
  const sky::SkyModel camera = model(false);
  const auto& hot = camera.truth().hot_pixels;
  ASSERT_EQ(hot.size(), 6u);
  std::size_t stood_out = 0;
  std::size_t stand_out = 0;
  for (const sky::HotPixel& h : hot) {
    // Sites within three pixels of the border have no complete ring around them. In a frame 64
    // wide, x may run from 3 to 60.
    if (h.x < 3 || h.y < 3 || h.x + 3 >= kWidth || h.y + 3 >= kHeight) continue;
    if (brightest_at(plain, kWidth, h.x, h.y) > brightest_around(plain, kWidth, h.x, h.y, 3))
      ++stood_out;
    if (brightest_at(result, kWidth, h.x, h.y) > brightest_around(result, kWidth, h.x, h.y, 3))
      ++stand_out;
  }
  // The plain stack need not show all six, since some may lie at the border or beside a brighter
  // star. At least three must stand out, or finding none after calibration would prove nothing.
  EXPECT_GE(stood_out, 3u);
  EXPECT_EQ(stand_out, 0u);
}

TEST_F(RawStack, TheRawMasterDarkIsCachedUntilADarkChanges) {
  const Paths lights = write_dngs("l", kLights, false);
  const Paths darks = write_dngs("d", kDarks, true);
  AppHarness app;
  run(app, lights, {darks}, 1);
  const Samples first = stored_rgb16(app, 1);

  auto all = run(app, lights, {darks}, 2);
  // No status the second time means the master dark came from the cache; the equal stack shows
  // that it was the right one.
  EXPECT_TRUE(of_type(all, "status").empty());
  EXPECT_EQ(stored_rgb16(app, 2), first);

  // Another dark in place of the last one: built again, from the new darks.
  const fs::path last = darks.back();
  // Index 7 gives a dark unlike the first three, and the rename puts it under the old path, so the
  // list of darks sent to the job stays the same.
  fs::rename(write_dngs("n", 1, true, false, 7).front(), last);
  // The new file may have the same length and nearly the same time as the old one. Moving its time
  // two seconds on makes the change visible even with coarse file times.
  fs::last_write_time(last, fs::last_write_time(last) + std::chrono::seconds(2));
  // Built only after the replacement, so that the reference contains the new dark.
  const raw::RawMasterDark master = master_of(darks);
  all = run(app, lights, {darks}, 3);
  EXPECT_EQ(of_type(all, "status"), std::vector<Json>{status("master_dark", kDarks)});
  EXPECT_EQ(stored_rgb16(app, 3), lighten_of(lights, [&](const fs::path& p) {
              return raw::decode_raw_with_dark(p, master, raw::HotRepair::Bayer);
            }));
}

TEST_F(RawStack, SelfHotRepairsTheLightsByTheirOwnHotMap) {
  const Paths lights = write_dngs("l", kLights, false);
  core::RunFlags cancel;
  auto map = raw::hot_map_from_lights(as_paths(lights), cancel);
  ASSERT_TRUE(map) << map.error().text();
  // With an empty map the repaired and the plain stack would be equal and the test would say
  // nothing.
  EXPECT_FALSE(map->sites.empty());

  AppHarness app;
  auto all = run(app, lights, {{}, true}, 1);
  EXPECT_EQ(all.front(), status("hot_map", kLights));
  const Samples result = stored_rgb16(app, 1);
  EXPECT_EQ(result, lighten_of(lights, [&](const fs::path& p) {
              return raw::decode_raw_with_hot_map(p, *map);
            }));
  // Guards against a job that ignores the option: the repair must have changed at least one
  // sample.
  EXPECT_NE(result, lighten_of(lights, [](const fs::path& p) { return raw::decode_raw_frame(p); }));

  all = run(app, lights, {{}, true}, 2);
  // The hot map is cached as well, so a second job over the same lights announces no work.
  EXPECT_TRUE(of_type(all, "status").empty());
  EXPECT_EQ(stored_rgb16(app, 2), result);
}

TEST_F(RawStack, SelfHotLeavesNoStrongHotPhotositeStandingOut) {
  using raw::testing::SteppedSky;
  const Paths lights = write_stepped_sky("s");
  core::RunFlags cancel;
  auto map = raw::hot_map_from_lights(as_paths(lights), cancel);
  ASSERT_TRUE(map) << map.error().text();
  for (const StrongSite& s : kStrongSites) {
    // Sites are stored as row times width plus column, and the levels run parallel to them, so the
    // position found here also selects the level.
    const auto site =
        std::find(map->sites.begin(), map->sites.end(), s.y * SteppedSky::kWidth + s.x);
    ASSERT_NE(site, map->sites.end()) << s.x << "," << s.y;
    // The map settles on the value that three of the four lights share, not on the single 8150.
    EXPECT_EQ(map->levels[static_cast<std::size_t>(site - map->sites.begin())], 8000);
  }

  AppHarness app;
  run(app, lights, {{}, true}, 1);
  const Samples result = stored_rgb16(app, 1);
  const Samples plain =
      lighten_of(lights, [](const fs::path& p) { return raw::decode_raw_frame(p); });
  constexpr auto kWidthOf = static_cast<std::uint32_t>(SteppedSky::kWidth);
  for (const StrongSite& s : kStrongSites) {
    SCOPED_TRACE(std::to_string(s.x) + "," + std::to_string(s.y));
    // Checked on the plain stack first: a site that never stood out would pass the next check
    // without any repair.
    EXPECT_GT(brightest_at(plain, kWidthOf, s.x, s.y),
              brightest_around(plain, kWidthOf, s.x, s.y, 3));
    EXPECT_LE(brightest_at(result, kWidthOf, s.x, s.y),
              brightest_around(result, kWidthOf, s.x, s.y, 3));
  }
}

TEST_F(RawStack, RemoveSparksRepairsTheFlashesOfSingleFrames) {
  const Paths lights = write_dngs("l", kLights, false, true);
  const Samples plain =
      lighten_of(lights, [](const fs::path& p) { return raw::decode_raw_frame(p); });
  // Each flash must exceed its surroundings by more than 5000 before the repair. After it 1000 is
  // allowed, so the two limits can't both hold for an unrepaired flash.
  for (const Flash& f : kFlashes) {
    ASSERT_GT(brightest_at(plain, kFlashWidth, f.x, f.y),
              brightest_around(plain, kFlashWidth, f.x, f.y, 3) + 5000);
  }
  struct Case {
    const char* name;
    bool darks;
  };
  for (const Case c : {Case{"without calibration", false}, Case{"with raw darks", true}}) {
    SCOPED_TRACE(c.name);
    // The darks are written in the larger flash size, because a master dark has to match the
    // lights photosite for photosite.
    const Paths darks = c.darks ? write_dngs("d", kDarks, true, true) : Paths{};
    const raw::RawMasterDark master = c.darks ? master_of(darks) : raw::RawMasterDark{};
    raw::RawCalibration calibration;
    // The calibration only refers to the master, which therefore has to live until the reference
    // stack is done. Both belong to the same pass of the loop.
    if (c.darks) calibration = std::cref(master);
    const Samples expected = sparkless_lighten_of(lights, calibration);

    // On real threads, as the loaders append their flashes concurrently.
    AppHarness app(AppHarness::PoolKind::Threads);
    const auto reply = app.invoke("start_stack", start_stack_args(lights, {darks, false, true}, 1));
    ASSERT_TRUE(reply.ok) << reply.body;
    // The reply only says that the job was started. Its messages and its result are complete once
    // the pool is idle.
    app.wait_idle();
    const auto all = events(app, 1);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["type"], "done") << all.back().dump();
    const Samples result = stored_rgb16(app, 1);
    // Equal to the last sample although the loaders finish in any order, since a maximum doesn't
    // depend on the order of the frames.
    EXPECT_EQ(result, expected);
    for (const Flash& f : kFlashes) {
      EXPECT_LE(brightest_at(result, kFlashWidth, f.x, f.y),
                brightest_around(result, kFlashWidth, f.x, f.y, 3) + 1000)
          << f.x << "," << f.y;
    }
  }
}

TEST_F(RawStack, MosaicDarksNeedMosaicFrames) {
  const Paths mosaic_lights = write_dngs("l", 2, false);
  const Paths mosaic_darks = write_dngs("d", kDarks, true);
  // One text for both halves: the first finds it in each light's skip reason, the second behind
  // the prefix of the master dark.
  const std::string not_mosaic =
      "raw darks: this raw is not a colour mosaic; darks can only be subtracted before "
      "demosaicing";
  AppHarness app;

  // Demosaiced lights: every light is skipped with the raw pipeline's text.
  const Paths linear_lights = write_linear("ll", 2);
  // The command succeeds even though the job can't: the arguments are valid, and the failure is
  // reported through the channel.
  ASSERT_TRUE(app.invoke("start_stack", start_stack_args(linear_lights, {mosaic_darks}, 1)).ok);
  auto all = events(app, 1);
  const std::string reason = core::skip_reason_text(core::LoadFailed{not_mosaic});
  EXPECT_EQ(of_type(all, "skipped"),
            (std::vector<Json>{Json{{"type", "skipped"}, {"index", 0}, {"reason", reason}},
                               Json{{"type", "skipped"}, {"index", 1}, {"reason", reason}}}));
  // With both lights skipped there is nothing to stack, so the job ends as failed and not as done.
  EXPECT_EQ(all.back()["type"], "failed");

  // A demosaiced dark: the master dark fails and names it.
  Paths darks = mosaic_darks;
  // Only the middle dark is exchanged. The message counts from zero, so it names this one as dark
  // frame 1.
  darks[1] = write_linear("ld", 1).front();
  ASSERT_TRUE(app.invoke("start_stack", start_stack_args(mosaic_lights, {darks}, 2)).ok);
  all = events(app, 2);
  // A light that can't be used is skipped, but one unusable dark ends the whole job, as no master
  // can be built from the set.
  EXPECT_EQ(all.back(), (Json{{"type", "failed"},
                              {"message", "master dark: raw darks: dark frame 1: " + not_mosaic}}));
}

}  // namespace raw_stack_tests
}  // namespace lumivane::app

// The calibrated decode on DNG files: a master dark and a hot map applied on
// the mosaic before development, the flash list in pixels of the finished
// frame, the texts of raws that cannot be calibrated, and decodes sharing one
// master dark from several threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "raw/pipeline.hpp"
#include "raw/tests/dng_fixture.hpp"

namespace lumivane::raw {
namespace calibrated_decode_tests {

namespace dng = testing::dng;
using Samples = std::vector<std::uint16_t>;

constexpr FlashSearch kSearch{4, 8.0f};

Samples rgb_of(const core::Frame& frame) { return {frame.rgb().begin(), frame.rgb().end()}; }

class CalibratedDecode : public testing::DngFolder {
 protected:
  // A flat light or dark with one bright photosite at (10, 10).
  std::filesystem::path spot(const std::string& name, std::uint16_t level, std::uint16_t bright,
                             std::uint32_t width = 40, std::uint32_t height = 30) {
    dng::DngImage image = flat(width, height, level);
    image.samples[10 * width + 10] = bright;
    return write(name, image);
  }

  Samples decoded(const std::filesystem::path& path) {
    auto frame = decode_raw_frame(path);
    EXPECT_TRUE(frame) << frame.error().text();
    return frame ? rgb_of(*frame) : Samples{};
  }

  RawMasterDark master_of(std::vector<std::filesystem::path> darks) {
    core::RunFlags cancel;
    auto master = build_raw_master_dark(darks, cancel);
    EXPECT_TRUE(master) << master.error().text();
    return master ? std::move(master).value() : RawMasterDark{};
  }

  std::filesystem::path linear() {
    dng::DngImage image = flat(40, 30);
    image.structure = dng::RawStructure::LinearRaw16;
    image.samples.assign(40 * 30 * 3, 3000);
    return write("linear.dng", image);
  }
};

TEST_F(CalibratedDecode, TheMasterDarkTakesTheHotPhotositeAndKeepsTheBlack) {
  // Darks of 600 with 7600 at the hot photosite; the light 2000 with 9000
  // there. Subtracted with the black of 256 both give 1656, the level of a
  // flat light of 1656.
  const RawMasterDark master =
      master_of({spot("d0.dng", 600, 7600), spot("d1.dng", 600, 7600), spot("d2.dng", 600, 7600)});
  EXPECT_EQ(master.hot, (std::vector<std::uint32_t>{10 * 40 + 10}));
  const auto light = spot("light.dng", 2000, 9000);
  const Samples expected = decoded(write("flat.dng", flat(40, 30, 1656)));
  for (const HotRepair repair : {HotRepair::Bayer, HotRepair::Median, HotRepair::Clamp}) {
    auto frame = decode_raw_with_dark(light, master, repair);
    ASSERT_TRUE(frame) << frame.error().text();
    EXPECT_EQ(rgb_of(*frame), expected) << int(repair);
    EXPECT_EQ(frame->kind(), core::SourceFormat::Raw);
  }
  // A hot photosite the darks did not see stays: a repair needs the list.
  dng::DngImage other = flat(40, 30, 2000);
  other.samples[20 * 40 + 20] = 9000;
  auto kept = decode_raw_with_dark(write("other.dng", other), master, HotRepair::Bayer);
  ASSERT_TRUE(kept);
  EXPECT_NE(rgb_of(*kept), expected);
}

TEST_F(CalibratedDecode, TheHotMapTakesItsSitesDown) {
  RawHotMap map;
  map.sites = {10 * 40 + 10};
  map.levels = {300};
  map.width = 40;
  map.height = 30;
  map.frames = 5;
  auto frame = decode_raw_with_hot_map(spot("light.dng", 2000, 2300), map);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(rgb_of(*frame), decoded(write("flat.dng", flat(40, 30, 2000))));
}

TEST_F(CalibratedDecode, RawsThatCannotBeCalibratedAnswerTheirTexts) {
  const std::string not_mosaic =
      "raw darks: this raw is not a colour mosaic; darks can only be subtracted before "
      "demosaicing";
  RawMasterDark dark;
  dark.width = 48;
  dark.height = 32;
  RawHotMap map;
  map.width = 48;
  map.height = 32;
  const auto flat_linear = linear();
  EXPECT_EQ(decode_raw_with_dark(flat_linear, dark, HotRepair::Bayer).error().text(), not_mosaic);
  EXPECT_EQ(decode_raw_with_hot_map(flat_linear, map).error().text(), not_mosaic);
  EXPECT_EQ(decode_raw_darkless(flat_linear, std::monostate{}, kSearch).error().text(), not_mosaic);

  const auto light = write("light.dng", flat(40, 30));
  EXPECT_EQ(decode_raw_with_dark(light, dark, HotRepair::Bayer).error().text(),
            "raw darks: sensor 40x30 does not match the darks' 48x32");
  EXPECT_EQ(decode_raw_with_hot_map(light, map).error().text(),
            "raw hot map: sensor 40x30 does not match the map's 48x32");
  EXPECT_EQ(decode_raw_darkless(light, std::cref(map), kSearch).error().text(),
            "raw hot map: sensor 40x30 does not match the map's 48x32");
}

TEST_F(CalibratedDecode, FlashesComeAsPixelsOfTheFinishedFrameAndStayInIt) {
  // A sensor of 40 × 30 whose output is the active area from (4, 4).
  dng::DngImage image = flat(40, 30, 2000);
  image.active_area = dng::Rect{4, 4, 32, 22};
  image.samples[(4 + 2) * 40 + (4 + 3)] = 6000;  // (3, 2) of the output
  image.samples[10 * 40 + 2] = 6000;             // in the masked border
  const auto path = write("flash.dng", image);
  auto found = decode_raw_darkless(path, std::monostate{}, kSearch);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->sparks, (std::vector<std::uint32_t>{3 + 2 * 32}));
  // The frame is the uncalibrated one: the search does not repair.
  EXPECT_EQ(rgb_of(found->frame), decoded(path));

  // Without the search the list is empty.
  auto plain = decode_raw(path, std::monostate{}, HotRepair::Bayer, Development::MalvarClamped,
                          DarklessOptions{});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->hot_sites.empty());

  // Turned by EXIF 6 (code 5): output (cx, cy) lands at (ch − 1 − cy, cx).
  image.orientation = 6;
  auto turned = decode_raw_darkless(write("turned.dng", image), std::monostate{}, kSearch);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->frame.width(), 22u);
  EXPECT_EQ(turned->sparks, (std::vector<std::uint32_t>{(22 - 1 - 2) + 3 * 22}));

  // No flash: an empty list.
  auto none = decode_raw_darkless(write("none.dng", flat(40, 30)), std::monostate{}, kSearch);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->sparks.empty());
}

TEST_F(CalibratedDecode, FlashesAreSearchedOnTheCalibratedMosaic) {
  // The master dark takes the hot photosite first, so only the flash of
  // this light remains.
  const RawMasterDark master = master_of({spot("d0.dng", 600, 7600), spot("d1.dng", 600, 7600)});
  dng::DngImage image = flat(40, 30, 2000);
  image.samples[10 * 40 + 10] = 9000;
  image.samples[20 * 40 + 25] = 6000;
  auto found = decode_raw_darkless(write("light.dng", image), std::cref(master), kSearch);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->sparks, (std::vector<std::uint32_t>{20 * 40 + 25}));
}

TEST_F(CalibratedDecode, DecodesShareOneMasterDarkFromSeveralThreads) {
  std::vector<std::filesystem::path> darks;
  for (int i = 0; i < 3; ++i) {
    dng::DngImage dark = flat(48, 40, static_cast<std::uint16_t>(590 + 10 * i));
    for (std::size_t p = 7; p < dark.samples.size(); p += 53) dark.samples[p] = 5000;
    darks.push_back(write("d" + std::to_string(i) + ".dng", dark));
  }
  const RawMasterDark master = master_of(darks);
  std::vector<std::filesystem::path> lights;
  for (std::uint16_t i = 0; i < 4; ++i) {
    dng::DngImage light = flat(48, 40, static_cast<std::uint16_t>(1500 + 300 * i));
    for (std::size_t p = 7; p < light.samples.size(); p += 53) light.samples[p] = 6000;
    light.samples[100 + i] = 9000;
    lights.push_back(write("l" + std::to_string(i) + ".dng", light));
  }
  std::vector<DarklessFrame> serial;
  for (const auto& p : lights) {
    auto found = decode_raw_darkless(p, std::cref(master), kSearch);
    ASSERT_TRUE(found) << found.error().text();
    serial.push_back(std::move(found).value());
  }
  std::vector<Samples> frames(lights.size());
  std::vector<std::vector<std::uint32_t>> sparks(lights.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < lights.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        auto found = decode_raw_darkless(lights[i], std::cref(master), kSearch);
        if (!found) return;
        frames[i] = rgb_of(found->frame);
        sparks[i] = found->sparks;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < lights.size(); ++i) {
    EXPECT_EQ(frames[i], rgb_of(serial[i].frame)) << i;
    EXPECT_EQ(sparks[i], serial[i].sparks) << i;
    EXPECT_FALSE(sparks[i].empty());
  }
}

}  // namespace calibrated_decode_tests
}  // namespace lumivane::raw

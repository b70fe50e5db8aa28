#include "desktop/jobs/sources.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "core/stack.hpp"
#include "core/support/invariant.hpp"
#include "core/tests/test_files.hpp"
#include "desktop/jobs/decode.hpp"
#include "desktop/jobs/testing/fixtures.hpp"
#include "formats/tests/read_fixtures.hpp"
#include "raw/pipeline.hpp"

namespace lumivane::jobs {
namespace sources_tests {

namespace fs = std::filesystem;
namespace sky = tools::skygen;

class SourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tiff_ = write_tiff("a.tif", 6, 4);
    tall_ = write_tiff("tall.tif", 4, 6);
    // A still image under a raw name: only the extension routes a file.
    raw_ = (dir_ / "b.cr2").string();
    fs::copy_file(tiff_, raw_);
  }

  std::string write_tiff(const std::string& name, std::uint32_t width, std::uint32_t height) {
    sky::Image16 image{width, height, {}};
    for (std::size_t i = 0; i < std::size_t{width} * height * 3; ++i) {
      image.rgb.push_back(static_cast<std::uint16_t>(1000 + 37 * i));
    }
    return testing::write_image_file(dir_ / name, image, {}, {sky::FileFormat::Tiff16});
  }

  std::vector<core::ImageProbe> probes(std::vector<std::string> paths) {
    return probe_frames(paths);
  }

  const core::testing::TempDir dir_;
  std::string tiff_;
  std::string tall_;
  std::string raw_;
};

Calibration rgb_calibration(std::uint32_t width, std::uint32_t height) {
  auto dark = std::make_shared<core::RgbCalibration>();
  dark->master_dark.assign(std::size_t{width} * height * 3, 100);
  dark->width = width;
  dark->height = height;
  return Calibration{Calibration::Rgb{std::move(dark)}};
}

Calibration raw_dark() {
  return Calibration{Calibration::RawDark{std::make_shared<raw::RawMasterDark>()}};
}

Calibration raw_hot() {
  return Calibration{Calibration::RawHot{std::make_shared<raw::RawHotMap>()}};
}

TEST_F(SourcesTest, TheCalibrationAndTheFirstFileChooseTheSource) {
  struct Case {
    const char* name;
    Calibration calibration;
    bool sparks;
    bool raw_first;
    const std::type_info& source;
    bool keeps_sparks;
  };
  const Case cases[] = {
      {"plain", Calibration{}, false, false, typeid(PlainSource), false},
      {"sparks dropped for a still first file", Calibration{}, true, false, typeid(PlainSource),
       false},
      {"sparks with a raw first file", Calibration{}, true, true, typeid(HotMapSource), true},
      {"rgb dark drops sparks", rgb_calibration(6, 4), true, true, typeid(DarkSource), false},
      {"raw dark", raw_dark(), false, true, typeid(DarkHotMapSource), false},
      {"raw dark with sparks", raw_dark(), true, true, typeid(DarkHotMapSource), true},
      {"raw hot map", raw_hot(), false, true, typeid(HotMapSource), false},
      {"raw hot map with sparks", raw_hot(), true, true, typeid(HotMapSource), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sparks = c.sparks ? std::make_shared<SparkList>() : nullptr;
    const auto source =
        open_frame_source(probes({c.raw_first ? raw_ : tiff_, tiff_}), c.calibration, sparks);
    EXPECT_EQ(typeid(*source), c.source);
    // The source holds the only other share of a list it keeps.
    if (sparks) {
      EXPECT_EQ(sparks.use_count(), c.keeps_sparks ? 2 : 1);
    }
    EXPECT_EQ(source->len(), 2u);
    EXPECT_EQ(source->info(1).path, tiff_);
  }
}

std::string outcome(const Result<core::Frame, std::string>& loaded) {
  return loaded ? "a frame" : loaded.error();
}

template <class T>
std::string raw_outcome(const Result<T, raw::RawError>& decoded) {
  return decoded ? "a frame" : decoded.error().text();
}

TEST_F(SourcesTest, RawSourcesDecodeThroughTheirRawEntryPoint) {
  const auto dark = std::make_shared<raw::RawMasterDark>();
  const auto map = std::make_shared<raw::RawHotMap>();
  const raw::FlashSearch search{4, 8.0f};
  struct Case {
    const char* name;
    Calibration calibration;
    bool sparks;
    std::function<std::string(const fs::path&)> direct;
  };
  const Case cases[] = {
      {"flashes only", Calibration{}, true,
       [&](const fs::path& p) { return raw_outcome(raw::decode_raw_darkless(p, {}, search)); }},
      {"raw dark", Calibration{Calibration::RawDark{dark}}, false,
       [&](const fs::path& p) {
         return raw_outcome(raw::decode_raw_with_dark(p, *dark, raw::HotRepair::Bayer));
       }},
      {"raw dark with flashes", Calibration{Calibration::RawDark{dark}}, true,
       [&](const fs::path& p) {
         return raw_outcome(raw::decode_raw_darkless(p, std::cref(*dark), search));
       }},
      {"hot map", Calibration{Calibration::RawHot{map}}, false,
       [&](const fs::path& p) { return raw_outcome(raw::decode_raw_with_hot_map(p, *map)); }},
      {"hot map with flashes", Calibration{Calibration::RawHot{map}}, true,
       [&](const fs::path& p) {
         return raw_outcome(raw::decode_raw_darkless(p, std::cref(*map), search));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The still image after the raw first file goes to the raw pipeline too.
    const auto source = open_frame_source(probes({raw_, tiff_}), c.calibration,
                                          c.sparks ? std::make_shared<SparkList>() : nullptr);
    for (std::uint64_t i = 0; i < 2; ++i) {
      EXPECT_EQ(outcome(source->load(i)), c.direct(source->info(i).path));
    }
  }
}

TEST_F(SourcesTest, PlainSourceDecodesEveryFrameAsItIs) {
  const auto source = open_frame_source(probes({tiff_, tall_}), Calibration{}, nullptr);
  for (std::uint64_t i = 0; i < 2; ++i) {
    auto loaded = source->load(i);
    ASSERT_TRUE(loaded) << loaded.error();
    auto expected = decode_frame(source->info(i).path);
    ASSERT_TRUE(expected);
    // A frame of another size loads normally; the engine skips it.
    EXPECT_EQ(loaded->width(), expected->width());
    EXPECT_TRUE(std::ranges::equal(loaded->rgb(), expected->rgb()));
  }
}

// Big enough for the sample pool to keep their buffers, which banded decodes
// write into; 712 rows end in a partial row of blocks.
constexpr std::uint32_t kJpegWidth = 1024;
constexpr std::uint32_t kJpegHeight = 712;

// Frames of that size with every sample different (a sequence started from
// `seed` and the frame's number), written as `options` says.
std::vector<std::string> write_noise_series(const fs::path& dir, const std::string& stem,
                                            std::uint32_t count, std::uint32_t seed,
                                            const sky::WriteOptions& options) {
  return testing::write_series(
      dir, stem, count,
      [seed](std::uint32_t frame) {
        sky::Image16 image{kJpegWidth, kJpegHeight, {}};
        std::uint32_t state = seed + frame;
        for (std::size_t i = 0; i < std::size_t{image.width} * image.height * 3; ++i) {
          state ^= state << 13;
          state ^= state >> 17;
          state ^= state << 5;
          image.rgb.push_back(static_cast<std::uint16_t>(state));
        }
        return image;
      },
      options);
}

// JPEG frames with every sample different, so a row put in the wrong place
// or decoded from the wrong position shows.
std::vector<std::string> write_jpeg_series(const fs::path& dir, std::uint32_t count) {
  return write_noise_series(dir, "j", count, 2463534242u, {sky::FileFormat::Jpeg, 85});
}

// What went wrong when `threads` loaders each load every frame of the source
// once, each starting at a frame of its own: `check` answers what is wrong
// with the load of frame i, or nothing.
using LoadCheck =
    std::function<std::optional<std::string>(std::size_t, const Result<core::Frame, std::string>&)>;
std::vector<std::string> loads_at_once(const core::FrameSource& source, std::size_t threads,
                                       const LoadCheck& check) {
  const auto count = static_cast<std::size_t>(source.len());
  std::vector<std::vector<std::string>> wrong(threads);
  std::vector<std::thread> loaders;
  for (std::size_t t = 0; t < threads; ++t) {
    loaders.emplace_back([&, t] {
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = (k + t) % count;
        if (auto what = check(i, source.load(i))) wrong[t].push_back(std::move(*what));
      }
    });
  }
  for (std::thread& t : loaders) t.join();
  std::vector<std::string> all;
  for (auto& list : wrong) all.insert(all.end(), list.begin(), list.end());
  return all;
}

// The check of a load that must give `expected[i]`.
std::optional<std::string> differs(const std::vector<std::string>& paths,
                                   const std::vector<core::Frame>& expected, std::size_t i,
                                   const Result<core::Frame, std::string>& loaded) {
  if (!loaded) return paths[i] + ": " + loaded.error();
  if (!std::ranges::equal(loaded->rgb(), expected[i].rgb())) return paths[i];
  return std::nullopt;
}

// The frames as a plain decode gives them, calibrated with the dark if any.
std::vector<core::Frame> plain_frames(const std::vector<std::string>& paths,
                                      const core::RgbCalibration* dark) {
  std::vector<core::Frame> frames;
  for (const std::string& path : paths) {
    auto frame = decode_frame(path);
    if (!frame) throw std::runtime_error(frame.error());
    if (dark != nullptr && !core::calibrate_frame(*frame, *dark)) {
      throw std::runtime_error("calibration failed");
    }
    frames.push_back(std::move(frame).value());
  }
  return frames;
}

// Every load of a source that decodes a JPEG series while other loads run
// at once (so in bands or not) gives the frame of a plain decode.
TEST_F(SourcesTest, JpegFramesLoadAsPlainDecodesAlsoManyAtOnce) {
  const std::vector<std::string> paths = write_jpeg_series(dir_.path(), 6);
  const Calibration dark = rgb_calibration(kJpegWidth, kJpegHeight);
  for (const Calibration& calibration : {Calibration{}, dark}) {
    SCOPED_TRACE(calibration.number());
    const auto* rgb = std::get_if<Calibration::Rgb>(&calibration.value);
    const std::vector<core::Frame> expected = plain_frames(paths, rgb ? rgb->dark.get() : nullptr);
    const auto source = open_frame_source(probes(paths), calibration, nullptr);
    for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
      EXPECT_EQ(loads_at_once(*source, threads,
                              [&](std::size_t i, const Result<core::Frame, std::string>& loaded) {
                                return differs(paths, expected, i, loaded);
                              }),
                std::vector<std::string>{});
    }
  }
}

// Plain decodes of the same probes, one at a time, for the engine to compare.
class PlainDecodes final : public core::FrameSource {
 public:
  explicit PlainDecodes(std::vector<core::ImageProbe> probes) : probes_(std::move(probes)) {}
  std::uint64_t len() const override { return probes_.size(); }
  const core::ImageProbe& info(std::uint64_t index) const override { return probes_.at(index); }
  Result<core::Frame, std::string> load(std::uint64_t index) const override {
    return decode_frame(probes_.at(index).path);
  }

 private:
  std::vector<core::ImageProbe> probes_;
};

class QuietObserver final : public core::StackObserver {
 public:
  void progress(std::uint64_t, std::uint64_t, std::uint32_t) override {}
  void preview(const core::StackPreview&) override {}
  void skip(std::uint64_t, const core::SkipReason&) override {}
};

// The stacks of the source's frames in every mode are those of plain
// decodes of the same files, one at a time.
void expect_stacks_of_plain_decodes(const core::FrameSource& source,
                                    const std::vector<core::ImageProbe>& probed) {
  const PlainDecodes plain(probed);
  for (const core::StackMode mode :
       {core::StackMode::Lighten, core::StackMode::Average, core::StackMode::Comet}) {
    SCOPED_TRACE(static_cast<int>(mode));
    core::StackOptions options;
    options.mode = mode;
    options.tail_frames = 4;
    QuietObserver observer;
    const core::RunFlags flags;
    auto ours = core::run_stack(source, options, observer, flags, std::nullopt, {});
    auto theirs = core::run_stack(plain, options, observer, flags, std::nullopt, {});
    ASSERT_TRUE(ours);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(ours->frames_stacked, probed.size());
    EXPECT_TRUE(ours->skipped.empty());
    EXPECT_EQ(ours->accumulator, theirs->accumulator);
  }
}

// The engine's loaders decode in bands while few of them run; the stacks
// are those of plain decodes in every mode.
TEST_F(SourcesTest, StacksOfAJpegSeriesEqualThoseOfPlainDecodes) {
  const std::vector<std::string> paths = write_jpeg_series(dir_.path(), 9);
  const auto source = open_frame_source(probes(paths), Calibration{}, nullptr);
  expect_stacks_of_plain_decodes(*source, probes(paths));
}

// JPEG frames of the kinds a banded decode declines (progressive, CMYK, a
// half turn) among ones it takes (plain, mirrored, with restart markers),
// every sample different.
std::vector<std::string> write_mixed_jpegs(const fs::path& dir, std::uint32_t count) {
  namespace fx = formats::testing;
  const auto turn = [](std::uint32_t code) {
    return fx::exif_app1(
        fx::build_tiff(formats::ByteOrder::Little, {fx::short_value(0x0112, code)}));
  };
  const fx::JpegOptions kinds[] = {
      {.subsample = true}, {.progressive = true},
      {.cmyk = true},      {.subsample = true, .app1 = turn(3)},
      {.app1 = turn(2)},   {.subsample = true, .restart_rows = 3},
  };
  std::vector<std::string> paths;
  for (std::uint32_t i = 0; i < count; ++i) {
    formats::Rgb8Image image{{}, kJpegWidth, kJpegHeight};
    std::uint32_t state = 88172645u + i;
    for (std::size_t k = 0; k < std::size_t{kJpegWidth} * kJpegHeight * 3; ++k) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      image.rgb.push_back(static_cast<std::uint8_t>(state >> 24));
    }
    fx::JpegOptions options = kinds[i % std::size(kinds)];
    options.quality = 85;
    paths.push_back((dir / ("m" + std::to_string(i) + ".jpg")).string());
    fx::write_file(paths.back(), fx::encode_jpeg(image, options));
  }
  return paths;
}

// Loaders that decode several at once, in bands or serially as each frame's
// kind allows, stack the frames of plain decodes one at a time.
TEST_F(SourcesTest, StacksOfMixedJpegKindsEqualThoseOfPlainDecodes) {
  const std::vector<std::string> paths = write_mixed_jpegs(dir_.path(), 12);
  const auto source = open_frame_source(probes(paths), Calibration{}, nullptr);
  expect_stacks_of_plain_decodes(*source, probes(paths));
}

// DNG frames big enough for the sample pool to keep their pictures' buffers,
// which a raw load makes ready while its samples are unpacked; every
// photosite differs, so stale samples of a kept buffer would show.
std::vector<std::string> write_dng_series(const fs::path& dir, std::uint32_t count) {
  sky::RawOptions raw;
  raw.preview = tools::dng::PreviewEncoding::None;
  return write_noise_series(dir, "r", count, 1812433253u, {sky::FileFormat::Dng, 92, raw});
}

// Raw loads, one at a time (their buffers made ready while their samples
// were unpacked: one kept from an earlier frame, or fresh) or several at
// once, give the frames of plain decodes; a file that fails once its samples were
// asked for leaves the next loads on that thread right, and a raw series
// stacks as plain decodes do in every mode.
TEST_F(SourcesTest, RawFramesLoadAsPlainDecodesAlsoManyAtOnce) {
  std::vector<std::string> paths = write_dng_series(dir_.path(), 3);
  const std::vector<core::Frame> expected = plain_frames(paths, nullptr);
  // Cut short, this one fails in the middle of the unpack.
  const fs::path cut = dir_ / "cut.dng";
  fs::copy_file(paths[0], cut);
  fs::resize_file(cut, fs::file_size(cut) / 2);
  const auto failure = decode_frame(cut);
  ASSERT_FALSE(failure);
  std::vector<std::string> with_cut = paths;
  with_cut.push_back(cut.string());
  const auto source = open_frame_source(probes(with_cut), Calibration{}, nullptr);
  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
    EXPECT_EQ(loads_at_once(*source, threads,
                            [&](std::size_t i, const Result<core::Frame, std::string>& loaded)
                                -> std::optional<std::string> {
                              if (i < paths.size()) return differs(paths, expected, i, loaded);
                              if (outcome(loaded) != failure.error()) return outcome(loaded);
                              return std::nullopt;
                            }),
              std::vector<std::string>{});
  }
  const auto series = open_frame_source(probes(paths), Calibration{}, nullptr);
  expect_stacks_of_plain_decodes(*series, probes(paths));
}

// Forwards to a source and notes every distinct buffer its frames arrive in.
class BufferCounting final : public core::FrameSource {
 public:
  explicit BufferCounting(const core::FrameSource& inner) : inner_(inner) {}
  std::uint64_t len() const override { return inner_.len(); }
  const core::ImageProbe& info(std::uint64_t index) const override { return inner_.info(index); }
  std::uint64_t load_bytes(std::uint64_t index) const override { return inner_.load_bytes(index); }
  Result<core::Frame, std::string> load(std::uint64_t index) const override {
    auto loaded = inner_.load(index);
    if (loaded) {
      const std::lock_guard lock(mutex_);
      buffers_.insert(loaded->rgb().data());
    }
    return loaded;
  }
  std::size_t buffers() const {
    const std::lock_guard lock(mutex_);
    return buffers_.size();
  }

 private:
  const core::FrameSource& inner_;
  mutable std::mutex mutex_;
  mutable std::set<const void*> buffers_;  // guarded by mutex_
};

// Folds slower than a decode, as on a loaded machine.
class SlowObserver final : public core::StackObserver {
 public:
  void progress(std::uint64_t, std::uint64_t, std::uint32_t) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  void preview(const core::StackPreview&) override {}
  void skip(std::uint64_t, const core::SkipReason&) override {}
};

// However slowly the frames fold, a run decodes into no more buffers than
// its cap of frames in flight (and the lighten stack's first frame): a
// loader waits for a folded frame's buffer instead of making fresh ones.
// Frames that fail to decode, unreadable or cut short, give their slots
// back. The stacks' bytes are the tests above.
TEST_F(SourcesTest, SlowFoldsReuseTheRunsBuffersInsteadOfMakingFreshOnes) {
  std::vector<std::string> paths = write_jpeg_series(dir_.path(), 20);
  const fs::path cut = dir_.path() / "cut.jpg";
  fs::copy_file(paths[3], cut);
  fs::resize_file(cut, 600);
  paths.insert(paths.begin() + 4, cut.string());
  paths.insert(paths.begin() + 11, (dir_.path() / "missing.jpg").string());
  const std::vector<core::ImageProbe> probed = probes(paths);
  struct Case {
    core::StackMode mode;
    unsigned processors;
  };
  for (const Case c : {Case{core::StackMode::Lighten, 5}, Case{core::StackMode::Average, 2}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " on " + std::to_string(c.processors));
    const core::EngineEnv env{[] { return std::chrono::steady_clock::now(); },
                              [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                              [c] { return std::optional<unsigned>(c.processors); }};
    const auto source = open_frame_source(probed, Calibration{}, nullptr);
    const BufferCounting counting(*source);
    core::StackOptions options;
    options.mode = c.mode;
    SlowObserver slow;
    const core::RunFlags flags;
    auto ours = core::stack_frames(counting, options, slow, flags, std::nullopt, nullptr, {}, env);
    ASSERT_TRUE(ours) << ours.error().text();
    EXPECT_EQ(ours->frames_stacked, 20u);
    EXPECT_EQ(ours->skipped.size(), 2u);
    const std::uint32_t loaders = core::loader_count(c.processors, paths.size());
    EXPECT_LE(counting.buffers(), loaders + 2) << "a frame per loader, one folded, the stack";
  }
}

TEST_F(SourcesTest, RgbDarkCalibratesAndFailsAFrameOfAnotherSize) {
  const Calibration calibration = rgb_calibration(6, 4);
  const auto& dark = *std::get<Calibration::Rgb>(calibration.value).dark;
  const auto source = open_frame_source(probes({tiff_, tall_}), calibration, nullptr);

  auto loaded = source->load(0);
  ASSERT_TRUE(loaded) << loaded.error();
  auto expected = decode_frame(tiff_);
  ASSERT_TRUE(expected);
  ASSERT_TRUE(core::calibrate_frame(*expected, dark));
  EXPECT_TRUE(std::ranges::equal(loaded->rgb(), expected->rgb()));

  // The quarter-turned light fails with the calibration's text, which the
  // engine reports as a load failure rather than a size mismatch.
  EXPECT_EQ(source->load(1).error(), core::StackError::calibration_size({6, 4}, {4, 6}).text());
}

TEST_F(SourcesTest, AnEmptySeriesHasNothingToLoad) {
  const auto source = open_frame_source({}, Calibration{}, std::make_shared<SparkList>());
  EXPECT_EQ(typeid(*source), typeid(PlainSource));
  EXPECT_EQ(source->len(), 0u);
  EXPECT_TRUE(source->is_empty());
}

TEST_F(SourcesTest, AnIndexBeyondTheProbesIsABrokenInvariant) {
  for (Calibration calibration : {Calibration{}, rgb_calibration(6, 4), raw_dark(), raw_hot()}) {
    SCOPED_TRACE(calibration.number());
    const auto source = open_frame_source(probes({raw_}), calibration, nullptr);
    EXPECT_THROW((void)source->info(1), InvariantError);
    // Not turned into the raw guard's text.
    EXPECT_THROW((void)source->load(1), InvariantError);
  }
}

TEST(CalibrationVariants, CarryTheirStoredNumbers) {
  EXPECT_EQ(Calibration{}.number(), -1);
  EXPECT_TRUE(Calibration{}.is_none());
  EXPECT_EQ(rgb_calibration(1, 1).number(), 0);
  EXPECT_EQ(raw_dark().number(), 1);
  EXPECT_EQ(raw_hot().number(), 2);
}

TEST(OpenFrameSource, AVariantWithoutItsPayloadIsABrokenInvariant) {
  for (Calibration calibration :
       {Calibration{Calibration::Rgb{}}, Calibration{Calibration::RawDark{}},
        Calibration{Calibration::RawHot{}}}) {
    EXPECT_THROW((void)open_frame_source({}, calibration, nullptr), InvariantError);
  }
}

}  // namespace sources_tests
}  // namespace lumivane::jobs

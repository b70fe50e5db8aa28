/*
 * Drives the preview code from command to picture: a flat stack result is stored for a job, a
 * command renders it to a JPEG, and the entry in the preview table is decoded and compared with
 * the expected colour. Flat colours make the check simple, since each channel has one expected
 * value whatever the scaling. The small and the full previews live in separate tables, and every
 * entry carries a version that the commands return. The last two tests serve those tables by path
 * and query, and render from several threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/look.hpp"
#include "core/stack_records.hpp"
#include "desktop/app/previews.hpp"
#include "desktop/app/testing/fixtures.hpp"
#include "desktop/app/testing/harness.hpp"
#include "formats/read.hpp"

namespace lumivane::app {
namespace preview_tests {

using testing::ok;

using platform::Reply;
using testing::AppHarness;
using testing::put_result;

// A lighten result of one colour.
std::shared_ptr<const core::StackResult> flat_result(std::uint32_t w, std::uint32_t h,
                                                     std::array<std::uint16_t, 3> colour) {
  auto r = std::make_shared<core::StackResult>();
  // The width is widened first so that the product is computed in size_t and not in 32 bits.
  std::vector<std::uint16_t> values(std::size_t{w} * h * 3);
  // Samples are interleaved, so the index modulo 3 is the channel: sample 7 is the green of the
  // third pixel.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = colour[i % 3];
  r->accumulator = core::LightenValues{std::move(values)};
  r->width = w;
  r->height = h;
  r->frames_stacked = 1;
  return r;
}

std::optional<PreviewEntry> entry_of(RwLocked<PreviewTable>& table, JobId job) {
  // The entry is copied out while the read guard is held, so callers can inspect it without
  // keeping the table locked. A job without an entry gives nullopt.
  const auto entries = table.read();
  const auto it = entries->find(job);
  if (it == entries->end()) return std::nullopt;
  return it->second;
}

formats::Rgb8Image decoded(const PreviewEntry& entry) {
  auto image = formats::decode_rgb8_bytes(*entry.jpeg);
  // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value. On
  // failure the empty image goes back, and expect_flat then stops at its first check.
  EXPECT_TRUE(image) << image.error().text();
  return image ? std::move(image).value() : formats::Rgb8Image{};
}

// Every pixel of a decoded flat picture within a JPEG's rounding of `want`.
void expect_flat(const formats::Rgb8Image& image, std::array<int, 3> want) {
  // Without this an image with no samples would skip the loop and pass.
  ASSERT_FALSE(image.rgb.empty());
  for (std::size_t i = 0; i < image.rgb.size(); ++i) {
    ASSERT_NEAR(image.rgb[i], want[i % 3], 2) << "sample " << i;
  }
}

std::string look_args(const std::string& job, double ev, double contrast, double warmth,
                      double tint) {
  Json args{{"exposureEv", ev}, {"contrast", contrast}, {"warmth", warmth}, {"tint", tint}};
  // The job is given as JSON text, which allows three forms: "" leaves the key out, "null" sends
  // an explicit null, and "4" sends a number.
  if (!job.empty()) args["job"] = Json::parse(job);
  return args.dump();
}

bool has_look(AppHarness& app) { return *app.state().current_look->read() != nullptr; }

TEST(NeutralLook, OnlyALookThatChangesNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    core::LookParams look;
    bool neutral;
  };
  // Contrast counts only above zero, so -0.5 and even -1e30 are neutral while 0.01 is not. The
  // other three count in either direction, and negative zero equals zero. A NaN in any field makes
  // the look not neutral.
  const Case cases[] = {
      {{0, 0, 0, 0}, true},      {{0, -0.5f, 0, 0}, true},   {{-0.0f, -1e30f, -0.0f, 0}, true},
      {{0, 0.01f, 0, 0}, false}, {{1e-30f, 0, 0, 0}, false}, {{0, 0, 0.1f, 0}, false},
      {{0, 0, 0, -0.1f}, false}, {{nan, 0, 0, 0}, false},    {{0, nan, 0, 0}, false},
      {{0, 0, nan, 0}, false},   {{0, 0, 0, nan}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_neutral_look(c.look), c.neutral) << c.look.exposure_ev << " " << c.look.contrast
                                                  << " " << c.look.warmth << " " << c.look.tint;
  }
}

TEST(SetLook, NeutralStoresNoLookAndWithoutAJobAnswersZero) {
  AppHarness app;
  // A contrast of 0.01 is enough to be stored as a look. With no job there is nothing to render,
  // and the answer is version 0.
  EXPECT_EQ(app.invoke("set_look", look_args("", 0, 0.01, 0, 0)), ok("0"));
  EXPECT_TRUE(has_look(app));
  // Without the key, and with null: no job. A neutral look replaces the old one by none.
  EXPECT_EQ(app.invoke("set_look", look_args("null", 0, -0.5, 0, 0)), ok("0"));
  EXPECT_FALSE(has_look(app));
  EXPECT_EQ(app.invoke("set_look", look_args("", 0.5, 0, 0, 0)), ok("0"));
  EXPECT_TRUE(has_look(app));
  EXPECT_EQ(app.invoke("set_look", look_args("", 0, 0, 0, 0)), ok("0"));
  EXPECT_FALSE(has_look(app));
  EXPECT_TRUE(app.context().previews->entries.read()->empty());
}

TEST(SetLook, AJobWithoutAResultKeepsTheLookAndTheMap) {
  AppHarness app;
  // The missing result is not an error: the look is kept for later renders, no entry is created
  // and the answer is again 0.
  EXPECT_EQ(app.invoke("set_look", look_args("3", 1, 0, 0, 0)), ok("0"));
  EXPECT_TRUE(has_look(app));
  EXPECT_TRUE(app.context().previews->entries.read()->empty());
}

TEST(SetLook, RepublishesThePreviewUnderTheNextVersions) {
  AppHarness app;
  // An entry at version 7 is planted first, to show that the next version continues from the
  // stored entry and does not start at 1. Its empty JPEG is never decoded, as the first render
  // replaces it.
  put_result(app, 4, flat_result(8, 6, {40000, 20000, 10000}));
  (*app.context().previews->entries.write())[4] =
      PreviewEntry{7, std::make_shared<const std::vector<std::uint8_t>>()};
  // Dropping the low byte of 40000, 20000 and 10000 leaves 156, 78 and 39, the colour expected
  // below.
  EXPECT_EQ(app.invoke("set_look", look_args("4", 0, 0, 0, 0)), ok("8"));
  // Without a look the preview is the high byte of each sample.
  expect_flat(decoded(*entry_of(app.context().previews->entries, 4)), {156, 78, 39});

  EXPECT_EQ(app.invoke("set_look", look_args("4", 0.7, 0.4, 0.6, -0.3)), ok("9"));
  const auto entry = entry_of(app.context().previews->entries, 4);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->version, 9u);
  // The expected colour comes from the same tables the look is defined by: each channel's sample
  // indexes that channel's table, and the 16-bit result is cut to its high byte.
  const core::LookLuts luts = core::build_look_luts({0.7f, 0.4f, 0.6f, -0.3f});
  expect_flat(decoded(*entry),
              {luts.lut16[0][40000] >> 8, luts.lut16[1][20000] >> 8, luts.lut16[2][10000] >> 8});
}

TEST(SetLook, ThePreviewShowsTheGapFilledResultFirst) {
  AppHarness app;
  // Both maps hold a result for job 2, in clearly different colours: the ordinary one would show
  // 3, 3, 3, the filled one 234, 117, 0.
  put_result(app, 2, flat_result(4, 4, {1000, 1000, 1000}));
  (*app.state().filled_results->lock())[2] = flat_result(4, 4, {60000, 30000, 0});
  EXPECT_EQ(app.invoke("set_look", look_args("2", 0, 0, 0, 0)), ok("1"));
  expect_flat(decoded(*entry_of(app.context().previews->entries, 2)), {234, 117, 0});
}

TEST(SetLook, ThePreviewFitsIntoSixteenHundredPixels) {
  struct Case {
    std::uint32_t w, h, pw, ph;
  };
  // The sizes follow a whole-number step with the remainder rounded up: 1601 is one pixel too
  // wide, so the step is 2 and gives 801 by 450, not 1600 by 899. At 1600 or below the picture
  // keeps its size.
  for (const Case& c : {Case{1601, 900, 801, 450}, Case{3200, 2000, 1600, 1000},
                        Case{1600, 1600, 1600, 1600}, Case{3, 2, 3, 2}}) {
    // A new app for each size, so that each render answers version 1.
    AppHarness app;
    put_result(app, 1, flat_result(c.w, c.h, {30000, 30000, 30000}));
    ASSERT_EQ(app.invoke("set_look", look_args("1", 0, 0, 0, 0)), ok("1"));
    const formats::Rgb8Image image = decoded(*entry_of(app.context().previews->entries, 1));
    EXPECT_EQ(image.width, c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(image.height, c.ph) << c.w << "x" << c.h;
  }
}

// Exposures past what a float holds (1e39 reads as infinity) used to make
// 0 × inf = NaN and an undefined conversion inside the tables.
TEST(SetLook, ExtremeValuesGiveDefinedPreviews) {
  AppHarness app;
  // The three channels carry black, a middle value and full white, so one picture shows what an
  // extreme look does at both ends and in between.
  put_result(app, 1, flat_result(4, 4, {0, 30000, 65535}));
  struct Case {
    double ev, contrast, warmth, tint;
    std::array<int, 3> want;  // black stays black; everything else saturates
  };
  const Case cases[] = {
      {1e6, 0, 0, 0, {0, 255, 255}},
      {1e39, 0, 0, 0, {0, 255, 255}},
      {-1e39, 0, 0, 0, {0, 0, 0}},
      {-1e6, 1e39, -1e39, 1e39, {0, 0, 0}},
      {1e39, -1e39, 1e39, -1e39, {0, 255, 255}},
  };
  std::uint64_t version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.ev << " " << c.contrast << " " << c.warmth << " " << c.tint);
    // Each case must render exactly once, so the answers run from 1 to 5.
    EXPECT_EQ(app.invoke("set_look", look_args("1", c.ev, c.contrast, c.warmth, c.tint)),
              ok(std::to_string(++version)));
    EXPECT_TRUE(has_look(app));
    expect_flat(decoded(*entry_of(app.context().previews->entries, 1)), c.want);
  }
}

TEST(RenderFullPreview, RendersTheWholeResultUnderGrowingVersions) {
  AppHarness app;
  EXPECT_EQ(app.invoke("render_full_preview", R"({"job": 5})"),
            (Reply{false, "stack result not found"}));
  EXPECT_TRUE(app.context().full->entries.read()->empty());

  // At 1601 pixels wide the small preview would be halved; the full one has to keep this size.
  put_result(app, 5, flat_result(1601, 900, {50000, 25000, 5000}));
  EXPECT_EQ(app.invoke("render_full_preview", R"({"job": 5})"), ok("1"));
  // Without a job this only stores the look. The full preview is not refreshed by it, and the next
  // render_full_preview picks the look up.
  ASSERT_EQ(app.invoke("set_look", look_args("", 0, 0, 1, 0)), ok("0"));
  EXPECT_EQ(app.invoke("render_full_preview", R"({"job": 5})"), ok("2"));

  const auto entry = entry_of(app.context().full->entries, 5);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->version, 2u);
  const formats::Rgb8Image image = decoded(*entry);
  EXPECT_EQ(image.width, 1601u);
  EXPECT_EQ(image.height, 900u);
  const core::LookLuts luts = core::build_look_luts({0, 0, 1, 0});
  expect_flat(image,
              {luts.lut16[0][50000] >> 8, luts.lut16[1][25000] >> 8, luts.lut16[2][5000] >> 8});
  // The small map is not touched.
  EXPECT_TRUE(app.context().previews->entries.read()->empty());
}

TEST(RenderFullPreview, AnImageTheEncoderRefusesLeavesTheMap) {
  AppHarness app;
  // A single row keeps the buffer under 200000 samples while the width alone is too large for the
  // encoder.
  put_result(app, 1, flat_result(65501, 1, {1, 2, 3}));
  const Reply refused = app.invoke("render_full_preview", R"({"job": 1})");
  EXPECT_FALSE(refused.ok);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the text free.
  EXPECT_EQ(refused.body.rfind("image is too large for ", 0), 0u) << refused.body;
  EXPECT_TRUE(app.context().full->entries.read()->empty());
  // The small preview of the same result samples it down and succeeds.
  EXPECT_EQ(app.invoke("set_look", look_args("1", 0, 0, 0, 0)), ok("1"));
}

TEST(ServePreview, ReadsTheJobFromThePathAndTheMapFromTheQuery) {
  FullPreviews full;
  PreviewMap small;
  // The bytes are no real JPEG. Serving must pass them through untouched, and the tag tells which
  // entry was chosen.
  const auto bytes = [](std::uint8_t tag) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xFF, tag});
  };
  (*small.entries.write())[7] = PreviewEntry{1, bytes(0x07)};
  (*full.entries.write())[7] = PreviewEntry{1, bytes(0xF7)};
  (*small.entries.write())[4294967295u] = PreviewEntry{1, bytes(0x99)};

  struct Case {
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::uint8_t> served;  // the tag of the entry served; none: 404
  };
  // Leading slashes, one plus sign and leading zeros are accepted before the digits; anything
  // after them, a minus, a space or a percent escape is not. The number must fit 32 bits, so
  // 4294967295 is found and 4294967296 is refused. The full map is chosen only by the exact pair
  // full=1, at either place in the query.
  const Case cases[] = {
      {"/7", std::nullopt, 0x07},
      {"//7", std::nullopt, 0x07},
      {"/+7", std::nullopt, 0x07},
      {"7", std::nullopt, 0x07},
      {"/0007", std::nullopt, 0x07},
      {"/4294967295", std::nullopt, 0x99},
      {"/7", "v=3&full=1", 0xF7},
      {"/7", "full=1&v=3", 0xF7},
      {"/7", "full=true", 0x07},
      {"/7", "full=01", 0x07},
      {"/7", "full", 0x07},
      {"/7", "", 0x07},
      {"/7/", std::nullopt, std::nullopt},
      {"/-7", std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"/+", std::nullopt, std::nullopt},
      {"/-", std::nullopt, std::nullopt},
      {"/++7", std::nullopt, std::nullopt},
      {"/7a", std::nullopt, std::nullopt},
      {"/ 7", std::nullopt, std::nullopt},
      {"/%37", std::nullopt, std::nullopt},
      {"/4294967296", std::nullopt, std::nullopt},
      {"/99999999999999999999999", std::nullopt, std::nullopt},
      {"/8", std::nullopt, std::nullopt},       // no entry
      {"/4294967295", "full=1", std::nullopt},  // no full entry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "path '" << c.path << "' query '" << c.query.value_or("(none)") << "'");
    const platform::SchemeAnswer got = serve_preview(c.path, c.query, full, small);
    if (!c.served) {
      // A refusal carries neither headers nor a body, whether the path is malformed or the entry
      // is absent.
      EXPECT_EQ(got, (platform::SchemeAnswer{404, {}, {}}));
      continue;
    }
    EXPECT_EQ(got, (platform::SchemeAnswer{
                       200,
                       {{"Content-Type", "image/jpeg"}, {"Cache-Control", "no-store"}},
                       {0xFF, *c.served}}));
  }
}

// Renders and look changes from many threads: each render stores the next
// version of its job, so the answers are exactly 1..n, and readers never see
// a half-written entry.
TEST(PreviewConcurrency, ParallelRendersStoreDistinctVersions) {
  AppHarness app(AppHarness::PoolKind::Threads);
  put_result(app, 1, flat_result(64, 48, {30000, 20000, 10000}));
  const PreviewCells cells = PreviewCells::of(app.state());
  constexpr int kThreads = 4;
  constexpr int kRenders = 6;
  // Sized before any thread starts. Each thread appends only to its own inner vector, so no lock
  // is needed, but growing the outer one meanwhile would move them.
  std::vector<std::vector<std::uint64_t>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop goes on changing it while the thread
    // runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRenders; ++i) {
        answers[t].push_back(render_job_preview(cells, *app.context().previews, 1));
      }
    });
  }
  // This thread changes the look without naming a job, so it uses up no version and the count
  // below stays exact.
  threads.emplace_back([&] {
    for (int i = 0; i < kRenders; ++i) {
      EXPECT_TRUE(app.invoke("set_look", look_args("", 0.1 * i, 0, 0, 0)).ok);
      const platform::SchemeAnswer served =
          serve_preview("/1", std::nullopt, *app.context().full, *app.context().previews);
      // Until the first render has stored its entry the answer is a 404, which is no failure here.
      // A served body must decode completely.
      if (served.status == 200) {
        EXPECT_EQ(formats::decode_rgb8_bytes(served.body)->width, 64u);
      }
    }
  });
  for (auto& t : threads) t.join();
  app.wait_idle();

  // The set drops duplicates, so 24 distinct values with a lowest of 1 and a highest of 24 can
  // only be 1 to 24 without a gap.
  std::set<std::uint64_t> versions;
  for (const auto& list : answers) versions.insert(list.begin(), list.end());
  EXPECT_EQ(versions.size(), std::size_t{kThreads * kRenders});
  EXPECT_EQ(*versions.begin(), 1u);
  EXPECT_EQ(*versions.rbegin(), std::uint64_t{kThreads * kRenders});
  // The entry left in the map is the newest one: a slower render with a lower version has not
  // overwritten it.
  EXPECT_EQ(entry_of(app.context().previews->entries, 1)->version,
            std::uint64_t{kThreads * kRenders});
}

}  // namespace preview_tests
}  // namespace lumivane::app

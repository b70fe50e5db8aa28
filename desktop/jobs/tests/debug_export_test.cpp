/*
 * Checks a trail debug export from its parts up to the whole task: indented JSON text, the name
 * derived for the segments picture, the segments drawn into it, and a run against a folder that
 * takes no new files. The parts are called directly with tables of values or a small flat image,
 * and the encoded JPEG is decoded again so that single pixels can be compared. The last test hands
 * a full snapshot to the task in a child process, because the run may have to give up user rights
 * that the test process must keep.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/tests/child_process.hpp"
#include "core/tests/test_files.hpp"
#include "desktop/jobs/debug_export.hpp"
#include "desktop/jobs/indented_json.hpp"
#include "desktop/jobs/testing/fixtures.hpp"
#include "formats/read.hpp"

namespace lumivane::jobs {
namespace debug_export_tests {

namespace fs = std::filesystem;
using core::SegmentOrigin;
using core::TaggedSegment;
using core::testing::in_child;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using testing::line;
using testing::near;
using testing::pixel;
using Rgb = testing::Rgb;

const Rgb kSky{8, 8, 8};

// --- the JSON form --------------------------------------------------------------

TEST(IndentedJson, NumbersAreWideShortestDigitsOrNull) {
  struct Case {
    JsonTree value;
    const char* text;
  };
  // A float is widened to double before its shortest digits are sought, so 0.1f shows the digits
  // of the widened value, not 0.1. Plain decimals reach from 0.00001 to just under 1e16; 9.5e-6
  // and 1e16 fall outside that range and take an exponent.
  const Case cases[] = {
      {tree_number(0.1f), "0.10000000149011612"},
      {tree_number(0.6f), "0.6000000238418579"},
      {tree_number(50.0f), "50.0"},
      {tree_number(-2.5f), "-2.5"},
      {tree_number(0.0f), "0.0"},
      {tree_number(kNaN), "null"},
      {tree_number(kInf), "null"},
      {tree_number(-kInf), "null"},
      {tree_number(1e16f), "1.0000000272564224e16"},
      {JsonTree(1e-5), "0.00001"},
      {JsonTree(9.5e-6), "9.5e-6"},
      {JsonTree(1e16), "1e16"},
      {JsonTree(9999999999999998.0), "9999999999999998.0"},
      {JsonTree(1e15), "1000000000000000.0"},
      {JsonTree(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {JsonTree(std::int64_t{-3}), "-3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_indented_json(c.value), c.text) << c.value.dump();
  }
}

TEST(IndentedJson, ObjectsByNameBytesOneMemberALine) {
  // Members go in out of order. Byte order puts B (0x42) before a (0x61), and a name before a
  // longer one that starts with it, so ab follows a.
  JsonTree tree = JsonTree::object();
  tree["b"] = JsonTree::array({1, JsonTree::object(), true});
  tree["a"] = JsonTree::array();
  tree["B"] = "line\nbreak \"quoted\"";
  tree["ab"] = nullptr;
  EXPECT_EQ(write_indented_json(tree),
            "{\n"
            "  \"B\": \"line\\nbreak \\\"quoted\\\"\",\n"
            "  \"a\": [],\n"
            "  \"ab\": null,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {},\n"
            "    true\n"
            "  ]\n"
            "}");
}

TEST(TrailDebugNames, SegmentsPathDropsOnlyTheTwoJsonSpellings) {
  struct Case {
    const char* path;
    const char* segments;
  };
  // The bare name .json is all ending and leaves nothing before the suffix; std::filesystem would
  // see no extension in it, so extension() could not give this result.
  const Case cases[] = {
      {"/d/run.json", "/d/run-masks.jpg"},
      {"/d/run.JSON", "/d/run-masks.jpg"},
      {"/d/run.Json", "/d/run.Json-masks.jpg"},
      {"/d/run.jsonx", "/d/run.jsonx-masks.jpg"},
      {"/d/run.txt", "/d/run.txt-masks.jpg"},
      {"/d/run", "/d/run-masks.jpg"},
      {".json", "-masks.jpg"},
      {"json", "json-masks.jpg"},
      {"", "-masks.jpg"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_segments_path(c.path), c.segments) << c.path;
}

TEST(TrailDebugSegments, EdgesLieHalfTheWidthEitherSideAndOddSegmentsPaintNothingStray) {
  // 40 × 40 of sky: a vertical segment 8 wide has its edges 4 pixels to each
  // side; a zero-length one paints the pixel at its start only (too small to
  // survive the JPEG, so only its neighbourhood's sky is checked); segments
  // reaching far outside or with a NaN draw nothing wrong and end.
  const std::vector<std::uint16_t> sky(40 * 40 * 3, 8 * 256);
  std::vector<TaggedSegment> list;
  for (int k = 0; k < 4; ++k) {
    // Quarters are exact in a float, so the left edges lie at exactly 16, 16.25, 16.5 and 16.75,
    // and the right ones 8 further on.
    const float x = 20 + static_cast<float>(k) * 0.25f;
    list.push_back({line(x, 0, x, 39, 8), SegmentOrigin::Tail});
  }
  list.push_back({line(-1e9f, 1e9f, 1e9f, -1e9f, 2), SegmentOrigin::Detector});
  list.push_back({line(kNaN, 3, 5, 5, 1), SegmentOrigin::Detector});
  list.push_back({line(3, 3, 3, 3, kInf), SegmentOrigin::Detector});
  const std::vector<std::vector<TaggedSegment>> lists{list};
  auto jpeg = encode_segments_jpeg(sky, 40, 40, lists);
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto picture = formats::decode_rgb8_bytes(*jpeg);
  ASSERT_TRUE(picture);
  const Rgb green{0, 220, 0};
  // Four segments a quarter pixel apart round onto the columns 16 and 24
  // (and 17 and 25), two pixels wide each.
  EXPECT_TRUE(near(pixel(*picture, 16, 20), green));
  EXPECT_TRUE(near(pixel(*picture, 24, 20), green));
  // Midway between the edges the sky is untouched: a segment is drawn as two edge lines, not
  // filled.
  EXPECT_TRUE(near(pixel(*picture, 20, 20), kSky));
  EXPECT_TRUE(near(pixel(*picture, 8, 20), kSky));
  EXPECT_TRUE(near(pixel(*picture, 0, 0), kSky));
}

TEST(TrailDebugSegments, SamplesThatDoNotFillTheSizeAreRefused) {
  // Ten samples stand against the 4 × 4 × 3 = 48 needed, and with no segments given only the
  // length can be the cause.
  const std::vector<std::uint16_t> short_image(10, 0);
  auto jpeg = encode_segments_jpeg(short_image, 4, 4, {});
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error(), "pixel buffer length 10 does not match 4x4x3");
}

// --- failures --------------------------------------------------------------------

TEST(TrailDebugFiles, AReadOnlyFolderAnswersWithThePathAndLeavesNoFile) {
  const core::testing::TempDir dir;
  // The folder can still be entered and listed, but no entry can be created in it.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  TrailDebugSnapshot snapshot;
  snapshot.path = (dir / "r.json").string();
  snapshot.paths = {(dir / "light.tif").string()};
  // The 48 samples fill the stated size, so a refusal cannot come from the length.
  snapshot.image.assign(4 * 4 * 3, 0);
  snapshot.width = 4;
  snapshot.height = 4;
  // Run as an ordinary user: the superuser writes into any folder.
  const std::string answer = in_child([&] {
    // The group is changed first, because after setuid the process no longer has the right to
    // change it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      return std::string("cannot leave the superuser");
    }
    auto written = export_trail_debug_task(snapshot);
    return written ? std::string("written") : written.error();
  });
  // Write permission has to come back before anything in the folder can be deleted.
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(answer, "write " + snapshot.path + ": Permission denied (os error 13)");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace debug_export_tests
}  // namespace lumivane::jobs

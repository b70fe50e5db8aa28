/*
 * Checks the `export_streak_debug` command end to end: a test seeds the app's shared state,
 * invokes the command with a job number and a target path, then reads back the JSON document and
 * the JPEG beside it, for example `marks.json` and `marks-masks.jpg`. The result, the job record
 * and any knobs or analysis have to be in place before `export_to` runs. Successful exports are
 * examined as parsed JSON, as raw text where spelling matters, and as decoded pixels. Refused
 * exports are compared by their exact error reply and by what is left in the temporary folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/support/version.hpp"
#include "core/tests/test_files.hpp"
#include "desktop/app/stack_job.hpp"
#include "desktop/app/testing/fixtures.hpp"
#include "desktop/app/testing/harness.hpp"
#include "desktop/app/trail_debug.hpp"
#include "desktop/jobs/testing/fixtures.hpp"
#include "formats/read.hpp"

namespace lumivane::app {
namespace trail_debug_tests {

namespace fs = std::filesystem;
using core::SegmentOrigin;
using core::TaggedSegment;
using core::testing::listing;
using core::testing::read_file;
using jobs::testing::line;
using platform::Reply;
using testing::AppHarness;
using testing::put_result;

// A successful export answers with JSON null, so tests compare the whole reply and not just its
// flag.
const Reply kWritten{true, "null"};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Three 16-bit values per pixel, all 2048; the high byte 8 appears in the picture as the grey that
// `kSky` holds. `frames_stacked` is 3 whatever the job has, while the document's totals follow the
// job's paths: a job with four paths still reports 4.
std::shared_ptr<const core::StackResult> flat_result(std::uint32_t width, std::uint32_t height) {
  auto r = std::make_shared<core::StackResult>();
  // High byte 8: a dark sky that no mark colour is near.
  r->accumulator = core::LightenValues{
      std::vector<std::uint16_t>(std::size_t{width} * height * 3, std::uint16_t{8 * 256})};
  r->width = width;
  r->height = height;
  r->frames_stacked = 3;
  return r;
}

// Eight thin horizontal segments on consecutive rows: a band solid enough to
// keep its colour through the JPEG's chroma subsampling.
std::vector<TaggedSegment> band(SegmentOrigin origin, float x1, float x2, float y, float step = 1) {
  std::vector<TaggedSegment> out;
  for (int k = 0; k < 8; ++k) {
    // With y = 800 and step = 2 the rows are 800, 802, up to 814. Halved, they fall on 400 to 407
    // without a gap, which is why a scaled picture needs the wider step.
    const float row = y + static_cast<float>(k) * step;
    out.push_back({line(x1, row, x2, row), origin});
  }
  return out;
}

// Binary mode keeps the bytes exactly as written, which the raw text checks rely on. A file that
// cannot be opened gives an empty string, so callers first ASSERT that the export succeeded.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

formats::Rgb8Image decode_picture(const fs::path& path) {
  auto picture = formats::decode_rgb8_bytes(read_file(path));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return no value and cannot be used in
  // a function that returns an image. After a failed decode the caller gets a default image, and
  // its own ASSERTs on width and height come before any pixel is read.
  EXPECT_TRUE(picture) << path;
  return picture ? std::move(*picture) : formats::Rgb8Image{};
}

using jobs::testing::near;
using jobs::testing::pixel;
using Rgb = jobs::testing::Rgb;

const Rgb kSky{8, 8, 8};

// Every object of the document has its members in ascending byte order.
void expect_names_ordered(const Json& value, const std::string& where) {
  // Recurses through objects and arrays; other values end the descent. `where` grows into a path
  // such as `.frames[0].replace`, so a failure names the object that is out of order.
  if (value.is_object()) {
    const std::string* previous = nullptr;
    for (const auto& [name, member] : value.items()) {
      // The first member has no predecessor to compare with.
      if (previous) {
        EXPECT_LT(*previous, name) << where;
      }
      previous = &name;
      expect_names_ordered(member, where + "." + name);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      expect_names_ordered(value[i], where + "[" + std::to_string(i) + "]");
    }
  }
}

// Keeps iteration order, so comparing with a vector checks the set of names and their order in one
// step.
std::vector<std::string> names_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [name, member] : object.items()) out.push_back(name);
  return out;
}

// gtest builds a new fixture for each test, so job numbers, app state and folder contents never
// carry over from one test to the next.
class TrailDebug : public ::testing::Test {
 protected:
  // The arguments travel as JSON text, as the command receives them. Dumping escapes control
  // characters, so even a NUL inside the path reaches the command intact.
  Reply export_to(JobId job, const fs::path& path) {
    return app_.invoke("export_streak_debug", Json{{"job", job}, {"path", path.string()}}.dump());
  }

  // A job record with `frames` paths in the test folder; filled in by the
  // test before it calls the command.
  JobState& add_job(JobId job, std::size_t frames) {
    // Held by shared pointer: the map keeps the record alive after this function returns, so the
    // returned reference stays usable and a test can go on changing the job between exports.
    // Adding the same job number again would replace the record and could leave the old reference
    // dangling.
    auto record = std::make_shared<JobState>();
    for (std::size_t i = 0; i < frames; ++i) {
      // Only the path is recorded; no image file is created. That is why folder listings later
      // show nothing but what the export or the test itself wrote.
      record->paths.push_back((dir_ / ("light" + std::to_string(i) + ".tif")).string());
    }
    (*app_.state().job_states->lock())[job] = record;
    return *record;
  }

  AppHarness app_;
  const core::testing::TempDir dir_;
};

// --- the document -------------------------------------------------------------

TEST_F(TrailDebug, DocumentHoldsEveryFrameWithSegmentsInIndexOrder) {
  put_result(app_, 1, flat_result(40, 30));
  JobState& job = add_job(1, 4);
  job.options.mode = core::StackMode::Comet;
  job.removes_trails = true;
  // 4.25 is exact in binary, so it can be compared with plain equality after the change from float
  // to double.
  job.params.detect_k = 4.25f;
  // Frame 0: a detector segment and a brush segment; frame 1: brush only;
  // frame 2: analysis segments the run never loaded; frame 3: beyond the
  // lists, nothing at all.
  job.segment_origins = {{{line(0.6f, 2, 30, 2, 3), SegmentOrigin::Detector}},
                         {},
                         {{line(1, 1, 5, 5, 1, true), SegmentOrigin::Chain},
                          {line(2, 2, 9, 9), SegmentOrigin::Track}}};
  // The NaN coordinate and the infinite radius have no JSON number form and are expected as null.
  // The second stroke has no points, yet it must still appear in the document.
  job.trail_brush_strokes = {{{{1, 2}, {3.5f, kNaN}}, 4}, {{}, kInf}};
  jobs::FrameRemovalRecord first;
  first.neighbours = {1, 2, 3};
  first.stats.replaced = 11;
  first.stats.segment_pixels = 12;
  first.stats.noise = 0.1f;
  first.stats.agree_limit = 50;
  first.stats.dash_limit = kNaN;
  first.stats.neighbours = 3;
  first.brush_segments = {line(7, 8, 9, 10, 2)};
  // Frame 1 has an empty origin list, so this log entry alone has to earn it a row.
  jobs::FrameRemovalRecord brushed;
  brushed.neighbours = {0, 2, 3};
  brushed.stats.replaced = 5;
  brushed.brush_segments = {line(1, 1, 2, 2)};
  {
    const auto log = job.removal_log->lock();
    (*log)[0] = first;
    (*log)[1] = brushed;
    (*log)[9] = brushed;  // beyond the paths: no row
  }
  *app_.state().trail_knobs->lock() = {70, 20, 10};

  // Taken before the export and cut to whole seconds like the stored time, so the later comparison
  // holds even when both fall within the same second.
  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(export_to(1, dir_ / "debug.json"), kWritten);
  const std::string text = read_text(dir_ / "debug.json");
  const Json doc = Json::parse(text);
  expect_names_ordered(doc, "");
  EXPECT_EQ(text.back(), '}');
  // Parsing would hide layout, so the raw prefix pins the two-space indent, the leading null
  // analysis and the version text.
  EXPECT_TRUE(text.starts_with("{\n  \"analysis\": null,\n  \"app\": {\n    \"version\": \"" +
                               std::string(kVersion) + "\"\n  },\n"))
      << text.substr(0, 80);

  EXPECT_EQ(names_of(doc), (std::vector<std::string>{
                               "analysis", "app", "brushStrokes", "createdUnix", "frames",
                               "framesTotal", "framesWithMasks", "knobs", "params", "series"}));
  const auto created = doc["createdUnix"].get<std::int64_t>();
  EXPECT_GE(created,
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_EQ(doc["framesTotal"], 4);
  // Frames 0, 1 and 2 have segments or a log entry. Frame 3 has neither, and log entry 9 lies past
  // the four paths, so neither adds a row.
  EXPECT_EQ(doc["framesWithMasks"], 3);
  EXPECT_EQ(doc["series"], Json::parse(R"({"frames": 4, "height": 30, "mode": "comet",
                                           "removeStreaks": true, "width": 40})"));
  // The stored order is detect, scope, protect, whereas the document sorts by name: {70, 20, 10}
  // gives protect 10 and scope 20.
  EXPECT_EQ(doc["knobs"], Json::parse(R"({"detect": 70.0, "protect": 10.0, "scope": 20.0})"));
  EXPECT_EQ(doc["params"].size(), 18u);
  // Counts must stay integers while thresholds are floats; the type checks catch a count that was
  // written through a float.
  EXPECT_TRUE(doc["params"]["chainMinDots"].is_number_unsigned());
  EXPECT_TRUE(doc["params"]["trackMinDashes"].is_number_unsigned());
  EXPECT_TRUE(doc["params"]["detectK"].is_number_float());
  EXPECT_EQ(doc["params"]["detectK"], 4.25);
  EXPECT_EQ(doc["brushStrokes"],
            Json::parse(R"([{"points": [[1.0, 2.0], [3.5, null]], "radius": 4.0},
                            {"points": [], "radius": null}])"));

  const Json& frames = doc["frames"];
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(names_of(frames[0]),
            (std::vector<std::string>{"index", "neighbours", "path", "replace", "segments"}));
  EXPECT_EQ(frames[0]["index"], 0);
  EXPECT_EQ(frames[0]["path"], job.paths[0]);
  EXPECT_EQ(frames[0]["neighbours"], Json::parse("[1, 2, 3]"));
  // The tagged segments come first, then the brush segments from the removal log, which get the
  // origin "brush" on the way out. 0.6f is not exact, so its double value 0.6000000238418579 is
  // expected.
  EXPECT_EQ(frames[0]["segments"],
            Json::parse(R"([{"dotted": false, "origin": "detector", "width": 3.0,
                             "x1": 0.6000000238418579, "x2": 30.0, "y1": 2.0, "y2": 2.0},
                            {"dotted": false, "origin": "brush", "width": 2.0,
                             "x1": 7.0, "x2": 9.0, "y1": 8.0, "y2": 10.0}])"));
  // `maskPixels` is fed by `segment_pixels`, hence 12. Statistics the test left alone come out as
  // 0 instead of being omitted.
  EXPECT_EQ(frames[0]["replace"],
            Json::parse(R"({"agreeLimit": 50.0, "dashLimit": null, "deepComponents": 0,
                            "deepPixels": 0, "maskPixels": 12, "neighbours": 3,
                            "noise": 0.10000000149011612, "replaced": 11, "replacedMax": 0,
                            "skippedAgree": 0, "skippedStar": 0, "skippedTransient": 0,
                            "sparedComponents": 0, "sparedPixels": 0})"));
  EXPECT_EQ(frames[1]["index"], 1);
  EXPECT_EQ(frames[1]["segments"].size(), 1u);
  EXPECT_EQ(frames[1]["segments"][0]["origin"], "brush");
  EXPECT_EQ(frames[1]["replace"]["replaced"], 5);
  EXPECT_EQ(frames[2]["index"], 2);
  // Without a log entry the neighbours are an empty array but the statistics are null, which tells
  // "not processed" apart from a run that replaced nothing.
  EXPECT_EQ(frames[2]["neighbours"], Json::array());
  EXPECT_TRUE(frames[2]["replace"].is_null());
  EXPECT_EQ(frames[2]["segments"][0]["origin"], "chain");
  EXPECT_EQ(frames[2]["segments"][0]["dotted"], true);
  EXPECT_EQ(frames[2]["segments"][1]["origin"], "track");

  // The floats are written at 64-bit precision, integral ones with ".0".
  for (const char* written :
       {"\"noise\": 0.10000000149011612", "\"x1\": 0.6000000238418579", "\"agreeLimit\": 50.0",
        "\"dashLimit\": null", "\"radius\": null", "\"detectK\": 4.25"}) {
    // Compared as parsed numbers, 50 and 50.0 are equal, so only a search of the text can tell
    // them apart.
    EXPECT_NE(text.find(written), std::string::npos) << written;
  }
}

TEST_F(TrailDebug, SettingsComeFromTheStoredAnalysisElseFromTheJob) {
  put_result(app_, 1, flat_result(8, 8));
  // The job keeps 4.25 through both exports, so reading 2.5 in the second one proves that the
  // stored analysis takes precedence.
  add_job(1, 1).params.detect_k = 4.25f;
  *app_.state().trail_knobs->lock() = {70, 50, 50};
  ASSERT_EQ(export_to(1, dir_ / "job.json"), kWritten);
  const Json bare = Json::parse(read_text(dir_ / "job.json"));
  EXPECT_TRUE(bare["analysis"].is_null());
  EXPECT_EQ(bare["params"]["detectK"], 4.25);
  EXPECT_EQ(bare["knobs"]["detect"], 70.0);

  auto analysis = std::make_shared<jobs::TrailAnalysis>();
  analysis->params.detect_k = 2.5f;
  analysis->knobs = {10, 20, 30};
  // Seven different values, so two swapped fields would show up in the comparison below.
  analysis->summary = {1, 2, 3, 4, 5, 6, 7};
  *app_.state().trail_analysis->lock() = analysis;
  // Knobs moved after the analysis do not count.
  *app_.state().trail_knobs->lock() = {80, 80, 80};
  ASSERT_EQ(export_to(1, dir_ / "analysed.json"), kWritten);
  const Json analysed = Json::parse(read_text(dir_ / "analysed.json"));
  EXPECT_EQ(analysed["params"]["detectK"], 2.5);
  EXPECT_EQ(analysed["knobs"], Json::parse(R"({"detect": 10.0, "protect": 30.0, "scope": 20.0})"));
  EXPECT_EQ(analysed["analysis"],
            Json::parse(R"({"beaconFlashes": 7, "chainsCandidates": 1, "chainsConfirmed": 2,
                            "planRounds": 3, "tailsFound": 4, "trackDashes": 6,
                            "tracksFound": 5})"));
  expect_names_ordered(analysed, "");
}

TEST_F(TrailDebug, AJobWithNothingToCutHasNoRowsAndAnUnmarkedPicture) {
  put_result(app_, 1, flat_result(60, 40));
  add_job(1, 3);
  // The upper-case extension is deliberate input: it is replaced as a whole, giving
  // `empty-masks.jpg` and not `empty.JSON-masks.jpg`.
  ASSERT_EQ(export_to(1, dir_ / "empty.JSON"), kWritten);
  const std::string text = read_text(dir_ / "empty.JSON");
  // An empty list must be written as `[]` on one line, neither null nor left out.
  EXPECT_NE(text.find("\"frames\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"brushStrokes\": [],"), std::string::npos);
  const Json doc = Json::parse(text);
  EXPECT_EQ(doc["framesWithMasks"], 0);
  EXPECT_EQ(doc["framesTotal"], 3);
  // An exact listing also catches temporary files left behind by the export.
  EXPECT_EQ(listing(dir_.path()),
            (std::set<fs::path>{dir_ / "empty.JSON", dir_ / "empty-masks.jpg"}));
  const formats::Rgb8Image picture = decode_picture(dir_ / "empty-masks.jpg");
  ASSERT_EQ(picture.width, 60u);
  ASSERT_EQ(picture.height, 40u);
  for (std::uint32_t y = 0; y < 40; y += 7) {
    for (std::uint32_t x = 0; x < 60; x += 7) EXPECT_TRUE(near(pixel(picture, x, y), kSky));
  }
}

// --- the picture ----------------------------------------------------------------

TEST_F(TrailDebug, EachOriginIsDrawnInItsColourWhereItsSegmentsLie) {
  put_result(app_, 1, flat_result(1200, 800));  // fits: drawn at its own coordinates
  JobState& job = add_job(1, 3);
  struct Mark {
    SegmentOrigin origin;
    Rgb colour;
  };
  const Mark marks[] = {
      {SegmentOrigin::Detector, {255, 0, 0}}, {SegmentOrigin::Chain, {255, 140, 0}},
      {SegmentOrigin::Gap, {255, 220, 0}},    {SegmentOrigin::Tail, {0, 220, 0}},
      {SegmentOrigin::Track, {255, 0, 255}},  {SegmentOrigin::Beacon, {255, 255, 255}},
      {SegmentOrigin::Brush, {0, 200, 255}},
  };
  job.segment_origins.resize(3);
  for (std::size_t i = 0; i < std::size(marks); ++i) {
    // Band i covers rows 40 + 100i to 47 + 100i; the brush band, i = 6, lies on 640 to 647. Taking
    // i modulo 3 spreads the bands over three frames, so the picture has to combine the segments
    // of all of them.
    const auto segments = band(marks[i].origin, 100, 500, 40 + 100 * static_cast<float>(i));
    auto& list = job.segment_origins[i % 3];
    list.insert(list.end(), segments.begin(), segments.end());
  }
  // Segments the run found under the brush are in the document only.
  jobs::FrameRemovalRecord record;
  for (const TaggedSegment& s : band(SegmentOrigin::Brush, 700, 1100, 40)) {
    record.brush_segments.push_back(s.segment);
  }
  (*job.removal_log->lock())[0] = record;

  ASSERT_EQ(export_to(1, dir_ / "marks.json"), kWritten);
  const formats::Rgb8Image picture = decode_picture(dir_ / "marks-masks.jpg");
  ASSERT_EQ(picture.width, 1200u);
  ASSERT_EQ(picture.height, 800u);
  for (std::size_t i = 0; i < std::size(marks); ++i) {
    SCOPED_TRACE(std::string(core::segment_origin_name(marks[i].origin)));
    // Row 44 + 100i is inside the band, away from its edges where JPEG blurs colours. The x
    // samples stay 10 pixels within the ends at 100 and 500; 30 rows lower, or at x = 520, there
    // must be plain sky.
    const auto y = static_cast<std::uint32_t>(44 + 100 * i);
    for (const std::uint32_t x : {110u, 300u, 490u}) {
      EXPECT_TRUE(near(pixel(picture, x, y), marks[i].colour)) << x;
    }
    EXPECT_TRUE(near(pixel(picture, 300, y + 30), kSky));
    EXPECT_TRUE(near(pixel(picture, 520, y), kSky));
  }
  // This point lies inside the band given only through the removal log, so it must stay unmarked.
  EXPECT_TRUE(near(pixel(picture, 900, 44), kSky));
}

TEST_F(TrailDebug, TheGapFilledResultIsFittedInto1600AndTheSegmentsScaled) {
  // The plain result would give a picture 1000 wide; a width of 1600 shows that the gap-filled one
  // was used.
  put_result(app_, 1, flat_result(1000, 500));
  (*app_.state().filled_results->lock())[1] = flat_result(3200, 1600);
  JobState& job = add_job(1, 1);
  // Full-size rows 800, 802, … land on rows 400, 401, … of the picture.
  job.segment_origins = {band(SegmentOrigin::Detector, 400, 2400, 800, 2)};
  ASSERT_EQ(export_to(1, dir_ / "big.json"), kWritten);
  const formats::Rgb8Image picture = decode_picture(dir_ / "big-masks.jpg");
  ASSERT_EQ(picture.width, 1600u);
  ASSERT_EQ(picture.height, 800u);
  const Rgb red{255, 0, 0};
  // The scale is 1600 / 3200 = 0.5, so x from 400 to 2400 becomes 200 to 1200. 210 and 1190 are
  // just inside, 1230 is outside, and row 430 is well below the band's last row, 407.
  EXPECT_TRUE(near(pixel(picture, 210, 403), red));
  EXPECT_TRUE(near(pixel(picture, 700, 404), red));
  EXPECT_TRUE(near(pixel(picture, 1190, 403), red));
  EXPECT_TRUE(near(pixel(picture, 1230, 403), kSky));
  EXPECT_TRUE(near(pixel(picture, 700, 430), kSky));
  // The document reports the full size of the result, not the reduced size of the picture.
  EXPECT_EQ(Json::parse(read_text(dir_ / "big.json"))["series"]["width"], 3200);
}

// --- failures --------------------------------------------------------------------

TEST_F(TrailDebug, AMissingResultOrJobStateWritesNothing) {
  put_result(app_, 2, flat_result(8, 8));  // a result without a job record
  add_job(3, 1);                           // a record without a result
  // Job 9 has neither part and reports the missing result, so the result is looked up before the
  // job record.
  EXPECT_EQ(export_to(9, dir_ / "a.json"), (Reply{false, "stack result not found"}));
  EXPECT_EQ(export_to(3, dir_ / "a.json"), (Reply{false, "stack result not found"}));
  EXPECT_EQ(export_to(2, dir_ / "a.json"), (Reply{false, "job state not found"}));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(TrailDebug, AMissingFolderAnswersWithThePathAndTheSystemsText) {
  put_result(app_, 1, flat_result(8, 8));
  add_job(1, 1);
  const fs::path target = dir_ / "no" / "such" / "d.json";
  // The reply carries the system's own wording for error 2, so this expectation is tied to
  // platforms that use that text.
  EXPECT_EQ(export_to(1, target), (Reply{false, "write " + target.string() +
                                                    ": No such file or directory (os error 2)"}));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// Both targets are checked before either is written: a refused picture
// leaves the document that was there.
TEST_F(TrailDebug, APictureThatCannotBeWrittenLeavesTheOldDocument) {
  put_result(app_, 1, flat_result(8, 8));
  JobState& job = add_job(1, 1);
  // A directory at the picture's path makes that target unwritable, while the document's path
  // remains an ordinary file that could be overwritten.
  fs::create_directory(dir_ / "d-masks.jpg");
  std::ofstream(dir_ / "d.json") << "an older export";
  const std::string segments = (dir_ / "d-masks.jpg").string();
  EXPECT_EQ(export_to(1, dir_ / "d.json"),
            (Reply{false, "write " + segments + ": not a regular file: " + segments}));
  EXPECT_EQ(read_text(dir_ / "d.json"), "an older export");
  fs::remove(dir_ / "d-masks.jpg");
  // With the obstacle gone the same call succeeds, which shows that the refusal left nothing
  // behind that blocks a retry.
  ASSERT_EQ(export_to(1, dir_ / "d.json"), (Reply{true, "null"}));
  EXPECT_EQ(Json::parse(read_text(dir_ / "d.json"))["framesTotal"], 1);
  fs::remove(dir_ / "d-masks.jpg");
  fs::create_directory(dir_ / "d-masks.jpg");

  // Neither file may replace one of the job's own inputs.
  job.paths.push_back((dir_ / "e-masks.jpg").string());
  job.darks.push_back((dir_ / "dark.json").string());
  std::ofstream(dir_ / "e-masks.jpg") << "a photo";
  std::ofstream(dir_ / "dark.json") << "a dark";
  const std::string photo = (dir_ / "e-masks.jpg").string();
  // The requested `e.json` is harmless in itself; the clash comes from the picture name derived
  // from it, which is one of the job's light frames.
  EXPECT_EQ(export_to(1, dir_ / "e.json"),
            (Reply{false, "write " + photo + ": output is one of the inputs: " + photo}));
  EXPECT_EQ(read_text(photo), "a photo");
  const std::string dark = (dir_ / "dark.json").string();
  // Here the document itself is the clash, with a dark frame, so both input lists are checked.
  EXPECT_EQ(export_to(1, dark),
            (Reply{false, "write " + dark + ": output is one of the inputs: " + dark}));
  EXPECT_EQ(read_text(dark), "a dark");
  // Neither `e.json` nor `dark-masks.jpg` appears, so a clash on one target also stops the other
  // from being written.
  EXPECT_EQ(listing(dir_.path()),
            (std::set<fs::path>{dir_ / "d.json", dir_ / "d-masks.jpg", photo, dark}));
}

// The system would cut the path at its NUL, and the picture's name with it:
// "a.jpg\0.json" would put the document where the picture goes.
TEST_F(TrailDebug, APathWithANulWritesNothing) {
  put_result(app_, 1, flat_result(8, 8));
  add_job(1, 1);
  // The explicit length 18 counts 12 characters up to `.jpg`, the NUL and the 5 of `.json`.
  // Without it the string would end at the NUL and the test would pass an ordinary path.
  const std::string target = dir_.path().string() + std::string("/a-masks.jpg\0.json", 18);
  EXPECT_EQ(export_to(1, target),
            (Reply{false, "write " + target + ": the path contains a NUL character"}));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

}  // namespace trail_debug_tests
}  // namespace lumivane::app

/*
 * Sends commands as JSON text through the dispatcher and compares the replies, mostly character by
 * character, with the text the front end would receive. The state tests write a value with one
 * command and read it back with another or straight from the app state; each has its own
 * AppHarness, so each begins with the start-up values. The info tests cover answers that depend on
 * no state, such as video sizes and file extensions. The counters for job ids and generations are
 * called directly, without a dispatcher.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/analysis/trails.hpp"
#include "desktop/app/info_commands.hpp"
#include "desktop/app/testing/harness.hpp"
#include "formats/read.hpp"
#include "raw/extensions.hpp"

namespace lumivane::app {
namespace commands_tests {

using testing::ok;

using platform::Reply;
using testing::AppHarness;

// The exact serialised form: key order counts, floats carry a decimal point and the whole-number
// fields do not. Adjacent literals join without a line break. One test also parses this text as
// the starting point for its own record.
const char* kDefaultParams =
    R"({"detectK":3.0,"minLengthPx":30.0,"maxWidthPx":6.0,"minRatio":8.0,"chainMinDots":8,)"
    R"("chainMinSpanPx":250.0,"loneMinLenPx":400.0,"supportShiftPx":30.0,"supportGapFrames":3,)"
    R"("trackExtraFrames":2,"faintSumK":2.5,"transientDelta":500.0,"trackMinExcess":2500.0,)"
    R"("trackMinDashes":3,"dotTransientDelta":500.0,"neighbourAgreeK":3.0,"starDashScale":2.5,)"
    R"("starGuardShare":0.6})";

TEST(StateCommands, StartUpValues) {
  AppHarness app;
  EXPECT_EQ(app.invoke("get_streak_knobs", "{}"),
            ok(R"({"detect":50.0,"scope":50.0,"protect":50.0})"));
  EXPECT_EQ(app.invoke("get_beacon_detect", "{}"), ok("false"));
  EXPECT_EQ(app.invoke("get_streak_params", "{}"), ok(kDefaultParams));
  EXPECT_EQ(app.invoke("default_streak_params", "{}"), ok(kDefaultParams));
  EXPECT_EQ(app.invoke("get_manual_strokes", "{}"), ok("[]"));
  EXPECT_EQ(app.invoke("get_calm_strokes", "{}"), ok("[]"));
}

TEST(StateCommands, KnobsReplaceTheParameters) {
  AppHarness app;
  EXPECT_EQ(
      app.invoke("set_streak_knobs", R"({"knobs": {"detect": 150, "scope": -5, "protect": 50}})"),
      ok("null"));
  // Stored as sent; the parameters use the clamped knobs.
  EXPECT_EQ(app.invoke("get_streak_knobs", "{}"),
            ok(R"({"detect":150.0,"scope":-5.0,"protect":50.0})"));
  // 150 is cut to 100 and -5 is raised to 0 before the parameters are derived.
  EXPECT_EQ(*app.state().trail_params->lock(), core::knobs_to_params({100, 0, 50}));

  // Knobs may also come as an array, in the order detect, scope, protect. Three times 50 is the
  // start-up setting, so the parameters return to their defaults.
  EXPECT_EQ(app.invoke("set_streak_knobs", R"({"knobs": [50, 50, 50]})"), ok("null"));
  EXPECT_EQ(app.invoke("get_streak_params", "{}"), app.invoke("default_streak_params", "{}"));
}

// The dependency runs one way: setting knobs rewrites the parameters, but setting parameters does
// not touch the knobs.
TEST(StateCommands, ParametersAloneLeaveTheKnobs) {
  AppHarness app;
  // Values other than the start-up 50s, so that a reset of the knobs would show.
  ASSERT_EQ(
      app.invoke("set_streak_knobs", R"({"knobs": {"detect": 10, "scope": 20, "protect": 30}})"),
      ok("null"));
  Json params = Json::parse(kDefaultParams);
  params["chainMinDots"] = 11;
  // Beyond the largest 32-bit float, about 3.4e38, yet accepted on input.
  params["detectK"] = 1e39;
  // Negative values are stored without a range check. A quarter is exact in binary, so it can be
  // compared for equality after the round trip.
  params["starGuardShare"] = -0.25;
  ASSERT_EQ(app.invoke("set_streak_params", Json{{"params", params}}.dump()), ok("null"));
  EXPECT_EQ(app.invoke("get_streak_knobs", "{}"),
            ok(R"({"detect":10.0,"scope":20.0,"protect":30.0})"));
  // 1e39 is stored as an infinity and written back as null, which is then refused.
  const Reply got = app.invoke("get_streak_params", "{}");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(Json::parse(got.body)["detectK"], nullptr);
  EXPECT_EQ(Json::parse(got.body)["chainMinDots"], 11);
  EXPECT_EQ(Json::parse(got.body)["starGuardShare"], -0.25);
  EXPECT_EQ(app.invoke("set_streak_params", R"({"params": )" + got.body + "}"),
            (Reply{false,
                   "invalid args `params` for command `set_streak_params`: invalid type: "
                   "null, expected f32"}));
}

// The three inputs are a parameter array with too few values, a knobs object with only one of its
// fields and a stroke point with three coordinates. The getters must then still show the start-up
// values, so a refused record is not stored even in part.
TEST(StateCommands, RejectedRecordsChangeNothing) {
  AppHarness app;
  EXPECT_FALSE(app.invoke("set_streak_params", R"({"params": [1, 2]})").ok);
  EXPECT_FALSE(app.invoke("set_streak_knobs", R"({"knobs": {"detect": 1}})").ok);
  EXPECT_FALSE(
      app.invoke("set_manual_strokes", R"({"strokes": [{"points": [[1, 2, 3]], "radius": 1}]})")
          .ok);
  EXPECT_EQ(app.invoke("get_streak_params", "{}"), ok(kDefaultParams));
  EXPECT_EQ(app.invoke("get_streak_knobs", "{}"),
            ok(R"({"detect":50.0,"scope":50.0,"protect":50.0})"));
  EXPECT_EQ(app.invoke("get_manual_strokes", "{}"), ok("[]"));
}

TEST(StateCommands, StrokesAreStoredAsReceived) {
  AppHarness app;
  // The unknown key "calm" is ignored and does not come back. An empty point list, a zero radius
  // and a negative one are all kept.
  const char* strokes = R"({"strokes": [{"points": [], "radius": 0, "calm": true},)"
                        R"( {"points": [[1.5, 2], [0.1, -3]], "radius": -1}]})";
  EXPECT_EQ(app.invoke("set_manual_strokes", strokes), ok("null"));
  EXPECT_EQ(app.invoke("get_manual_strokes", "{}"),
            ok(R"([{"points":[],"radius":0.0},{"points":[[1.5,2.0],[0.1,-3.0]],"radius":-1.0}])"));
  EXPECT_EQ(app.invoke("get_calm_strokes", "{}"), ok("[]"));  // the other brush's list

  // A stroke may also be an array of its points and its radius; the reply always uses the object
  // form.
  EXPECT_EQ(app.invoke("set_calm_strokes", R"({"strokes": [[[[4, 5]], 6]]})"), ok("null"));
  EXPECT_EQ(app.invoke("get_calm_strokes", "{}"), ok(R"([{"points":[[4.0,5.0]],"radius":6.0}])"));
  // A set replaces the whole list, so an empty one clears it.
  EXPECT_EQ(app.invoke("set_manual_strokes", R"({"strokes": []})"), ok("null"));
  EXPECT_EQ(app.invoke("get_manual_strokes", "{}"), ok("[]"));
}

TEST(StateCommands, BeaconSwitchAndAnalysisCancel) {
  AppHarness app;
  EXPECT_EQ(app.invoke("set_beacon_detect", R"({"on": true})"), ok("null"));
  EXPECT_EQ(app.invoke("get_beacon_detect", "{}"), ok("true"));
  EXPECT_EQ(app.invoke("set_beacon_detect", R"({"on": 1})"),
            (Reply{false,
                   "invalid args `on` for command `set_beacon_detect`: invalid type: "
                   "integer `1`, expected a boolean"}));
  // The refused call has left the switch on.
  EXPECT_EQ(app.invoke("get_beacon_detect", "{}"), ok("true"));

  EXPECT_EQ(app.invoke("cancel_analysis", "{}"), ok("null"));
  EXPECT_EQ(app.invoke("cancel_analysis", "{}"), ok("null"));
  EXPECT_EQ(app.state().analysis_generation->load(), 2u);
}

// take_job_id returns the counter after adding one: a fresh state gives 1, and 0xffffffff wraps to
// 0. advance_generation likewise returns the new value.
TEST(StateCounters, JobIdsAndGenerations) {
  AppState state;
  EXPECT_EQ(state.take_job_id(), 1u);
  EXPECT_EQ(state.take_job_id(), 2u);
  state.next_job_id = 0xffffffffu;
  EXPECT_EQ(state.take_job_id(), 0u);  // the 32-bit counter wraps
  std::atomic<std::uint64_t> generation{0};
  EXPECT_EQ(advance_generation(generation), 1u);
  EXPECT_EQ(advance_generation(generation), 2u);
}

// The longer side is scaled to the edge, the other in proportion, and both end up even. For
// 6000x4000 and edge 1280 the height is 853.3, which becomes 852.
TEST(InfoCommands, VideoDims) {
  AppHarness app;
  EXPECT_EQ(
      app.invoke("video_dims", R"({"width": 6000, "height": 4000, "edges": [3840, 1920, 1280]})"),
      ok("[[3840,2560],[1920,1280],[1280,852]]"));
  // A smaller frame is never enlarged, only made even.
  EXPECT_EQ(app.invoke("video_dims", R"({"width": 1001, "height": 751, "edges": [1920]})"),
            ok("[[1000,750]]"));
  // Edges of 0 and 1 count as 2; a side of 1 becomes 0.
  EXPECT_EQ(app.invoke("video_dims", R"({"width": 6000, "height": 4000, "edges": [0, 1, 2]})"),
            ok("[[2,0],[2,0],[2,0]]"));
  EXPECT_EQ(app.invoke("video_dims", R"({"width": 6000, "height": 4000, "edges": []})"), ok("[]"));
  // A number written with an exponent counts as floating point and is refused, although its value
  // is whole.
  EXPECT_EQ(app.invoke("video_dims", R"({"width": 6000, "height": 4000, "edges": [1e3]})"),
            (Reply{false,
                   "invalid args `edges` for command `video_dims`: invalid type: floating "
                   "point `1000.0`, expected u32"}));
}

// These commands read no arguments, so a wrong type, an array in place of an object or a call by
// invoke_bytes must not lead to an error.
TEST(InfoCommands, ContainerAndExtensionsIgnoreTheirArguments) {
  AppHarness app;
  EXPECT_EQ(app.invoke("video_container", R"({"anything": [1]})"), ok(R"("mp4")"));
  EXPECT_EQ(app.invoke_bytes("video_container"), ok(R"("mp4")"));
  EXPECT_EQ(app.invoke("default_streak_params", R"({"params": 5})"), ok(kDefaultParams));
  EXPECT_EQ(app.invoke("supported_extensions", "[]"),
            ok(R"([{"name":"JPEG","extensions":["jpg","jpeg"]},)"
               R"({"name":"TIFF","extensions":["tif","tiff"]},)"
               R"({"name":"PNG","extensions":["png"]},{"name":"BMP","extensions":["bmp"]},)"
               R"({"name":"RAW","extensions":["cr2","cr3","crw","nef","nrw","arw","srf","sr2",)"
               R"("raf","orf","rw2","dng","pef","iiq","3fr","erf","srw","mrw","x3f","kdc",)"
               R"("mef","mos"]}])"));
}

// The groups must stay exactly what the readers accept.
TEST(InfoCommands, ExtensionGroupsMatchTheReaders) {
  // Matched to the groups by position, so the order of the first four groups is fixed as well.
  const core::SourceFormat kinds[] = {core::SourceFormat::Jpeg, core::SourceFormat::Tiff,
                                      core::SourceFormat::Png, core::SourceFormat::Bmp};
  const auto groups = supported_extension_groups();
  // An assertion, because the code below indexes up to groups[4].
  ASSERT_EQ(groups.size(), 5u);
  for (std::size_t g = 0; g < 4; ++g) {
    for (const std::string& ext : groups[g].extensions) {
      const auto kind = formats::format_from_extension("x." + ext);
      ASSERT_TRUE(kind.ok()) << ext;
      EXPECT_EQ(kind.value(), kinds[g]) << ext;
      // No extension may belong to both readers; the raw group is checked the other way round
      // below.
      EXPECT_FALSE(raw::is_raw_extension("x." + ext)) << ext;
    }
  }
  // The loop below only proves that the listed extensions are raw ones; the equal count is what
  // reveals one left out of the group.
  ASSERT_EQ(groups[4].extensions.size(), raw::kRawExtensions.size());
  for (const std::string& ext : groups[4].extensions) {
    EXPECT_TRUE(raw::is_raw_extension("x." + ext)) << ext;
    EXPECT_FALSE(formats::format_from_extension("x." + ext).ok()) << ext;
  }
}

}  // namespace commands_tests
}  // namespace lumivane::app

// The command line: same arguments give the same files, the truth lists the
// files with their capture times, and bad arguments are refused with a
// message that names them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/support/nlohmann_json.hpp"
#include "tools/skygen/tests/sky_test_support.hpp"

namespace cli_tests {

namespace fs = std::filesystem;

using lumivane::tools::testing::bytes_of;
using lumivane::tools::testing::run_skygen;
using lumivane::tools::testing::scratch_path;  // skygen creates the --out folder
using lumivane::tools::testing::ToolRun;

// A small series touching many options at once. The start time lies 30 s before New Year and the
// interval is 20 s, so the third frame falls in the next year. It is quoted because it contains a
// space. The trail stops at frame 1, which leaves the meteor as the moving object of frame 2.
const std::string kSeries =
    "--frames 3 --width 64 --height 40 --seed 5 --hot 2 --flicker 1 "
    "--trail 2,5,60,12,frames=0-1,fade=0.5 --beacon 10,20,50,22,frames=0-2 --meteor 2 "
    "--static-light 30,35 --start '2024:12:31 23:59:30' --exposure 15 --interval 20";

// Runs the tool twice per format into separate folders and compares byte for byte, so a clock
// time, a folder name or an unseeded draw that found its way into a picture or the truth would
// fail here.
TEST(Cli, SameArgumentsWriteTheSameFiles) {
  for (const char* format : {"jpeg", "tiff16", "dng"}) {
    SCOPED_TRACE(format);
    const fs::path a = scratch_path(std::string("same_a_") + format);
    const fs::path b = scratch_path(std::string("same_b_") + format);
    for (const fs::path& dir : {a, b}) {
      const ToolRun run =
          run_skygen("--out " + dir.string() + " --format " + format + " " + kSeries);
      ASSERT_EQ(run.status, 0) << run.output;
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(a)) names.push_back(entry.path().filename());
    // An assertion, not an expectation: with an empty folder the loop below would compare nothing
    // and pass.
    ASSERT_EQ(names.size(), 4u);  // three frames and the truth
    for (const std::string& name : names) EXPECT_EQ(bytes_of(a / name), bytes_of(b / name)) << name;
  }
}

// Each upset spoils its own frame and leaves the others as they were.
TEST(Cli, AnUpsetChangesOnlyItsFrame) {
  // No --format is given, so the .jpg names compared below also depend on jpeg being the default.
  const std::string series = " --frames 3 --width 96 --height 64 --seed 5 --stars 5000";
  const fs::path plain = scratch_path("upset_plain");
  ASSERT_EQ(run_skygen("--out " + plain.string() + series).status, 0);
  // One case for each kind of upset, all on the middle frame, so that there is an untouched frame
  // before it and one after it.
  for (const char* upset : {"1,defocus=2", "1,wind-x=3,wind-y=-1", "1,cloud=0.5", "1,glow=2000"}) {
    SCOPED_TRACE(upset);
    const fs::path dir = scratch_path("upset");
    const ToolRun run = run_skygen("--out " + dir.string() + series + " --upset " + upset);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(bytes_of(dir / "frame_0000.jpg"), bytes_of(plain / "frame_0000.jpg"));
    EXPECT_TRUE(bytes_of(dir / "frame_0001.jpg") != bytes_of(plain / "frame_0001.jpg"));
    // The frame after the upset shows whether its effect lingers, for example through a random
    // sequence that the upset had moved on.
    EXPECT_EQ(bytes_of(dir / "frame_0002.jpg"), bytes_of(plain / "frame_0002.jpg"));
  }
}

// Reads truth.json back and checks it against the arguments: names and times per frame, capture
// data, and the objects placed by kSeries.
TEST(Cli, TruthListsTheFramesWithTheirCaptureTimes) {
  const fs::path dir = scratch_path("truth");
  const ToolRun run =
      run_skygen("--out " + dir.string() + " --format png --orientation 8 " + kSeries);
  ASSERT_EQ(run.status, 0) << run.output;
  const auto truth = nlohmann::json::parse(bytes_of(dir / "truth.json"));
  ASSERT_EQ(truth["frames"].size(), 3u);
  const char* files[] = {"frame_0000.png", "frame_0001.png", "frame_0002.png"};
  // Start plus 0, 20 and 40 s; the last step carries through minute, hour, day, month and year.
  const char* times[] = {"2024:12:31 23:59:30", "2024:12:31 23:59:50", "2025:01:01 00:00:10"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(truth["frames"][i]["file"], files[i]);
    EXPECT_EQ(truth["frames"][i]["taken_at"], times[i]);
    EXPECT_TRUE(fs::exists(dir / files[i]));
  }
  EXPECT_EQ(truth["capture"]["orientation"], 8);
  // The exposure appears twice in the truth: as a fraction in text under capture, and as plain
  // seconds at the top level.
  EXPECT_EQ(truth["capture"]["exposure"], "15/1");
  EXPECT_EQ(truth["exposure_s"], 15.0);
  EXPECT_EQ(truth["interval_s"], 20.0);
  EXPECT_EQ(truth["hot_pixels"].size(), 2u);
  // Index 0 is enough because the trail covers frames 0 and 1 only, so the meteor comes first in
  // frame 2.
  EXPECT_EQ(truth["frames"][2]["segments"][0]["kind"], "meteor");
  EXPECT_EQ(truth["frames"][1]["points"][0]["kind"], "beacon");
  // Only the key is checked, not its value. In a 64 x 40 frame the 17 px margins of
  // measure_star_truth leave columns 17 to 46 and at most rows 17 to 23, so there may be no star
  // to measure and the value may be 0.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(truth["frames"][i]["stars"].contains("hfd"));
}

// Each case pairs arguments with the exit status and the exact message. Status 1 goes with
// well-formed scene settings that are out of range or clash with each other; the other refusals
// here end with 2.
TEST(Cli, RefusesBadArgumentsWithAMessage) {
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  // Put before every case but the first, so that a missing --out, which is what the first one
  // tests, does not hide the error under test.
  const std::string out = "--out " + scratch_path("refused").string() + " ";
  // Numbers in the messages count from 0: "trail 0" is the first --trail, and with 3 frames the
  // last valid frame is 2, so --upset 3 is just past the end. The lower limit of 30 in the
  // interval case is the exposure given with it, as an interval may not be shorter than its
  // exposure.
  const Case cases[] = {
      {"--frames 3", 2, "--out DIR is required"},
      {out + "--frames x", 2, "expected a whole number for --frames, got \"x\""},
      {out + "--format gif", 2, "--format must be jpeg, png, tiff8, tiff16, bmp or dng"},
      {out + "--noise", 2, "--noise needs a value"},
      {out + "--colour red", 2, "unknown option --colour"},
      {out + "--trail 1,2,3", 2, "--trail needs X1,Y1,X2,Y2, got \"1,2,3\""},
      {out + "--trail 0,0,9,9,colour=red", 2, "--trail: unknown setting \"colour\""},
      {out + "--beacon 0,0,9,9,frames=2-x", 2, "expected a whole number for --beacon, got \"x\""},
      {out + "--orientation 9", 2, "--orientation must be between 1 and 8"},
      {out + "--format bmp --orientation 6", 2,
       "bmp files carry no orientation: drop --orientation"},
      {out + "--exposure 1/0", 2, "expected N/D or a decimal number for --exposure, got \"1/0\""},
      {out + "--start '2024:08:12'", 2, "the start time must read YYYY:MM:DD HH:MM:SS"},
      {out + "--frames 3 --trail 0,0,9,9,frames=2-3", 1,
       "trail 0: frames 2-3 do not lie inside the series of 3 frames"},
      {out + "--motion 60", 1, "motion must be between 0 and 50 (got 60)"},
      {out + "--noise-scale 11", 1, "noise scale must be between 0 and 10 (got 11)"},
      {out + "--exposure 30 --interval 20", 1, "interval must be between 30 and 1000000 (got 20)"},
      {out + "--cfa GRBG", 2, "--cfa applies to --format dng only"},
      {out + "--format dng --cfa RGBG", 2, "--cfa must be RGGB, BGGR, GRBG or GBRG"},
      {out + "--format dng --black 1,2", 2, "--black takes one level or four, one per 2 x 2 cell"},
      {out + "--format dng --black 9000 --white 4095", 2,
       "every black level must lie below the white level"},
      {out + "--format dng --preview gif", 2, "--preview must be rgb, jpeg or none"},
      {out + "--format dng --width 21", 2, "dng frames need at least 22 x 22 pixels"},
      {out + "--darks 100001", 2, "--darks must be at most 100000"},
      {out + "--tree-line x", 2, "expected a number for --tree-line, got \"x\""},
      {out + "--tree-line 40,depth=3", 2, "--tree-line: unknown setting \"depth\""},
      {out + "--tree-line 40,spacing=2", 1, "tree spacing must be between 4 and 10000 (got 2)"},
      {out + "--upset x", 2, "expected a whole number for --upset, got \"x\""},
      {out + "--upset 1,blur=2", 2, "--upset: unknown setting \"blur\""},
      {out + "--upset 1,cloud", 2, "--upset: expected key=value, got \"cloud\""},
      {out + "--frames 3 --upset 1,cloud=1.5", 1,
       "upset 0 cloud must be between 0 and 1 (got 1.5)"},
      {out + "--frames 3 --upset 3", 1,
       "upset 0: frames 3-3 do not lie inside the series of 3 frames"},
      {out + "--frames 3 --upset 1,defocus=2 --upset 1,cloud=0.5", 1,
       "upset 1: its frame has an upset already"},
  };
  for (const Case& c : cases) {
    // Names the failing arguments in the report, since the cases share the same checks.
    SCOPED_TRACE(c.args);
    const ToolRun run = run_skygen(c.args);
    EXPECT_EQ(run.status, c.status) << run.output;
    // The prefix and the newline pin the message from start to end, so extra words after it would
    // fail, while other lines around it are allowed.
    EXPECT_NE(run.output.find("skygen: " + c.message + "\n"), std::string::npos) << run.output;
  }
}

TEST(Cli, HelpDescribesTheOptions) {
  const ToolRun run = run_skygen("--help");
  EXPECT_EQ(run.status, 0);
  // rfind with position 0 can match only at the very start, so nothing may be printed before the
  // usage line. Help also has to work without --out.
  EXPECT_EQ(run.output.rfind("usage: skygen --out DIR", 0), 0u) << run.output;
}

}  // namespace cli_tests

/*
 * Follows a command call from its name to its answer: the lookup in the command table, the reading
 * of its arguments, the run of the bound body and the reply. The argument tests call read_args
 * directly with recording channels, so no body or pool takes part in them. The others build an
 * AppHarness, several of them with the small bodies of kTestBodies, which echo, refuse, throw or
 * send a message. Rejections are compared as whole texts, so a change of wording shows up here.
 * The static_asserts near the end are checked when the file compiles, not when the tests run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

#include "desktop/app/arguments.hpp"
#include "desktop/app/command_table.hpp"
#include "desktop/app/dispatcher.hpp"
#include "desktop/app/messages.hpp"
#include "desktop/app/testing/harness.hpp"

namespace lumivane::app {
namespace dispatch_tests {

using testing::ok;
using testing::rejected;

using platform::Reply;
using testing::AppHarness;
using testing::channel_arg;
using testing::RecordingChannels;

// The three kinds must add up: 8 tasks, 4 jobs and 23 inline commands make 35. Adding a command,
// or moving one to another kind, means changing these numbers as well.
TEST(CommandTable, ThirtyFiveCommandsOfThreeKinds) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 35u);
  // A set keeps one copy of equal names, so its size reaches 35 only if no two commands share a
  // name.
  std::set<std::string_view> names;
  for (const CommandEntry& spec : table) {
    names.insert(spec.name);
    // The lower bound is met exactly by set_look, which has 8 characters.
    EXPECT_GE(spec.name.size(), 8u) << spec.name;
    EXPECT_LE(spec.name.size(), 21u) << spec.name;
    // Addresses are compared, so the lookup must return the very entry that the loop sees. A table
    // handed out as a copy of the entries would fail here.
    EXPECT_EQ(find_command(spec.name), &spec);
  }
  EXPECT_EQ(names.size(), 35u);
  const auto count = [&](CommandKind kind) {
    return std::count_if(table.begin(), table.end(),
                         [kind](const CommandEntry& s) { return s.kind == kind; });
  };
  EXPECT_EQ(count(CommandKind::Task), 8);
  EXPECT_EQ(count(CommandKind::Job), 4);
  EXPECT_EQ(count(CommandKind::Inline), 23);
  // This JSON text is answered, as a success, when the work of the task throws. DispatchKinds sees
  // it below with a scan_paths body that throws.
  EXPECT_EQ(find_command("scan_paths")->failed_task_answer, "[]");
  // Reading a file may wait on it: never on the main thread.
  EXPECT_EQ(find_command("read_project")->kind, CommandKind::Task);
  EXPECT_EQ(find_command("load_session")->kind, CommandKind::Task);
  EXPECT_EQ(find_command("load_session")->failed_task_answer, "null");
}

TEST(Dispatch, NamesMustMatchExactly) {
  AppHarness app;
  // The exact name reaches its body, so the rejections that follow are due to the names alone.
  EXPECT_EQ(app.invoke("get_beacon_detect", "{}"), ok("false"));
  // Each name misses in its own way: letter case, a trailing space, a missing end, no characters
  // at all, a single letter. The empty name leaves two spaces in a row in the expected text.
  for (const char* name : {"Get_Beacon_Detect", "get_beacon_detect ", "get_beacon", "", "x"}) {
    EXPECT_EQ(app.invoke(name, "{}"), rejected(std::string("Command ") + name + " not found"));
  }
}

// With an empty BodyTable the commands are still in the table but have nothing to run. They are
// answered like unknown names, and before their arguments are read: the empty object would
// otherwise be rejected for a missing key.
TEST(Dispatch, ACommandWithoutBodyIsNotFound) {
  AppHarness app(AppHarness::PoolKind::Inline, BodyTable{});
  EXPECT_EQ(app.invoke("start_stack", "{}"), rejected("Command start_stack not found"));
  EXPECT_EQ(app.invoke("export_image", "{}"), rejected("Command export_image not found"));
}

// Reads the arguments of a command of the table, bodies aside.
class ReadArguments : public ::testing::Test {
 protected:
  // Takes a Payload and not text, so that a test can also pass raw bytes. The command is a
  // template argument because the type of its arguments is chosen from it at compile time.
  template <FixedName Command>
  Result<ArgsOf<Command>, std::string> read_payload(const Payload& payload) {
    return read_args<ArgsOf<Command>>(Command.view(), payload, channels_);
  }
  template <FixedName Command>
  Result<ArgsOf<Command>, std::string> read(const std::string& json) {
    return read_payload<Command>(Json::parse(json));
  }
  // Turns an unexpected success into the text "(accepted)", so that a test which expects a
  // rejection fails with a readable difference instead of asking a good result for its error.
  template <FixedName Command>
  std::string rejection(const std::string& json) {
    auto r = read<Command>(json);
    return r.ok() ? "(accepted)" : r.error();
  }
  // gtest builds a new fixture for each test, so channels opened in one test are not seen by the
  // next.
  RecordingChannels channels_;
};

TEST_F(ReadArguments, IntArgumentsTakeWholeNumbersInRange) {
  const std::string prefix = "invalid args `job` for command `cancel_stack`: ";
  // 3.0 is refused although its value is whole: a number written with a fraction counts as
  // floating point.
  EXPECT_EQ(rejection<"cancel_stack">(R"({"job": 3.0})"),
            prefix + "invalid type: floating point `3.0`, expected u32");
  EXPECT_EQ(rejection<"cancel_stack">(R"({"job": -1})"),
            prefix + "invalid value: integer `-1`, expected u32");
  // 4294967296 is 2^32, one more than a u32 can hold. The last read of this test accepts
  // 4294967295, the largest value that fits.
  EXPECT_EQ(rejection<"cancel_stack">(R"({"job": 4294967296})"),
            prefix + "invalid value: integer `4294967296`, expected u32");
  // A null is a value of the wrong type and gets a different text from a key that is absent, which
  // the next case shows.
  EXPECT_EQ(rejection<"cancel_stack">(R"({"job": null})"),
            prefix + "invalid type: null, expected u32");
  EXPECT_EQ(rejection<"cancel_stack">(R"({})"),
            prefix + "command cancel_stack missing required key job");
  // A key that the command does not know is ignored, not refused.
  auto max = read<"cancel_stack">(R"({"job": 4294967295, "extra": "ignored"})");
  ASSERT_TRUE(max.ok()) << max.error();
  EXPECT_EQ(max->job, 4294967295u);
}

TEST_F(ReadArguments, TheFirstFailingArgumentInTableOrderIsNamed) {
  // Ends in a comma so that a test can append further keys and the closing brace.
  const std::string lights = R"("paths": ["a.jpg"], "darks": [], "selfHot": false, )";
  // Two arguments are wrong: mode is absent and removeStreaks is 1 instead of a boolean. Only mode
  // is named, so it is read first, and reading stops at the first failure.
  EXPECT_EQ(rejection<"start_stack">("{" + lights + R"("removeSparks": true, "removeStreaks": 1})"),
            "invalid args `mode` for command `start_stack`: command start_stack missing required "
            "key mode");
  // Here mode is wrong too, but paths comes before it.
  EXPECT_EQ(rejection<"start_stack">(R"({"paths": "a.jpg", "mode": 5})"),
            "invalid args `paths` for command `start_stack`: invalid type: string \"a.jpg\", "
            "expected a sequence");
  // The mode has to be an object that carries its own tag, such as {"mode": "lighten"} in the next
  // case. The bare name of a mode is refused.
  EXPECT_EQ(rejection<"start_stack">("{" + lights + R"("removeSparks": true, "mode": "max"})"),
            "invalid args `mode` for command `start_stack`: invalid type: string \"max\", "
            "expected internally tagged enum StackModeDto");
  EXPECT_EQ(rejection<"export_timelapse">(
                R"({"paths": [], "darks": [], "selfHot": false, "mode": {"mode": "lighten"},)"
                R"( "cumulative": true, "melt": false, "reverse": false})"),
            "invalid args `outPath` for command `export_timelapse`: command export_timelapse "
            "missing required key outPath");
  EXPECT_EQ(rejection<"export_image">(R"({"job": 1, "path": "/x.png"})"),
            "invalid args `format` for command `export_image`: command export_image missing "
            "required key format");
}

TEST_F(ReadArguments, KeysAreComparedWithCase) {
  EXPECT_EQ(rejection<"set_beacon_detect">(R"({"On": true})"),
            "invalid args `on` for command `set_beacon_detect`: command set_beacon_detect missing "
            "required key on");
  // A payload that is no object holds no keys.
  EXPECT_EQ(rejection<"set_beacon_detect">(R"([true])"),
            "invalid args `on` for command `set_beacon_detect`: command set_beacon_detect missing "
            "required key on");
}

TEST_F(ReadArguments, OptionalIntAndFloats) {
  // An absent key and an explicit null both read as no job. The required job of cancel_stack
  // refuses both.
  for (const char* json :
       {R"({"exposureEv": 0, "contrast": 0, "warmth": 0, "tint": 0})",
        R"({"job": null, "exposureEv": 0, "contrast": 0, "warmth": 0, "tint": 0})"}) {
    auto none = read<"set_look">(json);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_EQ(none->job, std::nullopt);
  }
  auto some = read<"set_look">(R"({"job": 7, "exposureEv": 1e39, "contrast": -0.5, "warmth": 2,
                                   "tint": 0})");
  ASSERT_TRUE(some.ok()) << some.error();
  EXPECT_EQ(some->job, 7u);
  // 1e39 is beyond the largest float, about 3.4e38. It is accepted and becomes infinity, so code
  // that uses the look has to cope with infinite values.
  EXPECT_EQ(some->exposure_ev, std::numeric_limits<float>::infinity());
  EXPECT_EQ(some->contrast, -0.5f);
  // An optional integer is as strict about its type as a required one. The other keys are absent
  // here, so the text also shows that job is read before them.
  EXPECT_EQ(rejection<"set_look">(R"({"job": 1.5})"),
            "invalid args `job` for command `set_look`: invalid type: floating point `1.5`, "
            "expected u32");

  // The JSON text is cut in two so that the channel reference can go in as the string value of
  // onEvent. The sensitivity is written as an integer and still read as a float.
  auto analyze = read<"analyze_frames">(R"({"paths": [], "sensitivity": 100, "withStreaks": true,
                                            "onEvent": ")" +
                                        channel_arg(1) + "\"}");
  ASSERT_TRUE(analyze.ok()) << analyze.error();
  EXPECT_EQ(analyze->sensitivity, 100.0f);
}

TEST_F(ReadArguments, ChannelsAreOpenedFromTheirReference) {
  auto args = read<"scan_paths">(R"({"paths": ["/n"], "onEvent": ")" + channel_arg(9) + "\"}");
  ASSERT_TRUE(args.ok()) << args.error();
  const auto& channel = args->on_event.channel;
  // The message must turn up at the recorder with id 9, which shows that the id in the reference
  // decides which channel is opened.
  channel->send("{}");
  ASSERT_NE(channels_.channel(9), nullptr);
  EXPECT_EQ(channels_.channel(9)->messages(), std::vector<std::string>{"{}"});

  EXPECT_EQ(rejection<"scan_paths">(R"({"paths": [], "onEvent": "nope"})"),
            "invalid args `onEvent` for command `scan_paths`: invalid channel value `nope`, "
            "expected a channel reference of the form `__CHANNEL__:<nonce>:<id>`");
  // A value that is not a string gets the same text, with its JSON form between the backticks.
  EXPECT_EQ(rejection<"scan_paths">(R"({"paths": [], "onEvent": 12})"),
            "invalid args `onEvent` for command `scan_paths`: invalid channel value `12`, "
            "expected a channel reference of the form `__CHANNEL__:<nonce>:<id>`");
}

// The refused value is quoted as a short excerpt: a long text or a deeply nested value
// (50,000 levels would overflow the stack when written out whole) costs a line.
TEST_F(ReadArguments, ARefusedChannelIsQuotedShortly) {
  const std::string tail = "`, expected a channel reference of the form `__CHANNEL__:<nonce>:<id>`";
  const std::string prefix =
      "invalid args `onEvent` for command `scan_paths`: invalid channel value `";
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  struct Case {
    std::string value;  // JSON text
    // The excerpt expected between the backticks. Strings are shown without their quotes.
    std::string shown;
  };
  // The excerpt holds at most 64 bytes, followed by an ellipsis if something was cut: 100 letters
  // x become 64. In the third case the accented letter takes two bytes in UTF-8, the 64th and
  // 65th, so a cut at 64 would split it and the excerpt ends after 63. Values that fit are shown
  // whole, without an ellipsis.
  const Case cases[] = {
      {deep, std::string(64, '[') + "\u2026"},
      {"\"" + std::string(100, 'x') + "\"", std::string(64, 'x') + "\u2026"},
      {"\"" + std::string(63, 'x') + "\u00e9\"", std::string(63, 'x') + "\u2026"},
      {R"({"a":[1,true,null],"b":"c"})", R"({"a":[1,true,null],"b":"c"})"},
      {"[]", "[]"},
  };
  for (const Case& c : cases) {
    // The value goes in as raw JSON, so the deep case really reaches the reader as 50,000 nested
    // arrays and not as a string of brackets.
    EXPECT_EQ(rejection<"scan_paths">(R"({"paths": [], "onEvent": )" + c.value + "}"),
              prefix + c.shown + tail)
        << c.shown;
  }
}

TEST_F(ReadArguments, ABytesPayloadHasNoKeys) {
  // A bytes payload gets a text of its own, whereas a JSON array, as in KeysAreComparedWithCase,
  // is answered as if the key were missing.
  const auto r = read_payload<"read_project">(RawBytes{{1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "invalid args `path` for command `read_project`: command read_project expected a value "
            "for key path but the IPC call used a bytes payload");
  // Commands that read no argument do not look at the payload at all.
  EXPECT_TRUE(read_payload<"video_container">(RawBytes{}).ok());
  EXPECT_TRUE(read_payload<"get_streak_knobs">(RawBytes{}).ok());
}

// Bodies that exercise the dispatcher itself, on commands of every kind.
BodyResult echo_sensitivity(const AppContext&, const ReevaluateQaArgs& args) {
  // Whole numbers are written with a fraction, so a sensitivity of 2 comes back as 2.0. The echo
  // proves that the argument reached the body.
  return JsonText{format_f32(args.sensitivity)};
}
// An error that is returned, not thrown, is answered with its bare text, without the "task failed:
// " that a throwing task gets.
BodyResult refuse(const AppContext&, const ExportImageArgs&) { return err(std::string("refused")); }
// A template, because a body must take exactly the arguments of its command. The same throw can so
// be bound to commands with different argument types.
template <class Args>
BodyResult broken(const AppContext&, const Args&) {
  throw std::logic_error("index out of range");
}
// Sends before it returns, so that both the message and the answer of a job can be checked.
BodyResult scan_that_sends(const AppContext&, const AnalyzeFramesArgs& args) {
  send(*args.on_event.channel, ScanProgress{1, 1});
  return JsonText{"[]"};
}
BodyResult poison_knobs(const AppContext& c, const NoArgs&) {
  // The guard needs a name: a temporary would release the lock at the end of its statement, and
  // the throw below would then happen outside the lock and poison nothing.
  auto guard = c.state->trail_knobs->lock();
  guard->detect = -1;
  throw std::runtime_error("failed halfway");
}
// On a poisoned cell the lock itself fails, so the -1 left by poison_knobs is not given out as an
// answer.
BodyResult read_knobs(const AppContext& c, const NoArgs&) {
  return JsonText{format_f32(c.state->trail_knobs->lock()->detect)};
}

// Bodies are matched to commands by argument type, so cancel_analysis and get_streak_knobs merely
// lend their names to two bodies without arguments. A command with no row here would be answered
// as not found.
const BodyTable kTestBodies{
    body<"reevaluate_qa", echo_sensitivity>(),                    // inline
    body<"export_image", refuse>(),                               // task
    body<"export_streak_debug", broken<ExportTrailDebugArgs>>(),  // task
    body<"scan_paths", broken<ScanPathsArgs>>(),  // task that answers [] when its work fails
    body<"analyze_frames", scan_that_sends>(),    // job
    body<"cancel_analysis", poison_knobs>(),      // inline
    body<"get_streak_knobs", read_knobs>(),       // inline
};

class DispatchKinds : public ::testing::TestWithParam<AppHarness::PoolKind> {};

// The same expectations run once with the inline pool and once with threads: where the work runs
// must not change an answer.
TEST_P(DispatchKinds, AnswersAndRejectionsOfEveryKind) {
  AppHarness app(GetParam(), kTestBodies);
  EXPECT_EQ(app.invoke("reevaluate_qa", R"({"sensitivity": 2})"), ok("2.0"));
  EXPECT_EQ(app.invoke("reevaluate_qa", R"({"sensitivity": "2"})"),
            rejected("invalid args `sensitivity` for command `reevaluate_qa`: invalid type: "
                     "string \"2\", expected f32"));
  // The refusal comes from the body, so the arguments were accepted. A format may therefore also
  // be an array, with the tag first and its field after it.
  EXPECT_EQ(app.invoke("export_image", R"({"job": 1, "path": "/x", "format": ["png", 8]})"),
            rejected("refused"));
  // A task reads its arguments on the pool, with the same texts.
  EXPECT_EQ(app.invoke("export_image", R"({"job": 1, "path": "/x"})"),
            rejected("invalid args `format` for command `export_image`: command export_image "
                     "missing required key format"));
  EXPECT_EQ(app.invoke("export_streak_debug", R"({"job": 1, "path": "/x"})"),
            rejected("task failed: index out of range"));
  // The body throws the same error as the one before, but scan_paths has an answer for failed
  // tasks, so the caller sees a success with an empty list.
  EXPECT_EQ(app.invoke("scan_paths", R"({"paths": [], "onEvent": ")" + channel_arg(2) + "\"}"),
            ok("[]"));
  const std::string analyze =
      R"({"paths": [], "sensitivity": 1, "withStreaks": false, "onEvent": ")" + channel_arg(5) +
      "\"}";
  EXPECT_EQ(app.invoke("analyze_frames", analyze), ok("[]"));
  // The wait comes before the messages are read because with PoolKind::Threads the body does not
  // run on this thread.
  app.wait_idle();
  EXPECT_EQ(app.channels().channel(5)->messages(),
            std::vector<std::string>{R"({"type":"scanProgress","done":1,"total":1})"});
}

INSTANTIATE_TEST_SUITE_P(Pools, DispatchKinds,
                         ::testing::Values(AppHarness::PoolKind::Inline,
                                           AppHarness::PoolKind::Threads));

TEST(Dispatch, ABodyThatFailsHalfwayPoisonsItsCell) {
  AppHarness app(AppHarness::PoolKind::Inline, kTestBodies);
  // This call has to come first, as it poisons the cell that the next one locks. The command is
  // inline, so its thrown text is answered without "task failed: ".
  EXPECT_EQ(app.invoke("cancel_analysis", "{}"), rejected("failed halfway"));
  EXPECT_EQ(app.invoke("get_streak_knobs", "{}"), rejected(kPoisonedLock));
}

TEST(Dispatch, ABrokenBodyIsLoggedWithItsCommandAndAnsweredAsBefore) {
  struct Case {
    const char* command;
    std::string args;
    Reply answer;
    // The whole of stderr during the call, so one extra line of output would fail the case as
    // well.
    const char* log;
  };
  const Case cases[] = {
      {"get_streak_knobs", "{}", rejected(kPoisonedLock),
       "lumivane: get_streak_knobs: poisoned lock: another task failed inside\n"},
      {"export_streak_debug", R"({"job": 1, "path": "/x"})",
       rejected("task failed: index out of range"),
       "lumivane: export_streak_debug: index out of range\n"},
      {"scan_paths", R"({"paths": [], "onEvent": ")" + channel_arg(2) + "\"}", ok("[]"),
       "lumivane: scan_paths: index out of range\n"},
  };
  // One app serves all the cases, since the first of them needs the cell that cancel_analysis
  // poisons before the loop.
  AppHarness app(AppHarness::PoolKind::Inline, kTestBodies);
  ::testing::internal::CaptureStderr();
  const Reply poisoning = app.invoke("cancel_analysis", "{}");
  ::testing::internal::GetCapturedStderr();
  // The output of the poisoning call was captured and dropped above. gtest allows one stderr
  // capture at a time, so each has to be fetched before the next begins.
  ASSERT_EQ(poisoning, rejected("failed halfway"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ::testing::internal::CaptureStderr();
    const Reply reply = app.invoke(c.command, c.args);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
    EXPECT_EQ(reply, c.answer);
  }
}

// A body bound to a name outside the table, a body that takes another
// command's arguments (and so would read an argument its command does not
// have) and a null body do not compile.
static_assert(BodyOf<"reevaluate_qa", echo_sensitivity>);
// The assertion above, which must hold, gives the negated ones their worth: a BodyOf that was
// false for everything would pass them too.
static_assert(!BodyOf<"no_such_command", refuse>);
static_assert(!BodyOf<"render_full_preview", echo_sensitivity>);
// Both commands are called with a job and a path in these tests, but it is the argument type that
// counts, not a likeness of fields.
static_assert(!BodyOf<"export_image", broken<ExportTrailDebugArgs>>);
static_assert(!BodyOf<"export_image", nullptr>);

// Each row is valid by itself, so the compile-time checks pass. Only the constructor sees that two
// rows bind the same command, and it throws instead of letting one of them win.
TEST(Dispatch, TableMistakesAreBrokenInvariants) {
  const AppContext context = make_app_context(std::make_shared<testing::InlineBlockingPool>());
  EXPECT_THROW(
      Dispatcher(context, {body<"export_image", refuse>(), body<"export_image", refuse>()}),
      InvariantError);
}

}  // namespace dispatch_tests
}  // namespace lumivane::app

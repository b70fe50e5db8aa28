/*
 * Sends invoke messages through a CommandRouter and compares the envelopes that come back,
 * {"ok":...} or {"err":...}. The fixture's call parses a message, routes it and plays the
 * executor's turn, because answers arrive only then. Dialogs, drag tracker and launch recorder are
 * shared between the fixture and the router's test hooks, so a test_ command can prepare or read
 * the state that other calls use. One fixture leaves the hooks out, the other switches them on.
 */
#include "desktop/shell/router.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/tests/test_files.hpp"

#include "core/support/version.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/app/testing/harness.hpp"
#include "desktop/shell/app_config.hpp"
#include "desktop/shell/page_outbox.hpp"
#include "desktop/shell/tests/fakes.hpp"

namespace lumivane::shell {
namespace router_tests {

// What plugin:app|version answers: the project's version.
std::string version_envelope() { return R"({"ok":")" + std::string(kVersion) + R"("})"; }

using app::Json;
using testing::ManualExecutor;
using testing::RecordingPage;

class RouterTest : public ::testing::Test {
 protected:
  // The body can use executor, outbox, scripted, drags and launches although they are declared
  // further down: their initializers run before it.
  explicit RouterTest(bool hooks = false) {
    // The launch recorder given to the app context is the same one the hooks get, which is how
    // test_launches can list what open_external opened.
    auto dispatcher = std::make_shared<app::Dispatcher>(
        app::make_app_context(std::make_shared<app::testing::InlineBlockingPool>(), launches),
        app::command_bodies());
    // Left empty, this makes the router answer the test_ commands as not found.
    std::optional<CommandRouter::TestHooks> test_hooks;
    if (hooks) test_hooks = CommandRouter::TestHooks{scripted, drags, launches};
    router = std::make_unique<CommandRouter>(dispatcher, scripted, executor, std::move(test_hooks));
    // Marks the page as loaded from the start, so drag events go out on the next turn and are not
    // held back.
    outbox->page_started();
    outbox->page_loaded();
  }

  // Posts a call the way the web view does and plays the main loop's turn;
  // answers the envelope the page got.
  std::string call(const std::string& message, const CallOrigin& origin = {}) {
    // A list, so that a second answer to the same call would show up in the count below.
    std::vector<std::string> envelopes;
    auto parsed = read_invoke_message(message);
    // This text is no envelope, so a malformed test message fails its comparison and shows the
    // parse error.
    if (!parsed) return "unreadable: " + parsed.error();
    // Has to come before route, which is given parsed by move; the command name is read from it
    // here.
    platform::Responder responder = router->responder_for(
        parsed->cmd, [&](const std::string& envelope) { envelopes.push_back(envelope); });
    router->route(std::move(parsed).value(), origin, outbox->opener(), std::move(responder));
    EXPECT_TRUE(envelopes.empty()) << "answers reach the page on the main loop's turn";
    // Must run before this method returns, because the responder's callback refers to the local
    // envelopes.
    executor->run_all();
    EXPECT_EQ(envelopes.size(), 1u) << message;
    return envelopes.empty() ? std::string() : envelopes.front();
  }

  std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
  RecordingPage page;
  std::shared_ptr<PageOutbox> outbox = PageOutbox::create(executor, page);
  std::shared_ptr<ScriptedDialogs> scripted = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<DragTracker> drags =
      DragTracker::create([this](std::string e) { outbox->push_drag(std::move(e)); }, executor);
  std::shared_ptr<platform::RecordingLauncher> launches =
      std::make_shared<platform::RecordingLauncher>();
  std::unique_ptr<CommandRouter> router;
};

class RouterWithHooksTest : public RouterTest {
 protected:
  // GoogleTest constructs fixtures without arguments, so the switch needs a class of its own.
  RouterWithHooksTest() : RouterTest(true) {}
};

TEST(InvokeMessage, ReadsNameAndArguments) {
  const auto full = read_invoke_message(R"({"cmd":"scan_paths","args":{"paths":["/a"]}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->cmd, "scan_paths");
  EXPECT_EQ(full->args, Json::parse(R"({"paths":["/a"]})"));
  const auto bare = read_invoke_message(R"({"cmd":"video_container"})");
  ASSERT_TRUE(bare);
  // Missing args read as an empty object, not as null.
  EXPECT_EQ(bare->args, Json::object());

  EXPECT_EQ(read_invoke_message("[1]").error(), "invalid invoke message: not an object");
  // Text that is no JSON at all gets the same error as valid JSON of the wrong kind.
  EXPECT_EQ(read_invoke_message("{").error(), "invalid invoke message: not an object");
  EXPECT_EQ(read_invoke_message(R"({"cmd":7})").error(), "invalid invoke message: no command name");
}

TEST(ReplyEnvelope, OkOrErr) {
  // The reply is inserted as text: 50.0 keeps its decimal.
  EXPECT_EQ(reply_envelope({true, R"({"detect":50.0})"}), R"({"ok":{"detect":50.0}})");
  EXPECT_EQ(reply_envelope({true, "null"}), R"({"ok":null})");
  // An empty reply becomes null, since {"ok":} would not be valid JSON.
  EXPECT_EQ(reply_envelope({true, ""}), R"({"ok":null})");
  // Errors are plain text, so they are quoted and escaped here, unlike the ok replies.
  EXPECT_EQ(reply_envelope({false, "bad \"path\"\n"}), R"({"err":"bad \"path\"\n"})");
}

TEST_F(RouterTest, AnswersEveryKindOfCall) {
  struct Case {
    const char* message;
    std::string envelope;
  };
  const Case cases[] = {
      {R"({"cmd":"plugin:app|version","args":{}})", version_envelope()},
      {R"({"cmd":"video_container","args":{}})", R"({"ok":"mp4"})"},
      {R"({"cmd":"no_such_command","args":{}})", R"({"err":"Command no_such_command not found"})"},
      {R"({"cmd":"plugin:window|set_title","args":{"value":"x"}})",
       R"({"err":"Command plugin:window|set_title not allowed by ACL"})"},
      // Allowed, but the shell has no handler for it.
      {R"({"cmd":"plugin:window|title","args":{}})",
       R"({"err":"Command plugin:window|title not found"})"},
      {R"({"cmd":"plugin:dialog|open","args":{}})",
       R"({"err":"invalid args `options` for command `plugin:dialog|open`: command )"
       R"(plugin:dialog|open missing required key options"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.message), c.envelope) << c.message;
  // version_envelope is built from kVersion too, so the table alone would not notice a wrong
  // value; this compares it with the build's own.
  EXPECT_EQ(std::string(kVersion), LUMIVANE_PROJECT_VERSION);
}

TEST_F(RouterTest, RefusesEverythingFromAnotherOrigin) {
  // Both commands succeed in the test above with the default origin, so the refusals come from the
  // false flag alone.
  const CallOrigin remote{"main", false};
  EXPECT_EQ(call(R"({"cmd":"video_container","args":{}})", remote),
            R"({"err":"Command video_container not allowed by ACL"})");
  EXPECT_EQ(call(R"({"cmd":"plugin:app|version","args":{}})", remote),
            R"({"err":"Command plugin:app|version not allowed by ACL"})");
}

TEST_F(RouterTest, TestHooksAreAbsentWithoutTheSwitch) {
  for (std::string_view hook :
       {kTestQueueOpen, kTestQueueSave, kTestDrop, kTestCalls, kTestRefuseNext, kTestLaunches}) {
    const std::string name(hook);
    EXPECT_EQ(call(R"({"cmd":")" + name + R"(","args":{"paths":["/a"],"answer":null}})"),
              R"({"err":"Command )" + name + R"( not found"})");
  }
  // A simulated drop that ran in spite of its error answer would have left scripts here.
  EXPECT_TRUE(page.scripts.empty());
}

TEST_F(RouterWithHooksTest, DialogsAnswerWhatTheTestQueued) {
  EXPECT_EQ(call(R"({"cmd":"test_queue_open","args":{"answer":["/n/a.CR2","/n/b.jpg"]}})"),
            R"({"ok":null})");
  // Queued second and used second: the first open dialog gets the two photos, the next one this
  // file.
  EXPECT_EQ(call(R"({"cmd":"test_queue_open","args":{"answer":["/n/p.lmv"]}})"), R"({"ok":null})");
  EXPECT_EQ(
      call(R"({"cmd":"plugin:dialog|open","args":{"options":{"multiple":true,"filters":[]}}})"),
      R"({"ok":["/n/a.CR2","/n/b.jpg"]})");
  // The answer was queued as a list, but with multiple false the page gets its one path as a bare
  // string.
  EXPECT_EQ(call(R"({"cmd":"plugin:dialog|open","args":{"options":{"multiple":false}}})"),
            R"({"ok":"/n/p.lmv"})");
  EXPECT_EQ(call(R"({"cmd":"plugin:dialog|open","args":{"options":{"multiple":true}}})"),
            R"({"ok":null})");  // nothing queued: cancelled

  const std::string save =
      R"({"cmd":"plugin:dialog|save","args":{"options":{"defaultPath":"x.lmv",)"
      R"("filters":[{"name":"Lumivane","extensions":["lmv"]}]}}})";
  EXPECT_EQ(call(R"({"cmd":"test_queue_save","args":{"answer":{"path":"/w/night","filter":0}}})"),
            R"({"ok":null})");
  // The queued path has no extension, so filter 0 supplies its own: /w/night becomes /w/night.lmv.
  EXPECT_EQ(call(save), R"({"ok":"/w/night.lmv"})");
  EXPECT_EQ(call(R"({"cmd":"test_queue_save","args":{"answer":null}})"), R"({"ok":null})");
  // A queued null is a cancelled dialog, which answers ok with null and not an error.
  EXPECT_EQ(call(save), R"({"ok":null})");
}

// The page names a bare file: the dialog opens where the last file of that
// kind went in this run, else beside the first light the page last sent on.
TEST_F(RouterWithHooksTest, SaveDialogsOpenWhereTheLastOfTheirKindWentElseAtTheLights) {
  const core::testing::TempDir root;
  for (const char* name : {"night", "late", "out"})
    std::filesystem::create_directories(root / name);
  const auto at = [&](const char* name) { return (root / name).string(); };
  const auto save = [&](const char* name) {
    return call(R"({"cmd":"plugin:dialog|save","args":{"options":{"defaultPath":")" +
                std::string(name) + R"(","filters":[{"name":"X","extensions":["x"]}]}}})");
  };
  // Reads the most recent request, so it may only be called after a save.
  const auto folder_asked = [&] { return scripted->save_requests().back().folder; };

  // Nothing is queued, so the dialog counts as cancelled; the request is recorded all the same,
  // and its folder can be checked.
  EXPECT_EQ(save("lumivane_20240611_2315.jpg"), R"({"ok":null})");
  EXPECT_EQ(folder_asked(), "");  // no fallbacks given, nothing known: the toolkit's own

  // The autosave's document names the lights, also when its call is refused.
  Json doc{{"version", 1}, {"lights", {at("night") + "/IMG_0001.jpg"}}, {"darks", Json::array()}};
  call(R"({"cmd":"test_refuse_next","args":{"cmd":"save_session","text":"full"}})");
  EXPECT_EQ(call(Json{{"cmd", "save_session"}, {"args", {{"json", doc.dump()}}}}.dump()),
            R"({"err":"full"})");
  EXPECT_EQ(save("lumivane_20240611_2315.jpg"), R"({"ok":null})");
  // Taken from the first light, night/IMG_0001.jpg. The cancelled dialog before it left no folder
  // that could take precedence.
  EXPECT_EQ(folder_asked(), at("night"));

  const std::string queue_out =
      Json{{"cmd", "test_queue_save"},
           {"args", {{"answer", {{"path", at("out") + "/stack"}, {"filter", 0}}}}}}
          .dump();
  call(queue_out);
  // The extension x comes from the filter in save. Because this dialog was answered, out becomes
  // the folder for pictures.
  EXPECT_EQ(save("lumivane_20240611_2315.jpg"), (Json{{"ok", at("out") + "/stack.x"}}.dump()));
  EXPECT_EQ(save("lumivane_20240611_2316.png"), R"({"ok":null})");
  // The .png follows the .jpg to out, so the two count as one kind.
  EXPECT_EQ(folder_asked(), at("out"));
  EXPECT_EQ(save("lumivane_timelapse_20240611_2316.mp4"), R"({"ok":null})");
  // No .mp4 has been saved in this run, so the video falls back to the lights and ignores the
  // pictures' folder.
  EXPECT_EQ(folder_asked(), at("night"));

  // A run over other lights moves the others' folder; a path of its own keeps its folder.
  call(R"({"cmd":"test_refuse_next","args":{"cmd":"start_stack","text":"no"}})");
  // Refused like the autosave above, yet its first path still moves the lights' folder from night
  // to late.
  call(Json{{"cmd", "start_stack"}, {"args", {{"paths", {at("late") + "/a.jpg"}}}}}.dump());
  EXPECT_EQ(save("20240611_2316.lmv"), R"({"ok":null})");
  EXPECT_EQ(folder_asked(), at("late"));
  EXPECT_EQ(save("lumivane_20240611_2316.jpg"), R"({"ok":null})");
  // Pictures have a folder of their own by now, so the new lights do not affect them.
  EXPECT_EQ(folder_asked(), at("out"));
  EXPECT_EQ(save("/w/named.jpg"), R"({"ok":null})");
  // The default path already names /w, so neither out nor late is put in its place.
  EXPECT_EQ(folder_asked(), "");
}

TEST_F(RouterWithHooksTest, ASimulatedDropReachesThePage) {
  EXPECT_EQ(call(R"({"cmd":"test_drop","args":{"paths":["/n/a.cr2"],"x":10,"y":20}})"),
            R"({"ok":null})");
  // Joined first, so the check holds however the events are spread over scripts.
  std::string scripts;
  for (const std::string& s : page.scripts) scripts += s;
  EXPECT_EQ(
      scripts,
      R"(window.__lmv_drag({"type":"enter","paths":["/n/a.cr2"],"position":{"x":10,"y":20}});)"
      R"(window.__lmv_drag({"type":"over","position":{"x":10,"y":20}});)"
      R"(window.__lmv_drag({"type":"drop","paths":["/n/a.cr2"],"position":{"x":10,"y":20}});)");

  // With drop false the hover ends in a leave, which settles within the same call because run_all
  // goes on until no task is left. x and y may be left out.
  EXPECT_EQ(call(R"({"cmd":"test_drop","args":{"paths":["/n/a.cr2"],"drop":false}})"),
            R"({"ok":null})");
  EXPECT_TRUE(page.scripts.back().ends_with(R"(window.__lmv_drag({"type":"leave"});)"));
  EXPECT_EQ(call(R"({"cmd":"test_drop","args":{}})"), R"({"err":"missing field `paths`"})");
}

TEST_F(RouterWithHooksTest, AQueuedRefusalAnswersTheNextCallOfItsCommandOnly) {
  EXPECT_EQ(call(R"({"cmd":"test_refuse_next","args":{"cmd":"video_container","text":"no"}})"),
            R"({"ok":null})");
  // A call of another command passes through and does not use up the refusal.
  EXPECT_EQ(call(R"({"cmd":"plugin:app|version","args":{}})"), version_envelope());
  EXPECT_EQ(call(R"({"cmd":"video_container","args":{}})"), R"({"err":"no"})");
  // The refusal was spent on the call before, so the command works again.
  EXPECT_EQ(call(R"({"cmd":"video_container","args":{}})"), R"({"ok":"mp4"})");
  // The permission check still comes first.
  call(R"({"cmd":"test_refuse_next","args":{"cmd":"video_container","text":"no"}})");
  EXPECT_EQ(call(R"({"cmd":"video_container","args":{}})", CallOrigin{"main", false}),
            R"({"err":"Command video_container not allowed by ACL"})");
  // The call refused for its origin did not consume the queued refusal, which is still there for
  // this one.
  EXPECT_EQ(call(R"({"cmd":"video_container","args":{}})"), R"({"err":"no"})");

  EXPECT_EQ(call(R"({"cmd":"test_refuse_next","args":{"text":"no"}})"),
            R"({"err":"missing field `cmd`"})");
  EXPECT_EQ(call(R"({"cmd":"test_refuse_next","args":{"cmd":"x"}})"),
            R"({"err":"missing field `text`"})");
}

TEST_F(RouterWithHooksTest, RecordsTheAnswersThePageGot) {
  call(R"({"cmd":"video_container","args":{}})");
  call(R"({"cmd":"nope","args":{}})");
  // A successful reply is recorded as its JSON text, so mp4 keeps its inner quotes, while an error
  // is recorded as bare text. Calls to unknown commands are recorded too.
  EXPECT_EQ(call(R"({"cmd":"test_calls","args":{}})"),
            R"({"ok":[{"cmd":"video_container","ok":true,"reply":"\"mp4\""},)"
            R"({"cmd":"nope","ok":false,"reply":"Command nope not found"}]})");
}

// The About box's links reach the recorder, not a browser; refused ones never do.
TEST_F(RouterWithHooksTest, RecordsThePagesItWouldOpen) {
  EXPECT_EQ(call(R"({"cmd":"test_launches","args":{}})"), R"({"ok":[]})");
  EXPECT_EQ(call(R"({"cmd":"open_external","args":{"url":"https://lumivane.app/"}})"),
            R"({"ok":null})");
  // Differs from the accepted address only by the missing final slash; being refused, it must not
  // appear in the list below.
  EXPECT_EQ(call(R"({"cmd":"open_external","args":{"url":"https://lumivane.app"}})"),
            R"({"err":"url is not allowed"})");
  EXPECT_EQ(call(R"({"cmd":"open_external","args":{"url":"https://darksky.org/"}})"),
            R"({"ok":null})");
  EXPECT_EQ(call(R"({"cmd":"test_launches","args":{}})"),
            R"({"ok":["https://lumivane.app/","https://darksky.org/"]})");
}

// A reading that went into the record would hold the record itself, so the
// record would triple with each reading; polling it must not grow it.
TEST_F(RouterWithHooksTest, ReadingTheRecordLeavesItAsItWas) {
  call(R"({"cmd":"video_container","args":{}})");
  const std::string first = call(R"({"cmd":"test_calls","args":{}})");
  for (int i = 0; i < 20; ++i) {
    // If readings were recorded, the second would already differ from first by an extra entry.
    EXPECT_EQ(call(R"({"cmd":"test_calls","args":{}})"), first);
  }
  // Checks the content as well, since a record that stayed empty would pass the loop.
  EXPECT_EQ(first, R"({"ok":[{"cmd":"video_container","ok":true,"reply":"\"mp4\""}]})");
}

}  // namespace router_tests
}  // namespace lumivane::shell

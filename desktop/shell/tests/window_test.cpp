// The real window over GTK and WebKit, on a display of its own (ctest runs this
// under xvfb-run): made with its page, then destroyed while work it started
// still goes on, twice. Whatever outlives the window - jobs with channels,
// posted flushes, answers and scheme requests in flight - must leave it alone;
// under ASan any later use of the window fails the test.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app/commands.hpp"
#include "desktop/app/dispatcher.hpp"
#include "desktop/shell/gio_launcher.hpp"
#include "desktop/shell/glib_executor.hpp"
#include "desktop/shell/shell_window.hpp"

namespace lumivane::shell {
namespace {

// Keeps task and job work until the test lets it run, so that it can run
// after the window has gone. Main thread only.
class HeldBlockingPool final : public platform::BlockingPool {
 public:
  void spawn(std::function<void()> work) override { held_.push_back(std::move(work)); }
  std::size_t held() const { return held_.size(); }
  void run_all() {
    while (!held_.empty()) {
      std::function<void()> work = std::move(held_.front());
      held_.pop_front();
      work();
    }
  }

 private:
  std::deque<std::function<void()>> held_;
};

// Turns the main loop until `done` holds; false after `seconds`.
bool turn_until(const std::function<bool()>& done, double seconds = 60) {
  const gint64 until = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
  while (!done()) {
    if (g_get_monotonic_time() > until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

void turn_for(double seconds) {
  turn_until([] { return false; }, seconds);
}

// Runs a script in the page and keeps its answer as JSON text.
class PageProbe {
 public:
  explicit PageProbe(WebKitWebView* view) : view_(view) {}

  std::string evaluate(const std::string& script) {
    answer_.reset();
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, &PageProbe::done, this);
    EXPECT_TRUE(turn_until([this] { return answer_.has_value(); })) << script;
    return answer_.value_or("");
  }

 private:
  static void done(GObject* view, GAsyncResult* result, gpointer data) {
    auto& self = *static_cast<PageProbe*>(data);
    const GObjectPtr<JSCValue> value = GObjectPtr<JSCValue>::adopt(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
    const GCharPtr json(value ? jsc_value_to_json(value.get(), 0) : nullptr);
    self.answer_ = json ? std::string(json.get()) : std::string("null");
  }

  WebKitWebView* view_;
  std::optional<std::string> answer_;
};

// A call the way the page's bridge makes it, with a channel of the nonce the
// test gives the document; answers once its work waits in the pool (the
// page's own start-up calls may be there too).
void post_call(PageProbe& page, HeldBlockingPool& pool, const std::string& cmd,
               const std::string& args) {
  const std::size_t before = pool.held();
  page.evaluate("window.webkit.messageHandlers.ipc.postMessage({cmd: '" + cmd + "', args: " + args +
                "}); true;");
  EXPECT_TRUE(turn_until([&] { return pool.held() > before; })) << cmd;
}

std::string stack_args(int channel) {
  return R"({paths: ["/no/such/frame.jpg"], darks: [], selfHot: false, removeSparks: false,
             mode: {mode: "lighten"}, removeStreaks: false, onEvent: "__CHANNEL__:t0:)" +
         std::to_string(channel) + "\"}";
}

constexpr const char* kDeliveryRecorder = R"(
  window.__testDeliveries = [];
  const deliver = window.__lmv_deliver;
  window.__lmv_deliver = (batch) => { window.__testDeliveries.push(batch); return deliver(batch); };
  true;)";

std::string env_for_test(std::string_view name) {
  if (name == "XDG_CACHE_HOME") return ::testing::TempDir() + "window-test-cache";
  return process_env(name);
}

// Made once and kept, as in the program: its idle source refers to it.
std::shared_ptr<GlibMainExecutor> main_executor() {
  static const auto executor = std::make_shared<GlibMainExecutor>();
  return executor;
}

// The page has loaded and run far enough to set its title.
bool page_shown(WebKitWebView* view) {
  const gchar* title = webkit_web_view_get_title(view);
  return !webkit_web_view_is_loading(view) && title != nullptr &&
         std::string_view(title) == "Lumivane";
}

// Sets the variables for the test's life and puts the earlier values back.
class ScopedEnv {
 public:
  ScopedEnv(const std::vector<const char*>& names, const std::string& value) {
    for (const char* name : names) {
      const char* old = getenv(name);
      saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
      setenv(name, value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const Saved& s : saved_) {
      if (s.had) {
        setenv(s.name, s.value.c_str(), 1);
      } else {
        unsetenv(s.name);
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  struct Saved {
    const char* name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// GIO alone says "Operation not supported" where no browser is set up; the
// About box shows the text, so it has to say what could not be done.
TEST(GioLauncher, SaysThatNoBrowserCanBeStartedWhereNoneIsSetUp) {
  char empty[] = "/tmp/lumivane-no-browser-XXXXXX";
  ASSERT_NE(mkdtemp(empty), nullptr);
  {
    const ScopedEnv desktop(
        {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}, empty);
    GioLauncher launcher;
    const auto launched = launcher.launch("https://lumivane.invalid/");
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().rfind("no web browser can be started: ", 0), 0u) << launched.error();
  }
  rmdir(empty);
}

TEST(ShellWindow, IsDestroyedSafelyWhileItsWorkGoesOn) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  const auto executor = main_executor();
  const auto pool = std::make_shared<HeldBlockingPool>();
  const auto dispatcher =
      std::make_shared<app::Dispatcher>(app::make_app_context(pool), app::command_bodies());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto window = std::make_unique<ShellWindow>(ShellOptions{}, dispatcher, executor);
    ASSERT_TRUE(setup_app(*window, env_for_test));
    WebKitWebView* view = window->view_for_automation();
    ASSERT_TRUE(turn_until([view] { return page_shown(view); })) << "the page loads";

    // A scan's progress reaches the page: its channel is one of this document's.
    PageProbe page(view);
    page.evaluate(kDeliveryRecorder);
    post_call(page, *pool, "scan_paths",
              R"({paths: ["/no/such/frame.jpg"], onEvent: "__CHANNEL__:t0:1"})");
    pool->run_all();
    ASSERT_TRUE(turn_until([&] { return page.evaluate("window.__testDeliveries.length") != "0"; }));

    // A stack job whose messages are queued, their flush posted, as the
    // window goes; and one that sends only after it has gone.
    post_call(page, *pool, "start_stack", stack_args(2));
    pool->run_all();
    post_call(page, *pool, "start_stack", stack_args(3));
    // Requests of the schemes on their way as the window goes.
    page.evaluate(R"(fetch("thumb://localhost/%2Fno%2Fsuch.jpg?edge=320").catch(() => {});
                     fetch("preview://localhost/1?v=1").catch(() => {}); true;)");

    window.reset();
    pool->run_all();
    turn_for(1.0);
  }
}

// The page's process may end (a message it cannot hand over crashes it): the
// window loads the page again, which says so, and the back end answers the
// new page as it did the old one.
TEST(ShellWindow, LoadsThePageAgainWhenItsProcessEnds) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  const auto pool = std::make_shared<HeldBlockingPool>();
  const auto dispatcher =
      std::make_shared<app::Dispatcher>(app::make_app_context(pool), app::command_bodies());
  auto window = std::make_unique<ShellWindow>(ShellOptions{}, dispatcher, main_executor());
  ASSERT_TRUE(setup_app(*window, env_for_test));
  WebKitWebView* view = window->view_for_automation();
  ASSERT_TRUE(turn_until([view] { return page_shown(view); })) << "the page loads";
  PageProbe page(view);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    page.evaluate("window.__beforeTheEnd = true; true;");
    webkit_web_view_terminate_web_process(view);
    ASSERT_TRUE(turn_until([&] {
      return page_shown(view) && page.evaluate("window.__beforeTheEnd === undefined") == "true";
    })) << "the page is loaded again";
    // Said once, in the page's own words; the address no longer carries the mark.
    ASSERT_TRUE(turn_until(
        [&] { return page.evaluate("document.querySelector('.toast.info') !== null") == "true"; }));
    EXPECT_EQ(page.evaluate("location.search"), "\"\"");
    // The new page's calls are answered.
    post_call(page, *pool, "scan_paths",
              R"({paths: ["/no/such/frame.jpg"], onEvent: "__CHANNEL__:t0:1"})");
    pool->run_all();
  }
  window.reset();
  pool->run_all();
  turn_for(0.5);
}

}  // namespace
}  // namespace lumivane::shell

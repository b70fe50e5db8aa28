// Lumivane's desktop program: the command dispatcher, then the window with the
// page, then the rest of the shared state, then the event loop until the
// window closes.

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <span>

#include "core/support/parallel.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/app/dispatcher.hpp"
#include "desktop/platform/blocking_pool.hpp"
#include "desktop/platform/boundary.hpp"
#include "desktop/platform/memory.hpp"
#include "desktop/platform/output_file.hpp"
#include "desktop/shell/app_config.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/gio_launcher.hpp"
#include "desktop/shell/glib_executor.hpp"
#include "desktop/shell/gobject_ptr.hpp"
#include "desktop/shell/shell_window.hpp"
#include "desktop/shell/startup.hpp"

namespace lumivane::shell {
namespace {

// The page cannot be shown without its document; everything else in the
// configuration is fixed when the program is built.
Result<void, std::string> check_context() {
  if (find_asset(embedded_assets(), "/index.html") == nullptr) {
    return err(std::string("the embedded front end has no /index.html"));
  }
  return Ok{};
}

// The web view asks the session bus for the accessibility bus with a blocking call just
// before it starts its web process; where that bus is not running yet (the first program of a
// session) the answer waits until it has been launched. The same question asked first, without
// waiting for the answer, lets the launch run while the toolkit starts. The connection is kept
// until the process ends: closing it could drop the question before it is sent.
GObjectPtr<GDBusConnection> request_accessibility_bus() {
  if (process_env("DBUS_SESSION_BUS_ADDRESS").empty()) return {};  // asking would launch a bus
  GObjectPtr<GDBusConnection> bus =
      GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (bus) {
    g_dbus_connection_call(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
  return bus;
}

[[noreturn]] void run(int argc, char** argv) {
  const ShellOptions options =
      read_options(std::span<char* const>(argv, static_cast<std::size_t>(argc)), process_env);
  const GObjectPtr<GDBusConnection> session_bus = request_accessibility_bus();

  // Scripted runs record the pages they would open instead of starting a browser.
  std::shared_ptr<platform::UrlLauncher> launcher;
  if (options.test_hooks) {
    launcher = std::make_shared<platform::RecordingLauncher>();
  } else {
    launcher = std::make_shared<GioLauncher>();
  }
  app::AppContext app_context =
      app::make_app_context(std::make_shared<platform::ThreadBlockingPool>(), std::move(launcher));
  // The page and the previews take from the same memory as the runs, in the
  // same cgroup when there is one.
  const std::optional<std::uint64_t> run_memory =
      platform::window_run_memory(platform::process_memory());
  app_context.state->memory_budget = platform::default_memory_budget(run_memory);
  app_context.state->memory_limit = platform::default_memory_limit(run_memory);
  auto dispatcher =
      std::make_shared<app::Dispatcher>(std::move(app_context), app::command_bodies());

  if (auto context = check_context(); !context) {
    report_failure("the generated application context ended abnormally during its creation: " +
                   context.error());
    end_process(kStartupFailure);
  }
  if (!gtk_init_check(&argc, &argv)) {
    report_failure(kNoDisplayText);
    end_process(kStartupFailure);
  }

  // The window first: it starts the web view's processes, which take longest. Nothing runs a
  // job or reads a temporary before the loop turns.
  auto executor = std::make_shared<GlibMainExecutor>();
  ShellWindow window(options, dispatcher, executor);
  sweep_stale_temporaries();

  // Kept until the process ends; a pool that cannot be configured is not fatal.
  std::optional<GlobalPool> pool;
  platform::guard_boundary("thread pool",
                           [&] { pool.emplace(global_pool_size(logical_processors())); });
  if (auto setup = setup_app(window, process_env); !setup) {
    report_failure(setup_failure_text(setup.error()));
    end_process(kStartupFailure);
  }
  gtk_main();
  end_process(0);
}

}  // namespace
}  // namespace lumivane::shell

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  lumivane::platform::ignore_file_size_signal();
  lumivane::platform::keep_freed_heap_memory();
  lumivane::shell::run(argc, argv);
}

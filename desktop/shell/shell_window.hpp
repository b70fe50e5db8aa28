#pragma once
// Window "main" and its web view: the page from the embedded assets, the
// invoke bridge, the pushes to the page, the schemes, the navigation lock,
// file drops, and the automation mode of the end-to-end tests.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "core/support/result.hpp"
#include "desktop/app/dispatcher.hpp"
#include "desktop/jobs/thumbs.hpp"
#include "desktop/platform/main_executor.hpp"
#include "desktop/shell/drag.hpp"
#include "desktop/shell/gobject_ptr.hpp"
#include "desktop/shell/page_outbox.hpp"
#include "desktop/shell/router.hpp"
#include "desktop/shell/startup.hpp"

namespace lumivane::shell {

class ShellWindow final : public PageScript {
 public:
  /// Builds the web context, the window and its view, and starts loading the
  /// page. Main thread, after the toolkit is initialised.
  ShellWindow(const ShellOptions& options, std::shared_ptr<app::Dispatcher> dispatcher,
              std::shared_ptr<platform::MainExecutor> executor);
  ~ShellWindow() override;
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  /// The window's label; this shell has the one window "main".
  static constexpr std::string_view label() { return "main"; }
  /// Sets the window's title. Main thread.
  void set_title(const std::string& title);
  /// Hands over the thumbnail cache and pool; `thumb` requests wait for it.
  /// Main thread.
  void set_thumbs(std::unique_ptr<jobs::ThumbState> thumbs) { thumbs_ = std::move(thumbs); }

  void run_script(const std::string& script) override;

  // Signal handlers (named functions for G_CALLBACK); main thread.
  void on_ipc(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_load_changed(WebKitLoadEvent event);
  void on_window_mapped();
  void on_first_paint();
  void on_page_process_ended();
  void on_view_closed();
  void on_window_destroyed();
  void on_automation_started(WebKitAutomationSession* session);
  WebKitWebView* view_for_automation();
  bool on_drag_motion(GdkDragContext* context, int x, int y, guint time);
  void on_drag_leave(GdkDragContext* context);
  bool on_drag_drop(GdkDragContext* context, int x, int y, guint time);
  void on_drag_data(GdkDragContext* context, GtkSelectionData* data, guint time);
  void on_thumb_request(WebKitURISchemeRequest* request);
  void on_preview_request(WebKitURISchemeRequest* request);

  /// The way back to the window for what may outlive it: the web context's
  /// scheme handlers and tasks posted for a later turn. Cleared as the
  /// window goes. Main thread.
  struct Presence {
    ShellWindow* window = nullptr;
  };

 private:
  void build_context();
  void build_view();
  void build_window();
  void connect_drops();
  bool takes_drag(GdkDragContext* context) const;

  std::shared_ptr<Presence> presence_;
  ShellOptions options_;
  std::shared_ptr<app::Dispatcher> dispatcher_;
  std::shared_ptr<platform::MainExecutor> executor_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  GObjectPtr<WebKitWebView> view_;
  GObjectPtr<WebKitAutomationSession> automation_;  // the session driving the view, if any
  GtkWidget* window_ = nullptr;                     // owned by GTK; null once destroyed
  std::shared_ptr<PageOutbox> outbox_;
  std::shared_ptr<DragTracker> drags_;
  std::unique_ptr<CommandRouter> router_;
  std::unique_ptr<jobs::ThumbState> thumbs_;
  bool drop_pending_ = false;
  bool page_shown_ = false;
  bool window_mapped_ = false;
  bool first_paint_ = false;
  bool reload_allowed_ = true;  // false from a reload until that page has loaded
};

/// The setup hook: the thumbnail cache directory and pool, then the main window's
/// title. Fails with the text of the failed step. Main thread.
Result<void, std::string> setup_app(ShellWindow& window, const EnvLookup& env);

}  // namespace lumivane::shell

#include "desktop/shell/shell_window.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/support/parallel.hpp"
#include "desktop/platform/boundary.hpp"
#include "desktop/shell/app_config.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/gtk_dialogs.hpp"
#include "desktop/shell/schemes.hpp"
#include "desktop/shell/uri.hpp"
#include "desktop/shell/window_icon.hpp"

namespace lumivane::shell {
namespace {

constexpr const char* kStartUri = "lumivane://localhost/";
// The page again after its process ended; the query tells the page to say so.
constexpr const char* kReloadUri = "lumivane://localhost/?reloaded";

using ScriptReplyPtr = RefPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref,
                              webkit_script_message_reply_ref>;
using ApplicationInfoPtr =
    RefPtr<WebKitApplicationInfo, webkit_application_info_unref, webkit_application_info_ref>;

ShellWindow& self_of(gpointer data) { return *static_cast<ShellWindow*>(data); }

using Presence = ShellWindow::Presence;

// The web context keeps its scheme handlers, and their data, for its own
// life, which may be longer than the window's: each handler holds a share of
// the window's presence and finds the window through it.
gpointer presence_data(const std::shared_ptr<Presence>& presence) {
  return std::make_unique<std::shared_ptr<Presence>>(presence).release();
}

void drop_presence_data(gpointer data) {
  const std::unique_ptr<std::shared_ptr<Presence>> owned(
      static_cast<std::shared_ptr<Presence>*>(data));
}

ShellWindow* window_of(gpointer data) {
  return (*static_cast<std::shared_ptr<Presence>*>(data))->window;
}

// A request that arrives after the window has gone.
void refuse_request(WebKitURISchemeRequest* request) {
  const GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the window is closed"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// ---- Scheme answers ----

// The one place a scheme answer becomes a web view response.
void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeAnswer& answer) {
  const BytesPtr bytes = BytesPtr::adopt(g_bytes_new(answer.body.data(), answer.body.size()));
  const GObjectPtr<GInputStream> stream =
      GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  const GObjectPtr<WebKitURISchemeResponse> response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(soup, name.c_str(), value.c_str());
  }
  // Content-Type goes on the response and into its headers: WebKit reads both.
  if (const std::string_view type = answer.header("Content-Type"); !type.empty()) {
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(type).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), soup);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Answers a thumb or preview request on the main thread, from whichever
// thread the handler answers on. The request moves into the posted task, so
// WebKit's object is released on the main thread.
class RequestSink final : public SchemeSink {
 public:
  RequestSink(std::shared_ptr<platform::MainExecutor> executor,
              GObjectPtr<WebKitURISchemeRequest> request)
      : executor_(std::move(executor)), request_(std::move(request)) {}

  // Out of memory: the request stays unanswered.
  void deliver(SchemeAnswer answer) noexcept override {
    platform::guard_boundary("scheme answer", [&] {
      executor_->post([request = std::move(request_), answer = for_page_origin(std::move(answer))] {
        finish_scheme_request(request.get(), answer);
      });
    });
  }

 private:
  std::shared_ptr<platform::MainExecutor> executor_;
  GObjectPtr<WebKitURISchemeRequest> request_;
};

void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  const auto answer =
      app_asset_answer(embedded_assets(), webkit_uri_scheme_request_get_uri(request));
  if (!answer) {
    const GErrorPtr error(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  finish_scheme_request(request, *answer);
}

void on_thumb_scheme(WebKitURISchemeRequest* request, gpointer data) {
  if (ShellWindow* window = window_of(data)) {
    window->on_thumb_request(request);
  } else {
    refuse_request(request);
  }
}

void on_preview_scheme(WebKitURISchemeRequest* request, gpointer data) {
  if (ShellWindow* window = window_of(data)) {
    window->on_preview_request(request);
  } else {
    refuse_request(request);
  }
}

// ---- The view's signals ----

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer data) {
  self_of(data).on_ipc(value, reply);
  return TRUE;
}

// The navigation lock: the view shows the app's own pages and nothing else.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && is_app_url(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;  // no menu of the web view's own
}

void on_load_changed_signal(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  self_of(data).on_load_changed(event);
}

void on_close_signal(WebKitWebView*, gpointer data) { self_of(data).on_view_closed(); }

gboolean on_map_event_signal(GtkWidget*, GdkEvent*, gpointer data) {
  self_of(data).on_window_mapped();
  return FALSE;
}

// The page says it has drawn its first frame; the message carries nothing.
void on_paint_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  self_of(data).on_first_paint();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  report_failure(reason == WEBKIT_WEB_PROCESS_CRASHED ? "lumivane: the web view's process crashed"
                                                      : "lumivane: the web view's process ended");
  self_of(data).on_page_process_ended();
}

void on_window_destroy(GtkWidget*, gpointer data) { self_of(data).on_window_destroyed(); }

void on_automation_started_signal(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer data) {
  self_of(data).on_automation_started(session);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return self_of(data).view_for_automation();
}

gboolean on_drag_motion_signal(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                               gpointer data) {
  return self_of(data).on_drag_motion(context, x, y, time);
}

void on_drag_leave_signal(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
  self_of(data).on_drag_leave(context);
}

gboolean on_drag_drop_signal(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                             gpointer data) {
  return self_of(data).on_drag_drop(context, x, y, time);
}

void on_drag_data_signal(GtkWidget*, GdkDragContext* context, gint, gint,
                         GtkSelectionData* selection, guint, guint time, gpointer data) {
  self_of(data).on_drag_data(context, selection, time);
}

std::vector<std::string> dropped_paths(GtkSelectionData* selection) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(selection);
  if (uris == nullptr) return paths;
  for (gchar** uri = uris; *uri != nullptr; ++uri) {
    const GCharPtr path(g_filename_from_uri(*uri, nullptr, nullptr));
    if (path) paths.emplace_back(path.get());  // only local files
  }
  g_strfreev(uris);
  return paths;
}

std::string user_dir(const gchar* base) {
  return std::string(base) + "/" + std::string(kIdentifier) + "/webview";
}

// The built-in icon, as GTK takes it; the pixels stay in the program's data.
GObjectPtr<GdkPixbuf> window_icon() {
  const std::span<const std::uint8_t, kWindowIconBytes> pixels = default_window_icon();
  return GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSide,
                               kWindowIconSide, kWindowIconSide * 4, nullptr, nullptr));
}

// Where a save dialog opens when neither this run's saves nor the lights name
// a folder: the user's Pictures folder (XDG), else ~/Pictures, else home.
std::vector<std::string> save_fallback_folders() {
  std::vector<std::string> folders;
  if (const gchar* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES)) {
    folders.emplace_back(pictures);
  }
  const std::string home = g_get_home_dir();
  folders.push_back(home + "/Pictures");
  folders.push_back(home);
  return folders;
}

}  // namespace

ShellWindow::ShellWindow(const ShellOptions& options, std::shared_ptr<app::Dispatcher> dispatcher,
                         std::shared_ptr<platform::MainExecutor> executor)
    : presence_(std::make_shared<Presence>(Presence{this})),
      options_(options),
      dispatcher_(std::move(dispatcher)),
      executor_(std::move(executor)) {
  outbox_ = PageOutbox::create(executor_, *this);
  drags_ = DragTracker::create(
      [outbox = outbox_](std::string event) { outbox->push_drag(std::move(event)); }, executor_);
  build_context();
  build_view();
  // The web view's processes start with the first load, and they take longest: start them
  // before the window and the rest of the shell are built.
  webkit_web_view_load_uri(view_.get(), kStartUri);
  build_window();
  std::optional<CommandRouter::TestHooks> hooks;
  if (options_.test_hooks) {
    hooks = CommandRouter::TestHooks{
        std::make_shared<ScriptedDialogs>(), drags_,
        std::dynamic_pointer_cast<platform::RecordingLauncher>(dispatcher_->context().launcher)};
  }
  router_ = std::make_unique<CommandRouter>(
      dispatcher_, std::make_shared<NativeFileDialogs>(GTK_WINDOW(window_), executor_), executor_,
      std::move(hooks), save_fallback_folders());
  gtk_widget_show_all(window_);
}

// Whatever may still call back after this - the web context and its
// automation session, the view, jobs holding channels, answers in flight -
// is cut off first; the window goes last.
ShellWindow::~ShellWindow() {
  presence_->window = nullptr;
  outbox_->detach();
  const std::array<gpointer, 4> sources{context_.get(), content_.get(), view_.get(),
                                        automation_.get()};
  for (gpointer source : sources) {
    if (source != nullptr) g_signal_handlers_disconnect_by_data(source, this);
  }
  router_.reset();
  thumbs_.reset();
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(std::exchange(window_, nullptr));
  }
}

void ShellWindow::build_context() {
  const GObjectPtr<WebKitWebsiteDataManager> data =
      GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
          "base-data-directory", user_dir(g_get_user_data_dir()).c_str(), "base-cache-directory",
          user_dir(g_get_user_cache_dir()).c_str(), nullptr));
  context_ = GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(data.get()));
  WebKitWebContext* context = context_.get();
  webkit_web_context_register_uri_scheme(context, "lumivane", on_app_scheme, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "thumb", on_thumb_scheme,
                                         presence_data(presence_), drop_presence_data);
  webkit_web_context_register_uri_scheme(context, "preview", on_preview_scheme,
                                         presence_data(presence_), drop_presence_data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "thumb");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "preview");
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started_signal), this);
  }
}

void ShellWindow::build_view() {
  content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  g_signal_connect(content_.get(), "script-message-with-reply-received::ipc",
                   G_CALLBACK(on_ipc_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), "ipc",
                                                                         nullptr);
  g_signal_connect(content_.get(), "script-message-received::paint", G_CALLBACK(on_paint_message),
                   this);
  webkit_user_content_manager_register_script_message_handler(content_.get(), "paint");
  const GObjectPtr<WebKitSettings> settings =
      GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), options_.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  // The page is a flat document with a few images: drawn without compositing it reaches its
  // first frame in about half the time, as no GL set-up stands before it.
  webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GObject* view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                        "user-content-manager", content_.get(), "settings",
                                        settings.get(), "is-controlled-by-automation",
                                        options_.automation ? TRUE : FALSE, nullptr));
  view_ = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed_signal), this);
  g_signal_connect(view, "close", G_CALLBACK(on_close_signal), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  connect_drops();
}

void ShellWindow::build_window() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  const std::string title(kMainWindow.title);
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_default_size(window, kMainWindow.width, kMainWindow.height);
  GdkGeometry hints{};
  hints.min_width = kMainWindow.min_width;
  hints.min_height = kMainWindow.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_icon(window, window_icon().get());
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_.get()));
  g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroy), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map_event_signal), this);
}

void ShellWindow::connect_drops() {
  GObject* view = G_OBJECT(view_.get());
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion_signal), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave_signal), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop_signal), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_signal), this);
}

void ShellWindow::set_title(const std::string& title) {
  if (window_ != nullptr) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

void ShellWindow::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_.get(), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void ShellWindow::on_ipc(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The reply value is made in the context of the incoming message.
  const GObjectPtr<JSCContext> context =
      GObjectPtr<JSCContext>::retain(jsc_value_get_context(value));
  const ScriptReplyPtr held = ScriptReplyPtr::retain(reply);
  // The page posts the message as its JSON text: WebKit copies an object into this process
  // value by value, seconds for a project's strokes. An object is still taken.
  const GCharPtr json(jsc_value_is_string(value) ? jsc_value_to_string(value)
                                                 : jsc_value_to_json(value, 0));
  auto message = json ? read_invoke_message(json.get())
                      : Result<InvokeMessage, std::string>(
                            err(std::string("invalid invoke message: not an object")));
  std::string cmd = message ? message->cmd : std::string();
  platform::Responder responder =
      router_->responder_for(std::move(cmd), [context, held](const std::string& envelope) {
        const GObjectPtr<JSCValue> text =
            GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), envelope.c_str()));
        webkit_script_message_reply_return_value(held.get(), text.get());
      });
  if (!message) {
    responder.reject(std::move(message).error());
    return;
  }
  const gchar* uri = webkit_web_view_get_uri(view_.get());
  const CallOrigin origin{label(), uri != nullptr && is_app_url(uri)};
  router_->route(std::move(message).value(), origin, outbox_->opener(), std::move(responder));
}

void ShellWindow::on_load_changed(WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_COMMITTED) outbox_->page_started();
  if (event != WEBKIT_LOAD_FINISHED) return;
  reload_allowed_ = true;
  outbox_->page_loaded();
  if (!page_shown_) {
    page_shown_ = true;
    std::printf("lumivane: page shown %lld ms after start\n", milliseconds_since_start());
  }
}

// With the page's own paint mark these tell how long a new window stays blank.
void ShellWindow::on_window_mapped() {
  if (window_mapped_) return;
  window_mapped_ = true;
  std::printf("lumivane: window mapped %lld ms after start\n", milliseconds_since_start());
}

void ShellWindow::on_first_paint() {
  if (first_paint_) return;
  first_paint_ = true;
  std::printf("lumivane: first paint %lld ms after start\n", milliseconds_since_start());
}

// The back end's state is whole: the page is loaded again and restores its
// session as at start-up. A page that ends again before it has loaded is
// left as it is, so a page that cannot load is not loaded without end.
void ShellWindow::on_page_process_ended() {
  if (window_ == nullptr || !reload_allowed_) return;
  reload_allowed_ = false;
  webkit_web_view_load_uri(view_.get(), kReloadUri);
}

void ShellWindow::on_view_closed() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

// Closed by the user, the window manager or the automation session: the
// program ends with the main loop.
void ShellWindow::on_window_destroyed() {
  window_ = nullptr;
  gtk_main_quit();
}

void ShellWindow::on_automation_started(WebKitAutomationSession* session) {
  const ApplicationInfoPtr info = ApplicationInfoPtr::adopt(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), "lumivane");
  webkit_application_info_set_version(info.get(), kVersionParts[0], kVersionParts[1],
                                      kVersionParts[2]);
  webkit_automation_session_set_application_info(session, info.get());
  if (automation_) g_signal_handlers_disconnect_by_data(automation_.get(), this);
  automation_ = GObjectPtr<WebKitAutomationSession>::retain(session);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), this);
}

WebKitWebView* ShellWindow::view_for_automation() { return view_.get(); }

bool ShellWindow::takes_drag(GdkDragContext* context) const {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // a drag inside the page
  for (GList* item = gdk_drag_context_list_targets(context); item != nullptr; item = item->next) {
    if (GDK_POINTER_TO_ATOM(item->data) == uri_list_atom()) return true;
  }
  return false;
}

bool ShellWindow::on_drag_motion(GdkDragContext* context, int x, int y, guint time) {
  if (!takes_drag(context) || drags_->refused()) return false;
  if (drags_->motion({x, y})) {
    gtk_drag_get_data(GTK_WIDGET(view_.get()), context, uri_list_atom(), time);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return true;
}

void ShellWindow::on_drag_leave(GdkDragContext* context) {
  if (!takes_drag(context)) return;
  const bool ours = !drags_->refused();
  drags_->leave();
  if (ours) g_signal_stop_emission_by_name(view_.get(), "drag-leave");
}

bool ShellWindow::on_drag_drop(GdkDragContext* context, int x, int y, guint time) {
  if (!takes_drag(context) || drags_->refused()) return false;
  drags_->drop({x, y});
  drop_pending_ = true;
  gtk_drag_get_data(GTK_WIDGET(view_.get()), context, uri_list_atom(), time);
  return true;
}

void ShellWindow::on_drag_data(GdkDragContext* context, GtkSelectionData* selection, guint time) {
  if (!takes_drag(context) || !drags_->awaiting_data()) return;  // the view asked for it
  const bool dropped = drags_->data(dropped_paths(selection));
  if (std::exchange(drop_pending_, false)) gtk_drag_finish(context, dropped, FALSE, time);
  g_signal_stop_emission_by_name(view_.get(), "drag-data-received");
}

void ShellWindow::on_thumb_request(WebKitURISchemeRequest* request) {
  const SchemeResponder responder(std::make_unique<RequestSink>(
      executor_, GObjectPtr<WebKitURISchemeRequest>::retain(request)));
  thumb_protocol(webkit_uri_scheme_request_get_uri(request), thumbs_.get(), responder);
}

void ShellWindow::on_preview_request(WebKitURISchemeRequest* request) {
  const SchemeResponder responder(std::make_unique<RequestSink>(
      executor_, GObjectPtr<WebKitURISchemeRequest>::retain(request)));
  const app::AppContext& app = dispatcher_->context();
  serve_preview(webkit_uri_scheme_request_get_uri(request), *app.full, *app.previews, responder);
}

Result<void, std::string> setup_app(ShellWindow& window, const EnvLookup& env) {
  auto thumbs = thumbs_directory(env);
  if (!thumbs) return err(std::move(thumbs).error());
  if (auto made = create_directories(*thumbs); !made) return made;
  auto state = jobs::make_thumb_state(std::move(thumbs).value(),
                                      jobs::thumb_pool_size(logical_processors()));
  if (!state) return err(std::move(state).error());
  window.set_thumbs(std::move(state).value());
  window.set_title(std::string(kMainTitle));
  return Ok{};
}

}  // namespace lumivane::shell

/*
 * Shows open and save choosers without blocking and hands the user's choice to the callback given
 * with the request. Each dialog has one heap record that holds its chooser, filters and callback;
 * the "response" signal carries a raw pointer to that record, so it must outlive the signal
 * connection. A response goes to finish(), which either answers and then queues the record's
 * removal, or shows the same save dialog again under a completed name. Removal is posted through
 * the executor and finds the owner by weak pointer, so a posted task does not keep the owner
 * alive.
 */
#include "desktop/shell/gtk_dialogs.hpp"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "desktop/shell/gobject_ptr.hpp"

namespace lumivane::shell {

// One shown dialog. Which of the two callbacks is set also tells finish() which kind of dialog
// answered.
struct NativeFileDialogs::Pending {
  NativeFileDialogs* owner = nullptr;
  GObjectPtr<GtkFileChooserNative> chooser;
  std::vector<GtkFileFilter*> filters;  // owned by the chooser, in the page's order
  std::vector<DialogFilter> page_filters;
  OpenDone open_done;  // set for an open dialog
  SaveDone save_done;  // set for a save dialog
};

void on_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
  auto& pending = *static_cast<NativeFileDialogs::Pending*>(data);
  pending.owner->finish(pending, response);
}

namespace {

// Keeps the toolkit's filter pointers and the page's own filters in the same order, so an index
// into one list is valid for the other.
void add_filters(NativeFileDialogs::Pending& pending, const std::vector<DialogFilter>& filters) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending.chooser.get());
  for (const DialogFilter& filter : filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      gtk_file_filter_add_pattern(f, case_insensitive_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
    pending.filters.push_back(f);
  }
  pending.page_filters = filters;
}

// GTK hands over both the list and its strings: each name is freed as the loop passes it, the list
// nodes afterwards.
std::vector<std::string> chosen_files(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = names; item != nullptr; item = item->next) {
    const GCharPtr name(static_cast<gchar*>(item->data));
    if (name) paths.emplace_back(name.get());
  }
  g_slist_free(names);
  return paths;
}

// Matches by pointer, since the chooser returns the very object added earlier. With two filters
// and the second selected the result is 1; a chooser without filters gives no index.
std::optional<std::size_t> active_filter(const NativeFileDialogs::Pending& pending) {
  GtkFileFilter* active = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(pending.chooser.get()));
  for (std::size_t i = 0; i < pending.filters.size(); ++i) {
    if (pending.filters[i] == active) return i;
  }
  return std::nullopt;
}

// Follows symbolic links, and a directory counts as existing too.
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// "/data/a.fits" gives "a.fits", a name without a slash comes back whole, and a path ending in a
// slash gives an empty name.
std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

NativeFileDialogs::NativeFileDialogs(GtkWindow* parent,
                                     std::shared_ptr<platform::MainExecutor> executor)
    : parent_(GObjectPtr<GtkWindow>::retain(parent)), executor_(std::move(executor)) {}

// Handlers go first, so that closing a dialog cannot call back into an owner that is being
// destroyed. The records and their chooser references are released afterwards with the list.
NativeFileDialogs::~NativeFileDialogs() {
  for (const std::unique_ptr<Pending>& pending : pending_) {
    g_signal_handlers_disconnect_by_data(pending->chooser.get(), pending.get());
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(pending->chooser.get()));
  }
}

void NativeFileDialogs::open(OpenDialogRequest request, OpenDone done) {
  auto pending = std::make_unique<Pending>();
  pending->owner = this;
  pending->open_done = std::move(done);
  pending->chooser = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
      "Open", parent_.get(), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(pending->chooser.get()), request.multiple);
  add_filters(*pending, request.filters);
  // The handler gets the record's heap address, which stays the same when the unique_ptr moves
  // into the list below.
  g_signal_connect(pending->chooser.get(), "response", G_CALLBACK(on_dialog_response),
                   pending.get());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->chooser.get()));
  pending_.push_back(std::move(pending));
}

void NativeFileDialogs::save(SaveDialogRequest request, SaveDone done) {
  auto pending = std::make_unique<Pending>();
  pending->owner = this;
  pending->save_done = std::move(done);
  pending->chooser = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
      "Save", parent_.get(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->chooser.get());
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(*pending, request.filters);
  const std::string& path = request.default_path;
  if (const std::size_t slash = path.rfind('/'); slash != std::string::npos) {
    // The slash stays in the folder part, so "/a.fits" starts in "/" and not in an empty path. A
    // folder in the default path wins over the request's separate folder.
    gtk_file_chooser_set_current_folder(chooser, path.substr(0, slash + 1).c_str());
  } else if (!request.folder.empty()) {
    gtk_file_chooser_set_current_folder(chooser, request.folder.c_str());
  }
  if (!path.empty()) gtk_file_chooser_set_current_name(chooser, base_name(path).c_str());
  g_signal_connect(pending->chooser.get(), "response", G_CALLBACK(on_dialog_response),
                   pending.get());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->chooser.get()));
  pending_.push_back(std::move(pending));
}

// An empty optional tells the callback that the dialog was not accepted. An accepted save without
// a local file name is reported the same way.
void NativeFileDialogs::finish(Pending& pending, gint response) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending.chooser.get());
  const bool accepted = response == GTK_RESPONSE_ACCEPT;
  if (pending.open_done) {
    std::optional<std::vector<std::string>> paths;
    if (accepted) paths = chosen_files(chooser);
    pending.open_done(std::move(paths));
  } else {
    std::optional<SaveChoice> choice;
    if (accepted) {
      const GCharPtr name(gtk_file_chooser_get_filename(chooser));
      if (name) choice = SaveChoice{name.get(), active_filter(pending)};
    }
    // When the dialog is shown again, neither the callback nor forget() may run: the record and
    // its signal connection serve the next response.
    if (choice && ask_again_for_existing(pending, *choice)) return;
    pending.save_done(std::move(choice));
  }
  forget(pending);
}

// The dialog confirmed an overwrite only for the name as typed; when the
// extension we add names an existing file, the user is asked again about
// that name, so nothing is replaced unasked.
bool NativeFileDialogs::ask_again_for_existing(Pending& pending, const SaveChoice& choice) {
  const std::string completed = with_default_extension(choice, pending.page_filters);
  // If the typed name is already complete, the dialog's own overwrite question covered it. For
  // example, "a" completed to "a.fits" asks again only if "a.fits" exists; the next response then
  // carries the full name.
  if (completed == choice.path || !exists(completed)) return false;
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(pending.chooser.get()),
                                    base_name(completed).c_str());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending.chooser.get()));
  return true;
}

// The chooser is released on a later turn of the loop, not inside its own
// response signal.
void NativeFileDialogs::forget(Pending& pending) {
  // The target address is only compared, not dereferenced, so the task does nothing if the record
  // is no longer in the list.
  executor_->post([owner = weak_from_this(), target = &pending] {
    const std::shared_ptr<NativeFileDialogs> self = owner.lock();
    if (!self) return;  // the destructor took care of it
    self->pending_.remove_if(
        [target](const std::unique_ptr<Pending>& p) { return p.get() == target; });
  });
}

}  // namespace lumivane::shell

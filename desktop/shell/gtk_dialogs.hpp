#pragma once
// The file dialogs of the desktop: GtkFileChooserNative, which uses the
// desktop portal where there is one and GTK's own dialog otherwise.

#include <gtk/gtk.h>

#include <list>
#include <memory>

#include "desktop/platform/main_executor.hpp"
#include "desktop/shell/dialogs.hpp"
#include "desktop/shell/gobject_ptr.hpp"

namespace lumivane::shell {

class NativeFileDialogs final : public FileDialogs,
                                public std::enable_shared_from_this<NativeFileDialogs> {
 public:
  /// `parent` is the window the dialogs belong to. Made with make_shared.
  NativeFileDialogs(GtkWindow* parent, std::shared_ptr<platform::MainExecutor> executor);
  /// Dialogs still open are closed unanswered: their calls get the
  /// responder's own answer.
  ~NativeFileDialogs() override;
  NativeFileDialogs(const NativeFileDialogs&) = delete;
  NativeFileDialogs& operator=(const NativeFileDialogs&) = delete;

  void open(OpenDialogRequest request, OpenDone done) override;
  void save(SaveDialogRequest request, SaveDone done) override;

  struct Pending;

 private:
  friend void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data);
  void finish(Pending& pending, gint response);
  bool ask_again_for_existing(Pending& pending, const SaveChoice& choice);
  void forget(Pending& pending);

  GObjectPtr<GtkWindow> parent_;
  std::shared_ptr<platform::MainExecutor> executor_;
  std::list<std::unique_ptr<Pending>> pending_;  // dialogs still open
};

}  // namespace lumivane::shell

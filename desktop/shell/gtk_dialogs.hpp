#pragma once
// The file dialogs of the desktop: GtkFileChooserNative, which uses the
// desktop portal where there is one and GTK's own dialog otherwise.

#include <gtk/gtk.h>

#include <list>
#include <memory>

#include "desktop/platform/main_executor.hpp"
#include "desktop/shell/dialogs.hpp"

namespace lumivane::shell {

class NativeFileDialogs final : public FileDialogs {
 public:
  /// `parent` is the window the dialogs belong to; it must outlive them.
  NativeFileDialogs(GtkWindow* parent, std::shared_ptr<platform::MainExecutor> executor);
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

  GtkWindow* parent_;
  std::shared_ptr<platform::MainExecutor> executor_;
  std::list<std::unique_ptr<Pending>> pending_;  // dialogs still open
};

}  // namespace lumivane::shell

// Test tool: a small window at a given place that offers the given paths as
// a file drag ("text/uri-list"), as a file manager does. The end-to-end
// tests press the mouse on it and move to the program's window.
//
//   lumivane_drag_source X Y PATH...

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct DragData {
  std::vector<std::string> uris;
};

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint,
                      gpointer data) {
  const auto& drag = *static_cast<DragData*>(data);
  std::vector<gchar*> uris;
  for (const std::string& uri : drag.uris) uris.push_back(const_cast<gchar*>(uri.c_str()));
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(selection, uris.data());
}

void on_destroy(GtkWidget*, gpointer) { gtk_main_quit(); }

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv) || argc < 4) {
    g_printerr("usage: lumivane_drag_source X Y PATH...\n");
    return 2;
  }
  DragData drag;
  for (int i = 3; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri == nullptr) return 2;
    drag.uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "lumivane drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_drag_data_get), &drag);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

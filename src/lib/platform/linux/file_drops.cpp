/*
 * Takes drags of file lists that come from other programs away from the web view and hands the
 * dropped paths to a callback. The constructor connects four handlers to the view. The motion,
 * leave and drop handlers each test is_outside_file_drag, and for such drags stop the signal so
 * that the view never sees it. The drop handler requests the text/uri-list data, which arrives
 * later in on_data. That handler turns the URIs into paths, logs them, finishes the drag and calls
 * dropped_. The destructor disconnects the four handlers from view_.
 */
#include "lib/platform/linux/file_drops.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/log_text.hpp"
#include "lib/platform/linux/gobject_ptr.hpp"
#include "lib/platform/linux/shell_log.hpp"

namespace parlevo::platform::gtk {
namespace {

GdkAtom uri_list_target() {
  return gdk_atom_intern_static_string("text/uri-list");
}

// A drag that comes from another program and offers a list of files.
bool is_outside_file_drag(GdkDragContext* drag) {
  // A source widget means the drag started inside this program, such as text or a link from the
  // page, so it stays the view's.
  if (gtk_drag_get_source_widget(drag) != nullptr)
    return false;
  for (GList* target = gdk_drag_context_list_targets(drag); target; target = target->next)
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list_target())
      return true;
  return false;
}

// The signal handlers run before the web view's own ones; stopping the emission keeps the drag
// from the web view altogether.
gboolean on_motion(GtkWidget* view, GdkDragContext* drag, gint, gint, guint time, gpointer) {
  if (!is_outside_file_drag(drag))
    return FALSE;
  // Offers a copy at every motion, so the drop is allowed here and the source keeps its files.
  gdk_drag_status(drag, GDK_ACTION_COPY, time);
  g_signal_stop_emission_by_name(view, "drag-motion");
  return TRUE;
}

void on_leave(GtkWidget* view, GdkDragContext* drag, guint, gpointer) {
  if (is_outside_file_drag(drag))
    g_signal_stop_emission_by_name(view, "drag-leave");
}

gboolean on_drop(GtkWidget* view, GdkDragContext* drag, gint, gint, guint time, gpointer) {
  if (!is_outside_file_drag(drag))
    return FALSE;
  // The data comes back later through drag-data-received, where on_data handles it.
  gtk_drag_get_data(view, drag, uri_list_target(), time);
  g_signal_stop_emission_by_name(view, "drag-drop");
  return TRUE;
}

std::vector<std::string> dropped_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** uri = uris; uri && *uri; ++uri) {
    const GCharPtr path(g_filename_from_uri(*uri, nullptr, nullptr));
    // A URI that names no local file is kept as it is, so nothing dropped is lost.
    paths.emplace_back(path ? path.get() : *uri);
  }
  g_strfreev(uris);
  return paths;
}

}  // namespace

void FileDrops::on_data(GtkWidget* view, GdkDragContext* drag, gint, gint, GtkSelectionData* data,
                        guint, guint time, gpointer self) {
  if (!is_outside_file_drag(drag))
    return;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  const auto paths = dropped_paths(data);
  std::vector<std::string> shown;
  for (const auto& path : paths)
    shown.push_back(logging::printable(path));
  shell_log(logging::Level::info, "files dropped onto the window: {}", fmt::join(shown, ", "));
  // Reports success only when at least one path arrived; FALSE asks the source not to delete its
  // files.
  gtk_drag_finish(drag, !paths.empty(), FALSE, time);
  static_cast<FileDrops*>(self)->dropped_(paths);
}

FileDrops::FileDrops(GtkWidget* view, Dropped dropped) : view_(view), dropped_(std::move(dropped)) {
  handler_ids_[0] = g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), nullptr);
  handler_ids_[1] = g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), nullptr);
  handler_ids_[2] = g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), nullptr);
  handler_ids_[3] = g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), this);
}

FileDrops::~FileDrops() {
  for (const gulong id : handler_ids_)
    g_signal_handler_disconnect(view_, id);
}

}  // namespace parlevo::platform::gtk

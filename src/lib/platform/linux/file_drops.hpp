#pragma once
// Files dragged onto the window from outside the program are the shell's: the web view neither
// receives the drop nor navigates to the files. The shell logs the dropped paths and hands
// them on (the page showing may then read them). Drags that start inside the page (text,
// links, elements) stay the page's own.

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace parlevo::platform::gtk {

class FileDrops {
 public:
  using Dropped = std::function<void(const std::vector<std::string>& paths)>;

  FileDrops(GtkWidget* view, Dropped dropped);
  ~FileDrops();
  FileDrops(const FileDrops&) = delete;
  FileDrops& operator=(const FileDrops&) = delete;

 private:
  static void on_data(GtkWidget* view, GdkDragContext* drag, gint x, gint y, GtkSelectionData* data,
                      guint info, guint time, gpointer self);

  GtkWidget* view_;  // owned by the window, which outlives this
  Dropped dropped_;
  gulong handler_ids_[4] = {};
};

}  // namespace parlevo::platform::gtk

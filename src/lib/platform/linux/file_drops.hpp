#pragma once
// Files dragged onto the window from outside the program are the shell's: the web view neither
// receives the drop nor navigates to the files. The shell logs the dropped paths. Drags that
// start inside the page (text, links, elements) stay the page's own.

#include <gtk/gtk.h>

namespace parlevo::platform::gtk {

class FileDrops {
 public:
  explicit FileDrops(GtkWidget* view);
  ~FileDrops();
  FileDrops(const FileDrops&) = delete;
  FileDrops& operator=(const FileDrops&) = delete;

 private:
  GtkWidget* view_;  // owned by the window, which outlives this
  gulong handler_ids_[4] = {};
};

}  // namespace parlevo::platform::gtk

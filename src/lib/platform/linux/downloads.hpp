#pragma once
// The page's downloads go nowhere without the user. Each one that the trusted page starts asks
// where to save it with a save dialog that offers a safe version of the page's suggested name
// in the user's download folder; nothing is written before the user accepts, and an existing
// file is replaced only after the dialog's own confirmation. Downloads from any other origin (a
// frame of another site, the window taken elsewhere) are refused. Every outcome is logged.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/platform/linux/trusted_origins.hpp"

namespace parlevo::platform::gtk {

class Downloads {
 public:
  // `context` outlives this.
  Downloads(WebKitWebContext* context, const TrustedOrigins& origins);
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

 private:
  static void on_download_started(WebKitWebContext* context, WebKitDownload* download,
                                  gpointer self);

  WebKitWebContext* context_;
  const TrustedOrigins& origins_;
  gulong handler_id_ = 0;
};

}  // namespace parlevo::platform::gtk

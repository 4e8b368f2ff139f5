#include "lib/platform/linux/downloads.hpp"

#include <memory>
#include <string>

#include "lib/log_text.hpp"
#include "lib/platform/linux/download_rules.hpp"
#include "lib/platform/linux/gobject_ptr.hpp"
#include "lib/platform/linux/shell_log.hpp"

namespace parlevo::platform::gtk {
namespace {

constexpr const char* request_key = "parlevo-save-request";
constexpr std::size_t longest_logged_uri = 200;  // a data: address may be megabytes long

// What one accepted download needs until it ends; kept with the download object.
struct SaveRequest {
  std::string source;  // the download's address, shortened for the log
  bool cancelled = false;
  bool failed = false;
  bool ended = false;
};

std::string loggable(std::string_view uri) {
  return logging::printable(uri, longest_logged_uri);
}

SaveRequest& request_of(WebKitDownload* download) {
  return *static_cast<SaveRequest*>(g_object_get_data(G_OBJECT(download), request_key));
}

// The user's download folder, or the home folder when there is none.
const gchar* default_folder() {
  const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR))
    return downloads;
  return g_get_home_dir();
}

void on_dialog_response(GtkDialog* dialog, gint response, gpointer download_pointer) {
  auto* download = static_cast<WebKitDownload*>(download_pointer);
  SaveRequest& request = request_of(download);
  const GCharPtr path(response == GTK_RESPONSE_ACCEPT
                          ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))
                          : nullptr);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (request.ended)
    return;
  if (!path) {
    request.cancelled = true;
    shell_log(logging::Level::info, "the download of {} was cancelled", request.source);
    webkit_download_cancel(download);
    return;
  }
  // The dialog has asked before it let an existing file be chosen; WebKit would otherwise
  // refuse to replace it.
  webkit_download_set_allow_overwrite(download, g_file_test(path.get(), G_FILE_TEST_EXISTS));
  const GCharPtr uri(g_filename_to_uri(path.get(), nullptr, nullptr));
  webkit_download_set_destination(download, uri.get());
}

// Asks where to save. Returning TRUE holds the download, unwritten, until a destination is
// set or it is cancelled.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  GtkWidget* toplevel = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "Save Download", GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT,
      nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  const std::string offered_name = safe_download_name(suggested_name);
  shell_log(logging::Level::debug, "asking where to save the download of {} as {}",
            request_of(download).source, logging::printable(offered_name));
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, default_folder());
  gtk_file_chooser_set_current_name(chooser, offered_name.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_dialog_response), g_object_ref(download),
      +[](gpointer held, GClosure*) { g_object_unref(held); }, GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
  return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer request_pointer) {
  auto& request = *static_cast<SaveRequest*>(request_pointer);
  request.failed = true;
  if (request.cancelled &&
      g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    return;  // logged when the user cancelled
  shell_log(logging::Level::info, "the download of {} failed: {}", request.source,
            logging::printable(error->message));
}

void on_finished(WebKitDownload* download, gpointer request_pointer) {
  auto& request = *static_cast<SaveRequest*>(request_pointer);
  request.ended = true;
  if (request.failed)
    return;
  const GCharPtr path(
      g_filename_from_uri(webkit_download_get_destination(download), nullptr, nullptr));
  shell_log(logging::Level::info, "the download of {} was saved to {}", request.source,
            logging::printable(path ? path.get() : webkit_download_get_destination(download)));
}

}  // namespace

Downloads::Downloads(WebKitWebContext* context, const TrustedOrigins& origins)
    : context_(context), origins_(origins) {
  handler_id_ =
      g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);
}

Downloads::~Downloads() {
  g_signal_handler_disconnect(context_, handler_id_);
}

void Downloads::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  const auto& origins = static_cast<Downloads*>(self)->origins_;
  const std::string_view uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  WebKitWebView* view = webkit_download_get_web_view(download);
  const gchar* shown = view ? webkit_web_view_get_uri(view) : nullptr;

  // Only the trusted page, showing in the window, may save files through the user: a data:
  // address cannot tell which document made it, so it is refused as well.
  const auto origin = download_origin(uri);
  if (origin != origins.page_origin() || !shown || !origins.is_page(shown)) {
    shell_log(logging::Level::info, "refused the download of {} from {}", loggable(uri),
              origin ? *origin : no_origin_text);
    // Should the response be on its way already, holding the destination keeps WebKit from
    // saving into the download folder by itself.
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* refused, gchar*, gpointer) -> gboolean {
                       webkit_download_cancel(refused);
                       return TRUE;
                     }),
                     nullptr);
    webkit_download_cancel(download);
    return;
  }

  auto request = std::make_unique<SaveRequest>();
  request->source = loggable(uri);
  SaveRequest* kept = request.get();
  g_object_set_data_full(
      G_OBJECT(download), request_key, request.release(),
      +[](gpointer held) { delete static_cast<SaveRequest*>(held); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), kept);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), kept);
}

}  // namespace parlevo::platform::gtk

/*
 * Decides whether WebKit's sandbox for the page's web process can run, and turns it on if so.
 * web_sandbox_can_run checks that both helper programs are executable, then runs bubblewrap once
 * around /bin/true with the namespace flags WebKit uses. enable_web_sandbox honours WebKit's own
 * override variable first, then that probe. It enables the sandbox on the context only when both
 * allow it, and logs the outcome either way.
 */
#include "lib/platform/linux/web_sandbox.hpp"

#include <fmt/format.h>

#include "lib/log_text.hpp"
#include "lib/platform/linux/gobject_ptr.hpp"
#include "lib/platform/linux/shell_log.hpp"

namespace parlevo::platform::gtk {
namespace {

// Where WebKit looks for the two programs; it takes them from these paths only.
constexpr const char* bubblewrap = "/usr/bin/bwrap";
constexpr const char* dbus_proxy = "/usr/bin/xdg-dbus-proxy";

}  // namespace

// The check stops at the first program that is missing, so the message names only that one.
Status web_sandbox_can_run() {
  for (const char* program : {bubblewrap, dbus_proxy})
    if (!g_file_test(program, G_FILE_TEST_IS_EXECUTABLE))
      return fail(fmt::format("{} is not installed", program));

  // The namespaces that WebKit asks bubblewrap for, around a program that does nothing.
  const gchar* const probe[] = {bubblewrap,
                                "--ro-bind",
                                "/",
                                "/",
                                "--unshare-user-try",
                                "--unshare-pid",
                                "--unshare-ipc",
                                "--unshare-uts",
                                "--unshare-net",
                                "--die-with-parent",
                                "--",
                                "/bin/true",
                                nullptr};
  gchar* raw_errors = nullptr;
  gint wait_status = 0;
  GError* raw_error = nullptr;
  // The call blocks until the probe exits. Stdout goes to /dev/null, stderr is captured for the
  // message, and the environment and working folder are inherited.
  const bool spawned =
      g_spawn_sync(nullptr, const_cast<gchar**>(probe), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL,
                   nullptr, nullptr, nullptr, &raw_errors, &wait_status, &raw_error);
  // Both results are owned at once, so the captured stderr and the error are freed on every return
  // below.
  const GCharPtr errors(raw_errors);
  const GErrorPtr error(raw_error);
  if (!spawned)
    return fail(fmt::format("{} cannot be started: {}", bubblewrap, error->message));
  // A nonzero exit or a death by signal fails here; the captured stderr is stripped and made
  // printable for the log, and is empty if nothing was captured.
  if (!g_spawn_check_wait_status(wait_status, nullptr))
    return fail(fmt::format("{} cannot make the sandbox's namespaces here: {}", bubblewrap,
                            logging::printable(errors ? g_strstrip(errors.get()) : "")));
  return {};
}

void enable_web_sandbox(WebKitWebContext* context) {
  // WebKit's own switch for debugging, which wins over the setting below.
  if (g_getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS")) {
    shell_log(logging::Level::warn,
              "the page's web process runs without its sandbox: "
              "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set");
    return;
  }
  if (const Status can_run = web_sandbox_can_run(); !can_run) {
    shell_log(logging::Level::warn, "the page's web process runs without its sandbox: {}",
              can_run.error());
    return;
  }
  // This is reached only when the override is unset and the probe succeeded.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  shell_log(logging::Level::info, "the page's web process runs in its sandbox");
}

}  // namespace parlevo::platform::gtk

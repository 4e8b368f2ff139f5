#pragma once
// Owning handles for WebKit references, with the GLib and GObject ones of glib_ptr.hpp, so
// that every reference the shell takes is released on every way out.

#include <memory>

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include "lib/platform/linux/glib_ptr.hpp"

namespace parlevo::platform::gtk {

struct ScriptMessageReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const {
    webkit_script_message_reply_unref(reply);
  }
};

using ScriptMessageReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ScriptMessageReplyUnref>;

}  // namespace parlevo::platform::gtk

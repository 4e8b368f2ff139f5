#include "lib/platform/linux/page_calls.hpp"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "lib/log_text.hpp"
#include "lib/platform/linux/main_thread.hpp"
#include "lib/platform/linux/shell_log.hpp"

namespace parlevo::platform::gtk {
namespace {

// {"ok": true, "value": ...}, {"ok": true, "bytes": "<Base64>"} or {"ok": false, "error": ...}.
nlohmann::json envelope_of(const CommandReply& answer) {
  if (!answer.ok)
    return {{"ok", false}, {"error", answer.value}};
  if (answer.bytes) {
    const GCharPtr base64(g_base64_encode(answer.bytes->data(), answer.bytes->size()));
    return {{"ok", true}, {"bytes", base64.get()}};
  }
  return {{"ok", true}, {"value", answer.value}};
}

// The reply's end of one call: the page's pending Promise. The bridge may answer from any
// thread; the answer and the release of the WebKit objects happen on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(retain(context)) {}

  ~PendingReply() {
    if (reply_)
      run_on_main_thread([reply = std::move(reply_), context = std::move(context_)] {});
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread only; the first answer counts.
  void send(const CommandReply& answer) {
    if (!reply_)
      return;
    const nlohmann::json envelope = envelope_of(answer);
    const std::string text =
        envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto value = adopt(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_.get(), value.get());
    reply_.reset();
    context_.reset();
  }

 private:
  ScriptMessageReplyPtr reply_;
  GObjectPtr<JSCContext> context_;
};

struct PageCall {
  std::string token;
  std::string command;
  CallArguments arguments;
};

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  const auto value = adopt(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get()))
    return std::nullopt;
  const GCharPtr text(jsc_value_to_string(value.get()));
  return std::string(text.get());
}

// The message is {token, command, json} with the arguments as JSON text, or {token, command,
// base64} with raw bytes. (Typed arrays do not survive the trip as such: they arrive as plain
// objects, so the script interface sends bytes as Base64 text.)
Expected<PageCall> read_call(JSCValue* message) {
  if (!jsc_value_is_object(message))
    return fail("the message is not an object");
  auto token = string_property(message, "token");
  auto command = string_property(message, "command");
  if (!token || !command)
    return fail("the message has no token or command");

  if (const auto json = string_property(message, "json")) {
    auto arguments = nlohmann::json::parse(*json, nullptr, false);
    if (arguments.is_discarded())
      return fail("the arguments are not JSON");
    return PageCall{std::move(*token), std::move(*command), std::move(arguments)};
  }
  if (const auto base64 = string_property(message, "base64")) {
    gsize length = 0;
    const GCharPtr decoded(reinterpret_cast<gchar*>(g_base64_decode(base64->c_str(), &length)));
    const auto* data = reinterpret_cast<const std::uint8_t*>(decoded.get());
    return PageCall{std::move(*token), std::move(*command),
                    std::vector<std::uint8_t>(data, data + length)};
  }
  return fail("the message has no arguments");
}

}  // namespace

PageCalls::PageCalls(WebKitUserContentManager* content, WebKitWebView* view,
                     const TrustedOrigins& origins, std::string token, CommandBridge& bridge)
    : content_(retain(content)),
      view_(view),
      origins_(origins),
      token_(std::move(token)),
      bridge_(bridge) {
  handler_id_ = g_signal_connect(content, "script-message-with-reply-received::parlevo",
                                 G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, script_message_handler_name, nullptr);
}

PageCalls::~PageCalls() {
  webkit_user_content_manager_unregister_script_message_handler(content_.get(),
                                                                script_message_handler_name);
  g_signal_handler_disconnect(content_.get(), handler_id_);
}

gboolean PageCalls::on_message(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<PageCalls*>(self)->receive(message, reply);
  return TRUE;  // the reply is kept and sent later
}

void PageCalls::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  const char* document = webkit_web_view_get_uri(view_);
  const std::string_view document_uri = document ? document : "";

  auto call = read_call(message);
  std::string refusal;
  if (!call)
    refusal = call.error();
  else if (call->token != token_)
    refusal = "the call did not come from the page's main frame";
  else if (!origins_.trusts(document_uri))
    refusal = "the window shows a page of another origin";
  if (!refusal.empty()) {
    const std::string command = call ? call->command : std::string("(unreadable)");
    // The name and the address are the page's: any frame may post any text.
    shell_log(logging::Level::warn, "refused the call of {} from {}: {}",
              logging::printable(command), logging::printable(document_uri), refusal);
    pending->send(CommandReply::failure(fmt::format("Command {} refused: {}", command, refusal)));
    return;
  }

  bridge_.call(call->command, std::move(call->arguments), [pending](CommandReply answer) {
    run_on_main_thread([pending, answer = std::move(answer)] { pending->send(answer); });
  });
}

}  // namespace parlevo::platform::gtk

/*
 * Builds the text answers a page call gets and the PageResponder that delivers one of them.
 * resolve and reject turn a value or a message into {"ok": ...} or {"error": ...} text, and settle
 * lets only the first answer through to the main queue. There the answer becomes a JavaScript
 * string returned through the script-message reply. The reply and its context live in a shared
 * Reply whose deleter hands their release to the queue, so a posted answer keeps them alive until
 * it has run.
 */
#include "src/shell/gtk/ipc.h"

namespace tessway::shell::gtk {

std::string not_allowed_refusal(std::string_view command) {
  return "command `" + std::string(command) + "` is not allowed here";
}

std::string unknown_command_refusal(std::string_view command) {
  return "command `" + std::string(command) + "` not found";
}

std::string unanswered_refusal(std::string_view command) {
  return "command `" + std::string(command) + "` ended without an answer";
}

std::string error_answer_text(std::string_view message) {
  // A message that is not valid UTF-8 cannot be written; the page still learns that the call failed.
  if (auto text = json::to_text(json::Object{{"error", json::String(message)}})) return std::move(*text);
  // The fixed refusal is plain text, so this second to_text is dereferenced without a check.
  return *json::to_text(json::Object{{"error", json::String(UNSENDABLE_ANSWER_REFUSAL)}});
}

std::string ok_answer_text(const json::Value& value) {
  json::Object answer;
  answer["ok"] = value;
  if (auto text = json::to_text(answer)) return std::move(*text);
  // Example: a value holding text that is not valid UTF-8 gives no text, and the page gets
  // {"error": UNSENDABLE_ANSWER_REFUSAL} instead.
  return error_answer_text(UNSENDABLE_ANSWER_REFUSAL);
}

struct PageResponder::Reply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

PageResponder::PageResponder(std::shared_ptr<MainQueue> queue, std::string command,
                             WebKitScriptMessageReply* reply, JSCContext* context)
    : queue_(std::move(queue)), command_(std::move(command)) {
  // Takes its own references, so the reply and context outlive the WebKit callback that handed
  // them over.
  auto* held = new Reply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
  reply_ = std::shared_ptr<Reply>(held, [queue = queue_](Reply* held) {
    queue->release([held] {
      webkit_script_message_reply_unref(held->reply);
      g_object_unref(held->context);
      delete held;
    });
  });
}

PageResponder::~PageResponder() {
  if (!settled_.load(std::memory_order_acquire)) settle(error_answer_text(unanswered_refusal(command_)));
}

void PageResponder::resolve(json::Value value) { settle(ok_answer_text(value)); }

void PageResponder::reject(std::string message) { settle(error_answer_text(message)); }

void PageResponder::settle(std::string answer_text) {
  // Only the first settle sends an answer; a later resolve, reject or the destructor's refusal
  // stops here.
  if (settled_.exchange(true, std::memory_order_acq_rel)) return;
  // Copies reply_, so Reply stays alive until this task has run or has been dropped by a closed
  // queue.
  queue_->run([reply = reply_, text = std::move(answer_text)] {
    JSCValue* value = jsc_value_new_string(reply->context, text.c_str());
    webkit_script_message_reply_return_value(reply->reply, value);
    g_object_unref(value);
  });
}

std::optional<ShellCommandName> shell_command_name(std::string_view command) {
  const std::size_t dot = command.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Splits at the first dot: "window.setPosition" gives "window" and "setPosition", and "a.b.c"
  // gives "a" and "b.c". Both views point into `command`.
  return ShellCommandName{command.substr(0, dot), command.substr(dot + 1)};
}

}  // namespace tessway::shell::gtk

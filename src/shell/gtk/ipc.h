// The page's road to the native side: the answer of one call, the shell's own commands and its refusals.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/json.h"
#include "src/base/result.h"
#include "src/shell/app.h"
#include "src/shell/gtk/main_queue.h"

namespace tessway::shell::gtk {

class ShellWindow;

// The shell's own refusals.
std::string not_allowed_refusal(std::string_view command);
std::string unknown_command_refusal(std::string_view command);
std::string unanswered_refusal(std::string_view command);
inline constexpr std::string_view INVALID_MESSAGE_REFUSAL = "invalid shell message";
inline constexpr std::string_view UNSENDABLE_ANSWER_REFUSAL = "the command's answer is not valid JSON";

// The answer to the page as the injected script reads it: {"ok": value} or {"error": text}.
std::string ok_answer_text(const json::Value& value);
std::string error_answer_text(std::string_view message);

// Settles one page call through its script-message reply. Made on the main thread; settled from any
// thread; the reply and its JavaScript context are released on the main thread. A call that is never
// settled is refused when its responder goes, so the page's promise does not wait forever.
class PageResponder final : public Responder {
 public:
  PageResponder(std::shared_ptr<MainQueue> queue, std::string command, WebKitScriptMessageReply* reply,
                JSCContext* context);
  ~PageResponder() override;

  void resolve(json::Value value) override;
  void reject(std::string message) override;

 private:
  struct Reply;
  void settle(std::string answer_text);

  std::shared_ptr<MainQueue> queue_;
  std::string command_;
  std::atomic<bool> settled_{false};
  std::shared_ptr<Reply> reply_;
};

// A shell command "<area>.<name>" split in two; nullopt for a name without a dot, which is one of the
// program's own commands.
struct ShellCommandName {
  std::string_view area;
  std::string_view name;
};
std::optional<ShellCommandName> shell_command_name(std::string_view command);

// Whether the shell has this command of its own.
bool has_shell_command(ShellCommandName command);

// Runs one of the shell's own commands for the page of `window`, on the main thread; nullopt when the
// shell has no such command.
std::optional<Result<json::Value>> run_shell_command(const AppContext& context, ShellWindow& window,
                                                     ShellCommandName command, const json::Value& args);

}  // namespace tessway::shell::gtk

/*
 * Serves the tessway_call IPC command: invoke_handler claims calls by command name and starts
 * tessway_call_wrapper detached on the application's runtime. The wrapper takes the window, method
 * text, value and registered Host from the call, runs tessway_call, and settles the page's
 * responder with a value or a message. tessway_call refuses windows other than the main one and
 * page addresses that are not the embedded page, lets only status through while the Host's
 * updating flag is set, then runs the found method's handler.
 */
#include "src/main/command.h"

#include <exception>

#include "src/main/command_caller.h"
#include "src/main/command_methods.h"

namespace tessway {

namespace {

// The one method served while an update check runs.
constexpr std::string_view STATUS_METHOD = "status";

// Each refusal is co_returned as the failing Result, so the page gets this text as its rejection.
MessageError refusal(std::string_view text) { return MessageError{std::string(text)}; }

}  // namespace

bool invoke_handler(shell::App& app, shell::InvokeCall& call) {
  if (call.command != COMMAND_NAME) return false;
  // The call is moved into the task, so the shell's InvokeCall is left moved-from once this
  // returns true.
  app.runtime().spawn(tessway_call_wrapper(app, std::move(call)));
  return true;
}

Task<void> tessway_call_wrapper(shell::App& app, shell::InvokeCall call) {
  shell::Responder& responder = *call.responder;
  if (!call.window) {
    responder.reject(shell::argument_refusal(COMMAND_NAME, "window"));
    co_return;
  }
  const json::Value& method = json::get(call.arguments, "method");
  if (!method.is_string()) {
    responder.reject(shell::argument_refusal(COMMAND_NAME, "method"));
    co_return;
  }
  json::Value value = json::get(call.arguments, "value");
  Host* host = app.try_state<Host>();
  if (!host) {
    responder.reject(shell::argument_refusal(COMMAND_NAME, "host"));
    co_return;
  }

  // Left empty only when tessway_call throws; that case is answered with CALL_FAILED so the page's
  // call is still settled.
  std::optional<Result<json::Value>> result;
  try {
    result = co_await tessway_call(app, call.window, std::string(method.get_string()), std::move(value), *host);
  } catch (const std::exception&) {
  }
  if (!result) {
    responder.reject(std::string(command_texts::CALL_FAILED));
  } else if (*result) {
    responder.resolve(std::move(*result).value());
  } else {
    responder.reject(result->error());
  }
}

Task<Result<json::Value>> tessway_call(shell::App& app, std::shared_ptr<shell::Window> window, std::string method,
                                       json::Value value, Host host) {
  if (window->label() != MAIN_WINDOW_LABEL) co_return refusal(command_texts::UNKNOWN_WINDOW);

  std::optional<std::string> address = co_await window->page_url();
  // A page address that cannot be had at all is treated like an unparsable one, and both answer
  // UNKNOWN_WINDOW.
  switch (address ? check_command_page_address(*address) : CommandPageAddress::unreadable) {
    case CommandPageAddress::embedded_page:
      break;
    case CommandPageAddress::other_page:
      co_return refusal(command_texts::NOT_INSTALLED_PAGE);
    case CommandPageAddress::unreadable:
      co_return refusal(command_texts::UNKNOWN_WINDOW);
  }

  // Read once: a call that has passed runs to its end even if a check starts meanwhile.
  if (read(*host.updating) && method != STATUS_METHOD) co_return refusal(command_texts::UPDATE_RUNNING);

  const Method* found = find_method(method);
  if (!found) co_return refusal(command_texts::UNKNOWN_OPERATION);
  // The handler gets the method's registered name rather than the caller's string, with window,
  // value and host moved in.
  MethodCall call{app, std::move(window), found->name, std::move(value), std::move(host)};
  co_return co_await found->handler(call);
}

}  // namespace tessway

// The program's one IPC command, `tessway_call`: a method name and a JSON value from the page of the
// window "main", checked, gated while an update check runs, and dispatched to its method.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "src/base/json.h"
#include "src/base/result.h"
#include "src/base/runtime.h"
#include "src/main/host.h"
#include "src/shell/app.h"

namespace tessway {

inline constexpr std::string_view COMMAND_NAME = "tessway_call";

namespace command_texts {
inline constexpr std::string_view UNKNOWN_WINDOW = "Unknown Tessway window";
inline constexpr std::string_view NOT_INSTALLED_PAGE = "Only the installed Tessway window can perform this operation";
inline constexpr std::string_view UPDATE_RUNNING = "Tessway is checking for an update. Please try again shortly.";
inline constexpr std::string_view UNKNOWN_OPERATION = "Unknown Tessway operation";
// When a call ends in an exception rather than a result, so that the page's call is still settled.
inline constexpr std::string_view CALL_FAILED = "Tessway could not complete this operation";
}  // namespace command_texts

// The IPC handler the application registers: takes `tessway_call` and starts its task detached on the
// application's runtime; leaves every other command to the shell's own refusal. Never waits.
bool invoke_handler(shell::App& app, shell::InvokeCall& call);

// The task of one call: takes the calling window, "method" (text), "value" (absent or null: null) and
// the registered Host, answering the shell's own argument refusal when one cannot be had; then runs
// `tessway_call` and settles the page's call with its value or its message text.
Task<void> tessway_call_wrapper(shell::App& app, shell::InvokeCall call);

// The window's label must be "main", its page the program's embedded page; while an update check runs only
// "status" goes on; then the method's handler runs and its result is returned unchanged.
Task<Result<json::Value>> tessway_call(shell::App& app, std::shared_ptr<shell::Window> window, std::string method,
                                       json::Value value, Host host);

}  // namespace tessway

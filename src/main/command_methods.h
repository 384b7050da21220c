// The 18 methods of `tessway_call`: each handler checks only what the native side needs from the page's
// value, does one thing (an agent request, a change of the login item, the update check, a consent
// dialog or the folder picker first where one is needed) and answers a fresh status snapshot, or, for the
// browser pilot, the agent's reply unchanged.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "src/base/executable_path.h"
#include "src/base/json.h"
#include "src/base/result.h"
#include "src/base/runtime.h"
#include "src/main/host.h"
#include "src/shell/app.h"

namespace tessway {

namespace method_texts {
inline constexpr std::string_view INVALID_SHARING_SETTING = "Invalid sharing setting";
inline constexpr std::string_view INVALID_STARTUP_SETTING = "Invalid startup setting";
inline constexpr std::string_view CANNOT_CHANGE_STARTUP = "Cannot change the startup setting";
inline constexpr std::string_view CANNOT_LOCATE_EXECUTABLE = "Could not locate personal Tessway";
inline constexpr std::string_view CHOOSE_APPROVE_OR_REMOVE = "Choose approve or remove runtime access";
inline constexpr std::string_view REVIEW_CURRENT_REQUEST = "Review a current runtime access request";
inline constexpr std::string_view RUNTIME_REQUEST_CHANGED =
    "The runtime request changed. Refresh and review it again.";
inline constexpr std::string_view REVIEW_COMPANY = "Review the intended company";
inline constexpr std::string_view REVIEW_COMPANY_IDENTITY = "Review the company identity";
}  // namespace method_texts

// One call that has passed the caller checks and the update gate.
struct MethodCall {
  shell::App& app;
  // The window whose page called; "main".
  std::shared_ptr<shell::Window> window;
  std::string_view method;
  // null when the page sent none.
  json::Value value;
  Host host;
};

using MethodHandler = Task<Result<json::Value>> (*)(MethodCall&);

struct Method {
  std::string_view name;
  MethodHandler handler;
};

// The whole table.
std::span<const Method> command_methods();

// The entry whose name equals `name` byte for byte; nullptr when none does.
const Method* find_method(std::string_view name);

// The first element of `requests` (none when the agent's status had no list) whose "id" and "digest"
// equal those of `consent` as JSON values; nullptr when none does. An element that is not an object, or
// lacks either key, never matches; nor does anything when `consent` lacks either.
const json::Value* find_runtime_request(const json::Array* requests, const json::Value& consent);

// The agent value of "browserProfileStart": {"executable": path, "request": request}. Fails with "Could
// not locate personal Tessway" when there is no path, and also when the path is not valid UTF-8: written
// lossily it would name a different file, which the agent would then try to start.
Result<json::Value> browser_profile_start_value(const Result<std::filesystem::path>& executable,
                                                json::Value request);

}  // namespace tessway

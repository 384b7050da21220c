/*
 * Implements the handlers behind the page's command calls and the fixed name-to-handler table that
 * find_method searches. A handler checks the page's value only as far as the native side needs,
 * may show a consent dialog or the folder picker over a window, then does its one action: an agent
 * request through agent_request, a change to the login item, or the update check. Most handlers
 * end with answer_snapshot, so the page sees the state after the action; forward_and_return and
 * browser_profile_start return the agent's reply as it came. Any failure ends the handler with a
 * MessageError text and takes no snapshot.
 */
#define BOOST_DLL_USE_STD_FS
#include "src/main/command_methods.h"

#include <array>
#include <variant>


#include "native/agent_pipe/agent_methods.h"
#include "src/main/agent_slot.h"
#include "src/main/consent.h"
#include "src/main/status_snapshot.h"
#include "src/main/update_check.h"

namespace tessway {

namespace {

// Copies the text into an owned string, because the view may point at an agent reply whose
// lifetime ends with the handler; returning the MessageError yields a failed Result.
MessageError failure(std::string_view text) { return MessageError{std::string(text)}; }

// The tests' request logs show that each snapshot costs one "status null" request to the agent.
Task<Result<json::Value>> answer_snapshot(MethodCall& call) {
  co_return json::Value(co_await status_snapshot(call.app, call.host));
}

// The agent's reply is dropped: the page learns the outcome from the snapshot taken after it.
Task<Result<json::Value>> forward_then_snapshot(MethodCall& call, std::string_view method, json::Value value) {
  // A failed reply ends the handler here with the agent's text unchanged, so the page reads the
  // agent's wording and no snapshot request follows.
  Result<json::Value> reply = co_await agent_request(call.host, std::string(method), std::move(value));
  if (!reply) co_return failure(reply.error());
  co_return co_await answer_snapshot(call);
}

// Takes no action of its own; the page just gets a fresh snapshot.
Task<Result<json::Value>> status(MethodCall& call) { return answer_snapshot(call); }

Task<Result<json::Value>> forward(MethodCall& call) {
  // The table's name is reused as the agent's method name, so only names listed in METHODS can
  // reach the agent by this path.
  return forward_then_snapshot(call, call.method, std::move(call.value));
}

Task<Result<json::Value>> pause(MethodCall& call) {
  // is_bool refuses look-alikes such as the string "true", 1 or [true], so the agent only ever
  // receives a JSON boolean.
  if (!call.value.is_bool()) co_return failure(method_texts::INVALID_SHARING_SETTING);
  co_return co_await forward_then_snapshot(call, agent_methods::PAUSE, std::move(call.value));
}

Task<Result<json::Value>> startup(MethodCall& call) {
  if (!call.value.is_bool()) co_return failure(method_texts::INVALID_STARTUP_SETTING);
  shell::LoginItem& login_item = call.app.login_item();
  // The current state is never read first: disabling an item that is already off still calls
  // disable.
  Result<void> changed = call.value.get_bool() ? login_item.enable() : login_item.disable();
  if (!changed) co_return failure(method_texts::CANNOT_CHANGE_STARTUP);
  co_return co_await answer_snapshot(call);
}

Task<Result<json::Value>> update(MethodCall& call) {
  // Its outcome travels in the snapshot's "updates" text; an installed update restarts the program here.
  co_await run_update_check(call.app, call.host);
  co_return co_await answer_snapshot(call);
}

Task<Result<json::Value>> forward_and_return(MethodCall& call) {
  // No snapshot is taken; the agent's reply, or its error, goes back to the page exactly as it
  // came.
  return agent_request(call.host, std::string(call.method), std::move(call.value));
}

Task<Result<json::Value>> browser_profile_start(MethodCall& call) {
  // The executable comes from the running program, never from the page; the page's value is nested
  // under "request".
  Result<json::Value> value = browser_profile_start_value(running_executable_path(), std::move(call.value));
  if (!value) co_return failure(value.error());
  co_return co_await agent_request(call.host, std::string(agent_methods::BROWSER_PROFILE_START),
                                   std::move(value).value());
}

Task<Result<json::Value>> disconnect(MethodCall& call) {
  Result<std::optional<shell::NativeWindow>> parent = main_window_parent(call.app);
  if (!parent) co_return failure(parent.error());
  // When "main" has no native window the optional is empty and the dialog gets no parent; a
  // missing "main" window already failed above.
  switch (co_await ask_consent(call.app.dialogs(), disconnect_prompt(), parent.value())) {
    case ConsentAnswer::ok:
      // The page's value is dropped: the agent always receives null for a disconnect.
      co_return co_await forward_then_snapshot(call, agent_methods::DISCONNECT, nullptr);
    case ConsentAnswer::cancel:
      // Cancelling is not an error; the page gets the unchanged state.
      co_return co_await answer_snapshot(call);
    case ConsentAnswer::stopped:
      // Breaking out leads to CONFIRMATION_STOPPED, which also covers any answer outside the three
      // listed.
      break;
  }
  co_return failure(consent_texts::CONFIRMATION_STOPPED);
}

Task<Result<json::Value>> choose_folder(MethodCall& call) {
  Result<std::optional<shell::NativeWindow>> parent = main_window_parent(call.app);
  if (!parent) co_return failure(parent.error());
  FolderPick pick = co_await pick_folder(call.app.dialogs(), parent.value());
  // Stopped and cancelled are both excluded before std::get below, which would throw
  // std::bad_variant_access on any other alternative.
  if (std::holds_alternative<PickerStopped>(pick)) co_return failure(consent_texts::FOLDER_SELECTION_STOPPED);
  if (std::holds_alternative<PickerCancelled>(pick)) {
    json::Object snapshot = co_await status_snapshot(call.app, call.host);
    json::set(snapshot, "folderPickerCancelled", true);
    co_return json::Value(std::move(snapshot));
  }
  // Non-local choices, such as an smb URL or a file URL naming another host in the tests, give no
  // path and fail.
  std::optional<std::filesystem::path> path = shell::to_local_path(std::get<shell::PickedItem>(pick));
  if (!path) co_return failure(consent_texts::CHOOSE_LOCAL_FOLDER);
  json::Object value;
  // Unlike browser_profile_start_value, bytes that are not valid UTF-8 are replaced rather than
  // refused, so the agent receives the repaired text.
  value["path"] = replace_invalid_utf8(path->native());
  co_return co_await forward_then_snapshot(call, agent_methods::SELECT_FOLDER, std::move(value));
}

Task<Result<json::Value>> runtime_consent(MethodCall& call) {
  const json::Value& approved = json::get(call.value, "approved");
  if (!approved.is_bool()) co_return failure(method_texts::CHOOSE_APPROVE_OR_REMOVE);
  // These checks run before any agent request, so a malformed value costs no round trip and shows
  // no dialog.
  if (!json::get(call.value, "id").is_string() || !json::get(call.value, "digest").is_string()) {
    co_return failure(method_texts::REVIEW_CURRENT_REQUEST);
  }

  // The agent's own list decides what is current, not the page.
  Result<json::Value> status = co_await agent_request(call.host, std::string(agent_methods::STATUS), nullptr);
  if (!status) co_return failure(status.error());
  const json::Value& list = json::get(status.value(), "runtimeRequests");
  // if_array gives null when "runtimeRequests" is missing or not an array, and
  // find_runtime_request then finds nothing.
  const json::Value* request = find_runtime_request(list.if_array(), call.value);
  if (!request) co_return failure(method_texts::RUNTIME_REQUEST_CHANGED);

  // Only approval asks for consent; removal goes straight to the agent once the request is
  // confirmed current.
  if (approved.get_bool()) {
    Result<std::optional<shell::NativeWindow>> parent = main_window_parent(call.app);
    if (!parent) co_return failure(parent.error());
    // The prompt is built from the agent's matched entry, not from the page's value, so the dialog
    // describes what the agent actually holds.
    switch (co_await ask_consent(call.app.dialogs(), runtime_access_prompt(*request), parent.value())) {
      case ConsentAnswer::ok:
        break;
      case ConsentAnswer::cancel:
        co_return co_await answer_snapshot(call);
      case ConsentAnswer::stopped:
        co_return failure(consent_texts::CONFIRMATION_STOPPED);
    }
  }
  // The page's value is forwarded verbatim, including any extra keys, not the matched entry.
  co_return co_await forward_then_snapshot(call, call.method, std::move(call.value));
}

Task<Result<json::Value>> ostrel_configure(MethodCall& call) {
  // is_true accepts only the JSON value true: "true" or 1 skip both the company checks and the
  // dialog.
  if (json::is_true(json::get(json::get(call.value, "options"), "liveEnabled"))) {
    const json::Value& config = json::get(call.value, "config");
    const json::Value& company = json::get(config, "company");
    const json::Value& name = json::get(company, "name");
    const json::Value& guid = json::get(company, "guid");
    if (!name.is_string()) co_return failure(method_texts::REVIEW_COMPANY);
    if (!guid.is_string()) co_return failure(method_texts::REVIEW_COMPANY_IDENTITY);
    // Only the dialog's wording depends on this; the value sent to the agent is unchanged.
    const bool posting = json::is_true(json::get(config, "writesEnabled"));

    // The caller checks have made sure the calling window is "main"; no lookup is needed.
    switch (co_await ask_consent(call.app.dialogs(), tally_prompt(name.get_string(), guid.get_string(), posting),
                                 call.window->native_window())) {
      case ConsentAnswer::ok:
        break;
      // Unlike disconnect and runtime_consent, a cancel here is a failure rather than a snapshot.
      case ConsentAnswer::cancel:
        co_return failure(consent_texts::TALLY_NOT_ENABLED);
      case ConsentAnswer::stopped:
        co_return failure(consent_texts::LOCAL_CONFIRMATION_STOPPED);
    }
  }
  co_return co_await forward_then_snapshot(call, call.method, std::move(call.value));
}

// Each name is what the page calls; for forward and forward_and_return it is also what the agent
// receives. The array size must equal the entry count, and with duplicate names find_method would
// return the first.
constexpr std::array<Method, 18> METHODS = {{
    {"status", status},
    {"pair", forward},
    {"source", forward},
    {"refresh", forward},
    {"ostrelPause", forward},
    {"pause", pause},
    {"startup", startup},
    {"update", update},
    {"browserProfiles", forward_and_return},
    {"browserDevice", forward_and_return},
    {"browserQueue", forward_and_return},
    {"browserRevoke", forward_and_return},
    {"browserReceipt", forward_and_return},
    {"browserProfileStart", browser_profile_start},
    {"disconnect", disconnect},
    {"runtimeConsent", runtime_consent},
    {"ostrelConfigure", ostrel_configure},
    {"chooseFolder", choose_folder},
}};

}  // namespace

std::span<const Method> command_methods() { return METHODS; }

const Method* find_method(std::string_view name) {
  // A linear scan in table order; comparison is exact, with no case folding.
  for (const Method& method : METHODS) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

const json::Value* find_runtime_request(const json::Array* requests, const json::Value& consent) {
  if (!requests) return nullptr;
  const json::Value& id = json::get(consent, "id");
  const json::Value& digest = json::get(consent, "digest");
  // Without this check, a consent lacking "id" would get null and match an element that also lacks
  // it, since null equals null.
  if (id.is_null() || digest.is_null()) return nullptr;
  for (const json::Value& request : *requests) {
    // Non-objects, such as a bare string in the list, are skipped; the first match wins when
    // several elements share id and digest.
    if (request.is_object() && json::get(request, "id") == id && json::get(request, "digest") == digest) {
      return &request;
    }
  }
  return nullptr;
}

Result<json::Value> browser_profile_start_value(const Result<std::filesystem::path>& executable,
                                                json::Value request) {
  // Repairing the text and comparing it with the original detects invalid UTF-8: the two differ
  // only when some bytes had to be replaced.
  if (!executable || replace_invalid_utf8(executable.value().native()) != executable.value().native()) {
    return failure(method_texts::CANNOT_LOCATE_EXECUTABLE);
  }
  json::Object value;
  // The native bytes are written unchanged, which the check above allows only when they are
  // already valid UTF-8.
  value["executable"] = executable.value().native();
  value["request"] = std::move(request);
  return json::Value(std::move(value));
}

}  // namespace tessway

// The scripts the window shell injects into every page it loads, at the start of the document and ahead
// of the page's own scripts.
//
// The first defines the shell's API object, `window.__shell__`: its `core.invoke(command, args)` sends a
// command to the native side and returns a promise that resolves with the result or rejects with the
// refusal's message text. Shell commands are named "<area>.<name>" (e.g. "window.title"); any other name
// is one of the program's own commands (`tessway_call`). The others add the login-item, dialog and updater
// API objects to it as read-only members; every one of their functions ends in a shell command of the
// facility's area, which the shell never admits for a page.
#pragma once

#include <string_view>
#include <vector>

namespace tessway {

// The name of the script message handler through which `core.invoke` reaches the native side. A message
// is the JSON text {"command": text, "args": value}; the answer is the JSON text {"ok": value} or
// {"error": text}.
inline constexpr std::string_view SHELL_MESSAGE_HANDLER = "shell";

struct InjectedScript {
  // What the script defines, for tests and error messages: "shell", "loginItem", "dialog", "updater".
  std::string_view name;
  std::string_view source;
};

// In injection order: the shell API first, then the facilities that add themselves to it.
using GlobalApiScripts = std::vector<InjectedScript>;

GlobalApiScripts make_global_api_scripts();

}  // namespace tessway

/*
 * Holds the four JavaScript sources the shell injects and returns them in injection order. The
 * first takes the "shell" message handler's postMessage and JSON.parse/stringify before page code
 * can replace them. It builds window.__shell__ with core.invoke and frozen app and window groups,
 * then defines __shell__ as non-writable and non-configurable. invoke rejects when args cannot be
 * stringified; it throws an answer's own "error" value, otherwise resolves with "ok", and turns a
 * postMessage failure into text. Each other script reads window.__shell__, returns at once when it
 * is undefined, and adds one frozen, enumerable member whose functions all go through core.invoke.
 */
#include "src/context/global_api_scripts.h"

namespace tessway {

namespace {

// Everything the page could replace later (JSON, the message handler) is taken once, here, before any
// script of the page runs. A refusal always reaches the page as a text.
constexpr std::string_view kShellApi = R"js((() => {
  "use strict";
  if (window.__shell__ !== undefined || !window.webkit || !window.webkit.messageHandlers) return;
  const handler = window.webkit.messageHandlers.shell;
  const post = handler.postMessage.bind(handler);
  const { parse, stringify } = JSON;
  const hasOwn = Object.prototype.hasOwnProperty;
  const asText = (failure) => (typeof failure === "string" ? failure : String(failure && failure.message || failure));

  const invoke = (command, args) => {
    let message;
    try {
      message = stringify({ command, args: args === undefined ? {} : args });
    } catch (failure) {
      return Promise.reject(asText(failure));
    }
    return post(message).then((text) => {
      const answer = parse(text);
      if (hasOwn.call(answer, "error")) throw answer.error;
      return answer.ok;
    }, (failure) => {
      throw asText(failure);
    });
  };
  const command = (name) => () => invoke(name);

  const member = (target, name, value) =>
    Object.defineProperty(target, name, { value: Object.freeze(value), enumerable: true });
  const shell = {};
  member(shell, "core", { invoke });
  member(shell, "app", {
    getName: command("app.name"),
    getVersion: command("app.version"),
    getIdentifier: command("app.identifier"),
  });
  member(shell, "window", {
    title: command("window.title"),
    isMaximized: command("window.isMaximized"),
    isMinimized: command("window.isMinimized"),
    isFullscreen: command("window.isFullscreen"),
    isFocused: command("window.isFocused"),
    isVisible: command("window.isVisible"),
    isDecorated: command("window.isDecorated"),
    isResizable: command("window.isResizable"),
    isClosable: command("window.isClosable"),
    toggleMaximize: command("window.toggleMaximize"),
  });
  Object.defineProperty(window, "__shell__", { value: shell });
})();
)js";

// Each function sends its command with no arguments, so invoke sends {} as args.
constexpr std::string_view kLoginItemApi = R"js((() => {
  "use strict";
  const shell = window.__shell__;
  if (shell === undefined) return;
  const invoke = shell.core.invoke;
  Object.defineProperty(shell, "loginItem", {
    value: Object.freeze({
      enable: () => invoke("login-item.enable"),
      disable: () => invoke("login-item.disable"),
      isEnabled: () => invoke("login-item.isEnabled"),
    }),
    enumerable: true,
  });
})();
)js";

// withText accepts a string as its second argument and uses it as the title, e.g. ask("Delete?",
// "Confirm") sends {message: "Delete?", title: "Confirm"}. An object's keys are spread after
// message. open and save wrap their options under an "options" key.
constexpr std::string_view kDialogApi = R"js((() => {
  "use strict";
  const shell = window.__shell__;
  if (shell === undefined) return;
  const invoke = shell.core.invoke;
  const withText = (name) => (message, options = {}) => {
    const settings = typeof options === "string" ? { title: options } : options;
    return invoke(name, { message: String(message), ...settings });
  };
  Object.defineProperty(shell, "dialog", {
    value: Object.freeze({
      message: withText("dialog.message"),
      ask: withText("dialog.ask"),
      confirm: withText("dialog.confirm"),
      open: (options = {}) => invoke("dialog.open", { options }),
      save: (options = {}) => invoke("dialog.save", { options }),
    }),
    enumerable: true,
  });
})();
)js";

// Update keeps the id in the private field #id, so page code can neither read nor change which
// update download and install name. check resolves to null when the native answer is falsy.
constexpr std::string_view kUpdaterApi = R"js((() => {
  "use strict";
  const shell = window.__shell__;
  if (shell === undefined) return;
  const invoke = shell.core.invoke;

  class Update {
    #id;
    constructor(metadata) {
      this.#id = metadata.id;
      this.version = metadata.version;
      this.currentVersion = metadata.currentVersion;
      this.date = metadata.date;
      this.body = metadata.body;
      Object.freeze(this);
    }
    download() { return invoke("updater.download", { id: this.#id }); }
    install() { return invoke("updater.install", { id: this.#id }); }
    downloadAndInstall() { return invoke("updater.downloadAndInstall", { id: this.#id }); }
  }

  Object.defineProperty(shell, "updater", {
    value: Object.freeze({
      check: (options = {}) =>
        invoke("updater.check", { options }).then((metadata) => (metadata ? new Update(metadata) : null)),
    }),
    enumerable: true,
  });
})();
)js";

}  // namespace

// The order matters: each later script looks up window.__shell__ when it runs and silently does
// nothing if the shell script has not run before it.
GlobalApiScripts make_global_api_scripts() {
  return {
      {"shell", kShellApi},
      {"loginItem", kLoginItemApi},
      {"dialog", kDialogApi},
      {"updater", kUpdaterApi},
  };
}

}  // namespace tessway

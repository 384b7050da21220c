"use strict";
// The page's first script: records what it finds of the shell before anything else of the page runs.
const shell = window.__shell__;
window.firstScriptSaw = {
  invoke: typeof (shell && shell.core && shell.core.invoke),
  // In the order the members were added, so in the order their scripts ran.
  members: shell === undefined ? [] : Object.keys(shell),
};

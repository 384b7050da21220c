// The test build's control channel: the program connects to a test's unix socket once it is set up and
// serves the test's requests there, one JSON text per line, so that a test drives the page in the real
// window of the running program. Only the test build of the program has it.
//
// On connecting the program writes {"hello":{"executable":path,"pid":n}}. Each request is
// {"id":n,"op":name,...}; its answer is {"id":n,"value":v} or {"id":n,"error":text}, written when the
// request is done, so answers may come in another order than their requests. The operations:
//   evaluate {window, script}       the script run as an async function's body in the window's page
//   loaded {window}                 once the window's page has finished loading
//   navigate {window, url}          loads the address in the window, once that load has finished
//   shown {window, shown}           once the window is shown (true) or hidden (false)
//   clipboard {text}                puts the text on the clipboard
//   chooser_folder {title, folder}  once the file chooser titled so shows the folder
//   entry_holds {title, text}       once the focused entry of the window titled so holds the text
//   capture {window, file}          saves what the display shows of the window as a PNG
//   snapshot {window, file}         saves the visible part of the window's page, as it is now, as a PNG
#pragma once

#include <string>

#include "src/shell/app.h"

namespace tessway::e2e {

// On the main thread, once the application is set up: connects to the socket at `path` and serves it on
// the application's runtime until the test or the program goes.
void serve_control_channel(shell::App& app, std::string path);

}  // namespace tessway::e2e

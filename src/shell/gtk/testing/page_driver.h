// Driving the page in a real window of the GTK shell, and watching its dialogs take real input, for tests
// only: this library is linked into test programs, never into the shipped one. Every call may be made from
// any thread but the main thread; the work is done on the main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/base/json.h"
#include "src/base/result.h"
#include "src/base/runtime.h"
#include "src/shell/app.h"

namespace tessway::shell::gtk::testing {

// Runs `body` as the body of an async function in the page of the window `label`, in the page's own
// world, and gives its awaited result as JSON (undefined as null). A thrown error is a failure with its
// message.
Task<Result<json::Value>> evaluate(App& app, std::string label, std::string body);

// Completes once the window's page has finished loading; at once when it has.
Task<Result<void>> loaded(App& app, std::string label);

// Loads `url` in the window and completes once that load has finished.
Task<Result<void>> navigate(App& app, std::string label, std::string url);

// Puts `text` on the clipboard, from where a paste into any window takes it.
Task<Result<void>> set_clipboard(App& app, std::string text);

// Completes once the file chooser shown in the toplevel window titled `title` is in `folder`; at once when
// it is.
Task<Result<void>> chooser_shows_folder(App& app, std::string title, std::filesystem::path folder);

// Completes once the widget with the keyboard focus in the toplevel window titled `title` is a text entry
// holding exactly `text`, apart from a completion it offers after it; at once when it does. Input typed or pasted into a window arrives there later than
// the command that sent it ends.
Task<Result<void>> focused_entry_holds(App& app, std::string title, std::string text);

// Completes once the window `label` is shown (`shown` true) or hidden; at once when it is.
Task<Result<void>> window_shown(App& app, std::string label, bool shown);

struct CapturedWindow {
  int width = 0;
  int height = 0;
  // How many different colours the capture holds: a page that has drawn shows many, a blank window one.
  std::size_t colours = 0;
};

// Saves what the display shows of the window `label` (it must be shown) as a PNG at `file`, once at least
// `min_colours` colours are on screen; redraws and tries again a bounded number of frames before it fails.
Task<Result<CapturedWindow>> capture_window(App& app, std::string label, std::filesystem::path file,
                                            std::size_t min_colours);

// Saves the visible part of the window's page as a PNG at `file`, drawn by the web view from the page as
// it is at the call. Unlike a capture it shows a change at once: after a resize the display catches up
// only a while later, on the web view's own drawing thread, with no event that tells when.
Task<Result<void>> snapshot_page(App& app, std::string label, std::filesystem::path file);

}  // namespace tessway::shell::gtk::testing

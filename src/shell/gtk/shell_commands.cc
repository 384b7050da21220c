// The shell's own commands that a page may call once the permission table admits it: queries of the
// application's identity and of the calling window's state, and toggling its maximized state. None of them
// moves, shows, hides or closes a window, and each acts only on the window whose page called it.
#include <array>

#include "src/shell/gtk/ipc.h"
#include "src/shell/gtk/web_window.h"

namespace tessway::shell::gtk {

namespace {

// Reads the state bits of the window's GDK surface. A window that has not been realized has no
// surface yet, so it reports false for every flag; isMinimized and isFullscreen then both answer
// false.
bool has_state(GtkWindow* window, GdkWindowState flag) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  return surface != nullptr && (gdk_window_get_state(surface) & flag) != 0;
}

using Query = json::Value (*)(const AppContext& context, GtkWindow* window);

// One entry of the table. run_shell_command finds an entry by its area and name together, then
// calls run with the application's context and the calling page's GtkWindow. The value run returns
// becomes the command's result.
struct Command {
  std::string_view area;
  std::string_view name;
  Query run;
};

// Each command is a captureless lambda that converts to the Query pointer, which lets the table be
// constexpr. find scans it in order, so if two entries shared an area and name, only the first
// would ever run.
constexpr std::array kCommands = {
    Command{"app", "name", [](const AppContext& c, GtkWindow*) -> json::Value {
              return json::String(c.identity.product_name);
            }},
    Command{"app", "version", [](const AppContext& c, GtkWindow*) -> json::Value {
              return json::String(c.identity.version.to_string());
            }},
    Command{"app", "identifier", [](const AppContext& c, GtkWindow*) -> json::Value {
              return json::String(c.identity.identifier);
            }},
    Command{"window", "title", [](const AppContext&, GtkWindow* w) -> json::Value {
              // GTK returns null for a window without a title; that case is reported as an empty
              // string.
              const char* title = gtk_window_get_title(w);
              return json::String(title ? title : "");
            }},
    Command{"window", "isMaximized", [](const AppContext&, GtkWindow* w) -> json::Value {
              // The cast turns GTK's gboolean, an int, into bool before it becomes a json::Value.
              return static_cast<bool>(gtk_window_is_maximized(w));
            }},
    Command{"window", "isMinimized", [](const AppContext&, GtkWindow* w) -> json::Value {
              return has_state(w, GDK_WINDOW_STATE_ICONIFIED);
            }},
    Command{"window", "isFullscreen", [](const AppContext&, GtkWindow* w) -> json::Value {
              return has_state(w, GDK_WINDOW_STATE_FULLSCREEN);
            }},
    Command{"window", "isFocused", [](const AppContext&, GtkWindow* w) -> json::Value {
              return static_cast<bool>(gtk_window_is_active(w));
            }},
    Command{"window", "isVisible", [](const AppContext&, GtkWindow* w) -> json::Value {
              return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)));
            }},
    Command{"window", "isDecorated", [](const AppContext&, GtkWindow* w) -> json::Value {
              return static_cast<bool>(gtk_window_get_decorated(w));
            }},
    Command{"window", "isResizable", [](const AppContext&, GtkWindow* w) -> json::Value {
              return static_cast<bool>(gtk_window_get_resizable(w));
            }},
    Command{"window", "isClosable", [](const AppContext&, GtkWindow* w) -> json::Value {
              return static_cast<bool>(gtk_window_get_deletable(w));
            }},
    Command{"window", "toggleMaximize", [](const AppContext&, GtkWindow* w) -> json::Value {
              // The choice rests on GTK's last known maximized state. The window manager applies
              // the request later, so an isMaximized right after may still show the old state.
              if (gtk_window_is_maximized(w)) {
                gtk_window_unmaximize(w);
              } else {
                gtk_window_maximize(w);
              }
              // The toggle has no result of its own.
              return nullptr;
            }},
};

// Matches both parts of the name against each entry. Null means the name is not one of these
// commands.
const Command* find(ShellCommandName command) {
  for (const Command& c : kCommands) {
    if (c.area == command.area && c.name == command.name) return &c;
  }
  return nullptr;
}

}  // namespace

// Tells a caller whether a name is one of these commands, without needing a window to run it on.
bool has_shell_command(ShellCommandName command) { return find(command) != nullptr; }

std::optional<Result<json::Value>> run_shell_command(const AppContext& context, ShellWindow& window,
                                                     ShellCommandName command, const json::Value&) {
  const Command* found = find(command);
  // std::nullopt, unlike an error Result, marks a name these commands do not have.
  if (found == nullptr) return std::nullopt;
  GtkWindow* gtk_window = window.gtk_window();
  // A ShellWindow whose GTK window is already gone gets an error, and no command runs on a null
  // window.
  if (gtk_window == nullptr) return Result<json::Value>(MessageError{"the window is gone"});
  // The JSON arguments are unnamed and never read: no command here takes any.
  return Result<json::Value>(found->run(context, gtk_window));
}

}  // namespace tessway::shell::gtk

/*
 * Helpers for tests that run inside a desktop session of their own. They check for that session,
 * build a context with two windows, run outside commands within a time bound, and read or drive X
 * windows through a display connection the test opens itself. Window facts and states come from
 * properties the window manager sets (_NET_WM_STATE, WM_STATE, _NET_CLIENT_LIST) and from window
 * attributes. The waiting helpers select property and structure events before their first look,
 * then check again after each batch of events until the condition holds or the bound passes.
 * Failures go to gtest, and the helpers return 0 or withdrawn.
 */
#include "src/shell/gtk/testing/desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

extern char** environ;

namespace tessway::shell::gtk::testing {

// ASSERT_TRUE returns only from this function, not from the calling test, so a caller must itself
// check for a fatal failure before going on.
void expect_desktop_session() {
  const char* inside = std::getenv("TESSWAY_DESKTOP_SESSION");
  ASSERT_TRUE(inside != nullptr && std::string(inside) == "1")
      << "run this test through tests/session/desktop-session, which gives it a display and a bus of its own";
}

// The second window copies every setting of the first configured window, with only its label and
// title changed; the context must therefore have at least one window.
AppContext two_window_context(AssetSet assets) {
  AppContext context = generate_context(std::move(assets));
  WindowConfig second = context.windows.front();
  second.label = "second";
  second.title = "Second window";
  context.windows.push_back(second);
  return context;
}

std::filesystem::path results_dir(std::string_view name) {
  // Per build tree: the plain and the sanitizer builds may run the same test at the same time.
  std::filesystem::path dir = std::filesystem::path(TESSWAY_BINARY_DIR) / "test-results" / name;
  std::filesystem::create_directories(dir);
  return dir;
}

// Spawns argv[0], found on PATH, with its standard output on a pipe, and collects that output
// until end of file. The child is killed once the bound passes. status holds the exit code, or -1
// when the child was killed or did not exit normally. Standard error is inherited.
CommandOutput run_command(const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
  CommandOutput output;
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child except as its dup2'd standard output. End of
  // file then comes once every process holding that output has closed it.
  if (pipe2(out, O_CLOEXEC) != 0) return output;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must close here, or read would never see end of file.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return output;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool killed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{out[0], POLLIN, 0};
    // A poll result of 0 means the bound ran out with no output. For example, with a bound of 2000
    // ms and a child that prints nothing, the child is killed after about 2 s.
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    // 0 is end of file; an error of -1 also ends reading.
    if (n <= 0) break;
    output.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  // Reaps the child in every case, including after SIGKILL, so it is not left a zombie.
  waitpid(pid, &status, 0);
  output.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

namespace {

// A connection of the test's own to the display, closed when it goes.
using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

DisplayPtr open_display() {
  DisplayPtr display(XOpenDisplay(nullptr), &XCloseDisplay);
  EXPECT_NE(display, nullptr) << "the display cannot be opened";
  return display;
}

// A property of a window as bytes; empty when it has none.
std::string read_property(Display* display, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string value;
  // Reads from offset 0, up to 1<<16 32-bit units, of the requested type, without deleting the
  // property.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1 << 16, False, type, &actual,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    // Xlib hands 32-bit items over as longs.
    const std::size_t item = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    // Item size by format: 1 byte for 8-bit data, and sizeof(long) for 32-bit data. Where long is
    // 8 bytes, three atoms come to 24 bytes.
    value.assign(reinterpret_cast<const char*>(data), count * item);
  }
  if (data != nullptr) XFree(data);
  return value;
}

}  // namespace

// Sends WM_DELETE_WINDOW through WM_PROTOCOLS, as a window manager does, so the program sees a
// close request. The sync makes sure the event has reached the server before the connection
// closes.
void close_like_a_window_manager(unsigned long x_window) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = x_window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, x_window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
}

WindowFacts window_facts(unsigned long x_window) {
  WindowFacts facts;
  DisplayPtr opened = open_display();
  if (!opened) return facts;
  Display* display = opened.get();
  const std::string states = read_property(display, x_window, "_NET_WM_STATE", XA_ATOM);
  // Steps by sizeof(Atom), an unsigned long, which matches the long-sized items read_property
  // returns for 32-bit data.
  for (std::size_t at = 0; at + sizeof(Atom) <= states.size(); at += sizeof(Atom)) {
    Atom state = None;
    std::memcpy(&state, states.data() + at, sizeof state);
    if (char* name = XGetAtomName(display, state)) {
      facts.states.emplace_back(name);
      XFree(name);
    }
  }
  Window transient_for = None;
  // transient_for and group are left as they were when the window lacks the hint.
  if (XGetTransientForHint(display, x_window, &transient_for)) facts.transient_for = transient_for;
  if (XWMHints* hints = XGetWMHints(display, x_window)) {
    if ((hints->flags & WindowGroupHint) != 0) facts.group = hints->window_group;
    XFree(hints);
  }
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, x_window, &attributes)) {
    facts.viewable = attributes.map_state == IsViewable;
    Window child = None;
    // The window's top-left corner in root coordinates, whatever frame the window manager put
    // around it.
    XTranslateCoordinates(display, x_window, attributes.root, 0, 0, &facts.x, &facts.y, &child);
    facts.width = attributes.width;
    facts.height = attributes.height;
    facts.screen_width = WidthOfScreen(attributes.screen);
    facts.screen_height = HeightOfScreen(attributes.screen);
  }
  return facts;
}

unsigned long wait_for_window(const std::string& title) {
  // xdotool gives up with an X error when a window it is looking at goes away meanwhile (the previous
  // dialog closing); it is then asked again.
  constexpr int kAttempts = 5;
  // Each attempt anchors the title as ^title$ for xdotool, so any regex character in the title
  // acts as a pattern. After five failed attempts the result is 0.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const CommandOutput found =
        run_command({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
    // strtoul reads the first id printed and stops at its newline.
    if (found.status == 0 && !found.out.empty()) return std::strtoul(found.out.c_str(), nullptr, 10);
  }
  ADD_FAILURE() << "no window \"" << title << "\" came up";
  return 0;
}

namespace {

// Calls `done` until it holds, again at every change of the window's properties or mapping; false at the
// bound.
bool until_window_shows(Display* display, Window window, std::chrono::milliseconds bound,
                        const std::function<bool()>& done) {
  // Watching first, then looking: a change after the look comes as an event.
  XSelectInput(display, window, PropertyChangeMask | StructureNotifyMask);
  XSync(display, False);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The bound is checked before each wait, so a condition still false at the deadline returns
    // false.
    if (left.count() <= 0) return false;
    // Xlib may already hold events that it read while waiting for a reply: only with none does it wait.
    pollfd ready{ConnectionNumber(display), POLLIN, 0};
    if (XPending(display) == 0 && poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    // The events are only drained; what counts is the next done() call at the top of the loop, not
    // what the events hold.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
  }
  return true;
}

std::optional<Window> managed_window_titled(Display* display, const std::string& title) {
  // _NET_CLIENT_LIST holds window ids as 32-bit items, which read_property returns one long each.
  const std::string clients = read_property(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  for (std::size_t at = 0; at + sizeof(long) <= clients.size(); at += sizeof(long)) {
    long client = 0;
    std::memcpy(&client, clients.data() + at, sizeof client);
    const auto window = static_cast<Window>(client);
    // An exact match on the UTF-8 name; the first match in the list wins.
    if (read_property(display, window, "_NET_WM_NAME", utf8) == title) return window;
  }
  return std::nullopt;
}

WindowState read_window_state(Display* display, Window window) {
  // Its first item is the state; a window the window manager does not manage has none.
  const std::string state = read_property(display, window, "WM_STATE", XInternAtom(display, "WM_STATE", False));
  long value = WithdrawnState;
  // A value shorter than a long means the window has no WM_STATE, and WithdrawnState stays.
  if (state.size() >= sizeof value) std::memcpy(&value, state.data(), sizeof value);
  if (value == IconicState) return WindowState::iconic;
  // The window manager records the state before it maps the window; the window's program learns of it
  // from the mapping.
  XWindowAttributes attributes{};
  const bool viewable = XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
  // NormalState on a window that is not yet viewable counts as withdrawn, so a wait for normal
  // goes on until the mapping is seen.
  return value == NormalState && viewable ? WindowState::normal : WindowState::withdrawn;
}

}  // namespace

unsigned long wait_for_managed_window(const std::string& title, std::chrono::milliseconds bound) {
  DisplayPtr display = open_display();
  if (!display) return 0;
  // The window manager lists its clients on the root window.
  std::optional<Window> found;
  // The return value is ignored: found alone tells whether the window came up in time.
  until_window_shows(display.get(), DefaultRootWindow(display.get()), bound,
                        [&] { return (found = managed_window_titled(display.get(), title)).has_value(); });
  if (!found) ADD_FAILURE() << "the window manager never managed a window \"" << title << "\"";
  return found.value_or(0);
}

std::ostream& operator<<(std::ostream& out, WindowState state) {
  switch (state) {
    case WindowState::withdrawn:
      return out << "withdrawn";
    case WindowState::normal:
      return out << "normal";
    case WindowState::iconic:
      return out << "iconic";
  }
  // Reached only for a value outside the enumerators, which prints nothing.
  return out;
}

WindowState wait_for_window_state(unsigned long x_window, WindowState state, std::chrono::milliseconds bound) {
  DisplayPtr display = open_display();
  if (!display) return WindowState::withdrawn;
  // The last state read is returned even when the bound passes, so the caller can report what the
  // window was in instead.
  WindowState seen = WindowState::withdrawn;
  until_window_shows(display.get(), x_window, bound,
                        [&] { return (seen = read_window_state(display.get(), x_window)) == state; });
  return seen;
}

WindowState window_state(unsigned long x_window) {
  DisplayPtr display = open_display();
  // Without a display the answer is withdrawn.
  return display ? read_window_state(display.get(), x_window) : WindowState::withdrawn;
}

void activate_like_a_task_bar(unsigned long x_window) {
  // --sync makes xdotool wait until the window is active before it exits.
  EXPECT_EQ(run_command({"xdotool", "windowactivate", "--sync", std::to_string(x_window)}).status, 0);
}

}  // namespace tessway::shell::gtk::testing

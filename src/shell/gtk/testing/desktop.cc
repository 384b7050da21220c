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

extern char** environ;

namespace tessway::shell::gtk::testing {

void expect_desktop_session() {
  const char* inside = std::getenv("TESSWAY_DESKTOP_SESSION");
  ASSERT_TRUE(inside != nullptr && std::string(inside) == "1")
      << "run this test through tests/session/desktop-session, which gives it a display and a bus of its own";
}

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

CommandOutput run_command(const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
  CommandOutput output;
  int out[2];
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
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  output.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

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
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    ADD_FAILURE() << "the display cannot be opened";
    return facts;
  }
  Atom type = None;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, x_window, XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                         &type, &format, &count, &left, &data) == Success &&
      data != nullptr) {
    const Atom* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      if (char* name = XGetAtomName(display, atoms[i])) {
        facts.states.emplace_back(name);
        XFree(name);
      }
    }
  }
  if (data != nullptr) XFree(data);
  Window transient_for = None;
  if (XGetTransientForHint(display, x_window, &transient_for)) facts.transient_for = transient_for;
  if (XWMHints* hints = XGetWMHints(display, x_window)) {
    if ((hints->flags & WindowGroupHint) != 0) facts.group = hints->window_group;
    XFree(hints);
  }
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, x_window, &attributes)) {
    facts.viewable = attributes.map_state == IsViewable;
    Window child = None;
    XTranslateCoordinates(display, x_window, attributes.root, 0, 0, &facts.x, &facts.y, &child);
    facts.width = attributes.width;
    facts.height = attributes.height;
    facts.screen_width = WidthOfScreen(attributes.screen);
    facts.screen_height = HeightOfScreen(attributes.screen);
  }
  XCloseDisplay(display);
  return facts;
}

unsigned long wait_for_window(const std::string& title) {
  // xdotool gives up with an X error when a window it is looking at goes away meanwhile (the previous
  // dialog closing); it is then asked again.
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const CommandOutput found =
        run_command({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
    if (found.status == 0 && !found.out.empty()) return std::strtoul(found.out.c_str(), nullptr, 10);
  }
  ADD_FAILURE() << "no window \"" << title << "\" came up";
  return 0;
}

}  // namespace tessway::shell::gtk::testing

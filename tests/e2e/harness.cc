#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "src/shell/gtk/glib_ptr.h"
#include "src/shell/gtk/testing/desktop.h"
#include "src/shell/gtk/testing/stand_in_service.h"

// The parent's environment, copied into every child this file starts.
extern char** environ;

namespace tessway::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Clamped at zero, so a passed deadline makes poll and sigtimedwait return at once rather than
// receive a negative wait. Example: 1.5 s left gives 1500, and 20 ms past the deadline gives 0.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A missing or unreadable file yields an empty string, because the unopened stream supplies no
// characters.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Truncates, so the file holds exactly `content` afterwards.
void write_file(const fs::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

// Starts argv[0] (a path, or a name looked up on PATH) with the environment `env` (null-terminated), the
// file actions done, and the signal mask cleared, which the test's own blocks SIGCHLD; -1 when it cannot
// start. Takes the file actions over.
pid_t start_process(std::vector<std::string> argv, std::vector<char*> env, posix_spawn_file_actions_t& actions) {
  // The pointers point into the by-value `argv`, which outlives the spawn call.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // The child would otherwise inherit the blocked SIGCHLD. POSIX_SPAWN_SETSIGMASK is what makes
  // this empty mask apply.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // posix_spawnp looks args[0] up on PATH only when it contains no slash.
  const int failed = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // A failed start is recorded as a test failure, and the caller still gets -1 to check.
  EXPECT_EQ(failed, 0) << "cannot start " << argv[0];
  return failed == 0 ? pid : -1;
}

}  // namespace

fs::path test_bundle() { return TESSWAY_E2E_BUNDLE; }

// Derived from HOME, so each test's HOME gives it its own storage folder.
fs::path storage_dir() { return fs::path(std::getenv("HOME")) / "Library/Application Support/com.calvion.tessway"; }

// --- Processes ---

Processes::Processes() {
  // Blocked in the calling thread so that SIGCHLD stays pending there for next_child_event's
  // sigtimedwait to take.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child, nullptr);
  // Whatever the program leaves behind comes to the test rather than to the system.
  EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

// The child's environment is the parent's, minus each entry whose "NAME=" prefix begins one of
// `extra_environment`, plus those extras. Example: "HOME=/tmp/t" drops the parent's HOME but keeps
// HOMEDIR, because the compared prefix includes the '='.
pid_t Processes::spawn(const fs::path& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& extra_environment, const fs::path& errors) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Owns the extra texts that `env` points into until the spawn is done.
  std::vector<std::string> env_texts(extra_environment);
  const auto replaced = [&extra_environment](std::string_view entry) {
    const std::size_t equals = entry.find('=');
    // An entry with no '=' is never replaced.
    if (equals == std::string_view::npos) return false;
    return std::any_of(extra_environment.begin(), extra_environment.end(), [&](const std::string& extra) {
      return std::string_view(extra).starts_with(entry.substr(0, equals + 1));
    });
  };
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!replaced(*e)) env.push_back(*e);
  }
  for (std::string& e : env_texts) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stderr is appended, so every launch of a test writes into the one errors file that TearDown
  // reads.
  if (!errors.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  // A new child exists, so wait_for_all must see ECHILD again before it reports that nothing is
  // left.
  none_left_ = false;
  return start_process(std::move(argv), std::move(env), actions);
}

// Collects every child that has ended without blocking, storing its raw wait status by pid. It
// stops when waitpid returns 0 (children remain, none ended) or fails, and only ECHILD marks that
// no child is left. Because it waits on -1, it also reaps orphans the subreaper adopted and the
// Xvfb child.
void Processes::reap_ended() {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      reaped_[pid] = status;
      continue;
    }
    if (pid < 0 && errno == ECHILD) none_left_ = true;
    return;
  }
}

namespace {

// Sleeps until a child ends or the deadline passes; false at the deadline.
bool next_child_event(Clock::time_point deadline) {
  // A SIGCHLD still pending from before makes sigtimedwait return at once. That is harmless, since
  // the caller reaps everything each round.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  const int left = milliseconds_until(deadline);
  if (left == 0) return false;
  // Example: 2500 ms left gives {2 s, 500000000 ns}.
  const timespec wait{left / 1000, (left % 1000) * 1000000L};
  // EINTR also counts as an event, so the caller reaps and checks again; only the timeout (EAGAIN)
  // gives false.
  return sigtimedwait(&child, nullptr, &wait) == SIGCHLD || errno == EINTR;
}

}  // namespace

// at() cannot throw here: wait_for_any returns only a pid that reaped_ holds. The status stays in
// reaped_ for later checks through reaped().
std::optional<int> Processes::wait_for(pid_t pid) {
  if (!wait_for_any({pid})) return std::nullopt;
  return reaped_.at(pid);
}

// One deadline covers the whole wait, not each sleep. Among several ended pids, the lowest is
// returned, because std::set iterates in order.
std::optional<pid_t> Processes::wait_for_any(const std::set<pid_t>& pids) {
  const auto deadline = Clock::now() + STEP_BOUND;
  for (;;) {
    reap_ended();
    for (const pid_t pid : pids) {
      if (reaped_.contains(pid)) return pid;
    }
    if (!next_child_event(deadline)) {
      ADD_FAILURE() << "none of the " << pids.size() << " processes waited for ended";
      return std::nullopt;
    }
  }
}

// True only when no child at all remains, adopted orphans included. A timeout returns false
// without recording a failure, leaving that to the caller.
bool Processes::wait_for_all() {
  const auto deadline = Clock::now() + STEP_BOUND;
  for (;;) {
    reap_ended();
    if (none_left_) return true;
    if (!next_child_event(deadline)) return false;
  }
}

// --- Control ---

Control::Control(int fd) : fd_(fd) {
  // The program writes its hello first on connecting, so it must be read before any answer.
  // Without it, hello_ stays empty and pid() gives -1.
  std::optional<json::Value> greeting = read_message();
  if (!greeting) {
    ADD_FAILURE() << "the program sent no greeting";
    return;
  }
  hello_ = json::get(*greeting, "hello");
}

Control::~Control() { ::close(fd_); }

// -1 when the greeting was missing or its pid is not an integer.
pid_t Control::pid() const {
  const json::Value& pid = json::get(hello_, "pid");
  return pid.is_int64() ? static_cast<pid_t>(pid.as_int64()) : -1;
}

// buffer_ keeps bytes past the first newline for the next call. A line that does not parse is
// dropped and the next one is tried. The deadline covers the whole message, and a timeout, end of
// file or read error gives nullopt.
std::optional<json::Value> Control::read_message() {
  const auto deadline = Clock::now() + STEP_BOUND;
  for (;;) {
    if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
      std::optional<json::Value> message = json::parse(std::string_view(buffer_).substr(0, end));
      buffer_.erase(0, end + 1);
      if (message) return message;
      continue;
    }
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, milliseconds_until(deadline)) <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Any "id" already in `request` is overwritten by the next counter value. MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE. The loop continues after partial sends.
std::int64_t Control::send(json::Object request) {
  const std::int64_t id = next_id_++;
  request["id"] = id;
  // If serialising fails, "{}" is sent, so the line still ends and the channel stays in step.
  std::string line = json::to_text(request).value_or("{}") + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "the control channel is closed";
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  // The id is returned even after a failed send, so the caller's answer() then reports that no
  // answer came.
  return id;
}

// Answers to other ids that arrive first are kept in answers_, because the program answers each
// request when it is done, not in order. Messages without an integer id are dropped. Each read has
// its own STEP_BOUND, so the whole wait can be longer.
Result<json::Value> Control::answer(std::int64_t id) {
  while (!answers_.contains(id)) {
    std::optional<json::Value> message = read_message();
    if (!message) return MessageError{"no answer to request " + std::to_string(id)};
    const json::Value& answered = json::get(*message, "id");
    if (answered.is_int64()) answers_[answered.as_int64()] = std::move(*message);
  }
  json::Value message = std::move(answers_[id]);
  answers_.erase(id);
  // An "error" text takes precedence. Otherwise the "value" member is copied out as the result.
  if (const json::String* error = json::get(message, "error").if_string()) return MessageError{std::string(*error)};
  return json::Value(json::get(message, "value"));
}

// Discards whatever still arrives until the peer closes. True on an orderly close or ECONNRESET,
// and false on timeout or any other read error.
bool Control::wait_closed() {
  const auto deadline = Clock::now() + STEP_BOUND;
  for (;;) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, milliseconds_until(deadline)) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// On failure the problem is recorded and null is returned, so the caller's comparison fails
// instead of the test stopping.
json::Value Control::evaluate(const std::string& script, const std::string& window) {
  Result<json::Value> result = call({{"op", "evaluate"}, {"window", window}, {"script", script}});
  if (!result) {
    ADD_FAILURE() << "the page could not run `" << script << "`: " << result.error();
    return nullptr;
  }
  return std::move(result).value();
}

// The expression is spliced into Boolean(...), so "a && b" is evaluated as Boolean(a && b), and a
// throw counts as false. After the first check it is re-run only on DOM mutations, so state
// outside the DOM is seen only when some mutation happens. The page itself never gives up; the
// bound is answer()'s read timeout.
void Control::page_shows(const std::string& expression, const std::string& window) {
  const std::string script = R"(
    const ready = () => { try { return Boolean()" + expression + R"(); } catch { return false; } };
    if (ready()) return true;
    return await new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        if (ready()) { observer.disconnect(); resolve(true); }
      });
      observer.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
    });)";
  EXPECT_EQ(evaluate(script, window), json::Value(true)) << "the page never showed " << expression;
}

void Control::window_shown(bool shown, const std::string& window) {
  Result<json::Value> done = call({{"op", "shown"}, {"window", window}, {"shown", shown}});
  EXPECT_TRUE(done) << "the window `" << window << "` never became " << (shown ? "shown" : "hidden") << ": "
                    << (done ? "" : done.error());
}

// Clears every timer id from 1 to 99999 in the window's page.
void Control::stop_page_timers(const std::string& window) {
  evaluate("for (let id = 1; id < 100000; id += 1) clearInterval(id);", window);
}

// --- ControlServer ---

ControlServer::ControlServer() {
  // A socket left by an earlier run is removed first, because bind fails on an existing path.
  path_ = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "e2e-control.sock";
  fs::remove(path_);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf cuts a path too long for sun_path instead of overrunning it.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd_, 8), 0);
}

ControlServer::~ControlServer() {
  ::close(fd_);
  fs::remove(path_);
}

// Waits up to STEP_BOUND for a program to connect. The returned Control has already read the
// greeting in its constructor.
std::unique_ptr<Control> ControlServer::accept() {
  pollfd ready{fd_, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(STEP_BOUND).count())) <= 0) {
    ADD_FAILURE() << "no program connected its control channel";
    return nullptr;
  }
  const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) {
    ADD_FAILURE() << "the control channel's connection failed";
    return nullptr;
  }
  return std::make_unique<Control>(connection);
}

// --- AgentLog ---

AgentLog::AgentLog(const json::Array& rules) : file_(storage_dir() / "requests.log") {
  // Made with mode 0755, so a test can see the program narrow it to the owner alone.
  fs::create_directories(storage_dir());
  fs::permissions(storage_dir(), fs::perms(0755), fs::perm_options::replace);
  // Written aside and renamed into place: the agent reads the file before every request, and a test may
  // give it new rules while it runs.
  const fs::path written = storage_dir() / "scenario.json.new";
  // The scenario names the agent's log and account files relative to the storage folder.
  write_file(written,
             json::to_text(json::Object{{"log", "requests.log"}, {"process", "agent.json"}, {"rules", rules}}).value());
  fs::rename(written, storage_dir() / "scenario.json");
}

// Only newline-terminated lines count, so a line the agent is still writing is left out. Example:
// "a\nb" gives ["a"].
std::vector<std::string> AgentLog::lines() const {
  const std::string content = read_file(file_);
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end; (end = content.find('\n', begin)) != std::string::npos; begin = end + 1) {
    lines.push_back(content.substr(begin, end - begin));
  }
  return lines;
}

std::vector<json::Value> AgentLog::requests() const {
  std::vector<json::Value> requests;
  // A line that does not parse becomes null, so the count matches the lines.
  for (const std::string& line : lines()) requests.push_back(json::parse(line).value_or(nullptr));
  return requests;
}

namespace {

// Calls `done` until it holds, again whenever something in the storage folder changes; false at the bound.
bool until_storage_shows(const std::function<bool()>& done) {
  // Non-blocking, so the drain loop below ends once the queued events are read. The events
  // themselves are ignored: any change only triggers another check.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  inotify_add_watch(watch, storage_dir().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
  const auto deadline = Clock::now() + STEP_BOUND;
  // Checked once before waiting, so a condition that already holds returns without any inotify
  // event.
  bool shown = done();
  while (!shown) {
    pollfd ready{watch, POLLIN, 0};
    if (poll(&ready, 1, milliseconds_until(deadline)) <= 0) break;
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
    shown = done();
  }
  ::close(watch);
  return shown;
}

}  // namespace

// The last list read is returned even when the bound passes, so callers can still inspect it.
std::vector<json::Value> AgentLog::wait_until(const std::function<bool(const std::vector<json::Value>&)>& done) const {
  std::vector<json::Value> seen;
  if (!until_storage_shows([&] {
        seen = requests();
        return done(seen);
      })) {
    ADD_FAILURE() << "the agent's record never showed what was waited for; it holds " << seen.size() << " requests";
  }
  return seen;
}

std::vector<json::Value> AgentLog::wait_for(const std::string& method, std::size_t count) const {
  return wait_until([&](const std::vector<json::Value>& requests) { return count_of(requests, method) >= count; });
}

json::Value AgentLog::agent_process() const {
  // The agent rewrites the file before every request: a read may meet it half written.
  std::optional<json::Value> process;
  if (!until_storage_shows([&] { return (process = json::parse(read_file(storage_dir() / "agent.json"))).has_value(); })) {
    ADD_FAILURE() << "the agent never gave an account of itself";
    return nullptr;
  }
  return std::move(*process);
}

// Requests without a string "method" are not counted.
std::size_t count_of(const std::vector<json::Value>& requests, std::string_view method) {
  std::size_t count = 0;
  for (const json::Value& request : requests) {
    const json::String* name = json::get(request, "method").if_string();
    if (name && std::string_view(*name) == method) ++count;
  }
  return count;
}

// Builds a rule whose reply is one newline-terminated line with the serialised result. "{{id}}" is
// kept literally in the text for the agent's rule.
json::Object reply_rule(std::string_view method, const json::Value& result) {
  return {{"method", method},
          {"action", "raw"},
          {"text", "{\"id\":{{id}},\"result\":" + json::to_text(result).value() + "}\n"}};
}

// Quoted and escaped as a JSON string, which the page's script reads as a string literal.
std::string js_text(std::string_view text) { return json::to_text(json::Value(text)).value(); }

// windowfocus --sync returns only once the window has focus. The keys go with modifiers cleared
// and 50 ms between them.
void type_into(const std::string& title, const std::vector<std::string>& keys) {
  const std::string window = std::to_string(shell::gtk::testing::wait_for_window(title));
  EXPECT_EQ(shell::gtk::testing::run_command({"xdotool", "windowfocus", "--sync", window}).status, 0);
  std::vector<std::string> command{"xdotool", "key", "--clearmodifiers", "--delay", "50"};
  command.insert(command.end(), keys.begin(), keys.end());
  EXPECT_EQ(shell::gtk::testing::run_command(command).status, 0);
}

void resize_window(Control& control, int width, int height) {
  const std::string window = std::to_string(shell::gtk::testing::wait_for_window("Calvion Tessway"));
  EXPECT_EQ(shell::gtk::testing::run_command(
                {"xdotool", "windowsize", "--sync", window, std::to_string(width), std::to_string(height)})
                .status,
            0);
  // The page's viewport is checked separately from the X window size. It is checked before
  // listening, because the resize event may already have fired.
  const std::string sized = "innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height);
  EXPECT_EQ(control.evaluate("const sized = () => " + sized + R"(;
    if (!sized()) {
      await new Promise((resolve) => {
        const check = () => { if (sized()) { removeEventListener("resize", check); resolve(); } };
        addEventListener("resize", check);
      });
    }
    return true;)"),
            json::Value(true));
}

// --- XServer ---

XServer::XServer() {
  // Both ends are close-on-exec. The dup2 into descriptor 3 gives Xvfb a copy without that flag.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for the X server's display number";
    return;
  }
  // -displayfd picks a free display number and writes it once the server accepts clients.
  const fs::path log = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "xserver.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  pid_ = start_process({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                       std::move(env), actions);
  ::close(ready[1]);
  if (pid_ < 0) {
    ::close(ready[0]);
    return;
  }
  const auto deadline = Clock::now() + STEP_BOUND;
  std::string number;
  for (;;) {
    pollfd readable{ready[0], POLLIN, 0};
    char c = 0;
    // Reads one character at a time until a newline, end of file, error or the deadline. Example:
    // "99\n" gives display ":99".
    if (poll(&readable, 1, milliseconds_until(deadline)) <= 0 || ::read(ready[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  ::close(ready[0]);
  // With no number, display_ becomes ":" and the failure is recorded with the server's log.
  EXPECT_FALSE(number.empty()) << "Xvfb never accepted clients: " << read_file(log);
  display_ = ":" + number;
}

XServer::~XServer() { kill(); }

// Sends SIGKILL without waiting; the ended child is reaped by whichever waitpid(-1) runs next.
// pid_ is reset so a second call does nothing.
void XServer::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  pid_ = -1;
}

// --- SessionManager ---

namespace {

constexpr const char* kSessionManagerName = "org.gnome.SessionManager";
constexpr const char* kClientPath = "/org/gnome/SessionManager/Client1";
constexpr const char* kClientInterface = "org.gnome.SessionManager.ClientPrivate";

}  // namespace

// Shared between the D-Bus callbacks on the service thread and the test thread. The mutex guards
// application, responses, unregistered and client_registration, and `changed` wakes the test's
// waits.
struct SessionManager::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::string application;
  std::vector<bool> responses;
  bool unregistered = false;
  // Parsed once and used to register the client object. It is released in SessionManager's
  // destructor.
  GDBusNodeInfo* client_node = g_dbus_node_info_new_for_xml(
      R"(<node><interface name="org.gnome.SessionManager.ClientPrivate">
      <method name="EndSessionResponse"><arg type="b" direction="in"/><arg type="s" direction="in"/></method>
      <signal name="QueryEndSession"><arg type="u"/></signal>
      <signal name="EndSession"><arg type="u"/></signal>
      <signal name="CancelEndSession"/>
      <signal name="Stop"/>
      </interface></node>)",
      nullptr);
  guint client_registration = 0;
  // Optional so that it can be made and dropped on the service thread.
  std::optional<shell::gtk::testing::StandInService> manager;
  // Last: it stops first, once the service above has gone from it.
  shell::gtk::testing::ServiceThread thread;

  // The client's end of the bargain: its answer to the session's signals.
  static void on_client_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    // Each EndSessionResponse's boolean is appended in arrival order. Every method call gets an
    // empty reply.
    auto* state = static_cast<State*>(self);
    if (std::string_view(method) == "EndSessionResponse") {
      gboolean ok = FALSE;
      // The reason text is not read.
      g_variant_get(parameters, "(b&s)", &ok, nullptr);
      std::lock_guard lock(state->mutex);
      state->responses.push_back(ok != FALSE);
      state->changed.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static constexpr GDBusInterfaceVTable kClientVtable{on_client_call, nullptr, nullptr, {}};

  // Only the first RegisterClient exports the client object; later calls just replace the
  // application name. Every call gets the same fixed client path back.
  static void on_manager_call(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar* method,
                              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* state = static_cast<State*>(self);
    const std::string_view name(method);
    if (name == "RegisterClient") {
      const gchar* application = nullptr;
      g_variant_get(parameters, "(&s&s)", &application, nullptr);
      std::lock_guard lock(state->mutex);
      if (state->client_registration == 0) {
        state->client_registration = g_dbus_connection_register_object(
            bus, kClientPath, state->client_node->interfaces[0], &kClientVtable, state, nullptr, nullptr);
      }
      // Copied while the call's parameters are still alive, since "&s" only borrows their string.
      state->application = application;
      state->changed.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kClientPath));
      return;
    }
    // The flag is set, but the client object stays exported until the destructor removes it.
    if (name == "UnregisterClient") {
      std::lock_guard lock(state->mutex);
      state->unregistered = true;
      state->changed.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static constexpr GDBusInterfaceVTable kManagerVtable{on_manager_call, nullptr, nullptr, {}};
};

// The manager is made on the service thread, so its callbacks run there.
SessionManager::SessionManager() : state_(std::make_unique<State>()) {
  state_->thread.run([state = state_.get()] {
    state->manager.emplace(kSessionManagerName, "/org/gnome/SessionManager",
                           R"(<node><interface name="org.gnome.SessionManager">
                           <method name="RegisterClient">
                             <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/>
                           </method>
                           <method name="UnregisterClient"><arg type="o" direction="in"/></method>
                           </interface></node>)",
                           State::kManagerVtable, state);
  });
}

// The client object and the manager are dropped on the service thread before client_node is
// released.
SessionManager::~SessionManager() {
  state_->thread.run([state = state_.get()] {
    if (state->client_registration != 0) {
      g_dbus_connection_unregister_object(state->manager->bus(), state->client_registration);
    }
    state->manager.reset();
  });
  g_dbus_node_info_unref(state_->client_node);
}

// Waits for a non-empty application name. On timeout the empty name is returned with a failure
// recorded.
std::string SessionManager::registered_application() {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, STEP_BOUND, [this] { return !state_->application.empty(); })) {
    ADD_FAILURE() << "no client registered with the session manager";
  }
  return state_->application;
}

void SessionManager::send(const std::string& signal) {
  // QueryEndSession and EndSession carry flags 0; any other signal is sent with no parameters.
  GVariant* flags = signal == "QueryEndSession" || signal == "EndSession" ? g_variant_new("(u)", 0u) : nullptr;
  GError* failure = nullptr;
  g_dbus_connection_emit_signal(state_->manager->bus(), nullptr, kClientPath, kClientInterface, signal.c_str(), flags,
                                &failure);
  shell::gtk::GErrorPtr error(failure);
  EXPECT_FALSE(error) << signal << ": " << error->message;
}

// Returns every response so far, which may be more than `count`.
std::vector<bool> SessionManager::responses(std::size_t count) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, STEP_BOUND, [&] { return state_->responses.size() >= count; })) {
    ADD_FAILURE() << "the client answered the session " << state_->responses.size() << " times, not " << count;
  }
  return state_->responses;
}

// Reports a timeout as false and records no failure.
bool SessionManager::unregistered() {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, STEP_BOUND, [this] { return state_->unregistered; });
}

// --- ProgramTest ---

void ProgramTest::SetUp() {
  // Processes comes first so that SIGCHLD is blocked before any child starts. ControlServer
  // listens before any launch, so a program can connect at once.
  shell::gtk::testing::expect_desktop_session();
  processes_.emplace();
  control_.emplace();
  errors_ = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "programs.stderr";
}

// The program's stderr is printed only when the test failed. Any GLib CRITICAL or WARNING in it
// fails the test.
void ProgramTest::TearDown() {
  const std::string errors = read_file(errors_);
  if (HasFailure() && !errors.empty()) std::fprintf(stderr, "The program's standard error:\n%s\n", errors.c_str());
  EXPECT_EQ(errors.find("-CRITICAL **"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("-WARNING **"), std::string::npos) << errors;
}

pid_t ProgramTest::launch(const std::vector<std::string>& arguments, json::Object seams, const fs::path& bundle,
                          const std::vector<std::string>& environment, const std::vector<std::string>& launcher) {
  // Counts across all tests in the process, so each launch gets its own seams file.
  static int launches = 0;
  seams["control"] = control_->path().string();
  const fs::path seams_file = fs::path(std::getenv("XDG_RUNTIME_DIR")) / ("seams-" + std::to_string(++launches) + ".json");
  write_file(seams_file, json::to_text(seams).value());
  std::vector<std::string> extra_environment(environment);
  extra_environment.push_back("TESSWAY_E2E_SEAMS=" + seams_file.string());
  // With a launcher, argv is the launcher's own arguments, then the program's path, then
  // `arguments`. Example: {"env","-u","X"} gives env -u X <bundle>/program --background.
  if (launcher.empty()) return processes_->spawn(bundle / PROGRAM_IN_BUNDLE, arguments, extra_environment, errors_);
  std::vector<std::string> through(launcher.begin() + 1, launcher.end());
  through.push_back((bundle / PROGRAM_IN_BUNDLE).string());
  through.insert(through.end(), arguments.begin(), arguments.end());
  return processes_->spawn(launcher.front(), through, extra_environment, errors_);
}

// Waits until the main window's page has loaded before returning. The control is returned even if
// that wait failed.
std::unique_ptr<Control> ProgramTest::connect() {
  std::unique_ptr<Control> control = control_->accept();
  if (!control) return control;
  Result<json::Value> loaded = control->call({{"op", "loaded"}, {"window", "main"}});
  EXPECT_TRUE(loaded) << "the page never loaded: " << (loaded ? "" : loaded.error());
  return control;
}

void ProgramTest::expect_clean_exit(pid_t program, const AgentLog& log, std::size_t shutdowns) {
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  expect_quit_sequence_ended(program, log, shutdowns);
}

// A death by a signal or a nonzero exit fails the test.
void ProgramTest::expect_exit_code_zero(pid_t pid) {
  const std::optional<int> status = processes_->wait_for(pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

void ProgramTest::expect_quit_sequence_ended(pid_t program, const AgentLog& log, std::size_t shutdowns) {
  // Read before waiting for the program, because agent_process waits until the agent's account
  // parses.
  const json::Value agent = json::get(log.agent_process(), "pid");
  expect_exit_code_zero(program);
  EXPECT_EQ(count_of(log.requests(), "shutdown"), shutdowns);
  // The program reaped its agent itself: it never came to the test.
  ASSERT_TRUE(agent.is_int64());
  // Not found among the test's reaped pids means the program reaped its agent itself.
  EXPECT_FALSE(processes_->reaped().contains(static_cast<pid_t>(agent.as_int64())));
  EXPECT_TRUE(processes_->wait_for_all()) << "something the program started is still running";
}

}  // namespace tessway::e2e

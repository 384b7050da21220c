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

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "src/shell/gtk/testing/desktop.h"

extern char** environ;

namespace tessway::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_file(const fs::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace

fs::path test_bundle() { return TESSWAY_E2E_BUNDLE; }

fs::path storage_dir() { return fs::path(std::getenv("HOME")) / "Library/Application Support/com.calvion.tessway"; }

// --- Processes ---

Processes::Processes() {
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child, nullptr);
  // Whatever the program leaves behind comes to the test rather than to the system.
  EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

pid_t Processes::spawn(const fs::path& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& extra_environment, const fs::path& errors) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_texts(extra_environment);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (std::string& e : env_texts) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!errors.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  EXPECT_EQ(failed, 0) << "cannot start " << program;
  none_left_ = false;
  return failed == 0 ? pid : -1;
}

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
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  const int left = milliseconds_until(deadline);
  if (left == 0) return false;
  const timespec wait{left / 1000, (left % 1000) * 1000000L};
  return sigtimedwait(&child, nullptr, &wait) == SIGCHLD || errno == EINTR;
}

}  // namespace

std::optional<int> Processes::wait_for(pid_t pid) {
  const auto deadline = Clock::now() + STEP_BOUND;
  for (;;) {
    reap_ended();
    if (auto found = reaped_.find(pid); found != reaped_.end()) return found->second;
    if (!next_child_event(deadline)) {
      ADD_FAILURE() << "process " << pid << " did not end";
      return std::nullopt;
    }
  }
}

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
  std::optional<json::Value> greeting = read_message();
  if (!greeting) {
    ADD_FAILURE() << "the program sent no greeting";
    return;
  }
  hello_ = json::get(*greeting, "hello");
}

Control::~Control() { ::close(fd_); }

pid_t Control::pid() const {
  const json::Value& pid = json::get(hello_, "pid");
  return pid.is_int64() ? static_cast<pid_t>(pid.as_int64()) : -1;
}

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

std::int64_t Control::send(json::Object request) {
  const std::int64_t id = next_id_++;
  request["id"] = id;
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
  return id;
}

Result<json::Value> Control::answer(std::int64_t id) {
  while (!answers_.contains(id)) {
    std::optional<json::Value> message = read_message();
    if (!message) return MessageError{"no answer to request " + std::to_string(id)};
    const json::Value& answered = json::get(*message, "id");
    if (answered.is_int64()) answers_[answered.as_int64()] = std::move(*message);
  }
  json::Value message = std::move(answers_[id]);
  answers_.erase(id);
  if (const json::String* error = json::get(message, "error").if_string()) return MessageError{std::string(*error)};
  return json::Value(json::get(message, "value"));
}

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

json::Value Control::evaluate(const std::string& script, const std::string& window) {
  Result<json::Value> result = call({{"op", "evaluate"}, {"window", window}, {"script", script}});
  if (!result) {
    ADD_FAILURE() << "the page could not run `" << script << "`: " << result.error();
    return nullptr;
  }
  return std::move(result).value();
}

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

// --- ControlServer ---

ControlServer::ControlServer() {
  path_ = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "e2e-control.sock";
  fs::remove(path_);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd_, 8), 0);
}

ControlServer::~ControlServer() {
  ::close(fd_);
  fs::remove(path_);
}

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
  fs::create_directories(storage_dir());
  fs::permissions(storage_dir(), fs::perms(0755), fs::perm_options::replace);
  write_file(storage_dir() / "scenario.json",
             json::to_text(json::Object{{"log", "requests.log"}, {"process", "agent.json"}, {"rules", rules}}).value());
}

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
  for (const std::string& line : lines()) requests.push_back(json::parse(line).value_or(nullptr));
  return requests;
}

namespace {

// Calls `done` until it holds, again whenever something in the storage folder changes; false at the bound.
bool until_storage_shows(const std::function<bool()>& done) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  inotify_add_watch(watch, storage_dir().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
  const auto deadline = Clock::now() + STEP_BOUND;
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

std::size_t count_of(const std::vector<json::Value>& requests, std::string_view method) {
  std::size_t count = 0;
  for (const json::Value& request : requests) {
    const json::String* name = json::get(request, "method").if_string();
    if (name && std::string_view(*name) == method) ++count;
  }
  return count;
}

// --- ProgramTest ---

void ProgramTest::SetUp() {
  shell::gtk::testing::expect_desktop_session();
  processes_.emplace();
  control_.emplace();
  errors_ = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "programs.stderr";
}

void ProgramTest::TearDown() {
  const std::string errors = read_file(errors_);
  if (HasFailure() && !errors.empty()) std::fprintf(stderr, "The program's standard error:\n%s\n", errors.c_str());
  EXPECT_EQ(errors.find("-CRITICAL **"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("-WARNING **"), std::string::npos) << errors;
}

pid_t ProgramTest::launch(const std::vector<std::string>& arguments, json::Object seams, const fs::path& bundle) {
  static int launches = 0;
  seams["control"] = control_->path().string();
  const fs::path seams_file = fs::path(std::getenv("XDG_RUNTIME_DIR")) / ("seams-" + std::to_string(++launches) + ".json");
  write_file(seams_file, json::to_text(seams).value());
  return processes_->spawn(bundle / PROGRAM_IN_BUNDLE, arguments, {"TESSWAY_E2E_SEAMS=" + seams_file.string()},
                           errors_);
}

std::unique_ptr<Control> ProgramTest::connect() {
  std::unique_ptr<Control> control = control_->accept();
  if (!control) return control;
  Result<json::Value> loaded = control->call({{"op", "loaded"}, {"window", "main"}});
  EXPECT_TRUE(loaded) << "the page never loaded: " << (loaded ? "" : loaded.error());
  return control;
}

void ProgramTest::expect_clean_exit(pid_t program, const AgentLog& log) {
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  expect_quit_sequence_ended(program, log);
}

void ProgramTest::expect_quit_sequence_ended(pid_t program, const AgentLog& log) {
  const json::Value agent = json::get(log.agent_process(), "pid");
  const std::optional<int> status = processes_->wait_for(program);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  EXPECT_EQ(count_of(log.requests(), "shutdown"), 1u);
  // The program reaped its agent itself: it never came to the test.
  ASSERT_TRUE(agent.is_int64());
  EXPECT_FALSE(processes_->reaped().contains(static_cast<pid_t>(agent.as_int64())));
  EXPECT_TRUE(processes_->wait_for_all()) << "something the program started is still running";
}

}  // namespace tessway::e2e

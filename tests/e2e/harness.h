// What the end-to-end tests share: the program under test started as a user would start it (the test
// build of the bundle, inside the test's own desktop), its control channel, the stand-in agent's record of
// every request line, every process the program leaves behind, and a tray host on the session bus.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/base/json.h"
#include "src/base/result.h"
#include "src/shell/gtk/testing/tray_host.h"

namespace tessway::e2e {

// Long enough for the program under a sanitizer on a loaded machine; a step that takes longer has hung.
inline constexpr std::chrono::seconds STEP_BOUND{60};

// The test build of the bundle and its program.
std::filesystem::path test_bundle();
inline constexpr std::string_view PROGRAM_IN_BUNDLE = "Contents/MacOS/calvion-tessway";

// The program's storage folder under the test desktop's HOME.
std::filesystem::path storage_dir();

// Every process this test starts, and every process they leave behind, ends up a child of the test (it is
// their subreaper), so the test reaps them all and sees how each ended.
class Processes {
 public:
  Processes();
  // Starts `program` with `arguments` and the test's environment changed by `extra_environment`
  // ("NAME=value", in place of an inherited value of that name). Its standard error is appended to
  // `errors` when one is given.
  pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
              const std::vector<std::string>& extra_environment, const std::filesystem::path& errors = {});
  // The wait status of `pid` once it has ended; nullopt (and a failed test) when it has not within the bound.
  std::optional<int> wait_for(pid_t pid);
  // The first of `pids` found ended (it is reaped); nullopt (and a failed test) when none ends within the bound.
  std::optional<pid_t> wait_for_any(const std::set<pid_t>& pids);
  // True once no process started by the test is left, reaping each; false when some still run at the bound.
  bool wait_for_all();
  // How a reaped process ended, by pid.
  const std::map<pid_t, int>& reaped() const { return reaped_; }

 private:
  void reap_ended();
  std::map<pid_t, int> reaped_;
  bool none_left_ = false;
};

// The test's end of one program's control channel (tests/e2e/control_channel.h).
class Control {
 public:
  explicit Control(int fd);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The program's greeting: {"executable": path, "pid": n}.
  const json::Value& hello() const { return hello_; }
  pid_t pid() const;

  // Sends a request; its answer comes with answer().
  std::int64_t send(json::Object request);
  // The answer to request `id`: its value, or its error text.
  Result<json::Value> answer(std::int64_t id);
  Result<json::Value> call(json::Object request) { return answer(send(std::move(request))); }
  // True once the program has closed the channel (it ended).
  bool wait_closed();

  // The page of window `window`: the script's result, or a failed test.
  json::Value evaluate(const std::string& script, const std::string& window = "main");
  // Waits until the JavaScript expression holds in the page, looked at again on every change of the page.
  void page_shows(const std::string& expression, const std::string& window = "main");
  // Waits until the window is shown (or hidden).
  void window_shown(bool shown, const std::string& window = "main");
  // Stops the page's interval timers, its poll among them, so that only what the test does changes the page.
  void stop_page_timers(const std::string& window = "main");

 private:
  std::optional<json::Value> read_message();
  int fd_;
  std::string buffer_;
  json::Value hello_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, json::Value> answers_;
};

// Where programs connect their control channels.
class ControlServer {
 public:
  ControlServer();
  ~ControlServer();
  const std::filesystem::path& path() const { return path_; }
  // The next program's channel, once it connects; nullptr (and a failed test) when none does.
  std::unique_ptr<Control> accept();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The stand-in agent's record of every request line it read, as the scenario in the storage folder
// asks it to keep one.
class AgentLog {
 public:
  // Writes the scenario (the record, the agent's own process details, and `rules`) into the storage
  // folder, making the folder with mode 0755 when missing. A later AgentLog gives the running agent its
  // rules from its next request on, and keeps the record.
  explicit AgentLog(const json::Array& rules = {});
  // The requests read so far, each parsed; complete lines only.
  std::vector<json::Value> requests() const;
  // The raw request lines read so far.
  std::vector<std::string> lines() const;
  // The requests once `done` holds for them, looked at again whenever the record changes; a failed test
  // at the bound.
  std::vector<json::Value> wait_until(const std::function<bool(const std::vector<json::Value>&)>& done) const;
  // Once `count` requests of `method` have been read.
  std::vector<json::Value> wait_for(const std::string& method, std::size_t count = 1) const;
  // The agent's last account of itself: {"pid", "argv", "env"}.
  json::Value agent_process() const;

 private:
  std::filesystem::path file_;
};

std::size_t count_of(const std::vector<json::Value>& requests, std::string_view method);

// A rule for AgentLog: the agent's reply to `method` is `result`, whatever it would have answered.
json::Object reply_rule(std::string_view method, const json::Value& result);

// `text` as a JavaScript string literal, for a script or an expression sent to the page.
std::string js_text(std::string_view text);

// Keys typed (xdotool key names) into the window with this title once it is on screen and has the
// keyboard focus.
void type_into(const std::string& title, const std::vector<std::string>& keys);

// Gives the program's main window the size, once its page has it too.
void resize_window(Control& control, int width, int height);

// A tray host, as a desktop's panel runs it.
using shell::gtk::testing::TrayHost;

// An X server of the test's own (Xvfb), for a program whose display the test takes away.
class XServer {
 public:
  // Once it accepts clients.
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // The display's name, ":N".
  const std::string& display() const { return display_; }
  // Kills the server outright, as when the desktop session ends under its programs. The test's
  // Processes reaps it.
  void kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The desktop's session manager (org.gnome.SessionManager) on the session bus, served on a thread of its
// own: the program's application registers with it as a client, and the test ends the session through it.
class SessionManager {
 public:
  SessionManager();
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // The application id the client registered with, once one has; "" (and a failed test) at the bound.
  std::string registered_application();
  // Sends the registered client a signal of the session: "QueryEndSession" or "EndSession" (flags 0).
  void send(const std::string& signal);
  // The client's answers so far (each EndSessionResponse's "is_ok"), once there are `count` of them.
  std::vector<bool> responses(std::size_t count);
  // True once the client has unregistered; false at the bound.
  bool unregistered();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The program as a user starts it, with the seams of the test build.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Every launch's standard error holds no warning or critical message of the toolkit's libraries.
  void TearDown() override;

  // Starts the program in `bundle` with `arguments`; `seams` are added to the control socket's path, and
  // `environment` ("NAME=value") to the test's environment. With `launcher` (a command and its arguments),
  // the program is started through it, as a command that ends by executing the program.
  pid_t launch(const std::vector<std::string>& arguments = {}, json::Object seams = {},
               const std::filesystem::path& bundle = test_bundle(), const std::vector<std::string>& environment = {},
               const std::vector<std::string>& launcher = {});
  // The next program's control channel, with its page loaded.
  std::unique_ptr<Control> connect();
  // Waits for the program to end and checks that it ended through the quit sequence: with code 0, after
  // its agent got "shutdown" (the record then holds `shutdowns` of them) and was reaped by the program,
  // and with nothing left running.
  void expect_quit_sequence_ended(pid_t program, const AgentLog& log, std::size_t shutdowns = 1);
  // Ends the program with SIGTERM, as the system does, and checks the same.
  void expect_clean_exit(pid_t program, const AgentLog& log, std::size_t shutdowns = 1);
  // Waits for a process this test launched to end and checks that it exited with code 0.
  void expect_exit_code_zero(pid_t pid);

  std::optional<Processes> processes_;
  std::optional<ControlServer> control_;
  // Where every launch's standard error goes.
  std::filesystem::path errors_;
};

}  // namespace tessway::e2e

// The start-up task with a real agent (the bundle's tessway-node running the stand-in agent), a real
// keychain (gnome-keyring in the private session of keyring-session) and the in-memory window shell.
#include "src/main/startup.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "native/agent_pipe/testing/process_probe.h"
#include "src/base/deadline.h"
#include "src/main/agent_slot.h"
#include "src/main/show_window.h"
#include "src/shell/linux/libsecret_keychain.h"
#include "src/shell/linux/testing/keychain_fixture.h"
#include "src/shell/testing/fake_app.h"

namespace tessway {
namespace {

namespace fs = std::filesystem;
namespace msg = startup_messages;
using namespace std::chrono_literals;
using shell::testing::FakeApp;
using shell::testing::FakeWindow;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Set at build time. The executable path handed to the start-up lies inside it, and the agent
// runtime is looked for beside that executable.
const fs::path BUNDLE = TESSWAY_BUNDLE;
const fs::path EXECUTABLE = BUNDLE / "Contents/MacOS/calvion-tessway";
// Runs ignore_broken_pipe_signal once, during static initialisation, before any test starts an
// agent. The bool exists only to give the call somewhere to run.
const bool broken_pipe_ignored = (ignore_broken_pipe_signal(), true);

std::string read_file(const fs::path& path) {
  // A missing file fails to open and reads as empty text. agent_view relies on that text not
  // parsing to tell that an agent never recorded itself.
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), {});
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// A value that cannot be written becomes "(not JSON)", so the problem shows as a failed
// comparison.
std::string json_text(const json::Value& value) { return json::to_text(value).value_or("(not JSON)"); }

// What the stand-in agent recorded of how it was started.
struct AgentView {
  int pid = 0;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
};

// Gives nullopt when the record is absent or unreadable. The failure cases read that as "the agent
// never started".
std::optional<AgentView> agent_view(const fs::path& record) {
  auto parsed = json::parse(read_file(record));
  if (!parsed) return std::nullopt;
  AgentView view;
  view.pid = static_cast<int>(json::get(*parsed, "pid").to_number<std::int64_t>());
  for (const auto& a : json::get(*parsed, "argv").as_array()) view.argv.emplace_back(a.as_string());
  for (const auto& e : json::get(*parsed, "env").as_object()) view.env[std::string(e.key())] = e.value().as_string();
  return view;
}

// Every process that was started with this exact "NAME=value" in its environment. A test's own HOME marks
// the agents it started, whether or not they got as far as recording themselves.
std::vector<int> processes_started_with(const std::string& entry) {
  std::vector<int> found;
  for (const auto& process : fs::directory_iterator("/proc")) {
    const std::string name = process.path().filename();
    // Only all-digit entries in /proc are processes; other entries are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has exited, or whose environment cannot be read, gives an empty stream and is
    // passed over.
    std::ifstream environ(process.path() / "environ");
    // Entries are NUL-separated. Comparing whole entries keeps HOME=/a from matching HOME=/ab.
    for (std::string variable; std::getline(environ, variable, '\0');) {
      if (variable == entry) {
        found.push_back(std::stoi(name));
        break;
      }
    }
  }
  return found;
}

// The update checks the task runs, with when each began and ended.
struct CheckLog {
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> began, ended;
  std::vector<Host> hosts;
  // enough is fulfilled when exactly this many checks have ended. It must be set before the task
  // is spawned.
  std::size_t wanted = 0;
  std::promise<void> enough;
  // How long each check waits on a timer before it ends; zero ends it at once.
  std::chrono::milliseconds duration = 0ms;

  UpdateCheck callable() {
    // Captures the log by pointer, so the log must outlive every check the task starts.
    return [this](shell::App&, Host host) -> Task<void> { return check(this, std::move(host)); };
  }
  static Task<void> check(CheckLog* log, Host host) {
    {
      // Checks run on runtime threads while the test thread reads the vectors, so every access
      // takes the lock.
      std::lock_guard guard(log->lock);
      log->began.push_back(std::chrono::steady_clock::now());
      log->hosts.push_back(std::move(host));
    }
    if (log->duration > 0ms) {
      asio::steady_timer timer(co_await asio::this_coro::executor, log->duration);
      co_await timer.async_wait(asio::use_awaitable);
    }
    std::lock_guard guard(log->lock);
    log->ended.push_back(std::chrono::steady_clock::now());
    // Equality rather than >= means the promise is set only once. A second set_value on a
    // std::promise throws.
    if (log->ended.size() == log->wanted) log->enough.set_value();
  }
  std::size_t count() {
    std::lock_guard guard(lock);
    return began.size();
  }
};

// Puts back the variables a test changes.
class SavedVariables {
 public:
  // Records every allow-listed variable and PATH, with nullopt for unset ones. The destructor can
  // then put each back or unset it.
  SavedVariables() {
    for (std::string_view name : agent_env_allowlist) save(name);
    save("PATH");
  }
  ~SavedVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void save(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    saved_.emplace_back(std::string(name), value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class StartupTest : public ::testing::Test {
 protected:
  // Declared first, so it is destroyed last and restores the environment after the rest of the
  // fixture is gone.
  SavedVariables saved_variables;
  fs::path home;
  std::unique_ptr<FakeApp> app;
  // Shared state. Copies of it given to the task and the checks point at the same agent slot and
  // errors.
  Host host = make_host();
  std::shared_ptr<FakeWindow> window;
  CheckLog checks;
  StartupEnvironment environment;

  fs::path storage() const { return home / "Library/Application Support/com.calvion.tessway"; }

  void SetUp() override {
    // Unique per process and test name. It is also the HOME value that processes_started_with
    // looks for.
    home = fs::temp_directory_path() / ("startup-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Cleared first, in case an earlier run left the folder behind.
    fs::remove_all(home);
    fs::create_directories(storage());
    ::setenv("HOME", home.c_str(), 1);
    app = std::make_unique<FakeApp>(4);
    window = app->add_window("main", "tessway://localhost/");
    // Made canonical so it matches the resources path the argument test builds with fs::canonical.
    app->set_resource_dir(fs::canonical(BUNDLE / "Contents/Resources"));
    environment.keychain = shell::make_libsecret_keychain();
    environment.run_update_check = checks.callable();
    environment.timing.first_update_delay = 1h;  // no check unless a test asks for one
    // Generous for a real agent; the silent-agent case lowers it.
    environment.timing.request_timeout = 30s;
    environment.executable_path = []() -> Result<fs::path> { return EXECUTABLE; };
  }

  void TearDown() override {
    // Nothing to stop when there is no app.
    if (!app) return;
    app->runtime().run([&]() -> Task<void> {
      auto slot = co_await host.agent->lock();
      // Kills and reaps any agent in the slot before the runtime goes, so no agent outlives the
      // test or shows up in a later process scan.
      if (*slot) co_await (*slot)->child.kill_and_reap();
      slot->reset();
    });
    app.reset();
    fs::remove_all(home);
  }

  // Steers the agent through scenario.json in the storage directory; it always records how it was
  // started and every request line.
  void scenario(std::string_view rules = "[]", std::string_view log = "requests.log") {
    // "process" names the start record and "log" the request log, a file or a FIFO. The rules text
    // is inserted as raw JSON.
    std::ofstream(storage() / "scenario.json")
        << R"({"process":"process.json","log":")" << log << R"(","rules":)" << rules << "}";
  }

  // Runs the task to its end: for a start that fails.
  void run_failing_start() { app->runtime().run(start_host_task(*app, host, environment)); }

  // Spawns the task and waits for its first `n` update checks.
  void start_and_wait_for_checks(std::size_t n) {
    // Set before spawning: a check may end before this thread does anything else.
    checks.wanted = n;
    auto enough = checks.enough.get_future();
    // Spawned rather than run, because the task keeps scheduling checks for the life of the
    // runtime.
    app->runtime().spawn(start_host_task(*app, host, environment));
    ASSERT_EQ(enough.wait_for(60s), std::future_status::ready) << "the update checks did not come";
  }

  std::optional<std::string> startup_error() {
    // Read under the lock the start-up task writes through.
    return app->runtime().run([&]() -> Task<std::optional<std::string>> { co_return *co_await host.startup_error->lock(); });
  }
  bool agent_in_slot() {
    return app->runtime().run([&]() -> Task<bool> { co_return (co_await host.agent->lock())->has_value(); });
  }
};

TEST_F(StartupTest, TheAgentIsStartedWithExactlyItsArgumentsAndAllowListedVariables) {
  // Left unset, these must be absent from the agent's environment rather than passed on empty.
  for (const char* name : {"USERPROFILE", "LOCALAPPDATA", "TEMP", "TMP", "SYSTEMROOT", "WINDIR"}) ::unsetenv(name);
  ::setenv("TMPDIR", "/tmp/agent-tmp", 1);
  ::setenv("APPDATA", "", 1);  // set but empty: passed on as it is
  ::setenv("PATH", "/usr/bin:/bin", 1);
  scenario();
  // Checks start only after a successful start, so the first check's arrival shows the agent is
  // up.
  environment.timing.first_update_delay = 0ms;
  start_and_wait_for_checks(1);

  const auto view = agent_view(storage() / "process.json");
  ASSERT_TRUE(view);
  const fs::path resources = fs::canonical(BUNDLE / "Contents/Resources");
  EXPECT_THAT(view->argv, ElementsAre((EXECUTABLE.parent_path() / "tessway-node").string(), "--use-system-ca",
                                      "--no-warnings", (resources / "sidecar/agent.cjs").string()));
  // PATH was set but is not allow-listed, so it is dropped. The unset variables do not appear; the
  // empty APPDATA does.
  EXPECT_EQ(view->env, (std::map<std::string, std::string>{
                           {"APPDATA", ""}, {"HOME", home.string()}, {"TMPDIR", "/tmp/agent-tmp"}}));
  EXPECT_TRUE(agent_in_slot());
  EXPECT_EQ(startup_error(), std::nullopt);
  EXPECT_THAT(window->requests(), IsEmpty()) << "a successful start shows no window";
}

TEST_F(StartupTest, InitializeCarriesTheSavedCredentialAsBase64WithSortedMembers) {
  scenario();
  environment.timing.first_update_delay = 0ms;
  start_and_wait_for_checks(1);

  const auto saved = shell::testing::stored_items("com.calvion.tessway", CREDENTIAL_ACCOUNT);
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_TRUE(saved[0].has_value());
  // EVP_EncodeBlock writes 4 characters for every 3 bytes. For example, 32 bytes make 11 groups,
  // 44 characters ending in one '='.
  std::string key(44, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(key.data()), saved[0]->data(), static_cast<int>(saved[0]->size()));
  ASSERT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');

  const auto lines = lines_of(storage() / "requests.log");
  ASSERT_FALSE(lines.empty());
  // The members appear in sorted order. The directory is written with json_text so its escaping
  // matches the task's.
  EXPECT_EQ(lines[0], R"({"id":1,"method":"initialize","value":{"directory":)" +
                          json_text(json::Value(json::String(storage().string()))) + R"(,"key":")" + key +
                          R"(","mode":"personal","version":"0.2.0"}})");
  // The storage folder's permissions are replaced, not added to, leaving owner-only access.
  EXPECT_EQ(fs::status(storage()).permissions(), fs::perms::owner_all);
}

TEST_F(StartupTest, LaterRequestsReachTheStartedAgent) {
  scenario();
  environment.timing.first_update_delay = 0ms;
  start_and_wait_for_checks(1);
  // Goes through the same host, so its id follows initialize's 1.
  auto status = app->runtime().run(agent_request(host, "status", nullptr));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(json::get(status.value(), "paused").is_bool());
  EXPECT_EQ(lines_of(storage() / "requests.log").back(), R"({"id":2,"method":"status","value":null})");
  // The checks get the same shared state.
  std::lock_guard guard(checks.lock);
  // The check got a copy of the host whose agent pointer is the test's own.
  EXPECT_EQ(checks.hosts.at(0).agent, host.agent);
}

TEST_F(StartupTest, AFailedStartKeepsItsMessageShowsTheWindowAndLeavesNoAgent) {
  const fs::path elsewhere = home / "elsewhere";
  fs::create_directories(elsewhere);
  // Whether the agent gets as far as reading "initialize": a silent one may be killed at the deadline
  // before it has even started on a busy machine.
  enum class Agent { reads_initialize, may_read_initialize, never_starts };
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string message;
    Agent agent;
  } cases[] = {
      {"the agent answers with an error",
       [&] { scenario(R"([{"method":"initialize","action":"error","message":"The agent says no"}])"); },
       "The agent says no", Agent::reads_initialize},
      {"the agent never answers",
       [&] {
         scenario(R"([{"method":"initialize","action":"silent"}])");
         // Short enough for the timeout to come quickly; the agent is then killed.
         environment.timing.request_timeout = 300ms;
       },
       std::string(pipe_messages::TIMED_OUT), Agent::may_read_initialize},
      {"the agent closes its output mid-line",
       [&] { scenario(R"([{"method":"initialize","action":"closeMidLine"}])"); },
       std::string(pipe_messages::PIPE_CLOSED), Agent::reads_initialize},
      {"no tessway-node beside the executable",
       [&] { environment.executable_path = [&]() -> Result<fs::path> { return elsewhere / "calvion-tessway"; }; },
       std::string(msg::CANNOT_START_AGENT), Agent::never_starts},
      {"the executable cannot be found",
       [&] { environment.executable_path = []() -> Result<fs::path> { return MessageError{"gone"}; }; },
       std::string(msg::CANNOT_LOCATE_TESSWAY), Agent::never_starts},
      {"the executable has no folder",
       [&] { environment.executable_path = []() -> Result<fs::path> { return fs::path("calvion-tessway"); }; },
       std::string(msg::CANNOT_LOCATE_TESSWAY), Agent::never_starts},
      {"no resource folder", [&] { app->set_resource_dir(std::nullopt); }, std::string(msg::CANNOT_LOCATE_AGENT),
       Agent::never_starts},
      {"a file where the storage should be",
       [&] {
         // A plain file named Library blocks creating the storage folder beneath it.
         fs::remove_all(home / "Library");
         std::ofstream(home / "Library") << "in the way";
       },
       "Cannot create Tessway storage", Agent::never_starts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fixture: a new home, app, window and host. The check log carries
    // over, so the expected count of zero covers all cases so far.
    TearDown();
    SetUp();
    // A default scenario comes first; a case's arrange may replace it.
    scenario();
    c.arrange();
    run_failing_start();

    EXPECT_EQ(startup_error(), c.message);
    EXPECT_THAT(window->requests(), ElementsAre("show", "unminimize", "set_focus"));
    EXPECT_FALSE(agent_in_slot());
    EXPECT_EQ(checks.count(), 0u) << "no update check after a failed start";
    const auto view = agent_view(storage() / "process.json");
    // A silent agent may be killed before it records itself, so its record is not checked either
    // way.
    if (c.agent != Agent::may_read_initialize) {
      EXPECT_EQ(view.has_value(), c.agent == Agent::reads_initialize);
    }
    if (view) {
      EXPECT_TRUE(testing::process_gone(view->pid)) << "the agent was left running";
    }
    // Scanning for the test's HOME also catches agents that died or were killed before writing a
    // record.
    EXPECT_THAT(processes_started_with("HOME=" + home.string()), IsEmpty()) << "an agent was left running";
  }
}

TEST_F(StartupTest, AStoragePathThatIsNotUtf8IsReportedBeforeTheKeychainIsTouched) {
  // The storage folder under this home has a path that is not valid UTF-8.
  const fs::path odd_home = home / "not\xff" "utf8";
  fs::create_directories(odd_home);
  ::setenv("HOME", odd_home.c_str(), 1);
  const std::string service(app->context().identity.identifier);
  // The keychain contents before the start. An unchanged list afterwards shows that no credential
  // was made.
  const auto before = shell::testing::stored_items(service, CREDENTIAL_ACCOUNT);
  run_failing_start();
  EXPECT_EQ(startup_error(), std::string(msg::STORAGE_PATH_NOT_UTF8));
  EXPECT_THAT(window->requests(), ElementsAre("show", "unminimize", "set_focus"));
  EXPECT_EQ(shell::testing::stored_items(service, CREDENTIAL_ACCOUNT), before) << "no credential was made";
}

// While "initialize" waits for its answer the slot is empty and not held: a request is refused at once.
TEST_F(StartupTest, ARequestDuringStartUpGetsTheStartingMessageAtOnce) {
  // A FIFO lets the test see exactly when the agent has logged the "initialize" line.
  ASSERT_EQ(::mkfifo((storage() / "requests.fifo").c_str(), 0600), 0);
  scenario(R"([{"method":"initialize","action":"silent"}])", "requests.fifo");
  // Non-blocking, so opening the read end does not wait for a writer.
  const int fifo = ::open((storage() / "requests.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  app->runtime().spawn(start_host_task(*app, host, environment));

  // The agent logs the "initialize" line before it stays silent.
  pollfd ready{fifo, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "the agent never received initialize";
  char line[64] = {};
  // 63 bytes is enough for the prefix checked below.
  ASSERT_GT(::read(fifo, line, sizeof line - 1), 0);
  ::close(fifo);
  EXPECT_THAT(std::string(line), ::testing::StartsWith(R"({"id":1,"method":"initialize")"));

  auto answer = app->runtime().run([&]() -> Task<std::optional<Result<json::Value>>> {
    // nullopt from the deadline would mean the request waited for the start-up instead of being
    // refused.
    co_return co_await with_deadline(agent_request(host, "status", nullptr), std::chrono::steady_clock::now() + 10s);
  });
  ASSERT_TRUE(answer.has_value()) << "the request waited for the start-up";
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error(), AGENT_STARTING_MESSAGE);
}

// The first check waits its delay after the start; each later one waits the interval after the end of
// the one before, so a check's own length shifts the next.
TEST_F(StartupTest, UpdateChecksFollowTheScheduleFromTheEndOfEachCheck) {
  scenario();
  environment.timing.first_update_delay = 300ms;
  environment.timing.update_interval = 100ms;
  checks.duration = 10ms;
  // Taken before spawning, so the first check must begin at least the 300ms delay after it.
  const auto spawned = std::chrono::steady_clock::now();
  start_and_wait_for_checks(3);

  std::lock_guard guard(checks.lock);
  EXPECT_GE(checks.began[0] - spawned, 300ms);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_GE(checks.ended[i - 1] - checks.began[i - 1], 10ms);
    // The gap is measured from the previous check's end, so its 10ms length pushes the next one
    // later.
    EXPECT_GE(checks.began[i] - checks.ended[i - 1], 100ms) << "check " << i;
  }
}

TEST(ShowMainWindow, ShowsUnminimizesAndFocusesInThatOrderAndIgnoresAMissingWindow) {
  FakeApp app(1);
  // Called with no window at all; it must do nothing.
  show_main_window(app);  // no window yet: nothing happens
  auto main = app.add_window("main", "tessway://localhost/");
  // A second window checks that only the one named "main" is touched.
  auto other = app.add_window("other", "tessway://localhost/");
  show_main_window(app);
  EXPECT_THAT(main->requests(), ElementsAre("show", "unminimize", "set_focus"));
  EXPECT_THAT(other->requests(), IsEmpty());
  app.remove_window("main");
  // After removal, the old window records no further requests.
  show_main_window(app);
  EXPECT_THAT(main->requests(), ElementsAre("show", "unminimize", "set_focus"));
}

}  // namespace
}  // namespace tessway

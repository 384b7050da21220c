// The application as whole processes: the single-instance guard, exit requests from signals and from the
// desktop, reopening, restarting, and a failing setup. Each test starts shell_test_app and reads what it
// reports, line by line.
#include <fcntl.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "native/agent_pipe/testing/process_probe.h"
#include "src/shell/gtk/glib_ptr.h"
#include "src/shell/gtk/testing/desktop.h"

extern char** environ;

namespace tessway::shell::gtk {
namespace {

using ::testing::HasSubstr;

// How long one expected line may take: the app loads WebKit first, and CI machines are busy.
constexpr std::chrono::seconds kLineBound{60};

class TestApp {
 public:
  struct Options {
    std::filesystem::path directory = std::filesystem::current_path();
    std::map<std::string, std::string> environment = {};
  };

  explicit TestApp(std::vector<std::string> arguments) : TestApp(std::move(arguments), Options{}) {}

  TestApp(std::vector<std::string> arguments, Options options) {
    std::vector<std::string> argv{TESSWAY_SHELL_TEST_APP};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!options.environment.contains(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipes";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
      ADD_FAILURE() << "the test app did not start";
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~TestApp() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // The next line the app (or a process it started with the same output) writes; nullopt at the end of
  // its output or when none comes within the bound.
  std::optional<std::string> next_line() {
    const auto deadline = std::chrono::steady_clock::now() + kLineBound;
    for (;;) {
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void expect_line(const std::string& expected) {
    EXPECT_EQ(next_line(), expected);
  }

  void signal(int number) { kill(pid_, number); }

  // The exit status, once the app has closed its output and ended.
  int exit_status() {
    while (next_line()) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The exit status once the app has ended within `bound`; nullopt when it still runs then.
  std::optional<int> exit_status_within(std::chrono::seconds bound) {
    if (!tessway::testing::ends_within(pid_, bound)) return std::nullopt;
    return exit_status();
  }

  std::string error_output() {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(err_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_ = -1;
  int err_ = -1;
  std::string buffer_;
};

constexpr const char* kBusName = "com.calvion.tessway";
constexpr const char* kObjectPath = "/com/calvion/tessway";

// A call the desktop makes on the running application, as any other client of the session bus would.
void call_application(const char* interface, const char* method, GVariant* parameters) {
  GError* failure = nullptr;
  GObjectPtr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure)};
  ASSERT_TRUE(bus) << failure->message;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), kBusName, kObjectPath, interface, method, parameters,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &failure);
  ASSERT_NE(reply, nullptr) << failure->message;
  g_variant_unref(reply);
}

void activate() {
  call_application("org.freedesktop.Application", "Activate", g_variant_new_parsed("(@a{sv} {},)"));
}

// An activation sent without waiting for its answer, to an application that may end while it handles it.
void activate_without_waiting() {
  GError* failure = nullptr;
  GObjectPtr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure)};
  ASSERT_TRUE(bus) << failure->message;
  // Without a callback the call goes out marked as expecting no reply.
  g_dbus_connection_call(bus.get(), kBusName, kObjectPath, "org.freedesktop.Application", "Activate",
                         g_variant_new_parsed("(@a{sv} {},)"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                         nullptr);
  ASSERT_TRUE(g_dbus_connection_flush_sync(bus.get(), nullptr, &failure)) << failure->message;
}

void quit_from_the_desktop() {
  call_application("org.gtk.Actions", "Activate", g_variant_new_parsed("('quit', @av [], @a{sv} {})"));
}

class ShellInstance : public ::testing::Test {
 protected:
  void SetUp() override { testing::expect_desktop_session(); }
};

TEST_F(ShellInstance, ASecondLaunchHandsItsArgumentsToTheRunningInstanceAndExitsZero) {
  TestApp first({"instance"});
  first.expect_line("ready");

  const std::filesystem::path elsewhere = std::filesystem::path(std::getenv("HOME")) / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  TestApp second({"instance", "--background", "two words"}, {.directory = elsewhere});
  EXPECT_EQ(second.next_line(), std::nullopt) << "the second launch must not start an application";
  EXPECT_EQ(second.exit_status(), 0);

  first.expect_line("second-instance worker=1 cwd=" + elsewhere.string() + " args=[\"" TESSWAY_SHELL_TEST_APP
                    "\",\"instance\",\"--background\",\"two words\"]");
  first.signal(SIGTERM);
  first.expect_line("exit-requested code=none prevented=0");
  first.expect_line("exit 0");
  EXPECT_EQ(first.exit_status(), 0);
}

TEST_F(ShellInstance, EveryExitRequestReachesTheRunEventCallback) {
  const std::pair<const char*, std::function<void(TestApp&)>> ways[] = {
      {"SIGTERM", [](TestApp& app) { app.signal(SIGTERM); }},
      {"SIGINT", [](TestApp& app) { app.signal(SIGINT); }},
      {"SIGHUP", [](TestApp& app) { app.signal(SIGHUP); }},
      {"the desktop's Quit", [](TestApp&) { quit_from_the_desktop(); }},
  };
  for (const auto& [name, request] : ways) {
    SCOPED_TRACE(name);
    TestApp app({"instance"});
    app.expect_line("ready");
    request(app);
    app.expect_line("exit-requested code=none prevented=0");
    app.expect_line("exit 0");
    EXPECT_EQ(app.exit_status(), 0);
  }
}

TEST_F(ShellInstance, AnExitHeldBackLeavesTheLoopRunning) {
  TestApp app({"instance", "--hold", "2"});
  app.expect_line("ready");
  app.signal(SIGTERM);
  app.expect_line("exit-requested code=none prevented=1");
  // Still running: it answers an activation (a reopen), a second launch, and another exit request.
  activate();
  app.expect_line("reopen");
  TestApp second({"instance"});
  EXPECT_EQ(second.exit_status(), 0);
  const std::optional<std::string> handed_over = app.next_line();
  ASSERT_TRUE(handed_over);
  EXPECT_THAT(*handed_over, HasSubstr("second-instance worker=1"));
  quit_from_the_desktop();
  app.expect_line("exit-requested code=none prevented=1");
  app.signal(SIGINT);
  app.expect_line("exit-requested code=none prevented=0");
  app.expect_line("exit 0");
  EXPECT_EQ(app.exit_status(), 0);
}

// A launch whose call reaches the instance in the last moment of its loop is never answered: the loop ends
// first, and the instance leaves the bus. The launch then runs as the instance itself.
TEST_F(ShellInstance, ALaunchThatCallsInTheLastMomentOfTheLoopRunsOnceTheInstanceHasGone) {
  TestApp first({"instance", "--linger"});
  first.expect_line("ready");
  first.signal(SIGTERM);
  first.expect_line("exit-requested code=none prevented=0");
  first.expect_line("lingering");

  TestApp second({"instance"});
  first.expect_line("called by a launch");
  first.expect_line("exit 0");
  EXPECT_EQ(first.exit_status(), 0);
  second.expect_line("ready");
  second.signal(SIGTERM);
  second.expect_line("exit-requested code=none prevented=0");
  second.expect_line("exit 0");
  EXPECT_EQ(second.exit_status(), 0) << second.error_output();
}

// A launch whose hand-over is never answered, as when the instance's loop ends before it, hands over again
// to the instance that runs once that one has gone.
TEST_F(ShellInstance, AHandOverThatIsNeverAnsweredIsMadeAgainToTheNextInstance) {
  TestApp first({"instance", "--drop-hand-over"});
  first.expect_line("ready");
  TestApp launch({"instance", "--background"});
  first.expect_line("exit-requested code=0 prevented=0");
  first.expect_line("exit 0");
  first.expect_line("staying");

  // The name is free while the first stays: another launch runs as the instance.
  TestApp next({"instance"});
  next.expect_line("ready");
  first.signal(SIGUSR1);
  EXPECT_EQ(first.exit_status(), 0);
  EXPECT_EQ(launch.next_line(), std::nullopt) << "the launch must not start an application";
  EXPECT_EQ(launch.exit_status(), 0) << launch.error_output();
  const std::optional<std::string> handed_over = next.next_line();
  ASSERT_TRUE(handed_over);
  EXPECT_THAT(*handed_over, HasSubstr("second-instance worker=1"));
  EXPECT_THAT(*handed_over, HasSubstr(R"("instance","--background"])"));
  next.signal(SIGTERM);
  next.expect_line("exit-requested code=none prevented=0");
  next.expect_line("exit 0");
  EXPECT_EQ(next.exit_status(), 0);
}

TEST_F(ShellInstance, ARestartCannotBeHeldBackAndStartsTheProgramAgain) {
  const std::filesystem::path marker = std::filesystem::path(std::getenv("HOME")) / "restarted";
  std::filesystem::remove(marker);
  TestApp app({"restart", marker.string()});
  app.expect_line("generation 1 ready");
  app.expect_line("exit-requested code=2147483647 prevented=1");
  app.expect_line("exit 2147483647");
  // The new process owns the guard's name: it starts an application of its own, not a hand-over.
  app.expect_line("generation 2 ready");
  app.expect_line("exit-requested code=0 prevented=0");
  app.expect_line("exit 0");
  EXPECT_EQ(app.exit_status(), 2147483647 & 0xff);
}

TEST_F(ShellInstance, WithoutASessionBusEveryLaunchRunsAsTheOnlyInstance) {
  const TestApp::Options no_bus{.environment = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}};
  TestApp first({"instance"}, no_bus);
  first.expect_line("ready");
  TestApp second({"instance"}, no_bus);
  second.expect_line("ready");
  for (TestApp* app : {&first, &second}) {
    app->signal(SIGTERM);
    app->expect_line("exit-requested code=none prevented=0");
    app->expect_line("exit 0");
    EXPECT_EQ(app->exit_status(), 0);
  }
}

// Xlib may hold the display while a thread other than the main one meets its loss, so that the main thread
// never gets to end the process: that thread ends it itself, with the toolkit's code, after its clean-up.
TEST_F(ShellInstance, AThreadOtherThanTheMainOneThatLosesTheDisplayEndsTheProcessAndLeavesNothing) {
  const std::filesystem::path runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  const auto tray_icon_folders = [&] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(runtime_dir)) {
      count += entry.path().filename().string().starts_with(std::string(kBusName) + "-");
    }
    return count;
  };
  TestApp app({"x-lost-elsewhere"});
  app.expect_line("ready");
  EXPECT_EQ(tray_icon_folders(), 1);
  activate_without_waiting();
  app.expect_line("reopen");
  app.expect_line("x connection dropped");
  EXPECT_EQ(app.exit_status_within(kLineBound), 1) << "the process did not end";
  EXPECT_EQ(tray_icon_folders(), 0) << "the tray icon's folder outlived the process";
}

TEST_F(ShellInstance, AFailingSetupEndsTheProgramWithItsMessage) {
  TestApp app({"setup-fails"});
  app.expect_line("exit 101");
  EXPECT_EQ(app.exit_status(), 101);
  EXPECT_THAT(app.error_output(), HasSubstr("no tray today"));
}

}  // namespace
}  // namespace tessway::shell::gtk

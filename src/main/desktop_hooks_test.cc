// The desktop hooks against the in-memory shell, with the stand-in agent behind the slot where the agent
// matters.
#include "src/main/desktop_hooks.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/oneshot.h"
#include "src/main/agent_slot.h"
#include "src/shell/testing/fake_app.h"

namespace tessway {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell::testing::FakeApp;
using shell::testing::FakeWindow;

// The comma operator runs the call during static initialization, before any test runs; the
// constant itself just holds true.
const bool broken_pipe_ignored = (ignore_broken_pipe_signal(), true);

// The requests a shown main window records, in order, as the tests expect them.
const std::vector<std::string> SHOWN = {"show", "unminimize", "set_focus"};

// Records prevent_exit in `prevented`. Without an exit code, on_run_event treats the event as not
// a restart and holds it back.
class FakeRunEvent final : public shell::RunEvent {
 public:
  FakeRunEvent(Kind kind, std::optional<int> code = std::nullopt) : kind_(kind), code_(code) {}
  Kind kind() const override { return kind_; }
  std::optional<int> exit_code() const override { return code_; }
  void prevent_exit() override { prevented = true; }
  bool prevented = false;

 private:
  Kind kind_;
  std::optional<int> code_;
};

class FakeWindowEvent final : public shell::WindowEvent {
 public:
  explicit FakeWindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const override { return kind_; }
  void prevent_close() override { prevented = true; }
  bool prevented = false;

 private:
  Kind kind_;
};

// A missing file gives an empty vector, because the first getline already fails.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// Each test gets a fresh app, a host and a main window named "main". The window pointer stays
// held, so its requests can be checked even after the window is removed from the app.
class DesktopHooks : public ::testing::Test {
 protected:
  FakeApp app{4};
  Host host = make_host();
  std::shared_ptr<FakeWindow> main_window = app.add_window("main", "tessway://localhost/index.html");
  Timing timing{};
  fs::path directory;

  void SetUp() override {
    // This must run before any hook, because the hooks fetch the host through app.state<Host>().
    app.manage(host);
    // Adding the process id and the test name keeps runs and tests apart. The removal first clears
    // leftovers from an earlier run.
    directory = fs::temp_directory_path() /
                ("tessway-desktop-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory);
    fs::create_directories(directory);
  }
  void TearDown() override { fs::remove_all(directory); }

  // The stand-in agent, initialized and in the slot, logging every request line.
  void start_agent() {
    auto started = start_agent_process(
        app.runtime().executor(),
        {TESSWAY_NODE, {"--no-warnings", TESSWAY_STAND_IN_AGENT, "--log", log().string()}, {}});
    ASSERT_TRUE(started.ok());
    AgentConnection connection = std::move(started).value();
    json::Object value{{"directory", directory.string()}, {"key", std::string(43, 'A') + "="}, {"mode", "personal"}, {"version", "0.2.0"}};
    // "initialize" goes over the pipe before the connection enters the slot, so it is the log's
    // first line, which requests() drops.
    ASSERT_TRUE(app.runtime().run(pipe_request(connection, "initialize", std::move(value))).ok());
    // The connection is put into the slot under its lock, and from then on agent_request reaches
    // it.
    app.runtime().run([&]() -> Task<void> { (*co_await host.agent->lock()).emplace(std::move(connection)); });
  }
  fs::path log() const { return directory / "requests.log"; }
  // Request lines after "initialize".
  std::vector<std::string> requests() const {
    auto lines = read_lines(log());
    // An empty log stays empty instead of failing.
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }
  // The result is spliced into a JSON string inside the scenario, so callers escape its quotes.
  // For {\"paused\":true}, the agent answers {"id":N,"result":{"paused":true}}.
  void answer_status_with(std::string_view result) {
    std::ofstream(directory / "scenario.json")
        << R"({"rules":[{"method":"status","action":"raw","text":"{\"id\":{{id}},\"result\":)" << result
        << R"(}\n"}]})";
  }
};

TEST_F(DesktopHooks, SetupBuildsTheTrayShowsTheWindowAndStartsTheAgentOnce) {
  auto [started, was_started] = make_oneshot<bool>();
  // The sender sits in a shared_ptr so the lambda stays copyable, as std::function requires.
  std::shared_ptr<OneShotSender<bool>> start_signal = std::make_shared<OneShotSender<bool>>(std::move(started));
  int starts = 0;
  StartHostTask start = [&, start_signal](shell::App& started_app, Host started_host) -> Task<void> {
    ++starts;
    EXPECT_EQ(&started_app, &app);
    EXPECT_EQ(started_host.agent, host.agent);
    std::move(*start_signal).send(true);
    co_return;
  };

  ASSERT_TRUE(setup_app(app, host, start, timing).ok());
  // The start-up task is spawned, so the test waits for its signal before counting starts.
  EXPECT_EQ(app.runtime().run(std::move(was_started).receive()), true);
  EXPECT_EQ(starts, 1);

  ASSERT_TRUE(app.tray().has_value());
  const shell::TrayIcon& tray = *app.tray();
  EXPECT_EQ(tray.tooltip, "Calvion Tessway");
  ASSERT_EQ(tray.menu.size(), 3u);
  const std::pair<std::string, std::string> expected[] = {
      {"open", "Open Calvion Tessway"}, {"pause", "Pause or resume sharing"}, {"quit", "Quit Calvion Tessway"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tray.menu[i].id, expected[i].first);
    EXPECT_EQ(tray.menu[i].text, expected[i].second);
    EXPECT_TRUE(tray.menu[i].enabled);
    EXPECT_TRUE(tray.menu[i].accelerator.empty());
  }
  EXPECT_EQ(tray.icon.width, 32u);
  // The tray uses the context's default icon: both share the same pixel storage.
  EXPECT_EQ(tray.icon.rgba.data(), app.context().default_window_icon.rgba.data());
  // The test runs without "--background".
  EXPECT_EQ(main_window->requests(), SHOWN);
}

TEST(LaunchedInBackground, MatchesOnlyTheWholeArgument) {
  using Args = std::vector<std::string>;
  struct Row {
    Args arguments;
    bool background;
  };
  const Row rows[] = {
      {{"/app/calvion-tessway"}, false},
      {{"/app/calvion-tessway", "--background"}, true},
      {{"/app/calvion-tessway", "--verbose", "--background"}, true},
      {{"--background"}, true},  // the program path counts too
      {{"/app/calvion-tessway", "--Background"}, false},
      {{"/app/calvion-tessway", "--background=yes"}, false},
      {{"/app/calvion-tessway", "--background "}, false},
      {{}, false},
  };
  // The size streamed with a failure tells which row it was.
  for (const Row& row : rows) EXPECT_EQ(launched_in_background(row.arguments), row.background) << row.arguments.size();
}

// This reads the real /proc/self/cmdline, so the first argument is this test binary's path.
TEST(ProcessArguments, StartWithTheProgramPath) {
  const auto arguments = process_arguments();
  ASSERT_FALSE(arguments.empty());
  EXPECT_NE(arguments[0].find("desktop_hooks_test"), std::string::npos);
}

// Item ids are compared case-sensitively, so "Open" does nothing, and no quit is claimed.
TEST_F(DesktopHooks, TrayOpenShowsTheWindowAndUnknownItemsDoNothing) {
  on_tray_menu_event(app, "about", timing);
  on_tray_menu_event(app, "Open", timing);
  EXPECT_TRUE(main_window->requests().empty());
  on_tray_menu_event(app, "open", timing);
  EXPECT_EQ(main_window->requests(), SHOWN);
  EXPECT_FALSE(read(*host.quitting));
}

TEST_F(DesktopHooks, ShowingWithoutAMainWindowDoesNothing) {
  // With no main window, showing it, whether from the tray or on reopen, does nothing.
  app.remove_window("main");
  on_tray_menu_event(app, "open", timing);
  FakeRunEvent reopen(shell::RunEvent::Kind::reopen);
  on_run_event(app, reopen, timing);
  EXPECT_TRUE(main_window->requests().empty());
}

TEST_F(DesktopHooks, ClosingTheWindowHidesItInstead) {
  FakeWindowEvent close(shell::WindowEvent::Kind::close_requested);
  hide_window_on_close(*main_window, close);
  EXPECT_TRUE(close.prevented);
  EXPECT_EQ(main_window->requests(), std::vector<std::string>{"hide"});

  // An event of another kind is neither prevented nor turns into a hide.
  FakeWindowEvent other(shell::WindowEvent::Kind::other);
  hide_window_on_close(*main_window, other);
  EXPECT_FALSE(other.prevented);
  EXPECT_EQ(main_window->requests(), std::vector<std::string>{"hide"});
}

TEST_F(DesktopHooks, ASecondLaunchShowsTheWindowWhateverItsArguments) {
  // Since no quit is under way, the "--background" flag is ignored: the window shows and nothing
  // is queued.
  on_second_instance(app, {"/app/calvion-tessway", "--background"}, "/tmp");
  EXPECT_EQ(main_window->requests(), SHOWN);
  EXPECT_TRUE(app.launches_after_exit().empty());
}

// While the program quits, a launch starts it again afterwards; one that asks for the window takes the
// place of any earlier launch, one for the tray only does not.
TEST_F(DesktopHooks, ALaunchWhileQuittingStartsTheProgramAgainInsteadOfShowingTheWindow) {
  // The flag is claimed directly, so no shutdown task runs. "--background=no" is not an exact
  // match and counts as asking for the window.
  ASSERT_TRUE(claim(*host.quitting));
  const struct {
    std::vector<std::string> arguments;
    shell::LaunchPrecedence precedence;
  } launches[] = {
      {{"/app/calvion-tessway", "--background"}, shell::LaunchPrecedence::keep_earlier},
      {{"/app/calvion-tessway"}, shell::LaunchPrecedence::replace_earlier},
      {{"/app/calvion-tessway", "--background=no"}, shell::LaunchPrecedence::replace_earlier},
  };
  for (const auto& launch : launches) on_second_instance(app, launch.arguments, "/home/someone");
  // The app keeps every launch in order with its precedence; choosing among them is left to the
  // app.
  const std::vector<FakeApp::LaunchAfterExit> asked = app.launches_after_exit();
  ASSERT_EQ(asked.size(), std::size(launches));
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].arguments, launches[i].arguments);
    EXPECT_EQ(asked[i].working_directory, "/home/someone");
    EXPECT_EQ(asked[i].precedence, launches[i].precedence);
  }
  EXPECT_TRUE(main_window->requests().empty());
}

TEST_F(DesktopHooks, QuitFromTheTrayShutsTheAgentDownOnceAndExitsWithZero) {
  start_agent();
  on_tray_menu_event(app, "quit", timing);
  on_tray_menu_event(app, "quit", timing);
  // Two quits still give a single exit request. The wait covers the spawned shutdown task.
  EXPECT_EQ(app.wait_for_exit_requests(1), std::vector<int>{0});
  EXPECT_TRUE(read(*host.quitting));
  // The slot is empty once the exit has been asked for.
  EXPECT_EQ(app.runtime().run(agent_request(host, "status", nullptr)).error(), AGENT_STARTING_MESSAGE);
  // The only request after initialize is the shutdown, with id 2.
  EXPECT_EQ(requests(), std::vector<std::string>{R"({"id":2,"method":"shutdown","value":null})"});
  EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
}

TEST_F(DesktopHooks, AnExitRequestIsHeldBackAndTurnedIntoTheQuitSequence) {
  FakeRunEvent first(shell::RunEvent::Kind::exit_requested);
  // With no agent in the slot, the quit sequence still ends in an exit request with code 0.
  on_run_event(app, first, timing);
  EXPECT_TRUE(first.prevented);
  EXPECT_TRUE(read(*host.quitting));
  EXPECT_EQ(app.wait_for_exit_requests(1), std::vector<int>{0});

  // The quit sequence's own request, and any other once it runs, go through without a second sequence.
  FakeRunEvent own(shell::RunEvent::Kind::exit_requested, 0);
  on_run_event(app, own, timing);
  EXPECT_FALSE(own.prevented);
  FakeRunEvent another(shell::RunEvent::Kind::exit_requested);
  on_run_event(app, another, timing);
  EXPECT_FALSE(another.prevented);
  EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
}

TEST_F(DesktopHooks, ARestartsExitProceedsAndStartsTheQuitSequenceToo) {
  // The restart's exit is not held back, yet quitting is claimed and the shutdown still asks for
  // exit 0.
  FakeRunEvent restart(shell::RunEvent::Kind::exit_requested, shell::RESTART_EXIT_CODE);
  on_run_event(app, restart, timing);
  EXPECT_FALSE(restart.prevented);
  EXPECT_TRUE(read(*host.quitting));
  EXPECT_EQ(app.wait_for_exit_requests(1), std::vector<int>{0});
}

TEST_F(DesktopHooks, ReopenShowsTheWindowAndOtherRunEventsDoNothing) {
  // An event of another kind does nothing; reopen then shows the window without starting a quit.
  FakeRunEvent other(shell::RunEvent::Kind::other);
  on_run_event(app, other, timing);
  EXPECT_TRUE(main_window->requests().empty());
  FakeRunEvent reopen(shell::RunEvent::Kind::reopen);
  on_run_event(app, reopen, timing);
  EXPECT_EQ(main_window->requests(), SHOWN);
  EXPECT_FALSE(read(*host.quitting));
}

// The name shows in test output through PrintTo and through the name generator given to the
// instantiation.
struct PauseRow {
  std::string name;
  std::string status_result;
  std::string pause_value;
};
void PrintTo(const PauseRow& row, std::ostream* out) { *out << row.name; }

class PauseToggle : public DesktopHooks, public ::testing::WithParamInterface<PauseRow> {};

// The status request has id 2 and the pause request id 3, carrying the negation of the paused
// value.
TEST_P(PauseToggle, SendsTheNegationOfExactlyTrue) {
  start_agent();
  answer_status_with(GetParam().status_result);
  app.runtime().run(toggle_pause_task(host));
  EXPECT_EQ(requests(), (std::vector<std::string>{R"({"id":2,"method":"status","value":null})",
                                                  R"({"id":3,"method":"pause","value":)" + GetParam().pause_value + "}"}));
}

// Only a JSON true in "paused" gives false. Text, a number, a missing member, null or an array
// each give true.
INSTANTIATE_TEST_SUITE_P(
    DesktopHooks, PauseToggle,
    ::testing::Values(PauseRow{"Paused", R"({\"paused\":true})", "false"},
                      PauseRow{"Running", R"({\"paused\":false})", "true"},
                      PauseRow{"NoPausedMember", R"({\"connected\":true})", "true"},
                      PauseRow{"PausedAsText", R"({\"paused\":\"true\"})", "true"},
                      PauseRow{"PausedAsNumber", R"({\"paused\":1})", "true"},
                      PauseRow{"StatusNull", "null", "true"},
                      PauseRow{"StatusAnArray", R"([{\"paused\":true}])", "true"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DesktopHooks, PauseSendsNothingDuringAnUpdateCheckOrWhenStatusFails) {
  start_agent();
  // While updating is claimed, not even status is sent. The flag is then cleared so the second
  // half can run.
  ASSERT_TRUE(claim(*host.updating));
  app.runtime().run(toggle_pause_task(host));
  EXPECT_TRUE(requests().empty());
  clear(*host.updating);

  // An error answer to status stops the toggle after that request; no pause line follows.
  std::ofstream(directory / "scenario.json") << R"({"rules":[{"method":"status","action":"error","message":"busy"}]})";
  app.runtime().run(toggle_pause_task(host));
  EXPECT_EQ(requests(), std::vector<std::string>{R"({"id":2,"method":"status","value":null})"});
}

TEST_F(DesktopHooks, PauseFromTheTrayReachesTheAgent) {
  start_agent();
  // The tray spawns the task instead of running it, so the test polls the log.
  on_tray_menu_event(app, "pause", timing);
  // The task runs on its own; its two lines in the agent's log are the event waited for (bounded, so a
  // broken build ends the test instead of hanging it).
  std::vector<std::string> lines;
  // At most 3000 polls 10 ms apart, about 30 seconds, ending as soon as two lines are in.
  for (int i = 0; i < 3000 && lines.size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    lines = requests();
  }
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"id":2,"method":"status","value":null})",
                                             R"({"id":3,"method":"pause","value":true})"}));
}

}  // namespace
}  // namespace tessway

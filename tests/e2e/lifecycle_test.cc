// How the program lives on the desktop: started in the background and shown by a second launch, closing
// that only hides, the tray's items, launches while it quits, and its end by quitting, by a signal, by the
// end of the desktop session and by being killed.
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <gmock/gmock.h>

#include "src/shell/gtk/testing/desktop.h"
#include "tests/e2e/harness.h"

namespace tessway::e2e {
namespace {

using ::testing::ElementsAre;

class Lifecycle : public ProgramTest {
 protected:
  // Once the program holds its agent, where a quit finds it: the agent records "initialize" before it
  // answers, and a request after that shows the program has taken the agent in.
  static void wait_for_the_agent_in_place(const AgentLog& log) { log.wait_for("status"); }

  // The program that runs after a first one has quit: once its agent has answered "initialize", it quits,
  // and nothing is left running; its agent was the second one of the test.
  void expect_the_second_program_ends_alone(pid_t again, const AgentLog& log) {
    // The agent records itself before it answers "initialize", and a request after that shows the answer
    // went out.
    log.wait_until([](const std::vector<json::Value>& requests) {
      return count_of(requests, "initialize") == 2 && json::get(requests.back(), "method") != json::Value("initialize");
    });
    expect_clean_exit(again, log, 2);
    EXPECT_EQ(count_of(log.requests(), "initialize"), 2u) << "more than one program started again";
  }
};

TEST_F(Lifecycle, StartedInTheBackgroundItStaysHiddenUntilASecondLaunchShowsItAndThatLaunchEndsWithZero) {
  AgentLog log;
  const pid_t program = launch({"--background"});
  std::unique_ptr<Control> control = connect();
  ASSERT_TRUE(control);
  control->window_shown(false);
  // The agent starts all the same, and the start leaves the window hidden.
  log.wait_for("initialize");
  log.wait_for("status");
  control->window_shown(false);

  // A second launch hands over to the running program and ends; its own "--background" changes nothing.
  const pid_t second = launch({"--background"});
  expect_exit_code_zero(second);
  control->window_shown(true);
  EXPECT_EQ(count_of(log.requests(), "initialize"), 1u) << "the second launch started an agent";

  expect_clean_exit(program, log);
}

// WebKit tells the page when its window is hidden and shown, and a window shown again draws the current
// state at once. The page's poll timer is stopped first, so that only the showing can bring the change.
TEST_F(Lifecycle, AWindowShownAgainDrawsTheCurrentStateAtOnce) {
  AgentLog log;
  const pid_t program = launch({"--background"});
  std::unique_ptr<Control> control = connect();
  ASSERT_TRUE(control);
  control->window_shown(false);
  control->page_shows(R"(document.getElementById("status").textContent === "Not connected")");
  EXPECT_EQ(control->evaluate("return document.visibilityState;"), json::Value("hidden"));
  control->stop_page_timers();

  struct Step {
    std::string change;  // made while the window is hidden, past the page's drawing
    std::string shown;   // what the page shows once the window is shown again
  };
  const Step steps[] = {
      {R"(await window.tessway.pair({ url: "https://calvion.example", code: "123456", name: "Desk" });)",
       R"(document.getElementById("status").textContent === "Connected")"},
      {"await window.tessway.pause(true);",
       R"(document.getElementById("status").textContent === "Sharing paused")"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    control->evaluate(step.change);
    EXPECT_EQ(control->evaluate("return " + step.shown + ";"), json::Value(false)) << "the page drew the change itself";
    const std::size_t polls = count_of(log.requests(), "status");

    const pid_t second = launch();
    ASSERT_TRUE(processes_->wait_for(second).has_value());
    control->window_shown(true);
    control->page_shows(step.shown);
    EXPECT_EQ(control->evaluate("return document.visibilityState;"), json::Value("visible"));
    EXPECT_EQ(count_of(log.requests(), "status"), polls + 1);

    shell::gtk::testing::close_like_a_window_manager(shell::gtk::testing::wait_for_window("Calvion Tessway"));
    control->window_shown(false);
    EXPECT_EQ(control->evaluate(R"(
      while (document.visibilityState !== "hidden") {
        await new Promise((changed) => document.addEventListener("visibilitychange", changed, { once: true }));
      }
      return document.visibilityState;)"), json::Value("hidden"));
  }
  EXPECT_EQ(count_of(log.requests(), "initialize"), 1u);

  expect_clean_exit(program, log);
}

TEST_F(Lifecycle, ClosingHidesTheWindowAndTheTraysItemsOpenPauseAndQuit) {
  TrayHost tray;
  AgentLog log;
  const pid_t program = launch();
  std::unique_ptr<Control> control = connect();
  ASSERT_TRUE(control);
  EXPECT_THAT(tray.menu_labels(),
              ElementsAre("Open Calvion Tessway", "Pause or resume sharing", "Quit Calvion Tessway"));
  control->window_shown(true);
  log.wait_for("status");

  // Closed the way a window manager closes it: hidden, and the program and its agent go on.
  shell::gtk::testing::close_like_a_window_manager(shell::gtk::testing::wait_for_window("Calvion Tessway"));
  control->window_shown(false);
  tray.click("Open Calvion Tessway");
  control->window_shown(true);

  // "Pause" asks the agent for its state and sends the opposite; the page shows it at its next poll.
  const std::size_t before = log.requests().size();
  tray.click("Pause or resume sharing");
  // The page's own polls may come before, between and after the two, as the window was just shown.
  const std::vector<json::Value> requests = log.wait_for("pause");
  ASSERT_GT(requests.size(), before);
  const auto pause = std::find_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                                  [](const json::Value& request) { return json::get(request, "method") == json::Value("pause"); });
  ASSERT_NE(pause, requests.end());
  EXPECT_EQ(json::get(*pause, "value"), json::Value(true));
  EXPECT_TRUE(std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before), pause,
                          [](const json::Value& request) { return json::get(request, "method") == json::Value("status"); }));
  control->page_shows(R"(document.getElementById("pause").textContent === "Resume sharing")");
  EXPECT_EQ(count_of(log.requests(), "shutdown"), 0u);

  // "Quit" runs the quit sequence: the agent is told, the program reaps it and ends with 0.
  tray.click("Quit Calvion Tessway");
  expect_quit_sequence_ended(program, log);
}

// Exit requests of the system are held back and turned into the quit sequence.
TEST_F(Lifecycle, TerminationAndInterruptionEndThroughTheQuitSequence) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    std::filesystem::remove_all(storage_dir());
    AgentLog log;
    const pid_t program = launch();
    std::unique_ptr<Control> control = connect();
    ASSERT_TRUE(control);
    wait_for_the_agent_in_place(log);
    ASSERT_EQ(::kill(program, signal), 0);
    expect_quit_sequence_ended(program, log);
  }
}

// An agent that does not answer "shutdown" is killed once the (here shortened) deadline has passed.
TEST_F(Lifecycle, QuittingWhileTheAgentIsSilentEndsOnceTheShutdownDeadlinePasses) {
  AgentLog log(json::Array{json::Object{{"method", "shutdown"}, {"action", "silent"}}});
  const pid_t program = launch({}, {{"shutdown_timeout_ms", 500}});
  std::unique_ptr<Control> control = connect();
  ASSERT_TRUE(control);
  wait_for_the_agent_in_place(log);
  expect_clean_exit(program, log);
}

// A launch that arrives while the program quits is not lost with it: once the quit has ended, the program
// starts again as that launch asked, however many arrive. Here two do, the first for the tray only, and the
// one that asks for the window decides.
TEST_F(Lifecycle, LaunchesDuringTheQuitStartTheProgramOnceMoreWhenTheQuitHasEnded) {
  // The agent holds the quit up: it never answers "shutdown", and the deadline is far off.
  std::optional<AgentLog> log(std::in_place, json::Array{json::Object{{"method", "shutdown"}, {"action", "silent"}}});
  const pid_t program = launch({"--background"}, {{"shutdown_timeout_ms", 600000}});
  std::unique_ptr<Control> control = connect();
  ASSERT_TRUE(control);
  wait_for_the_agent_in_place(*log);
  const json::Value agent = json::get(log->agent_process(), "pid");
  ASSERT_TRUE(agent.is_int64());
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  log->wait_for("shutdown");

  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--background"}, std::vector<std::string>{}}) {
    const pid_t later = launch(arguments);
    expect_exit_code_zero(later);
  }

  // The agent of the program that starts again answers as usual; the quitting one's ends, which ends the quit.
  log.emplace();
  ASSERT_EQ(::kill(static_cast<pid_t>(agent.as_int64()), SIGKILL), 0);
  expect_exit_code_zero(program);

  std::unique_ptr<Control> again = connect();
  ASSERT_TRUE(again);
  EXPECT_NE(again->pid(), program);
  again->window_shown(true);
  expect_the_second_program_ends_alone(again->pid(), *log);
}

// Launches that storm the end of a quit: each is handed to the ending program or, once that can no longer
// take it, waits for its end and starts the program itself; none fails, and one program runs afterwards.
// The storm starts when the agent is told to shut down (it never answers, and the deadline is short) and
// keeps a few launches under way at once until the program has ended and some more have come after.
TEST_F(Lifecycle, LaunchesStormingTheEndOfAQuitEachSucceedAndLeaveOneProgramRunning) {
  constexpr std::size_t kAtOnce = 8;
  constexpr std::size_t kAfterTheEnd = 8;
  constexpr std::size_t kLaunchBound = 500;
  const json::Object seams{{"shutdown_timeout_ms", 300}};
  AgentLog log(json::Array{json::Object{{"method", "shutdown"}, {"action", "silent"}}});
  const pid_t program = launch({"--background"}, seams);
  std::unique_ptr<Control> control = connect();
  ASSERT_TRUE(control);
  wait_for_the_agent_in_place(log);
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  log.wait_for("shutdown");

  std::set<pid_t> under_way{program};
  std::vector<pid_t> launches;
  bool ended = false;
  std::size_t after_the_end = 0;
  while (after_the_end < kAfterTheEnd && launches.size() < kLaunchBound) {
    while (under_way.size() < kAtOnce + (ended ? 0 : 1)) {
      launches.push_back(launch({}, seams));
      under_way.insert(launches.back());
      if (ended) ++after_the_end;
    }
    const std::optional<pid_t> done = processes_->wait_for_any(under_way);
    ASSERT_TRUE(done);
    under_way.erase(*done);
    ended = ended || *done == program;
  }
  ASSERT_TRUE(ended);
  expect_exit_code_zero(program);

  // One program runs: started again by the ending one, or by a launch that found it gone.
  std::unique_ptr<Control> again = connect();
  ASSERT_TRUE(again);
  EXPECT_NE(again->pid(), program);
  again->window_shown(true);
  for (const pid_t later : launches) {
    if (later != again->pid()) expect_exit_code_zero(later);
  }
  expect_the_second_program_ends_alone(again->pid(), log);
}

// The end of the desktop session is an exit request: the display going away, with an agent that answers
// and with one that does not.
TEST_F(Lifecycle, LosingTheDisplayEndsThroughTheQuitSequence) {
  const struct {
    const char* agent;
    json::Array rules;
    json::Object seams;
  } cases[] = {
      {"answers", {}, {}},
      {"ignores shutdown", {json::Object{{"method", "shutdown"}, {"action", "silent"}}}, {{"shutdown_timeout_ms", 500}}},
  };
  for (const auto& [agent, rules, seams] : cases) {
    SCOPED_TRACE(std::string("the agent ") + agent);
    std::filesystem::remove_all(storage_dir());
    AgentLog log(rules);
    XServer display;
    const pid_t program = launch({}, seams, test_bundle(), {"DISPLAY=" + display.display()});
    std::unique_ptr<Control> control = connect();
    ASSERT_TRUE(control);
    control->window_shown(true);
    wait_for_the_agent_in_place(log);
    display.kill();
    expect_quit_sequence_ended(program, log);
  }
}

// The desktop's session manager: the program lets the session end, and its end runs the quit sequence.
TEST_F(Lifecycle, TheSessionManagersEndOfTheSessionEndsThroughTheQuitSequence) {
  SessionManager manager;
  AgentLog log;
  const pid_t program = launch();
  std::unique_ptr<Control> control = connect();
  ASSERT_TRUE(control);
  EXPECT_EQ(manager.registered_application(), "com.calvion.tessway");
  wait_for_the_agent_in_place(log);

  manager.send("QueryEndSession");
  EXPECT_THAT(manager.responses(1), ElementsAre(true));
  EXPECT_EQ(count_of(log.requests(), "shutdown"), 0u);
  manager.send("EndSession");
  expect_quit_sequence_ended(program, log);
  EXPECT_THAT(manager.responses(2), ElementsAre(true, true));
  EXPECT_TRUE(manager.unregistered());
}

// An ignored SIGCHLD survives exec, and a launcher that ignores it would hand that on: the kernel would then
// reap the agent unseen, and a kill of its pid could reach another process that took the pid.
TEST_F(Lifecycle, StartedWithChildSignalsIgnoredItStillReapsItsAgentItself) {
  AgentLog log;
  const pid_t program = launch({}, {}, test_bundle(), {}, {"/usr/bin/env", "--ignore-signal=CHLD"});
  std::unique_ptr<Control> control = connect();
  ASSERT_TRUE(control);
  ASSERT_EQ(control->pid(), program);
  wait_for_the_agent_in_place(log);
  std::ifstream status("/proc/" + std::to_string(program) + "/status");
  std::string line;
  while (std::getline(status, line) && !line.starts_with("SigIgn:")) {
  }
  ASSERT_TRUE(line.starts_with("SigIgn:"));
  EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGCHLD - 1)), 0u) << "SIGCHLD is still ignored";
  expect_clean_exit(program, log);
}

// Once its display has gone the program may hold its end up for the whole quit, answering no launch; a
// launch that meets it meanwhile waits as long as that can take, then runs as the program itself. Here the
// quit takes its whole deadline, longer than the launches under way are ever waited for.
TEST_F(Lifecycle, ALaunchThatMeetsAProgramWhoseDisplayHasGoneWaitsForTheWholeQuitAndThenRuns) {
  std::optional<AgentLog> log(std::in_place, json::Array{json::Object{{"method", "shutdown"}, {"action", "silent"}}});
  std::optional<XServer> display(std::in_place);
  const pid_t program = launch({}, {{"shutdown_timeout_ms", 17000}}, test_bundle(), {"DISPLAY=" + display->display()});
  std::unique_ptr<Control> control = connect();
  ASSERT_TRUE(control);
  wait_for_the_agent_in_place(*log);
  display->kill();
  log->wait_for("shutdown");

  // The same program, with the same deadline; its agent answers as usual.
  log.emplace();
  const pid_t later = launch({}, {{"shutdown_timeout_ms", 17000}});
  expect_exit_code_zero(program);
  std::unique_ptr<Control> again = connect();
  ASSERT_TRUE(again) << "the launch did not run once the program had gone";
  EXPECT_EQ(again->pid(), later);
  expect_the_second_program_ends_alone(later, *log);
}

TEST_F(Lifecycle, KillingTheProgramTakesItsAgentWithIt) {
  AgentLog log;
  const pid_t program = launch();
  std::unique_ptr<Control> control = connect();
  ASSERT_TRUE(control);
  log.wait_for("initialize");
  const json::Value agent = json::get(log.agent_process(), "pid");
  ASSERT_TRUE(agent.is_int64());

  ASSERT_EQ(::kill(program, SIGKILL), 0);
  const std::optional<int> status = processes_->wait_for(program);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  // The agent comes to the test as an orphan and ends by the kill its parent's death sends it, not by
  // noticing its closed input later.
  const std::optional<int> agent_status = processes_->wait_for(static_cast<pid_t>(agent.as_int64()));
  ASSERT_TRUE(agent_status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*agent_status) && WTERMSIG(*agent_status) == SIGKILL) << "wait status " << *agent_status;
  EXPECT_EQ(count_of(log.requests(), "shutdown"), 0u);
  EXPECT_TRUE(processes_->wait_for_all()) << "something the program started is still running";
}

}  // namespace
}  // namespace tessway::e2e

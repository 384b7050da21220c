// The end of the run on its own: the answers of the launches that meet it, whether the program starts again,
// and the one end of the process. Each interleaving is forced through the end's own calls and steps.
#include "src/shell/gtk/end_of_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessway::shell::gtk {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Launch = EndOfRun::Launch;

Launch launch_of(const std::string& argument) { return {{"calvion-tessway", argument}, "/home/someone"}; }

// What the end did outside itself, in order: "start <argument>", "answers", "exit <code>".
class Record {
 public:
  EndOfRun::Steps steps(std::function<void()> while_starting = nullptr) {
    return {.start_again =
                [this, while_starting](const Launch& launch) {
                  add("start " + launch.arguments.back());
                  if (while_starting) while_starting();
                },
            .send_answers = [this] { add("answers"); },
            .exit = [this](int code) { add("exit " + std::to_string(code)); }};
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The answers launches were given, in order: true for taken.
class Answers {
 public:
  std::function<void(bool)> answer() {
    return [this](bool taken) {
      std::lock_guard lock(mutex_);
      answers_.push_back(taken);
    };
  }
  std::vector<bool> given() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> answers_;
};

// A launch's callback keeps it (the program is quitting) or does nothing with it (it shows the window), at
// one stage of the end, and its answer goes at one stage.
TEST(EndOfRun, ALaunchIsTakenWhileTheProgramRunsOrWhenTheProgramStartsAgainWithIt) {
  enum class When { never, running, ending, deciding, decided };
  const struct {
    const char* name;
    When kept;
    When answered;
    bool taken;
    std::vector<std::string> events;
  } cases[] = {
      {"shown and answered while running", When::never, When::running, true, {"answers"}},
      {"shown, answered once the loop has ended", When::never, When::ending, false, {"answers"}},
      {"shown, answered once the program has decided", When::never, When::decided, false, {"answers"}},
      {"kept while quitting, answered once the loop has ended", When::running, When::ending, true,
       {"start launch", "answers"}},
      {"kept and answered once the loop has ended", When::ending, When::ending, true, {"start launch", "answers"}},
      {"kept too late, while the program decides", When::deciding, When::decided, false, {"answers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    Answers answers;
    std::optional<EndOfRun::LaunchInFlight> in_flight;
    std::optional<EndOfRun> end;
    auto at = [&](When stage) {
      if (c.kept == stage) in_flight->deliver([&] { end->keep(launch_of("launch"), LaunchPrecedence::replace_earlier); });
      if (c.answered == stage) in_flight.reset();
    };
    // While the program decides, it sends the answers. The only wait is for a launch still under way then.
    EndOfRun::Steps steps = record.steps();
    steps.send_answers = [&at, send = steps.send_answers] {
      at(When::deciding);
      send();
    };
    end.emplace(steps, 20ms);
    in_flight.emplace(end->arrive(answers.answer()));
    at(When::running);
    ASSERT_TRUE(end->begin_ending(0));
    at(When::ending);
    end->decide_and_start_again(launch_of("own"));
    at(When::decided);
    EXPECT_THAT(answers.given(), ElementsAre(c.taken));
    EXPECT_EQ(record.events(), c.events);
  }
}

// The launch's callback finds the program running and shows its window; before it returns, the loop ends.
// Its launcher must not be told "taken", for no program would run afterwards.
TEST(EndOfRun, ALaunchThatSawTheProgramRunningIsRefusedWhenTheLoopEndsBeforeItsAnswer) {
  Record record;
  Answers answers;
  EndOfRun end(record.steps(), 1h);
  std::promise<void> shown, loop_ended;
  std::thread worker([&, in_flight = end.arrive(answers.answer())]() mutable {
    in_flight.deliver([&] {
      EXPECT_TRUE(end.running());
      shown.set_value();
      loop_ended.get_future().wait();
    });
  });
  shown.get_future().wait();
  ASSERT_TRUE(end.begin_ending(0));
  loop_ended.set_value();
  // The decision waits for the launch under way to pass.
  end.decide_and_start_again(launch_of("own"));
  EXPECT_THAT(answers.given(), ElementsAre(false));
  end.end_process(0);
  worker.join();
  EXPECT_THAT(record.events(), ElementsAre("answers", "exit 0"));
}

// While the program starts again with a kept launch, an exit request comes (a signal, the desktop's Quit)
// and the quit sequence's worker finds the loop gone and asks to end the process. Neither changes the end:
// the kept launch starts, the answers go, and the process ends once, with the code the loop ended with.
TEST(EndOfRun, AnExitRequestOrTheQuitsOwnEndDuringTheEndChangesNothingOfIt) {
  std::optional<std::thread> quit_worker;
  EndOfRun* running_end = nullptr;
  Record record;
  EndOfRun end(record.steps([&] {
    EXPECT_FALSE(running_end->begin_ending(0)) << "an exit request began the end anew";
    EXPECT_FALSE(running_end->running());
    quit_worker.emplace([&] { running_end->end_process(0); });
  }));
  running_end = &end;
  Answers answers;
  {
    EndOfRun::LaunchInFlight in_flight = end.arrive(answers.answer());
    in_flight.deliver([&] { EXPECT_TRUE(end.keep(launch_of("kept"), LaunchPrecedence::replace_earlier)); });
  }
  ASSERT_TRUE(end.begin_ending(RESTART_EXIT_CODE));
  end.decide_and_start_again(launch_of("own"));
  end.end_process(RESTART_EXIT_CODE);
  ASSERT_TRUE(quit_worker);
  quit_worker->join();
  EXPECT_THAT(answers.given(), ElementsAre(true));
  EXPECT_THAT(record.events(), ElementsAre("start kept", "answers", "exit 2147483647"));
  EXPECT_EQ(end.code(), RESTART_EXIT_CODE);
}

TEST(EndOfRun, TheProgramStartsAgainWithTheLaunchThatDecidesOrOnARestartAsThisRunWasStarted) {
  const struct {
    const char* name;
    int code;
    std::vector<std::pair<std::string, LaunchPrecedence>> kept;
    std::vector<std::string> events;
  } cases[] = {
      {"a quit", 0, {}, {"answers"}},
      {"a restart", RESTART_EXIT_CODE, {}, {"start own", "answers"}},
      {"a restart with a launch", RESTART_EXIT_CODE, {{"window", LaunchPrecedence::replace_earlier}},
       {"start window", "answers"}},
      {"a tray-only launch, then one for the window", 0,
       {{"--background", LaunchPrecedence::keep_earlier}, {"window", LaunchPrecedence::replace_earlier}},
       {"start window", "answers"}},
      {"a launch for the window, then a tray-only one", 0,
       {{"window", LaunchPrecedence::replace_earlier}, {"--background", LaunchPrecedence::keep_earlier}},
       {"start window", "answers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    EndOfRun end(record.steps());
    for (const auto& [argument, precedence] : c.kept) EXPECT_TRUE(end.keep(launch_of(argument), precedence));
    ASSERT_TRUE(end.begin_ending(c.code));
    end.decide_and_start_again(launch_of("own"));
    EXPECT_EQ(record.events(), c.events);
    EXPECT_FALSE(end.keep(launch_of("late"), LaunchPrecedence::replace_earlier)) << "a launch kept once decided";
  }
}

// At the end of the desktop session nothing starts again, and a launch still under way is not waited for.
TEST(EndOfRun, AtTheEndOfTheSessionNothingStartsAgainAndNoLaunchIsAwaited) {
  Record record;
  Answers answers;
  EndOfRun end(record.steps(), 1h);
  EXPECT_TRUE(end.keep(launch_of("kept"), LaunchPrecedence::replace_earlier));
  std::optional<EndOfRun::LaunchInFlight> under_way = end.arrive(answers.answer());
  ASSERT_TRUE(end.begin_ending(0));
  end.decide_no_new_start();
  EXPECT_EQ(end.stage(), EndOfRun::Stage::decided);
  end.end_process(0);
  under_way.reset();
  EXPECT_THAT(answers.given(), ElementsAre(false));
  EXPECT_THAT(record.events(), ElementsAre("exit 0"));
}

// A thread that cannot count on the main thread (it met the loss of the display while Xlib may hold the
// main thread) ends the process at once: with the run's code once the loop has ended, its own otherwise.
TEST(EndOfRun, AThreadThatCannotWaitEndsTheProcessAtOnceAndOnlyOnce) {
  {
    SCOPED_TRACE("the loop runs");
    Record record;
    EndOfRun end(record.steps());
    end.end_process_at_once(1);
    EXPECT_FALSE(end.begin_ending(0));
    EXPECT_THAT(record.events(), ElementsAre("exit 1"));
  }
  {
    SCOPED_TRACE("the program waits for a launch under way");
    Record record;
    Answers answers;
    EndOfRun end(record.steps(), 1h);
    std::optional<EndOfRun::LaunchInFlight> under_way = end.arrive(answers.answer());
    ASSERT_TRUE(end.begin_ending(RESTART_EXIT_CODE));
    std::thread deciding([&] { end.decide_and_start_again(launch_of("own")); });
    end.end_process_at_once(1);
    EXPECT_THAT(record.events(), ElementsAre("exit 2147483647"));
    under_way.reset();
    deciding.join();
    end.end_process(RESTART_EXIT_CODE);
    EXPECT_THAT(record.events(), ElementsAre("exit 2147483647", "start own", "answers"));
  }
}

}  // namespace
}  // namespace tessway::shell::gtk

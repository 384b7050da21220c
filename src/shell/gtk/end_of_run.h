// The end of the program's run, in the order it happens: the event loop's end, the second launches that
// meet it, whether the program starts again, and the one end of the process. No toolkit here: the shell
// hands in the steps that touch the desktop, so the order is read, and tested, in one place.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/shell/app.h"

namespace tessway::shell::gtk {

// Once the loop has ended, how long the second launches handed over before may take to pass through the
// program's callback before the program decides whether it starts again.
inline constexpr std::chrono::milliseconds LAUNCH_HAND_OVER_BOUND = std::chrono::seconds(10);

// The longest an instance in the last moment of its end leaves a launch without an answer: it waits for the
// launches under way, or, at the end of the desktop session, for the quit it holds back
// (`session_end_wait`), and then a moment more to start again and end. A launch that meets such an
// instance waits this long for it to go.
constexpr std::chrono::milliseconds ending_instance_bound(std::chrono::milliseconds session_end_wait) {
  return std::max(LAUNCH_HAND_OVER_BOUND, session_end_wait) + std::chrono::seconds(5);
}

class EndOfRun {
 public:
  // What the program starts again with: a launch's arguments (the program path first) in its working
  // directory ("" for this process's own).
  struct Launch {
    std::vector<std::string> arguments;
    std::string working_directory;
  };

  // What the end does outside itself. Each is called without the end's lock held.
  struct Steps {
    // Starts the program anew as `launch` asks.
    std::function<void(const Launch& launch)> start_again;
    // Sends the launchers' answers on their way: the process must not end before they have gone, or a
    // launcher whose launch was taken would start the program itself.
    std::function<void()> send_answers;
    // Cleans up what would outlive the process and ends it with `code`. Returns only in tests.
    std::function<void(int code)> exit;
  };

  // How far the end has come; it only moves forward:
  //   running   the loop runs, and an exit request may be held back;
  //   ending    an exit has gone ahead: launches may still be kept for a new start;
  //   deciding  the program starts again with the launch kept, or finds it need not: a launch that comes
  //             now is refused, and its launcher starts the program itself;
  //   decided   the launchers' answers have gone, and the process may end (at the end of the session, or
  //             when the process ends under a loop that still runs, straight from ending or running).
  enum class Stage { running, ending, deciding, decided };

  // A second launch, from its arrival until its answer has gone. The answer is "taken" when the launch
  // was kept for a new start, or while the program still runs; otherwise it is refused, so that its
  // launcher waits for this program to go and starts it.
  class LaunchInFlight {
   public:
    LaunchInFlight(LaunchInFlight&& other) noexcept;
    LaunchInFlight& operator=(LaunchInFlight&&) = delete;
    // Answers the launch, whether its callback ran or not.
    ~LaunchInFlight();

    // Runs the program's callback for this launch on the calling thread: a new start it asks for there
    // (keep) counts as this launch's.
    void deliver(const std::function<void()>& callback);

   private:
    friend class EndOfRun;
    LaunchInFlight(EndOfRun& end, std::function<void(bool taken)> answer);
    EndOfRun* end_;
    std::function<void(bool taken)> answer_;
    bool kept_ = false;
  };

  explicit EndOfRun(Steps steps, std::chrono::milliseconds launch_bound = LAUNCH_HAND_OVER_BOUND);
  EndOfRun(const EndOfRun&) = delete;
  EndOfRun& operator=(const EndOfRun&) = delete;

  // running -> ending, with the code the process is to end with; false (and the code unchanged) when the
  // end had already begun.
  bool begin_ending(int code);
  bool running() const;
  Stage stage() const;
  // The code the process ends with, once the end has begun.
  int code() const;

  // A launch has arrived; `answer` gives it its answer once, under the end's lock, so the answer always
  // matches the stage it goes in. It must not wait.
  LaunchInFlight arrive(std::function<void(bool taken)> answer);

  // For a launch that came while the program is ending: the program starts again with it once the loop
  // has ended. However many launches come, one new start results; `precedence` says whether this one takes
  // the place of an earlier one. False when it comes too late (the program decides already). Any thread.
  bool keep(Launch launch, LaunchPrecedence precedence);

  // On the thread that ran the loop, once it has ended (ending): waits, within the bound, for the launches
  // under way to pass through the program's callback; decides (the launch kept, or `own` on a restart);
  // starts the program again with it; sends the launchers' answers. ending -> decided.
  void decide_and_start_again(const Launch& own);
  // At the end of the desktop session: nothing starts again into a session that has gone, and the launches
  // under way are not waited for. ending -> decided.
  void decide_no_new_start();

  // The one end of the process: once the end is decided, with its code (`code` where the loop never ended).
  // Whichever thread comes first ends the process; any other waits for that. Returns only in tests.
  void end_process(int code);
  // The same, without waiting for the decision: for a thread that cannot count on the thread that decides.
  void end_process_at_once(int code);

 private:
  void answer(LaunchInFlight& launch);
  // Under the lock.
  void decided_if_running(int code);
  void exit_once(std::unique_lock<std::mutex>& lock);

  const Steps steps_;
  const std::chrono::milliseconds launch_bound_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stage stage_ = Stage::running;
  int code_ = 0;
  // The launches on their way through the program's callback.
  int launches_in_flight_ = 0;
  // The launch the program starts again with once the loop has ended.
  std::optional<Launch> kept_;
  // Set by the thread that ends the process; exited_ once its exit step has returned (in tests).
  bool exiting_ = false;
  bool exited_ = false;

  // The launch whose callback runs on this thread.
  static thread_local LaunchInFlight* delivering_;
};

}  // namespace tessway::shell::gtk

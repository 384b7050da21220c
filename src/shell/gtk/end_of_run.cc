#include "src/shell/gtk/end_of_run.h"

#include <utility>

namespace tessway::shell::gtk {

thread_local EndOfRun::LaunchInFlight* EndOfRun::delivering_ = nullptr;

EndOfRun::LaunchInFlight::LaunchInFlight(EndOfRun& end, std::function<void(bool taken)> answer)
    : end_(&end), answer_(std::move(answer)) {}

EndOfRun::LaunchInFlight::LaunchInFlight(LaunchInFlight&& other) noexcept
    : end_(std::exchange(other.end_, nullptr)), answer_(std::move(other.answer_)), kept_(other.kept_) {}

EndOfRun::LaunchInFlight::~LaunchInFlight() {
  if (end_ != nullptr) end_->answer(*this);
}

void EndOfRun::LaunchInFlight::deliver(const std::function<void()>& callback) {
  struct Delivering {
    LaunchInFlight* outer;
    explicit Delivering(LaunchInFlight* launch) : outer(std::exchange(delivering_, launch)) {}
    ~Delivering() { delivering_ = outer; }
  } delivering(this);
  callback();
}

EndOfRun::EndOfRun(Steps steps, std::chrono::milliseconds launch_bound)
    : steps_(std::move(steps)), launch_bound_(launch_bound) {}

bool EndOfRun::begin_ending(int code) {
  {
    std::lock_guard lock(mutex_);
    if (stage_ != Stage::running) return false;
    stage_ = Stage::ending;
    code_ = code;
  }
  changed_.notify_all();
  return true;
}

bool EndOfRun::running() const { return stage() == Stage::running; }

EndOfRun::Stage EndOfRun::stage() const {
  std::lock_guard lock(mutex_);
  return stage_;
}

int EndOfRun::code() const {
  std::lock_guard lock(mutex_);
  return code_;
}

EndOfRun::LaunchInFlight EndOfRun::arrive(std::function<void(bool taken)> answer) {
  std::lock_guard lock(mutex_);
  ++launches_in_flight_;
  return LaunchInFlight(*this, std::move(answer));
}

void EndOfRun::answer(LaunchInFlight& launch) {
  {
    std::lock_guard lock(mutex_);
    // Taken while the program runs, or when it starts again with the launch. A launch the program shows its
    // window for in its last moment would be lost with it: its launcher is refused, waits for the program
    // to go, and starts it.
    launch.answer_(launch.kept_ || stage_ == Stage::running);
    // The answer is on its way before the launch leaves the count, so the decision sends it with the rest.
    --launches_in_flight_;
  }
  changed_.notify_all();
}

bool EndOfRun::keep(Launch launch, LaunchPrecedence precedence) {
  std::lock_guard lock(mutex_);
  if (stage_ > Stage::ending) return false;
  if (delivering_ != nullptr && delivering_->end_ == this) delivering_->kept_ = true;
  if (!kept_ || precedence == LaunchPrecedence::replace_earlier) kept_ = std::move(launch);
  return true;
}

void EndOfRun::decide_and_start_again(const Launch& own) {
  std::optional<Launch> launch;
  {
    std::unique_lock lock(mutex_);
    if (stage_ != Stage::ending) return;
    // A launch handed over before the loop ended may still be on its way through the program's callback.
    changed_.wait_for(lock, launch_bound_, [this] { return launches_in_flight_ == 0; });
    stage_ = Stage::deciding;
    launch = std::exchange(kept_, std::nullopt);
    // A restart starts the program as this run was started, unless a launch meanwhile asked otherwise.
    if (!launch && code_ == RESTART_EXIT_CODE) launch = own;
  }
  changed_.notify_all();
  if (launch && steps_.start_again) steps_.start_again(*launch);
  if (steps_.send_answers) steps_.send_answers();
  {
    std::lock_guard lock(mutex_);
    stage_ = Stage::decided;
  }
  changed_.notify_all();
}

void EndOfRun::decide_no_new_start() {
  {
    std::lock_guard lock(mutex_);
    if (stage_ != Stage::ending) return;
    stage_ = Stage::decided;
    kept_.reset();
  }
  changed_.notify_all();
}

void EndOfRun::end_process(int code) {
  std::unique_lock lock(mutex_);
  decided_if_running(code);
  // A worker that finds the loop gone waits here while the thread that ran it still starts the program
  // again; the process then ends once, with the loop's code.
  changed_.wait(lock, [this] { return stage_ == Stage::decided; });
  exit_once(lock);
}

void EndOfRun::end_process_at_once(int code) {
  std::unique_lock lock(mutex_);
  decided_if_running(code);
  exit_once(lock);
}

void EndOfRun::decided_if_running(int code) {
  // The loop never ended: there is nothing to decide, and the code is the caller's.
  if (stage_ != Stage::running) return;
  stage_ = Stage::decided;
  code_ = code;
  changed_.notify_all();
}

void EndOfRun::exit_once(std::unique_lock<std::mutex>& lock) {
  if (exiting_) {
    changed_.wait(lock, [this] { return exited_; });
    return;
  }
  exiting_ = true;
  const int code = code_;
  lock.unlock();
  if (steps_.exit) steps_.exit(code);
  lock.lock();
  exited_ = true;
  changed_.notify_all();
}

}  // namespace tessway::shell::gtk

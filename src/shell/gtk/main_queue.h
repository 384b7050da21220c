// Handing work to the main thread, where every GTK and WebKit call is made.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace tessway::shell::gtk {

// A move-only callable without arguments, so that a one-shot sender can travel inside it.
class MainTask {
 public:
  MainTask() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, MainTask> && std::is_invocable_v<std::decay_t<F>&>)
  MainTask(F&& f) : callable_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(f))) {}

  explicit operator bool() const { return callable_ != nullptr; }
  void operator()() { callable_->call(); }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Holder final : Callable {
    explicit Holder(F f) : f(std::move(f)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Callable> callable_;
};

// The queue of tasks for the main thread of one application. Tasks posted from other threads run in the
// order posted, on the default main context, which the application's event loop runs. Once the loop has
// ended the queue is closed: tasks are then dropped uncalled, so that whatever they carry (a one-shot
// sender, a dialog's callback) is released and its waiter sees it go.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // The calling thread is the main thread.
  static std::shared_ptr<MainQueue> create();

  bool is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Runs `task` on the main thread: at once when called there, otherwise posted. False, with the task
  // dropped uncalled on the calling thread, once the queue is closed.
  bool run(MainTask task);

  // Runs a release of something that may only be released on the main thread (a GObject reference). On the
  // main thread it runs at once; from another thread it is posted, and once the queue is closed it is kept
  // unrun until the process ends, which is safer than releasing toolkit objects on the wrong thread.
  void release(MainTask release);

  // On the main thread, when the event loop has ended: refuses later tasks and drops the waiting ones.
  void close();
  bool closed() const;

  // On the main thread, from the posted dispatch: runs what is waiting. False once nothing is left.
  bool run_waiting();

 private:
  explicit MainQueue(std::thread::id main_thread) : main_thread_(main_thread) {}
  struct Waiting {
    MainTask task;
    // A release runs even when the queue closes before it is reached.
    bool is_release = false;
  };

  // Queues the task unless closed; the task is left with the caller when refused.
  bool post(MainTask& task, bool is_release);

  const std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::deque<Waiting> waiting_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace tessway::shell::gtk

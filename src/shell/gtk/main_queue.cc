/*
 * Moves work from any thread to the main thread. run and release call at once when already there;
 * from elsewhere they post under the mutex, and the first post after the queue went idle adds one
 * idle source that holds a shared_ptr to the queue. That source drains tasks until none is left,
 * then removes itself. close stops dispatch and later posts, runs waiting releases and drops the
 * rest.
 */
#include "src/shell/gtk/main_queue.h"

#include <glib.h>

#include <vector>

namespace tessway::shell::gtk {

namespace {

// Releases that arrived after their queue closed: kept, unrun, for the rest of the process.
std::mutex kept_mutex;
// Heap-allocated and never freed, so kept releases are neither run nor destroyed, not even at
// exit.
std::vector<MainTask>* kept_releases = nullptr;

void keep_forever(MainTask release) {
  std::lock_guard lock(kept_mutex);
  if (kept_releases == nullptr) kept_releases = new std::vector<MainTask>();
  kept_releases->push_back(std::move(release));
}

gboolean dispatch(gpointer data) {
  auto& queue = *static_cast<std::shared_ptr<MainQueue>*>(data);
  // Removing the source here pairs with run_waiting clearing scheduled_, so the next post adds a
  // fresh source.
  return queue->run_waiting() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// The idle source's destroy notify drops the reference that kept the queue alive while the source
// was pending.
void forget_queue(gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); }

}  // namespace

std::shared_ptr<MainQueue> MainQueue::create() {
  return std::shared_ptr<MainQueue>(new MainQueue(std::this_thread::get_id()));
}

bool MainQueue::run(MainTask task) {
  if (is_main_thread()) {
    if (closed()) return false;
    task();
    return true;
  }
  // The task is moved only when accepted; on refusal it is destroyed here, on the calling thread.
  return post(task, false);
}

void MainQueue::release(MainTask release) {
  if (is_main_thread()) {
    release();
    return;
  }
  if (!post(release, true)) keep_forever(std::move(release));
}

bool MainQueue::post(MainTask& task, bool is_release) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  waiting_.push_back({std::move(task), is_release});
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, dispatch, new std::shared_ptr<MainQueue>(shared_from_this()),
                    forget_queue);
  }
  return true;
}

bool MainQueue::run_waiting() {
  for (;;) {
    MainTask task;
    {
      std::lock_guard lock(mutex_);
      // The empty check and the clearing of scheduled_ share the lock, so a post racing with the
      // end of dispatch always schedules a new source.
      if (waiting_.empty() || closed_) {
        scheduled_ = false;
        return false;
      }
      task = std::move(waiting_.front().task);
      waiting_.pop_front();
    }
    // Runs outside the lock, so a task may post again without deadlock.
    task();
  }
}

void MainQueue::close() {
  std::deque<Waiting> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(waiting_);
  }
  // Here, on the main thread, with nothing locked: releases run, every other task is dropped uncalled.
  for (Waiting& waiting : dropped) {
    if (waiting.is_release) waiting.task();
  }
}

bool MainQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace tessway::shell::gtk

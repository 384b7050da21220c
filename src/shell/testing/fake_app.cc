/*
 * Implements the in-memory window, dialog, login-item and App classes that tests drive: each
 * records what it is asked in lists guarded by its own mutex, hands them back as copies, and
 * answers from values the test set beforehand. Dialog answers are popped from scripted queues
 * under the lock, but the callback runs after the lock is released. FakeApp owns a runtime and a
 * one-shot channel that restart() fires and restarted() awaits, and its destructor tears members
 * down in a fixed order around stopping the runtime.
 */
#include "src/shell/testing/fake_app.h"

#include <cstdio>
#include <cstdlib>

namespace tessway::shell::testing {

FakeWindow::FakeWindow(std::string label, std::optional<std::string> url, std::optional<NativeWindow> native)
    : label_(std::move(label)), native_(native), url_(std::move(url)) {}

Task<std::optional<std::string>> FakeWindow::page_url() {
  std::lock_guard lock(mutex_);
  co_return url_;
}

void FakeWindow::set_url(std::optional<std::string> url) {
  std::lock_guard lock(mutex_);
  url_ = std::move(url);
}

std::vector<std::string> FakeWindow::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeWindow::record(std::string request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

void FakeDialogs::show_message(MessageDialog dialog, std::function<void(bool ok)> answer) {
  // With the script used up, the answer stays Dropped and the callback is never called.
  MessageAnswer scripted = Dropped{};
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(dialog));
    if (!message_answers_.empty()) {
      scripted = message_answers_.front();
      message_answers_.pop_front();
    }
  }
  // Called outside the lock: std::mutex is not recursive, so a callback that opens another dialog
  // would otherwise deadlock.
  if (const bool* ok = std::get_if<bool>(&scripted)) answer(*ok);
}

void FakeDialogs::pick_folder(FolderPicker picker, std::function<void(std::optional<PickedItem>)> answer) {
  PickerAnswer scripted = Dropped{};
  {
    std::lock_guard lock(mutex_);
    pickers_.push_back(std::move(picker));
    if (!picker_answers_.empty()) {
      scripted = picker_answers_.front();
      picker_answers_.pop_front();
    }
  }
  // A scripted nullopt still reaches the callback; only Dropped skips it.
  if (auto* item = std::get_if<std::optional<PickedItem>>(&scripted)) answer(std::move(*item));
}

void FakeDialogs::answer_messages(std::vector<MessageAnswer> answers) {
  std::lock_guard lock(mutex_);
  // Replaces any answers still queued rather than appending to them.
  message_answers_.assign(answers.begin(), answers.end());
}

void FakeDialogs::answer_pickers(std::vector<PickerAnswer> answers) {
  std::lock_guard lock(mutex_);
  picker_answers_.assign(answers.begin(), answers.end());
}

std::vector<MessageDialog> FakeDialogs::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<FolderPicker> FakeDialogs::pickers() const {
  std::lock_guard lock(mutex_);
  return pickers_;
}

Result<void> FakeLoginItem::enable() {
  std::lock_guard lock(mutex_);
  // Recorded before the failure check, so changes() lists every attempt, failed ones included.
  changes_.push_back("enable");
  // A refused change leaves enabled_ as it was.
  if (fail_changes_) return MessageError{"login item refused"};
  enabled_ = true;
  return {};
}

Result<void> FakeLoginItem::disable() {
  std::lock_guard lock(mutex_);
  changes_.push_back("disable");
  if (fail_changes_) return MessageError{"login item refused"};
  enabled_ = false;
  return {};
}

Result<bool> FakeLoginItem::is_enabled() {
  std::lock_guard lock(mutex_);
  if (fail_queries_) return MessageError{"login item unreadable"};
  return enabled_;
}

// Sets the state directly, without recording a change as enable() and disable() do.
void FakeLoginItem::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

void FakeLoginItem::fail_changes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_changes_ = fail;
}

void FakeLoginItem::fail_queries(bool fail) {
  std::lock_guard lock(mutex_);
  fail_queries_ = fail;
}

std::vector<std::string> FakeLoginItem::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

FakeApp::FakeApp(unsigned threads)
    : context_(generate_context(embedded_asset_set())), runtime_(std::make_unique<Runtime>(threads)) {
  // Made up front, so restarted() can be awaited before restart() is ever called.
  auto [sender, receiver] = make_oneshot<bool>();
  restarted_sender_.emplace(std::move(sender));
  restarted_receiver_.emplace(std::move(receiver));
}

FakeApp::~FakeApp() {
  runtime_->stop();
  // Parked waiters post their wake-up into the stopped context, whose destruction then frees them.
  parked_forever_.clear();
  restarted_sender_.reset();
  // Registered state may own I/O objects of the runtime (the agent's pipes): it goes while the runtime
  // still exists.
  states_.clear();
  runtime_.reset();
}

std::shared_ptr<Window> FakeApp::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return nullptr;
  return found->second;
}

std::unique_ptr<UpdaterBuilder> FakeApp::updater_builder() {
  std::lock_guard lock(mutex_);
  return make_updater_builder_ ? make_updater_builder_() : nullptr;
}

Result<void> FakeApp::build_tray(TrayIcon tray, MenuEventHandler on_menu_event) {
  tray_ = std::move(tray);
  // Each call replaces the tray and handler of an earlier one; it never fails.
  tray_handler_ = std::move(on_menu_event);
  return {};
}

bool FakeApp::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exit_requests_.push_back(code);
  // Wakes wait_for_exit_requests() so it can recheck the count.
  exit_requested_.notify_all();
  return true;
}

Task<void> FakeApp::restart() {
  OneShotReceiver<bool> never;
  {
    std::lock_guard lock(mutex_);
    ++restarts_;
    // Only the first restart fires restarted(); the sender is then gone, and later restarts are
    // only counted.
    if (restarted_sender_) std::move(*restarted_sender_).send(true);
    restarted_sender_.reset();
    auto [sender, receiver] = make_oneshot<bool>();
    // The sender is kept, never used, so the wait below never completes; the destructor drops it
    // once the runtime has stopped.
    parked_forever_.push_back(std::move(sender));
    never = std::move(receiver);
  }
  co_await std::move(never).receive();
}

void FakeApp::end_process(int code) {
  // _Exit skips atexit handlers and stream flushing, so buffered test output is written first.
  std::fflush(nullptr);
  std::_Exit(code);
}

void FakeApp::start_again_after_exit(std::vector<std::string> arguments, std::string working_directory,
                                     LaunchPrecedence precedence) {
  std::lock_guard lock(mutex_);
  launches_after_exit_.push_back({std::move(arguments), std::move(working_directory), precedence});
}

std::vector<FakeApp::LaunchAfterExit> FakeApp::launches_after_exit() const {
  std::lock_guard lock(mutex_);
  return launches_after_exit_;
}

std::shared_ptr<FakeWindow> FakeApp::add_window(std::string label, std::optional<std::string> url,
                                                std::optional<NativeWindow> native) {
  // Built before taking the lock; the label is copied here because it is moved into the map key
  // below.
  auto window = std::make_shared<FakeWindow>(label, std::move(url), native);
  std::lock_guard lock(mutex_);
  // Adding a label that is already present replaces the earlier window.
  windows_[std::move(label)] = window;
  return window;
}

void FakeApp::remove_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  // An unknown label is ignored.
  if (auto found = windows_.find(label); found != windows_.end()) windows_.erase(found);
}

void FakeApp::set_updater_builder(std::function<std::unique_ptr<UpdaterBuilder>()> make) {
  std::lock_guard lock(mutex_);
  make_updater_builder_ = std::move(make);
}

std::vector<int> FakeApp::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

std::vector<int> FakeApp::wait_for_exit_requests(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // Returns after a minute even when fewer have arrived, so callers check the size: with count 2
  // and one request, a one-element vector comes back.
  exit_requested_.wait_for(lock, std::chrono::minutes(1), [&] { return exit_requests_.size() >= count; });
  return exit_requests_;
}

int FakeApp::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

Task<void> FakeApp::restarted() {
  std::optional<OneShotReceiver<bool>> receiver;
  {
    std::lock_guard lock(mutex_);
    // Taken out, so only the first call waits; later calls find no receiver and complete at once.
    receiver = std::move(restarted_receiver_);
    restarted_receiver_.reset();
  }
  if (receiver) co_await std::move(*receiver).receive();
}

std::shared_ptr<void> FakeApp::find_state(std::type_index type) {
  std::lock_guard lock(mutex_);
  auto found = states_.find(type);
  // nullptr when manage() was never called for that type; managing the same type again replaces
  // the earlier value.
  return found == states_.end() ? nullptr : found->second;
}

}  // namespace tessway::shell::testing

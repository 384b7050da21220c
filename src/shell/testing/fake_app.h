// In-memory stand-ins of the window shell, for tests that must decide what a window reports or how a
// dialog is answered. The real backend is exercised end to end under Xvfb.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <variant>
#include <vector>

#include "src/base/oneshot.h"
#include "src/shell/app.h"

namespace tessway::shell::testing {

// A window whose page address the test sets; records every show, unminimize, set_focus and hide.
class FakeWindow final : public Window {
 public:
  // `url` nullopt: the address cannot be had. `native` nullopt: no toolkit window for a dialog's parent.
  FakeWindow(std::string label, std::optional<std::string> url,
             std::optional<NativeWindow> native = NativeWindow{reinterpret_cast<void*>(0x1)});

  const std::string& label() const override { return label_; }
  Task<std::optional<std::string>> page_url() override;
  std::optional<NativeWindow> native_window() override { return native_; }
  void show() override { record("show"); }
  void unminimize() override { record("unminimize"); }
  void set_focus() override { record("set_focus"); }
  void hide() override { record("hide"); }

  void set_url(std::optional<std::string> url);
  // The requests so far, in order: "show", "unminimize", "set_focus", "hide".
  std::vector<std::string> requests() const;

 private:
  void record(std::string request);

  const std::string label_;
  const std::optional<NativeWindow> native_;
  mutable std::mutex mutex_;
  std::optional<std::string> url_;
  std::vector<std::string> requests_;
};

// Answers the callback never gets: the dialog could not be shown, so the waiting task sees "closed".
struct Dropped {};

// Answers dialogs from scripts the test sets up front, calling the callback on the caller's thread; a
// dialog that arrives with its script empty is dropped. Records every dialog and picker it was handed.
class FakeDialogs final : public DialogFacility {
 public:
  using MessageAnswer = std::variant<bool, Dropped>;
  using PickerAnswer = std::variant<std::optional<PickedItem>, Dropped>;

  void show_message(MessageDialog dialog, std::function<void(bool ok)> answer) override;
  void pick_folder(FolderPicker picker, std::function<void(std::optional<PickedItem>)> answer) override;

  void answer_messages(std::vector<MessageAnswer> answers);
  void answer_pickers(std::vector<PickerAnswer> answers);
  std::vector<MessageDialog> messages() const;
  std::vector<FolderPicker> pickers() const;

 private:
  mutable std::mutex mutex_;
  std::deque<MessageAnswer> message_answers_;
  std::deque<PickerAnswer> picker_answers_;
  std::vector<MessageDialog> messages_;
  std::vector<FolderPicker> pickers_;
};

// A login item held in memory; each operation can be made to fail.
class FakeLoginItem final : public LoginItem {
 public:
  Result<void> enable() override;
  Result<void> disable() override;
  Result<bool> is_enabled() override;

  void set_enabled(bool enabled);
  void fail_changes(bool fail);
  void fail_queries(bool fail);
  // "enable" and "disable" in the order asked.
  std::vector<std::string> changes() const;

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  bool fail_changes_ = false;
  bool fail_queries_ = false;
  std::vector<std::string> changes_;
};

// An App over the compiled-in context, with its own runtime, the fakes above and the windows the test adds.
class FakeApp final : public App {
 public:
  explicit FakeApp(unsigned threads = 4);
  ~FakeApp() override;

  const AppContext& context() const override { return context_; }
  Runtime& runtime() override { return *runtime_; }
  std::shared_ptr<Window> window(std::string_view label) override;
  DialogFacility& dialogs() override { return dialogs_; }
  LoginItem& login_item() override { return login_item_; }
  std::unique_ptr<UpdaterBuilder> updater_builder() override;
  Result<void> build_tray(TrayIcon tray, MenuEventHandler on_menu_event) override;
  std::optional<std::filesystem::path> resource_dir() const override { return resource_dir_; }
  bool request_exit(int code) override;
  // Ends the test process with `code`: a test that gets here has lost its event loop.
  [[noreturn]] void end_process(int code) override;
  // Records the restart, then waits until the App goes.
  Task<void> restart() override;
  // Records the launch; starts nothing.
  void start_again_after_exit(std::vector<std::string> arguments, std::string working_directory,
                              LaunchPrecedence precedence) override;

  struct LaunchAfterExit {
    std::vector<std::string> arguments;
    std::string working_directory;
    LaunchPrecedence precedence;
  };

  template <class T>
  void manage(T value) {
    std::lock_guard lock(mutex_);
    states_[typeid(T)] = std::make_shared<T>(std::move(value));
  }

  // A window that window() finds (it stands for one that exists and shows a page). `native` nullopt: it
  // has no toolkit window for a dialog's parent.
  std::shared_ptr<FakeWindow> add_window(
      std::string label, std::optional<std::string> url,
      std::optional<NativeWindow> native = NativeWindow{reinterpret_cast<void*>(0x1)});
  void remove_window(std::string_view label);
  FakeDialogs& fake_dialogs() { return dialogs_; }
  FakeLoginItem& fake_login_item() { return login_item_; }
  void set_updater_builder(std::function<std::unique_ptr<UpdaterBuilder>()> make);
  void set_resource_dir(std::optional<std::filesystem::path> dir) { resource_dir_ = std::move(dir); }
  // Exit codes asked for, in order.
  std::vector<int> exit_requests() const;
  // Blocks until at least `count` exits have been asked for (or a minute has passed, so a broken test
  // ends instead of hanging), then gives them all.
  std::vector<int> wait_for_exit_requests(std::size_t count) const;
  int restarts() const;
  // Every start_again_after_exit() so far, in order.
  std::vector<LaunchAfterExit> launches_after_exit() const;
  // Completes when restart() has been called (once per App).
  Task<void> restarted();
  const std::optional<TrayIcon>& tray() const { return tray_; }
  MenuEventHandler& tray_handler() { return tray_handler_; }

 protected:
  std::shared_ptr<void> find_state(std::type_index type) override;

 private:
  AppContext context_;
  FakeDialogs dialogs_;
  FakeLoginItem login_item_;
  std::optional<std::filesystem::path> resource_dir_;
  std::optional<TrayIcon> tray_;
  MenuEventHandler tray_handler_;
  mutable std::mutex mutex_;
  mutable std::condition_variable exit_requested_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::function<std::unique_ptr<UpdaterBuilder>()> make_updater_builder_;
  std::vector<int> exit_requests_;
  std::vector<LaunchAfterExit> launches_after_exit_;
  int restarts_ = 0;
  std::optional<OneShotSender<bool>> restarted_sender_;
  std::optional<OneShotReceiver<bool>> restarted_receiver_;
  std::vector<OneShotSender<bool>> parked_forever_;
  // Last, so it stops (and drops every suspended task) before the members above go.
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace tessway::shell::testing

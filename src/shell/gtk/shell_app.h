// The running application of the GTK shell: the App the program sees, and what the shell's own parts
// (windows, the command router, the test driver) reach behind it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "src/shell/builder.h"
#include "src/shell/gtk/glib_ptr.h"
#include "src/shell/gtk/main_queue.h"
#include "src/shell/updater/https_updater.h"

namespace tessway::shell::gtk {

class AppearanceWatch;
class GtkDialogs;
class ShellWindow;
class Tray;

// What the builder collected before the application was built.
struct Registrations {
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::optional<SecondInstanceCallback> second_instance;
  bool dialogs = false;
  std::optional<std::vector<std::string>> login_item_arguments;
  bool updater = false;
  // The system's trust store unless a test build names its own authority.
  updater::UpdaterOptions updater_options;
  InvokeHandler invoke_handler;
  WindowEventHook window_event_hook;
  SetupHook setup_hook;
  std::chrono::milliseconds session_end_wait = DEFAULT_SESSION_END_WAIT;
};

class ShellApp final : public App {
 public:
  // On the main thread: registers with the single-instance guard and, as the running instance, creates
  // the windows of the context, hidden unless they are defined visible. In a second launch while an
  // instance runs, hands the arguments over and ends the process with code 0; when that instance is in the
  // last moment of its end and takes no launch, waits for it to go and runs as the instance.
  static Result<std::unique_ptr<ShellApp>> create(AppContext context, Registrations registrations);
  // On the main thread.
  ~ShellApp() override;

  const AppContext& context() const override { return context_; }
  Runtime& runtime() override { return *runtime_; }
  std::shared_ptr<Window> window(std::string_view label) override;
  DialogFacility& dialogs() override;
  LoginItem& login_item() override;
  std::unique_ptr<UpdaterBuilder> updater_builder() override;
  Result<void> build_tray(TrayIcon tray, MenuEventHandler on_menu_event) override;
  std::optional<std::filesystem::path> resource_dir() const override;
  bool request_exit(int code) override;
  void cleanup_before_exit() override;
  Task<void> restart() override;
  void start_again_after_exit(std::vector<std::string> arguments, std::string working_directory,
                              LaunchPrecedence precedence) override;

  // On the main thread, once: runs the event loop until an exit goes ahead; returns its code. A restart exit,
  // or a launch while the program was ending, starts the program again first.
  int run(RunEventCallback on_run_event);

  // The shell's own parts, on the main thread unless said otherwise.
  const std::shared_ptr<MainQueue>& queue() const { return queue_; }
  // Any thread.
  std::shared_ptr<ShellWindow> find_window(std::string_view label);
  // The toolkit window behind a handle the program passed back, only while it is one of ours and alive.
  GtkWindow* live_window(NativeWindow handle);
  // A page's call of a command: a shell command runs only when the permission table admits it; any
  // other goes to the program's handler, unchecked, and is refused when the handler does not take it.
  void route(ShellWindow& window, const std::string& command, json::Value args,
             std::shared_ptr<Responder> responder);
  // A close request of one window; true when the close goes ahead.
  bool close_requested(ShellWindow& window);
  void window_destroyed(ShellWindow& window);

 protected:
  std::shared_ptr<void> find_state(std::type_index type) override;

 private:
  ShellApp(AppContext context, Registrations registrations);

  Result<void> start_primary();
  // Registers on the session bus as the running instance, or hands this launch over to the one that runs
  // and ends the process with code 0. An instance in the last moment of its end may answer neither: this
  // launch then waits for it to leave the bus and tries again, within a bound.
  Result<void> register_or_hand_over(bool register_session);
  // The launch's arguments and working directory to the running instance: true once it has taken them;
  // otherwise `refusal` says why not.
  bool hand_over(std::string& refusal);
  void run_setup();
  void deliver_exit_request(std::optional<int> code);
  void deliver_reopen();
  void end_loop(int code);
  void close_windows();
  // The windows as they are now, copied out so that each can be called without the lock.
  std::vector<std::shared_ptr<ShellWindow>> windows_snapshot() const;
  int exit_with_the_session();
  // On the main thread, inside Xlib, once the display has gone: the code the process ends with.
  int display_lost();

  // How the program starts again: with a launch's arguments (the program path first) in its working
  // directory ("" for this process's own).
  struct Launch {
    std::vector<std::string> arguments;
    std::string working_directory;
  };
  void start_again_if_asked();
  void start_again(const Launch& launch);

  // How far the end of the program has come. It only moves forward, one step at a time, each step in one
  // function (named beside it):
  //   running   the loop runs and an exit request may be held back;
  //   ending    an exit has gone ahead (begin_ending), or the session ended: launches handed over are still
  //             kept for a new start;
  //   deciding  the program starts again with the launch kept, or finds it need not (close_launches): a
  //             launch that comes now is refused, and its launcher starts the program itself;
  //   decided   the process may end (end_decided).
  enum class Stage { running, ending, deciding, decided };
  // Whether close_launches first gives the launches under way their bounded time to pass through the
  // program's callback.
  enum class LaunchesUnderWay { awaited, dropped };
  // running -> ending; false when the end had already begun.
  bool begin_ending();
  // ending -> deciding: the launch to start again with, if one was kept.
  std::optional<Launch> close_launches(LaunchesUnderWay under_way);
  // deciding -> decided.
  void end_decided();
  bool running() const;

  // A second launch on its way to the program's callback, from its arrival until the callback has
  // returned or its task has been dropped. Its launcher waits for the answer: taken when the launch was
  // kept for a new start, or the callback returned before the program began to decide; refused otherwise.
  class LaunchInFlight {
   public:
    LaunchInFlight(ShellApp& app, GApplicationCommandLine* command_line);
    LaunchInFlight(LaunchInFlight&& other) noexcept
        : app_(std::exchange(other.app_, nullptr)),
          command_line_(std::move(other.command_line_)),
          kept_(other.kept_) {}
    LaunchInFlight& operator=(LaunchInFlight&&) = delete;
    ~LaunchInFlight();

    // Runs the program's callback for this launch on the calling thread.
    void deliver(const SecondInstanceCallback& callback, std::vector<std::string> arguments,
                 std::string working_directory);

   private:
    friend class ShellApp;
    ShellApp* app_;
    GObjectPtr<GApplicationCommandLine> command_line_;
    // Set under the stage's lock when the callback asked for a new start while launches were still kept.
    bool kept_ = false;
  };
  // The launch whose callback runs on this thread, so that the new start it asks for counts as its own.
  static thread_local LaunchInFlight* delivering_;

  static int on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                             gpointer self);
  static void on_activate(GApplication* application, gpointer self);

  AppContext context_;
  Registrations registrations_;
  std::shared_ptr<MainQueue> queue_;
  std::optional<std::filesystem::path> executable_;
  std::vector<std::string> arguments_;

  GtkApplication* application_ = nullptr;
  // The session bus the application registered on; nullptr without one. Kept past the loop's end, when
  // GLib has already unregistered the application, for a restart to release the identifier's name and for
  // the launchers' answers to leave.
  GDBusConnection* bus_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GdkPixbuf* window_icon_ = nullptr;
  std::unique_ptr<AppearanceWatch> appearance_;
  std::unique_ptr<GtkDialogs> dialogs_;
  std::unique_ptr<LoginItem> login_item_;
  std::vector<std::unique_ptr<Tray>> trays_;
  std::optional<std::filesystem::path> tray_icon_dir_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<ShellWindow>, std::less<>> windows_;
  bool closing_windows_ = false;

  RunEventCallback on_run_event_;
  std::vector<guint> signal_sources_;
  guint setup_source_ = 0;
  bool ran_ = false;
  int exit_code_ = 0;

  // One lock for how far the end has come and for the launches that meet it: the main thread, the
  // runtime's workers and an exit forced from a worker all read them.
  mutable std::mutex stage_mutex_;
  std::condition_variable stage_changed_;
  Stage stage_ = Stage::running;
  // The launches on their way through the program's callback; the decision waits for them, within a bound.
  int launches_in_flight_ = 0;
  // The launch the program starts again with once it has ended.
  std::optional<Launch> launch_after_exit_;

  // Stopped first when the application goes (see ~ShellApp), so that no task runs while the rest goes.
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace tessway::shell::gtk

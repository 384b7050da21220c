// The running application of the GTK shell: the App the program sees, and what the shell's own parts
// (windows, the command router, the test driver) reach behind it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "src/shell/builder.h"
#include "src/shell/gtk/end_of_run.h"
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
  // instance runs, hands the launch over instead; when that instance is in the last moment of its end and
  // takes no launch, waits for it to go and runs as the instance.
  using Created = std::variant<std::unique_ptr<ShellApp>, HandedOver>;
  static Result<Created> create(AppContext context, Registrations registrations);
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
  [[noreturn]] void end_process(int code) override;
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
  ShellApp(AppContext context, Registrations registrations, std::vector<std::string> arguments,
           GObjectPtr<GtkApplication> application);

  Result<void> start_primary();
  void run_setup();
  void deliver_exit_request(std::optional<int> code);
  void deliver_reopen();
  void end_loop(int code);
  // Once the loop has ended for an exit that went ahead: nothing of the toolkit is left to run.
  void close_toolkit();
  void close_windows();
  // The windows as they are now, copied out so that each can be called without the lock.
  std::vector<std::shared_ptr<ShellWindow>> windows_snapshot() const;
  // The desktop session has ended under the program (GTK ended the loop, or the display went): the end is
  // decided at once, and the exit request it makes is delivered all the same.
  void end_with_the_session();
  // The steps of the end that touch the desktop.
  void start_again(const EndOfRun::Launch& launch);
  void send_launch_answers();
  [[noreturn]] void clean_up_and_exit(int code);
  void remove_tray_icon_dir();

  static int on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                             gpointer self);
  static void on_activate(GApplication* application, gpointer self);

  AppContext context_;
  Registrations registrations_;
  std::shared_ptr<MainQueue> queue_;
  std::optional<std::filesystem::path> executable_;
  std::vector<std::string> arguments_;

  GObjectPtr<GtkApplication> application_;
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
  // Kept until the application goes: removing the last source of a signal gives it back its default
  // action, and a signal in the end of the run would then end the process on the spot.
  std::vector<guint> signal_sources_;
  guint setup_source_ = 0;
  bool ran_ = false;

  // How far the end of the run has come, and the launches that meet it.
  EndOfRun end_;

  // Stopped first when the application goes (see ~ShellApp), so that no task runs while the rest goes.
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace tessway::shell::gtk

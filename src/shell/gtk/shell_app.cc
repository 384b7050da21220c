#include "src/shell/gtk/shell_app.h"

#include <glib-unix.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/shell/gtk/appearance.h"
#include "src/shell/gtk/display_loss.h"
#include "src/shell/gtk/glib_ptr.h"
#include "src/shell/gtk/gtk_dialogs.h"
#include "src/shell/gtk/ipc.h"
#include "src/shell/gtk/page_scheme.h"
#include "src/shell/gtk/process.h"
#include "src/shell/gtk/single_instance.h"
#include "src/shell/gtk/tray.h"
#include "src/shell/gtk/web_window.h"

namespace tessway::shell::gtk {

namespace {

// A setup hook that fails stops the program, as a failure the program cannot run without does.
constexpr int kSetupFailedExitCode = 101;
// A thread other than the main one that meets the loss of the display ends the process with this code, as
// the toolkit itself would: the main thread may be held inside Xlib, so the quit sequence cannot run.
constexpr int kDisplayLostElsewhereExitCode = 1;
constexpr const char* kSessionManagerName = "org.gnome.SessionManager";

class ExitRequest final : public RunEvent {
 public:
  explicit ExitRequest(std::optional<int> code) : code_(code) {}
  Kind kind() const override { return Kind::exit_requested; }
  std::optional<int> exit_code() const override { return code_; }
  void prevent_exit() override { prevented_ = true; }
  // A restart cannot be held back.
  bool held_back() const { return prevented_ && code_ != RESTART_EXIT_CODE; }

 private:
  std::optional<int> code_;
  bool prevented_ = false;
};

class Reopen final : public RunEvent {
 public:
  Kind kind() const override { return Kind::reopen; }
  std::optional<int> exit_code() const override { return std::nullopt; }
  void prevent_exit() override {}
};

class CloseRequest final : public WindowEvent {
 public:
  Kind kind() const override { return Kind::close_requested; }
  void prevent_close() override { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

[[noreturn]] void stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

GdkPixbuf* make_icon(const Image& image) {
  const std::size_t size = std::size_t{image.width} * image.height * 4;
  if (image.width == 0 || image.height == 0 || image.rgba.size() != size) return nullptr;
  GBytes* pixels = g_bytes_new(image.rgba.data(), size);
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                              static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(pixels);
  return icon;
}

std::atomic<unsigned> tray_count{0};

bool session_manager_present() {
  GObjectPtr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)};
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kSessionManagerName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace

ShellApp::ShellApp(AppContext context, Registrations registrations, std::vector<std::string> arguments,
                   GObjectPtr<GtkApplication> application)
    : context_(std::move(context)),
      registrations_(std::move(registrations)),
      queue_(MainQueue::create()),
      executable_(executable_path()),
      arguments_(std::move(arguments)),
      application_(std::move(application)),
      end_({.start_again = [this](const EndOfRun::Launch& launch) { start_again(launch); },
            .send_answers = [this] { send_launch_answers(); },
            .exit = [this](int code) { clean_up_and_exit(code); }}) {}

Result<ShellApp::Created> ShellApp::create(AppContext context, Registrations registrations) {
  // The program's texts and dialogs are English whatever the user's locale, and its number formatting
  // must not follow it: GTK is kept from switching the process's locale.
  if (gdk_display_get_default() == nullptr) gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return MessageError{"cannot open the display"};
  const std::string identifier = context.identity.identifier;
  if (!g_application_id_is_valid(identifier.c_str())) {
    return MessageError{"invalid application identifier `" + identifier + "`"};
  }
  g_set_prgname(identifier.c_str());
  g_set_application_name(context.identity.product_name.c_str());

  // Where the desktop has a session manager, GTK answers it for the application, and its end of the
  // session ends the loop, which run() turns into an exit request. (Where there is none, GTK would warn.)
  std::vector<std::string> arguments = process_arguments();
  auto registered = register_or_hand_over({.identifier = identifier,
                                           .single_instance = registrations.second_instance.has_value(),
                                           .register_session = session_manager_present(),
                                           .arguments = arguments,
                                           .ending_instance_bound = ending_instance_bound(registrations.session_end_wait)});
  if (!registered) return MessageError{registered.error()};
  if (std::holds_alternative<HandedOver>(registered.value())) return Created(HandedOver{});
  std::unique_ptr<ShellApp> app(new ShellApp(std::move(context), std::move(registrations), std::move(arguments),
                                             std::get<GObjectPtr<GtkApplication>>(std::move(registered).value())));
  if (auto started = app->start_primary(); !started) return MessageError{started.error()};
  return Created(std::move(app));
}

Result<void> ShellApp::start_primary() {
  const std::string& identifier = context_.identity.identifier;
  GApplication* application = G_APPLICATION(application_.get());
  g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), this);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), this);
  if (GDBusConnection* bus = g_application_get_dbus_connection(application)) {
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  }
  // The application runs until an exit request goes ahead, with or without windows.
  g_application_hold(application);

  // The desktop's "Quit" of the application (on the bus: org.gtk.Actions, action "quit").
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                     static_cast<ShellApp*>(self)->deliver_exit_request(std::nullopt);
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(quit));
  g_object_unref(quit);

  runtime_ = std::make_unique<Runtime>();
  web_context_ = make_web_context(context_);
  window_icon_ = make_icon(context_.default_window_icon);
  if (window_icon_ != nullptr) gtk_window_set_default_icon(window_icon_);
  appearance_ = std::make_unique<AppearanceWatch>(g_application_get_dbus_connection(application));

  const std::string icon_dir = std::string(g_get_user_runtime_dir()) + "/" + identifier + "-XXXXXX";
  std::vector<char> icon_dir_name(icon_dir.begin(), icon_dir.end());
  icon_dir_name.push_back('\0');
  if (g_mkdtemp(icon_dir_name.data()) != nullptr) tray_icon_dir_ = std::filesystem::path(icon_dir_name.data());

  if (registrations_.dialogs) {
    dialogs_ = std::make_unique<GtkDialogs>(queue_, [this](NativeWindow handle) { return live_window(handle); });
  }
  if (registrations_.login_item_arguments) {
    login_item_ = make_login_item(identifier, executable_.value_or(std::filesystem::path()),
                                  *registrations_.login_item_arguments);
  }

  for (const WindowConfig& config : context_.windows) {
    if (!config.create) continue;
    if (find_window(config.label)) return MessageError{"two windows are labelled `" + config.label + "`"};
    auto window = ShellWindow::create(*this, web_context_, config, window_icon_);
    std::lock_guard lock(windows_mutex_);
    windows_.emplace(config.label, std::move(window));
  }
  return {};
}

ShellApp::~ShellApp() {
  // Workers first: nothing may post, look a window up or open a dialog while the rest goes.
  if (runtime_) runtime_->stop();
  queue_->close();
  close_windows();
  trays_.clear();
  dialogs_.reset();
  appearance_.reset();
  login_item_.reset();
  // The registered state and the program's hooks may own I/O objects of the runtime (the agent's pipes):
  // they go while the runtime still exists.
  registrations_ = Registrations{};
  on_run_event_ = nullptr;
  runtime_.reset();
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (window_icon_ != nullptr) g_object_unref(window_icon_);
  application_.reset();
  if (bus_ != nullptr) g_object_unref(bus_);
  give_back_display_loss();
  for (guint source : signal_sources_) g_source_remove(source);
  remove_tray_icon_dir();
}

std::shared_ptr<Window> ShellApp::window(std::string_view label) { return find_window(label); }

std::shared_ptr<ShellWindow> ShellApp::find_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

GtkWindow* ShellApp::live_window(NativeWindow handle) {
  std::lock_guard lock(windows_mutex_);
  for (const auto& [label, window] : windows_) {
    if (window->gtk_window() != nullptr && window->gtk_window() == handle.handle) return window->gtk_window();
  }
  return nullptr;
}

DialogFacility& ShellApp::dialogs() {
  if (!dialogs_) stop("the dialog facility was used without being registered");
  return *dialogs_;
}

LoginItem& ShellApp::login_item() {
  if (!login_item_) stop("the login-item facility was used without being registered");
  return *login_item_;
}

std::unique_ptr<UpdaterBuilder> ShellApp::updater_builder() {
  if (!registrations_.updater) stop("the updater facility was used without being registered");
  return updater::make_updater_builder(context_, executable_.value_or(std::filesystem::path()),
                                       registrations_.updater_options);
}

Result<void> ShellApp::build_tray(TrayIcon tray, MenuEventHandler on_menu_event) {
  if (!queue_->is_main_thread()) return MessageError{"the tray icon can only be built on the main thread"};
  if (!tray_icon_dir_) return MessageError{"no folder for the tray icon could be made"};
  const std::string id = context_.identity.identifier + "-tray-" + std::to_string(++tray_count);
  // The windows follow the tray host: without one, a hidden window could not be reached again.
  auto follow_host = [this](bool shown) {
    for (const auto& window : windows_snapshot()) window->set_tray_shown(shown);
  };
  auto made = Tray::create(*this, id, *tray_icon_dir_, std::move(tray), std::move(on_menu_event), bus_,
                           std::move(follow_host));
  if (!made) return MessageError{made.error()};
  trays_.push_back(std::move(made).value());
  return {};
}

std::optional<std::filesystem::path> ShellApp::resource_dir() const {
  return executable_ ? resources_beside(*executable_) : std::nullopt;
}

bool ShellApp::request_exit(int code) {
  if (!end_.running()) return false;
  return queue_->run([this, code] { deliver_exit_request(code); });
}

void ShellApp::end_process(int code) {
  end_.end_process(code);
  // Only a test's exit step returns.
  std::abort();
}

Task<void> ShellApp::restart() {
  request_exit(RESTART_EXIT_CODE);
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  for (;;) co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

void ShellApp::start_again_after_exit(std::vector<std::string> arguments, std::string working_directory,
                                      LaunchPrecedence precedence) {
  // A launch that comes once the program decides is refused instead, and its launcher starts the program.
  end_.keep({std::move(arguments), std::move(working_directory)}, precedence);
}

int ShellApp::run(RunEventCallback on_run_event) {
  if (ran_) return end_.code();
  ran_ = true;
  on_run_event_ = std::move(on_run_event);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources_.push_back(g_unix_signal_add(
        signal,
        [](gpointer self) {
          static_cast<ShellApp*>(self)->deliver_exit_request(std::nullopt);
          return gboolean{G_SOURCE_CONTINUE};
        },
        this));
  }
  // Ahead of anything posted meanwhile, once the loop runs.
  const guint setup = g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) {
        auto* app = static_cast<ShellApp*>(self);
        app->setup_source_ = 0;
        app->run_setup();
        return gboolean{G_SOURCE_REMOVE};
      },
      this, nullptr);
  setup_source_ = setup;
  take_over_display_loss({.on_main_thread =
                              [this] {
                                end_with_the_session();
                                end_process(0);
                              },
                          .elsewhere = [this] { end_.end_process_at_once(kDisplayLostElsewhereExitCode); }});

  g_application_run(G_APPLICATION(application_.get()), 0, nullptr);

  // An exit that went ahead began the end before the loop ended. Otherwise GTK ended the loop, as it does
  // for the desktop's session manager at the end of the session.
  if (end_.running()) {
    end_with_the_session();
  } else {
    close_toolkit();
    end_.decide_and_start_again({arguments_, {}});
  }
  return end_.code();
}

void ShellApp::run_setup() {
  if (!registrations_.setup_hook) return;
  Result<void> done = registrations_.setup_hook(*this);
  if (done) return;
  std::fprintf(stderr, "the application's setup failed: %s\n", done.error().c_str());
  end_loop(kSetupFailedExitCode);
}

void ShellApp::deliver_exit_request(std::optional<int> code) {
  if (!end_.running()) return;
  ExitRequest event(code);
  if (on_run_event_) on_run_event_(*this, event);
  if (event.held_back()) return;
  end_loop(code.value_or(0));
}

void ShellApp::deliver_reopen() {
  if (!end_.running() || !on_run_event_) return;
  Reopen event;
  on_run_event_(*this, event);
}

void ShellApp::end_loop(int code) {
  // Only the main thread ends the loop, once.
  if (!end_.begin_ending(code)) return;
  g_application_release(G_APPLICATION(application_.get()));
  g_application_quit(G_APPLICATION(application_.get()));
}

void ShellApp::close_toolkit() {
  if (setup_source_ != 0) g_source_remove(setup_source_);
  setup_source_ = 0;
  queue_->close();
  close_windows();
  trays_.clear();
  if (dialogs_) dialogs_->close_all();
  appearance_.reset();
}

void ShellApp::end_with_the_session() {
  // Nothing starts again into a session that has gone, and nothing of the toolkit runs any more: the display
  // may go at any moment.
  const bool loop_was_running = end_.begin_ending(0);
  end_.decide_no_new_start();
  if (!loop_was_running) return;
  // The end of the session is an exit request all the same. One that the program holds back leaves the
  // end of the process to it: its exit request then finds the loop gone, and it ends the process itself.
  ExitRequest event(std::nullopt);
  if (on_run_event_) on_run_event_(*this, event);
  if (event.held_back()) std::this_thread::sleep_for(registrations_.session_end_wait);
}

void ShellApp::close_windows() {
  closing_windows_ = true;
  for (const auto& window : windows_snapshot()) window->destroy();
}

std::vector<std::shared_ptr<ShellWindow>> ShellApp::windows_snapshot() const {
  std::vector<std::shared_ptr<ShellWindow>> windows;
  std::lock_guard lock(windows_mutex_);
  for (const auto& [label, window] : windows_) windows.push_back(window);
  return windows;
}

bool ShellApp::close_requested(ShellWindow& window) {
  CloseRequest event;
  if (registrations_.window_event_hook) registrations_.window_event_hook(window, event);
  return !event.prevented();
}

void ShellApp::window_destroyed(ShellWindow& window) {
  bool none_left = false;
  {
    std::lock_guard lock(windows_mutex_);
    auto found = windows_.find(window.label());
    if (found != windows_.end() && found->second.get() == &window) windows_.erase(found);
    none_left = windows_.empty();
  }
  // Closing the last window asks the application to quit, which the run-event callback may hold back.
  if (none_left && !closing_windows_) deliver_exit_request(std::nullopt);
}

void ShellApp::route(ShellWindow& window, const std::string& command, json::Value args,
                     std::shared_ptr<Responder> responder) {
  if (auto shell_command = shell_command_name(command)) {
    const std::string page = window.current_url().value_or(std::string());
    if (check_shell_command(context_.permissions, shell_command->area, shell_command->name, window.label(), page) !=
        Admission::admitted) {
      responder->reject(not_allowed_refusal(command));
      return;
    }
    auto result = run_shell_command(context_, window, *shell_command, args);
    if (!result) {
      responder->reject(not_allowed_refusal(command));
    } else if (result->ok()) {
      responder->resolve(std::move(*result).value());
    } else {
      responder->reject(result->error());
    }
    return;
  }
  InvokeCall call{command, std::move(args), window.shared_from_this(), responder};
  const bool taken = registrations_.invoke_handler && registrations_.invoke_handler(*this, call);
  if (!taken) responder->reject(unknown_command_refusal(command));
}

std::shared_ptr<void> ShellApp::find_state(std::type_index type) {
  auto found = registrations_.states.find(type);
  return found == registrations_.states.end() ? nullptr : found->second;
}

int ShellApp::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
  auto* app = static_cast<ShellApp*>(self);
  // The application's own launch arrives here too; only a second launch is handed to the program.
  if (!g_application_command_line_get_is_remote(command_line) || !app->registrations_.second_instance) return 0;
  gint count = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &count);
  std::vector<std::string> arguments(argv, argv + count);
  g_strfreev(argv);
  const gchar* directory = g_application_command_line_get_cwd(command_line);
  // The launcher waits for this answer. It goes out with the last reference of the command line, given up
  // once the launch has passed through the program's callback, or its task was dropped.
  auto* held = G_APPLICATION_COMMAND_LINE(g_object_ref(command_line));
  EndOfRun::LaunchInFlight in_flight = app->end_.arrive([held](bool taken) {
    if (!taken) g_application_command_line_set_exit_status(held, LAUNCH_REFUSED);
    g_object_unref(held);
  });
  asio::post(app->runtime_->executor(),
             [app, callback = *app->registrations_.second_instance, arguments = std::move(arguments),
              directory = std::string(directory ? directory : ""), in_flight = std::move(in_flight)]() mutable {
               in_flight.deliver([&] { callback(*app, std::move(arguments), std::move(directory)); });
             });
  return 0;
}

void ShellApp::on_activate(GApplication*, gpointer self) { static_cast<ShellApp*>(self)->deliver_reopen(); }

void ShellApp::start_again(const EndOfRun::Launch& launch) {
  if (!executable_) {
    std::fprintf(stderr, "the program cannot start again: its executable is unknown\n");
    return;
  }
  // The new process must find the identifier's name free, or it would hand its launch to this one. GLib
  // no longer hands out the application's connection once the loop has ended: the one kept asks.
  if (bus_ != nullptr) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", context_.identity.identifier.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
  // The executable as it is now on disk (an update replaced it), with the launch's arguments.
  std::string file = executable_->string();
  std::vector<std::string> arguments = launch.arguments;
  if (arguments.empty()) arguments.push_back(file);
  std::vector<char*> argv{file.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const char* directory = launch.working_directory.empty() ? nullptr : launch.working_directory.c_str();
  GError* failure = nullptr;
  if (!g_spawn_async(directory, argv.data(), nullptr, G_SPAWN_FILE_AND_ARGV_ZERO, nullptr, nullptr, nullptr,
                     &failure)) {
    GErrorPtr error(failure);
    std::fprintf(stderr, "the program cannot start again: %s\n", error->message);
  }
}

void ShellApp::send_launch_answers() {
  // An answer still on its way when the process ends is lost: its launcher starts the program itself, even
  // when its launch was taken.
  if (bus_ != nullptr) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

void ShellApp::clean_up_and_exit(int code) {
  remove_tray_icon_dir();
  std::fflush(nullptr);
  std::_Exit(code);
}

void ShellApp::remove_tray_icon_dir() {
  // The tray icon's folder is the one thing of the shell's that outlives the process.
  if (!tray_icon_dir_) return;
  std::error_code ignored;
  std::filesystem::remove_all(*tray_icon_dir_, ignored);
}

}  // namespace tessway::shell::gtk

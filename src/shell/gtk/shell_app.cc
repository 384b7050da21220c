#include "src/shell/gtk/shell_app.h"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/context/serve.h"
#include "src/shell/gtk/appearance.h"
#include "src/shell/gtk/display_loss.h"
#include "src/shell/gtk/glib_ptr.h"
#include "src/shell/gtk/gtk_dialogs.h"
#include "src/shell/gtk/ipc.h"
#include "src/shell/gtk/process.h"
#include "src/shell/gtk/tray.h"
#include "src/shell/gtk/web_window.h"

namespace tessway::shell::gtk {

namespace {

// A setup hook that fails stops the program, as a failure the program cannot run without does.
constexpr int kSetupFailedExitCode = 101;
// Once the loop has ended, how long a second launch handed over before may take to pass through the
// program's callback before the program decides whether it starts again.
constexpr std::chrono::seconds kLaunchHandOverBound{10};
// How long a launch waits for an instance in the last moment of its end to leave the bus: longer than that
// instance waits for the launches handed over before.
constexpr std::chrono::seconds kEndingInstanceBound = kLaunchHandOverBound + std::chrono::seconds(5);
// What a launcher is answered when the instance is ending and does not start the program again for it: any
// code but 0 makes it start the program itself once the instance has gone (75, "try again").
constexpr int kLaunchRefused = 75;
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

// What the page scheme's handler needs; owned by the web context, which may outlive the application.
struct PageSite {
  AssetSet assets;
  SecurityPolicy policy;
};

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const auto& site = *static_cast<PageSite*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<AssetResponse> response = serve_asset(site.assets, site.policy, path ? path : "/");
  if (!response) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  auto* body = new std::vector<std::uint8_t>(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer b) { delete static_cast<std::vector<std::uint8_t>*>(b); }, body);
  GObjectPtr<GInputStream> stream{g_memory_input_stream_new_from_bytes(bytes)};
  const gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);

  GObjectPtr<WebKitURISchemeResponse> answer{webkit_uri_scheme_response_new(stream.get(), size)};
  const std::string content_type(response->content_type);
  webkit_uri_scheme_response_set_status(answer.get(), SOUP_STATUS_OK, nullptr);
  webkit_uri_scheme_response_set_content_type(answer.get(), content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  for (const Header& header : response->headers) {
    soup_message_headers_append(headers, header.name.c_str(), header.value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

WebKitWebContext* make_web_context(const AppContext& context) {
  WebKitWebContext* web_context = webkit_web_context_new();
  const std::string scheme(PAGE_SCHEME);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_page,
                                         new PageSite{context.assets, context.security},
                                         [](gpointer site) { delete static_cast<PageSite*>(site); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Without both, newer WebKitGTK refuses top-level navigations to the scheme and treats its pages as
  // insecure.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return web_context;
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

// The unique name that owns `name` on the bus; "" when none does.
std::string name_owner(GDBusConnection* bus, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string text(owner);
  g_variant_unref(reply);
  return text;
}

// Waits until `owner` no longer owns `name` on the bus, or nobody does: true once that holds (at once when
// it already does), false when the deadline passes first.
bool wait_for_owner_to_leave(GDBusConnection* bus, const std::string& name, const std::string& owner,
                             std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  struct Watch {
    const std::string& owner;
    bool left = false;
    bool timed_out = false;
  } watch{owner};
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // Subscribed before the owner is asked for, so that its leaving cannot fall between the two.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      name.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        auto& watch = *static_cast<Watch*>(data);
        const gchar* old_owner = nullptr;
        const gchar* new_owner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", nullptr, &old_owner, &new_owner);
        if (watch.owner == old_owner || *new_owner == '\0') watch.left = true;
      },
      &watch, nullptr);
  const std::string now = name_owner(bus, name);
  watch.left = now != owner || now.empty();
  GSource* timeout = g_timeout_source_new(static_cast<guint>(left.count()));
  g_source_set_callback(
      timeout,
      [](gpointer data) {
        static_cast<Watch*>(data)->timed_out = true;
        return gboolean{G_SOURCE_REMOVE};
      },
      &watch, nullptr);
  g_source_attach(timeout, context);
  while (!watch.left && !watch.timed_out) g_main_context_iteration(context, TRUE);
  g_source_destroy(timeout);
  g_source_unref(timeout);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return watch.left;
}

// Drops this program's hold on `connection` and waits until the connection has gone, or the deadline has
// passed: false then. GLib's worker may hold it a moment longer, as when it hands over the failure of a
// call whose recipient left the bus.
bool let_go_of_connection(GObjectPtr<GDBusConnection>& connection, std::chrono::steady_clock::time_point deadline) {
  struct Gone {
    std::mutex mutex;
    std::condition_variable changed;
    bool gone = false;
  };
  // Shared with the notification, which may come after this function has given up waiting.
  auto gone = std::make_shared<Gone>();
  g_object_weak_ref(
      G_OBJECT(connection.get()),
      [](gpointer data, GObject*) {
        const std::unique_ptr<std::shared_ptr<Gone>> held(static_cast<std::shared_ptr<Gone>*>(data));
        Gone& state = **held;
        {
          std::lock_guard lock(state.mutex);
          state.gone = true;
        }
        state.changed.notify_all();
      },
      new std::shared_ptr<Gone>(gone));
  connection.reset();
  std::unique_lock lock(gone->mutex);
  return gone->changed.wait_until(lock, deadline, [&] { return gone->gone; });
}

// What GLib prints while a launch is handed over, kept rather than shown: the launch may yet start.
std::string* printed_errors = nullptr;

}  // namespace

thread_local ShellApp::LaunchInFlight* ShellApp::delivering_ = nullptr;

ShellApp::ShellApp(AppContext context, Registrations registrations)
    : context_(std::move(context)),
      registrations_(std::move(registrations)),
      queue_(MainQueue::create()),
      executable_(executable_path()),
      arguments_(process_arguments()) {}

Result<std::unique_ptr<ShellApp>> ShellApp::create(AppContext context, Registrations registrations) {
  // The program's texts and dialogs are English whatever the user's locale, and its number formatting
  // must not follow it: GTK is kept from switching the process's locale.
  if (gdk_display_get_default() == nullptr) gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return MessageError{"cannot open the display"};
  std::unique_ptr<ShellApp> app(new ShellApp(std::move(context), std::move(registrations)));
  if (auto started = app->start_primary(); !started) return MessageError{started.error()};
  return app;
}

Result<void> ShellApp::start_primary() {
  const std::string& identifier = context_.identity.identifier;
  if (!g_application_id_is_valid(identifier.c_str())) {
    return MessageError{"invalid application identifier `" + identifier + "`"};
  }
  g_set_prgname(identifier.c_str());
  g_set_application_name(context_.identity.product_name.c_str());

  // Where the desktop has a session manager, GTK answers it for the application, and its end of the
  // session ends the loop, which run() turns into an exit request. (Where there is none, GTK would warn.)
  if (auto registered = register_or_hand_over(session_manager_present()); !registered) return registered;
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_))) {
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  }
  // The application runs until an exit request goes ahead, with or without windows.
  g_application_hold(G_APPLICATION(application_));

  // The desktop's "Quit" of the application (on the bus: org.gtk.Actions, action "quit").
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                     static_cast<ShellApp*>(self)->deliver_exit_request(std::nullopt);
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(quit));
  g_object_unref(quit);

  runtime_ = std::make_unique<Runtime>();
  web_context_ = make_web_context(context_);
  window_icon_ = make_icon(context_.default_window_icon);
  if (window_icon_ != nullptr) gtk_window_set_default_icon(window_icon_);
  appearance_ = std::make_unique<AppearanceWatch>(g_application_get_dbus_connection(G_APPLICATION(application_)));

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

Result<void> ShellApp::register_or_hand_over(bool register_session) {
  const std::string& identifier = context_.identity.identifier;
  // Without the single-instance guard every launch runs on its own.
  auto flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  const bool single_instance = registrations_.second_instance.has_value();
  if (!single_instance) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  // The session bus, where the instances meet; none without one.
  GObjectPtr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)};
  const auto deadline = std::chrono::steady_clock::now() + kEndingInstanceBound;
  std::string failure;
  for (;;) {
    // The instance this attempt meets, if any: should it answer neither the registration nor the hand-over,
    // it is ending, and the next attempt waits until it has left the bus.
    const std::string met = single_instance && bus ? name_owner(bus.get(), identifier) : std::string();
    application_ = gtk_application_new(identifier.c_str(), flags);
    g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);
    g_signal_connect(application_, "activate", G_CALLBACK(on_activate), this);
    if (register_session) g_object_set(application_, "register-session", TRUE, nullptr);
    // Registering owns the identifier's name on the session bus. Where there is no session bus, GLib goes
    // on as a primary instance: the program then runs as the only instance.
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
      GErrorPtr owned(error);
      failure = std::string("the application could not register: ") + error->message;
    } else if (!g_application_get_is_remote(G_APPLICATION(application_))) {
      return {};
    } else if (hand_over(failure)) {
      std::fflush(nullptr);
      std::exit(0);
    } else if (bus) {
      // GLib hands a launch over only once on a connection (a second hand-over on it aborts): the next
      // attempt needs a new one, which the session bus gives once nothing holds this one any more.
      g_clear_object(&application_);
      if (!let_go_of_connection(bus, deadline)) return MessageError{failure};
      bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    }
    g_clear_object(&application_);
    if (!single_instance || !bus || !wait_for_owner_to_leave(bus.get(), identifier, met, deadline)) {
      return MessageError{failure};
    }
  }
}

bool ShellApp::hand_over(std::string& refusal) {
  std::vector<char*> argv;
  for (std::string& argument : arguments_) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::string printed;
  printed_errors = &printed;
  const GPrintFunc shown = g_set_printerr_handler([](const gchar* text) { printed_errors->append(text); });
  // The running instance answers once the program's callback has had the launch: 0 when it was taken.
  // An instance that ends first answers something else, or nothing.
  const int answer = g_application_run(G_APPLICATION(application_), static_cast<int>(argv.size() - 1), argv.data());
  g_set_printerr_handler(shown);
  printed_errors = nullptr;
  if (answer == 0) return true;
  while (!printed.empty() && printed.back() == '\n') printed.pop_back();
  refusal = "the running instance did not take the launch" + (printed.empty() ? "" : ": " + printed);
  return false;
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
  if (application_ != nullptr) g_object_unref(application_);
  if (bus_ != nullptr) g_object_unref(bus_);
  give_back_display_loss();
  cleanup_before_exit();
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
  if (!running()) return false;
  return queue_->run([this, code] { deliver_exit_request(code); });
}

void ShellApp::cleanup_before_exit() {
  // The quit sequence may end the process from a worker while the main thread still decides whether the
  // program starts again, or starts it.
  {
    std::unique_lock lock(stage_mutex_);
    stage_changed_.wait(lock, [this] { return stage_ == Stage::running || stage_ == Stage::decided; });
  }
  // The tray icon's folder is the one thing of the shell's that outlives the process.
  if (!tray_icon_dir_) return;
  std::error_code ignored;
  std::filesystem::remove_all(*tray_icon_dir_, ignored);
}

Task<void> ShellApp::restart() {
  request_exit(RESTART_EXIT_CODE);
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  for (;;) co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

void ShellApp::start_again_after_exit(std::vector<std::string> arguments, std::string working_directory,
                                      LaunchPrecedence precedence) {
  std::lock_guard lock(stage_mutex_);
  // Once the program decides, a launch comes too late: its launcher is told so, and starts it itself.
  if (stage_ > Stage::ending) return;
  if (delivering_ != nullptr) delivering_->kept_ = true;
  if (launch_after_exit_ && precedence == LaunchPrecedence::keep_earlier) return;
  launch_after_exit_ = Launch{std::move(arguments), std::move(working_directory)};
}

int ShellApp::run(RunEventCallback on_run_event) {
  if (ran_) return exit_code_;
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
  take_over_display_loss([this] { return display_lost(); });

  g_application_run(G_APPLICATION(application_), 0, nullptr);

  // An exit that went ahead began the end before the loop ended. Otherwise GTK ended the loop, as it does
  // for the desktop's session manager at the end of the session; the display may then go at any moment,
  // so nothing of the toolkit runs any more, and nothing starts again into a session that has ended.
  const bool session_ended = begin_ending();
  if (session_ended) {
    close_launches(LaunchesUnderWay::dropped);
    end_decided();
    exit_code_ = exit_with_the_session();
  } else {
    if (setup_source_ != 0) g_source_remove(setup_source_);
    queue_->close();
    close_windows();
    trays_.clear();
    if (dialogs_) dialogs_->close_all();
    appearance_.reset();
  }
  // Only now: a signal that comes while the program is ending does not cut its end short.
  for (guint source : signal_sources_) g_source_remove(source);
  signal_sources_.clear();
  if (!session_ended) start_again_if_asked();
  return exit_code_;
}

void ShellApp::run_setup() {
  if (!registrations_.setup_hook) return;
  Result<void> done = registrations_.setup_hook(*this);
  if (done) return;
  std::fprintf(stderr, "the application's setup failed: %s\n", done.error().c_str());
  end_loop(kSetupFailedExitCode);
}

void ShellApp::deliver_exit_request(std::optional<int> code) {
  if (!running()) return;
  ExitRequest event(code);
  if (on_run_event_) on_run_event_(*this, event);
  if (event.held_back()) return;
  end_loop(code.value_or(0));
}

void ShellApp::deliver_reopen() {
  if (!running() || !on_run_event_) return;
  Reopen event;
  on_run_event_(*this, event);
}

void ShellApp::end_loop(int code) {
  // Only the main thread ends the loop, once.
  if (!begin_ending()) return;
  exit_code_ = code;
  g_application_release(G_APPLICATION(application_));
  g_application_quit(G_APPLICATION(application_));
}

int ShellApp::exit_with_the_session() {
  // The end of the session is an exit request all the same. One that the program holds back leaves the
  // end of the process to it: its exit request then finds the loop gone, and it ends the process itself.
  ExitRequest event(std::nullopt);
  if (on_run_event_) on_run_event_(*this, event);
  if (event.held_back()) std::this_thread::sleep_for(registrations_.session_end_wait);
  return 0;
}

int ShellApp::display_lost() {
  // Nothing starts again into a session that has gone.
  const bool loop_was_running = begin_ending();
  close_launches(LaunchesUnderWay::dropped);
  end_decided();
  const int code = loop_was_running ? exit_with_the_session() : exit_code_;
  cleanup_before_exit();
  return code;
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
  asio::post(app->runtime_->executor(),
             [callback = *app->registrations_.second_instance, arguments = std::move(arguments),
              directory = std::string(directory ? directory : ""),
              in_flight = LaunchInFlight(*app, command_line)]() mutable {
               in_flight.deliver(callback, std::move(arguments), std::move(directory));
             });
  return 0;
}

ShellApp::LaunchInFlight::LaunchInFlight(ShellApp& app, GApplicationCommandLine* command_line)
    : app_(&app), command_line_(G_APPLICATION_COMMAND_LINE(g_object_ref(command_line))) {
  std::lock_guard lock(app.stage_mutex_);
  ++app.launches_in_flight_;
}

void ShellApp::LaunchInFlight::deliver(const SecondInstanceCallback& callback, std::vector<std::string> arguments,
                                       std::string working_directory) {
  delivering_ = this;
  callback(*app_, std::move(arguments), std::move(working_directory));
  delivering_ = nullptr;
}

ShellApp::LaunchInFlight::~LaunchInFlight() {
  if (app_ == nullptr) return;
  {
    std::lock_guard lock(app_->stage_mutex_);
    if (!kept_ && app_->stage_ > Stage::ending) {
      g_application_command_line_set_exit_status(command_line_.get(), kLaunchRefused);
    }
    // The answer goes out with the last reference, and before the launch leaves the count: once none is
    // under way, the program flushes the answers before it may end.
    command_line_.reset();
    --app_->launches_in_flight_;
  }
  app_->stage_changed_.notify_all();
}

void ShellApp::on_activate(GApplication*, gpointer self) { static_cast<ShellApp*>(self)->deliver_reopen(); }

void ShellApp::start_again_if_asked() {
  std::optional<Launch> launch = close_launches(LaunchesUnderWay::awaited);
  // A restart starts the program as this launch had it, unless a launch meanwhile asked otherwise.
  if (!launch && exit_code_ == RESTART_EXIT_CODE) launch = Launch{arguments_, {}};
  if (launch) start_again(*launch);
  // The launchers' answers must leave before the process may end: one that goes unanswered starts the
  // program itself, even when its launch was taken.
  if (bus_ != nullptr) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  end_decided();
}

bool ShellApp::begin_ending() {
  {
    std::lock_guard lock(stage_mutex_);
    if (stage_ != Stage::running) return false;
    stage_ = Stage::ending;
  }
  stage_changed_.notify_all();
  return true;
}

std::optional<ShellApp::Launch> ShellApp::close_launches(LaunchesUnderWay under_way) {
  std::optional<Launch> launch;
  {
    std::unique_lock lock(stage_mutex_);
    // A launch handed over before the loop ended may still be on its way through the program's callback.
    if (under_way == LaunchesUnderWay::awaited) {
      stage_changed_.wait_for(lock, kLaunchHandOverBound, [this] { return launches_in_flight_ == 0; });
    }
    if (stage_ != Stage::ending) return std::nullopt;
    stage_ = Stage::deciding;
    launch = std::exchange(launch_after_exit_, std::nullopt);
  }
  stage_changed_.notify_all();
  return launch;
}

void ShellApp::end_decided() {
  {
    std::lock_guard lock(stage_mutex_);
    if (stage_ != Stage::deciding) return;
    stage_ = Stage::decided;
  }
  stage_changed_.notify_all();
}

bool ShellApp::running() const {
  std::lock_guard lock(stage_mutex_);
  return stage_ == Stage::running;
}

void ShellApp::start_again(const Launch& launch) {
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

}  // namespace tessway::shell::gtk

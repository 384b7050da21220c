// The builder of the GTK shell and the application it builds.
#include <cstdio>
#include <cstdlib>

#include "src/shell/gtk/builder.h"
#include "src/shell/gtk/shell_app.h"

namespace tessway::shell {

namespace {

// Owns the ShellApp; run forwards the callback and returns the ShellApp's exit code.
class ShellApplication final : public Application {
 public:
  explicit ShellApplication(std::unique_ptr<gtk::ShellApp> app) : app_(std::move(app)) {}
  App& app() override { return *app_; }
  int run(RunEventCallback on_run_event) override { return app_->run(std::move(on_run_event)); }

 private:
  std::unique_ptr<gtk::ShellApp> app_;
};

// Each facility call only records into registrations_, and a repeated call replaces the earlier
// value. Nothing is created until build hands the whole set to ShellApp::create.
class GtkAppBuilder final : public AppBuilder {
 public:
  explicit GtkAppBuilder(updater::UpdaterOptions updater_options) {
    registrations_.updater_options = std::move(updater_options);
  }

  AppBuilder& single_instance(SecondInstanceCallback callback) override {
    registrations_.second_instance = std::move(callback);
    return *this;
  }
  AppBuilder& dialogs() override {
    registrations_.dialogs = true;
    return *this;
  }
  AppBuilder& login_item(std::vector<std::string> arguments) override {
    registrations_.login_item_arguments = std::move(arguments);
    return *this;
  }
  AppBuilder& updater() override {
    registrations_.updater = true;
    return *this;
  }
  AppBuilder& invoke_handler(InvokeHandler handler) override {
    registrations_.invoke_handler = std::move(handler);
    return *this;
  }
  AppBuilder& on_window_event(WindowEventHook hook) override {
    registrations_.window_event_hook = std::move(hook);
    return *this;
  }
  AppBuilder& setup(SetupHook hook) override {
    registrations_.setup_hook = std::move(hook);
    return *this;
  }
  AppBuilder& session_end_wait(std::chrono::milliseconds wait) override {
    registrations_.session_end_wait = wait;
    return *this;
  }

  Result<Built> build(AppContext context) override {
    // registrations_ is moved into create, so the first build consumes it.
    auto app = gtk::ShellApp::create(std::move(context), std::move(registrations_));
    // The shell's error text is rewrapped as a MessageError.
    if (!app) return MessageError{app.error()};
    // No application exists here: the caller has nothing to run.
    if (std::holds_alternative<HandedOver>(app.value())) return Built(HandedOver{});
    return Built(std::make_unique<ShellApplication>(std::get<std::unique_ptr<gtk::ShellApp>>(std::move(app).value())));
  }

 protected:
  void register_state(std::type_index type, std::shared_ptr<void> value) override {
    // emplace reports false for a type already present; the first value stays and the process
    // aborts, printing the type's implementation-defined name.
    if (!registrations_.states.emplace(type, std::move(value)).second) {
      std::fprintf(stderr, "a second value of type %s was registered\n", type.name());
      std::abort();
    }
  }

 private:
  gtk::Registrations registrations_;
};

}  // namespace

// Default updater options; gtk::make_app_builder below lets the caller supply its own.
std::unique_ptr<AppBuilder> make_app_builder() { return std::make_unique<GtkAppBuilder>(updater::UpdaterOptions{}); }

namespace gtk {

std::unique_ptr<AppBuilder> make_app_builder(updater::UpdaterOptions updater_options) {
  return std::make_unique<GtkAppBuilder>(std::move(updater_options));
}

}  // namespace gtk

}  // namespace tessway::shell

#include "src/main/window_mode.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "src/main/command.h"
#include "src/main/desktop_hooks.h"
#include "src/context/assets.h"
#include "src/main/startup.h"
#include "src/shell/linux/libsecret_keychain.h"

namespace tessway {

void stop_with_message(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(STOPPED_WITH_MESSAGE);
}

int run_window_mode(const WindowModeOptions& options) {
  // An ignored SIGCHLD survives exec, and a launcher that ignores it hands that on: the kernel would then
  // reap the agent unseen, and a kill of its pid or group could reach another process that took the pid.
  ::signal(SIGCHLD, SIG_DFL);
  const Timing timing = options.timing;
  Host host = make_host();

  auto builder = options.make_builder();
  builder->manage(host);
  builder->single_instance(on_second_instance)
      .dialogs()
      .login_item({std::string(BACKGROUND_ARGUMENT)})
      .updater()
      .invoke_handler(invoke_handler)
      .on_window_event(hide_window_on_close)
      .session_end_wait(timing.shutdown_timeout + AGENT_KILL_ALLOWANCE);

  StartupEnvironment startup{std::shared_ptr<shell::Keychain>(shell::make_libsecret_keychain()),
                             [release = options.release](shell::App& app, Host host) {
                               return run_update_check(app, std::move(host), release);
                             },
                             timing};
  StartHostTask start_host = [startup](shell::App& app, Host host) {
    return start_host_task(app, std::move(host), startup);
  };
  builder->setup([host, start_host, timing, after_setup = options.after_setup](shell::App& app) {
    Result<void> done = setup_app(app, host, start_host, timing);
    if (done && after_setup) after_setup(app);
    return done;
  });

  std::variant<AppContext, std::string> context = generate_context_on_own_thread(embedded_asset_set());
  if (auto* failure = std::get_if<std::string>(&context)) stop_with_message(*failure);
  if (options.adjust_context) options.adjust_context(std::get<AppContext>(context));

  auto built = builder->build(std::get<AppContext>(std::move(context)));
  if (!built) stop_with_message("Cannot start Calvion Tessway: " + built.error());
  if (std::holds_alternative<shell::HandedOver>(built.value())) return 0;
  auto& application = std::get<std::unique_ptr<shell::Application>>(built.value());
  const int code =
      application->run([timing](shell::App& app, shell::RunEvent& event) { on_run_event(app, event, timing); });
  // The quit sequence has stopped the agent. Ending here, rather than unwinding, spares the shared state
  // from outliving the runtime its pipes belong to.
  application->app().end_process(code);
  std::abort();  // end_process does not return
}

}  // namespace tessway

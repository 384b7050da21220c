#include "src/main/startup.h"

#include <openssl/evp.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "native/agent_pipe/agent_methods.h"
#include "src/base/json.h"
#include "src/base/secret.h"
#include "src/main/allowed_environment.h"
#include "src/main/show_window.h"
#include "src/main/storage_dir.h"

namespace tessway {
namespace fs = std::filesystem;
namespace msg = startup_messages;

namespace {

MessageError failure(std::string_view text) { return MessageError{std::string(text)}; }

// The key text, wiped however the scope is left, an abandoned exchange included.
struct KeyText {
  std::string text;
  KeyText() = default;
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;
  ~KeyText() { wipe(text); }
};

// Standard base64 with padding: 44 characters for the 32 bytes.
void encode(const DeviceCredential& credential, KeyText& key) {
  key.text.assign(static_cast<std::size_t>(4 * ((credential.size() + 2) / 3)), '\0');
  // Writes the characters and a terminating NUL into the string's own terminator slot.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(key.text.data()), credential.data(),
                  static_cast<int>(credential.size()));
}

bool is_utf8(const fs::path& path) { return json::to_text(json::Value(json::String(path.native()))).has_value(); }

Task<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The agent's start, ready to go.
struct PreparedLaunch {
  AgentLaunch launch;
  DeviceCredential credential;
};

// Storage, credential and the agent's paths: blocking calls, made without giving way.
Result<PreparedLaunch> prepare_launch(shell::App& app, const StartupEnvironment& environment) {
  const AppIdentity& identity = app.context().identity;
  Result<fs::path> storage = prepare_storage_dir(identity.identifier);
  if (!storage) return MessageError{storage.error()};
  if (!is_utf8(storage.value())) return failure(msg::STORAGE_PATH_NOT_UTF8);
  Result<DeviceCredential> credential =
      load_device_credential(*environment.keychain, identity.identifier, storage.value());
  if (!credential) return MessageError{credential.error()};

  // Past here every early return drops the credential, which wipes it.
  Result<fs::path> executable = environment.executable_path();
  if (!executable) return failure(msg::CANNOT_LOCATE_TESSWAY);
  const fs::path executable_dir = executable.value().parent_path();
  if (executable_dir.empty()) return failure(msg::CANNOT_LOCATE_TESSWAY);
  std::optional<fs::path> resources = app.resource_dir();
  if (!resources) return failure(msg::CANNOT_LOCATE_AGENT);

  return PreparedLaunch{AgentLaunch{executable_dir / "tessway-node", *resources / "sidecar/agent.cjs",
                                    std::move(storage).value(), identity.version.to_string(),
                                    std::string(AGENT_MODE), environment.timing.request_timeout},
                        std::move(credential).value()};
}

}  // namespace

Task<Result<AgentConnection>> spawn_agent(asio::any_io_executor executor, AgentLaunch launch,
                                          DeviceCredential credential) {
  SpawnOptions options{launch.program,
                       {"--use-system-ca", "--no-warnings", launch.script.string()},
                       allowed_environment(agent_env_allowlist),
                       launch.request_timeout};
  Result<AgentConnection> started = start_agent_process(executor, options);

  // Whatever the spawn came to, the raw key lives no longer than its encoding takes.
  KeyText key;
  encode(credential, key);
  credential.wipe();
  if (!started) co_return failure(msg::CANNOT_START_AGENT);
  AgentConnection connection = std::move(started).value();

  json::Object initialize;
  initialize["directory"] = launch.storage_dir.string();
  initialize["key"] = key.text;  // a copy, which pipe_request wipes once the line is written
  initialize["mode"] = launch.mode;
  initialize["version"] = launch.version;
  Result<json::Value> accepted =
      co_await pipe_request(connection, std::string(agent_methods::INITIALIZE), std::move(initialize));
  wipe(key.text);
  // On a failure the connection goes here, which kills an agent that still runs.
  if (!accepted) co_return MessageError{accepted.error()};
  co_return std::move(connection);
}

Task<Result<void>> start_agent(shell::App& app, Host host, const StartupEnvironment& environment) {
  Result<PreparedLaunch> prepared = prepare_launch(app, environment);
  if (!prepared) co_return MessageError{prepared.error()};
  Result<AgentConnection> connection = co_await spawn_agent(
      app.runtime().executor(), std::move(prepared.value().launch), std::move(prepared.value().credential));
  if (!connection) co_return MessageError{connection.error()};

  auto slot = co_await host.agent->lock();
  // A connection already there is dropped first, which kills its agent.
  slot->reset();
  slot->emplace(std::move(connection).value());
  co_return Result<void>();
}

Task<void> start_host_task(shell::App& app, Host host, StartupEnvironment environment) {
  Result<void> started = co_await start_agent(app, host, environment);
  if (!started) {
    *co_await host.startup_error->lock() = started.error();
    show_main_window(app);
    co_return;
  }

  // Each wait begins when the check before it has ended.
  co_await sleep_for(environment.timing.first_update_delay);
  for (;;) {
    co_await environment.run_update_check(app, host);
    co_await sleep_for(environment.timing.update_interval);
  }
}

}  // namespace tessway

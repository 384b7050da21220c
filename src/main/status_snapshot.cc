/*
 * Builds the snapshot in two layers. base_layer yields the agent's "status" object, or {"error":
 * text} when start-up failed, the request failed or the result is not an object. status_snapshot
 * then writes the native keys over that object. The start-up error lock is taken first and kept
 * until the agent has answered.
 */
#include "src/main/status_snapshot.h"

#include "native/agent_pipe/agent_methods.h"
#include "src/main/agent_slot.h"

namespace tessway {

namespace {

json::Object error_base(std::string text) {
  json::Object base;
  base["error"] = std::move(text);
  return base;
}

Task<json::Object> base_layer(Host host) {
  auto startup_error = co_await host.startup_error->lock();
  if (startup_error->has_value()) co_return error_base(**startup_error);

  Result<json::Value> status = co_await agent_request(host, std::string(agent_methods::STATUS), nullptr);
  // Released only after the answer, so no start-up failure can be recorded while the request is in
  // flight. A null result then becomes an empty object.
  startup_error.unlock();
  if (!status) co_return error_base(status.error());
  json::Value& result = status.value();
  if (result.is_null()) co_return json::Object();
  if (!result.is_object()) co_return error_base(std::string(pipe_messages::INVALID_RESPONSE));
  co_return std::move(result.get_object());
}

}  // namespace

Task<json::Object> status_snapshot(shell::App& app, Host host) {
  json::Object snapshot = co_await base_layer(host);
  json::set(snapshot, "mode", "personal");
  json::set(snapshot, "version", json::String(app.context().identity.version.to_string()));
  Result<bool> startup = app.login_item().is_enabled();
  json::set(snapshot, "startup", startup.ok() && startup.value());
  json::set(snapshot, "startupManaged", false);
  json::set(snapshot, "packaged", true);
  std::string updates = *co_await host.update_status->lock();
  json::set(snapshot, "updates", json::String(updates));
  co_return snapshot;
}

}  // namespace tessway

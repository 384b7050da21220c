#include "src/main/update_check.h"

namespace tessway {

ReleaseSettings shipped_release_settings() { return {}; }

Task<void> set_update_status(Host host, std::string text) {
  auto status = co_await host.update_status->lock();
  *status = std::move(text);
}

Task<Result<std::string>> check_signed_release(shell::App& app, Host host, const ReleaseSettings& release) {
  if (release.signing_key.empty()) co_return std::string(update_texts::UNSIGNED_BUILD);
  // The signed-release flow is not built yet.
  co_return MessageError{"Cannot start updater"};
}

Task<void> run_update_check(shell::App& app, Host host, ReleaseSettings release) {
  if (!claim(*host.updating)) co_return;
  co_await set_update_status(host, std::string(update_texts::CHECKING));
  Result<std::string> outcome = co_await check_signed_release(app, host, release);
  co_await set_update_status(
      host, outcome ? std::move(outcome).value() : std::string(update_texts::UNAVAILABLE_PREFIX) + outcome.error());
  clear(*host.updating);
}

}  // namespace tessway

// The update check: one run under the `updating` flag, reporting only through the update-status text.
#pragma once

#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/base/runtime.h"
#include "src/main/host.h"
#include "src/shell/app.h"

namespace tessway {

namespace update_texts {
inline constexpr std::string_view UNSIGNED_BUILD = INITIAL_UPDATE_STATUS;
inline constexpr std::string_view CHECKING = "Checking for updates\u2026";
inline constexpr std::string_view UP_TO_DATE = "You're using the latest version.";
inline constexpr std::string_view DOWNLOADING = "Downloading a verified update\u2026";
inline constexpr std::string_view INSTALLING = "Installing update. Tessway will restart\u2026";
inline constexpr std::string_view UNAVAILABLE_PREFIX = "Update unavailable: ";
}  // namespace update_texts

// The release signing key and the release folder, fixed when the program is built; both empty in the
// shipped build, which therefore never gets past the gate.
struct ReleaseSettings {
  std::string signing_key;
  std::string location;
};
ReleaseSettings shipped_release_settings();

// Replaces the update-status text.
Task<void> set_update_status(Host host, std::string text);

// The signed-release flow: a success text, or the reason it stopped (a MessageError).
Task<Result<std::string>> check_signed_release(shell::App& app, Host host, const ReleaseSettings& release);

// One check from start to end; returns at once when another check runs. Writes "Checking for updates…",
// then the outcome. Never fails.
Task<void> run_update_check(shell::App& app, Host host, ReleaseSettings release = shipped_release_settings());

}  // namespace tessway

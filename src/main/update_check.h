// The update check: one run under the `updating` flag, reporting only through the update-status text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/json.h"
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

// Why a check stopped, after "Update unavailable: ". A failed agent request gives its own text instead.
namespace update_reasons {
inline constexpr std::string_view POLICY_NOT_CONFIGURED = "The release policy is not configured";
inline constexpr std::string_view INVALID_HOSTING = "Invalid release hosting";
inline constexpr std::string_view CANNOT_START_UPDATER = "Cannot start updater";
inline constexpr std::string_view CANNOT_VERIFY_METADATA = "Cannot verify update metadata";
inline constexpr std::string_view POLICY_MISMATCH = "The update does not match the signed release policy";
inline constexpr std::string_view INVALID_ARTIFACT = "Invalid update artifact";
inline constexpr std::string_view OUTSIDE_LOCATION = "The update artifact is outside the configured release location";
inline constexpr std::string_view NOT_AUTHORIZED = "The update artifact is not authorized";
inline constexpr std::string_view DOWNLOAD_FAILED = "Update download or signature verification failed";
inline constexpr std::string_view CONTENT_MISMATCH = "The update content does not match the signed release";
inline constexpr std::string_view INSTALL_FAILED = "Installation failed. Tessway has resumed sharing.";
}  // namespace update_reasons

// Fixed when the program is built: the release signing key (minisign's public key format, the key file's
// text or its key line) and the release folder (an absolute https URL). Empty in this build.
inline constexpr std::string_view RELEASE_SIGNING_KEY = "";
inline constexpr std::string_view RELEASE_LOCATION = "";

inline constexpr std::string_view RELEASE_METADATA_FILE = "latest.json";
inline constexpr std::chrono::milliseconds UPDATE_CHECK_TIMEOUT = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds UPDATE_DOWNLOAD_TIMEOUT = std::chrono::seconds(300);

// The release values a check works with: the built-in ones in the program, a test's own in tests. Without
// a key or a location a check never gets past the gate. The time-outs are here so that tests can shorten
// them.
struct ReleaseSettings {
  std::string signing_key;
  std::string location;
  std::chrono::milliseconds check_timeout = UPDATE_CHECK_TIMEOUT;
  std::chrono::milliseconds download_timeout = UPDATE_DOWNLOAD_TIMEOUT;
};
ReleaseSettings shipped_release_settings();

// Replaces the update-status text.
Task<void> set_update_status(Host host, std::string text);

// The first entry of the policy's "files" (`files` may be null) that is an object whose "url" is a string
// equal to `file_name`; nullptr when none is.
const json::Value* find_release_file_by_url(const json::Array* files, std::string_view file_name);

// The entry's "sha512" when it is a string; nullopt for no entry or any other value.
std::optional<std::string> release_file_sha512(const json::Value* entry);

// The artifact's file name when `download_url` lies directly in the release folder `location`: the download
// URL parses, its path is not empty and begins with "/", its last segment as written resolves against
// `location`, and the result is the download URL (both written again with scheme and host in lower case).
// Otherwise the reason: "The update artifact is outside the configured release location" when only the
// last fails, "Invalid update artifact" before that, and "Invalid release hosting" for a `location` that
// is no URL with a scheme.
Result<std::string> artifact_file_name(std::string_view location, std::string_view download_url);

// The signed-release flow: a success text, or the reason it stopped (a MessageError). Installing a
// release restarts the application, so then it never completes.
Task<Result<std::string>> check_signed_release(shell::App& app, Host host, const ReleaseSettings& release);

// One check from start to end; returns at once when another check runs. Writes "Checking for updates…",
// then the outcome. Never fails.
Task<void> run_update_check(shell::App& app, Host host, ReleaseSettings release = shipped_release_settings());

}  // namespace tessway

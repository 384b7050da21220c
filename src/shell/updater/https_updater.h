// The updater facility over HTTPS: "latest.json" at the endpoint, the artifact's minisign signature
// checked against the release key, the bundle replaced from the verified tarball.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "src/context/app_context.h"
#include "src/shell/updater.h"
#include "src/shell/updater/https_fetch.h"
#include "src/shell/updater/release_metadata.h"

namespace tessway::shell::updater {

// The builder's request time-out until one is set, and an offered update's download time-out until
// one is set.
inline constexpr std::chrono::milliseconds DEFAULT_REQUEST_TIMEOUT = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds DEFAULT_DOWNLOAD_TIMEOUT = std::chrono::seconds(300);
inline constexpr std::size_t MAX_METADATA_BYTES = 1 << 20;
inline constexpr std::size_t MAX_ARTIFACT_BYTES = std::size_t{1} << 30;

struct UpdaterOptions {
  // The system's trust store unless a test names its own authority.
  TlsTrust trust;
  std::string platform = std::string(PLATFORM_KEY);
};

// True for an absolute "https" URL with a host.
bool is_https_url(std::string_view text);

// make_updater_builder with the trust and platform given here instead of the system's.
std::unique_ptr<UpdaterBuilder> make_updater_builder(const AppContext& context, std::filesystem::path executable,
                                                     UpdaterOptions options);

}  // namespace tessway::shell::updater

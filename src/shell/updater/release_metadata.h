// The release metadata "latest.json": the newest release's version and, per platform, where its artifact
// lies and the artifact's minisign signature.
//
//   {"version": "0.3.0", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../calvion-tessway.tar.gz",
//                                   "signature": "<the whole .minisig file>"}}}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/shell/updater/release_version.h"

namespace tessway::shell::updater {

// The platform key of this build: the operating system and the processor joined with "-".
#if defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view PLATFORM_KEY = "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr std::string_view PLATFORM_KEY = "linux-aarch64";
#elif defined(__APPLE__) && defined(__aarch64__)
inline constexpr std::string_view PLATFORM_KEY = "darwin-aarch64";
#else
#error "no release platform key for this build target"
#endif

struct ReleaseMetadata {
  ReleaseVersion version;
  // A URL with a scheme (a query or fragment allowed), as written.
  std::string url;
  // The text of the artifact's minisign signature file.
  std::string signature;
};

// Reads the metadata for `platform`. nullopt when its version is not newer than `running` (the platform
// entry is then not looked at); a failure when the text is not such metadata, its version is not a
// ReleaseVersion (after one leading "v", which is allowed), or a newer release has no usable entry for
// `platform`.
Result<std::optional<ReleaseMetadata>> read_release_metadata(std::string_view text, std::string_view platform,
                                                             const SemanticVersion& running);

}  // namespace tessway::shell::updater

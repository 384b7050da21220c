// The version of a release as its metadata states it: Semantic Versioning 2.0.0, with the optional
// pre-release and build parts.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/context/semantic_version.h"

namespace tessway::shell::updater {

// major.minor.patch, then optionally "-" and the pre-release identifiers, then optionally "+" and the build
// identifiers. Versions compare by precedence: the build part takes no part, so two versions that differ
// only there compare equal; to_string tells them apart.
struct ReleaseVersion {
  SemanticVersion core;
  // Without the leading "-"; empty for a release.
  std::vector<std::string> pre_release;
  // Without the leading "+".
  std::vector<std::string> build;

  // The whole version, pre-release and build parts included, as it was read.
  std::string to_string() const;

  friend std::weak_ordering operator<=>(const ReleaseVersion& a, const ReleaseVersion& b);
  friend bool operator==(const ReleaseVersion& a, const ReleaseVersion& b) { return (a <=> b) == 0; }
};

// Reads exactly one version: the core as parse_semantic_version reads it; identifiers of ASCII letters,
// digits and "-", none empty; a pre-release identifier of digits alone has no leading zero. Anything
// else, a leading "v" included, gives nullopt.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

}  // namespace tessway::shell::updater

// A release version of the form major.minor.patch, with no pre-release or build part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessway {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  friend constexpr auto operator<=>(const SemanticVersion&, const SemanticVersion&) = default;

  // "major.minor.patch" in decimal, the form it was parsed from.
  std::string to_string() const;
};

// Reads exactly "major.minor.patch": three decimal numbers without sign, leading zeros or blanks, each
// fitting 64 bits. Anything else, a pre-release or build suffix included, gives nullopt.
constexpr std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    std::uint64_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
      if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    if (pos - start > 1 && text[start] == '0') return std::nullopt;
    parts[i] = n;
  }
  if (pos != text.size()) return std::nullopt;
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

}  // namespace tessway

#include "src/shell/updater/release_version.h"

#include <algorithm>

namespace tessway::shell::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

bool is_numeric(std::string_view identifier) { return std::ranges::all_of(identifier, is_digit); }

enum class Part { pre_release, build };

// The dot-separated identifiers of a pre-release or build part; nullopt when one is not well formed.
std::optional<std::vector<std::string>> identifiers_of(std::string_view text, Part part) {
  std::vector<std::string> identifiers;
  for (;;) {
    const std::size_t end = text.find('.');
    const std::string_view identifier = text.substr(0, end);
    if (identifier.empty() || !std::ranges::all_of(identifier, is_identifier_char)) return std::nullopt;
    if (part == Part::pre_release && identifier.size() > 1 && identifier[0] == '0' && is_numeric(identifier)) {
      return std::nullopt;
    }
    identifiers.emplace_back(identifier);
    if (end == std::string_view::npos) return identifiers;
    text.remove_prefix(end + 1);
  }
}

// Numeric identifiers compare as numbers (of any length: they have no leading zeros, so the longer is the
// larger) and below every other identifier; the others compare by their ASCII bytes.
std::weak_ordering compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric && a.size() != b.size()) return a.size() <=> b.size();
  if (a_numeric != b_numeric) return a_numeric ? std::weak_ordering::less : std::weak_ordering::greater;
  return a <=> b;
}

}  // namespace

std::string ReleaseVersion::to_string() const {
  std::string text = core.to_string();
  // A part's first identifier follows its sign, each later one a ".".
  const auto append = [&text](char sign, const std::vector<std::string>& identifiers) {
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
      text += i == 0 ? sign : '.';
      text += identifiers[i];
    }
  };
  append('-', pre_release);
  append('+', build);
  return text;
}

std::weak_ordering operator<=>(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (const auto by_core = a.core <=> b.core; by_core != 0) return by_core;
  // A release comes after every pre-release of its version.
  if (a.pre_release.empty() || b.pre_release.empty()) return a.pre_release.empty() <=> b.pre_release.empty();
  return std::lexicographical_compare_three_way(a.pre_release.begin(), a.pre_release.end(), b.pre_release.begin(),
                                                b.pre_release.end(), compare_identifiers);
}

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  // The core holds only digits and dots, so the first "-" or "+" ends it.
  const std::size_t build_at = text.find('+');
  const std::string_view before_build = text.substr(0, build_at);
  const std::size_t pre_release_at = before_build.find('-');
  const std::optional<SemanticVersion> core = parse_semantic_version(before_build.substr(0, pre_release_at));
  if (!core) return std::nullopt;
  ReleaseVersion version{*core, {}, {}};
  if (pre_release_at != std::string_view::npos) {
    auto identifiers = identifiers_of(before_build.substr(pre_release_at + 1), Part::pre_release);
    if (!identifiers) return std::nullopt;
    version.pre_release = std::move(*identifiers);
  }
  if (build_at != std::string_view::npos) {
    auto identifiers = identifiers_of(text.substr(build_at + 1), Part::build);
    if (!identifiers) return std::nullopt;
    version.build = std::move(*identifiers);
  }
  return version;
}

}  // namespace tessway::shell::updater

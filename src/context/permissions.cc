/*
 * Decides whether a page may run one of the shell's built-in commands. A compiled-in list of
 * area/name pairs becomes the permission table, and every row admits only windows matching "main";
 * a static_assert keeps native-only areas out of that list. check_shell_command refuses
 * native-only areas first, then any URL that is_own_page rejects. Only after both checks does it
 * look for a row with the same area and name and a pattern matching the window label.
 * WindowPattern matching is a wildcard match with one backtrack point.
 */
#include "src/context/permissions.h"

#include <algorithm>
#include <array>

#include "src/context/security_policy.h"

namespace tessway {

namespace {

struct CommandName {
  std::string_view area;
  std::string_view name;
};

// The shell's built-in commands that the page of "main" may call. Add a row here when the shell gains
// a command the page needs; rows in a native-only area are rejected when the program is compiled.
constexpr std::array kMainPageCommands = {
    CommandName{"app", "name"},
    CommandName{"app", "version"},
    CommandName{"app", "identifier"},
    CommandName{"window", "title"},
    CommandName{"window", "isMaximized"},
    CommandName{"window", "isMinimized"},
    CommandName{"window", "isFullscreen"},
    CommandName{"window", "isFocused"},
    CommandName{"window", "isVisible"},
    CommandName{"window", "isDecorated"},
    CommandName{"window", "isResizable"},
    CommandName{"window", "isClosable"},
    CommandName{"window", "toggleMaximize"},
};

// There are no wildcards in this pattern, so only a window labelled exactly "main" is admitted.
constexpr std::string_view kMainWindowPattern = "main";

constexpr bool native_only(std::string_view area) {
  return area == LOGIN_ITEM_AREA || area == DIALOG_AREA || area == UPDATER_AREA;
}

// This is evaluated at compile time: adding a login-item, dialog or updater row stops the build.
static_assert(std::none_of(kMainPageCommands.begin(), kMainPageCommands.end(),
                           [](const CommandName& c) { return native_only(c.area); }),
              "login-item, dialog and updater commands must never be admitted for a page");

// Only ASCII A-Z are folded; every other byte is left unchanged, with no locale involved.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// ASCII-only tests, independent of locale, for the scheme's characters and the port's digits.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

WindowPattern::WindowPattern(std::string_view pattern) : text_(pattern) {}

// Trace of "a*c" against "abbc": "a" matches, and "*" records pattern position 1 and label
// position 1. "c" then fails on "b" twice, and each failure retries one label byte later. It
// matches at position 3, and the pattern is fully used, so the result is true. An empty label
// matches only an empty pattern or one made only of "*".
bool WindowPattern::matches(std::string_view label) const {
  // Greedy match with one backtrack point: the position after the last "*" seen.
  const std::string_view p = text_;
  std::size_t pi = 0, li = 0;
  std::size_t star = std::string_view::npos, star_label = 0;
  while (li < label.size()) {
    // A "*" in the pattern never matches as a literal, even against a "*" in the label.
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && p[pi] == label[li]))) {
      ++pi;
      ++li;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      star_label = li;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      li = ++star_label;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool is_native_only_area(std::string_view area) { return native_only(area); }

PermissionTable make_permission_table() {
  PermissionTable table;
  table.reserve(kMainPageCommands.size());
  for (const auto& c : kMainPageCommands) {
    table.push_back({std::string(c.area), std::string(c.name), {WindowPattern(kMainWindowPattern)}});
  }
  return table;
}

bool is_own_page(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return false;
  const std::string_view scheme = url.substr(0, colon);
  for (char c : scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // The authority ends at the first "/", "?" or "#", or at the end of the URL.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;

  std::string_view host = authority;
  // The split is at the last ":". An empty port, as in "h:", passes, because all_of on an empty
  // range is true.
  if (const std::size_t port = authority.rfind(':'); port != std::string_view::npos) {
    host = authority.substr(0, port);
    const std::string_view digits = authority.substr(port + 1);
    if (!std::all_of(digits.begin(), digits.end(), is_digit)) return false;
  }
  if (host.find('%') != std::string_view::npos) return false;

  return equals_ignoring_case(scheme, PAGE_SCHEME) && equals_ignoring_case(host, PAGE_HOST);
}

Admission check_shell_command(const PermissionTable& table, std::string_view area,
                              std::string_view name, std::string_view window_label,
                              std::string_view page_url) {
  // Native-only areas are refused before the table is consulted, so no table passed in can admit
  // them.
  if (is_native_only_area(area)) return Admission::refused;
  if (!is_own_page(page_url)) return Admission::refused;
  // Linear scan: the first row with this area and name whose pattern matches admits the command; a
  // duplicate row changes nothing.
  for (const auto& row : table) {
    if (row.area != area || row.name != name) continue;
    for (const auto& pattern : row.windows) {
      if (pattern.matches(window_label)) return Admission::admitted;
    }
  }
  return Admission::refused;
}

}  // namespace tessway

// Which of the window shell's own commands the page may call.
//
// The page is untrusted: the shell asks `check_shell_command` before it runs any built-in command a page
// calls, and runs it only when a row of the table admits the caller. The program's own command,
// `tessway_call`, is not looked up here; it checks its caller itself.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessway {

// A window-label pattern: "*" stands for any run of characters, "?" for one; everything else matches
// itself, byte for byte.
class WindowPattern {
 public:
  explicit WindowPattern(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// One admitted command: named by its area and name, admitted only for the program's own pages and only
// in windows whose label matches one of `windows`.
struct AllowedCommand {
  std::string area;
  std::string name;
  std::vector<WindowPattern> windows;
};

using PermissionTable = std::vector<AllowedCommand>;

// Areas whose commands no page may ever call, whatever the table holds: starting the program at
// sign-in, native dialogs and installing updates belong to the native side alone.
inline constexpr std::string_view LOGIN_ITEM_AREA = "login-item";
inline constexpr std::string_view DIALOG_AREA = "dialog";
inline constexpr std::string_view UPDATER_AREA = "updater";
bool is_native_only_area(std::string_view area);

// The table the program is built with.
PermissionTable make_permission_table();

// True when `page_url` is one of the program's own pages: scheme PAGE_SCHEME on host PAGE_HOST, any port
// and path. Scheme and host are compared case-insensitively, as a URL parser normalises them; an address
// with user information or a percent-encoded host is refused.
bool is_own_page(std::string_view page_url);

enum class Admission { admitted, refused };

// The shell's check for a page's call of one of its built-in commands `area`/`name`, made from the
// window labelled `window_label` showing `page_url`.
Admission check_shell_command(const PermissionTable& table, std::string_view area,
                              std::string_view name, std::string_view window_label,
                              std::string_view page_url);

}  // namespace tessway

// The login item on Linux: an XDG autostart entry, "<config home>/autostart/<identifier>.desktop", whose
// Exec line starts the executable with the login item's arguments when the user signs in.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/shell/login_item.h"

namespace tessway::shell::xdg {

// $XDG_CONFIG_HOME when it is set to an absolute path, else ~/.config; nullopt when there is no home.
std::optional<std::filesystem::path> config_home();

// The value of the Exec key that runs `executable` with `arguments`: each argument that holds a reserved
// character is double-quoted with '"', '`', '$' and '\' escaped, '%' is doubled, and then the value is
// escaped as a desktop-entry string ('\' doubled, line feed, tab and carriage return as \n, \t, \r). A
// program path holding '%' is started through /bin/sh, since GLib-based sessions reject it otherwise.
// nullopt when an argument cannot be written in a desktop entry: not UTF-8, or another control character.
std::optional<std::string> exec_value(const std::filesystem::path& executable,
                                      const std::vector<std::string>& arguments);

// The entry in `config_home`/autostart; `config_home` nullopt makes every operation fail. Enabling writes
// the whole entry to a temporary file beside it and renames it into place; an entry the desktop has
// switched off (Hidden=true, X-GNOME-Autostart-enabled=false) counts as disabled.
std::unique_ptr<LoginItem> make_autostart_entry(std::optional<std::filesystem::path> config_home,
                                                std::string identifier, std::filesystem::path executable,
                                                std::vector<std::string> arguments);

}  // namespace tessway::shell::xdg

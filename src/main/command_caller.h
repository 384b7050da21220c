// Who may call the program's own command, `tessway_call`: the window "main" showing the program's
// embedded page.
//
// This is not the rule that guards the shell's built-in commands (`is_own_page` in
// src/context/permissions.h): that one admits only the page host itself, while this one admits any
// address on the page scheme.
#pragma once

#include <string_view>

namespace tessway {

enum class CommandPageAddress {
  // Served by the program itself: scheme PAGE_SCHEME with any host or none, any port and path. The shell
  // answers every address of its own scheme with the embedded page, and serves nothing over http.
  embedded_page,
  // A readable address of anything else: http (on any host, loopback names included), https, a file,
  // any other scheme.
  other_page,
  // Not a URL at all.
  unreadable,
};

// Parses `address` as a URL and compares its scheme as the parser normalises it (lower case), byte for
// byte.
CommandPageAddress check_command_page_address(std::string_view address);

}  // namespace tessway

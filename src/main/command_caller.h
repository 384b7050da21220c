// Who may call the program's own command, `tessway_call`: the window "main" showing the program's
// embedded page.
//
// This is not the rule that guards the shell's built-in commands (`is_own_page` in
// src/context/permissions.h): that one admits only the page host itself and refuses addresses with user
// information, while this one admits any address on the page scheme and any port on the plain-http host.
#pragma once

#include <string_view>

namespace tessway {

enum class CommandPageAddress {
  // Served by the program itself: scheme PAGE_SCHEME with any host or none, or plain http on
  // PAGE_HTTP_HOST with any port and path.
  embedded_page,
  // A readable address of anything else: another host, https, a file, any other scheme.
  other_page,
  // Not a URL at all.
  unreadable,
};

// Parses `address` as a URL and compares its scheme and host as the parser normalises them (lower case),
// byte for byte.
CommandPageAddress check_command_page_address(std::string_view address);

}  // namespace tessway

// The keychain on Linux: the desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC, ...) through
// libsecret. Entries are items of the default collection, keyed by the attributes "service" and "account".
#pragma once

#include <memory>
#include <string_view>

#include "src/shell/keychain.h"

namespace tessway::shell {

// The schema the program stores its items under. A read finds an item by "service" and "account" alone,
// whatever schema it carries.
inline constexpr std::string_view LIBSECRET_SCHEMA_NAME = "com.calvion.tessway.GenericPassword";

std::unique_ptr<Keychain> make_libsecret_keychain();

}  // namespace tessway::shell

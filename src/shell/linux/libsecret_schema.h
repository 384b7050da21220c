// The schema of the program's keychain items, for code that talks to libsecret itself (the keychain and
// the tests' fixture that plants and inspects items).
#pragma once

#include <libsecret/secret.h>

namespace tessway::shell {

// Keyed by the attributes "service" and "account"; named LIBSECRET_SCHEMA_NAME.
const SecretSchema* libsecret_item_schema();

}  // namespace tessway::shell

// The schema of the program's keychain items, for code that talks to libsecret itself (the keychain and
// the tests' fixture that plants and inspects items).
#pragma once

#include <libsecret/secret.h>

namespace tessway::shell {

// Keyed by the attributes "service" and "account"; named LIBSECRET_SCHEMA_NAME. The program stores its
// items under it.
const SecretSchema* libsecret_item_schema();

// The same two attributes, matched whatever schema name an item carries: an item a user restored with
// another tool (secret-tool stores none) is the same entry.
const SecretSchema* libsecret_entry_search_schema();

}  // namespace tessway::shell

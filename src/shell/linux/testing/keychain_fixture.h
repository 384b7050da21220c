// Test help: the session's Secret Service reached directly, beside the program's keychain, to plant and
// inspect items and to lock and unlock the login collection. Needs the private session of
// tests/session/keyring-session.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/keychain.h"

namespace tessway::shell::testing {

using Bytes = std::vector<unsigned char>;

// Every item stored under the names, whatever schema it carries, in the store's order; nullopt for one
// whose secret cannot be read because its collection is locked.
std::vector<std::optional<Bytes>> stored_items(std::string_view service, std::string_view account);

// The schema name ("xdg:schema") of every item stored under the names, in the store's order; empty for an
// item that carries none.
std::vector<std::string> stored_schema_names(std::string_view service, std::string_view account);

// Stores `secret` under the names in the default collection, as the program's keychain would.
bool store_secret(std::string_view service, std::string_view account, const Bytes& secret);

// Stores `secret` under the names the way a user restores an item by hand: `secret-tool store`, the
// secret on its standard input (it keeps the bytes as given, a final newline included).
bool store_with_secret_tool(std::string_view service, std::string_view account, const Bytes& secret);

// Locks the default collection, and unlocks it again with the session's password (no prompt involved).
bool lock_default_collection();
bool unlock_default_collection();

// A service name no other test uses, so tests sharing one session never meet each other's items.
std::string unique_service(std::string_view purpose);

// A keychain that opens and reads through `inner` but refuses every write, counting them.
class RefusingKeychain final : public Keychain {
 public:
  explicit RefusingKeychain(std::unique_ptr<Keychain> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<KeychainEntry> open(std::string_view service, std::string_view account) override;
  int refused_writes() const { return refused_writes_; }

 private:
  std::unique_ptr<Keychain> inner_;
  std::atomic<int> refused_writes_ = 0;
};

}  // namespace tessway::shell::testing

/*
 * Test helpers that plant, inspect, lock and unlock items in the session's Secret Service without
 * going through the keychain under test. Inspection searches by "service" and "account" whatever
 * schema name an item carries, and reports each item's secret or schema name. Items are planted
 * either through libsecret under the program's schema or through the secret-tool command, which
 * stores another schema or none. Locking and unlocking the default collection use direct D-Bus
 * calls. RefusingKeychain wraps another keychain so reads pass through while writes are refused
 * and counted.
 */
#include "src/shell/linux/testing/keychain_fixture.h"

#include <libsecret/secret.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "src/shell/linux/libsecret_keychain.h"
#include "src/shell/linux/libsecret_schema.h"

namespace tessway::shell::testing {
namespace {

// Unlike the keychain's own version, this prints the message, so a failing test shows why the
// store refused.
bool failed(GError* error) {
  if (error == nullptr) return false;
  g_printerr("keychain fixture: %s\n", error->message);
  g_error_free(error);
  return true;
}

constexpr const char* SECRETS_BUS_NAME = "org.freedesktop.secrets";
constexpr const char* SECRETS_PATH = "/org/freedesktop/secrets";

// Synchronous call with a 10 second timeout; the caller owns the returned reply, and nullptr means
// the error was printed.
GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* arguments) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, SECRETS_BUS_NAME, path, interface, method, arguments, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (failed(error)) return nullptr;
  return reply;
}

// The object path of the default collection.
std::optional<std::string> default_collection(GDBusConnection* bus) {
  GVariant* reply = call(bus, SECRETS_PATH, "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
  if (reply == nullptr) return std::nullopt;
  const gchar* path = nullptr;
  // "&o" borrows the path from the reply, so it is copied into `collection` before the reply is
  // released.
  g_variant_get(reply, "(&o)", &path);
  std::optional<std::string> collection(path);
  g_variant_unref(reply);
  // ReadAlias answers "/" when no collection carries the alias, which counts as no default
  // collection.
  if (*collection == "/") return std::nullopt;
  return collection;
}

GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (failed(error)) return nullptr;
  return bus;
}

// Calls `visit` with every item stored under the names, whatever schema it carries, its secret loaded
// where its collection is unlocked.
template <typename Visit>
void for_each_item(std::string_view service, std::string_view account, Visit visit) {
  GError* error = nullptr;
  // Each call opens and releases its own connection, so helpers share no state; a failed
  // connection calls `visit` for nothing and reads as no items.
  SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (failed(error)) return;
  const std::string service_name(service), account_name(account);
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service_name.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account_name.c_str()));
  // There is no UNLOCK flag, so items in a locked collection are still listed but carry no loaded
  // secret, and no prompt is raised.
  GList* items = secret_service_search_sync(
      secrets, libsecret_entry_search_schema(), attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
  g_hash_table_unref(attributes);
  if (!failed(error)) {
    for (GList* each = items; each != nullptr; each = each->next) visit(static_cast<SecretItem*>(each->data));
  }
  // After a failed search `items` is null and freeing it does nothing.
  g_list_free_full(items, g_object_unref);
  g_object_unref(secrets);
}

}  // namespace

std::vector<std::optional<Bytes>> stored_items(std::string_view service, std::string_view account) {
  std::vector<std::optional<Bytes>> found;
  for_each_item(service, account, [&](SecretItem* item) {
    SecretValue* value = secret_item_get_secret(item);
    // A secret that could not be loaded, as in a locked collection, is kept as nullopt so the list
    // still has one element per item.
    if (value == nullptr) {
      found.emplace_back(std::nullopt);
      return;
    }
    gsize length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(secret_value_get(value, &length));
    found.emplace_back(Bytes(bytes, bytes + length));
    secret_value_unref(value);
  });
  return found;
}

std::vector<std::string> stored_schema_names(std::string_view service, std::string_view account) {
  std::vector<std::string> names;
  for_each_item(service, account, [&](SecretItem* item) {
    GHashTable* attributes = secret_item_get_attributes(item);
    // libsecret keeps the schema name in this attribute; an item without it gives "", the first
    // form stored_by_secret_tool accepts.
    const auto* name = static_cast<const char*>(g_hash_table_lookup(attributes, "xdg:schema"));
    names.emplace_back(name != nullptr ? name : "");
    g_hash_table_unref(attributes);
  });
  return names;
}

// Plants an item the way the keychain's write does, under the program's schema, but with its own
// label.
bool store_secret(std::string_view service, std::string_view account, const Bytes& secret) {
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                        static_cast<gssize>(secret.size()), "application/octet-stream");
  const std::string service_name(service), account_name(account);
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_binary_sync(libsecret_item_schema(), SECRET_COLLECTION_DEFAULT, "planted by a test", value,
                                        nullptr, &error, "service", service_name.c_str(), "account",
                                        account_name.c_str(), nullptr);
  secret_value_unref(value);
  return !failed(error) && stored;
}

bool store_with_secret_tool(std::string_view service, std::string_view account, const Bytes& secret) {
  // The names are the tests' own (letters, digits, dots and hyphens), so they need no quoting.
  const std::string command = "secret-tool store --label='restored by hand' service " + std::string(service) +
                              " account " + std::string(account);
  // secret-tool reads the secret from standard input; the bytes go in exactly as given, so a
  // trailing newline in `secret` is part of what is stored.
  FILE* tool = ::popen(command.c_str(), "w");
  if (tool == nullptr) return false;
  const bool written = std::fwrite(secret.data(), 1, secret.size(), tool) == secret.size();
  const int status = ::pclose(tool);
  // Success needs every byte written and the tool exiting normally with status 0.
  return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool lock_default_collection() {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return false;
  bool locked = false;
  if (auto collection = default_collection(bus)) {
    const gchar* paths[] = {collection->c_str(), nullptr};
    // The path array becomes the "ao" argument; a reply at all is taken as locked.
    GVariant* reply = call(bus, SECRETS_PATH, "org.freedesktop.Secret.Service", "Lock",
                           g_variant_new("(^ao)", paths));
    if (reply != nullptr) {
      locked = true;
      g_variant_unref(reply);
    }
  }
  g_object_unref(bus);
  return locked;
}

bool unlock_default_collection() {
  // Unlocking needs the keyring's password from the environment; without it the collection stays
  // locked.
  const char* password = std::getenv("KEYRING_SESSION_PASSWORD");
  if (password == nullptr) return false;
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return false;
  bool unlocked = false;
  // gnome-keyring's own call for unlocking with a known password; the secret travels in a "plain"
  // transfer session, which lives as long as this connection.
  GVariant* opened = call(bus, SECRETS_PATH, "org.freedesktop.Secret.Service", "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")));
  auto collection = default_collection(bus);
  if (opened != nullptr && collection) {
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    // The Secret struct holds the session path, empty parameters (a plain session has none), the
    // password bytes and a content type.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::char_traits<char>::length(password), 1),
        "text/plain");
    GVariant* reply = call(bus, SECRETS_PATH, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                           "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection->c_str(), secret));
    if (reply != nullptr) {
      unlocked = true;
      g_variant_unref(reply);
    }
    // The transfer session is closed once the unlock is done, whether or not the unlock succeeded.
    GVariant* closed = call(bus, session, "org.freedesktop.Secret.Session", "Close", nullptr);
    if (closed != nullptr) g_variant_unref(closed);
    g_variant_unref(output);
  }
  if (opened != nullptr) g_variant_unref(opened);
  g_object_unref(bus);
  return unlocked;
}

std::string unique_service(std::string_view purpose) {
  // The process id plus a counter give every call a new name, so items left by earlier runs or
  // tests never match; the counter is atomic so concurrent callers get different numbers.
  static std::atomic<int> counter = 0;
  return "com.calvion.tessway.test." + std::string(purpose) + "." + std::to_string(::getpid()) + "." +
         std::to_string(++counter);
}

namespace {

// Reads go to the wrapped entry, and every write fails and adds one to the counter it shares with
// the keychain that made it; that counter must outlive the entry.
class RefusingEntry final : public KeychainEntry {
 public:
  RefusingEntry(std::unique_ptr<KeychainEntry> inner, std::atomic<int>& refused)
      : inner_(std::move(inner)), refused_(refused) {}
  KeychainRead read() override { return inner_->read(); }
  bool write(std::span<const unsigned char>) override {
    ++refused_;
    return false;
  }

 private:
  std::unique_ptr<KeychainEntry> inner_;
  std::atomic<int>& refused_;
};

}  // namespace

std::unique_ptr<KeychainEntry> RefusingKeychain::open(std::string_view service, std::string_view account) {
  auto entry = inner_->open(service, account);
  // This passes on the wrapped keychain's nullptr when the store cannot be reached.
  if (!entry) return nullptr;
  return std::make_unique<RefusingEntry>(std::move(entry), refused_writes_);
}

}  // namespace tessway::shell::testing

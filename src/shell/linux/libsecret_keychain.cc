#include "src/shell/linux/libsecret_keychain.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "src/shell/linux/libsecret_schema.h"

namespace tessway::shell {

namespace {

SecretSchema entry_schema(SecretSchemaFlags flags) {
  SecretSchema s{};
  s.name = LIBSECRET_SCHEMA_NAME.data();
  s.flags = flags;
  s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return s;
}

}  // namespace

const SecretSchema* libsecret_item_schema() {
  static const SecretSchema schema = entry_schema(SECRET_SCHEMA_NONE);
  return &schema;
}

const SecretSchema* libsecret_entry_search_schema() {
  static const SecretSchema schema = entry_schema(SECRET_SCHEMA_DONT_MATCH_NAME);
  return &schema;
}

namespace {

// Drops the error without looking at it: the program keeps no detail of a keychain failure.
bool failed(GError* error) {
  if (error == nullptr) return false;
  g_error_free(error);
  return true;
}

// The secret of the items found for one entry. More than one item can carry the entry's names (a copy
// restored by hand beside the program's own, or in another collection); they are the entry only when they
// hold the same bytes. Otherwise nothing tells which one is the credential, and taking either could hand
// the agent a key its files were not made with, so the read fails and every item is left as it is. An
// item whose secret cannot be had (locked) fails the read too.
KeychainRead agreed_secret(GList* items) {
  std::optional<SecretBytes> agreed;
  for (GList* each = items; each != nullptr; each = each->next) {
    auto* item = static_cast<SecretItem*>(each->data);
    if (secret_item_get_locked(item)) return KeychainFailure{};
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) return KeychainFailure{};
    gsize length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(secret_value_get(value, &length));
    const bool same = !agreed || std::ranges::equal(agreed->bytes(), std::span(bytes, length));
    if (!agreed) agreed.emplace(bytes, length);
    secret_value_unref(value);  // libsecret keeps secrets in memory it wipes on release
    if (!same) return KeychainFailure{};
  }
  return std::move(*agreed);
}

class LibsecretEntry final : public KeychainEntry {
 public:
  LibsecretEntry(SecretService* service, std::string_view name, std::string_view account)
      : service_(service), name_(name), account_(account) {}
  ~LibsecretEntry() override { g_object_unref(service_); }
  LibsecretEntry(const LibsecretEntry&) = delete;
  LibsecretEntry& operator=(const LibsecretEntry&) = delete;

  KeychainRead read() override {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), name_.data());
    g_hash_table_insert(attributes, const_cast<char*>("account"), account_.data());
    GError* error = nullptr;
    // Not secret_password_lookup: for an item in a locked collection that cannot be unlocked (no prompt can
    // be shown) it answers "no item" without an error, which would pass for a first start. The search
    // finds the item and shows it still locked. UNLOCK lets the desktop ask the user to unlock.
    GList* items = secret_service_search_sync(
        service_, libsecret_entry_search_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    g_hash_table_unref(attributes);
    if (failed(error)) return KeychainFailure{};
    if (items == nullptr) return KeychainMissing{};
    KeychainRead outcome = agreed_secret(items);
    g_list_free_full(items, g_object_unref);
    return outcome;
  }

  bool write(std::span<const unsigned char> secret) override {
    // Binary: the text calls refuse bytes that are not UTF-8.
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "application/octet-stream");
    const std::string label = name_ + " (" + account_ + ")";
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_binary_sync(libsecret_item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                          nullptr, &error, "service", name_.c_str(), "account", account_.c_str(),
                                          nullptr);
    secret_value_unref(value);
    return !failed(error) && stored;
  }

 private:
  SecretService* service_;
  std::string name_;
  std::string account_;
};

class LibsecretKeychain final : public Keychain {
 public:
  std::unique_ptr<KeychainEntry> open(std::string_view service, std::string_view account) override {
    GError* error = nullptr;
    // Opening the transfer session is a round trip to the service, so a bus without one fails here rather
    // than at the first read.
    SecretService* connection = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (failed(error) || connection == nullptr) return nullptr;
    return std::make_unique<LibsecretEntry>(connection, service, account);
  }
};

}  // namespace

std::unique_ptr<Keychain> make_libsecret_keychain() { return std::make_unique<LibsecretKeychain>(); }

}  // namespace tessway::shell

#include "src/shell/linux/libsecret_keychain.h"

#include <string>

#include "src/shell/linux/libsecret_schema.h"

namespace tessway::shell {

const SecretSchema* libsecret_item_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = LIBSECRET_SCHEMA_NAME.data();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

namespace {

// Drops the error without looking at it: the program keeps no detail of a keychain failure.
bool failed(GError* error) {
  if (error == nullptr) return false;
  g_error_free(error);
  return true;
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
        service_, libsecret_item_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    g_hash_table_unref(attributes);
    if (failed(error)) return KeychainFailure{};
    if (items == nullptr) return KeychainMissing{};

    KeychainRead outcome = KeychainFailure{};
    auto* item = static_cast<SecretItem*>(items->data);
    if (!secret_item_get_locked(item)) {
      if (SecretValue* value = secret_item_get_secret(item)) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        outcome = SecretBytes(reinterpret_cast<const unsigned char*>(bytes), length);
        secret_value_unref(value);  // libsecret keeps secrets in memory it wipes on release
      }
    }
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

// The libsecret keychain against a real gnome-keyring in the private session of keyring-session.
#include "src/shell/linux/libsecret_keychain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/shell/linux/testing/keychain_fixture.h"

namespace tessway::shell {
namespace {

using testing::Bytes;
using testing::stored_items;
using testing::stored_schema_names;
using testing::unique_service;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;

constexpr std::string_view ACCOUNT = "journal-wrap-v1";

// The schema name of an item secret-tool stored: none at first, and the generic schema once gnome-keyring
// has saved its keyring again (for the next item stored). Never the program's own.
const auto stored_by_secret_tool = ::testing::AnyOf("", "org.freedesktop.Secret.Generic");

Bytes text(std::string_view characters) { return Bytes(characters.begin(), characters.end()); }

// 32 bytes that are not UTF-8 text.
Bytes raw_key(unsigned char seed) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(seed + 0x93 * i);
  return key;
}

std::optional<Bytes> read_bytes(KeychainEntry& entry) {
  KeychainRead read = entry.read();
  auto* bytes = std::get_if<SecretBytes>(&read);
  if (bytes == nullptr) return std::nullopt;
  return Bytes(bytes->data(), bytes->data() + bytes->size());
}

class LibsecretKeychain : public ::testing::Test {
 protected:
  std::unique_ptr<Keychain> keychain = make_libsecret_keychain();
  std::string service = unique_service("keychain");

  std::unique_ptr<KeychainEntry> open() {
    auto entry = keychain->open(service, ACCOUNT);
    EXPECT_NE(entry, nullptr) << "the session's Secret Service could not be reached";
    return entry;
  }
};

TEST_F(LibsecretKeychain, OpeningAnEntryCreatesNothing) {
  auto entry = open();
  ASSERT_TRUE(entry);
  entry.reset();
  EXPECT_THAT(stored_items(service, ACCOUNT), IsEmpty());
}

TEST_F(LibsecretKeychain, AnEntryWithoutAnItemReadsAsMissing) {
  auto entry = open();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(std::holds_alternative<KeychainMissing>(entry->read()));
  EXPECT_THAT(stored_items(service, ACCOUNT), IsEmpty());
}

TEST_F(LibsecretKeychain, WrittenBytesReadBackExactlyEvenWhenTheyAreNotText) {
  const Bytes secret = {0x00, 0xff, 0xfe, 0x80, 0x0a, 0x00, 0xc3, 0x28, 'k', 'e', 'y'};
  auto entry = open();
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->write(secret));
  EXPECT_THAT(read_bytes(*entry), Optional(secret));
  EXPECT_THAT(read_bytes(*open()), Optional(secret)) << "a fresh entry reads the same item";
  EXPECT_THAT(stored_items(service, ACCOUNT), ElementsAre(Optional(secret)));
}

TEST_F(LibsecretKeychain, EntriesAreKeyedByServiceAndAccount) {
  ASSERT_TRUE(testing::store_secret(service, "another-account", {1, 2, 3}));
  ASSERT_TRUE(testing::store_secret(service + ".other", ACCOUNT, {4, 5, 6}));
  auto entry = open();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(std::holds_alternative<KeychainMissing>(entry->read()));
  ASSERT_TRUE(testing::store_secret(service, ACCOUNT, {7}));
  EXPECT_THAT(read_bytes(*entry), Optional(Bytes{7}));
}

TEST_F(LibsecretKeychain, WritesStoreTheItemUnderTheProgramsOwnSchema) {
  auto entry = open();
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->write(raw_key(1)));
  EXPECT_THAT(stored_schema_names(service, ACCOUNT), ElementsAre(std::string(LIBSECRET_SCHEMA_NAME)));
}

// A user restores the entry by hand with another tool, which stores another schema name or none: the
// entry is its "service" and "account" whatever stored it, and its bytes are read as stored.
TEST_F(LibsecretKeychain, AnItemRestoredWithSecretToolIsTheEntry) {
  const struct {
    const char* name;
    Bytes secret;
  } cases[] = {
      {"the 32 bytes as they were", raw_key(7)},
      {"base64 text with its final newline", text("IaVd2FGQ0pW5yJ7UXgHs3qKzM1VbcEo2T5hxq8RZ+0Q=\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service = unique_service("restored");
    ASSERT_TRUE(testing::store_with_secret_tool(service, ACCOUNT, c.secret));
    ASSERT_THAT(stored_schema_names(service, ACCOUNT), ElementsAre(stored_by_secret_tool));
    auto entry = open();
    ASSERT_TRUE(entry);
    EXPECT_THAT(read_bytes(*entry), Optional(c.secret));
    EXPECT_THAT(stored_items(service, ACCOUNT), ElementsAre(Optional(c.secret))) << "left as it was";
  }
}

// Two items under the names (the program's own stored beside a restored one, as happened before restored
// items were found): the same secret twice is one entry; with two different secrets nothing tells which
// one is the credential, so the read fails and both are left alone.
TEST_F(LibsecretKeychain, TwoItemsForOneEntryReadOnlyWhenTheirSecretsAgree) {
  const struct {
    const char* name;
    Bytes restored;
    bool agree;
  } cases[] = {
      {"the same secret", raw_key(3), true},
      {"another secret", raw_key(4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service = unique_service("twice");
    const Bytes own = raw_key(3);
    // In this order: gnome-keyring's secret-tool store replaces every item that has its two attributes.
    ASSERT_TRUE(testing::store_with_secret_tool(service, ACCOUNT, c.restored));
    ASSERT_TRUE(testing::store_secret(service, ACCOUNT, own));
    ASSERT_THAT(stored_schema_names(service, ACCOUNT),
                UnorderedElementsAre(std::string(LIBSECRET_SCHEMA_NAME), stored_by_secret_tool));
    auto entry = open();
    ASSERT_TRUE(entry);
    KeychainRead read = entry->read();
    if (c.agree) {
      ASSERT_TRUE(std::holds_alternative<SecretBytes>(read));
      const auto& bytes = std::get<SecretBytes>(read);
      EXPECT_EQ(Bytes(bytes.data(), bytes.data() + bytes.size()), own);
    } else {
      EXPECT_TRUE(std::holds_alternative<KeychainFailure>(read));
    }
    EXPECT_THAT(stored_items(service, ACCOUNT), UnorderedElementsAre(Optional(own), Optional(c.restored)));
  }
}

TEST_F(LibsecretKeychain, AnEmptySecretReadsAsNoBytes) {
  ASSERT_TRUE(testing::store_secret(service, ACCOUNT, {}));
  auto entry = open();
  ASSERT_TRUE(entry);
  EXPECT_THAT(read_bytes(*entry), Optional(IsEmpty()));
}

// With no prompt to show, a locked collection stays locked: the item is found but its secret cannot be
// had, which must not look like a missing entry.
TEST_F(LibsecretKeychain, AnItemInALockedCollectionIsAFailureNotAMissingEntry) {
  const Bytes secret(32, 0x5a);
  ASSERT_TRUE(testing::store_secret(service, ACCOUNT, secret));
  auto entry = open();
  ASSERT_TRUE(entry);
  ASSERT_TRUE(testing::lock_default_collection());
  EXPECT_TRUE(std::holds_alternative<KeychainFailure>(entry->read()));
  EXPECT_FALSE(entry->write(Bytes(32, 0x11))) << "a locked collection takes no new item";
  ASSERT_TRUE(testing::unlock_default_collection());
  EXPECT_THAT(read_bytes(*entry), Optional(secret)) << "the item is unchanged";
  EXPECT_THAT(stored_items(service, ACCOUNT), ElementsAre(Optional(secret)));
}

TEST(SecretBytes, WipeZerosEveryByteAndKeepsTheSize) {
  const unsigned char key[] = {9, 8, 7, 6, 5};
  SecretBytes bytes(key, sizeof key);
  bytes.wipe();
  EXPECT_EQ(bytes.size(), sizeof key);
  EXPECT_EQ(Bytes(bytes.data(), bytes.data() + bytes.size()), Bytes(sizeof key, 0));
}

}  // namespace
}  // namespace tessway::shell

// The device credential: 32 random bytes made once per installation and kept in the keychain under the
// application identifier and the account "journal-wrap-v1".
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "src/base/result.h"
#include "src/shell/keychain.h"

namespace tessway {

inline constexpr std::string_view CREDENTIAL_ACCOUNT = "journal-wrap-v1";
inline constexpr std::size_t DEVICE_CREDENTIAL_SIZE = 32;

namespace credential_messages {
inline constexpr std::string_view UNAVAILABLE = "Credential storage is unavailable";
inline constexpr std::string_view UNLOCK = "Unlock your operating system credential store, then restart Tessway.";
inline constexpr std::string_view SAVED_MISSING =
    "Tessway's saved credential is missing. Restore it before reconnecting this installation.";
inline constexpr std::string_view CANNOT_CREATE = "Cannot create a device credential";
inline constexpr std::string_view CANNOT_SAVE = "Cannot save Tessway's credential in the operating system";
}  // namespace credential_messages

// Exactly DEVICE_CREDENTIAL_SIZE bytes; wiped when dropped, and by its user as soon as it is encoded.
using DeviceCredential = shell::SecretBytes;

// The entry for `service` and the account "journal-wrap-v1"; nullptr when the keychain cannot be reached.
std::unique_ptr<shell::KeychainEntry> open_device_credential_entry(shell::Keychain& keychain,
                                                                  std::string_view service);

// Reads the saved credential, or makes and saves a new one on a first start. A missing entry while the
// agent's key files exist in `storage_dir` is a lost credential, not a first start: nothing new is made.
// A secret that was read is never replaced, and the entry is never deleted.
Result<DeviceCredential> load_device_credential(shell::Keychain& keychain, std::string_view identifier,
                                                const std::filesystem::path& storage_dir);

}  // namespace tessway

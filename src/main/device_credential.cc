#include "src/main/device_credential.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <string>
#include <variant>

namespace tessway {
namespace fs = std::filesystem;
namespace msg = credential_messages;

namespace {

MessageError failure(std::string_view text) { return MessageError{std::string(text)}; }

// Present when looking the path up, links followed, succeeds; every error counts as absent.
bool present(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The agent's own key files: either one means this installation has run with a credential before.
bool agent_keys_present(const fs::path& storage_dir) {
  return present(storage_dir / "private/key") || present(storage_dir / "settings/key");
}

Result<DeviceCredential> new_credential() {
  DeviceCredential key(DEVICE_CREDENTIAL_SIZE);
  // One request, no second attempt.
  if (::getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size())) {
    return failure(msg::CANNOT_CREATE);
  }
  return key;
}

}  // namespace

std::unique_ptr<shell::KeychainEntry> open_device_credential_entry(shell::Keychain& keychain,
                                                                  std::string_view service) {
  return keychain.open(service, CREDENTIAL_ACCOUNT);
}

Result<DeviceCredential> load_device_credential(shell::Keychain& keychain, std::string_view identifier,
                                                const fs::path& storage_dir) {
  std::unique_ptr<shell::KeychainEntry> entry = open_device_credential_entry(keychain, identifier);
  if (!entry) return failure(msg::UNAVAILABLE);

  shell::KeychainRead read = entry->read();
  if (auto* saved = std::get_if<shell::SecretBytes>(&read)) {
    // Any other length is left alone in the keychain: it may be the user's to restore.
    if (saved->size() != DEVICE_CREDENTIAL_SIZE) return failure(msg::UNLOCK);
    return std::move(*saved);
  }
  if (std::holds_alternative<shell::KeychainFailure>(read)) return failure(msg::UNLOCK);

  if (agent_keys_present(storage_dir)) return failure(msg::SAVED_MISSING);
  Result<DeviceCredential> key = new_credential();
  if (!key) return key;
  if (!entry->write(key.value().bytes())) {
    key.value().wipe();
    return failure(msg::CANNOT_SAVE);
  }
  return key;
}

}  // namespace tessway

// The operating system's credential store, as the program uses it: one entry per service and account
// name, holding a byte string. The calls block (they may wait for the store or for the user to unlock it),
// so make them from a worker thread, never the main thread.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace tessway::shell {

// Bytes that may be a secret: overwritten with zeros by wipe() and again when dropped. Never grows, so no
// copy is left behind in a released buffer.
class SecretBytes {
 public:
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(const unsigned char* data, std::size_t size) : bytes_(data, data + size) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    wipe();
    bytes_ = std::move(other.bytes_);
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  void wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::span<const unsigned char> bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

// The store has no secret under the entry's names.
struct KeychainMissing {};
// The secret could not be read: the store is locked, refused, or failed. No detail is kept.
struct KeychainFailure {};

using KeychainRead = std::variant<SecretBytes, KeychainMissing, KeychainFailure>;

// One entry of the store. Releasing it releases the connection it holds.
class KeychainEntry {
 public:
  virtual ~KeychainEntry() = default;
  // Reads the secret once.
  virtual KeychainRead read() = 0;
  // Saves `secret` under the entry's names; false when the store refused or failed.
  virtual bool write(std::span<const unsigned char> secret) = 0;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Connects to the store for the entry named by `service` and `account`; nullptr when the store cannot
  // be reached. Creates nothing in the store.
  virtual std::unique_ptr<KeychainEntry> open(std::string_view service, std::string_view account) = 0;
};

}  // namespace tessway::shell

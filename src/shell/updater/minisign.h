// minisign's public keys and signatures, checked with Ed25519: the legacy form signs the file itself, the
// prehashed form signs the file's BLAKE2b-512 digest. Either way a second signature covers the first one
// and the trusted comment, so the comment cannot be altered either.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessway::shell::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  // The text after "trusted comment: ", as signed.
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Either the whole public key file (an "untrusted comment: " line, then the key line) or the key line
// alone, the form the tool prints for `-P`. nullopt for anything else.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// The whole signature file: untrusted comment, signature, trusted comment, global signature, one a line.
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text);

// True only when the key ids agree and both signatures verify over `data`.
bool verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::span<const std::uint8_t> data);

// Strict standard base64 (RFC 4648 alphabet, padded to a multiple of four, no other characters).
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace tessway::shell::updater

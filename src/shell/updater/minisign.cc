/*
 * Parses minisign public-key and signature text and checks a signature over bytes with OpenSSL's
 * Ed25519 and BLAKE2b-512. Both parsers split the text into lines and strictly decode the base64
 * lines with decode_base64. They then check the decoded sizes and the algorithm tag, and only
 * after that copy the fixed-width fields into the structs. verify_minisign compares key ids,
 * verifies the file signature over the data or its digest, then verifies the global signature over
 * that signature followed by the trusted comment. Every failure comes back as nullopt or false,
 * with no reason given.
 */
#include "src/shell/updater/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace tessway::shell::updater {
namespace {

// Each prefix is matched at the start of a line; the trusted comment kept for verification is the
// text after TRUSTED_PREFIX.
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// Two-byte algorithm tags at the start of decoded key and signature lines. A public key must carry
// the legacy tag, while a signature may carry either, and the tag alone decides whether
// verification hashes the data first.
constexpr std::string_view LEGACY_ALGORITHM = "Ed";
constexpr std::string_view PREHASHED_ALGORITHM = "ED";

// Lines split at line feeds, a carriage return before one dropped; a final line feed ends the last line
// rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty text yields no lines at all, so an empty key or signature fails the exact line-count
  // checks of both parsers.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only one carriage return directly before the line feed is removed; one anywhere else stays
    // part of the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // No line feed left means this is the last line, taken whole. Example: a, line feed, line feed
    // gives a and one empty line, which the exact counts below then refuse.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Maps a character of the standard alphabet to its 6-bit value, and gives -1 for everything else:
// '=', the URL-safe '-' and '_', and whitespace. decode_base64 treats -1 as an error.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Copies exactly N bytes, so bytes must hold at least N; each caller checks the decoded length
// before calling.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
}

// Verifies one Ed25519 signature with OpenSSL's one-shot interface; the digest argument of the
// init call is null because Ed25519 hashes internally. The unique_ptrs free the key and context on
// every return path, and any setup failure counts as not verified.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 64>& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only a return of 1 is success; 0 and negative error codes both count as failure.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// The 64-byte digest that the prehashed form signs in place of the data; nullopt if OpenSSL fails
// or reports a different length.
std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

// Decodes four characters at a time into up to three bytes. '=' is accepted only in the third or
// fourth place of the final group, so padding cannot appear mid-text. Empty text decodes to an
// empty string.
std::optional<std::string> decode_base64(std::string_view text) {
  // Unpadded text is refused here: a two-character tail such as Zg is not decoded.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  // An upper bound on the output size; padding makes the final group shorter.
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++padding;
        continue;
      }
      // Nothing but padding may follow padding.
      if (padding > 0) return std::nullopt;
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, read out as bytes from the top. Example: Zg== gives 25 and
    // 32, so group is 0x660000 and the byte 0x66 is emitted; with two paddings the low 16 bits are
    // zero, so the group is accepted. Zh== gives 33 in second place, which leaves 0x1000 in the
    // low bits, so it is refused.
    const std::uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // The bits that padding leaves over must be zero, so every byte string has one encoding.
    if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) return std::nullopt;
    // One padding character drops the last byte and two drop the last two.
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

// Accepts one key line, which may be preceded by an untrusted comment line. Anything else leaves a
// count other than one and is refused, including a comment after the key or two key lines.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() == 2 && lines[0].starts_with(UNTRUSTED_PREFIX)) lines.erase(lines.begin());
  if (lines.size() != 1) return std::nullopt;
  const auto decoded = decode_base64(lines[0]);
  // The key line must decode to 42 bytes: a 2-byte tag, which must be the legacy one, an 8-byte
  // key id and a 32-byte Ed25519 key. A key with the prehashed tag is refused.
  if (!decoded || decoded->size() != 2 + 8 + 32 || !decoded->starts_with(LEGACY_ALGORITHM)) return std::nullopt;
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(*decoded).substr(2, 8));
  copy_into(key.key, std::string_view(*decoded).substr(10, 32));
  return key;
}

// Requires exactly four lines in fixed order; the untrusted comment is checked only for its prefix
// and is not kept.
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX)) {
    return std::nullopt;
  }
  const auto decoded = decode_base64(lines[1]);
  const auto global = decode_base64(lines[3]);
  // The signature line must decode to 74 bytes (tag, 8-byte key id, 64-byte signature) and the
  // global line to 64; a line cut short by one base64 group fails here.
  if (!decoded || decoded->size() != 2 + 8 + 64 || !global || global->size() != 64) return std::nullopt;
  MinisignSignature signature;
  // The tag decides the form: the prehashed tag sets the flag, the legacy tag leaves it false, and
  // any other tag is refused.
  const std::string_view algorithm = std::string_view(*decoded).substr(0, 2);
  if (algorithm == PREHASHED_ALGORITHM) {
    signature.prehashed = true;
  } else if (algorithm != LEGACY_ALGORITHM) {
    return std::nullopt;
  }
  copy_into(signature.key_id, std::string_view(*decoded).substr(2, 8));
  copy_into(signature.signature, std::string_view(*decoded).substr(10, 64));
  // Kept without its prefix, since the global signature covers exactly this text.
  signature.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
  copy_into(signature.global_signature, *global);
  return signature;
}

// Checks in order: key ids, then the file signature, then the global signature, and any failure
// stops the check. With prehashed set, the Ed25519 message is the BLAKE2b digest of data,
// otherwise data itself, so a signature whose flag is flipped does not verify.
bool verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::span<const std::uint8_t> data) {
  if (key.key_id != signature.key_id) return false;
  if (signature.prehashed) {
    const auto digest = blake2b512(data);
    if (!digest || !ed25519_verify(key.key, *digest, signature.signature)) return false;
  } else if (!ed25519_verify(key.key, data, signature.signature)) {
    return false;
  }
  // The global message is the 64 signature bytes followed by the trusted comment's bytes; a
  // changed comment or a global line taken from another signature makes this fail.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return ed25519_verify(key.key, global_message, signature.global_signature);
}

}  // namespace tessway::shell::updater

// minisign public keys and signature files: the input is a key text, a NUL byte, a signature text, a NUL
// byte and the signed content (a missing part is empty). A signature may only verify for the key it names.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/shell/updater/minisign.h"

namespace {

std::string_view take_part(std::string_view& rest) {
  const std::size_t end = rest.find('\0');
  const std::string_view part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessway::shell::updater;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view key_text = take_part(rest);
  const std::string_view signature_text = take_part(rest);
  const auto key = parse_minisign_public_key(key_text);
  const auto signature = parse_minisign_signature(signature_text);
  decode_base64(key_text);
  if (key && signature) {
    const std::span content(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
    if (verify_minisign(*key, *signature, content) && key->key_id != signature->key_id) std::abort();
  }
  return 0;
}

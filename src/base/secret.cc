#include "src/base/secret.h"

#include <openssl/crypto.h>

namespace tessway {

void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  // capacity() excludes the terminator slot, which clear() has just set to zero.
  OPENSSL_cleanse(text.data(), text.capacity());
}

void wipe(boost::json::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  OPENSSL_cleanse(text.data(), text.capacity());
}

}  // namespace tessway

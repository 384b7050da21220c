#include "src/base/secret.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace tessway {

namespace {

// One pass over the whole allocation covers the content and the spare capacity alike.
template <class Text>
void wipe_text(Text& text) {
  OPENSSL_cleanse(text.data(), text.capacity());
  // capacity() excludes the terminator slot, which clear() sets to zero.
  text.clear();
}

}  // namespace

void wipe(std::string& text) { wipe_text(text); }

void wipe(boost::json::string& text) { wipe_text(text); }

void reserve_wiped(std::string& text, std::size_t extra) {
  if (text.capacity() - text.size() >= extra) return;
  std::string bigger;
  bigger.reserve(std::max(text.capacity() * 2, text.size() + extra));
  bigger.append(text);
  wipe(text);
  text.swap(bigger);
}

}  // namespace tessway

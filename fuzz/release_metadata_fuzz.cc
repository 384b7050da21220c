// "latest.json" from the release server: whatever it holds, reading it gives a failure, nothing newer,
// or a newer release with an absolute URL.
#include <boost/url/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/shell/updater/release_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessway;
  constexpr SemanticVersion running{0, 2, 0};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = shell::updater::read_release_metadata(text, shell::updater::PLATFORM_KEY, running);
  if (read.ok() && read.value()) {
    if (!(read.value()->version > running)) std::abort();
    if (!boost::urls::parse_absolute_uri(read.value()->url)) std::abort();
  }
  return 0;
}

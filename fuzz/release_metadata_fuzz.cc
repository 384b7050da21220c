// "latest.json" from the release server: whatever it holds, reading it gives a failure, nothing newer,
// or a newer release with a URL and a version that reads back from its own text.
#include <boost/url/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/shell/updater/release_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessway;
  using shell::updater::ReleaseVersion;
  constexpr SemanticVersion running{0, 2, 0};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = shell::updater::read_release_metadata(text, shell::updater::PLATFORM_KEY, running);
  if (read.ok() && read.value()) {
    const ReleaseVersion& version = read.value()->version;
    if (!(version > ReleaseVersion{running, {}, {}})) std::abort();
    const std::string written = version.to_string();
    const auto again = shell::updater::parse_release_version(written);
    if (!again || again->to_string() != written || !(*again == version)) std::abort();
    if (!boost::urls::parse_uri(read.value()->url)) std::abort();
  }
  return 0;
}

// The download URL from "latest.json", held against the release folder: whatever it holds, an accepted
// URL is the folder's own text (scheme and host in any case) followed by the file name, which is one
// path segment.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/main/update_check.h"

namespace {

constexpr std::string_view LOCATION = "https://example.test/releases/";
constexpr std::string_view LOCATION_PATH = "/releases/";

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view download_url(reinterpret_cast<const char*>(data), size);
  const auto name = tessway::artifact_file_name(LOCATION, download_url);
  if (name.ok()) {
    const std::string_view file_name = name.value();
    if (file_name.find_first_of("/?#") != std::string_view::npos) std::abort();
    // Scheme and host may be written in capitals; the path and the name exactly as in the folder.
    const std::size_t origin = LOCATION.size() - LOCATION_PATH.size();
    if (download_url.size() != LOCATION.size() + file_name.size() ||
        !same_ignoring_case(download_url.substr(0, origin), LOCATION.substr(0, origin)) ||
        download_url.substr(origin, LOCATION_PATH.size()) != LOCATION_PATH ||
        download_url.substr(LOCATION.size()) != file_name) {
      std::abort();
    }
  }
  return 0;
}

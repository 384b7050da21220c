// The agent's release policy: the input is an artifact file name, a line feed, and the policy's JSON text.
// The lookup gives the first entry whose "url" is that name, and only its "sha512".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/main/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessway;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  if (end == std::string_view::npos) return 0;
  const std::string_view file_name = input.substr(0, end);
  const auto policy = json::parse(input.substr(end + 1));
  if (!policy) return 0;
  const json::Array* files = json::get(*policy, "files").if_array();
  const json::Value* entry = find_release_file_by_url(files, file_name);
  if (entry) {
    if (!files || !entry->is_object() || json::get(*entry, "url") != json::Value(file_name)) std::abort();
    for (const json::Value& earlier : *files) {
      if (&earlier == entry) break;
      if (earlier.is_object() && json::get(earlier, "url") == json::Value(file_name)) std::abort();
    }
  }
  const auto digest = release_file_sha512(entry);
  if (digest && (!entry || json::get(*entry, "sha512") != json::Value(*digest))) std::abort();
  return 0;
}

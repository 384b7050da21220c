// Answering one request of the program's own page scheme from the compiled-in files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/context/assets.h"
#include "src/context/security_policy.h"

namespace tessway {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct AssetResponse {
  // The table key that answered, e.g. "/index.html" for "/" or for an unknown path.
  std::string key;
  std::vector<std::uint8_t> body;
  std::string_view content_type;
  // Content-Security-Policy for HTML files; nothing for any other file.
  std::vector<Header> headers;
};

// The content type sent for a key, chosen by its file extension.
std::string_view content_type_for(std::string_view key);

// Serves `path`, the request URL's path alone (no query or fragment), e.g. "/" or "/app.js": one
// leading "/" removed, an empty path read as "index.html"; the key "/" + path, else path + ".html",
// else path + "/index.html", else "index.html", first hit wins. The row is decompressed afresh for
// every request. nullopt only when not even "/index.html" is in the table, or when the row found does
// not decompress (which a correct build never produces).
std::optional<AssetResponse> serve_asset(const AssetSet& assets, const SecurityPolicy& policy,
                                         std::string_view path);

}  // namespace tessway

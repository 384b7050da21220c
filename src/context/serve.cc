/*
 * Answers one page-scheme path from the compiled-in asset table. It strips one leading slash,
 * looks the key up with fallbacks and decompresses the row. The content type comes from the key's
 * extension, and HTML files also get a Content-Security-Policy with that document's script hashes.
 */
#include "src/context/serve.h"

#include <array>
#include <utility>

namespace tessway {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// For path "settings" this tries "/settings", "/settings.html" and "/settings/index.html", then
// falls back to "/index.html".
const AssetRow* find_with_fallbacks(const AssetTable& table, std::string_view path) {
  std::string key;
  key.reserve(path.size() + sizeof "//index.html");
  key += '/';
  key += path;
  // The stem length is kept so that each suffix replaces the one before it rather than stacking on
  // it.
  const std::size_t stem = key.size();
  for (std::string_view suffix : {"", ".html", "/index.html"}) {
    key.resize(stem);
    key += suffix;
    if (const AssetRow* row = table.find(key)) return row;
  }
  return table.find("/index.html");
}

}  // namespace

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> types = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".png", "image/png"},
  }};
  // The first extension in table order that ends the key wins, and the match is case-sensitive.
  for (const auto& [extension, type] : types) {
    if (ends_with(key, extension)) return type;
  }
  return "application/octet-stream";
}

std::optional<AssetResponse> serve_asset(const AssetSet& assets, const SecurityPolicy& policy,
                                         std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";

  const AssetRow* row = find_with_fallbacks(assets.table, path);
  if (row == nullptr) return std::nullopt;
  auto body = decompress(*row);
  if (!body) return std::nullopt;

  AssetResponse response;
  response.key = std::string(row->key);
  response.body = std::move(*body);
  response.content_type = content_type_for(row->key);
  if (ends_with(row->key, ".html")) {
    // The hashes follow the key that answered, so a path that fell back to "/index.html" gets
    // index.html's hashes.
    const auto hashes = assets.hashes.for_document(row->key);
    response.headers.push_back(
        {std::string(CSP_HEADER_NAME), content_security_policy(policy, hashes)});
  }
  return response;
}

}  // namespace tessway

/*
 * Turns a picked item into a local file path, and formats the refusal message for a command's
 * invalid argument.
 */
#include <boost/url/parse.hpp>

#include "src/shell/app.h"
#include "src/shell/dialogs.h"

namespace tessway::shell {

std::optional<std::filesystem::path> to_local_path(const PickedItem& item) {
  if (const auto* path = std::get_if<std::filesystem::path>(&item)) return *path;
  auto url = boost::urls::parse_uri(std::get<std::string>(item));
  if (!url || url->scheme_id() != boost::urls::scheme::file) return std::nullopt;
  const std::string host = url->encoded_host().decode();
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string path = url->encoded_path().decode();
  if (path.empty() || path.front() != '/') return std::nullopt;
  return std::filesystem::path(std::move(path));
}

std::string argument_refusal(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`";
}

}  // namespace tessway::shell

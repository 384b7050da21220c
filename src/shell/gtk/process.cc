/*
 * Reads facts about the running process from Linux's /proc: the command line split into arguments,
 * the executable's symlink target, and a Resources folder resolved relative to it. Errors come
 * back as an empty result, not an exception.
 */
#include "src/shell/gtk/process.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace tessway::shell::gtk {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // "a\0b\0" gives {"a","b"}: after the final NUL, start equals the size, so no empty argument is
  // added. An unreadable file gives an empty vector.
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    arguments.push_back(all.substr(start, end - start));
    // A last argument with no closing NUL is kept whole, because substr with npos runs to the end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> resources_beside(const std::filesystem::path& executable) {
  std::error_code error;
  // canonical fails when the folder is missing, which yields nullopt.
  auto resolved = std::filesystem::canonical(executable.parent_path() / ".." / "Resources", error);
  if (error) return std::nullopt;
  return resolved;
}

}  // namespace tessway::shell::gtk

#include "src/main/storage_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace tessway {
namespace fs = std::filesystem;

std::optional<fs::path> user_home_directory() {
  // A relative HOME would put the folder wherever the program happens to be started: count it as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && fs::path(home).is_absolute()) return fs::path(home);

  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

Result<fs::path> prepare_storage_dir(std::string_view identifier) {
  return prepare_storage_dir_in(user_home_directory(), identifier);
}

Result<fs::path> prepare_storage_dir_in(const std::optional<fs::path>& home, std::string_view identifier) {
  if (!home) return MessageError{std::string(storage_messages::CANNOT_LOCATE)};
  fs::path directory = *home / "Library/Application Support" / identifier;

  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return MessageError{std::string(storage_messages::CANNOT_CREATE)};
  // Also when it already existed: the agent keeps its keys here.
  fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return MessageError{std::string(storage_messages::CANNOT_PROTECT)};
  return directory;
}

}  // namespace tessway

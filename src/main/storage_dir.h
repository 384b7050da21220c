// The agent's storage directory: "<home>/Library/Application Support/<application identifier>", open to
// the user alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "src/base/result.h"

namespace tessway {

namespace storage_messages {
inline constexpr std::string_view CANNOT_LOCATE = "Cannot locate Tessway storage";
inline constexpr std::string_view CANNOT_CREATE = "Cannot create Tessway storage";
inline constexpr std::string_view CANNOT_PROTECT = "Cannot protect Tessway storage";
}  // namespace storage_messages

// HOME when it is an absolute path; otherwise (unset, empty or relative) the home directory of the user's
// account entry when that is not empty; otherwise none.
std::optional<std::filesystem::path> user_home_directory();

// Creates the directory under the user's home directory with its missing parents (mode 0777 less the
// umask; existing ones are left as they are) and sets its own mode to 0700, at every start.
Result<std::filesystem::path> prepare_storage_dir(std::string_view identifier);

// The same under a given home directory; none gives CANNOT_LOCATE.
Result<std::filesystem::path> prepare_storage_dir_in(const std::optional<std::filesystem::path>& home,
                                                     std::string_view identifier);

}  // namespace tessway

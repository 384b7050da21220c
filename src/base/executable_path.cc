/*
 * Returns the path that /proc/self/exe links to, or the error text when reading the link fails.
 */
#include "src/base/executable_path.h"

namespace tessway {

Result<std::filesystem::path> running_executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return MessageError{error.message()};
  return path;
}

}  // namespace tessway

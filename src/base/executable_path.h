// Where the running program's executable is.
#pragma once

#include <filesystem>

#include "src/base/result.h"

namespace tessway {

// The running executable's path as the system reports it, or the system's error text.
Result<std::filesystem::path> running_executable_path();

}  // namespace tessway

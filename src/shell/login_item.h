// The login-item facility: an entry that starts the program when the user signs in.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/base/result.h"

namespace tessway::shell {

// Each call is synchronous and may touch the disk; call from a worker, not the main thread. Failures
// carry the facility's own detail, which the program does not show.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

// This platform's login item for the application `identifier`, starting `executable` with `arguments`.
std::unique_ptr<LoginItem> make_login_item(std::string identifier, std::filesystem::path executable,
                                           std::vector<std::string> arguments);

}  // namespace tessway::shell

// The environment handed to a child that gets nothing else of ours.
#pragma once

#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessway {

// "NAME=value" for each of `names` that is set in this process's environment, in order; values are
// copied as raw bytes, an empty one included.
inline std::vector<std::string> allowed_environment(std::span<const std::string_view> names) {
  std::vector<std::string> environment;
  for (std::string_view name : names) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) environment.push_back(key + "=" + value);
  }
  return environment;
}

}  // namespace tessway

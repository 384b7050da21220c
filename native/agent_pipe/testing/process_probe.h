// Test help: whether a process has ended.
#pragma once

#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tessway::testing {

// True when `pid` no longer runs. A zombie counts as ended: a process reparented to a container's init
// may never be reaped.
inline bool process_gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

}  // namespace tessway::testing

// Test help: whether a process has ended, and the processes an agent leaves behind.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// Waits until `pid` has ended, `bound` at most; true when it has. Decided by the end itself (a pidfd),
// so a busy machine only makes it take longer.
inline bool ends_within(int pid, std::chrono::seconds bound) {
  const int watched = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (watched < 0) return errno == ESRCH;
  pollfd ended{watched, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(bound).count()));
  } while (ready < 0 && errno == EINTR);
  ::close(watched);
  return ready == 1;
}

// Processes whose parent ends come to this process instead of the system's init, so that a test can
// kill and reap by pid what an agent left behind: a pid that is this process's unreaped child cannot
// have gone to another process meanwhile.
inline void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// True when `pid` is a child of this process that has not been reaped, alive or not.
inline bool own_unreaped_child(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Kills and reaps `pid` if it is an unreaped child of this process (see adopt_orphans); otherwise
// leaves it alone.
inline void end_and_reap(int pid) {
  if (!own_unreaped_child(pid)) return;
  ::kill(pid, SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// The pids a scripted child noted in `file` (one a line), for ending them after a test.
inline std::vector<int> noted_pids(const std::filesystem::path& file) {
  std::vector<int> pids;
  std::ifstream in(file);
  for (int pid = 0; in >> pid;) {
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

}  // namespace tessway::testing

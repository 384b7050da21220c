#include "src/base/child_process.h"

#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tessway {
namespace {

namespace fs = std::filesystem;

// True when this process has a child, running or not, that nobody has reaped.
bool has_unreaped_child() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Whatever step keeps the child from becoming its program, exec or one before it, its errno comes back and
// the child has been reaped.
TEST(StartChild, GivesTheErrnoOfTheStepThatFailedAndLeavesNoChild) {
  const fs::path not_executable = fs::temp_directory_path() / ("child-process-" + std::to_string(::getpid()));
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  const struct {
    std::string name;
    std::string program;
    ProcessGroup group;
    int error;
  } cases[] = {
      {"a missing program", "/nonexistent/program", ProcessGroup::its_own(), ENOENT},
      {"a program without execute permission", not_executable.string(), ProcessGroup::its_own(), EACCES},
      {"a group that does not exist", "/bin/true", ProcessGroup::led_by(std::numeric_limits<pid_t>::max()), EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    const auto child = start_child({.program = c.program,
                                    .arguments = {c.program},
                                    .environment = {},
                                    .stdin_fd = INHERITED_STREAM,
                                    .stdout_fd = INHERITED_STREAM,
                                    .group = c.group,
                                    .other_descriptors = OtherDescriptors::closed,
                                    .parent_death = ParentDeath::kills_child},
                                   error);
    EXPECT_FALSE(child.has_value());
    EXPECT_EQ(error, std::error_code(c.error, std::system_category())) << error.message();
    EXPECT_FALSE(has_unreaped_child());
  }
  fs::remove(not_executable);
}

}  // namespace
}  // namespace tessway

// Test help: runs a program to its end with the given arguments, environment and standard input, and
// collects its standard output, standard error and how it ended.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tessway::testing {

struct ProgramRun {
  // The exit status, or -1 when a signal ended the program.
  int exit_code = -1;
  // The signal that ended the program, or 0.
  int signal = 0;
  std::string out;
  std::string err;
  // False when the program had to be killed because it outlived the time allowed.
  bool finished = false;
};

// `arguments` includes the program name as argv[0]; `environment` is the whole environment
// ("NAME=value"). Input is written while output is read, so neither side can stall the other.
inline ProgramRun run_program(const std::string& program, std::vector<std::string> arguments,
                              std::vector<std::string> environment, std::string_view input = {},
                              std::chrono::milliseconds allowed = std::chrono::seconds(60)) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that ends early shows as a failed write
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> argv, envp;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ProgramRun run;
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }

  const auto deadline = std::chrono::steady_clock::now() + allowed;
  int to_child = in[1];
  std::size_t written = 0;
  if (input.empty()) {
    ::close(to_child);
    to_child = -1;
  } else {
    ::fcntl(to_child, F_SETFL, O_NONBLOCK);
  }
  int from_child[2] = {out[0], err[0]};
  std::string* sinks[2] = {&run.out, &run.err};
  bool timed_out = false;
  while (from_child[0] >= 0 || from_child[1] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[3] = {{from_child[0], POLLIN, 0}, {from_child[1], POLLIN, 0}, {to_child, POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (from_child[i] < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(from_child[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(from_child[i]);
        from_child[i] = -1;
      }
    }
    if (to_child >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::write(to_child, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        ::close(to_child);
        to_child = -1;
      }
    }
  }
  for (int fd : {to_child, from_child[0], from_child[1]})
    if (fd >= 0) ::close(fd);
  if (timed_out) ::kill(pid, SIGKILL);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.finished = !timed_out;
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

}  // namespace tessway::testing

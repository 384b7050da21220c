// Starting a program as a child process, and the handle that owns the child until it has been reaped.
// Fork and exec rather than posix_spawn: the child asks to die with this program, and joins or leads a
// process group, before it execs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tessway {

class ChildProcess;
struct ChildOptions;
std::optional<ChildProcess> start_child(const ChildOptions& options, std::error_code& error);

// The process group a child starts in.
class ProcessGroup {
 public:
  // This program's own, as fork leaves it.
  static ProcessGroup this_programs() { return ProcessGroup(-1); }
  // A new one that the child leads: a kill of the group then takes whatever the child starts, and terminal
  // signals meant for this program miss it.
  static ProcessGroup its_own() { return ProcessGroup(0); }
  // The group that `leader` leads, which must still exist.
  static ProcessGroup led_by(pid_t leader) { return ProcessGroup(leader); }

 private:
  explicit ProcessGroup(pid_t id) : id_(id) {}
  friend std::optional<ChildProcess> start_child(const ChildOptions&, std::error_code&);
  pid_t id_;  // what setpgid takes; -1 for this program's group
};

// What the end of this program does to the child. kills_child sends it SIGKILL however the program ends,
// killed outright included; the kernel sends that when the thread that started the child ends, so start
// such a child from a thread that lives as long as the program.
enum class ParentDeath { kills_child, leaves_child };

// This program's descriptors other than the child's standard streams: closed in the child, or inherited
// as exec leaves them (those without close-on-exec).
enum class OtherDescriptors { closed, inherited };

// A standard stream that the child shares with this program.
inline constexpr int INHERITED_STREAM = -1;

// How start_child() starts a child. Besides these, the child always gets the null device as its standard
// error, SIGPIPE (which this program ignores) at its default disposition, and no signal blocked.
struct ChildOptions {
  std::string program;
  // The whole argument vector, the name the child gets for itself first.
  std::vector<std::string> arguments;
  // "NAME=value" entries: the child's whole environment, nothing is inherited.
  std::vector<std::string> environment;
  // Descriptors that become the child's standard input and output, or INHERITED_STREAM.
  int stdin_fd = INHERITED_STREAM;
  int stdout_fd = INHERITED_STREAM;
  ProcessGroup group = ProcessGroup::this_programs();
  OtherDescriptors other_descriptors = OtherDescriptors::closed;
  ParentDeath parent_death = ParentDeath::kills_child;
};

// A started child, owned until it has been reaped (until then its pid, and its group's id when it leads
// one, name nothing else); dropping the handle of a child not yet reaped kills it, with that group, and
// waits for it. Move-only, and used by one thread at a time.
class ChildProcess {
 public:
  enum class Wait { until_ended, no };

  ChildProcess(ChildProcess&& other) noexcept;
  // Ends the child this handle held, as dropping it would, before it takes `other`'s.
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // True once the child has been reaped, or found reaped already (as an ignored SIGCHLD does).
  bool reaped() const { return reaped_; }
  // SIGKILL to the child, and to the group it leads when it leads one; nothing once it has been reaped.
  void kill();
  // Reaps the child if it has ended; with Wait::until_ended it waits for that first. True when this call
  // reaped it.
  bool reap(Wait wait);
  // The code the reaped child exited with; nothing before it has been reaped, or when a signal ended it.
  std::optional<int> exit_code() const { return exit_code_; }

 private:
  ChildProcess(pid_t pid, bool leads_group) : pid_(pid), leads_group_(leads_group), reaped_(false) {}
  friend std::optional<ChildProcess> start_child(const ChildOptions&, std::error_code&);

  pid_t pid_ = -1;
  bool leads_group_ = false;
  bool reaped_ = true;
  std::optional<int> exit_code_;
};

// Starts `options.program` as a child. Nothing comes back when it cannot become that program; `error`
// then says why (the errno of the step that failed, exec's own included), and the child, if forked, has
// been reaped. Any thread may call this.
std::optional<ChildProcess> start_child(const ChildOptions& options, std::error_code& error);

}  // namespace tessway

#include "native/agent_pipe/agent_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <gtest/gtest.h>

#include "native/agent_pipe/agent_connection.h"
#include "native/agent_pipe/testing/process_probe.h"
#include "native/agent_pipe/testing/scripted_agent.h"

namespace tessway {
namespace {

using namespace std::chrono_literals;
namespace msg = pipe_messages;
using testing::ends_within;
using testing::own_unreaped_child;

const bool broken_pipe_ignored = (ignore_broken_pipe_signal(), true);

// Waits until `pid` is no longer an unreaped child of this process (neither running nor a zombie),
// `bound` at most.
bool reaped_within(int pid, std::chrono::seconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (own_unreaped_child(pid)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class AgentChildTest : public testing::ScriptedAgentTest {};

TEST_F(AgentChildTest, StandardErrorGoesToTheNullDevice) {
  // This process's own standard error is a file while the agent starts, so that an inherited stream
  // would show as that file whatever the test's own standard error is.
  const std::string file = started_pids_file.string() + ".stderr";
  const int saved = ::dup(STDERR_FILENO);
  const int stand_in = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(stand_in, 0);
  ::dup2(stand_in, STDERR_FILENO);
  auto agent = script({"@silent"});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(stand_in);
  std::remove(file.c_str());

  struct stat agent_stderr {}, null {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(agent.child.pid()) + "/fd/2").c_str(), &agent_stderr), 0);
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  EXPECT_TRUE(S_ISCHR(agent_stderr.st_mode) && agent_stderr.st_rdev == null.st_rdev);
}

// What a descriptor refers to, such as "pipe:[1234]".
std::string target_of(const std::filesystem::path& link) {
  std::error_code error;
  return std::filesystem::read_symlink(link, error).string();
}

// A descriptor of this program that lacks close-on-exec, as a library may leave one, still does not
// reach the agent: a stray copy of a pipe end would keep the pipe open after either side closed its own.
TEST_F(AgentChildTest, GetsNoDescriptorOfThisProgramBesidesItsStandardStreams) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  auto agent = script({"@silent"});
  const std::string leaked = target_of("/proc/self/fd/" + std::to_string(leaky[0]));
  ASSERT_FALSE(leaked.empty());

  // (The agent's own runtime may hold descriptors of its own beyond the three.)
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(agent.child.pid()) + "/fd")) {
    EXPECT_NE(target_of(entry.path()), leaked) << "descriptor " << entry.path().filename();
  }
  ::close(leaky[0]);
  ::close(leaky[1]);
}

enum class Ending { failed_exchange, kill, drop, own_exit };

struct EndingCase {
  std::string name;
  std::string reply;  // the scripted answer to the first request, after starting a grandchild
  Ending ending;
};
void PrintTo(const EndingCase& row, std::ostream* out) { *out << row.name; }

class EveryEndOfTheAgent : public AgentChildTest, public ::testing::WithParamInterface<EndingCase> {};

// A process the agent starts stays in its group and goes with it, however the agent ends; and the
// agent is reaped at once, also when it exits on its own and no request follows.
TEST_P(EveryEndOfTheAgent, TakesItsGroupAndReapsIt) {
  const EndingCase& row = GetParam();
  std::optional<AgentConnection> agent = script({"@grandchild:" + row.reply}, 10min);
  const int pid = agent->child.pid();

  auto reply = request(*agent, "status");
  EXPECT_EQ(reply.ok(), row.ending != Ending::failed_exchange);
  const int grandchild = started_pid();
  if (row.ending == Ending::kill) runtime.run(agent->child.kill_and_reap());
  if (row.ending == Ending::drop) agent.reset();

  EXPECT_TRUE(ends_within(grandchild, 30s));
  EXPECT_TRUE(reaped_within(pid, 30s));
  if (agent) {
    EXPECT_TRUE(agent->child.reaped());
  }
}

const std::string null_reply = "{\"id\":{{id}},\"result\":null}\n";

INSTANTIATE_TEST_SUITE_P(AgentChild, EveryEndOfTheAgent,
                         ::testing::Values(EndingCase{"FailedExchange", "garbage\n", Ending::failed_exchange},
                                           EndingCase{"Kill", null_reply, Ending::kill},
                                           EndingCase{"DroppedHandle", null_reply, Ending::drop},
                                           EndingCase{"OwnExitBetweenRequests", "@close:" + null_reply,
                                                      Ending::own_exit}),
                         [](const auto& info) { return info.param.name; });

// The agent's own exit and its kill, or a request, arrive together: whichever comes first, the agent is
// reaped exactly once and nothing waits. (Repeated under load and under ThreadSanitizer.)
TEST_F(AgentChildTest, AnExitRacingAKillOrARequestIsReapedOnce) {
  for (bool kill : {true, false}) {
    auto agent = script({"@close:" + null_reply}, 10min);
    ASSERT_TRUE(request(agent, "status").ok());
    if (kill) {
      runtime.run(agent.child.kill_and_reap());
    } else {
      auto next = request(agent, "status");
      ASSERT_FALSE(next.ok());
      EXPECT_TRUE(next.error() == msg::AGENT_STOPPED || next.error() == msg::PIPE_CLOSED) << next.error();
    }
    EXPECT_TRUE(reaped_within(agent.child.pid(), 30s));
    EXPECT_TRUE(agent.child.reaped());
  }
}

// The runtime may complete a wait on a descriptor that is not ready: a readiness it fetched for a
// descriptor that has been closed since reaches the one that took its place. An agent whose watch is woken
// so is not taken for ended. Here the io_context runs on this thread: two pipes become readable together,
// and the first one's handler closes the second and starts the agent, whose watch takes the second's place.
TEST(AgentChildWatch, AnAgentThatHasNotEndedIsNotTakenForEndedByAStrayWake) {
  boost::asio::io_context context;
  int first_pipe[2], second_pipe[2];
  ASSERT_EQ(::pipe2(first_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second_pipe, O_CLOEXEC), 0);
  boost::asio::posix::stream_descriptor first(context, first_pipe[0]), second(context, second_pipe[0]);
  std::optional<StartedAgent> agent;
  first.async_wait(boost::asio::posix::descriptor_base::wait_read, [&](boost::system::error_code) {
    second.close();
    agent = start_agent_child(context.get_executor(), TESSWAY_SCRIPTED_CHILD, {"script", "@echo"}, {}, {});
  });
  second.async_wait(boost::asio::posix::descriptor_base::wait_read, [](boost::system::error_code) {});
  ASSERT_EQ(::write(first_pipe[1], "x", 1), 1);
  ASSERT_EQ(::write(second_pipe[1], "x", 1), 1);
  for (int step = 0; step < 1000 && !agent; ++step) context.run_one_for(1s);
  ASSERT_TRUE(agent.has_value());
  context.poll();

  // An agent that runs answers; one that was killed takes no request, or its output ends.
  const std::string request = "{\"id\":1,\"method\":\"status\",\"value\":null}\n";
  const bool sent = ::write(agent->to_agent.native_handle(), request.data(), request.size()) ==
                    static_cast<ssize_t>(request.size());
  pollfd answer{agent->from_agent.native_handle(), POLLIN, 0};
  char reply[256];
  EXPECT_TRUE(sent && ::poll(&answer, 1, 60'000) == 1 && ::read(answer.fd, reply, sizeof reply) > 0)
      << "the agent was killed";
  EXPECT_FALSE(agent->child.reaped());
  ::close(first_pipe[1]);
  ::close(second_pipe[1]);
}

// Reaps every child of this process within `bound`; true when none is left.
bool reap_all_within(std::chrono::seconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid < 0 && errno == ECHILD) return true;
    if (pid > 0) continue;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// The pids of this process's children that have not been reaped, running or ended, in order.
std::vector<int> unreaped_children() {
  std::vector<int> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (int pid = 0; list >> pid;) children.push_back(pid);
  }
  std::sort(children.begin(), children.end());
  return children;
}

// `pids`, each with the name it was started under (nothing for one that has ended).
std::string described(const std::vector<int>& pids) {
  std::string text;
  for (int pid : pids) {
    std::ifstream command_line("/proc/" + std::to_string(pid) + "/cmdline");
    std::string name;
    std::getline(command_line, name, '\0');
    text += std::to_string(pid) + " " + name + "; ";
  }
  return text;
}

// This process's open descriptors, each as what it refers to.
std::vector<std::string> open_descriptors() {
  std::vector<std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    open.push_back(entry.path().filename().string() + " " + target_of(entry.path()));
  }
  std::sort(open.begin(), open.end());
  return open;
}

// While it lives, this process can open no more than `left` further descriptors.
class DescriptorsUsedUp {
 public:
  explicit DescriptorsUsedUp(int left) {
    // A lower limit, so that using every descriptor up takes a few hundred rather than the system's limit.
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &lower);
    for (int fd; used_.size() < lower.rlim_cur && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      used_.push_back(fd);
    }
    for (; left > 0 && !used_.empty(); --left) {
      ::close(used_.back());
      used_.pop_back();
    }
  }
  ~DescriptorsUsedUp() {
    for (int fd : used_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> used_;
};

// A start that fails at any of its steps, the last ones after the agent and its guard have been forked
// included (there the runtime's first watch needs descriptors of its own), leaves neither of them behind,
// nor a descriptor it made. Each case starts on a fresh io_context, whose watches are all made during the
// start. Its agents never read, so that none ends on its own when its input closes: a process that exits
// may start one of its own on the way out (LeakSanitizer's, in the sanitizer build), which would outlive it.
TEST(AgentChildStart, LeavesNothingRunningWhateverStepRunsOutOfDescriptors) {
  const std::vector<int> before = unreaped_children();
  // The children this test started that are left unreaped.
  const auto new_children = [&] {
    std::vector<int> left_behind, now = unreaped_children();
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(left_behind));
    return left_behind;
  };
  // UndefinedBehaviorSanitizer checks the type of an object it meets for the first time through a pipe of
  // its own, which it cannot make with no descriptor left: what a start makes, and the exception the
  // runtime throws, are met once beforehand.
  {
    boost::asio::io_context context;
    ASSERT_TRUE(start_agent_child(context.get_executor(), TESSWAY_SCRIPTED_CHILD, {"deaf"}, {}, {}));
  }
  try {
    boost::asio::detail::throw_error(boost::system::error_code(EMFILE, boost::system::system_category()), "epoll");
  } catch (const boost::system::system_error&) {
  }
  bool started = false;
  for (int left = 0; left < 64 && !started; ++left) {
    SCOPED_TRACE("descriptors left: " + std::to_string(left));
    boost::asio::io_context context;
    const std::vector<std::string> open_before = open_descriptors();
    {
      std::optional<StartedAgent> agent;
      {
        DescriptorsUsedUp used_up(left);
        try {
          agent = start_agent_child(context.get_executor(), TESSWAY_SCRIPTED_CHILD, {"deaf"}, {}, {});
        } catch (const std::exception&) {
          // Failing with an exception is failing too; what matters is what it left.
        }
      }
      started = agent.has_value();
      if (!started) {
        const std::vector<int> left_behind = new_children();
        EXPECT_TRUE(left_behind.empty()) << described(left_behind);
        for (int pid : left_behind) testing::end_and_reap(pid);
        EXPECT_EQ(open_descriptors(), open_before) << "descriptors of the failed start are still open";
      }
    }
  }
  EXPECT_TRUE(started) << "no case got past every step of the start";
  EXPECT_TRUE(new_children().empty()) << described(new_children());
}

// A program killed outright can do nothing more; what it started must end all the same. Everything the
// killed program left comes to this test (it adopts orphans), so "nothing is left" is checked whole.
TEST_F(AgentChildTest, NothingOfTheAgentsGroupOutlivesAProgramKilledOutright) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(TESSWAY_ORPHANING_HOST, TESSWAY_ORPHANING_HOST, TESSWAY_SCRIPTED_CHILD, started_pids_file.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  char text[32] = {};
  ASSERT_GT(::read(out[0], text, sizeof text - 1), 0);
  ::close(out[0]);
  const int agent = std::atoi(text);
  ASSERT_GT(agent, 0);
  const int grandchild = started_pid();
  ASSERT_FALSE(testing::process_gone(agent));
  ASSERT_FALSE(testing::process_gone(grandchild));

  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);

  EXPECT_TRUE(ends_within(agent, 30s)) << "the agent outlived the program that started it";
  EXPECT_TRUE(ends_within(grandchild, 30s)) << "the agent's grandchild outlived the program";
  EXPECT_TRUE(reap_all_within(30s)) << "something the program started is still running";
}

}  // namespace
}  // namespace tessway

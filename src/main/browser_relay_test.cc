// The relay mode through the built program in its bundle, with the stand-in browser-host script.
#include "src/main/browser_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/main/testing/run_program.h"

namespace tessway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProgramRun;
using testing::run_program;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const fs::path BUNDLE = TESSWAY_BUNDLE;
const fs::path PROGRAM = BUNDLE / "Contents/MacOS/calvion-tessway";
const std::string ORIGIN(allowed_extension_origins[0]);

std::string frame(std::string_view json) {
  const auto length = static_cast<std::uint32_t>(json.size());
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, 4);  // native byte order, as browsers write it
  return bytes.append(json);
}

// The frames of a native-messaging stream; a trailing partial frame fails the test.
std::vector<std::string> frames(std::string_view stream) {
  std::vector<std::string> bodies;
  while (stream.size() >= 4) {
    std::uint32_t length = 0;
    std::memcpy(&length, stream.data(), 4);
    if (stream.size() < 4 + length) break;
    bodies.emplace_back(stream.substr(4, length));
    stream.remove_prefix(4 + length);
  }
  EXPECT_TRUE(stream.empty()) << "a partial frame was left over";
  return bodies;
}

ProgramRun relay(const fs::path& program, std::vector<std::string> arguments, std::string_view input = {},
                 std::vector<std::string> environment = {"HOME=/nonexistent"}) {
  arguments.insert(arguments.begin(), program.string());
  return run_program(program.string(), std::move(arguments), std::move(environment), input);
}

// A bundle of our own beside the real one: the built program copied in, and a `tessway-node` the test
// chooses (or none).
class ScratchBundle {
 public:
  ScratchBundle() {
    root_ = fs::temp_directory_path() /
            ("relay-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(macos());
    fs::create_directories(root_ / "Contents/Resources/sidecar");
    fs::copy_file(PROGRAM, program());
    fs::copy_file(BUNDLE / "Contents/Resources/sidecar/browser-host.cjs",
                  root_ / "Contents/Resources/sidecar/browser-host.cjs");
  }
  ~ScratchBundle() { fs::remove_all(root_); }

  fs::path macos() const { return root_ / "Contents/MacOS"; }
  fs::path program() const { return macos() / "calvion-tessway"; }
  fs::path root() const { return root_; }

  // A runtime that only leaves a mark that it was started: the signals it started with ignored.
  void marking_runtime() {
    std::ofstream(macos() / "tessway-node")
        << "#!/bin/sh\n"
           "while read -r key value; do [ \"$key\" = SigIgn: ] && echo \"$value\"; done \\\n"
           "  </proc/$$/status >\"$HOME/started\"\n"
           "exit 0\n";
    fs::permissions(macos() / "tessway-node", fs::perms::owner_all);
  }
  std::optional<unsigned long long> ignored_signals() const {
    std::ifstream mark(root_ / "started");
    std::string mask;
    if (!(mark >> mask)) return std::nullopt;
    return std::stoull(mask, nullptr, 16);
  }

 private:
  fs::path root_;
};

TEST(BrowserRelay, StartsTheHostOnlyForTheThreeOriginsExactly) {
  ScratchBundle bundle;
  bundle.marking_runtime();
  const std::string home = "HOME=" + bundle.root().string();
  std::string upper = ORIGIN;
  upper[19] = static_cast<char>(std::toupper(upper[19]));
  const struct {
    std::string origin;
    int exit_code;
  } cases[] = {
      {std::string(allowed_extension_origins[0]), 0},
      {std::string(allowed_extension_origins[1]), 0},
      {std::string(allowed_extension_origins[2]), 0},
      {ORIGIN.substr(0, 51), 1},                                        // without its final "/"
      {ORIGIN + "/", 1},                                                // 53 bytes
      {"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", 1},      // the right form, not one of the three
      {upper, 1},                                                       // another letter case
      {"chrome-extension://", 1},                                       // the prefix alone
      {"chrome-extension://" + ORIGIN.substr(19) + "x", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    fs::remove(bundle.root() / "started");
    const ProgramRun run = relay(bundle.program(), {c.origin}, {}, {home});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(fs::exists(bundle.root() / "started"), c.exit_code == 0) << "whether a child was started";
    EXPECT_THAT(run.out, IsEmpty());
    EXPECT_THAT(run.err, IsEmpty());
  }
}

TEST(BrowserRelay, TheHostStartsWithTheBrokenPipeSignalAtItsDefault) {
  ScratchBundle bundle;
  bundle.marking_runtime();
  // The relay itself ignores SIGPIPE, and so does this test, which starts it.
  const ProgramRun run = relay(bundle.program(), {ORIGIN}, {}, {"HOME=" + bundle.root().string()});
  ASSERT_EQ(run.exit_code, 0);
  const auto ignored = bundle.ignored_signals();
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(*ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(BrowserRelay, EndsWithTheHostsExitCode) {
  for (int code : {0, 3, 255}) {
    const ProgramRun run = relay(PROGRAM, {ORIGIN}, frame(R"({"command":"exit","code":)" + std::to_string(code) + "}"));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, code);
    EXPECT_THAT(run.err, IsEmpty());
  }
}

// An ignored SIGCHLD survives exec, so a browser or shell that ignores it hands that on to the relay.
TEST(BrowserRelay, KeepsTheHostsExitCodeWhenStartedWithChildSignalsIgnored) {
  const std::string env = "/usr/bin/env";
  const ProgramRun probe =
      run_program(env, {env, "--ignore-signal=CHLD", "/bin/grep", "^SigIgn:", "/proc/self/status"}, {});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  ASSERT_NE(std::stoull(probe.out.substr(probe.out.find(':') + 1), nullptr, 16) & (1ull << (SIGCHLD - 1)), 0u)
      << "the wrapper hands on SIGCHLD ignored";

  for (int code : {0, 3}) {
    SCOPED_TRACE(code);
    const ProgramRun run =
        run_program(env, {env, "--ignore-signal=CHLD", PROGRAM.string(), ORIGIN}, {"HOME=/nonexistent"},
                    frame(R"({"command":"exit","code":)" + std::to_string(code) + "}"));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, code);
    EXPECT_THAT(run.err, IsEmpty());
  }
}

// The relay started on pipes that the test holds, so that the browser side never goes away on its own.
class RunningRelay {
 public:
  RunningRelay() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = PROGRAM.string(), origin = ORIGIN, home = "HOME=/nonexistent";
    char* argv[] = {program.data(), origin.data(), nullptr};
    char* envp[] = {home.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_relay_ = in[1];
    from_relay_ = out[0];
  }
  ~RunningRelay() {
    // A host that outlived the relay exits when its input ends.
    ::close(to_relay_);
    ::close(from_relay_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RunningRelay(const RunningRelay&) = delete;
  RunningRelay& operator=(const RunningRelay&) = delete;

  bool send(std::string_view bytes) {
    return ::write(to_relay_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Reads exactly `size` bytes, or less when the output ends or `allowed` passes first.
  std::string read(std::size_t size, std::chrono::milliseconds allowed) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + allowed;
    while (bytes.size() < size && readable_by(deadline)) {
      char buffer[4096];
      const ssize_t n = ::read(from_relay_, buffer, std::min(sizeof buffer, size - bytes.size()));
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }

  // True when every holder of the relay's standard output, the host included, has closed it within
  // `allowed`: the host keeps it open for as long as it runs.
  bool output_ends_within(std::chrono::milliseconds allowed) {
    const auto deadline = std::chrono::steady_clock::now() + allowed;
    while (readable_by(deadline)) {
      char buffer[4096];
      const ssize_t n = ::read(from_relay_, buffer, sizeof buffer);
      if (n == 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }

  // Kills the relay outright and gives how it ended.
  int kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  // True when the relay's output has bytes or has ended before `deadline`.
  bool readable_by(std::chrono::steady_clock::time_point deadline) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{from_relay_, POLLIN, 0};
    return left.count() > 0 && ::poll(&ready, 1, static_cast<int>(left.count())) > 0;
  }

  pid_t pid_ = 0;
  int to_relay_ = -1;
  int from_relay_ = -1;
};

constexpr auto HOST_ANSWER_ALLOWED = std::chrono::seconds(60);
constexpr auto HOST_END_ALLOWED = std::chrono::seconds(20);

// A browser that never reads again leaves the host blocked for good: it must not outlive the relay.
TEST(BrowserRelay, TheHostDoesNotOutliveARelayKilledOutright) {
  ::signal(SIGPIPE, SIG_IGN);
  RunningRelay relay;
  const std::string message = frame(R"({"text":"are you there"})");
  ASSERT_TRUE(relay.send(message));
  ASSERT_EQ(relay.read(message.size(), HOST_ANSWER_ALLOWED), message) << "the host answered through the relay";
  EXPECT_EQ(relay.kill(), SIGKILL);
  EXPECT_TRUE(relay.output_ends_within(HOST_END_ALLOWED)) << "the host is still running";
}

// Killed at any moment of its start, before, while or after it starts the host, the relay leaves nothing
// running.
TEST(BrowserRelay, NoHostOutlivesARelayKilledWhileStarting) {
  ::signal(SIGPIPE, SIG_IGN);
  for (auto moment : {0us, 100us, 1000us, 3000us, 10000us, 30000us, 100000us}) {
    SCOPED_TRACE(moment.count());
    RunningRelay relay;
    std::this_thread::sleep_for(moment);
    EXPECT_EQ(relay.kill(), SIGKILL);
    EXPECT_TRUE(relay.output_ends_within(HOST_END_ALLOWED)) << "the host is still running";
  }
}

TEST(BrowserRelay, AHostKilledByASignalEndsWithOne) {
  for (const char* signal : {"SIGKILL", "SIGTERM", "SIGSEGV"}) {
    SCOPED_TRACE(signal);
    const std::string message = std::string(R"({"command":"signal","signal":")") + signal + "\"}";
    const ProgramRun run = relay(PROGRAM, {ORIGIN}, frame(message));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 1);
  }
}

TEST(BrowserRelay, AMissingRuntimeEndsWithOne) {
  ScratchBundle bundle;  // no tessway-node in it
  const ProgramRun run = relay(bundle.program(), {ORIGIN}, frame(R"({"command":"describe"})"));
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_THAT(run.err, IsEmpty());
}

json::Value describe(std::vector<std::string> environment) {
  const ProgramRun run =
      relay(PROGRAM, {ORIGIN, "--ignored"}, frame(R"({"command":"describe"})"), std::move(environment));
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.err, IsEmpty()) << "the host's standard error is discarded";
  auto replies = frames(run.out);
  EXPECT_EQ(replies.size(), 1u);
  if (replies.size() != 1) return nullptr;
  auto parsed = json::parse(replies[0]);
  EXPECT_TRUE(parsed.has_value()) << replies[0];
  return parsed ? *parsed : json::Value(nullptr);
}

std::map<std::string, std::string> as_map(const json::Value& env) {
  std::map<std::string, std::string> vars;
  if (!env.is_object()) return vars;
  for (const auto& member : env.get_object()) vars[std::string(member.key())] = std::string(member.value().as_string());
  return vars;
}

TEST(BrowserRelay, TheHostGetsItsArgumentsAndOnlyTheAllowListedVariables) {
  const json::Value seen = describe({"HOME=/home/someone", "TMPDIR=/tmp/private", "APPDATA=", "PATH=/usr/bin",
                                     "LOCALAPPDATA=x", "TEMP=t", "TMP=t", "WINDIR=C:\\Windows", "LANG=C.UTF-8"});
  EXPECT_EQ(as_map(json::get(seen, "env")),
            (std::map<std::string, std::string>{{"APPDATA", ""}, {"HOME", "/home/someone"}, {"WINDIR", "C:\\Windows"}}));
  std::vector<std::string> argv;
  for (const auto& a : json::get(seen, "argv").as_array()) argv.emplace_back(a.as_string());
  // The resources folder is beside the executable's folder, not resolved.
  const fs::path macos = PROGRAM.parent_path();
  EXPECT_THAT(argv, ElementsAre((macos / "tessway-node").string(),
                                (macos / "../Resources/sidecar/browser-host.cjs").string(), ORIGIN));
  // The relay waits on its main thread: no runtime workers, no toolkit. The one other thread allowed is
  // the one WebKit's heap starts while the library loads, before the program's entry runs.
  EXPECT_LE(json::get(seen, "parentThreads").to_number<int>(), 2)
      << json::to_text(json::get(seen, "parentThreadNames")).value_or("");
}

TEST(BrowserRelay, TheHostsEnvironmentIsEmptyWhenNoneOfTheNamesIsSet) {
  const json::Value seen = describe({"PATH=/usr/bin", "TMPDIR=/tmp"});
  EXPECT_THAT(as_map(json::get(seen, "env")), IsEmpty());
}

TEST(BrowserRelay, BytesPassThroughUnchangedBothWays) {
  std::string big(1 << 20, 'x');
  const std::vector<std::string> messages = {
      R"({"text":"plain"})",
      "{\"text\":\"caf\xC3\xA9 \xE2\x80\xA8 \\u0000 \xF0\x9F\x98\x80\"}",
      R"(  [1, 2.50, {"b":1,"a":2}]  )",  // spacing and member order must survive
      R"("a string")",
      "{\"big\":\"" + big + "\"}",
  };
  std::string input;
  for (const auto& m : messages) input += frame(m);
  const ProgramRun run = relay(PROGRAM, {ORIGIN}, input);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.out == input) << "the output differs from the input";
  EXPECT_EQ(frames(run.out), messages);
  EXPECT_THAT(run.err, IsEmpty());
}

TEST(ProcessEntry, OnlyAFirstArgumentStartingWithThePrefixLaunchesTheRelay) {
  const struct {
    std::vector<std::string> arguments;
    bool relay;
  } cases[] = {
      {{}, false},
      {{"--background"}, false},
      {{"chrome-extension:/"}, false},                // one slash short
      {{"Chrome-extension://"}, false},               // case differs
      {{"--background", ORIGIN}, false},              // only the first argument counts
      {{"chrome-extension://"}, true},                // the prefix alone: relay, refused origin
      {{"chrome-extension://anything"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0]);
    const ProgramRun run = relay(PROGRAM, c.arguments);
    ASSERT_TRUE(run.finished);
    if (c.relay) {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_THAT(run.err, IsEmpty());
    } else {
      // Window mode, here without a display to open.
      EXPECT_EQ(run.exit_code, 101);
      EXPECT_THAT(run.err, ::testing::StartsWith("Cannot start Calvion Tessway: "));
    }
  }
}

TEST(BrowserRelay, TheRelayArgumentTestComparesBytesExactly) {
  EXPECT_TRUE(is_relay_argument("chrome-extension://"));
  EXPECT_TRUE(is_relay_argument(ORIGIN));
  EXPECT_FALSE(is_relay_argument("chrome-extension:/"));
  EXPECT_FALSE(is_relay_argument("CHROME-EXTENSION://abc"));
  EXPECT_FALSE(is_relay_argument(""));
}

}  // namespace
}  // namespace tessway

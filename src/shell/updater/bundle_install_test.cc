// Installing a bundle from a tarball: the swap, and every archive that must leave the installed bundle as
// it was with nothing left beside it.
#include "src/shell/updater/bundle_install.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/owned_fd.h"
#include "src/shell/updater/testing/release_fixture.h"

namespace tessway::shell::updater {
namespace {

namespace fs = std::filesystem;
using testing::bundle_entries;
using testing::make_bundle;
using testing::make_tarball;
using testing::snapshot;
using testing::TarEntry;
using K = TarEntry::Kind;

// The user installs run as: the tests' own, or "nobody" when they run as root, for root may empty and remove
// read-only folders and so hides what they do to everyone else.
struct NormalUser {
  uid_t uid;
  gid_t gid;
};

// Aborts the whole test program when either name is unknown on this system, so every test that
// runs as root needs both a user "nobody" and a group "nogroup".
NormalUser normal_user() {
  // Not root: the test's own effective ids, so Child skips dropping privileges and the installs
  // run as the test itself.
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  const passwd* user = ::getpwnam("nobody");
  const group* group = ::getgrnam("nogroup");
  if (!user || !group) std::abort();
  return {user->pw_uid, group->gr_gid};
}

// A pipe a child's job waits on until the test has set up around the child.
class Gate {
 public:
  // The pipe's descriptors are copied into a forked child; O_CLOEXEC only closes them across an
  // exec, which the child never does.
  Gate() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    out_ = OwnedFd(ends[0]);
    in_ = OwnedFd(ends[1]);
  }
  // In the child: true once the test has opened the gate.
  bool wait() const {
    char go = 0;
    // Gives false on end of file or a read error, and the jobs that wait here then report that the
    // gate never opened.
    return ::read(out_.get(), &go, 1) == 1;
  }
  // The literal "" is one byte long, its terminating NUL, so exactly that byte is sent; wait()
  // only checks that one byte arrived, not its value.
  bool open() const { return ::write(in_.get(), "", 1) == 1; }

 private:
  // The read end, which wait() blocks on.
  OwnedFd out_;
  // The write end, which open() writes to.
  OwnedFd in_;
};

// Whether a system call that the traced child `pid` is about to make is the one looked for.
using CallMatch = std::function<bool(pid_t pid, const __ptrace_syscall_info& call)>;

// Calls of the system call `number`.
CallMatch calls_of(long number) {
  // The pid is ignored; only the call's number is compared, widened to the unsigned type the
  // kernel reports it in.
  return [number](pid_t, const __ptrace_syscall_info& call) {
    return call.entry.nr == static_cast<std::uint64_t>(number);
  };
}

// Calls that take `name` in a folder held open (openat, unlinkat and the like).
CallMatch calls_naming(std::string name) {
  // Each of these calls takes a path as its second argument, relative to the folder descriptor in
  // its first.
  static constexpr long naming[] = {
      SYS_openat,    SYS_openat2,    SYS_newfstatat, SYS_statx,     SYS_fchmodat,   SYS_fchownat,
      SYS_unlinkat,  SYS_mkdirat,    SYS_renameat,   SYS_renameat2, SYS_linkat,     SYS_readlinkat,
      SYS_faccessat, SYS_faccessat2, SYS_utimensat,
#ifdef SYS_fchmodat2
      SYS_fchmodat2,
#endif
  };
  return [name = std::move(name)](pid_t pid, const __ptrace_syscall_info& call) {
    // Calls outside the list are rejected before any of the child's memory is read.
    if (std::ranges::find(naming, static_cast<long>(call.entry.nr)) == std::end(naming)) return false;
    // The child's memory where its second argument points.
    std::string text(name.size() + 1, '\1');
    iovec here{text.data(), text.size()};
    // The child's address is the raw second argument; reading it is permitted because the test is
    // already the child's tracer.
    iovec there{reinterpret_cast<void*>(call.entry.args[1]), text.size()};
    // A short read, such as a path ending near the edge of the child's mapped memory, counts as no
    // match.
    return ::process_vm_readv(pid, &here, 1, &there, 1, 0) == static_cast<ssize_t>(text.size()) &&
           text == name + '\0';
  };
}

// `job` in a child process of its own, run as the normal user; what it gives comes back through a pipe.
class Child {
 public:
  // Forks at once; the child drops to the normal user, runs `job`, writes any error text into the
  // pipe and exits, while the parent keeps only the pipe's read end.
  explicit Child(const std::function<Result<void>()>& job) {
    const NormalUser user = normal_user();  // looked up before the fork
    int ends[2];
    // Carries the job's error text back; nothing is written on success.
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(ends[0]);
      // Empty means the job succeeded.
      std::string error;
      // Only when the test runs as root. Groups and gid are changed before the uid, since once the
      // uid leaves root the process may no longer change them.
      if (::geteuid() != user.uid && (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
                                      ::setresuid(user.uid, user.uid, user.uid) != 0)) {
        error = "cannot become a normal user";
      } else if (const Result<void> done = job(); !done) {
        error = done.error();
      }
      // An empty message writes zero bytes, which counts as written; the child then leaves through
      // _exit, skipping the forked copy's exit handlers and destructors.
      const bool written = ::write(ends[1], error.data(), error.size()) == static_cast<ssize_t>(error.size());
      ::_exit(error.empty() && written ? 0 : 1);
    }
    ::close(ends[1]);
    // The parent closed its own write end just above, so reading this reaches end of file once the
    // child's copy closes at its exit.
    output_ = ends[0];
  }
  // A child never reaped by stop(), at_call(), end() or result() is killed and reaped here, so
  // none outlives its test.
  ~Child() {
    if (!status_) end();
    ::close(output_);
  }
  // Copies are deleted: a copy would kill, reap and close the same child and descriptor a second
  // time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Readable, or at its end, once the child has ended.
  int output() const { return output_; }

  // Stops the child where it stands; false when it had ended instead.
  bool stop() {
    ::kill(pid_, SIGSTOP);
    // WUNTRACED makes waitpid return for a stop as well as an end; if the child had already ended,
    // its status is kept so it is never waited for twice.
    int status = 0;
    if (::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status)) return true;
    status_ = status;
    return false;
  }
  // Undoes stop().
  void resume() { ::kill(pid_, SIGCONT); }

  // stopped_at_call: the nth match was reached and `meanwhile` ran; ended_first: the child ended
  // before that; untraceable: tracing failed or no match came within a million stops.
  enum class Traced { stopped_at_call, ended_first, untraceable };
  // Traces the child, then lets its job past `gate`. At the entry of the `nth` system call that `matches`, runs
  // `meanwhile` while the call waits, and lets the child go on untraced.
  Traced at_call(const CallMatch& matches, int nth, const Gate& gate, const std::function<void()>& meanwhile) {
    // SEIZE attaches without stopping; TRACESYSGOOD marks system-call stops as SIGTRAP|0x80 so
    // they differ from a real SIGTRAP, and EXITKILL kills the child should the test die while
    // tracing.
    int status = 0;
    // The child is interrupted and waited for so it sits in a stop before PTRACE_SYSCALL; the gate
    // opens only then, so none of the job's calls runs untraced. Any step failing, as where
    // tracing is not permitted, gives untraceable.
    if (::ptrace(PTRACE_SEIZE, pid_, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0 ||
        ::ptrace(PTRACE_INTERRUPT, pid_, 0, 0) != 0 || ::waitpid(pid_, &status, __WALL) != pid_ ||
        ::ptrace(PTRACE_SYSCALL, pid_, 0, 0) != 0 || !gate.open()) {
      return Traced::untraceable;
    }
    // Each pass handles one stop of the child, entry and exit of a call counting as two.
    for (int stops = 0; stops < 1'000'000; ++stops) {
      // __WALL waits for the child whatever kind of stop or end it reports.
      if (::waitpid(pid_, &status, __WALL) != pid_) return Traced::untraceable;
      // Ended or killed: its status is kept so result() does not wait again.
      if (!WIFSTOPPED(status)) {
        status_ = status;
        return Traced::ended_first;
      }
      // The signal to hand on when resuming; stays 0 for system-call and event stops.
      int signal = 0;
      // A system-call stop, entry or exit, thanks to TRACESYSGOOD.
      if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
        __ptrace_syscall_info call{};
        // Only entry stops are looked at, and nth counts down only on a match: with nth 3, the
        // third matching entry stops the loop.
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof call, &call) > 0 && call.op == PTRACE_SYSCALL_INFO_ENTRY &&
            matches(pid_, call) && --nth == 0) {
          // Runs while the child is held at the call's entry, before the kernel has read its
          // arguments, so a rename here changes what the call finds.
          meanwhile();
          // Detaching lets the held call go on and the rest of the job run untraced.
          return ::ptrace(PTRACE_DETACH, pid_, 0, 0) == 0 ? Traced::stopped_at_call : Traced::untraceable;
        }
      } else if (status >> 16 == 0) {
        // Handed on so the child gets the signals it would get untraced.
        signal = WSTOPSIG(status);  // on its way to the child
      }
      // Resumes until the next system-call entry or exit.
      if (::ptrace(PTRACE_SYSCALL, pid_, 0, signal) != 0) return Traced::untraceable;
    }
    return Traced::untraceable;
  }

  // Kills the child and waits for its end.
  void end() {
    ::kill(pid_, SIGKILL);
    // Kills without asking and reaps, recording the status so nothing waits for this child again.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
  }

  // Waits for the child to end; what its job gave.
  Result<void> result() {
    // Reads the whole message before waiting, so a child still writing a long message into a full
    // pipe is not left blocked while the test waits for it.
    std::string error;
    char buffer[512];
    for (ssize_t n; (n = ::read(output_, buffer, sizeof buffer)) > 0;) {
      error.append(buffer, static_cast<std::size_t>(n));
    }
    // A child already reaped by stop(), at_call() or end() is not waited for again.
    if (!status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
    // Only a normal exit with code 0 succeeds; a child ended by a signal always fails.
    if (WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0) return {};
    // Without text, the raw wait status: a child killed by SIGKILL gives 9.
    return MessageError{error.empty() ? "the child ended with wait status " + std::to_string(*status_) : error};
  }

 private:
  // Set by the fork in the constructor.
  pid_t pid_ = -1;
  // The read end of the error pipe.
  int output_ = -1;
  // Filled once the child has been reaped; its presence keeps every later wait from running.
  std::optional<int> status_;
};

// Runs `job` on a thread of its own with a stack of `stack_bytes`, in a process that may have no more than
// `descriptors` descriptors open.
Result<void> within_bounds(rlim_t descriptors, std::size_t stack_bytes, const std::function<Result<void>()>& job) {
  // Both soft and hard limit are lowered, and without privilege the hard limit cannot be raised
  // again, so this is meant for a process of its own such as a Child.
  const rlimit limit{descriptors, descriptors};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return MessageError{"cannot lower the descriptor limit"};
  // Handed to the new thread through its void* argument; the thread writes the result and the
  // caller reads it after joining.
  struct Run {
    const std::function<Result<void>()>& job;
    Result<void> result;
  } run{job, {}};
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return MessageError{"cannot start a thread"};
  pthread_t thread;
  // Setting the stack size fails below the system's minimum thread stack, and the thread is then
  // not started.
  const bool started = ::pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                       ::pthread_create(&thread, &attributes, [](void* at) -> void* {
                         auto& run = *static_cast<Run*>(at);
                         run.result = run.job();
                         return nullptr;
                       }, &run) == 0;
  ::pthread_attr_destroy(&attributes);
  // A failure to start is reported as the job's own error would be.
  if (!started) return MessageError{"cannot start a thread"};
  ::pthread_join(thread, nullptr);
  return run.result;
}

// Mounted until this goes.
class Mount {
 public:
  // The mount is made in the initializer; a failure is only recorded, and callers check mounted().
  Mount(const char* source, const fs::path& at, const char* type, unsigned long flags, const std::string& options)
      : at_(at), mounted_(::mount(source, at.c_str(), type, flags, options.c_str()) == 0) {}
  ~Mount() {
    // A lazy detach, so the unmount succeeds even while something inside is still in use.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  // Copies are deleted: a copy would unmount the same place twice.
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_;
};

// Each test gets its own temporary folder holding the folder of the installed bundle, made at
// version 0.2.0, and a folder outside that links in the archives lead to.
class BundleInstall : public ::testing::Test {
 protected:
  testing::TempDir folder{"bundle-install"};
  fs::path applications = folder.path() / "Applications";
  fs::path bundle = applications / "Calvion Tessway.app";
  // How the installer names its staging folders beside `bundle`, up to the six characters mkdtemp picks.
  std::string staging = "." + bundle.filename().string() + ".update-";
  // A folder outside the bundle that links in the tests lead to; read-only inside, so that emptying it or
  // making it writable shows.
  fs::path outside = folder.path() / "outside";

  // The read-only folder's file is written before its mode is lowered to 0555, which would forbid
  // adding it as a normal user.
  void SetUp() override {
    make_bundle(bundle, "0.2.0");
    fs::create_directories(outside / "read-only");
    testing::write_file(outside / "read-only/kept", "kept");
    fs::permissions(outside / "read-only", fs::perms(0555));
  }

  // Gives `at` and everything in it to the normal user: by default the test's whole folder as it is so far.
  void give_to_normal_user(const fs::path& at = {}) {
    // Not root: everything made already belongs to the installing user.
    if (::geteuid() != 0) return;
    const fs::path top = at.empty() ? folder.path() : at;
    const NormalUser user = normal_user();
    // lchown changes a link itself, not what it leads to, so links toward the folder outside never
    // give that folder away.
    ASSERT_EQ(::lchown(top.c_str(), user.uid, user.gid), 0);
    // A link or a file is not descended into; the iterator below does not follow links to folders
    // either.
    if (fs::is_symlink(top) || !fs::is_directory(top)) return;
    for (const auto& item : fs::recursive_directory_iterator(top)) {
      ASSERT_EQ(::lchown(item.path().c_str(), user.uid, user.gid), 0) << item.path();
    }
  }
  // The install runs in a Child, so as "nobody" when the test runs as root; the lambda's
  // references stay valid because result() waits for the child's end.
  Result<void> install_as_normal_user(const std::vector<std::uint8_t>& artifact,
                                      SwapMethod method = SwapMethod::exchange) {
    return Child([&] { return install_bundle(artifact, bundle, "calvion-tessway", method); }).result();
  }
  // Makes `levels` folders, each named "d" and inside the one before, below `top`, each of `mode` and the
  // normal user's. Through descriptors, as their path is far longer than any the system takes.
  static void make_deep_tree(const fs::path& top, int levels, mode_t mode) {
    // Each new folder is made 0700 so the next one can be made inside it, and only gets `mode`
    // once its own child exists: level 1 sets the mode of level 0's folder, and the last folder
    // gets it after the loop; `top` itself keeps its mode.
    const NormalUser user = normal_user();
    // Descriptors carry every step, since the tree's path soon outgrows what open() accepts.
    OwnedFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    for (int level = 0; level < levels; ++level) {
      ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0);
      OwnedFd next(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(next);
      ASSERT_EQ(::fchown(next.get(), user.uid, user.gid), 0);
      if (level > 0) {
        ASSERT_EQ(::fchmod(at.get(), mode), 0);
      }
      at = std::move(next);
    }
    // The deepest folder, which has no child to wait for.
    ASSERT_EQ(::fchmod(at.get(), mode), 0);
  }
  // Only the entries directly in `at`, sorted by name; links are listed as links, not followed.
  static std::set<std::string> names_in(const fs::path& at) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(at)) names.insert(item.path().filename().string());
    return names;
  }
  // The folder outside as SetUp made it: its contents and its read-only folder's mode.
  void expect_outside_untouched() {
    // Keys are paths relative to the folder; a folder's value is "folder", a file's its contents.
    const std::map<std::string, std::string> made{{"read-only", "folder"}, {"read-only/kept", "kept"}};
    EXPECT_EQ(snapshot(outside), made);
    // symlink_status reports the folder's own mode bits.
    EXPECT_EQ(fs::symlink_status(outside / "read-only").permissions(), fs::perms(0555));
  }

  // The installed bundle when nothing was installed: the one made in SetUp, alone in its folder.
  void expect_untouched(const std::map<std::string, std::string>& before) {
    // Compares the whole folder of the bundle, so a leftover staging folder beside it fails too.
    EXPECT_EQ(snapshot(applications), before);
  }
  // `more` goes after `entries`, so a link an added entry relies on, or a good entry it
  // overwrites, always comes earlier in the archive.
  static std::vector<TarEntry> with(std::vector<TarEntry> entries, std::vector<TarEntry> more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
  }
};

TEST_F(BundleInstall, TheNewBundleTakesTheOldOnesPlaceAndTheOldOneIsGone) {
  // The bundle is remade at 0.2.0 each round, since the previous round replaced it.
  for (const SwapMethod method : {SwapMethod::exchange, SwapMethod::move_aside}) {
    SCOPED_TRACE(method == SwapMethod::exchange ? "exchange" : "move aside");
    fs::remove_all(bundle);
    make_bundle(bundle, "0.2.0");
    // The top-level folder's name in the archive does not matter.
    const auto artifact = make_tarball(with(bundle_entries("./calvion-tessway-0.3.0", "0.3.0"),
                                            {{"calvion-tessway-0.3.0/Contents/Resources/sidecar/new.cjs",
                                              K::file, "new"},
                                             {"calvion-tessway-0.3.0/Contents/MacOS/node-link", K::symlink,
                                              "tessway-node"},
                                             {"calvion-tessway-0.3.0/Contents/Resources/agent-link", K::hardlink,
                                              "calvion-tessway-0.3.0/Contents/Resources/sidecar/agent.cjs"},
                                             // A link that reaches its target through another one.
                                             {"calvion-tessway-0.3.0/Contents/Resources/a/top", K::symlink, "../../.."},
                                             {"calvion-tessway-0.3.0/Contents/Resources/a/runtime", K::symlink,
                                              "top/Contents/MacOS/tessway-node"}}));
    // The archive's top folder is written "./calvion-tessway-0.3.0" for its own entry and without
    // "./" for the rest; the install must treat both as one folder.
    const auto installed = install_bundle(artifact, bundle, "calvion-tessway", method);
    // On failure the test stops here, with the installer's message.
    ASSERT_TRUE(installed.ok()) << installed.error();

    const auto now = snapshot(bundle);
    EXPECT_EQ(now.at("Contents/MacOS/calvion-tessway"), "#!/bin/sh\necho calvion-tessway 0.3.0\n");
    EXPECT_EQ(now.at("Contents/Resources/sidecar/new.cjs"), "new");
    // A symbolic link is kept as a link with its text unchanged.
    EXPECT_EQ(now.at("Contents/MacOS/node-link"), "link -> tessway-node");
    // The hard link shares the contents of the file it names.
    EXPECT_EQ(now.at("Contents/Resources/agent-link"), "// agent 0.3.0\n");
    // From Contents/Resources/a, "../../.." climbs to Resources, Contents and then the bundle
    // itself, so a/top is the bundle and a/runtime reaches Contents/MacOS/tessway-node inside it.
    EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/a/runtime"), "#!/bin/sh\necho tessway-node 0.3.0\n");
    // The executable keeps its execute bit.
    EXPECT_TRUE((fs::status(bundle / "Contents/MacOS/calvion-tessway").permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
    // Nothing but the bundle is left in its folder.
    EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(applications), fs::directory_iterator()),
                ::testing::ElementsAre(bundle));
  }
}

// The install is given a path through a link to the folder; the real folder gets the new bundle,
// and the link, lying outside it, stays as it is.
TEST_F(BundleInstall, ABundleWhoseFolderIsReachedThroughALinkIsReplaced) {
  fs::create_directory_symlink(applications, folder.path() / "linked");
  const fs::path linked_bundle = folder.path() / "linked" / bundle.filename();
  // The archive's top folder, New.app, differs from the installed bundle's name; only the
  // installed name counts.
  const auto artifact = make_tarball(bundle_entries("New.app", "0.3.0"));
  const auto installed = install_bundle(artifact, linked_bundle, "calvion-tessway");
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(testing::read_file(bundle / "Contents/MacOS/calvion-tessway"), "#!/bin/sh\necho calvion-tessway 0.3.0\n");
  EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(applications), fs::directory_iterator()),
              ::testing::ElementsAre(bundle));
}

TEST_F(BundleInstall, AnUnsafeOrIncompleteArchiveLeavesTheBundleAsItWas) {
  const auto good = bundle_entries("New.app", "0.3.0");
  // Links that each stay inside the bundle as text but lead out through the one before: from this folder, B
  // is the bundle, A the folder it lies in, C the folder above that.
  const std::string deep = "New.app/Contents/Resources/a/b/";
  // B climbs four steps from b: to a, Resources, Contents, and then the bundle's own folder.
  const std::vector<TarEntry> chain = {
      {deep + "B", K::symlink, "../../../.."}, {deep + "A", K::symlink, "B/.."}, {deep + "C", K::symlink, "A/.."}};
  // A path through C to a file named like the installed executable; the cases below use it as a
  // link's target and as a hard link's target.
  const std::string installed_executable = deep + "C/Calvion Tessway.app/Contents/MacOS/calvion-tessway";
  const struct {
    const char* name;
    std::vector<std::uint8_t> artifact;
  } cases[] = {
      {"not an archive", testing::as_bytes("not a tarball")},
      {"empty archive", make_tarball({})},
      {"a parent step", make_tarball(with(good, {{"New.app/../escaped", K::file, "x"}}))},
      {"a parent step inside", make_tarball(with(good, {{"New.app/Contents/../../escaped", K::file, "x"}}))},
      {"an absolute name", make_tarball(with(good, {{"/tmp/tessway-absolute-entry", K::file, "x"}}))},
      {"a link out of the bundle", make_tarball(with(good, {{"New.app/Contents/out", K::symlink, "../../.."}}))},
      {"an absolute link", make_tarball(with(good, {{"New.app/Contents/etc", K::symlink, "/etc"}}))},
      {"a top-level link", make_tarball({{"New.app", K::symlink, "elsewhere"}})},
      {"a loop of links",
       make_tarball(with(good, {{"New.app/Contents/x", K::symlink, "y"}, {"New.app/Contents/y", K::symlink, "x"}}))},
      {"a file written through a link",
       make_tarball(with(good, {{"New.app/Contents/up", K::symlink, ".."},
                                {"New.app/Contents/up/through", K::file, "x"}}))},
      {"a chain of links out of the bundle", make_tarball(with(good, chain))},
      {"a link moved out of the bundle by a hard link",
       make_tarball(with(good, {{deep + "B", K::symlink, "../../../.."},
                                {"New.app/Contents/B", K::hardlink, deep + "B"}}))},
      {"a file written through a chain of links",
       make_tarball(with(with(good, chain), {{deep + "C/escaped", K::file, "x"}}))},
      {"a file written over a link that leads out",
       make_tarball(with(with(good, chain), {{deep + "D", K::symlink, installed_executable},
                                             {deep + "D", K::file, "replaced"}}))},
      {"a hard link through a chain of links",
       make_tarball(with(with(good, chain), {{"New.app/Contents/h", K::hardlink, installed_executable}}))},
      {"a hard link out of the bundle",
       make_tarball(with(good, {{"New.app/Contents/passwd", K::hardlink, "/etc/passwd"}}))},
      {"a hard link with a parent step",
       make_tarball(with(good, {{"New.app/Contents/h", K::hardlink, "New.app/../x"}}))},
      {"a fifo", make_tarball(with(good, {{"New.app/Contents/pipe", K::fifo, ""}}))},
      {"two top-level folders", make_tarball(with(good, {{"Other.app/file", K::file, "x"}}))},
      {"no executable", make_tarball({{"New.app/Contents/MacOS/tessway-node", K::file, "x", 0755}})},
      {"the executable a link",
       make_tarball({{"New.app/Contents/MacOS/real", K::file, "x", 0755},
                     {"New.app/Contents/MacOS/calvion-tessway", K::symlink, "real"}})},
      {"the executable a folder", make_tarball({{"New.app/Contents/MacOS/calvion-tessway/", K::folder, ""}})},
  };
  // The whole test folder is compared, so a file escaped beside the folder, a leftover staging
  // folder or a changed bundle all show.
  const auto before = snapshot(folder.path());
  for (const auto& c : cases) {
    for (const SwapMethod method : {SwapMethod::exchange, SwapMethod::move_aside}) {
      // Every archive is tried with both swap methods, and the folder is compared after each
      // attempt.
      EXPECT_FALSE(install_bundle(c.artifact, bundle, "calvion-tessway", method).ok()) << c.name;
      EXPECT_EQ(snapshot(folder.path()), before) << c.name;
    }
  }
  // The absolute entry must not have been written where its name points either.
  EXPECT_FALSE(fs::exists("/tmp/tessway-absolute-entry"));
  EXPECT_FALSE(fs::exists(folder.path() / "escaped"));
}

TEST_F(BundleInstall, ACutOffArchiveLeavesTheBundleAsItWas) {
  auto artifact = make_tarball(bundle_entries("New.app", "0.3.0"));
  // Half the archive, so the end of the compressed stream and some of its entries are missing.
  artifact.resize(artifact.size() / 2);
  const auto before = snapshot(applications);
  EXPECT_FALSE(install_bundle(artifact, bundle, "calvion-tessway").ok());
  expect_untouched(before);
}

TEST_F(BundleInstall, AMissingBundleIsNotReplaced) {
  const auto artifact = make_tarball(bundle_entries("New.app", "0.3.0"));
  // A bundle that does not exist fails the install rather than being created.
  EXPECT_FALSE(install_bundle(artifact, applications / "Missing.app", "calvion-tessway").ok());
  EXPECT_FALSE(fs::exists(applications / "Missing.app"));
}

// Refused archives whose folders deny their owner writing or reading must still be removed
// completely; the install runs as the normal user, since for root folder modes hide nothing.
TEST_F(BundleInstall, ARefusedArchiveWithReadOnlyFoldersLeavesNothingBesideTheBundleAsANormalUser) {
  const auto good = bundle_entries("New.app", "0.3.0");
  // Two nested folders of `mode` with a file in the inner one.
  const auto read_only = [](int mode) {
    return std::vector<TarEntry>{{"New.app/Contents/Resources/shut/", K::folder, "", mode},
                                 {"New.app/Contents/Resources/shut/inner/", K::folder, "", mode},
                                 {"New.app/Contents/Resources/shut/inner/file", K::file, "x"}};
  };
  // A link in a read-only folder to the folder outside: refused, and removed without being followed.
  const TarEntry link_out{"New.app/Contents/Resources/shut/inner/out", K::symlink, "../../../../../../../outside"};
  const struct {
    const char* name;
    std::vector<std::uint8_t> artifact;
  } cases[] = {
      {"a link out among folders of mode 0555", make_tarball(with(with(good, read_only(0555)), {link_out}))},
      {"a link out among folders of mode 0000", make_tarball(with(with(good, read_only(0000)), {link_out}))},
      {"a fifo after folders of mode 0555",
       make_tarball(with(with(good, read_only(0555)), {{"New.app/Contents/pipe", K::fifo, ""}}))},
      {"no executable beside folders of mode 0000",
       make_tarball(with({{"New.app/", K::folder, "", 0755}}, read_only(0000)))},
  };
  // Given before the snapshot, so the owners seen before and after are the same.
  give_to_normal_user();
  const auto before = snapshot(folder.path());
  for (const auto& c : cases) {
    EXPECT_FALSE(install_as_normal_user(c.artifact).ok()) << c.name;
    // Nothing but the bundle stays beside it.
    EXPECT_EQ(names_in(applications), std::set<std::string>{bundle.filename()}) << c.name;
    EXPECT_EQ(snapshot(folder.path()), before) << c.name;
  }
  // The link out was neither followed nor emptied through while the refused tree was removed.
  expect_outside_untouched();
}

// After the swap the old bundle is removed though its folders are read-only or unreadable to their
// owner, and its link to the folder outside is removed without being followed.
TEST_F(BundleInstall, AnOldBundleWithReadOnlyFoldersIsGoneAfterTheSwapAsANormalUser) {
  const auto artifact = make_tarball(bundle_entries("New.app", "0.3.0"));
  for (const SwapMethod method : {SwapMethod::exchange, SwapMethod::move_aside}) {
    SCOPED_TRACE(method == SwapMethod::exchange ? "exchange" : "move aside");
    // Remade each round, since the previous round removed it.
    fs::remove_all(bundle);
    make_bundle(bundle, "0.2.0");
    const fs::path shut = bundle / "Contents/Resources/shut";
    fs::create_directories(shut / "inner");
    testing::write_file(shut / "inner/file", "x");
    fs::create_directory_symlink(outside, shut / "inner/outside");
    fs::permissions(shut / "inner", fs::perms::none);
    // shut may still be entered with 0555, so inner, of no mode at all, is reachable but cannot be
    // listed.
    fs::permissions(shut, fs::perms(0555));
    give_to_normal_user();

    const auto installed = install_as_normal_user(artifact, method);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(names_in(applications), std::set<std::string>{bundle.filename()});
    EXPECT_EQ(testing::read_file(bundle / "Contents/MacOS/calvion-tessway"), "#!/bin/sh\necho calvion-tessway 0.3.0\n");
    expect_outside_untouched();
  }
}

TEST_F(BundleInstall, TheNextInstallRemovesWhatEarlierInstallsOfThisBundleLeftAndNothingElse) {
  const auto folder_with_file = [](const fs::path& at) {
    fs::create_directory(at);
    testing::write_file(at / "file", "x");
  };
  // A leftover is removed only when it is a real folder named like the staging folders with
  // exactly six characters of mkdtemp's, belongs to the installing user and is not locked; every
  // other case must stay.
  const struct {
    const char* what;
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  } cases[] = {
      {"a leftover holding an old bundle with a folder of mode 0000 and a link out", staging + "Ab3xZ9",
       [&](const fs::path& at) {
         const fs::path old = at / "Calvion Tessway.app.previous";
         make_bundle(old, "0.1.0");
         fs::create_directories(old / "Contents/Resources/shut/inner");
         testing::write_file(old / "Contents/Resources/shut/inner/file", "x");
         fs::create_directory_symlink(outside, old / "Contents/Resources/shut/outside");
         fs::permissions(old / "Contents/Resources/shut", fs::perms::none);
         fs::permissions(old / "Contents", fs::perms(0555));
       },
       true},
      {"a leftover from before the swap, still empty", staging + "q0W9e8",
       [](const fs::path& at) { fs::create_directory(at); }, true},
      {"five characters", staging + "Ab3xZ", folder_with_file, false},
      {"seven characters", staging + "Ab3xZ9q", folder_with_file, false},
      {"a character mkdtemp never picks", staging + "Ab3-Z9", folder_with_file, false},
      {"another bundle's", ".Other.app.update-Ab3xZ9", folder_with_file, false},
      {"a link to a folder outside", staging + "L1nk00",
       [&](const fs::path& at) { fs::create_directory_symlink(outside, at); }, false},
      {"a file", staging + "F1le00", [](const fs::path& at) { testing::write_file(at, "x"); }, false},
      {"a running install's", staging + "L1ve00", folder_with_file, false},
  };
  // The kept cases are made here, before give_to_normal_user(), so they belong to the normal user
  // too and are kept for their shape alone.
  std::set<std::string> kept{bundle.filename()};
  for (const auto& c : cases) {
    if (!c.removed) {
      c.make(applications / c.name);
      kept.insert(c.name);
    }
  }
  // Held as a running install holds its folder, for the rest of the test.
  const OwnedFd live(::open((applications / (staging + "L1ve00")).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // LOCK_NB makes the test fail at once rather than hang should the lock be taken.
  ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);
  give_to_normal_user();
  // Made after the folder was given away, so it stays root's while mode 0777 would let the normal
  // user empty it.
  if (::geteuid() == 0) {
    // Another user's folder of the same shape, which the normal user could empty.
    const fs::path foreign = applications / (staging + "R00t00");
    folder_with_file(foreign);
    fs::permissions(foreign, fs::perms::all);
    kept.insert(foreign.filename());
  }
  // Everything beside the bundle that must stay, as it is.
  const auto beside_bundle = [&] {
    // Paths starting with the bundle's name, the bundle and everything in it, are dropped since
    // the install replaces them; staging names start with "." and stay.
    auto entries = snapshot(applications);
    std::erase_if(entries, [&](const auto& entry) { return entry.first.starts_with(bundle.filename().string()); });
    return entries;
  };
  // Taken before the removed cases are made, so the comparison after the install holds only if
  // they are gone.
  const auto before = beside_bundle();
  for (const auto& c : cases) {
    if (c.removed) {
      c.make(applications / c.name);
      // Given one by one, as giving the whole folder would give the root-owned folder above away
      // too.
      give_to_normal_user(applications / c.name);
    }
  }

  const auto installed = install_as_normal_user(make_tarball(bundle_entries("New.app", "0.3.0")));
  ASSERT_TRUE(installed.ok()) << installed.error();
  for (const auto& c : cases) {
    // symlink_status checks a link as itself, so the link to the folder outside counts as present.
    EXPECT_EQ(fs::exists(fs::symlink_status(applications / c.name)), !c.removed) << c.what;
  }
  EXPECT_EQ(names_in(applications), kept);
  EXPECT_EQ(beside_bundle(), before);
  EXPECT_EQ(testing::read_file(bundle / "Contents/MacOS/calvion-tessway"), "#!/bin/sh\necho calvion-tessway 0.3.0\n");
  expect_outside_untouched();
}

TEST_F(BundleInstall, InstallsKilledMidwayLeaveNothingOnceTheNextInstallHasRun) {
  const auto artifact = make_tarball(bundle_entries("New.app", "0.3.0"));
  give_to_normal_user();
  // Three installs are killed, each while a staging folder of its own exists; the next round's
  // installs may sweep the earlier ones.
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("kill " + std::to_string(n));
    // A fresh watch each round; creations before it are not reported.
    const OwnedFd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(watch.get(), applications.c_str(), IN_CREATE), 0);
    // Installs over and over, until it is killed while one of its staging folders is there.
    Child child([&]() -> Result<void> {
      // At most 10,000 installs; the test kills the child long before, or fails with its message.
      for (int i = 0; i < 10000; ++i) {
        if (auto installed = install_bundle(artifact, bundle, "calvion-tessway"); !installed) return installed;
      }
      return MessageError{"it was never killed"};
    });
    for (bool killed = false; !killed;) {
      pollfd ready[] = {{watch.get(), POLLIN, 0}, {child.output(), POLLIN, 0}};
      // The child's output becomes readable only at its end, which here means the installs stopped
      // without being killed.
      ASSERT_GT(::poll(ready, 2, -1), 0);
      ASSERT_EQ(ready[1].revents, 0) << "the installs ended: " << child.result().error();
      // Aligned so the events may be read through the inotify_event type.
      alignas(inotify_event) char events[4096];
      const ssize_t size = ::read(watch.get(), events, sizeof events);
      ASSERT_GT(size, 0);
      // Events have variable length: a header plus `len` bytes of name, so an event with len 16
      // puts the next one 16 bytes past the header's size further on.
      for (ssize_t at = 0; at < size && !killed;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // An event without a name concerns the watched folder itself and never matches.
        const std::string name = event->len ? event->name : "";
        if (!name.starts_with(staging)) continue;
        // Stopped first, so the folder cannot be renamed or removed between the check and the
        // kill.
        ASSERT_TRUE(child.stop()) << "the installs ended: " << child.result().error();
        // By the time the child stops, the created name may already be gone or swapped in;
        // symlink_status keeps a link from counting as a folder.
        if (fs::is_directory(fs::symlink_status(applications / name))) {
          // Killed while stopped, with its staging folder present, as an install killed midway
          // leaves it.
          child.end();
          killed = true;
        } else {
          // Not a folder any more: the child goes on until the next creation.
          child.resume();
        }
      }
    }
  }
  const auto is_staging = [&](const std::string& name) { return name.starts_with(staging); };
  // Without a leftover, the last install would have nothing to sweep and the test would prove
  // nothing.
  ASSERT_TRUE(std::ranges::any_of(names_in(applications), is_staging)) << "the last kill left nothing";

  const auto installed = install_as_normal_user(artifact);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(names_in(applications), std::set<std::string>{bundle.filename()});
}

// Two children install the same bundle 40 times each at once; neither may fail by finding its
// staging folder swept by the other, and nothing is left afterwards.
TEST_F(BundleInstall, InstallsRunningAtOnceLeaveEachOthersStagingFoldersAlone) {
  const auto artifact = make_tarball(bundle_entries("New.app", "0.3.0"));
  give_to_normal_user();
  const auto installs = [&]() -> Result<void> {
    for (int i = 0; i < 40; ++i) {
      if (auto installed = install_bundle(artifact, bundle, "calvion-tessway"); !installed) return installed;
    }
    return {};
  };
  Child first(installs);
  Child second(installs);
  // Each result() waits for that child's end.
  const auto first_result = first.result();
  const auto second_result = second.result();
  EXPECT_TRUE(first_result.ok()) << first_result.error();
  EXPECT_TRUE(second_result.ok()) << second_result.error();
  EXPECT_EQ(names_in(applications), std::set<std::string>{bundle.filename()});
}

// The test holds a shared, then an exclusive lock on the bundle's folder; the install, which the
// header says never waits on another process's lock, must still succeed and sweep the leftover, or
// this test hangs.
TEST_F(BundleInstall, ALockOnTheBundlesFolderHoldsNoInstallUp) {
  const auto artifact = make_tarball(bundle_entries("New.app", "0.3.0"));
  give_to_normal_user();
  for (const int lock : {LOCK_SH, LOCK_EX}) {
    SCOPED_TRACE(lock == LOCK_SH ? "shared" : "exclusive");
    // Remade each round, since the previous round's install removed it.
    const fs::path leftover = applications / (staging + "Ab3xZ9");
    fs::create_directory(leftover);
    give_to_normal_user(leftover);
    // Held by the test: another user than the installs' when it runs as root. Anyone who may read the folder
    // can take it.
    const OwnedFd held(::open(applications.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), lock | LOCK_NB), 0);
    // Runs as the normal user in a Child while the test holds the lock.
    const auto installed = install_as_normal_user(artifact);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(names_in(applications), std::set<std::string>{bundle.filename()});
  }
}

// An install is held at its first flock call, its new folder made but not yet locked, while that
// folder is either swept by a whole other install or locked by the test; the held install must
// still succeed.
TEST_F(BundleInstall, AnInstallWhoseNewFolderIsTakenBeforeItHoldsItMakesAnother) {
  const auto artifact = make_tarball(bundle_entries("New.app", "0.3.0"));
  give_to_normal_user();
  // The staging folders beside the bundle.
  const auto staging_folders = [&] {
    std::set<std::string> found = names_in(applications);
    std::erase_if(found, [&](const std::string& name) { return !name.starts_with(staging); });
    return found;
  };
  // Declared outside the cases, so the test's lock lasts through the held install and the checks
  // after it.
  OwnedFd held;
  const struct {
    const char* what;
    std::function<void()> sweep;
    // Whether the taken folder is still there afterwards.
    bool left;
  } cases[] = {
      {"another install sweeps it away",
       [&] {
         // A second Child whose install runs to its end while the first one waits at its call.
         const auto other = install_as_normal_user(artifact);
         EXPECT_TRUE(other.ok()) << other.error();
       },
       false},
      {"a sweep holds it",
       [&] {
         // The held install's folder must be the only staging folder.
         ASSERT_EQ(staging_folders().size(), 1u);
         const fs::path made = applications / *staging_folders().begin();
         held = OwnedFd(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         // With the folder locked here, the held install's own lock fails.
         EXPECT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh gate each case, as each Child waits on its own.
    const Gate gate;
    Child child([&]() -> Result<void> {
      if (!gate.wait()) return MessageError{"the gate never opened"};
      return install_bundle(artifact, bundle, "calvion-tessway");
    });
    // With nothing left to sweep, the first lock the install takes is its new folder's.
    const Child::Traced traced = child.at_call(calls_of(SYS_flock), 1, gate, c.sweep);
    if (traced == Child::Traced::untraceable) GTEST_SKIP() << "the install cannot be traced here";
    // ended_first would mean the install finished without any flock call.
    ASSERT_EQ(traced, Child::Traced::stopped_at_call);
    // Detached, the child runs on untraced to its end.
    const auto installed = child.result();
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(testing::read_file(bundle / "Contents/MacOS/calvion-tessway"), "#!/bin/sh\necho calvion-tessway 0.3.0\n");
    // The install left the folder it gave up to the sweep, and removed the one it made instead.
    EXPECT_EQ(staging_folders().size(), c.left ? 1u : 0u);
  }
}

// The sweep runs on a 256 KiB thread stack with 64 descriptors; 20,000 levels leave about 13 bytes
// of stack per level, so neither a frame nor a held descriptor per level fits.
TEST_F(BundleInstall, TheSweepTakesFewDescriptorsAndLittleStackHoweverDeepOrManyTheLeftovers) {
  constexpr rlim_t descriptors = 64;
  constexpr std::size_t stack_bytes = 256 << 10;
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a leftover 20,000 read-only folders deep",
       [&] {
         // Given before the deep tree is made, which gives each of its folders to the normal user
         // itself.
         const fs::path leftover = applications / (staging + "De3p00");
         fs::create_directory(leftover);
         give_to_normal_user(leftover);
         make_deep_tree(leftover, 20'000, 0555);
       }},
      {"twice as many leftovers as descriptors",
       [&] {
         // 128 leftovers named with a three-digit number: 1000 + n gives "1000" to "1127",
         // substr(1) "000" to "127", so "Mny000" keeps the six characters a leftover's name needs.
         for (rlim_t n = 0; n < 2 * descriptors; ++n) {
           const std::string number = std::to_string(1000 + n);
           const fs::path leftover = applications / (staging + "Mny" + number.substr(1));
           fs::create_directories(leftover / "Contents");
           give_to_normal_user(leftover);
         }
       }},
  };
  const auto artifact = make_tarball(bundle_entries("New.app", "0.3.0"));
  give_to_normal_user();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The helpers fail through ASSERT, which only returns from them; this stops the test as well.
    ASSERT_NO_FATAL_FAILURE(c.make());
    // A Child of its own, so the lowered descriptor limit ends with it, and the install runs as
    // the normal user.
    const auto installed = Child([&] {
                             return within_bounds(descriptors, stack_bytes,
                                                  [&] { return install_bundle(artifact, bundle, "calvion-tessway"); });
                           }).result();
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(names_in(applications), std::set<std::string>{bundle.filename()});
  }
}

TEST_F(BundleInstall, TheSweepLeavesFileSystemsMountedInsideALeftoverAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  // A mount namespace of the test program's own, so that nothing mounted here outlives it.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "mounting is not permitted here";
  }
  // Inside a leftover, a folder named like the installed bundle with ".previous" appended, holding
  // a tmpfs mount, a bind mount of the folder outside and a plain file.
  const fs::path contents = applications / (staging + "M0unt0") / (bundle.filename().string() + ".previous/Contents");
  fs::create_directories(contents / "tmpfs");
  fs::create_directories(contents / "bound");
  testing::write_file(contents / "file", "x");
  // Given before mounting, so the walk never enters the mounts.
  give_to_normal_user();
  const NormalUser user = normal_user();
  // A file system of its own, and the folder outside: a bind mount, on the leftover's own device.
  const Mount tmpfs("tessway-test", contents / "tmpfs", "tmpfs", 0,
                    "mode=0700,uid=" + std::to_string(user.uid) + ",gid=" + std::to_string(user.gid));
  // The tmpfs belongs to the normal user with mode 0700, so nothing but the install's own choice
  // keeps it from being emptied.
  ASSERT_TRUE(tmpfs.mounted());
  testing::write_file(contents / "tmpfs/kept", "kept");
  // Written as root, then given to the normal user.
  give_to_normal_user(contents / "tmpfs/kept");
  // A bind mount of the folder outside, which lies on the same file system as the leftover itself.
  const Mount bound(outside.c_str(), contents / "bound", nullptr, MS_BIND, "");
  ASSERT_TRUE(bound.mounted());

  const auto installed = install_as_normal_user(make_tarball(bundle_entries("New.app", "0.3.0")));
  ASSERT_TRUE(installed.ok()) << installed.error();
  // The file inside the tmpfs mount stays.
  EXPECT_EQ(testing::read_file(contents / "tmpfs/kept"), "kept");
  expect_outside_untouched();
  // The rest of the leftover went.
  EXPECT_FALSE(fs::exists(contents / "file"));
}

// For nth 1, 2 and on, the nth call naming "shut" finds a hard link to the user's own file instead
// of the folder; the install must still succeed and change neither the file's mode nor contents,
// until a round where the install ends before reaching that call.
TEST_F(BundleInstall, TheSweepChangesTheModeOfNothingButTheFoldersItRemoves) {
  // A folder in a leftover that its owner may not read, and a file of the same user outside: the folder's
  // name is swapped for a hard link to the file just before one of the install's system calls that name it,
  // in turn before each of them.
  const auto artifact = make_tarball(bundle_entries("New.app", "0.3.0"));
  for (int nth = 1;; ++nth) {
    // More than 20 rounds ends the test as a failure.
    ASSERT_LE(nth, 20) << "the install names the folder over and over";
    SCOPED_TRACE("swapped before call " + std::to_string(nth));
    // A fresh place each round, as the previous install removed the leftover.
    const testing::TempDir place("bundle-install-swap");
    const fs::path installed = place.path() / "Applications" / bundle.filename();
    make_bundle(installed, "0.2.0");
    const fs::path contents =
        installed.parent_path() / (staging + "Sw4p00") / (bundle.filename().string() + ".previous/Contents");
    fs::create_directories(contents / "shut");
    testing::write_file(contents / "shut/file", "x");
    // No mode at all, so the sweep has to change the folder's mode before it can empty it.
    fs::permissions(contents / "shut", fs::perms::none);
    const fs::path file = place.path() / "file";
    testing::write_file(file, "mine");
    // Through a hard link of the same inode, any change of mode would show on this file.
    fs::permissions(file, fs::perms(0600));
    // The whole place, the file included, goes to the normal user, so the install would be allowed
    // to change the file's mode.
    give_to_normal_user(place.path());

    const Gate gate;
    Child child([&]() -> Result<void> {
      if (!gate.wait()) return MessageError{"the gate never opened"};
      return install_bundle(artifact, installed, "calvion-tessway");
    });
    // The folder is moved aside and its name taken by the hard link while the call waits.
    const Child::Traced traced = child.at_call(calls_naming("shut"), nth, gate, [&] {
      fs::rename(contents / "shut", place.path() / "moved");
      fs::create_hard_link(file, contents / "shut");
    });
    if (traced == Child::Traced::untraceable) GTEST_SKIP() << "the install cannot be traced here";
    const auto result = child.result();
    // The install must succeed whichever call found the swap.
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(fs::symlink_status(file).permissions(), fs::perms(0600));
    EXPECT_EQ(testing::read_file(file), "mine");
    // The install made fewer than nth calls naming "shut", so every one of them has been tried.
    if (traced == Child::Traced::ended_first) break;
  }
}

// Only the path shape .../X.app/Contents/MacOS/<executable> gives a bundle.
TEST(BundleOf, TheBundleIsThreeLevelsAboveTheExecutableInsideContentsAndMacOS) {
  EXPECT_EQ(bundle_of("/Applications/T.app/Contents/MacOS/calvion-tessway"), fs::path("/Applications/T.app"));
  // A path without Contents/MacOS gives no bundle.
  EXPECT_EQ(bundle_of("/opt/tessway/bin/calvion-tessway"), std::nullopt);
  // Contents alone, without MacOS, gives none.
  EXPECT_EQ(bundle_of("/Applications/T.app/Contents/calvion-tessway"), std::nullopt);
  // A bare name has no folders above it and gives none.
  EXPECT_EQ(bundle_of("calvion-tessway"), std::nullopt);
}

}  // namespace
}  // namespace tessway::shell::updater

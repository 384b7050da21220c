// Installing a bundle from a tarball: the swap, and every archive that must leave the installed bundle as
// it was with nothing left beside it.
#include "src/shell/updater/bundle_install.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

NormalUser normal_user() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  const passwd* user = ::getpwnam("nobody");
  const group* group = ::getgrnam("nogroup");
  if (!user || !group) std::abort();
  return {user->pw_uid, group->gr_gid};
}

// `job` in a child process of its own, run as the normal user; what it gives comes back through a pipe.
class Child {
 public:
  explicit Child(const std::function<Result<void>()>& job) {
    const NormalUser user = normal_user();  // looked up before the fork
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(ends[0]);
      std::string error;
      if (::geteuid() != user.uid && (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
                                      ::setresuid(user.uid, user.uid, user.uid) != 0)) {
        error = "cannot become a normal user";
      } else if (const Result<void> done = job(); !done) {
        error = done.error();
      }
      const bool written = ::write(ends[1], error.data(), error.size()) == static_cast<ssize_t>(error.size());
      ::_exit(error.empty() && written ? 0 : 1);
    }
    ::close(ends[1]);
    output_ = ends[0];
  }
  ~Child() {
    if (!status_) end();
    ::close(output_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Kills the child and waits for its end.
  void end() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
  }

  // Waits for the child to end; what its job gave.
  Result<void> result() {
    std::string error;
    char buffer[512];
    for (ssize_t n; (n = ::read(output_, buffer, sizeof buffer)) > 0;) {
      error.append(buffer, static_cast<std::size_t>(n));
    }
    if (!status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
    if (WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0) return {};
    return MessageError{error.empty() ? "the child ended with wait status " + std::to_string(*status_) : error};
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::optional<int> status_;
};

class BundleInstall : public ::testing::Test {
 protected:
  testing::TempDir folder{"bundle-install"};
  fs::path applications = folder.path() / "Applications";
  fs::path bundle = applications / "Calvion Tessway.app";
  // A folder outside the bundle that links in the tests lead to; read-only inside, so that emptying it or
  // making it writable shows.
  fs::path outside = folder.path() / "outside";

  void SetUp() override {
    make_bundle(bundle, "0.2.0");
    fs::create_directories(outside / "read-only");
    testing::write_file(outside / "read-only/kept", "kept");
    fs::permissions(outside / "read-only", fs::perms(0555));
  }

  // Gives everything in the test's folder so far to the normal user.
  void give_to_normal_user() {
    if (::geteuid() != 0) return;
    const NormalUser user = normal_user();
    ASSERT_EQ(::lchown(folder.path().c_str(), user.uid, user.gid), 0);
    for (const auto& item : fs::recursive_directory_iterator(folder.path())) {
      ASSERT_EQ(::lchown(item.path().c_str(), user.uid, user.gid), 0) << item.path();
    }
  }
  Result<void> install_as_normal_user(const std::vector<std::uint8_t>& artifact,
                                      SwapMethod method = SwapMethod::exchange) {
    return Child([&] { return install_bundle(artifact, bundle, "calvion-tessway", method); }).result();
  }
  static std::set<std::string> names_in(const fs::path& at) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(at)) names.insert(item.path().filename().string());
    return names;
  }
  // The folder outside as SetUp made it: its contents and its read-only folder's mode.
  void expect_outside_untouched() {
    const std::map<std::string, std::string> made{{"read-only", "folder"}, {"read-only/kept", "kept"}};
    EXPECT_EQ(snapshot(outside), made);
    EXPECT_EQ(fs::symlink_status(outside / "read-only").permissions(), fs::perms(0555));
  }

  // The installed bundle when nothing was installed: the one made in SetUp, alone in its folder.
  void expect_untouched(const std::map<std::string, std::string>& before) {
    EXPECT_EQ(snapshot(applications), before);
  }
  static std::vector<TarEntry> with(std::vector<TarEntry> entries, std::vector<TarEntry> more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
  }
};

TEST_F(BundleInstall, TheNewBundleTakesTheOldOnesPlaceAndTheOldOneIsGone) {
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
    const auto installed = install_bundle(artifact, bundle, "calvion-tessway", method);
    ASSERT_TRUE(installed.ok()) << installed.error();

    const auto now = snapshot(bundle);
    EXPECT_EQ(now.at("Contents/MacOS/calvion-tessway"), "#!/bin/sh\necho calvion-tessway 0.3.0\n");
    EXPECT_EQ(now.at("Contents/Resources/sidecar/new.cjs"), "new");
    EXPECT_EQ(now.at("Contents/MacOS/node-link"), "link -> tessway-node");
    EXPECT_EQ(now.at("Contents/Resources/agent-link"), "// agent 0.3.0\n");
    EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/a/runtime"), "#!/bin/sh\necho tessway-node 0.3.0\n");
    EXPECT_TRUE((fs::status(bundle / "Contents/MacOS/calvion-tessway").permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
    // Nothing but the bundle is left in its folder.
    EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(applications), fs::directory_iterator()),
                ::testing::ElementsAre(bundle));
  }
}

TEST_F(BundleInstall, ABundleWhoseFolderIsReachedThroughALinkIsReplaced) {
  fs::create_directory_symlink(applications, folder.path() / "linked");
  const fs::path linked_bundle = folder.path() / "linked" / bundle.filename();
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
  const std::vector<TarEntry> chain = {
      {deep + "B", K::symlink, "../../../.."}, {deep + "A", K::symlink, "B/.."}, {deep + "C", K::symlink, "A/.."}};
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
  const auto before = snapshot(folder.path());
  for (const auto& c : cases) {
    for (const SwapMethod method : {SwapMethod::exchange, SwapMethod::move_aside}) {
      EXPECT_FALSE(install_bundle(c.artifact, bundle, "calvion-tessway", method).ok()) << c.name;
      EXPECT_EQ(snapshot(folder.path()), before) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists("/tmp/tessway-absolute-entry"));
  EXPECT_FALSE(fs::exists(folder.path() / "escaped"));
}

TEST_F(BundleInstall, ACutOffArchiveLeavesTheBundleAsItWas) {
  auto artifact = make_tarball(bundle_entries("New.app", "0.3.0"));
  artifact.resize(artifact.size() / 2);
  const auto before = snapshot(applications);
  EXPECT_FALSE(install_bundle(artifact, bundle, "calvion-tessway").ok());
  expect_untouched(before);
}

TEST_F(BundleInstall, AMissingBundleIsNotReplaced) {
  const auto artifact = make_tarball(bundle_entries("New.app", "0.3.0"));
  EXPECT_FALSE(install_bundle(artifact, applications / "Missing.app", "calvion-tessway").ok());
  EXPECT_FALSE(fs::exists(applications / "Missing.app"));
}

TEST_F(BundleInstall, ARefusedArchiveWithReadOnlyFoldersLeavesNothingBesideTheBundleAsANormalUser) {
  const auto good = bundle_entries("New.app", "0.3.0");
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
  give_to_normal_user();
  const auto before = snapshot(folder.path());
  for (const auto& c : cases) {
    EXPECT_FALSE(install_as_normal_user(c.artifact).ok()) << c.name;
    EXPECT_EQ(names_in(applications), std::set<std::string>{bundle.filename()}) << c.name;
    EXPECT_EQ(snapshot(folder.path()), before) << c.name;
  }
  expect_outside_untouched();
}

TEST_F(BundleInstall, AnOldBundleWithReadOnlyFoldersIsGoneAfterTheSwapAsANormalUser) {
  const auto artifact = make_tarball(bundle_entries("New.app", "0.3.0"));
  for (const SwapMethod method : {SwapMethod::exchange, SwapMethod::move_aside}) {
    SCOPED_TRACE(method == SwapMethod::exchange ? "exchange" : "move aside");
    fs::remove_all(bundle);
    make_bundle(bundle, "0.2.0");
    const fs::path shut = bundle / "Contents/Resources/shut";
    fs::create_directories(shut / "inner");
    testing::write_file(shut / "inner/file", "x");
    fs::create_directory_symlink(outside, shut / "inner/outside");
    fs::permissions(shut / "inner", fs::perms::none);
    fs::permissions(shut, fs::perms(0555));
    give_to_normal_user();

    const auto installed = install_as_normal_user(artifact, method);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(names_in(applications), std::set<std::string>{bundle.filename()});
    EXPECT_EQ(testing::read_file(bundle / "Contents/MacOS/calvion-tessway"), "#!/bin/sh\necho calvion-tessway 0.3.0\n");
    expect_outside_untouched();
  }
}

TEST(BundleOf, TheBundleIsThreeLevelsAboveTheExecutableInsideContentsAndMacOS) {
  EXPECT_EQ(bundle_of("/Applications/T.app/Contents/MacOS/calvion-tessway"), fs::path("/Applications/T.app"));
  EXPECT_EQ(bundle_of("/opt/tessway/bin/calvion-tessway"), std::nullopt);
  EXPECT_EQ(bundle_of("/Applications/T.app/Contents/calvion-tessway"), std::nullopt);
  EXPECT_EQ(bundle_of("calvion-tessway"), std::nullopt);
}

}  // namespace
}  // namespace tessway::shell::updater

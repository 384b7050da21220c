/*
 * Tests storage directory preparation under a home made fresh for each test: creation with its
 * parents under a chosen umask, re-restricting an existing directory while keeping its contents
 * and its existing parents, refusing a regular file in the way, a missing home, and resolution
 * through HOME. The last test sets HOME to each case in turn and restores it afterwards.
 */
#include "src/main/storage_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace tessway {
namespace {

namespace fs = std::filesystem;
namespace msg = storage_messages;

constexpr std::string_view IDENTIFIER = "com.calvion.tessway";

// Masks with 07777 so only permission bits remain and 0700 compares directly; a failed stat
// records a test failure, and the zero-initialised info then gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class StorageDir : public ::testing::Test {
 protected:
  fs::path home;
  fs::path expected;

  void SetUp() override {
    // The process id and the test name keep each test's home apart from other runs and tests;
    // removing it first clears what an earlier run left behind.
    home = fs::temp_directory_path() /
           ("storage-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
    expected = home / "Library" / "Application Support" / IDENTIFIER;
  }
  void TearDown() override { fs::remove_all(home); }
};

TEST_F(StorageDir, IsMadeWithItsParentsAndOpenToTheUserAlone) {
  // With umask 027, new parents get 0777 & ~027 = 0750; the old mask is restored right after,
  // since the umask is process-wide.
  const mode_t old_mask = ::umask(027);
  auto made = prepare_storage_dir_in(home, IDENTIFIER);
  ::umask(old_mask);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made.value(), expected);
  EXPECT_EQ(mode_of(expected), 0700u);
  // New parents keep their creation mode: 0777 less the umask.
  EXPECT_EQ(mode_of(home / "Library"), 0750u);
  EXPECT_EQ(mode_of(home / "Library/Application Support"), 0750u);
}

TEST_F(StorageDir, AnExistingDirectoryIsRestrictedAgainAndKeepsItsContents) {
  fs::create_directories(expected / "private");
  std::ofstream(expected / "private/key") << "agent data";
  // 0755 on the storage directory must be tightened to 0700, while 0711 on the existing parent
  // must survive unchanged.
  fs::permissions(expected, fs::perms(0755), fs::perm_options::replace);
  fs::permissions(home / "Library", fs::perms(0711), fs::perm_options::replace);

  auto made = prepare_storage_dir_in(home, IDENTIFIER);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(mode_of(expected), 0700u);
  EXPECT_EQ(mode_of(home / "Library"), 0711u) << "an existing parent is left as it is";
  std::ifstream key(expected / "private/key");
  std::string content((std::istreambuf_iterator<char>(key)), {});
  EXPECT_EQ(content, "agent data");
}

TEST_F(StorageDir, AFileInTheWayCannotBeCreatedOver) {
  // The file sits first at the storage path itself, then at its first parent so that creation
  // fails partway; remove_all at the top resets between the two passes.
  for (const fs::path& in_the_way : {expected, home / "Library"}) {
    SCOPED_TRACE(in_the_way);
    fs::remove_all(home / "Library");
    fs::create_directories(in_the_way.parent_path());
    std::ofstream(in_the_way) << "a file";
    auto made = prepare_storage_dir_in(home, IDENTIFIER);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), msg::CANNOT_CREATE);
    EXPECT_TRUE(fs::is_regular_file(in_the_way)) << "the file is left alone";
  }
}

TEST_F(StorageDir, NoHomeDirectoryCannotBeLocated) {
  auto made = prepare_storage_dir_in(std::nullopt, IDENTIFIER);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), msg::CANNOT_LOCATE);
}

TEST_F(StorageDir, IsPreparedUnderHome) {
  ::setenv("HOME", home.c_str(), 1);
  auto made = prepare_storage_dir(IDENTIFIER);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made.value(), expected);
}

// A HOME that is empty or not an absolute path counts as unset: the account entry's home directory is
// used, so the folder never depends on the working directory.
TEST(UserHomeDirectory, IsHomeOnlyWhenItIsAnAbsolutePath) {
  const char* saved = std::getenv("HOME");
  // Copied into a string because setenv and unsetenv below may invalidate the pointer getenv
  // returned.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  // Every case without an absolute HOME must fall back to this account-entry path.
  const fs::path account_home(account->pw_dir);

  const struct {
    std::optional<std::string> home;
    fs::path expected;
  } cases[] = {
      {"/somewhere/else", "/somewhere/else"},
      {"/", "/"},
      {"", account_home},
      {std::nullopt, account_home},
      {"somewhere/else", account_home},
      {".", account_home},
      {"./home", account_home},
      {"../home", account_home},
      {"~", account_home},
      {"~/home", account_home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)"));
    if (c.home) {
      ::setenv("HOME", c.home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(user_home_directory(), c.expected);
  }
  // Puts HOME back as it was, or unset if it was unset, so later tests see the original
  // environment.
  if (restore) {
    ::setenv("HOME", restore->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace tessway

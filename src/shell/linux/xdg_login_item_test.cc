// The autostart entry in a temporary configuration folder, read back by GLib the way a desktop session
// starts it at sign-in.
#include "src/shell/linux/xdg_login_item.h"

#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessway::shell::xdg {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Reads raw bytes. A missing file gives an empty string, because the stream simply fails.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// Errors are not checked here; a failed write shows up in later assertions.
void write_file(const fs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

// Each test gets its own folder, named by process id and test name, so reruns and parallel
// processes do not collide. The configuration folder inside it is left for enable to create.
class AutostartEntryTest : public ::testing::Test {
 protected:
  fs::path root;
  fs::path config;
  fs::path entry;

  void SetUp() override {
    root = fs::temp_directory_path() /
           ("tessway-autostart-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes leftovers from an earlier run that had the same pid and test name.
    fs::remove_all(root);
    fs::create_directories(root);
    config = root / "config";
    entry = config / "autostart" / "com.calvion.tessway.desktop";
  }
  void TearDown() override { fs::remove_all(root); }

  // Every item made here passes only --background, the argument the expected Exec lines end with.
  std::unique_ptr<LoginItem> item(fs::path executable = "/opt/Calvion Tessway/calvion-tessway") {
    return make_autostart_entry(config, "com.calvion.tessway", std::move(executable), {"--background"});
  }
  // A failed query is recorded as a test failure and counts as disabled, so callers assert only on
  // the answer.
  bool enabled(LoginItem& login_item) {
    Result<bool> answer = login_item.is_enabled();
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() && answer.value();
  }
};

// Each expectation is the Exec value as it appears in the file, that is after both the quoting and
// the string escapes; raw strings keep those backslashes literal.
TEST(ExecValue, QuotesAndEscapesWhatTheDesktopEntryFormatReserves) {
  struct Row {
    std::string_view path;
    std::string_view exec;
  };
  // Both '%' rows use the /bin/sh wrapper, but only the a=b%f row is quoted, because of its '='.
  // The x=y row shows that '=' on its own forces quotes.
  const Row rows[] = {
      {"/opt/tessway/calvion-tessway", "/opt/tessway/calvion-tessway --background"},
      {"/opt/Calvion Tessway/run", R"("/opt/Calvion Tessway/run" --background)"},
      {"/opt/it's/run", R"("/opt/it's/run" --background)"},
      {"/opt/\"q\"/run", R"("/opt/\\"q\\"/run" --background)"},
      {"/opt/$HOME/`x`/run", R"("/opt/\\$HOME/\\`x\\`/run" --background)"},
      {"/opt/back\\slash/run", R"("/opt/back\\\\slash/run" --background)"},
      {"/opt/100%/run", R"(/bin/sh -c "exec \\"\\$0\\" \\"\\$@\\"" /opt/100%%/run --background)"},
      {"/opt/a=b%f/run", R"(/bin/sh -c "exec \\"\\$0\\" \\"\\$@\\"" "/opt/a=b%%f/run" --background)"},
      {"/opt/x=y/run", R"("/opt/x=y/run" --background)"},
      {"/opt/line\nfeed/run", R"("/opt/line\nfeed/run" --background)"},
      {"/opt/tab\there/run", R"("/opt/tab\there/run" --background)"},
      {"/opt/Caf\xC3\xA9/run", "/opt/Caf\xC3\xA9/run --background"},
  };
  for (const Row& row : rows) EXPECT_EQ(exec_value(row.path, {"--background"}), row.exec) << row.path;
  // An empty argument becomes "", '%' is doubled without quotes, and a space forces quotes.
  EXPECT_EQ(exec_value("/opt/run", {"", "50%", "a b"}), R"(/opt/run "" 50%% "a b")");
  // The lone byte 0xE9 is not valid UTF-8, so the whole value is refused.
  EXPECT_EQ(exec_value("/opt/caf\xE9/run", {"--background"}), std::nullopt);
  // A bell control character is refused; only line feed, tab and carriage return may pass.
  EXPECT_EQ(exec_value("/opt/bell\a/run", {"--background"}), std::nullopt);
}

// Also checks that the query and disable both succeed when no entry exists yet.
TEST_F(AutostartEntryTest, EnablesQueriesAndDisables) {
  auto login_item = item();
  EXPECT_FALSE(enabled(*login_item));
  EXPECT_TRUE(login_item->disable().ok());

  ASSERT_TRUE(login_item->enable().ok());
  EXPECT_TRUE(enabled(*login_item));
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Calvion Tessway\n"
            "Exec=\"/opt/Calvion Tessway/calvion-tessway\" --background\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Folders it had to make are the user's alone.
  EXPECT_EQ(fs::status(config).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(entry.parent_path()).permissions(), fs::perms::owner_all);

  // A second enable replaces the existing entry in place.
  ASSERT_TRUE(login_item->enable().ok());
  std::vector<fs::path> files;
  for (const auto& file : fs::directory_iterator(entry.parent_path())) files.push_back(file.path());
  EXPECT_THAT(files, ElementsAre(entry));  // no temporary file left behind

  ASSERT_TRUE(login_item->disable().ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(enabled(*login_item));
  // A second disable succeeds, because a missing file is not an error.
  EXPECT_TRUE(login_item->disable().ok());
}

TEST_F(AutostartEntryTest, AnEntrySwitchedOffByTheDesktopCountsAsDisabledUntilEnabledAgain) {
  auto login_item = item();
  fs::create_directories(entry.parent_path());
  const std::string_view switched_off[] = {
      "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n",
      "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled = false\n",
  };
  // Covers both switch-off keys, including spaces around '='.
  for (std::string_view content : switched_off) {
    write_file(entry, content);
    EXPECT_FALSE(enabled(*login_item)) << content;
  }
  // Only the entry's own group counts.
  write_file(entry, "[Desktop Entry]\nExec=x\n[Desktop Action quiet]\nHidden=true\n");
  // Hidden=true in an action group leaves the entry enabled.
  EXPECT_TRUE(enabled(*login_item));

  write_file(entry, switched_off[0]);
  // Enabling rewrites a switched-off entry whole, so its Hidden key is gone afterwards.
  ASSERT_TRUE(login_item->enable().ok());
  EXPECT_TRUE(enabled(*login_item));
}

TEST_F(AutostartEntryTest, FailuresAreReportedNotHidden) {
  // A folder where the entry belongs: it cannot be read, replaced or removed as an entry.
  fs::create_directories(entry);
  auto login_item = item();
  // With a folder at the entry path, the query fails as not a file, enable fails at the rename,
  // and disable fails because unlink cannot remove a folder.
  EXPECT_FALSE(login_item->is_enabled().ok());
  EXPECT_FALSE(login_item->enable().ok());
  EXPECT_FALSE(login_item->disable().ok());
  EXPECT_TRUE(fs::is_directory(entry));

  // A file where the configuration folder belongs.
  fs::remove_all(config);
  // mkdir reports EEXIST for the file, then the folder check fails.
  write_file(config, "not a folder");
  EXPECT_FALSE(login_item->enable().ok());

  // A path that cannot be written in an entry.
  fs::remove(config);
  // The refused path is caught before any folder is made, so no entry appears.
  EXPECT_FALSE(item("/opt/caf\xE9/run")->enable().ok());
  EXPECT_FALSE(fs::exists(entry));

  // No configuration folder at all.
  auto homeless = make_autostart_entry(std::nullopt, "com.calvion.tessway", "/opt/run", {"--background"});
  // Without a configuration folder every operation fails rather than reporting disabled.
  EXPECT_FALSE(homeless->enable().ok());
  EXPECT_FALSE(homeless->disable().ok());
  EXPECT_FALSE(homeless->is_enabled().ok());
}

// Both variables are restored because later tests share the process environment. HOME is always
// set here, so the password database is never consulted.
TEST(ConfigHome, FollowsXdgConfigHomeWhenAbsoluteElseTheHomeFolder) {
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  const char* saved_home = std::getenv("HOME");
  const std::string config_value = saved_config ? saved_config : "";
  const std::string home_value = saved_home ? saved_home : "";

  ::setenv("HOME", "/home/ana", 1);
  ::setenv("XDG_CONFIG_HOME", "/srv/ana/config", 1);
  EXPECT_EQ(config_home(), fs::path("/srv/ana/config"));
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  // A relative XDG_CONFIG_HOME is ignored, exactly as if it were unset.
  EXPECT_EQ(config_home(), fs::path("/home/ana/.config"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(config_home(), fs::path("/home/ana/.config"));

  saved_config ? ::setenv("XDG_CONFIG_HOME", config_value.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  saved_home ? ::setenv("HOME", home_value.c_str(), 1) : ::unsetenv("HOME");
}

// Starts the entry the way GLib starts autostart entries and gives the arguments the program received.
std::vector<std::string> launch_as_the_desktop_would(const fs::path& entry, const fs::path& received) {
  // GLib parses the file itself, so a refusal here means the Exec line or another key is invalid
  // to GLib.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  EXPECT_NE(info, nullptr) << "GLib refused " << entry;
  if (!info) return {};
  GPid pid = 0;
  GError* error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for the waitpid below to collect. The callback
  // copies the child's pid out through the user-data pointer.
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid launched_pid, gpointer out) { *static_cast<GPid*>(out) = launched_pid; }, &pid,
      &error);
  EXPECT_TRUE(launched) << (error ? error->message : "");
  if (error) g_error_free(error);
  g_object_unref(info);
  // Without a pid there is nothing to wait for, and the launch failure is already recorded.
  if (!launched || pid <= 0) return {};
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // A nonzero exit means the script did not run to its end.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The program wrote each argument it got, itself first, ended by a NUL byte.
  const std::string text = read_file(received);
  std::vector<std::string> arguments;
  // Splits on each NUL, and anything after the last NUL is dropped; for example "a\0b\0" gives a
  // and b.
  for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    arguments.push_back(text.substr(start, end - start));
  }
  return arguments;
}

// Each folder name puts hard characters into the executable's path. The test checks that the
// program still receives that path unchanged as its first argument.
TEST_F(AutostartEntryTest, TheDesktopStartsTheExecutableWithBackgroundWhateverItsPath) {
  // No session of the outside world is touched: GLib finds no bus and no display.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GIO_USE_VFS", "local", 1);

  // Covers quotes, shell expansions, the field codes %f and %%, reserved characters, line feed and
  // tab, and multibyte UTF-8.
  const std::string_view folders[] = {
      "plain",
      "Calvion Tessway",
      "it's \"odd\" $HOME `id` %f %% \\ (1) & ; * ? # ~ < > | =",
      "line\nfeed and\ttab",
      "Caf\xC3\xA9 \xE2\x9C\x93",
  };
  for (std::string_view folder : folders) {
    const fs::path dir = root / "apps" / folder;
    fs::create_directories(dir);
    const fs::path executable = dir / "calvion tessway";
    const fs::path received = root / "received";
    fs::remove(received);
    // The script writes $0 and each argument, each followed by NUL. Its own name holds a space, so
    // even the plain folder's path gets quoted.
    write_file(executable, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + received.string() + "'\n");
    // owner_all makes the script executable, and it runs through its #! line.
    fs::permissions(executable, fs::perms::owner_all);

    ASSERT_TRUE(item(executable)->enable().ok()) << folder;
    // Through the /bin/sh wrapper used for the '%' folder, $0 is still the executable's path, so
    // the same expectation holds for every folder.
    EXPECT_THAT(launch_as_the_desktop_would(entry, received), ElementsAre(executable.string(), "--background"))
        << folder;
  }
}

}  // namespace
}  // namespace tessway::shell::xdg

// The shell's parts that need no display: its command names against the permission table, the answers it
// sends to the page, accelerators and window addresses.
#include <gdk/gdk.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/context/app_context.h"
#include "src/shell/builder.h"
#include "src/shell/gtk/ipc.h"
#include "src/shell/gtk/process.h"
#include "src/shell/gtk/tray.h"
#include "src/shell/gtk/web_window.h"

namespace tessway::shell::gtk {
namespace {

// Every (area, name) row of the permission table must be a command the shell knows. A failing row
// is named in the message as "area.name".
TEST(ShellCommands, EveryRowThePermissionTableAdmitsIsACommandOfTheShell) {
  for (const AllowedCommand& row : make_permission_table()) {
    EXPECT_TRUE(has_shell_command({row.area, row.name})) << row.area << "." << row.name;
  }
}

// The name splits at its first dot only, so "login-item.enable.now" gives area "login-item" and
// name "enable.now". A name with no dot, or an empty one, gives nullopt.
TEST(ShellCommands, ANameWithADotIsAShellCommandAndAnyOtherIsTheProgramsOwn) {
  EXPECT_EQ(shell_command_name("tessway_call"), std::nullopt);
  EXPECT_EQ(shell_command_name(""), std::nullopt);
  const auto title = shell_command_name("window.title");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->area, "window");
  EXPECT_EQ(title->name, "title");
  const auto login = shell_command_name("login-item.enable.now");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->area, "login-item");
  EXPECT_EQ(login->name, "enable.now");
}

TEST(PageAnswers, ValuesAndRefusalsAreWrittenAsTheInjectedScriptReadsThem) {
  // Object keys are written in sorted order, so {"b":1,"a":null} becomes {"a":null,"b":1}.
  EXPECT_EQ(ok_answer_text(json::Object{{"b", 1}, {"a", nullptr}}), R"({"ok":{"a":null,"b":1}})");
  EXPECT_EQ(ok_answer_text(nullptr), R"({"ok":null})");
  EXPECT_EQ(error_answer_text("Unknown Tessway window"), R"({"error":"Unknown Tessway window"})");
  // Text that cannot be sent still tells the page that its call failed.
  EXPECT_EQ(error_answer_text("bad \xff byte"), R"({"error":"the command's answer is not valid JSON"})");
  // An ok answer whose value holds the same byte falls back to the same refusal, so both paths
  // answer the page.
  EXPECT_EQ(ok_answer_text(json::String("bad \xff byte")), R"({"error":"the command's answer is not valid JSON"})");
}

TEST(PageAddress, ARelativeUrlIsAPathOnThePageOrigin) {
  // Leading slashes are dropped, an empty path gives the origin's root, and an address with "://"
  // passes through unchanged.
  EXPECT_EQ(page_address("index.html"), "tessway://localhost/index.html");
  EXPECT_EQ(page_address("/guide/"), "tessway://localhost/guide/");
  EXPECT_EQ(page_address(""), "tessway://localhost/");
  EXPECT_EQ(page_address("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080/x");
}

// "CmdOrCtrl" reads as Control and "super" is accepted in lower case. A letter key becomes its
// lowercase keyval, so "Q" alone gives GDK_KEY_q with no modifiers. A trailing plus, empty text,
// an unknown modifier or an unknown key name are all refused.
TEST(TrayAccelerators, ReadsModifiersAndAKeyAndRefusesAnythingElse) {
  struct Row {
    std::string_view text;
    bool readable;
    unsigned key;
    unsigned modifiers;
  };
  const Row rows[] = {
      {"Ctrl+Q", true, GDK_KEY_q, GDK_CONTROL_MASK},
      {"CmdOrCtrl+Shift+P", true, GDK_KEY_p, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"Alt+F4", true, GDK_KEY_F4, GDK_MOD1_MASK},
      {"super+Return", true, GDK_KEY_Return, GDK_SUPER_MASK},
      {"Q", true, GDK_KEY_q, 0},
      {"Ctrl+", false, 0, 0},
      {"", false, 0, 0},
      {"Hyper+Q", false, 0, 0},
      {"Ctrl+NoSuchKey", false, 0, 0},
  };
  for (const Row& row : rows) {
    unsigned key = 0, modifiers = 0;
    EXPECT_EQ(parse_accelerator(row.text, &key, &modifiers), row.readable) << row.text;
    // For unreadable rows only the false return is checked, and their outputs are not compared.
    if (!row.readable) continue;
    EXPECT_EQ(key, row.key) << row.text;
    EXPECT_EQ(modifiers, row.modifiers) << row.text;
  }
}

TEST(ResourceFolder, IsTheResourcesFolderBesideTheExecutablesFolderResolved) {
  // The process id in the folder name keeps concurrent runs apart, and remove_all clears anything
  // left from an earlier run.
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("shell-resources-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const std::filesystem::path bundle = root / "Calvion Tessway.app" / "Contents";
  std::filesystem::create_directories(bundle / "MacOS");
  const std::filesystem::path executable = bundle / "MacOS" / "calvion-tessway";
  // The executable only has to exist, so an empty file is enough.
  std::ofstream(executable) << "";
  EXPECT_EQ(resources_beside(executable), std::nullopt) << "no Resources folder yet";

  std::filesystem::create_directories(root / "elsewhere" / "Resources");
  // Resources is a symlink here, and the expected result is the canonical target, showing that the
  // link is resolved.
  std::filesystem::create_directory_symlink(root / "elsewhere" / "Resources", bundle / "Resources");
  EXPECT_EQ(resources_beside(executable), std::filesystem::canonical(root / "elsewhere" / "Resources"));
  std::filesystem::remove_all(root);
}

// Managing a second int stops the process with this message.
TEST(StateRegistry, ASecondValueOfOneTypeStopsTheProgram) {
  EXPECT_DEATH(
      {
        auto builder = make_app_builder();
        builder->manage(1).manage(2);
      },
      "a second value of type");
}

}  // namespace
}  // namespace tessway::shell::gtk

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/context/app_context.h"
#include "src/context/permissions.h"

namespace tessway {
namespace {

// The program's own page, used wherever the page is not what a case varies.
constexpr std::string_view kOwnPage = "tessway://localhost/index.html";

struct Command {
  std::string_view area;
  std::string_view name;
};

// Every function of the injected login-item, dialog and updater objects, and then some.
const Command kNativeOnly[] = {
    {"login-item", "enable"}, {"login-item", "disable"}, {"login-item", "isEnabled"},
    {"dialog", "message"},    {"dialog", "ask"},         {"dialog", "confirm"},
    {"dialog", "open"},       {"dialog", "save"},        {"updater", "check"},
    {"updater", "download"},  {"updater", "install"},    {"updater", "downloadAndInstall"},
};

// Both the real table and a copy that grants every native-only command to every window ("*") must
// refuse them, so refusal cannot depend on what the table lists.
TEST(ShellCommandPermissions, LoginItemDialogAndUpdaterCommandsAreNeverAdmitted) {
  // Even a table that wrongly lists them, for every window, does not let them through.
  const PermissionTable real = make_permission_table();
  // A copy, so the real table stays unchanged for the check at the end of the test.
  PermissionTable careless = real;
  for (const auto& c : kNativeOnly) {
    careless.push_back({std::string(c.area), std::string(c.name), {WindowPattern("*")}});
  }
  // The cast gives both braced elements the same pointer type; without it the initializer list
  // cannot deduce one element type.
  for (const PermissionTable* table : {&real, static_cast<const PermissionTable*>(&careless)}) {
    for (const auto& c : kNativeOnly) {
      for (std::string_view page : {kOwnPage, std::string_view("http://tessway.localhost/")}) {
        EXPECT_EQ(check_shell_command(*table, c.area, c.name, "main", page), Admission::refused)
            << c.area << "/" << c.name << " on " << page;
      }
    }
  }
  // The real table must also contain no row in a native-only area.
  for (const auto& row : real) {
    EXPECT_FALSE(is_native_only_area(row.area)) << row.area << "/" << row.name;
  }
}

// Own-page variants with a query, a fragment, no trailing slash or an upper-case scheme and host
// must all be admitted for every row.
TEST(ShellCommandPermissions, EveryRowIsAdmittedForMainOnTheProgramsOwnPages) {
  const PermissionTable table = make_permission_table();
  // An empty table would make the loops below pass without checking anything.
  ASSERT_FALSE(table.empty());
  const std::string_view own_pages[] = {
      "tessway://localhost/index.html",
      "tessway://localhost/",
      "tessway://localhost",
      "tessway://localhost/index.html?x=1#top",
      "TESSWAY://LocalHost/index.html",  // a URL parser lowers scheme and host
  };
  for (const auto& row : table) {
    for (std::string_view page : own_pages) {
      EXPECT_EQ(check_shell_command(table, row.area, row.name, "main", page), Admission::admitted)
          << row.area << "/" << row.name << " on " << page;
    }
  }
}

// Label matching is exact and case-sensitive, so blanks, a changed case, a prefix or an extension
// all fail.
TEST(ShellCommandPermissions, OtherWindowsAreRefused) {
  const PermissionTable table = make_permission_table();
  for (std::string_view label : {"", "Main", "MAIN", "main ", " main", "main2", "mai", "settings"}) {
    EXPECT_EQ(check_shell_command(table, "window", "title", label, kOwnPage), Admission::refused)
        << "'" << label << "'";
  }
}

// Look-alike hosts, user-info tricks, an encoded dot, a trailing dot, other schemes and a leading
// blank are all refused, both by is_own_page and by the full check.
TEST(ShellCommandPermissions, OtherPagesAreRefused) {
  const PermissionTable table = make_permission_table();
  const std::string_view pages[] = {
      "",
      "not a url",
      "about:blank",
      "file:///index.html",
      "tessway:index.html",
      "tessway:///index.html",
      "tessway://example.com/index.html",
      "tessway://localhost.example.com/",
      "https://tessway.localhost/",
      // The shell serves nothing over http, loopback names included.
      "http://tessway.localhost/index.html",
      "http://tessway.localhost:1430/",
      "http://localhost/index.html",
      "http://127.0.0.1/",
      "http://[::1]/",
      "http://tessway.localhost.example.com/",
      "http://example.com/tessway.localhost",
      "http://example.com/#//tessway.localhost",
      "http://tessway.localhost@example.com/",
      "http://example.com@tessway.localhost/",
      "http://tessway%2elocalhost/",
      "http://tessway.localhost:80x/",
      "http://tessway.localhost./",
      "ws://tessway.localhost/",
      " tessway://localhost/",
  };
  for (std::string_view page : pages) {
    EXPECT_FALSE(is_own_page(page)) << page;
    EXPECT_EQ(check_shell_command(table, "window", "title", "main", page), Admission::refused)
        << page;
  }
}

// Commands absent from the table are refused, including a change of case ("Title") and a swapped
// area and name.
TEST(ShellCommandPermissions, OnlyCommandsInTheTableAreAdmitted) {
  const PermissionTable table = make_permission_table();
  for (const Command c : {Command{"window", "close"}, Command{"window", "hide"},
                          Command{"window", "show"}, Command{"window", "setSize"},
                          Command{"window", "Title"}, Command{"", ""}, Command{"title", "window"}}) {
    EXPECT_EQ(check_shell_command(table, c.area, c.name, "main", kOwnPage), Admission::refused)
        << c.area << "/" << c.name;
  }
  // A row added for a new built-in command follows the same rule as the others.
  PermissionTable extended = table;
  // A new row with pattern "main" is admitted only for window "main" on the program's own page.
  extended.push_back({"window", "isMaximized", {WindowPattern("main")}});
  EXPECT_EQ(check_shell_command(extended, "window", "isMaximized", "main", kOwnPage),
            Admission::admitted);
  EXPECT_EQ(check_shell_command(extended, "window", "isMaximized", "other", kOwnPage),
            Admission::refused);
  EXPECT_EQ(check_shell_command(extended, "window", "isMaximized", "main", "https://example.com/"),
            Admission::refused);
}

// The patterns act like globs over the whole label, case-sensitive: "*" matches any run, even an
// empty one, and "?" matches exactly one character.
TEST(WindowLabelPattern, MatchesWholeLabelsWithStarAndQuestionMark) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"main", "main", true},   {"main", "Main", false}, {"main", "mainx", false},
      {"main", "", false},      {"*", "", true},         {"*", "anything", true},
      {"m*", "main", true},     {"m*n", "main", true},   {"m*n", "mainx", false},
      {"m?in", "main", true},   {"m?in", "min", false},  {"a*b*c", "aXbYbZc", true},
      {"a*b", "aXbY", false},   {"**", "x", true},       {"?", "", false},
  };
  for (const auto& [pattern, label, expected] : cases) {
    EXPECT_EQ(WindowPattern(pattern).matches(label), expected) << pattern << " vs " << label;
  }
}

}  // namespace
}  // namespace tessway

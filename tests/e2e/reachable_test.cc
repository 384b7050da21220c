// The program on a desktop whose window manager minimises and restores windows but whose panel shows no
// tray (a plain openbox desktop, or GNOME without a tray extension): the program must stay within the
// user's reach there, by the desktop's own means.
#include <sys/wait.h>

#include "src/shell/gtk/testing/desktop.h"
#include "tests/e2e/harness.h"

namespace tessway::e2e {
namespace {

using shell::gtk::testing::WindowState;
using shell::gtk::testing::wait_for_window_state;

constexpr const char* kTitle = "Calvion Tessway";

using WithoutTray = ProgramTest;

TEST_F(WithoutTray, ClosingTheWindowMinimisesItAndASecondLaunchRestoresIt) {
  AgentLog log;
  const pid_t program = launch();
  std::unique_ptr<Control> control = connect();
  ASSERT_TRUE(control);
  const unsigned long window = shell::gtk::testing::wait_for_window(kTitle);
  EXPECT_EQ(wait_for_window_state(window, WindowState::normal), WindowState::normal);

  shell::gtk::testing::close_like_a_window_manager(window);
  EXPECT_EQ(wait_for_window_state(window, WindowState::iconic), WindowState::iconic);

  const pid_t second = launch();
  expect_exit_code_zero(second);
  EXPECT_EQ(wait_for_window_state(window, WindowState::normal), WindowState::normal);

  expect_clean_exit(program, log);
}

TEST_F(WithoutTray, StartedInTheBackgroundTheWindowWaitsMinimisedForTheDesktopToRestoreIt) {
  AgentLog log;
  const pid_t program = launch({"--background"});
  std::unique_ptr<Control> control = connect();
  ASSERT_TRUE(control);
  log.wait_for("initialize");
  const unsigned long window = shell::gtk::testing::wait_for_managed_window(kTitle);
  EXPECT_EQ(wait_for_window_state(window, WindowState::iconic), WindowState::iconic);

  shell::gtk::testing::activate_like_a_task_bar(window);
  EXPECT_EQ(wait_for_window_state(window, WindowState::normal), WindowState::normal);

  expect_clean_exit(program, log);
}

}  // namespace
}  // namespace tessway::e2e

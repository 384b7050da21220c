// The tray icon as a tray host sees it: a StatusNotifier item on the session bus with the program's icon,
// tooltip and menu, whose menu events reach the program on the main thread. The host is a stand-in on a
// connection of its own, as a desktop's panel would be. And the windows as the desktop sees them with and
// without a host: a window the program hides must stay within the user's reach. These tests run under a
// window manager, which minimises and restores windows.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "src/base/oneshot.h"
#include "src/shell/gtk/glib_ptr.h"
#include "src/shell/gtk/testing/desktop.h"
#include "src/shell/gtk/testing/scenario.h"
#include "src/shell/gtk/testing/tray_host.h"

namespace tessway::shell::gtk {
namespace {

using ::testing::ElementsAre;
using testing::activate_like_a_task_bar;
using testing::close_like_a_window_manager;
using testing::run_scenario;
using testing::TrayHost;
using testing::wait_for_window;
using testing::wait_for_window_state;
using testing::WindowState;
using MenuEntry = TrayHost::MenuEntry;

TEST(ShellTray, ATrayHostSeesTheIconTooltipAndMenuAndItsClicksReachTheProgramOnTheMainThread) {
  testing::expect_desktop_session();
  TrayHost host;
  const std::thread::id main_thread = std::this_thread::get_id();
  auto [chosen_sender, chosen_receiver] = make_oneshot<std::pair<std::string, bool>>();
  auto chosen = std::make_shared<OneShotSender<std::pair<std::string, bool>>>(std::move(chosen_sender));

  TrayHost::ItemProperties properties;
  std::vector<MenuEntry> menu;
  std::optional<std::pair<std::string, bool>> clicked;
  bool icon_matches = false;

  testing::ScenarioHooks hooks;
  hooks.setup = [&](App& app) -> Result<void> {
    TrayIcon tray{app.context().default_window_icon,
                  "Calvion Tessway",
                  {{"open", "Open Calvion Tessway", true, ""},
                   {"pause", "Pause or resume sharing", true, ""},
                   {"later", "Not yet", false, ""},
                   {"quit", "Quit Calvion Tessway", true, "Ctrl+Q"}}};
    return app.build_tray(std::move(tray), [chosen, main_thread](App&, std::string_view id) {
      std::move(*chosen).send({std::string(id), std::this_thread::get_id() == main_thread});
    });
  };
  run_scenario(generate_context(embedded_asset_set()), hooks, [&](App& app) -> Task<void> {
    properties = host.properties();
    // The icon the host loads is the program's default window icon, pixel for pixel.
    const std::string icon_file = properties.icon_theme_path + "/" + properties.icon_name + ".png";
    if (GObjectPtr<GdkPixbuf> icon{gdk_pixbuf_new_from_file(icon_file.c_str(), nullptr)}) {
      const Image& expected = app.context().default_window_icon;
      const guchar* pixels = gdk_pixbuf_read_pixels(icon.get());
      icon_matches = gdk_pixbuf_get_width(icon.get()) == 32 && gdk_pixbuf_get_height(icon.get()) == 32 &&
                     gdk_pixbuf_get_n_channels(icon.get()) == 4 && gdk_pixbuf_get_rowstride(icon.get()) == 128 &&
                     std::equal(expected.rgba.begin(), expected.rgba.end(), pixels);
    }
    menu = host.menu();
    host.click("Pause or resume sharing");
    clicked = co_await std::move(chosen_receiver).receive();
  });

  EXPECT_EQ(properties.title, "Calvion Tessway");
  EXPECT_EQ(properties.status, "Active");
  EXPECT_TRUE(icon_matches);
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_THAT(menu, ElementsAre(MenuEntry{menu[0].id, "Open Calvion Tessway", true, ""},
                                MenuEntry{menu[1].id, "Pause or resume sharing", true, ""},
                                MenuEntry{menu[2].id, "Not yet", false, ""},
                                MenuEntry{menu[3].id, "Quit Calvion Tessway", true, "Control+q"}));
  EXPECT_EQ(clicked, (std::pair<std::string, bool>{"pause", true}));
}

TEST(ShellTray, AnUnreadableAcceleratorFailsTheTray) {
  testing::expect_desktop_session();
  std::optional<Result<void>> built;
  testing::ScenarioHooks hooks;
  hooks.setup = [&](App& app) -> Result<void> {
    built = app.build_tray({app.context().default_window_icon, "Calvion Tessway",
                            {{"quit", "Quit Calvion Tessway", true, "Ctrl+Nothing"}}},
                           [](App&, std::string_view) {});
    return {};
  };
  run_scenario(generate_context(embedded_asset_set()), hooks, [](App&) -> Task<void> { co_return; });
  ASSERT_TRUE(built.has_value());
  ASSERT_FALSE(*built);
  EXPECT_EQ(built->error(), "invalid accelerator `Ctrl+Nothing` of the menu item `quit`");
}

// --- The windows with and without a tray host ---

constexpr const char* kMainTitle = "Calvion Tessway";
constexpr const char* kSecondTitle = "Second window";

// As the program lives: a tray, and closing a window hides it.
testing::ScenarioHooks with_tray_and_close_to_hide() {
  testing::ScenarioHooks hooks;
  hooks.setup = [](App& app) -> Result<void> {
    return app.build_tray({app.context().default_window_icon, "Calvion Tessway", {{"open", "Open", true, ""}}},
                          [](App&, std::string_view) {});
  };
  hooks.window_event = [](Window& window, WindowEvent& event) {
    if (event.kind() != WindowEvent::Kind::close_requested) return;
    event.prevent_close();
    window.hide();
  };
  return hooks;
}

// Shows the window as the program does (it may stand minimised already, in place of hidden).
void show_like_the_program(App& app) {
  auto window = app.window("main");
  window->show();
  window->unminimize();
  window->set_focus();
}

// The window "main" shown, once the window manager has it on screen.
Task<unsigned long> show_main(App& app) {
  show_like_the_program(app);
  const unsigned long window = wait_for_window(kMainTitle);
  EXPECT_EQ(wait_for_window_state(window, WindowState::normal), WindowState::normal);
  co_return window;
}

enum class Watcher { none, without_host };

class ShellWithoutTrayHost : public ::testing::TestWithParam<Watcher> {
 protected:
  void SetUp() override { testing::expect_desktop_session(); }
};

TEST_P(ShellWithoutTrayHost, AClosedWindowStaysMinimisedAndTheDesktopRestoresIt) {
  std::optional<TrayHost> watcher;
  if (GetParam() == Watcher::without_host) watcher.emplace(TrayHost::Host::none);
  std::vector<WindowState> seen;
  run_scenario(generate_context(embedded_asset_set()), with_tray_and_close_to_hide(), [&](App& app) -> Task<void> {
    const unsigned long main = co_await show_main(app);
    close_like_a_window_manager(main);
    seen.push_back(wait_for_window_state(main, WindowState::iconic));
    activate_like_a_task_bar(main);
    seen.push_back(wait_for_window_state(main, WindowState::normal));
  });
  EXPECT_THAT(seen, ElementsAre(WindowState::iconic, WindowState::normal));
}

INSTANTIATE_TEST_SUITE_P(Desktops, ShellWithoutTrayHost, ::testing::Values(Watcher::none, Watcher::without_host),
                         [](const ::testing::TestParamInfo<Watcher>& info) {
                           return info.param == Watcher::none ? "NoWatcher" : "AWatcherWithoutAHost";
                         });

TEST(ShellTrayHost, AClosedWindowIsHiddenWhileAHostShowsTheTrayAndMinimisedWhileNoneDoes) {
  testing::expect_desktop_session();
  std::optional<TrayHost> host(std::in_place);
  std::vector<WindowState> seen;
  run_scenario(generate_context(embedded_asset_set()), with_tray_and_close_to_hide(), [&](App& app) -> Task<void> {
    const unsigned long main = co_await show_main(app);
    close_like_a_window_manager(main);
    seen.push_back(wait_for_window_state(main, WindowState::withdrawn));
    // The panel ends, and starts again.
    host->set_host(TrayHost::Host::none);
    seen.push_back(wait_for_window_state(main, WindowState::iconic));
    host->set_host(TrayHost::Host::registered);
    seen.push_back(wait_for_window_state(main, WindowState::withdrawn));
    // The watcher leaves the bus, and comes back.
    host.reset();
    seen.push_back(wait_for_window_state(main, WindowState::iconic));
    host.emplace();
    seen.push_back(wait_for_window_state(main, WindowState::withdrawn));
    show_like_the_program(app);
    seen.push_back(wait_for_window_state(main, WindowState::normal));
  });
  EXPECT_THAT(seen, ElementsAre(WindowState::withdrawn, WindowState::iconic, WindowState::withdrawn,
                                WindowState::iconic, WindowState::withdrawn, WindowState::normal));
}

TEST(ShellTrayHost, AWindowHiddenFromTheStartBecomesReachableAndARestoredWindowIsLeftToTheUser) {
  testing::expect_desktop_session();
  std::optional<TrayHost> host;
  WindowState second_at_start{}, main_restored{}, main_once_hosted{}, main_once_unhosted{};
  std::vector<WindowState> second;
  run_scenario(testing::two_window_context(embedded_asset_set()), with_tray_and_close_to_hide(),
               [&](App& app) -> Task<void> {
                 const unsigned long main = co_await show_main(app);
                 // Never shown, and no host shows the tray: the window is put where the desktop reaches it.
                 const unsigned long hidden = testing::wait_for_managed_window(kSecondTitle);
                 second_at_start = wait_for_window_state(hidden, WindowState::iconic);

                 close_like_a_window_manager(main);
                 EXPECT_EQ(wait_for_window_state(main, WindowState::iconic), WindowState::iconic);
                 activate_like_a_task_bar(main);
                 main_restored = wait_for_window_state(main, WindowState::normal);

                 // Both windows follow the host in one go, "main" first: once the window manager has
                 // moved the second window, it has already moved "main" had the shell asked it to.
                 host.emplace();
                 second.push_back(wait_for_window_state(hidden, WindowState::withdrawn));
                 main_once_hosted = testing::window_state(main);
                 host->set_host(TrayHost::Host::none);
                 second.push_back(wait_for_window_state(hidden, WindowState::iconic));
                 main_once_unhosted = testing::window_state(main);
               });
  EXPECT_EQ(second_at_start, WindowState::iconic);
  EXPECT_EQ(main_restored, WindowState::normal);
  EXPECT_THAT(second, ElementsAre(WindowState::withdrawn, WindowState::iconic));
  EXPECT_EQ(main_once_hosted, WindowState::normal);
  EXPECT_EQ(main_once_unhosted, WindowState::normal);
}

}  // namespace
}  // namespace tessway::shell::gtk

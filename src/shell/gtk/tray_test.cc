// The tray icon as a tray host sees it: a StatusNotifier item on the session bus with the program's icon,
// tooltip and menu, whose menu events reach the program on the main thread. The host is a stand-in on a
// connection of its own, as a desktop's panel would be.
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
using testing::run_scenario;
using testing::TrayHost;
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

}  // namespace
}  // namespace tessway::shell::gtk

// The tray icon as a tray host sees it: a StatusNotifier item on the session bus with the program's icon,
// tooltip and menu, whose menu events reach the program on the main thread. The host here is a small
// stand-in on a connection of its own, as a desktop's panel would be.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "src/base/oneshot.h"
#include "src/shell/gtk/glib_ptr.h"
#include "src/shell/gtk/testing/desktop.h"
#include "src/shell/gtk/testing/scenario.h"
#include "src/shell/gtk/testing/stand_in_service.h"

namespace tessway::shell::gtk {
namespace {

using ::testing::ElementsAre;
using testing::run_scenario;

// Where a registered item lives on the bus.
struct ItemAddress {
  std::string service;
  std::string path;
};

// The StatusNotifier watcher of a tray host: takes one item's registration and hands it to the test.
class StandInWatcher {
 public:
  StandInWatcher() {
    auto [sender, receiver] = make_oneshot<ItemAddress>();
    sender_.emplace(std::move(sender));
    registered = std::move(receiver);
  }

  OneShotReceiver<ItemAddress> registered;

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* watcher = static_cast<StandInWatcher*>(self);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* item = nullptr;
      g_variant_get(parameters, "(&s)", &item);
      // An item names itself by its object path (on the caller's connection) or by a bus name.
      ItemAddress address = item[0] == '/' ? ItemAddress{sender, item} : ItemAddress{item, "/StatusNotifierItem"};
      if (watcher->sender_) std::move(*std::exchange(watcher->sender_, std::nullopt)).send(std::move(address));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer) {
    if (std::string_view(name) == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (std::string_view(name) == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }
  static constexpr GDBusInterfaceVTable kVtable{on_call, on_property, nullptr, {}};

  std::optional<OneShotSender<ItemAddress>> sender_;
  testing::StandInService service_{"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                   R"(<node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
        </interface></node>)",
                                   kVtable, this};
};

GVariant* call(GDBusConnection* bus, const ItemAddress& item, const std::string& path, const char* interface,
               const char* method, GVariant* parameters) {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, item.service.c_str(), path.c_str(), interface, method, parameters,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &failure);
  EXPECT_NE(reply, nullptr) << method << ": " << (failure ? failure->message : "");
  return reply;
}

std::string text_property(GVariant* properties, const char* name) {
  const gchar* value = "";
  g_variant_lookup(properties, name, "&s", &value);
  return value;
}

struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  std::string shortcut;
  bool operator==(const MenuEntry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const MenuEntry& e) {
  return out << "{" << e.label << (e.enabled ? "" : " disabled") << (e.shortcut.empty() ? "" : " " + e.shortcut)
             << "}";
}

std::vector<MenuEntry> read_menu(GVariant* layout_reply) {
  std::vector<MenuEntry> entries;
  GVariant* layout = g_variant_get_child_value(layout_reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    entry.label = text_property(properties, "label");
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled;
    if (GVariant* shortcut = g_variant_lookup_value(properties, "shortcut", G_VARIANT_TYPE("aas"))) {
      GVariant* keys = g_variant_get_child_value(shortcut, 0);
      gsize count = 0;
      const gchar** parts = g_variant_get_strv(keys, &count);
      for (gsize k = 0; k < count; ++k) entry.shortcut += (k ? "+" : "") + std::string(parts[k]);
      g_free(parts);
      g_variant_unref(keys);
      g_variant_unref(shortcut);
    }
    g_variant_unref(properties);
    g_variant_unref(child);
    entries.push_back(entry);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  return entries;
}

TEST(ShellTray, ATrayHostSeesTheIconTooltipAndMenuAndItsClicksReachTheProgramOnTheMainThread) {
  testing::expect_desktop_session();
  StandInWatcher watcher;
  const std::thread::id main_thread = std::this_thread::get_id();
  auto [chosen_sender, chosen_receiver] = make_oneshot<std::pair<std::string, bool>>();
  auto chosen = std::make_shared<OneShotSender<std::pair<std::string, bool>>>(std::move(chosen_sender));

  std::string title, icon_name, status;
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
    const std::optional<ItemAddress> item = co_await std::move(watcher.registered).receive();
    if (!item) co_return;
    GObjectPtr<GDBusConnection> host{testing::connect_to_session_bus()};
    GVariant* reply = call(host.get(), *item, item->path, "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    GVariant* properties = g_variant_get_child_value(reply, 0);
    title = text_property(properties, "Title");
    status = text_property(properties, "Status");
    icon_name = text_property(properties, "IconName");
    const std::string icon_dir = text_property(properties, "IconThemePath");
    const gchar* menu_path = "/";
    g_variant_lookup(properties, "Menu", "&o", &menu_path);
    const std::string menu_at = menu_path;
    g_variant_unref(properties);
    g_variant_unref(reply);

    // The icon the host loads is the program's default window icon, pixel for pixel.
    if (GObjectPtr<GdkPixbuf> icon{gdk_pixbuf_new_from_file((icon_dir + "/" + icon_name + ".png").c_str(), nullptr)}) {
      const Image& expected = app.context().default_window_icon;
      const guchar* pixels = gdk_pixbuf_read_pixels(icon.get());
      icon_matches = gdk_pixbuf_get_width(icon.get()) == 32 && gdk_pixbuf_get_height(icon.get()) == 32 &&
                     gdk_pixbuf_get_n_channels(icon.get()) == 4 && gdk_pixbuf_get_rowstride(icon.get()) == 128 &&
                     std::equal(expected.rgba.begin(), expected.rgba.end(), pixels);
    }

    reply = call(host.get(), *item, menu_at, "com.canonical.dbusmenu", "GetLayout",
                 g_variant_new_parsed("(0, -1, @as [])"));
    menu = read_menu(reply);
    g_variant_unref(reply);
    for (const MenuEntry& entry : menu) {
      if (entry.label != "Pause or resume sharing") continue;
      reply = call(host.get(), *item, menu_at, "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u));
      if (reply) g_variant_unref(reply);
    }
    clicked = co_await std::move(chosen_receiver).receive();
  });

  EXPECT_EQ(title, "Calvion Tessway");
  EXPECT_EQ(status, "Active");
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

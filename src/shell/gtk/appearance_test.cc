// The desktop's dark appearance reaches the page, at start and when it changes. The desktop here is a
// stand-in settings portal on a connection of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>

#include "src/shell/gtk/glib_ptr.h"
#include "src/shell/gtk/testing/desktop.h"
#include "src/shell/gtk/testing/page_driver.h"
#include "src/shell/gtk/testing/scenario.h"
#include "src/shell/gtk/testing/stand_in_service.h"

namespace tessway::shell::gtk {
namespace {

using testing::run_scenario;
using testing::value_of;

constexpr guint32 kPreferDark = 1;
constexpr guint32 kPreferLight = 2;

// The settings portal of a desktop, answering only the appearance's colour scheme.
class StandInPortal {
 public:
  explicit StandInPortal(guint32 scheme) : scheme_(scheme) {}

  // Any thread: the desktop's setting changes.
  void change(guint32 scheme) {
    scheme_ = scheme;
    g_dbus_connection_emit_signal(service_.bus(), nullptr, kPath, "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                g_variant_new_uint32(scheme)),
                                  nullptr);
    g_dbus_connection_flush_sync(service_.bus(), nullptr, nullptr);
  }

 private:
  static constexpr const char* kPath = "/org/freedesktop/portal/desktop";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self) {
    const gchar* name_space = nullptr;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &name_space, &key);
    if (std::string_view(name_space) != "org.freedesktop.appearance" || std::string_view(key) != "color-scheme") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "no such key");
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(v)", g_variant_new_uint32(static_cast<StandInPortal*>(self)->scheme_.load())));
  }

  static constexpr GDBusInterfaceVTable kVtable{on_call, nullptr, nullptr, {}};

  std::atomic<guint32> scheme_;
  testing::StandInService service_{"org.freedesktop.portal.Desktop", kPath,
                                   R"(<node><interface name="org.freedesktop.portal.Settings">
        <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/>
          <arg type="v" direction="out"/></method>
        <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
        </interface></node>)",
                                   kVtable, this};
};

// The page's theme once it is `wanted`: the page sets it on its root element from the media query
// `prefers-color-scheme`, at load and on every change.
std::string theme_once(std::string_view wanted) {
  return R"js(
    const wanted = ")js" + std::string(wanted) + R"js(";
    const root = document.documentElement;
    if (root.getAttribute("data-theme") !== wanted) {
      await new Promise((resolve) => {
        new MutationObserver((_, observer) => {
          if (root.getAttribute("data-theme") === wanted) {
            observer.disconnect();
            resolve();
          }
        }).observe(root, { attributes: true, attributeFilter: ["data-theme"] });
      });
    }
    return { theme: root.getAttribute("data-theme"), dark: window.matchMedia("(prefers-color-scheme: dark)").matches };
  )js";
}

TEST(ShellAppearance, ThePageFollowsTheDesktopsDarkAppearanceAndItsChanges) {
  testing::expect_desktop_session();
  StandInPortal portal(kPreferDark);
  json::Value at_start, changed_while_hidden, changed_while_shown;
  run_scenario(generate_context(embedded_asset_set()), {}, [&](App& app) -> Task<void> {
    auto main = app.window("main");
    main->show();
    value_of(co_await testing::loaded(app, "main"), "the page loads");
    at_start = value_of(co_await testing::evaluate(app, "main", theme_once("dark")), "the theme at start");
    // A hidden page draws nothing and so learns of a change once it is shown again.
    main->hide();
    portal.change(kPreferLight);
    main->show();
    changed_while_hidden = value_of(co_await testing::evaluate(app, "main", theme_once("light")), "shown");
    portal.change(kPreferDark);
    changed_while_shown = value_of(co_await testing::evaluate(app, "main", theme_once("dark")), "changed");
  });
  EXPECT_EQ(at_start, (json::Object{{"theme", "dark"}, {"dark", true}}));
  EXPECT_EQ(changed_while_hidden, (json::Object{{"theme", "light"}, {"dark", false}}));
  EXPECT_EQ(changed_while_shown, (json::Object{{"theme", "dark"}, {"dark", true}}));
}

}  // namespace
}  // namespace tessway::shell::gtk

// The tray icon on Linux: a StatusNotifier item through libayatana-appindicator3, which falls back to a
// classic system-tray icon where no StatusNotifier host runs. Its menu is the way in: left clicks do not
// reach the program on many desktops. Many desktops show no tray at all, so the tray also follows whether
// a host shows its icon.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "src/shell/app.h"

namespace tessway::shell::gtk {

class Tray {
 public:
  // Called on the main thread with whether a tray host shows StatusNotifier items: first once it is known,
  // then at every change.
  using HostHandler = std::function<void(bool shown)>;

  // On the main thread. `id` names the item on the bus and must be unique in the process; the icon is
  // written as a PNG into `icon_dir`, where the tray host reads it. Menu events reach `on_menu_event`
  // on the main thread with the item's id. The host is followed on `bus` (none without a session bus),
  // as the StatusNotifier watcher there tells it.
  static Result<std::unique_ptr<Tray>> create(App& app, const std::string& id, const std::filesystem::path& icon_dir,
                                              TrayIcon tray, MenuEventHandler on_menu_event, GDBusConnection* bus,
                                              HostHandler on_host);
  // On the main thread.
  ~Tray();

 private:
  struct Parts;
  explicit Tray(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// An accelerator such as "Ctrl+Q" or "CmdOrCtrl+Shift+P" as a key and modifiers; false when unreadable.
bool parse_accelerator(std::string_view text, unsigned* key, unsigned* modifiers);

}  // namespace tessway::shell::gtk
